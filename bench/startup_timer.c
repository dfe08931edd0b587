/* Times programs from exec to their window painted on the X display, and
 * their peak memory, over several rounds; closes the window after each run.
 * Usage: startup_timer [--term] RUNS TITLE X Y PROGRAM [ARGS...] [-- TITLE X Y PROGRAM [ARGS...]]...
 * Several programs are run in turn within each round, the first one changing
 * from round to round, so that they share whatever the machine is doing.
 * "Painted" is when the pixel at (X, Y) of the window named TITLE is no longer
 * black, which Xvfb shows for a window nothing has drawn into yet.
 * Prints one line per run: the title, the program, milliseconds, peak
 * resident kilobytes and the CPU milliseconds the program used until then.
 * With --term, each program gets SIGTERM instead of a close request as soon as
 * it has painted: a profiler that runs it (valgrind --tool=callgrind PROGRAM)
 * then counts the start alone, without the window's teardown. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>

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

/* CPU time the process has used so far, all its threads, in milliseconds:
 * on a busy machine it varies less than the time to the first paint. */
static double CpuMilliseconds(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *tasks = opendir(path);
    if (tasks == NULL)
        return -1;
    double total = 0;
    const struct dirent *task = NULL;
    while ((task = readdir(tasks)) != NULL) {
        if (task->d_name[0] == '.')
            continue;
        char file[300];
        snprintf(file, sizeof file, "%s/%s/schedstat", path, task->d_name);
        FILE *stat = fopen(file, "r");
        unsigned long long ns = 0;
        if (stat != NULL && fscanf(stat, "%llu", &ns) == 1)
            total += (double)ns / 1e6;
        if (stat != NULL)
            fclose(stat);
    }
    closedir(tasks);
    return total;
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

struct Program {
    const char *title;
    int x, y;
    char **argv; /* null-terminated */
};

/* Runs one program once and prints its line; returns 0 on success. */
static int TimeOne(Display *display, const struct Program *program, int term)
{
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(program->argv[0], program->argv);
        _exit(127);
    }
    Window window = 0;
    while (window == 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && NameIs(display, event.xmap.window, program->title))
            window = event.xmap.window;
    }
    while (!Painted(display, window, program->x, program->y)) {
        if (Now() - start > 30000) {
            fprintf(stderr, "startup_timer: %s never painted\n", program->title);
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
            return 1;
        }
        usleep(200);
    }
    const double elapsed = Now() - start;
    const long peak = PeakKilobytes(pid);
    const double cpu = CpuMilliseconds(pid);
    if (term)
        kill(pid, SIGTERM);
    else
        Close(display, window);
    waitpid(pid, NULL, 0);
    printf("%s %s %.2f %ld %.2f\n", program->title, program->argv[0], elapsed, peak, cpu);
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv)
{
    enum { MaxPrograms = 16 };
    struct Program programs[MaxPrograms];
    int count = 0;
    const int term = argc > 1 && strcmp(argv[1], "--term") == 0;
    const int first = 1 + term;
    /* Split the arguments at each "--" into TITLE X Y PROGRAM [ARGS...]. */
    for (int i = first + 1; i < argc && count < MaxPrograms;) {
        int end = i;
        while (end < argc && strcmp(argv[end], "--") != 0)
            ++end;
        if (end - i < 4)
            break;
        programs[count].title = argv[i];
        programs[count].x = atoi(argv[i + 1]);
        programs[count].y = atoi(argv[i + 2]);
        programs[count].argv = argv + i + 3;
        argv[end] = NULL; /* argv[argc] is null already */
        ++count;
        i = end + 1;
    }
    const int runs = argc > first ? atoi(argv[first]) : 0;
    if (runs <= 0 || count == 0) {
        fprintf(stderr, "usage: startup_timer [--term] RUNS TITLE X Y PROGRAM [ARGS...] [-- TITLE X Y "
                        "PROGRAM [ARGS...]]...\n");
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "startup_timer: cannot open display\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    for (int run = 0; run < runs; ++run)
        for (int k = 0; k < count; ++k)
            if (TimeOne(display, &programs[(run + k) % count], term) != 0)
                return 1;
    XCloseDisplay(display);
    return 0;
}
