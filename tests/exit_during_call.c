/* A program that ends while another of its threads is inside the library:
 * the worker reads ranges without pause, and main returns (or, with the word
 * "exit", calls exit()) as soon as the worker's first call came back. */
#include "cardlnk.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
    if (GetNumCards() <= 0) {
        fprintf(stderr, "exit_during_call: no cards\n");
        return 2;
    }
    pthread_t worker;
    if (pthread_create(&worker, NULL, Worker, NULL) != 0)
        return 2;
    while (atomic_load(&calls) == 0) {
        const struct timespec pause = {0, 100000};
        nanosleep(&pause, NULL);
    }
    if (argc > 1 && strcmp(argv[1], "exit") == 0)
        exit(0);
    return 0;
}
