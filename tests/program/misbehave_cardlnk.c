/* A driver library that misbehaves in every way the interface allows:
 * 100,000 cards, most of whose queries fail, names without a zero byte,
 * NameSize left at INT32_MAX, INT32_MIN or 0, and registers that read 0xFFFF.
 * The program must start, stay usable and close normally with it. */
#include "cardlnk.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

int32_t GetNumCards(void)
{
    return 100000;
}

int32_t QueryCardInfo(int32_t CardIndex, uint32_t *DeviceId, void *Reserved, int32_t *NameSize,
                      char *NameBuffer)
{
    (void)Reserved;
    *DeviceId = 0xFFFFFFFFu;
    switch (CardIndex % 5) {
    case 0: /* a name that fills the whole buffer, no zero byte */
        memset(NameBuffer, 'N', (size_t)*NameSize);
        *NameSize = INT32_MAX;
        return 1;
    case 1:
        memset(NameBuffer, 'M', (size_t)*NameSize);
        *NameSize = INT32_MIN;
        return 1;
    case 2:
        *NameSize = 0;
        return 1;
    default: /* failure, with error codes all over the range */
        errno = CardIndex * 7919;
        return 0;
    }
}

uint16_t RelInPortB(int32_t CardIndex, int32_t RegisterOffset)
{
    (void)CardIndex, (void)RegisterOffset;
    return 0xFFFF;
}

uint16_t RelOutPortB(int32_t CardIndex, int32_t RegisterOffset, uint32_t Value)
{
    (void)CardIndex, (void)RegisterOffset, (void)Value;
    return 0xFFFF;
}
