#include "driver.h"

#include "cardlnk.h"

#include <cerrno>

namespace ops {

// errno is cleared before each call, so that a driver that fails without
// setting it shows 0 instead of an older cause.

int32_t CardCount()
{
    return GetNumCards();
}

CardInfo QueryCard(int32_t card)
{
    CardInfo info;
    info.NameSize = cardentry::NameBufferSize;
    errno = 0;
    info.Ok = QueryCardInfo(card, &info.DeviceId, nullptr, &info.NameSize, info.Name.data()) != 0;
    info.Error = errno;
    return info;
}

Access ReadRegister(int32_t card, int32_t offset)
{
    errno = 0;
    const uint16_t value = RelInPortB(card, offset);
    const int error = errno;
    if (value == PortErrorWord)
        return {false, 0, error};
    return {true, value, 0};
}

Access WriteRegister(int32_t card, int32_t offset, uint32_t value)
{
    errno = 0;
    const uint16_t result = RelOutPortB(card, offset, value);
    const int error = errno;
    if (result == PortErrorWord)
        return {false, 0, error};
    return {true, 0, 0};
}

} // namespace ops
