#include "names.h"

#include "config.h"

#include <algorithm>
#include <cstdint>

namespace cardlnk {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD"; // U+FFFD

// The well-formed UTF-8 sequences (Unicode, table 3-7): the byte range that
// the second byte of a sequence may take after each lead byte, and the
// sequence's length. Overlong forms, surrogates and code points past U+10FFFF
// fall outside these ranges.
struct Lead {
    int Length = 0; // 0: not a lead byte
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
           || c == 0x2028 || c == 0x2029; // line and paragraph separators: a name is one line
}

} // namespace

std::string SanitiseName(std::string_view name)
{
    std::string safe;
    safe.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        const auto byte = static_cast<uint8_t>(name[i]);
        const Lead lead = LeadOf(byte);
        // The longest prefix of a well-formed sequence that the text holds.
        std::size_t length = lead.Length == 0 ? 0 : 1;
        char32_t c = lead.Length <= 1 ? byte : byte & (0xFFU >> (lead.Length + 1));
        while (length > 0 && length < static_cast<std::size_t>(lead.Length) && i + length < name.size()) {
            const auto next = static_cast<uint8_t>(name[i + length]);
            const uint8_t low = length == 1 ? lead.SecondLow : 0x80;
            const uint8_t high = length == 1 ? lead.SecondHigh : 0xBF;
            if (next < low || next > high)
                break;
            c = (c << 6U) | (next & 0x3FU);
            ++length;
        }
        if (lead.Length > 0 && length == static_cast<std::size_t>(lead.Length) && !Disturbs(c)) {
            safe.append(name.substr(i, length));
        } else {
            safe.append(Replacement);
        }
        i += std::max<std::size_t>(length, 1);
    }
    return safe;
}

std::string ShortenUtf8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    std::size_t cut = maxBytes;
    // Back off over continuation bytes to the start of the sequence cut through.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0U) == 0x80U)
        --cut;
    return std::string(text.substr(0, cut));
}

std::string SafeName(std::string_view name)
{
    return ShortenUtf8(SanitiseName(name), MaxNameLength);
}

} // namespace cardlnk
