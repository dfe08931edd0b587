/* Times a program from exec to its window painted on the X display, and its
 * peak memory, over several runs; closes the window after each run.
 * Usage: startup_timer RUNS TITLE X Y PROGRAM [ARGS...]
 * "Painted" is when the pixel at (X, Y) of the window named TITLE is no longer
 * black, which Xvfb shows for a window nothing has drawn into yet.
 * Prints one line per run: milliseconds and peak resident kilobytes. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static long PeakKilobytes(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *file = fopen(path, "r");
    char line[256];
    long peak = -1;
    while (file != NULL && fgets(line, sizeof line, file) != NULL)
        if (sscanf(line, "VmHWM: %ld kB", &peak) == 1)
            break;
    if (file != NULL)
        fclose(file);
    return peak;
}

static int NameIs(Display *display, Window window, const char *title)
{
    char *name = NULL;
    int same = XFetchName(display, window, &name) && name != NULL && strcmp(name, title) == 0;
    if (name != NULL)
        XFree(name);
    return same;
}

static int Painted(Display *display, Window window, int x, int y)
{
    XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == NULL)
        return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel != 0;
}

static void Close(Display *display, Window window)
{
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: startup_timer RUNS TITLE X Y PROGRAM [ARGS...]\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    const char *title = argv[2];
    const int x = atoi(argv[3]), y = atoi(argv[4]);
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "startup_timer: cannot open display\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    for (int run = 0; run < runs; ++run) {
        const double start = Now();
        const pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[5], argv + 5);
            _exit(127);
        }
        Window window = 0;
        while (window == 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && NameIs(display, event.xmap.window, title))
                window = event.xmap.window;
        }
        while (!Painted(display, window, x, y)) {
            if (Now() - start > 30000) {
                fprintf(stderr, "startup_timer: window never painted\n");
                kill(pid, SIGKILL);
                return 1;
            }
            usleep(200);
        }
        const double elapsed = Now() - start;
        const long peak = PeakKilobytes(pid);
        Close(display, window);
        int status = 0;
        waitpid(pid, &status, 0);
        printf("%.2f %ld\n", elapsed, peak);
        fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
