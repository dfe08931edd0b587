/*
 * cardlnk.h - the card driver library's interface.
 *
 * Four functions with the C calling convention, exported by libcardlnk.so.1
 * (link with -lcardlnk, or `pkg-config --cflags --libs cardlnk`). Other
 * programs load or replace the library by exactly these declarations, so
 * they must not change; they carry no symbol version. Since 1.2 the library
 * also reads and writes ranges of 8-, 16- and 32-bit registers
 * (RelInPortRange, RelOutPortRange), changes bits of a register in one step
 * (RelModifyPort), names a card's register map file (CardlnkMapFile) and
 * hands its messages to a program that asks (CardlnkSetMessageHandler),
 * under symbol version CARDLNK_1.2; a
 * program that must also run on a library with only the four looks them up
 * with dlsym. The manual page cardlnk(3) says the same at length.
 *
 * Cards are numbered 0 to GetNumCards() - 1; each has byte registers at
 * offsets 0 to its register count - 1. Which cards there are is fixed at the
 * first call of any function, for the life of the process:
 *
 *   CARDLNK_CONFIG   names the configuration file (cardlnk.conf(5)). Without
 *                    it: $XDG_CONFIG_HOME/cardlnk.conf (~/.config/cardlnk.conf),
 *                    else /etc/cardlnk.conf, else built-in simulated cards.
 *   CARDLNK_BACKEND  chooses the backend (sim, pci, ...); wins over the file.
 *   CARDLNK_LOG      appends one line per call to this file; wins over the
 *                    file's [driver] log. Logging never changes a result or
 *                    errno.
 *   CARDLNK_REMOTE   the cards of this host instead, through ssh and
 *                    `cardlnk serve` there; wins over both.
 *
 * A configuration that cannot be read gives one line on stderr, and no cards.
 * Such messages (start-up problems, machines that did not answer, the access
 * log that cannot be written) go to stderr unless the program has set a
 * handler with CardlnkSetMessageHandler (below).
 *
 * Errors: on failure a function leaves the cause in errno of the calling
 * thread; callers read errno at once after a call that reports failure, and
 * only then. The causes:
 *   ENODEV  CardIndex is not a card number (negative or >= GetNumCards()),
 *           or the card's device went away.
 *   EINVAL  RegisterOffset is outside the card (negative or >= its register
 *           count); or QueryCardInfo got a null pointer or a non-null Reserved.
 *   ERANGE  QueryCardInfo: the name does not fit in *NameSize bytes;
 *           *NameSize is set to the size needed, the buffer is not written.
 *   EACCES, EPERM  no permission to reach the card: the device files belong
 *           to root, or the kernel is locked down (Secure Boot).
 *   ENXIO   the card's registers cannot be reached on this machine.
 *   EIO     the transfer failed, or the register lies beyond what the device
 *           file holds.
 *   ENOMEM  out of memory.
 *   EBUSY   the built-in simulated cards' shared file was locked by another
 *           process past the wait at the start; every access to them fails
 *           so (or with the system's errno when the file could not be opened
 *           or read), never goes to registers that no other process sees.
 * Cards of other machines (the remote backend) add:
 *   EHOSTUNREACH  the machine's command cannot be started or ended; it is
 *           started again at a call a second after the failure.
 *   ETIMEDOUT  no answer within the configured timeout.
 *   EPROTO  an answer that is not the protocol's.
 *   ELOOP   the machines reach each other in a loop (more than 8 hops).
 *   EROFS   a write to a machine that only lets the caller look.
 * and pass on the far machine's errno values unchanged.
 * Other values come unchanged from the system (open(2), pread(2), pwrite(2),
 * mmap(2)), or, for simulated cards, from the configuration (a register set
 * to fail with, say, EBUSY).
 *
 * Threads: every function may be called from several threads at once. The
 * first call, from whichever thread, sets the library up once; accesses to
 * the cards are serialised inside the library. The functions are not
 * async-signal-safe (they lock and allocate): do not call them from a signal
 * handler, nor in the child of a multithreaded fork() before exec.
 */
#ifndef CARDLNK_H
#define CARDLNK_H

#include <stdint.h>

/* RelInPortB and RelOutPortB return this word when they fail. No register
 * value can equal it: a read returns a byte, 0x00 to 0xFF. */
#define PortErrorWord ((uint16_t)0xAA55u)

#ifdef __cplusplus
extern "C" {
#endif

/* Number of installed cards; they are numbered 0 to count - 1. Zero when
 * there are none, also when the configuration could not be read (stderr
 * then says why). Does not fail otherwise. */
int32_t GetNumCards(void);

/* Device identifier and name of card CardIndex. On entry *NameSize is the size
 * of NameBuffer in bytes; on success the buffer holds the name and a zero byte,
 * and *NameSize is the name's length plus one. Reserved must be null.
 * Returns nonzero on success, zero on failure.
 *
 * A name has at most 259 bytes, so a buffer of 260 bytes always suffices;
 * it may contain any byte but zero (UTF-8 text as a rule). *DeviceId is,
 * for a PCI card, vendor << 16 | device (0x10EE7024: vendor 0x10EE, device
 * 0x7024); for other cards the configured id. On failure *DeviceId and
 * NameBuffer are not written. Errors: ENODEV, EINVAL, ERANGE (with
 * *NameSize = the size needed), or a card's configured error. */
int32_t QueryCardInfo(int32_t CardIndex, uint32_t *DeviceId, void *Reserved, int32_t *NameSize,
                      char *NameBuffer);

/* Reads the byte register at RegisterOffset of card CardIndex.
 * Returns its value, or PortErrorWord on failure.
 * Errors: ENODEV, EINVAL, EACCES, EPERM, ENXIO, EIO and those of the system. */
uint16_t RelInPortB(int32_t CardIndex, int32_t RegisterOffset);

/* Writes Value, 0x00 to 0xFF, to the byte register at RegisterOffset of card
 * CardIndex. Returns PortErrorWord on failure, any other value on success
 * (this library returns 0). A register may ignore writes, as on hardware.
 * A Value above 0xFF does not fit the register: it fails with EINVAL and
 * nothing is written (before 1.2 the low 8 bits were written).
 * Errors: as RelInPortB. */
uint16_t RelOutPortB(int32_t CardIndex, int32_t RegisterOffset, uint32_t Value);

/* Ranges (since 1.2). Count registers of Width bytes (1, 2 or 4) starting at
 * RegisterOffset: element i is the register at RegisterOffset + i * Width,
 * reached with exactly one access of that width, in ascending order. Values
 * holds Count elements of that width (uint8_t, uint16_t or uint32_t) in the
 * host's byte order. A wider register of simulated cards is its bytes in
 * little-endian order.
 *
 * Returns Count on success. On a failure returns the number of elements done
 * before the one that failed (0 to Count - 1) and leaves the cause in errno;
 * a range that runs past the card's end does the elements that fit, then
 * fails with EINVAL. Arguments that can never work return -1 with EINVAL and
 * reach no register: Width not 1, 2 or 4; Count below 0 or above 65536;
 * Values null with Count above 0; RegisterOffset not a multiple of Width.
 * Count 0 returns 0.
 * Errors: as RelInPortB, and EOPNOTSUPP: the card cannot be reached with
 * accesses of that width (the port backend reaches bytes only). */
int RelInPortRange(int CardIndex, int RegisterOffset, int Width, void *Values, int Count);
int RelOutPortRange(int CardIndex, int RegisterOffset, int Width, const void *Values, int Count);

/* Masked write (since 1.2). Sets the bits of Mask in the register of Width
 * bytes (1, 2 or 4) at RegisterOffset to those of Value; the other bits keep
 * what the register holds (bits of Value outside Mask are ignored). *Old,
 * when Old is not null, receives the register as it was before the change;
 * a Mask of 0 only reads it. Simulated cards do it in one step, also between
 * the processes that share their state file: no other write comes between
 * the read and the write. Other cards are read, then written, with two
 * accesses: a change made by someone else between them is lost. Cards of
 * another machine are changed in one step there when its cardlnk serve
 * knows how (1.2 and later), else read, then written.
 * Returns 0 on success, -1 with errno on failure; on a failure nothing was
 * written unless the write itself failed. Arguments that can never work
 * give EINVAL and reach no register: Width not 1, 2 or 4; RegisterOffset not
 * a multiple of Width; Value or Mask with bits above Width.
 * Errors: as RelInPortRange. */
int RelModifyPort(int CardIndex, int RegisterOffset, int Width, uint32_t Value, uint32_t Mask, uint32_t *Old);

/* The register map file (cardlnk-maps(5)) that the configuration gives card
 * CardIndex with its map key (since 1.2), as an absolute path. With Size
 * above 0, Path receives it and a zero byte; with Size 0 (Path may be null)
 * only its length is returned. Returns the path's length, without the zero
 * byte, or -1 with errno:
 *   ENODEV  no such card;
 *   ENOENT  the configuration gives the card no map (the built-in cards,
 *           PCI and remote cards have none: look for a map by device ID);
 *   ERANGE  the path and its zero byte do not fit in Size bytes; nothing
 *           is written;
 *   EINVAL  Size below 0, or Path null with Size above 0.
 * Whether the file exists or holds a map is for its reader to find. */
int CardlnkMapFile(int CardIndex, char *Path, int Size);

/* Added in 1.2 (symbol version CARDLNK_1.2), beside the four functions above.
 *
 * Takes the library's messages that would otherwise go to stderr as one line
 * "cardlnk: SOURCE: MESSAGE". Handler is called once per message, from the
 * thread that met the problem, with Context as given, Errno the errno that
 * applies (0 when none does), Source what the message concerns ("" for the
 * library in general, else, say, "remote rack3", "libpci" or a file's path)
 * and Message the text; both strings are valid during the call only and come
 * unescaped (they may name files or machines with any byte but zero). A null
 * Handler restores stderr. It may be set before the first call of any other
 * function, so that it receives the messages of the start too; it must not
 * call the library's other functions (during the start they fail with
 * EDEADLK).
 *
 * A program that may run with another library in place of this one (one
 * with only the four functions) looks it up with dlsym(RTLD_DEFAULT,
 * "CardlnkSetMessageHandler") rather than linking to it, as it does
 * RelModifyPort and CardlnkMapFile. */
/* NOLINTNEXTLINE(modernize-use-using): a C header */
typedef void (*CardlnkMessageHandler)(void *Context, int Errno, const char *Source, const char *Message);
void CardlnkSetMessageHandler(CardlnkMessageHandler Handler, void *Context);

#ifdef __cplusplus
}
#endif

#endif /* CARDLNK_H */
