/*
 * Carries register reads, writes and masked writes to the driver library and turns its answers
 * into counts or results that hold the errno of a failure. The optional functions are found by
 * name at run time; where one is absent its lookup yields null, and the caller takes a byte-wise
 * or two-step route or reports a failure. InRange and OutRange fit 32-bit values to the element
 * size the library expects, and ModifyRegister falls back on them when there is no masked write.
 * Since any later call may change errno, it is cleared just before a library call and copied just
 * after.
 */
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
using ModifyCall = int (*)(int, int, int, uint32_t, uint32_t, uint32_t *);
using MapFileCall = int (*)(int, char *, int);

// The range functions are looked up rather than linked: a replacement
// library with only the four byte functions must still load.
template <typename Call> Call Lookup(const char *name)
{
    // RTLD_DEFAULT searches the libraries already loaded into the process; a name that none of
    // them has gives null, which callers must test before calling.
    void *found = dlsym(RTLD_DEFAULT, name);
    return reinterpret_cast<Call>(found); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

InRangeCall InCall()
{
    // The static is initialized once, so the search runs on the first use alone and a null answer
    // is remembered as well.
    static const auto call = Lookup<InRangeCall>("RelInPortRange");
    return call;
}

OutRangeCall OutCall()
{
    static const auto call = Lookup<OutRangeCall>("RelOutPortRange");
    return call;
}

ModifyCall ModifyFunction()
{
    static const auto call = Lookup<ModifyCall>("RelModifyPort");
    return call;
}

MapFileCall MapFileFunction()
{
    static const auto call = Lookup<MapFileCall>("CardlnkMapFile");
    return call;
}

// A range call's answer: -1 (arguments that can never work) reaches no
// register, as a failure of the first element does.
int32_t Done(int result, int &error)
{
    // Copied before anything else can overwrite errno. It is stored for short counts too, so a
    // range that stops at element 3 returns 3 along with the cause.
    error = errno;
    return result < 0 ? 0 : result;
}

// The elements of one width in the library's layout.
template <typename Element>
int32_t InAs(InRangeCall call, int32_t card, int32_t offset, std::span<uint32_t> values, int &error)
{
    // The elements are packed at their own size here, because the library gets a bare pointer and
    // a width.
    std::vector<Element> buffer(values.size());
    errno = 0;
    const int32_t done =
        Done(call(card, offset, sizeof(Element), buffer.data(), static_cast<int>(values.size())), error);
    // Copies just the elements that were read; the rest of values keeps what the caller had there.
    // Done has turned a negative answer into 0, so a refused call copies nothing.
    std::copy_n(buffer.begin(), done, values.begin());
    return done;
}

template <typename Element>
int32_t OutAs(OutRangeCall call, int32_t card, int32_t offset, std::span<const uint32_t> values, int &error)
{
    // Each value is narrowed to Element on the way in: for uint8_t, 0x1FF becomes 0xFF.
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
    // Goes in as the capacity of Name and is passed by pointer, so it must be set before the call.
    info.NameSize = cardentry::NameBufferSize;
    errno = 0;
    // This function reports success as nonzero, the opposite of the modify call further down.
    info.Ok = QueryCardInfo(card, &info.DeviceId, nullptr, &info.NameSize, info.Name.data()) != 0;
    info.Error = errno;
    return info;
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
            // 32-bit values already have the layout of a 4-byte access, so the caller's memory is
            // handed over without a buffer.
            errno = 0;
            return Done(call(card, offset, width, values.data(), static_cast<int>(values.size())), error);
        }
    }
    // Wider accesses are not put together from bytes. An empty range still succeeds, as there is
    // nothing to fail.
    if (width != 1) {
        error = values.empty() ? 0 : EOPNOTSUPP;
        return 0;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The index can be added to the offset as it is because the width is 1 here. If the third
        // of four reads fails, 2 is returned, and values[0] and values[1] are filled.
        const Access reg = ReadRegister(card, offset + static_cast<int32_t>(i));
        if (!reg.Ok) {
            error = reg.Error;
            return static_cast<int32_t>(i);
        }
        values[i] = reg.Value;
    }
    return static_cast<int32_t>(values.size());
}

namespace {

// A library without the range functions: each byte with a call of its own,
// up to the first that fails.
template <typename T> int32_t OutBytes(int32_t card, int32_t offset, std::span<const T> values, int &error)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Access done = WriteRegister(card, offset + static_cast<int32_t>(i), values[i]);
        if (!done.Ok) {
            error = done.Error;
            return static_cast<int32_t>(i);
        }
    }
    return static_cast<int32_t>(values.size());
}

} // namespace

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
    // The same rule as in InRange: without the range function only bytes can be written, and an
    // empty range is no error.
    if (width != 1) {
        error = values.empty() ? 0 : EOPNOTSUPP;
        return 0;
    }
    return OutBytes(card, offset, values, error);
}

int32_t OutRange(int32_t card, int32_t offset, std::span<const uint8_t> values, int &error)
{
    error = 0;
    if (const OutRangeCall call = OutCall(); call != nullptr) {
        errno = 0;
        return Done(call(card, offset, 1, values.data(), static_cast<int>(values.size())), error);
    }
    return OutBytes(card, offset, values, error);
}

int32_t OutRange(int32_t card, int32_t offset, std::span<const uint16_t> values, int &error)
{
    error = 0;
    if (const OutRangeCall call = OutCall(); call != nullptr) {
        errno = 0;
        return Done(call(card, offset, 2, values.data(), static_cast<int>(values.size())), error);
    }
    // There is no byte-wise route for 16-bit values, so anything but an empty range is refused
    // before a register is touched.
    error = values.empty() ? 0 : EOPNOTSUPP;
    return 0;
}

Access ModifyRegister(int32_t card, int32_t offset, uint8_t width, uint32_t value, uint32_t mask,
                      bool &readFailed)
{
    readFailed = false;
    // With the library's own call, readFailed stays false whatever went wrong, and the checks of
    // width, value and mask below are not reached.
    if (const ModifyCall call = ModifyFunction(); call != nullptr) {
        uint32_t old = 0;
        errno = 0;
        if (call(card, offset, width, value, mask, &old) != 0)
            return {false, 0, errno};
        return {true, old, 0};
    }
    // Width 4 is handled apart because shifting a 32-bit one by 32 is undefined. Width 1 gives
    // 0xFF and width 2 gives 0xFFFF.
    const uint32_t full = width >= 4 ? UINT32_MAX : (uint32_t{1} << (8U * width)) - 1U;
    // Refused before any access, so a value or mask with bits beyond the register never causes a
    // half-done change.
    if ((width != 1 && width != 2 && width != 4) || (value & ~full) != 0 || (mask & ~full) != 0)
        return {false, 0, EINVAL};
    // A byte through the byte functions, which every library has.
    uint32_t old = 0;
    int error = 0;
    if (width == 1) {
        const Access read = ReadRegister(card, offset);
        readFailed = !read.Ok;
        if (!read.Ok)
            return read;
        old = read.Value;
    } else if (InRange(card, offset, width, std::span(&old, 1), error) != 1) {
        // Tells the caller that nothing was written. A library with neither range nor modify
        // functions ends here for widths 2 and 4, with EOPNOTSUPP.
        readFailed = true;
        return {false, 0, error};
    }
    // An empty mask changes no bit, so the register is read but not written.
    if (mask == 0)
        return {true, old, 0};
    // Bits of value outside the mask are dropped: old 0xA5, value 0x3C and mask 0x0F give 0xA0 |
    // 0x0C = 0xAC.
    const uint32_t changed = (old & ~mask) | (value & mask);
    if (width == 1) {
        if (const Access written = WriteRegister(card, offset, changed); !written.Ok)
            return written;
    } else if (OutRange(card, offset, width, std::span(&changed, 1), error) != 1) {
        // readFailed is still false here, which lets the caller tell a failed write from a failed
        // read.
        return {false, 0, error};
    }
    // The value returned is the one from before the write, as in the branch that uses the
    // library's call.
    return {true, old, 0};
}

bool MapFile(int32_t card, std::string &path, int &error)
{
    const MapFileCall call = MapFileFunction();
    if (call == nullptr) {
        error = ENOENT;
        return false;
    }
    // A path as long as the system takes fits at once; the length is asked
    // only for a longer one.
    std::vector<char> buffer(4096);
    errno = 0;
    int length = call(card, buffer.data(), static_cast<int>(buffer.size()));
    // ERANGE means that the buffer was too small. A call with no buffer then asks for the length,
    // and one more call fetches the path.
    if (length < 0 && errno == ERANGE) {
        errno = 0;
        length = call(card, nullptr, 0);
        if (length >= 0) {
            // One more than the length, for the terminating null: a path of 5000 characters needs
            // 5001.
            buffer.resize(static_cast<std::size_t>(length) + 1);
            errno = 0;
            length = call(card, buffer.data(), static_cast<int>(buffer.size()));
        }
    }
    // Covers whichever of the calls came last, since errno was cleared before each. The path
    // argument is left as it was.
    if (length < 0) {
        error = errno;
        return false;
    }
    path.assign(buffer.data(), static_cast<std::size_t>(length));
    error = 0;
    return true;
}

} // namespace ops
