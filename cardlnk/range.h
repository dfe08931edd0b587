// The contract of the range entry points, apart from the C functions so that
// the tests can hold every backend to it directly.
#pragma once

#include "backend.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace cardlnk {

// Most elements one range call may move.
constexpr int32_t MaxRangeCount = 65536;

struct RangeOutcome {
    int32_t Result = 0; // elements done, or -1 for arguments that can never work
    int Error = 0;      // errno, 0 on success
};

// Checks what never reaches a register, keeps the range inside the card and
// hands the part that fits to access(elements, done), which returns an errno.
// A range that runs past the card's end does what fits, then fails with
// EINVAL as a single access there would.
template <typename Access>
RangeOutcome RunRange(Backend &driver, int32_t card, int32_t offset, int width, const void *values,
                      int32_t count, Access &&access)
{
    if ((width != 1 && width != 2 && width != 4) || count < 0 || count > MaxRangeCount ||
        (values == nullptr && count > 0) || offset % width != 0)
        return {-1, EINVAL};
    if (count == 0)
        return {0, 0};
    if (card < 0 || card >= driver.Count())
        return {0, ENODEV};
    const uint64_t registers = driver.Registers(card);
    const uint64_t fit = offset < 0 || static_cast<uint64_t>(offset) >= registers
                             ? 0
                             : (registers - static_cast<uint64_t>(offset)) / static_cast<uint64_t>(width);
    const auto elements = static_cast<int32_t>(std::min<uint64_t>(fit, static_cast<uint64_t>(count)));
    if (elements > 0) {
        int32_t done = 0;
        if (const int error = access(elements, done); error != 0)
            return {std::clamp(done, 0, elements - 1), error};
    }
    if (elements < count)
        return {elements, EINVAL};
    return {count, 0};
}

inline RangeOutcome ReadRange(Backend &driver, int32_t card, int32_t offset, int width, void *values,
                              int32_t count)
{
    return RunRange(driver, card, offset, width, values, count, [&](int32_t elements, int32_t &done) {
        return driver.ReadRange(card, offset, width, values, elements, done);
    });
}

inline RangeOutcome WriteRange(Backend &driver, int32_t card, int32_t offset, int width, const void *values,
                               int32_t count)
{
    return RunRange(driver, card, offset, width, values, count, [&](int32_t elements, int32_t &done) {
        return driver.WriteRange(card, offset, width, values, elements, done);
    });
}

// A masked write of one register: arguments that can never work (a width
// not 1, 2 or 4, an offset not a multiple of it, a value or mask wider than
// it) are EINVAL before the card is looked at; then the card and the
// register's place are checked as for any access.
inline int ModifyRegister(Backend &driver, int32_t card, int32_t offset, int width, uint32_t value,
                          uint32_t mask, uint32_t &old)
{
    if ((width != 1 && width != 2 && width != 4) || offset % width != 0)
        return EINVAL;
    const uint32_t full = width == 4 ? UINT32_MAX : (uint32_t{1} << (8U * static_cast<unsigned>(width))) - 1U;
    if ((value & ~full) != 0 || (mask & ~full) != 0)
        return EINVAL;
    if (card < 0 || card >= driver.Count())
        return ENODEV;
    if (offset < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(width) > driver.Registers(card))
        return EINVAL;
    return driver.Modify(card, offset, width, value, mask, old);
}

} // namespace cardlnk
