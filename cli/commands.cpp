/*
 * Runs the card and register operations and turns their results into an Outcome of exit code,
 * error text and note. Read and Dump append to the caller's string, and still do so when single
 * registers failed, while List prints each piece at once. Write, Expect and Wait report through
 * Outcomes and range reads through FailedReads. Both let CardSize add the card's size when a
 * failure looks like its end, which costs further reads of that card.
 */
#include "commands.h"

#include "driver.h"
#include "json.h"
#include "output.h"

#include "common/printable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace cli {
namespace {

// Only a hint that the offset lies beyond the card, so FailedReads also looks at the later
// registers, and CardSize probes the offset when it has a range to search. EINVAL from the Query
// step does not count.
bool PastTheEnd(const ops::Result &result)
{
    return result.State == ops::Status::CallFailed && result.Errno == EINVAL &&
           result.Call != ops::Step::Query;
}

// What failed among registers read from offset `first`: the first failure's
// cause and how many failed.
Outcome FailedReads(ops::Place first, std::span<const Access> registers)
{
    int64_t failures = 0;
    const ops::Result result = ops::FirstFailure(first, registers, failures);
    if (result.Ok())
        return {};
    std::string error = ResultText(result, "read");
    // Turns the failing offset back into an index: from offset 0x10 with width 2, a failure at
    // 0x16 gives (22 - 16) / 2 = 3. If a register from there on answered, the failure is a gap and
    // not the end, and no size is added.
    const auto at = static_cast<std::size_t>((result.Offset - first.Offset) / first.Width);
    if (PastTheEnd(result) && std::none_of(registers.begin() + static_cast<std::ptrdiff_t>(at),
                                           registers.end(), [](const Access &reg) { return reg.Ok; }))
        // The registers before the first failure answered: the end lies there.
        error += CardSize(first.Card, result.Offset > first.Offset ? result.Offset : 0, result.Offset);
    if (failures > 1)
        error += "; " + std::to_string(failures) + " registers failed";
    return {Failed, error, {}};
}

} // namespace

std::string CardSize(int32_t card, int32_t known, int32_t offset)
{
    // Registers below `low` answer; `high` fails with EINVAL once checked.
    int64_t low = known;
    int64_t high = offset;
    // Equal bounds mean the caller already saw everything below the offset answer, so no read is
    // needed.
    if (low >= high) {
        low = high;
    } else {
        const Access last = ops::ReadAt({card, offset});
        if (last.Ok || last.Error != EINVAL)
            return {}; // not the end: the register is there, and refused something else
        // Each turn lowers `high` to a failing offset or raises `low` past an existing register,
        // until both meet at the first offset past the end, which is also the count. With 20
        // registers, known 0 and offset 32, the probes at 16, 24, 20, 18 and 19 end at 20.
        while (low < high) {
            const int64_t middle = low + (high - low) / 2;
            const Access probe = ops::ReadAt({card, static_cast<int32_t>(middle)});
            // Any other error, such as EIO, still counts as a register that exists.
            if (!probe.Ok && probe.Error == EINVAL)
                high = middle;
            else
                low = middle + 1;
        }
    }
    const std::string name = "; card " + std::to_string(card);
    if (low == 0)
        return name + " has no registers";
    if (low == 1)
        return name + " has 1 register (0x00)";
    return name + " has " + std::to_string(low) + " registers (0x00 to " + OffsetText(low - 1) + ")";
}

Outcome Outcomes(const ops::Result &result, const char *verb, int64_t timeoutMs)
{
    if (result.Ok())
        return {};
    std::string error = ResultText(result, verb, timeoutMs);
    // Nothing is known here about the registers below the failed one, so the search starts at 0.
    if (PastTheEnd(result))
        error += CardSize(result.Card, 0, result.Offset);
    return {Failed, std::move(error), {}};
}

Outcome List(bool json, Output &output, bool &noCards, const LibraryMessages &messages)
{
    const int32_t count = CardCount();
    noCards = count <= 0;
    int32_t failures = 0;
    int32_t firstFailed = 0;
    int firstError = 0;
    std::string line;
    // A failed print returns an empty Outcome, here and below; the output keeps its own error,
    // which main's Checked turns into a failing exit code.
    if (json && !output.Print("["))
        return {};
    for (int32_t card = 0; card < count; ++card) {
        const CardInfo info = QueryCard(card);
        // The counter moves only on a failed query, so the number and cause of the first failed
        // card are kept while later ones are just counted.
        if (!info.Ok && failures++ == 0) {
            firstFailed = card;
            firstError = info.Error;
        }
        if (json) {
            line = card > 0 ? "," : "";
            line += CardJson(card, info);
        } else {
            // The newline is added after the escaping, so that it goes out as a line end.
            line = printable::Escape(cardentry::Text(card, info.Ok, info.DeviceId, info.NameSize, info.Name,
                                                     static_cast<uint32_t>(info.Error)));
            line += '\n';
        }
        if (!output.Print(line))
            return {};
    }
    // Each has been named on stderr as the library said it.
    const std::vector<MachineFailure> machines = messages.Failures();
    if (json) {
        // A comma is needed before the first machine only if cards were printed; with neither, the
        // array is "[]".
        for (std::size_t i = 0; i < machines.size(); ++i)
            if (!output.Print((count > 0 || i > 0 ? "," : "") + MachineJson(machines[i])))
                return {};
        output.Print("]\n");
    }
    // A machine that gave no cards sets the exit code but adds no error text, as it would be
    // reported twice.
    if (failures == 0)
        return {machines.empty() ? Success : Failed, {}, {}};
    std::string error = "query card " + std::to_string(firstFailed) + ": " + CauseText(firstError);
    if (failures > 1)
        error += "; " + std::to_string(failures) + " cards failed";
    return {Failed, error, {}};
}

// The values are appended before the failures are judged, so a partly failed range still shows
// what was read.
Outcome Read(const ReadArgs &args, std::string &out)
{
    const ops::Place first{args.Card, args.Offset, args.Width};
    std::vector<Access> registers;
    ops::ReadRange(first, args.Count, registers);
    if (args.Json)
        out += ReadJson(first, registers);
    else
        AppendValueLine(out, registers, args.Width);
    return FailedReads(first, registers);
}

Outcome Write(const WriteArgs &args)
{
    const ops::Place first{args.Card, args.Offset, args.Width};
    const uint32_t full = ops::FullMask(args.Width);
    // Whole values go out in one range; a masked one needs its register read
    // first, and --verify each one read back, register by register.
    const bool whole =
        !args.Verify && std::all_of(args.Values.begin(), args.Values.end(),
                                    [full](const ops::Masked &v) { return (v.Mask & full) == full; });
    if (whole) {
        std::vector<uint32_t> values(args.Values.size());
        std::transform(args.Values.begin(), args.Values.end(), values.begin(),
                       [](const ops::Masked &v) { return v.Value; });
        return Outcomes(ops::WriteValues(first, values), "write");
    }
    for (std::size_t i = 0; i < args.Values.size(); ++i) {
        const ops::Masked value = args.Values[i];
        std::optional<uint32_t> verify;
        // A mask given for the whole command wins over the value's own.
        if (args.Verify)
            verify = args.Mask.value_or(value.Mask);
        // Offsets advance by the width: value 3 of a 2-byte write at 0x10 goes to 0x16.
        const ops::Result result = ops::Write(
            {args.Card, static_cast<int32_t>(args.Offset + static_cast<int32_t>(i) * args.Width), args.Width},
            value, verify);
        // Stops at the first failure; the registers written before it keep their new values.
        if (!result.Ok())
            return Outcomes(result, "write");
    }
    return {};
}

Outcome Dump(const DumpArgs &args, std::string &out)
{
    const ops::Place first{args.Card, args.Offset, args.Width};
    const ops::Dumped dumped = ops::Dump(first, args.Count);
    // The dump failed as a whole, so nothing is appended. Failures of single registers are left to
    // FailedReads.
    if (!dumped.Failure.Ok())
        return Outcomes(dumped.Failure, "read");
    if (args.Json) {
        out += ReadJson(first, dumped.Registers);
        return FailedReads(first, dumped.Registers);
    }
    std::string note;
    const uint32_t full = ops::FullMask(args.Width);
    // JSON gives the number itself, so only the table needs this note. It names the first such
    // register, even if there are more.
    const auto wide = std::find_if(dumped.Registers.begin(), dumped.Registers.end(),
                                   [full](const Access &reg) { return reg.Ok && reg.Value > full; });
    if (wide != dumped.Registers.end())
        note = "read card " + std::to_string(args.Card) + " offset " +
               OffsetText(args.Offset + (wide - dumped.Registers.begin()) * args.Width) + ": " +
               Hex(wide->Value) + " is wider than " +
               (args.Width == 1 ? std::string("a byte") : std::to_string(8 * args.Width) + " bits") +
               ", shown as **";
    AppendDumpTable(out, args.Offset, dumped.Registers, args.Width);
    // The note is set on top of the outcome, so it is reported whether or not a register failed.
    Outcome outcome = FailedReads(first, dumped.Registers);
    outcome.Note = std::move(note);
    return outcome;
}

Outcome Expect(ops::Place at, ops::Masked expected)
{
    return Outcomes(ops::Expect(at, expected), "expect");
}

Outcome Wait(ops::Place at, ops::Masked expected, int64_t timeoutMs)
{
    // Polls every millisecond: quick enough for a ready bit, and a driver
    // call a millisecond costs nothing.
    return Outcomes(ops::Wait(at, expected, std::chrono::milliseconds(timeoutMs)), "wait", timeoutMs);
}

} // namespace cli
