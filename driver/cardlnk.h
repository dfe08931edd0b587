/*
 * cardlnk.h - the card driver library's interface.
 *
 * Four functions with the C calling convention, exported by libcardlnk.so.1.
 * Other programs load or replace the library by exactly these declarations,
 * so they must not change.
 *
 * On failure a function leaves the cause in errno of the calling thread;
 * callers read errno at once after a call that reports failure.
 */
#ifndef CARDLNK_H
#define CARDLNK_H

#include <stdint.h>

/* RelInPortB and RelOutPortB return this word when they fail. */
#define PortErrorWord ((uint16_t)0xAA55u)

#ifdef __cplusplus
extern "C" {
#endif

/* Number of installed cards; they are numbered 0 to count - 1. */
int32_t GetNumCards(void);

/* Device identifier and name of card CardIndex. On entry *NameSize is the size
 * of NameBuffer in bytes; on success the buffer holds the name and a zero byte,
 * and *NameSize is the name's length plus one. Reserved must be null.
 * Returns nonzero on success, zero on failure. */
int32_t QueryCardInfo(int32_t CardIndex, uint32_t *DeviceId, void *Reserved, int32_t *NameSize,
                      char *NameBuffer);

/* Reads the byte register at RegisterOffset of card CardIndex.
 * Returns its value, or PortErrorWord on failure. */
uint16_t RelInPortB(int32_t CardIndex, int32_t RegisterOffset);

/* Writes the low 8 bits of Value to the byte register at RegisterOffset of
 * card CardIndex. Returns PortErrorWord on failure, any other value on success. */
uint16_t RelOutPortB(int32_t CardIndex, int32_t RegisterOffset, uint32_t Value);

#ifdef __cplusplus
}
#endif

#endif /* CARDLNK_H */
