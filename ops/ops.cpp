/*
 * Carries out register reads, writes, comparisons, waits and dumps by turning a Place into driver
 * calls and their answers into Access or Result values. Single registers go through ReadAt and
 * WriteAt, which pick the byte functions or a range of one; longer runs go through ReadRanges or
 * OutRange. Errno values travel in an Access until Failure wraps them with the register they
 * concern, while Compared does the same for a value that did not match. Nothing is kept between
 * calls, so a caller that compares over time, as with Poll, holds the earlier registers itself.
 */
#include "ops.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace ops {

Result Failure(Step call, Place at, int error)
{
    Result result;
    result.State = Status::CallFailed;
    result.Call = call;
    result.Errno = error;
    result.Card = at.Card;
    result.Offset = at.Offset;
    result.Width = at.Width;
    return result;
}

namespace {

Result Compared(Status state, Step call, Place at, Masked expected, uint32_t read)
{
    // Failure fills in the register with errno 0, as no call failed; its CallFailed state must
    // then be replaced.
    Result result = Failure(call, at, 0);
    result.State = state;
    result.Expected = expected.Value;
    result.Mask = expected.Mask;
    result.Read = read;
    return result;
}

// A byte alone goes through the byte function, the cheaper call; a wider
// register through a range of one.
Access WriteAt(Place at, uint32_t value)
{
    if (at.Width == 1)
        return WriteRegister(at.Card, at.Offset, value);
    int error = 0;
    if (OutRange(at.Card, at.Offset, at.Width, std::span(&value, 1), error) != 1)
        return {false, 0, error};
    return {true, 0, 0};
}

Place Element(Place at, int32_t i)
{
    // Register 3 from offset 0x10 at width 4 is at 0x10 + 3 * 4 = 0x1C. The caller keeps the sum
    // within int32_t.
    return {at.Card, at.Offset + i * at.Width, at.Width};
}

// Reads `count` registers from `at` in ranges, appended to `out`: after a
// failed one the next range starts behind it, so that every register is
// tried. `stop` ends the reading at a failure with one of its errno values,
// without that register; returns whether it did.
template <typename Stop> bool ReadRanges(Place at, int32_t count, std::vector<Access> &out, Stop stop)
{
    const std::size_t base = out.size();
    // A negative count becomes an empty buffer, and the loop below then does not run.
    std::vector<uint32_t> values(static_cast<std::size_t>(std::max(count, 0)));
    out.reserve(base + values.size());
    int32_t i = 0;
    while (i < count) {
        int error = 0;
        // With 5 registers of which number 2 fails, this returns 2: two values are appended, then
        // the failure, and the next range starts at register 3.
        const int32_t done = InRange(at.Card, Element(at, i).Offset, at.Width,
                                     std::span(values).subspan(static_cast<std::size_t>(i)), error);
        const auto from = static_cast<std::size_t>(i);
        for (std::size_t k = 0; k < static_cast<std::size_t>(done); ++k)
            out.push_back({true, values[from + k], 0});
        i += done;
        // Leaves before `stop` is asked: when the range reached the end, `error` belongs to no
        // register.
        if (i >= count)
            break;
        if (stop(error))
            return true;
        out.push_back({false, 0, error});
        // Stepping over the failed register keeps the loop moving even when a range read nothing.
        ++i;
    }
    return false;
}

bool Matches(uint32_t read, Masked expected)
{
    // Both sides are masked, so stray bits of the expected value do not matter: 0xA5 matches 0xAF
    // under mask 0xF0, as both give 0xA0.
    return (read & expected.Mask) == (expected.Value & expected.Mask);
}

} // namespace

Access ReadAt(Place at)
{
    if (at.Width == 1)
        return ReadRegister(at.Card, at.Offset);
    uint32_t value = 0;
    int error = 0;
    if (InRange(at.Card, at.Offset, at.Width, std::span(&value, 1), error) != 1)
        return {false, 0, error};
    return {true, value, 0};
}

void ReadRange(Place at, int32_t count, std::vector<Access> &out)
{
    if (count == 1) {
        out.push_back(ReadAt(at));
        return;
    }
    // This `stop` never ends the reading, so `out` gains one entry for each register, failed or
    // not.
    ReadRanges(at, count, out, [](int) { return false; });
}

Result WriteValues(Place at, std::span<const uint32_t> values)
{
    if (values.size() == 1) {
        if (const Access done = WriteAt(at, values.front()); !done.Ok)
            return Failure(Step::Write, at, done.Error);
        return {};
    }
    int error = 0;
    const int32_t done = OutRange(at.Card, at.Offset, at.Width, values, error);
    // The number written is also the index of the register that failed: 3 done from offset 0x10 at
    // width 2 names offset 0x16.
    if (done < static_cast<int32_t>(values.size()))
        return Failure(Step::Write, Element(at, done), error);
    return {};
}

Result FirstFailure(Place at, std::span<const Access> registers, int64_t &failures)
{
    const auto failed =
        std::find_if(registers.begin(), registers.end(), [](const Access &reg) { return !reg.Ok; });
    // Counting can start at the first failure, since the registers before it are all Ok.
    failures = std::count_if(failed, registers.end(), [](const Access &reg) { return !reg.Ok; });
    if (failed == registers.end())
        return {};
    at.Offset += static_cast<int32_t>(failed - registers.begin()) * at.Width;
    return Failure(Step::Read, at, failed->Error);
}

Result WriteAny(Place at, Masked value, std::optional<uint32_t> verify)
{
    const uint32_t full = FullMask(at.Width);
    // Bits above the width are dropped here. `written` is what the register should hold
    // afterwards, which the read back compares against.
    uint32_t written = value.Value & full;
    // A masked write keeps the other bits, in one step where the library
    // can: no other process's write comes between its read and its write.
    if (const uint32_t mask = value.Mask & full; mask != full) {
        bool readFailed = false;
        // One call does both the read and the write, so `readFailed` is needed to name the step
        // that failed.
        const Access old = ModifyRegister(at.Card, at.Offset, at.Width, value.Value & mask, mask, readFailed);
        if (!old.Ok)
            return Failure(readFailed ? Step::Read : Step::Write, at, old.Error);
        // With 0xA5 in the register, value 0x3C and mask 0x0F, this gives 0xA0 | 0x0C = 0xAC.
        // Including the kept bits lets `verify` cover bits outside the write's mask.
        written = (old.Value & full & ~mask) | (value.Value & mask);
    } else if (const Access done = WriteAt(at, written); !done.Ok) {
        return Failure(Step::Write, at, done.Error);
    }
    if (!verify)
        return {};
    const Access back = ReadAt(at);
    if (!back.Ok)
        return Failure(Step::ReadBack, at, back.Error);
    if (!Matches(back.Value, {written, *verify}))
        return Compared(Status::Differs, Step::ReadBack, at, {written, *verify}, back.Value);
    return {};
}

Result Expect(Place at, Masked expected)
{
    const Access reg = ReadAt(at);
    if (!reg.Ok)
        return Failure(Step::Read, at, reg.Error);
    if (Matches(reg.Value, expected))
        return {};
    return Compared(Status::Differs, Step::Read, at, expected, reg.Value);
}

Result Wait(Place at, Masked expected, std::chrono::milliseconds timeout, std::chrono::milliseconds poll)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const Access reg = ReadAt(at);
        if (!reg.Ok)
            return Failure(Step::Read, at, reg.Error);
        if (Matches(reg.Value, expected))
            return {};
        // Checked after the read, so that a timeout of 0 still reads once. The sleep is not cut to
        // the deadline: with a timeout of 10 ms and a poll of 4, reads come at about 0, 4, 8 and
        // 12 ms.
        if (std::chrono::steady_clock::now() >= deadline)
            return Compared(Status::TimedOut, Step::Read, at, expected, reg.Value);
        std::this_thread::sleep_for(poll);
    }
}

int32_t DumpCount(Place at, std::optional<int32_t> count)
{
    if (count)
        return *count;
    // From offset 0x7FFFFFF0 at width 4 this is 15 / 4 + 1 = 4 registers. It is computed in 64
    // bits because offset 0 at width 1 gives 2^31, too large for int32_t before the cap.
    return static_cast<int32_t>(std::min<int64_t>(MaxCount, (int64_t{INT32_MAX} - at.Offset) / at.Width + 1));
}

Dumped Dump(Place at, std::optional<int32_t> count, std::span<const uint8_t> skip)
{
    const bool toEnd = !count;
    const int32_t registers = DumpCount(at, count);
    Dumped dumped;
    int ended = 0;
    // Without a count the card's end, or a card that is not there, ends the table.
    const auto stop = [toEnd, &ended](int error) {
        ended = error;
        return toEnd && (error == EINVAL || error == ENODEV);
    };
    const auto Skipped = [&skip](int32_t i) {
        return static_cast<std::size_t>(i) < skip.size() && skip[static_cast<std::size_t>(i)] != 0;
    };
    for (int32_t i = 0; i < registers;) {
        if (Skipped(i)) {
            // The placeholder keeps entry i of the table at register i.
            dumped.Registers.push_back({false, 0, 0});
            ++i;
            continue;
        }
        // Without a skip list the whole rest is one run. Otherwise it grows up to the next skipped
        // register: a skip of {0, 0, 1, 0} gives runs of 2 and 1.
        int32_t run = skip.empty() ? registers - i : 1;
        while (i + run < registers && !Skipped(i + run))
            ++run;
        if (ReadRanges(Element(at, i), run, dumped.Registers, stop)) {
            // Entries before the end make it a normal end of the table; only an empty table
            // reports the errno that stopped it.
            if (dumped.Registers.empty())
                dumped.Failure = Failure(Step::Read, at, ended);
            break;
        }
        i += run;
    }
    return dumped;
}

bool Poll(Place at, int32_t count, std::span<const Access> before, std::vector<Access> &now)
{
    // `before` must not view this vector, whose entries go here. An empty `before` differs from
    // any registers read, so a first poll against it reports a change.
    now.clear();
    ReadRange(at, count, now);
    // A register that fails again reads the same, whatever the errno.
    return !std::equal(now.begin(), now.end(), before.begin(), before.end(),
                       [](const Access &a, const Access &b) { return a.Ok == b.Ok && a.Value == b.Value; });
}

} // namespace ops
