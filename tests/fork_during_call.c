/* A program that forks while another of its threads is inside the library,
 * then makes one call in the child, in every other round from several
 * threads at once: the child's calls must work (the parent's locks and
 * connections are not the child's) within their bound. Runs `rounds` forks;
 * exit 0 when every child's call worked, 1 when one failed, and a child that
 * hangs is ended by its alarm (SIGALRM). With "first MICROSECONDS", the one
 * fork comes that long after the worker began the process's first call,
 * which may still be making the library. */
#include "cardlnk.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static atomic_int calls;

static void *Worker(void *unused)
{
    (void)unused;
    uint8_t values[8];
    for (;;) {
        RelInPortRange(0, 0, 1, values, 4);
        atomic_fetch_add(&calls, 1);
    }
    return NULL;
}

/* The child's first call: 0 when it read the whole range. */
static int ChildsCall(void)
{
    uint8_t values[4];
    const int done = RelInPortRange(0, 0, 1, values, 4);
    if (done != 4) {
        fprintf(stderr, "fork_during_call: the child's range read %d of 4: %s\n", done, strerror(errno));
        return 1;
    }
    return 0;
}

static void *ChildsThread(void *failed)
{
    if (ChildsCall() != 0)
        atomic_store((atomic_int *)failed, 1);
    return NULL;
}

/* The first call from threads that start at once. */
static int ChildsCallsFromThreads(void)
{
    enum { Threads = 4 };
    atomic_int failed = 0;
    pthread_t threads[Threads];
    for (int i = 0; i < Threads; ++i)
        if (pthread_create(&threads[i], NULL, ChildsThread, &failed) != 0)
            return 1;
    for (int i = 0; i < Threads; ++i)
        pthread_join(threads[i], NULL);
    return atomic_load(&failed);
}

/* Forks a child that makes `call` under a 10 s alarm and waits for it:
 * 0 when its call worked, else 1 after saying, of `when`, how it ended, or 2
 * when no child could be had. */
static int ForkedCall(int (*call)(void), const char *when)
{
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        alarm(10);
        _exit(call());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 2;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    fprintf(stderr, "fork_during_call: %s: the child %s %d\n", when,
            WIFSIGNALED(status) ? "was ended by signal" : "exited with",
            WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    return 1;
}

/* Forks once, `delay` µs after the worker started; exit status as main's. */
static int ForkDuringFirstCall(long delay)
{
    pthread_t worker;
    if (pthread_create(&worker, NULL, Worker, NULL) != 0)
        return 2;
    const struct timespec pause = {delay / 1000000, (delay % 1000000) * 1000};
    nanosleep(&pause, NULL);
    char when[64];
    snprintf(when, sizeof when, "%ld µs into the first call", delay);
    return ForkedCall(ChildsCall, when);
}

int main(int argc, char **argv)
{
    if (argc > 3 && strcmp(argv[2], "first") == 0)
        return ForkDuringFirstCall(atol(argv[3]));
    const int rounds = argc > 1 ? atoi(argv[1]) : 20;
    if (GetNumCards() <= 0) {
        fprintf(stderr, "fork_during_call: no cards\n");
        return 2;
    }
    pthread_t worker;
    if (pthread_create(&worker, NULL, Worker, NULL) != 0)
        return 2;
    for (int round = 0; round < rounds; ++round) {
        const int before = atomic_load(&calls);
        while (atomic_load(&calls) == before) {
            const struct timespec pause = {0, 50000};
            nanosleep(&pause, NULL);
        }
        char when[32];
        snprintf(when, sizeof when, "round %d", round);
        const int failed = ForkedCall(round % 2 == 0 ? ChildsCall : ChildsCallsFromThreads, when);
        if (failed != 0)
            return failed;
    }
    return 0;
}
