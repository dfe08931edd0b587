/* A driver library for the command-line tool's tests, steered by environment
 * variables, that logs every call it gets:
 *   SCRIPTED_LOG           file that each call appends a line to
 *   SCRIPTED_CARDS         card count (default 1; may be 0 or negative)
 *   SCRIPTED_REGISTERS     registers per card (default 32); past them EINVAL
 *   SCRIPTED_FAIL          OFFSET:ERRNO,... registers whose accesses fail
 *   SCRIPTED_QUERY_FAIL    CARD:ERRNO,... cards whose queries fail
 *   SCRIPTED_SIGNAL        N: a call that fails raises signal N first, as a
 *                          signal that interrupts a call (EINTR) comes
 *   SCRIPTED_NAME          every card's name (default "Scripted card N")
 *   SCRIPTED_WIDE          reads return the value with bit 8 set
 *   SCRIPTED_IGNORE_WRITES writes succeed and change nothing
 *   SCRIPTED_TICK          N: every register counts up once every N reads
 *   SCRIPTED_MESSAGES      ERRNO|SOURCE|MESSAGE lines said at GetNumCards, to
 *                          the handler of CardlnkSetMessageHandler, else on
 *                          stderr as "cardlnk: SOURCE: MESSAGE"
 *   SCRIPTED_ECHO_REMOTE   GetNumCards writes "scripted: CARDLNK_REMOTE=..."
 *                          on stderr, what the program set
 * Registers start at their offset's low byte. Errno values are taken as they
 * are, 0 and unknown ones included. Built with SCRIPTED_WITHOUT_WRITE, the
 * library lacks RelOutPortB; built with SCRIPTED_WITHOUT_MESSAGES, it has
 * the four functions of 1.1.0 alone. */
#include "cardlnk.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char Registers[1 << 20];
static unsigned char Written[1 << 20];
static long Reads;

/* Opened once and buffered, written out when the program ends (exit flushes
 * it): a test of half a million calls would otherwise spend its time opening,
 * closing and writing the file. A program killed by a signal loses its tail. */
static void Log(const char *format, long a, long b, long c)
{
    static FILE *log;
    static int opened;
    if (!opened) {
        const char *path = getenv("SCRIPTED_LOG");
        opened = 1;
        log = path != NULL ? fopen(path, "ae") : NULL;
    }
    if (log == NULL)
        return;
    fprintf(log, format, a, b, c);
    fputc('\n', log);
}

static long Setting(const char *name, long otherwise)
{
    const char *text = getenv(name);
    return text != NULL && *text != '\0' ? strtol(text, NULL, 0) : otherwise;
}

/* The errno that SCRIPTED_FAIL-like list `name` gives `key`, or -1. */
static int ListedError(const char *name, long key)
{
    const char *p = getenv(name);
    while (p != NULL && *p != '\0') {
        char *end = NULL;
        const long at = strtol(p, &end, 0);
        if (*end != ':')
            return -1;
        const long error = strtol(end + 1, &end, 0);
        if (at == key)
            return (int)error;
        p = *end == ',' ? end + 1 : end;
    }
    return -1;
}

/* 0 when the access may go ahead, else the errno to fail with. */
static int Check(int32_t card, int32_t offset)
{
    if (card < 0 || card >= Setting("SCRIPTED_CARDS", 1))
        return ENODEV;
    if (offset < 0 || offset >= Setting("SCRIPTED_REGISTERS", 32) || offset >= (int32_t)sizeof Registers)
        return EINVAL;
    const int error = ListedError("SCRIPTED_FAIL", offset);
    return error >= 0 ? error : -1;
}

/* Fails the call with `error`, after SCRIPTED_SIGNAL's signal. */
static void Fail(int error)
{
    const long number = Setting("SCRIPTED_SIGNAL", 0);
    if (number > 0)
        raise((int)number);
    errno = error;
}

static void Say(void);

int32_t GetNumCards(void)
{
    Log("GetNumCards", 0, 0, 0);
    Say();
    return (int32_t)Setting("SCRIPTED_CARDS", 1);
}

int32_t QueryCardInfo(int32_t CardIndex, uint32_t *DeviceId, void *Reserved, int32_t *NameSize,
                      char *NameBuffer)
{
    Log("QueryCardInfo %ld", CardIndex, 0, 0);
    const int error = ListedError("SCRIPTED_QUERY_FAIL", CardIndex);
    if (error >= 0 || Reserved != NULL) {
        Fail(Reserved != NULL ? EINVAL : error);
        return 0;
    }
    char name[300];
    const char *given = getenv("SCRIPTED_NAME");
    if (given != NULL)
        snprintf(name, sizeof name, "%s", given);
    else
        snprintf(name, sizeof name, "Scripted card %d", (int)CardIndex);
    const int32_t needed = (int32_t)strlen(name) + 1;
    if (*NameSize < needed) {
        *NameSize = needed;
        errno = ERANGE;
        return 0;
    }
    memcpy(NameBuffer, name, (size_t)needed);
    *NameSize = needed;
    *DeviceId = 0x1000u + (uint32_t)CardIndex;
    return 1;
}

uint16_t RelInPortB(int32_t CardIndex, int32_t RegisterOffset)
{
    Log("RelInPortB %ld %ld", CardIndex, RegisterOffset, 0);
    const int error = Check(CardIndex, RegisterOffset);
    if (error >= 0) {
        Fail(error);
        return PortErrorWord;
    }
    const long tick = Setting("SCRIPTED_TICK", 0);
    unsigned value = Written[RegisterOffset] ? Registers[RegisterOffset] : (unsigned)RegisterOffset & 0xFFu;
    if (tick > 0)
        value = (unsigned)(value + Reads++ / tick) & 0xFFu;
    return (uint16_t)(getenv("SCRIPTED_WIDE") != NULL ? value | 0x100u : value);
}

#ifndef SCRIPTED_WITHOUT_WRITE
uint16_t RelOutPortB(int32_t CardIndex, int32_t RegisterOffset, uint32_t Value)
{
    Log("RelOutPortB %ld %ld %ld", CardIndex, RegisterOffset, (long)Value);
    const int error = Check(CardIndex, RegisterOffset);
    if (error >= 0) {
        Fail(error);
        return PortErrorWord;
    }
    if (getenv("SCRIPTED_IGNORE_WRITES") == NULL) {
        Registers[RegisterOffset] = (unsigned char)Value;
        Written[RegisterOffset] = 1;
    }
    return 0;
}
#endif

typedef void (*ScriptedHandler)(void *Context, int Errno, const char *Source, const char *Message);
static ScriptedHandler Handler;
static void *HandlerContext;

#ifndef SCRIPTED_WITHOUT_MESSAGES
void CardlnkSetMessageHandler(ScriptedHandler NewHandler, void *Context)
{
    Handler = NewHandler;
    HandlerContext = Context;
}
#endif

static void Say(void)
{
    if (getenv("SCRIPTED_ECHO_REMOTE") != NULL)
        fprintf(stderr, "scripted: CARDLNK_REMOTE=%s\n",
                getenv("CARDLNK_REMOTE") != NULL ? getenv("CARDLNK_REMOTE") : "(unset)");
    const char *p = getenv("SCRIPTED_MESSAGES");
    char message[512];
    while (p != NULL && *p != '\0') {
        const char *end = strchr(p, '\n');
        const size_t size = end != NULL ? (size_t)(end - p) : strlen(p);
        snprintf(message, sizeof message, "%.*s", (int)size, p);
        p = end != NULL ? end + 1 : NULL;
        char *source = strchr(message, '|');
        char *text = source != NULL ? strchr(source + 1, '|') : NULL;
        if (text == NULL)
            continue;
        *source++ = '\0';
        *text++ = '\0';
        if (Handler != NULL)
            Handler(HandlerContext, atoi(message), source, text);
        else if (*source != '\0')
            fprintf(stderr, "cardlnk: %s: %s\n", source, text);
        else
            fprintf(stderr, "cardlnk: %s\n", text);
    }
}
