/* A program that forks while another of its threads is inside the library,
 * then makes one call in the child: the child's call must work (the parent's
 * locks and connections are not the child's) within its bound. Runs `rounds`
 * forks; exit 0 when every child's call worked, 1 when one failed, and a
 * child that hangs is ended by its alarm (SIGALRM). */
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

int main(int argc, char **argv)
{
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
        const pid_t child = fork();
        if (child < 0)
            return 2;
        if (child == 0) {
            alarm(10);
            uint8_t values[4];
            const int done = RelInPortRange(0, 0, 1, values, 4);
            if (done != 4) {
                fprintf(stderr, "fork_during_call: the child's range read %d of 4: %s\n", done,
                        strerror(errno));
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            return 2;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "fork_during_call: round %d: the child %s %d\n", round,
                    WIFSIGNALED(status) ? "was ended by signal" : "exited with",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            return 1;
        }
    }
    return 0;
}
