#include "output.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace cli {
namespace {

constexpr std::array<char, 16> UpperDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
constexpr std::array<char, 16> LowerDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

constexpr int LineRegisters = 16;

void AppendHex(std::string &out, uint64_t value, int digits, const std::array<char, 16> &set)
{
    int needed = 1;
    while (needed < 16 && (value >> (4 * needed)) != 0)
        ++needed;
    needed = std::max(needed, digits);
    for (int shift = 4 * (needed - 1); shift >= 0; shift -= 4)
        out += set[(value >> shift) & 0xFU];
}

void AppendCell(std::string &out, const Access &reg)
{
    if (!reg.Ok) {
        out += "--";
    } else if (reg.Value > 0xFF) {
        out += "**";
    } else {
        out += LowerDigits[reg.Value >> 4U];
        out += LowerDigits[reg.Value & 0xFU];
    }
}

char Printable(const Access &reg)
{
    if (!reg.Ok)
        return ' ';
    return reg.Value >= 0x20 && reg.Value < 0x7F ? static_cast<char>(reg.Value) : '.';
}

} // namespace

void AppendValue(std::string &out, uint32_t value)
{
    AppendHex(out, value, 2, UpperDigits);
}

void AppendValueLine(std::string &out, std::span<const uint16_t> values)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ' ';
        AppendValue(out, values[i]);
    }
    out += '\n';
}

void AppendDumpTable(std::string &out, int64_t first, std::span<const Access> registers)
{
    if (registers.empty())
        return;
    // Every line's offset gets as many digits as the last line's, at least 4.
    const auto size = static_cast<int64_t>(registers.size());
    int width = 4;
    while (width < 16 && ((first + size - 1) >> (4 * width)) != 0)
        ++width;
    out.reserve(out.size() + static_cast<std::size_t>((size / LineRegisters + 2) * (width + 70)));
    for (int64_t line = 0; line < size; line += LineRegisters) {
        AppendHex(out, static_cast<uint64_t>(first + line), width, LowerDigits);
        out += "  ";
        const int64_t inLine = std::min<int64_t>(LineRegisters, size - line);
        for (int64_t i = 0; i < LineRegisters; ++i) {
            if (i < inLine)
                AppendCell(out, registers[static_cast<std::size_t>(line + i)]);
            else
                out += "  ";
            out += i == 7 ? "  " : " ";
        }
        out += " |";
        for (int64_t i = 0; i < inLine; ++i)
            out += Printable(registers[static_cast<std::size_t>(line + i)]);
        out += "|\n";
    }
    AppendHex(out, static_cast<uint64_t>(first + size), width, LowerDigits);
    out += '\n';
}

std::string PrintableEntry(const std::string &entry)
{
    std::string out;
    out.reserve(entry.size());
    for (const char c : entry) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += LowerDigits[byte >> 4U];
            out += LowerDigits[byte & 0xFU];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace cli
