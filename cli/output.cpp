/*
 * Turns register reads into text and carries data and messages to the two standard streams. The
 * Append functions only add to the caller's string; Output is what writes to stdout, and it stops
 * at its first error. Messages are escaped and go to stderr at once. LibraryMessages hooks into
 * the library when it is built: Take prints what arrives and hands it to Keep, which stores
 * failures under a mutex for Failures to copy out.
 */
#include "output.h"

#include "common/printable.h"
#include "ops/ops.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

constexpr int LineRegisters = 16;

// Every branch adds 2 * width characters, so the columns line up: at width 2 a failed read gives
// four dashes, a value over FullMask(2) four stars.
void AppendCell(std::string &out, const Access &reg, uint8_t width)
{
    const auto digits = static_cast<std::size_t>(2 * width);
    if (!reg.Ok)
        out.append(digits, '-');
    else if (reg.Value > ops::FullMask(width))
        out.append(digits, '*');
    else
        AppendHex(out, reg.Value, static_cast<int>(digits), true);
}

char Printable(const Access &reg)
{
    if (!reg.Ok)
        return ' ';
    return reg.Value >= 0x20 && reg.Value < 0x7F ? static_cast<char>(reg.Value) : '.';
}

// Digits of a dump's offsets: as many as the last line's, at least 4.
int OffsetDigits(int64_t end)
{
    int digits = 4;
    // Four bits make a digit, and the last byte's offset counts, not `end`: an end of 0x10000
    // gives 4, as 0xFFFF still fits, and 0x10001 gives 5. Stopping at 16 keeps the shift below 64,
    // where it would be undefined.
    while (digits < 16 && ((end - 1) >> (4 * digits)) != 0)
        ++digits;
    return digits;
}

// The od -t x2 / x4 grouping of AppendDumpTable: `first` is a multiple of
// `width`, as the tool checks.
void AppendWideTable(std::string &out, int64_t first, std::span<const Access> registers, uint8_t width)
{
    const int64_t end = first + static_cast<int64_t>(registers.size()) * width;
    const int digits = OffsetDigits(end);
    const int64_t start = first - first % LineRegisters;
    const auto cell = static_cast<std::size_t>(2 * width);
    out.reserve(out.size() + static_cast<std::size_t>(((end - start) / LineRegisters + 2) * (digits + 44)));
    for (int64_t line = start; line < end; line += LineRegisters) {
        AppendHex(out, static_cast<uint64_t>(line), digits, true);
        out += ' ';
        for (int64_t at = line; at < line + LineRegisters && at < end; at += width) {
            out += at - line == 8 ? "  " : " ";
            // Both `line` and `first` are multiples of `width`, so the division is exact. With
            // first 0x14 and width 2, the cells at 0x10 and 0x12 stay blank and registers[0] lands
            // at 0x14.
            if (at >= first)
                AppendCell(out, registers[static_cast<std::size_t>((at - first) / width)], width);
            else
                out.append(cell, ' ');
        }
        out += '\n';
    }
    AppendHex(out, static_cast<uint64_t>(end), digits, true);
    out += '\n';
}

void WriteError(const std::string &line)
{
    // One fwrite for the whole line: stdio locks the stream for each call, so messages from
    // several threads do not mix within a line.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

void AppendValue(std::string &out, uint32_t value, uint8_t width)
{
    AppendHex(out, value, 2 * width, true);
}

std::string OffsetText(int64_t offset)
{
    return Hex(static_cast<uint64_t>(offset));
}

void AppendValueLine(std::string &out, std::span<const Access> registers, uint8_t width)
{
    for (std::size_t i = 0; i < registers.size(); ++i) {
        if (i > 0)
            out += ' ';
        if (registers[i].Ok)
            AppendValue(out, registers[i].Value, width);
        else
            out += "--";
    }
    out += '\n';
}

void AppendDumpTable(std::string &out, int64_t first, std::span<const Access> registers, uint8_t width)
{
    if (registers.empty())
        return;
    if (width > 1) {
        AppendWideTable(out, first, registers, width);
        return;
    }
    const auto size = static_cast<int64_t>(registers.size());
    const int64_t end = first + size;
    const int digits = OffsetDigits(end);
    const int64_t start = first - first % LineRegisters;
    out.reserve(out.size() + static_cast<std::size_t>(((end - start) / LineRegisters + 2) * (digits + 70)));
    for (int64_t line = start; line < end; line += LineRegisters) {
        AppendHex(out, static_cast<uint64_t>(line), digits, true);
        out += "  ";
        const int64_t lineEnd = std::min<int64_t>(line + LineRegisters, end);
        // The cells run to 16 even past the range, so that the bar keeps its place; the characters
        // stop at lineEnd. Three registers from 0x14 give four blank cells, three values and nine
        // blank cells, then four spaces and three characters between the bars.
        for (int64_t at = line; at < line + LineRegisters; ++at) {
            if (at >= first && at < end)
                AppendCell(out, registers[static_cast<std::size_t>(at - first)], 1);
            else
                out += "  ";
            out += at - line == 7 ? "  " : " ";
        }
        out += " |";
        for (int64_t at = line; at < lineEnd; ++at)
            out += at < first ? ' ' : Printable(registers[static_cast<std::size_t>(at - first)]);
        out += "|\n";
    }
    AppendHex(out, static_cast<uint64_t>(end), digits, true);
    out += '\n';
}

void Message(std::string_view text)
{
    WriteError("cardlnk: " + printable::Escape(text) + '\n');
}

void MessageLine(std::string_view text)
{
    WriteError(printable::Escape(text) + '\n');
}

LibraryMessages::LibraryMessages()
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's answer is a function
    : m_Set(reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, "CardlnkSetMessageHandler")))
{
    // The library gets this object's address as the context, so the object must stay where it is.
    // The members are all constructed by now, so a message may arrive at once.
    if (m_Set != nullptr)
        m_Set(&LibraryMessages::Take, this);
}

LibraryMessages::~LibraryMessages()
{
    // What the library says at exit goes to stderr again, not to an object gone.
    if (m_Set != nullptr)
        m_Set(nullptr, nullptr);
}

std::vector<MachineFailure> LibraryMessages::Failures() const
{
    const std::lock_guard lock(m_Mutex);
    return m_Failures;
}

void LibraryMessages::Take(void *context, int errnum, const char *source, const char *message)
{
    const std::string_view from = source != nullptr ? source : "";
    const std::string_view text = message != nullptr ? message : "";
    Message(from.empty() ? std::string(text) : std::string(from) + ": " + std::string(text));
    static_cast<LibraryMessages *>(context)->Keep(errnum, from, text);
}

void LibraryMessages::Keep(int errnum, std::string_view source, std::string_view message)
{
    // The library ends the message of a machine without cards with "no cards"
    // ("; no cards from it" for a remote one); a remote that fails with an
    // errno has failed too. Its other lines (a far command's stderr, notes)
    // are no failure.
    constexpr std::string_view Remote = "remote ";
    const bool remote = source.starts_with(Remote);
    const bool noCards =
        message.ends_with("; no cards") || message.find("no cards from it") != std::string_view::npos;
    // Source "remote lab" with a non-zero errnum is kept under the label "lab"; with errnum 0 it
    // is kept only if the text says that there are no cards.
    if (!noCards && !(remote && errnum != 0))
        return;
    MachineFailure failure;
    if (remote)
        failure.Label = std::string(source.substr(Remote.size()));
    failure.Errno = errnum;
    failure.Message = std::string(message);
    // Only the search and the insertion need the lock. Two unset labels compare equal, so this
    // machine too gets a single entry.
    const std::lock_guard lock(m_Mutex);
    // One a machine: its first word, which says why.
    if (std::none_of(m_Failures.begin(), m_Failures.end(),
                     [&](const MachineFailure &known) { return known.Label == failure.Label; }))
        m_Failures.push_back(std::move(failure));
}

bool Output::Fail(int error)
{
    // Should a failure leave no cause, it is still a failure.
    m_Error = error != 0 ? error : EIO;
    return false;
}

bool Output::Print(std::string_view text)
{
    if (m_Error != 0)
        return false;
    // A short write need not set errno, so an old value is cleared first; a 0 left here becomes
    // EIO in Fail.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        return Fail(errno);
    return true;
}

bool Output::Flush()
{
    if (m_Error != 0)
        return false;
    errno = 0;
    // Print may only have filled stdout's buffer, so an error such as a full disk may first show
    // here.
    if (std::fflush(stdout) != 0)
        return Fail(errno);
    return true;
}

std::string OutputError(int error)
{
    return "standard output: " + CauseText(error);
}

} // namespace cli
