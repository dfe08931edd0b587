#include "driver.h"

#include "cardlnk.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ops {
namespace {

using InRangeCall = int (*)(int, int, int, void *, int);
using OutRangeCall = int (*)(int, int, int, const void *, int);

// The range functions are looked up rather than linked: a replacement
// library with only the four byte functions must still load.
template <typename Call> Call Lookup(const char *name)
{
    void *found = dlsym(RTLD_DEFAULT, name);
    return reinterpret_cast<Call>(found); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

InRangeCall InCall()
{
    static const auto call = Lookup<InRangeCall>("RelInPortRange");
    return call;
}

OutRangeCall OutCall()
{
    static const auto call = Lookup<OutRangeCall>("RelOutPortRange");
    return call;
}

// A range call's answer: -1 (arguments that can never work) reaches no
// register, as a failure of the first element does.
int32_t Done(int result, int &error)
{
    error = errno;
    return result < 0 ? 0 : result;
}

// The elements of one width in the library's layout.
template <typename Element>
int32_t InAs(InRangeCall call, int32_t card, int32_t offset, std::span<uint32_t> values, int &error)
{
    std::vector<Element> buffer(values.size());
    errno = 0;
    const int32_t done =
        Done(call(card, offset, sizeof(Element), buffer.data(), static_cast<int>(values.size())), error);
    std::copy_n(buffer.begin(), done, values.begin());
    return done;
}

template <typename Element>
int32_t OutAs(OutRangeCall call, int32_t card, int32_t offset, std::span<const uint32_t> values, int &error)
{
    std::vector<Element> buffer(values.begin(), values.end());
    errno = 0;
    return Done(call(card, offset, sizeof(Element), buffer.data(), static_cast<int>(values.size())), error);
}

} // namespace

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

int32_t InRange(int32_t card, int32_t offset, uint8_t width, std::span<uint32_t> values, int &error)
{
    error = 0;
    if (const InRangeCall call = InCall(); call != nullptr) {
        switch (width) {
        case 1:
            return InAs<uint8_t>(call, card, offset, values, error);
        case 2:
            return InAs<uint16_t>(call, card, offset, values, error);
        default:
            errno = 0;
            return Done(call(card, offset, width, values.data(), static_cast<int>(values.size())), error);
        }
    }
    if (width != 1) {
        error = values.empty() ? 0 : EOPNOTSUPP;
        return 0;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Access reg = ReadRegister(card, offset + static_cast<int32_t>(i));
        if (!reg.Ok) {
            error = reg.Error;
            return static_cast<int32_t>(i);
        }
        values[i] = reg.Value;
    }
    return static_cast<int32_t>(values.size());
}

int32_t OutRange(int32_t card, int32_t offset, uint8_t width, std::span<const uint32_t> values, int &error)
{
    error = 0;
    if (const OutRangeCall call = OutCall(); call != nullptr) {
        switch (width) {
        case 1:
            return OutAs<uint8_t>(call, card, offset, values, error);
        case 2:
            return OutAs<uint16_t>(call, card, offset, values, error);
        default:
            errno = 0;
            return Done(call(card, offset, width, values.data(), static_cast<int>(values.size())), error);
        }
    }
    if (width != 1) {
        error = values.empty() ? 0 : EOPNOTSUPP;
        return 0;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Access done = WriteRegister(card, offset + static_cast<int32_t>(i), values[i]);
        if (!done.Ok) {
            error = done.Error;
            return static_cast<int32_t>(i);
        }
    }
    return static_cast<int32_t>(values.size());
}

} // namespace ops
