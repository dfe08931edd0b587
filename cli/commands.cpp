#include "commands.h"

#include "cause.h"
#include "driver.h"
#include "json.h"
#include "output.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace cli {
namespace {

std::string Hex(uint32_t value)
{
    return "0x" + numbers::Hex(value);
}

// Monotonic milliseconds, for timeouts.
int64_t Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

void Print(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// "2026-12-15T08:01:02.345", local time.
std::string Timestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::array<char, 40> text{};
    const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text.data() + n, text.size() - n, ".%03ld", now.tv_nsec / 1'000'000);
    return text.data();
}

bool SameReading(const Access &a, const Access &b)
{
    return a.Ok == b.Ok && a.Value == b.Value;
}

} // namespace

Outcome List(bool json, bool &noCards)
{
    const int32_t count = CardCount();
    noCards = count <= 0;
    std::string line;
    if (json)
        Print("[");
    for (int32_t card = 0; card < count; ++card) {
        const CardInfo info = QueryCard(card);
        if (json) {
            line = card > 0 ? "," : "";
            line += CardJson(card, info);
        } else {
            line = PrintableEntry(cardentry::Text(card, info.Ok, info.DeviceId, info.NameSize, info.Name,
                                                  static_cast<uint32_t>(info.Error)));
            line += '\n';
        }
        Print(line);
    }
    if (json)
        Print("]\n");
    return {};
}

Outcome Read(const ReadArgs &args, std::string &out)
{
    std::vector<uint16_t> values;
    values.reserve(static_cast<std::size_t>(args.Count));
    for (int32_t i = 0; i < args.Count; ++i) {
        const Access reg = ReadRegister(args.Card, args.Offset + i);
        if (!reg.Ok)
            return {Failed, FailureText("read", args.Card, args.Offset + i, reg.Error), {}};
        values.push_back(reg.Value);
    }
    if (args.Json)
        out += ReadJson(args.Card, args.Offset, values);
    else
        AppendValueLine(out, values);
    return {};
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
    int failures = 0;
    Access first;
    int32_t firstOffset = 0;
    Outcome outcome;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t offset = args.Offset + i;
        const Access reg = ReadRegister(args.Card, offset);
        // Without a count the card's end, or a card that is not there, ends the table.
        if (toEnd && !reg.Ok && (reg.Error == EINVAL || reg.Error == ENODEV)) {
            if (registers.empty())
                return {Failed, FailureText("read", args.Card, offset, reg.Error), {}};
            break;
        }
        if (!reg.Ok && failures++ == 0) {
            first = reg;
            firstOffset = offset;
        }
        if (reg.Ok && reg.Value > 0xFF && outcome.Note.empty())
            outcome.Note = "read card " + std::to_string(args.Card) + " offset " + OffsetText(offset) + ": " +
                           Hex(reg.Value) + " is wider than a byte, shown as **";
        registers.push_back(reg);
    }
    AppendDumpTable(out, args.Offset, registers);
    if (failures > 0) {
        outcome.Code = Failed;
        outcome.Error = FailureText("read", args.Card, firstOffset, first.Error);
        if (failures > 1)
            outcome.Error += "; " + std::to_string(failures) + " registers failed";
    }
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
    constexpr timespec Poll{0, 1'000'000};
    const int64_t deadline = Now() + timeoutMs;
    while (true) {
        const Access reg = ReadRegister(card, offset);
        if (!reg.Ok)
            return {Failed, FailureText("read", card, offset, reg.Error), {}};
        if ((reg.Value & mask) == (value & mask))
            return {};
        if (Now() >= deadline)
            return {Failed,
                    "wait card " + std::to_string(card) + " offset " + OffsetText(offset) + ": read " +
                        Hex(reg.Value) + " after " + std::to_string(timeoutMs) + " ms, waiting for " +
                        Hex(value) + " (mask " + Hex(mask) + ")",
                    {}};
        nanosleep(&Poll, nullptr);
    }
}

Outcome Watch(const WatchArgs &args)
{
    // SIGINT stays pending until the wait takes it, so no handler and no flag
    // are needed and a Ctrl-C is never lost between two polls.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    const timespec interval{static_cast<time_t>(args.IntervalMs / 1000),
                            static_cast<long>(args.IntervalMs % 1000) * 1'000'000};

    std::vector<Access> last;
    std::string lastError;
    for (bool first = true;; first = false) {
        std::vector<Access> now;
        now.reserve(static_cast<std::size_t>(args.Count));
        std::string error;
        for (int32_t i = 0; i < args.Count; ++i) {
            now.push_back(ReadRegister(args.Card, args.Offset + i));
            if (!now.back().Ok && error.empty())
                error = FailureText("read", args.Card, args.Offset + i, now.back().Error);
        }
        const bool changed = first || !std::equal(now.begin(), now.end(), last.begin(), SameReading);
        if (changed) {
            std::string line = Timestamp();
            for (const Access &reg : now) {
                line += ' ';
                if (reg.Ok)
                    AppendValue(line, reg.Value);
                else
                    line += "--";
            }
            line += '\n';
            Print(line);
            std::fflush(stdout);
        }
        // A cause is named once, when it appears.
        if (!error.empty() && error != lastError)
            std::fprintf(stderr, "cardlnk: %s\n", error.c_str());
        lastError = error;
        last = std::move(now);
        if (sigtimedwait(&interrupt, nullptr, &interval) == SIGINT)
            return {};
    }
}

} // namespace cli
