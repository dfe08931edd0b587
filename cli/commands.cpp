#include "commands.h"

#include "driver.h"
#include "json.h"
#include "output.h"

#include "common/printable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace cli {
namespace {

// What failed among registers read from offset `first`: the first failure's
// cause and how many failed.
Outcome FailedReads(int32_t card, int32_t first, std::span<const Access> registers)
{
    const auto failed =
        std::find_if(registers.begin(), registers.end(), [](const Access &reg) { return !reg.Ok; });
    if (failed == registers.end())
        return {};
    const auto offset = static_cast<int32_t>(first + (failed - registers.begin()));
    std::string error = FailureText("read", card, offset, failed->Error);
    if (const auto failures =
            std::count_if(failed, registers.end(), [](const Access &reg) { return !reg.Ok; });
        failures > 1)
        error += "; " + std::to_string(failures) + " registers failed";
    return {Failed, error, {}};
}

} // namespace

Outcome List(bool json, Output &output, bool &noCards)
{
    const int32_t count = CardCount();
    noCards = count <= 0;
    int32_t failures = 0;
    int32_t firstFailed = 0;
    int firstError = 0;
    std::string line;
    if (json && !output.Print("["))
        return {};
    for (int32_t card = 0; card < count; ++card) {
        const CardInfo info = QueryCard(card);
        if (!info.Ok && failures++ == 0) {
            firstFailed = card;
            firstError = info.Error;
        }
        if (json) {
            line = card > 0 ? "," : "";
            line += CardJson(card, info);
        } else {
            line = printable::Escape(cardentry::Text(card, info.Ok, info.DeviceId, info.NameSize, info.Name,
                                                     static_cast<uint32_t>(info.Error)));
            line += '\n';
        }
        if (!output.Print(line))
            return {};
    }
    if (json)
        output.Print("]\n");
    if (failures == 0)
        return {};
    std::string error = "query card " + std::to_string(firstFailed) + ": " + CauseText(firstError);
    if (failures > 1)
        error += "; " + std::to_string(failures) + " cards failed";
    return {Failed, error, {}};
}

Outcome Read(const ReadArgs &args, std::string &out)
{
    std::vector<Access> registers;
    registers.reserve(static_cast<std::size_t>(args.Count));
    for (int32_t i = 0; i < args.Count; ++i)
        registers.push_back(ReadRegister(args.Card, args.Offset + i));
    if (args.Json)
        out += ReadJson(args.Card, args.Offset, registers);
    else
        AppendValueLine(out, registers);
    return FailedReads(args.Card, args.Offset, registers);
}

Outcome Write(const WriteArgs &args)
{
    for (std::size_t i = 0; i < args.Values.size(); ++i) {
        const auto offset = static_cast<int32_t>(args.Offset + static_cast<int32_t>(i));
        const Byte byte = args.Values[i];
        uint32_t value = byte.Value;
        // A masked write keeps the other bits: without what the register
        // holds nothing is written.
        if (byte.Mask != 0xFF) {
            const Access old = ReadRegister(args.Card, offset);
            if (!old.Ok)
                return {Failed, FailureText("read", args.Card, offset, old.Error), {}};
            value = (old.Value & 0xFFU & ~uint32_t{byte.Mask}) | (byte.Value & byte.Mask);
        }
        const Access written = WriteRegister(args.Card, offset, value);
        if (!written.Ok)
            return {Failed, FailureText("write", args.Card, offset, written.Error), {}};
        if (!args.Verify)
            continue;
        const Access back = ReadRegister(args.Card, offset);
        if (!back.Ok)
            return {Failed, FailureText("read back", args.Card, offset, back.Error), {}};
        if ((back.Value & args.Mask) != (value & args.Mask))
            return {Failed,
                    "write card " + std::to_string(args.Card) + " offset " + OffsetText(offset) + ": wrote " +
                        Hex(value) + ", read back " + Hex(back.Value) + " (mask " + Hex(args.Mask) + ")",
                    {}};
    }
    return {};
}

Outcome Dump(const DumpArgs &args, std::string &out)
{
    const bool toEnd = !args.Count;
    const int32_t count =
        toEnd ? static_cast<int32_t>(std::min<int64_t>(MaxCount, int64_t{INT32_MAX} - args.Offset + 1))
              : *args.Count;
    std::vector<Access> registers;
    registers.reserve(static_cast<std::size_t>(count));
    std::string note;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t offset = args.Offset + i;
        const Access reg = ReadRegister(args.Card, offset);
        // Without a count the card's end, or a card that is not there, ends the table.
        if (toEnd && !reg.Ok && (reg.Error == EINVAL || reg.Error == ENODEV)) {
            if (registers.empty())
                return {Failed, FailureText("read", args.Card, offset, reg.Error), {}};
            break;
        }
        if (reg.Ok && reg.Value > 0xFF && note.empty())
            note = "read card " + std::to_string(args.Card) + " offset " + OffsetText(offset) + ": " +
                   Hex(reg.Value) + " is wider than a byte, shown as **";
        registers.push_back(reg);
    }
    AppendDumpTable(out, args.Offset, registers);
    Outcome outcome = FailedReads(args.Card, args.Offset, registers);
    outcome.Note = std::move(note);
    return outcome;
}

Outcome Expect(int32_t card, int32_t offset, uint32_t value, uint32_t mask)
{
    const Access reg = ReadRegister(card, offset);
    if (!reg.Ok)
        return {Failed, FailureText("read", card, offset, reg.Error), {}};
    if ((reg.Value & mask) == (value & mask))
        return {};
    return {Failed,
            "expect card " + std::to_string(card) + " offset " + OffsetText(offset) + ": read " +
                Hex(reg.Value) + ", expected " + Hex(value) + " (mask " + Hex(mask) + ")",
            {}};
}

Outcome Wait(int32_t card, int32_t offset, uint32_t value, uint32_t mask, int64_t timeoutMs)
{
    // Polls every millisecond: quick enough for a ready bit, and a driver
    // call a millisecond costs nothing.
    constexpr auto Poll = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const Access reg = ReadRegister(card, offset);
        if (!reg.Ok)
            return {Failed, FailureText("read", card, offset, reg.Error), {}};
        if ((reg.Value & mask) == (value & mask))
            return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return {Failed,
                    "wait card " + std::to_string(card) + " offset " + OffsetText(offset) + ": read " +
                        Hex(reg.Value) + " after " + std::to_string(timeoutMs) + " ms, waiting for " +
                        Hex(value) + " (mask " + Hex(mask) + ")",
                    {}};
        std::this_thread::sleep_for(Poll);
    }
}

} // namespace cli
