/* A driver library that lacks RelOutPortB, to show that the program refuses to
 * start without every function it needs. */
#include "cardlnk.h"

int32_t GetNumCards(void)
{
    return 0;
}

int32_t QueryCardInfo(int32_t CardIndex, uint32_t *DeviceId, void *Reserved, int32_t *NameSize,
                      char *NameBuffer)
{
    (void)CardIndex, (void)DeviceId, (void)Reserved, (void)NameSize, (void)NameBuffer;
    return 0;
}

uint16_t RelInPortB(int32_t CardIndex, int32_t RegisterOffset)
{
    (void)CardIndex, (void)RegisterOffset;
    return PortErrorWord;
}
