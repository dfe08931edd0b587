// Numbers as people type them for registers, ports, counts and times: one
// parser for the tool, the driver's configuration file and the window (no
// locale, no allocation), with the messages that name what was wrong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace numbers {

// What digits without a 0x prefix mean.
enum class Base : uint8_t { Decimal, Hexadecimal };

struct Rule {
    Base Plain = Base::Decimal;
    uint64_t Min = 0;
    uint64_t Max = UINT64_MAX;
    bool Prefix = true;        // whether 0x (or 0X) may come first
    const char *Why = nullptr; // said when a number passes Max, if set
};

enum class Fault : uint8_t {
    None,
    NotANumber,  // empty, a sign, a blank or anything but digits of its base
    OutOfRange,  // below Min or above Max
    LeadingZero, // a decimal number such as 0300: neither octal nor 0x300
};

struct Result {
    uint64_t Value = 0; // valid when Problem is Fault::None
    Fault Problem = Fault::None;

    explicit operator bool() const { return Problem == Fault::None; }
};

// The number that makes up the whole of `text`. Hexadecimal digits may come
// with leading zeros; decimal ones may not, but "0" itself is fine.
Result Parse(std::string_view text, const Rule &rule);

namespace detail {

// The value of each byte as a hexadecimal digit, 16 for any other byte.
constexpr auto HexValues = [] {
    std::array<uint8_t, 256> values{};
    for (std::size_t c = 0; c < values.size(); ++c)
        values[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
                    : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
                    : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                                           : uint8_t{16};
    return values;
}();

// Whether `count` digits (no prefix) pass 64 bits: rare, so not inline.
bool Overflows(const char *digits, std::size_t count, bool hexadecimal);

} // namespace detail

// The value of a hexadecimal digit of either case, 16 for any other byte.
constexpr unsigned HexDigit(char c)
{
    return detail::HexValues[static_cast<unsigned char>(c)];
}

// The same for the number at the start of `text`: `used` is set to where its
// digits end, for the caller to check what follows. Inline: a script reads
// three numbers a line straight from its text, and its rules are constants.
// The digits are read here rather than by std::from_chars, whose generic
// loop cost a script of a million lines more than its other parsing; the
// rules are from_chars' own: no sign, no blanks, every digit of the base
// taken, and a value past 64 bits out of range.
[[gnu::always_inline]] inline Result Scan(std::string_view text, const Rule &rule, std::size_t &used)
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    const char *p = begin;
    bool hexadecimal = rule.Plain == Base::Hexadecimal;
    if (rule.Prefix && end - p >= 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
        p += 2;
        hexadecimal = true;
    }
    const char *const digits = p;
    uint64_t value = 0;
    if (hexadecimal) {
        for (unsigned digit = 0; p != end && (digit = detail::HexValues[static_cast<unsigned char>(*p)]) < 16;
             ++p)
            value = (value << 4U) | digit;
    } else {
        for (unsigned digit = 0; p != end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10;
             ++p)
            value = value * 10 + digit;
    }
    used = static_cast<std::size_t>(p - begin);
    const auto count = static_cast<std::size_t>(p - digits);
    if (count == 0)
        return {0, Fault::NotANumber};
    if (!hexadecimal && count > 1 && digits[0] == '0')
        return {0, Fault::LeadingZero};
    // 16 hexadecimal and 19 decimal digits always fit.
    if ((count > (hexadecimal ? 16U : 19U) && detail::Overflows(digits, count, hexadecimal)) ||
        value < rule.Min || value > rule.Max)
        return {0, Fault::OutOfRange};
    return {value, Fault::None};
}

// What the rule accepts: "a decimal or 0x hexadecimal number from 1 to 65536".
std::string Describe(const Rule &rule);

// What is wrong with `text`, which failed with `fault`: "'x' is not a
// decimal number from 0 to 2147483647"; for a leading zero how to write the
// number instead.
std::string Message(std::string_view text, const Rule &rule, Fault fault);

// `text` in single quotes for a message, shown by the terminal rule of
// common/printable.h, so that quoted input cannot command the terminal.
std::string Quoted(std::string_view text);

// Hexadecimal digits, upper-case unless asked otherwise, at least `digits` of
// them, no prefix, appended to `out`: the one way a number is written in
// hexadecimal.
void AppendHex(std::string &out, uint64_t value, int digits, bool lowerCase = false);

// The same as a string: "0A".
std::string Hex(uint64_t value, int digits = 2);

} // namespace numbers
