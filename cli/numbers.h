// The command line's numbers: what each argument accepts, with a message that
// names what was wrong. The same rules serve the arguments and batch scripts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

template <typename T> struct Parsed {
    std::optional<T> Value;
    std::string Error; // set when Value is empty
};

// CARD: decimal, 0 to 2^31 - 1.
std::optional<int32_t> CardOf(std::string_view text);
// OFFSET: decimal or 0x hexadecimal, 0 to 2^31 - 1.
std::optional<int32_t> OffsetOf(std::string_view text);
// COUNT: decimal or 0x hexadecimal, 1 to MaxCount.
std::optional<int32_t> CountOf(std::string_view text);
// VALUE and MASK: hexadecimal as in the window (up to 32 bits, leading zeros
// allowed, either case), with an optional 0x.
std::optional<uint32_t> ValueOf(std::string_view text);
// MS: decimal milliseconds, 0 to MaxMilliseconds.
std::optional<int64_t> MillisecondsOf(std::string_view text);

// The rules of CARD, OFFSET and VALUE read straight from a script's text,
// without splitting it into words: each takes the number at `p` (before
// `end`) and returns where it ends, or nullptr when none of its kind starts
// there or it is out of range; what follows is the caller's to check.
// Inline (below), as a script of a million lines reads three a line.
const char *ScanCard(const char *p, const char *end, int32_t &card);
const char *ScanOffset(const char *p, const char *end, int32_t &offset);
const char *ScanValue(const char *p, const char *end, uint32_t &value);

// The same with a message for a text that does not parse.
Parsed<int32_t> ParseCard(std::string_view text);
Parsed<int32_t> ParseOffset(std::string_view text);
Parsed<int32_t> ParseCount(std::string_view text);
Parsed<uint32_t> ParseValue(std::string_view text);
Parsed<int64_t> ParseMilliseconds(std::string_view text);

// Most registers that one read, dump or watch covers: 64 KiB.
constexpr int32_t MaxCount = 65536;
// Longest sleep or poll interval: one day.
constexpr int64_t MaxMilliseconds = 86'400'000;

// Whether registers offset .. offset + count - 1 pass the last offset the
// driver can address (2^31 - 1).
constexpr bool PastLastOffset(int32_t offset, int64_t count)
{
    return int64_t{offset} + count - 1 > int64_t{INT32_MAX};
}

// The error when registers offset .. offset + count - 1 pass the last offset
// the driver can address, or an empty string.
std::string RangeError(int32_t offset, int64_t count);

namespace scan {

// A character's digit value, 16 for anything that is no hexadecimal digit.
inline constexpr std::array<uint8_t, 256> DigitValues = [] {
    std::array<uint8_t, 256> table{};
    table.fill(16);
    for (unsigned c = '0'; c <= '9'; ++c)
        table[c] = static_cast<uint8_t>(c - '0');
    for (unsigned c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (unsigned c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<uint8_t>(c - 'A' + 10);
    return table;
}();

// The digits at `p`, any number of leading zeros, at most `max`: where they
// end, or nullptr when there are none or the number passes max. No library
// call and no locale: scripts read millions of these.
template <unsigned Base>
constexpr const char *Digits(const char *p, const char *end, uint64_t max, uint64_t &value)
{
    value = 0;
    const char *const start = p;
    for (; p != end; ++p) {
        const unsigned digit = DigitValues[static_cast<unsigned char>(*p)];
        if (digit >= Base)
            break;
        value = value * Base + digit;
        if (value > max)
            return nullptr;
    }
    return p == start ? nullptr : p;
}

constexpr bool HexPrefix(const char *p, const char *end)
{
    return end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
}

// Decimal, or hexadecimal after 0x.
constexpr const char *Number(const char *p, const char *end, uint64_t max, uint64_t &value)
{
    return HexPrefix(p, end) ? Digits<16>(p + 2, end, max, value) : Digits<10>(p, end, max, value);
}

// Hexadecimal, with an optional 0x.
constexpr const char *Hexadecimal(const char *p, const char *end, uint64_t max, uint64_t &value)
{
    return Digits<16>(HexPrefix(p, end) ? p + 2 : p, end, max, value);
}

} // namespace scan

inline const char *ScanCard(const char *p, const char *end, int32_t &card)
{
    uint64_t value = 0;
    p = scan::Digits<10>(p, end, INT32_MAX, value);
    card = static_cast<int32_t>(value);
    return p;
}

inline const char *ScanOffset(const char *p, const char *end, int32_t &offset)
{
    uint64_t value = 0;
    p = scan::Number(p, end, INT32_MAX, value);
    offset = static_cast<int32_t>(value);
    return p;
}

inline const char *ScanValue(const char *p, const char *end, uint32_t &value)
{
    uint64_t wide = 0;
    p = scan::Hexadecimal(p, end, UINT32_MAX, wide);
    value = static_cast<uint32_t>(wide);
    return p;
}

} // namespace cli
