#include "common/printable.h"

#include <algorithm>
#include <cstdint>

namespace printable {
namespace {

// The well-formed UTF-8 sequences (Unicode, table 3-7): the byte range that
// the second byte of a sequence may take after each lead byte, and the
// sequence's length. Overlong forms, surrogates and code points past U+10FFFF
// fall outside these ranges.
struct Lead {
    std::size_t Length = 0; // 0: not a lead byte
    uint8_t SecondLow = 0x80, SecondHigh = 0xBF;
};

Lead LeadOf(uint8_t byte)
{
    if (byte < 0x80)
        return {1};
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2};
    if (byte == 0xE0)
        return {3, 0xA0, 0xBF};
    if (byte == 0xED)
        return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF)
        return {3};
    if (byte == 0xF0)
        return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return {4};
    if (byte == 0xF4)
        return {4, 0x80, 0x8F};
    return {};
}

bool Disturbs(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) // C0, DEL, C1
           || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069)   // bidirectional controls
           || c == 0x2028 || c == 0x2029; // line and paragraph separators: a text shown is one line
}

constexpr std::string_view HexDigits = "0123456789abcdef";

} // namespace

Piece First(std::string_view text)
{
    if (text.empty())
        return {};
    const auto byte = static_cast<uint8_t>(text[0]);
    const Lead lead = LeadOf(byte);
    if (lead.Length == 0)
        return {1, false};
    // The longest prefix of a well-formed sequence that the text holds.
    std::size_t length = 1;
    char32_t c = lead.Length == 1 ? byte : byte & (0xFFU >> (lead.Length + 1));
    while (length < lead.Length && length < text.size()) {
        const auto next = static_cast<uint8_t>(text[length]);
        const uint8_t low = length == 1 ? lead.SecondLow : 0x80;
        const uint8_t high = length == 1 ? lead.SecondHigh : 0xBF;
        if (next < low || next > high)
            break;
        c = (c << 6U) | (next & 0x3FU);
        ++length;
    }
    return {length, length == lead.Length && !Disturbs(c)};
}

std::string Escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Piece piece = First(text);
        if (piece.Shown) {
            out.append(text.substr(0, piece.Length));
        } else {
            for (const char c : text.substr(0, piece.Length)) {
                const auto byte = static_cast<uint8_t>(c);
                out += "\\x";
                out += HexDigits[byte >> 4U];
                out += HexDigits[byte & 0xFU];
            }
        }
        text.remove_prefix(piece.Length);
    }
    return out;
}

} // namespace printable
