// The tool's operations on the driver's registers, for every program that
// needs them: cardlnk, its scripts, and later register maps and the Python
// module. Each returns what happened as data and prints nothing; the caller
// words it. Registers are addressed as a Place: card, offset and access width.
#pragma once

#include "driver.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ops {

// Most registers that one read, dump or watch covers: 64 KiB.
constexpr int32_t MaxCount = 65536;

// A register: its card, its offset and how many bytes one access takes (1, 2
// or 4; the offset a multiple of it). A library without range functions
// reaches bytes only: wider accesses fail there with EOPNOTSUPP.
struct Place {
    int32_t Card = 0;
    int32_t Offset = 0;
    uint8_t Width = 1;
};

// The bits of a register that a width holds: FF for a byte.
constexpr uint32_t FullMask(uint8_t width)
{
    return width >= 4 ? 0xFFFF'FFFFU : (uint32_t{1} << (8U * width)) - 1U;
}

// A value whose Mask names the bits that count: those written by a masked
// write (the others keep what the register holds), those compared by expect,
// wait and verify.
struct Masked {
    uint32_t Value = 0;
    uint32_t Mask = 0xFF; // FullMask of the width for all bits
};

enum class Status : uint8_t {
    Ok,
    CallFailed, // a driver call failed: Step and Errno say which and why
    Differs,    // a register did not hold what was expected or written
    TimedOut,   // wait: the bits never matched in time
};

// The driver call a result concerns.
enum class Step : uint8_t { None, Query, Read, Write, ReadBack };

// What one operation did. On failure, the register it concerns (Card, Offset,
// Width) and, for a comparison, what was expected (or written) under which
// mask and what was read instead.
struct Result {
    Status State = Status::Ok;
    Step Call = Step::None;
    int Errno = 0;
    int32_t Card = 0;
    int32_t Offset = 0;
    uint8_t Width = 1;
    uint32_t Expected = 0;
    uint32_t Mask = 0;
    uint32_t Read = 0;

    [[nodiscard]] bool Ok() const { return State == Status::Ok; }
};

// One access of the width of `at`.
Access ReadAt(Place at);

// `count` registers of at.Width from at.Offset, in as few range calls as
// failures allow, appended to `out`; a failed one stays in its place with its
// errno and the reading goes on behind it.
void ReadRange(Place at, int32_t count, std::vector<Access> &out);

// The result of a driver call that failed at `at` with errno `error`.
Result Failure(Step call, Place at, int error);

// The first failed access among registers read from `at`: a CallFailed result
// for it, and in `failures` how many failed; Ok when none did.
Result FirstFailure(Place at, std::span<const Access> registers, int64_t &failures);

// Writes consecutive registers of at.Width from `at` in one range call, all
// bits of each; stops at the first failure, which the result names.
Result WriteValues(Place at, std::span<const uint32_t> values);

// Write's every case, for those that it does not do inline.
Result WriteAny(Place at, Masked value, std::optional<uint32_t> verify);

// Writes one register. A value whose mask is narrower than the width changes
// only the bits of its mask: in one step where the library can
// (ModifyRegister), else read first, and nothing is written when that read
// fails. `verify`: reads it back and compares the bits of that mask.
inline Result Write(Place at, Masked value, std::optional<uint32_t> verify = std::nullopt)
{
    // A whole byte, not read back: most of what scripts do, one driver call,
    // inline.
    if (at.Width == 1 && (value.Mask & 0xFFU) == 0xFFU && !verify) {
        if (const Access done = WriteRegister(at.Card, at.Offset, value.Value & 0xFFU); !done.Ok)
            return Failure(Step::Write, at, done.Error);
        return {};
    }
    return WriteAny(at, value, verify);
}

// Reads the register once and compares the bits of expected.Mask.
Result Expect(Place at, Masked expected);

// Reads the register every `poll` until the bits of expected.Mask match, for
// at most `timeout`; then TimedOut with the last value read.
Result Wait(Place at, Masked expected, std::chrono::milliseconds timeout,
            std::chrono::milliseconds poll = std::chrono::milliseconds(1));

// A dump: the registers read and why it ended early, if it did.
struct Dumped {
    std::vector<Access> Registers;
    Result Failure; // CallFailed when not even the first register was there
};

// How many registers a dump from `at` covers: `count`, or without one to the
// card's end, at most MaxCount and never past offset 2^31 - 1.
int32_t DumpCount(Place at, std::optional<int32_t> count);

// Reads `count` registers from `at`, or without a count until the card's end
// (the first EINVAL or ENODEV), at most MaxCount and never past offset 2^31 - 1.
// Registers where `skip` holds 1 are not read (!Ok with Error 0): the others
// are read in range calls, one a run between them.
Dumped Dump(Place at, std::optional<int32_t> count, std::span<const uint8_t> skip = {});

// watch's polling step: reads `count` registers from `at` into `now` (replacing
// what it held) and says whether they differ from `before`.
bool Poll(Place at, int32_t count, std::span<const Access> before, std::vector<Access> &now);

} // namespace ops
