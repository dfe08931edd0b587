// Numbers as people type them for registers, ports, counts and times: one
// parser for the tool, the driver's configuration file and the window, on
// std::from_chars (no locale, no allocation), with the messages that name
// what was wrong.
#pragma once

#include <charconv>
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

// The same for the number at the start of `text`: `used` is set to where its
// digits end, for the caller to check what follows. Inline: a script reads
// three numbers a line straight from its text, and its rules are constants.
[[gnu::always_inline]] inline Result Scan(std::string_view text, const Rule &rule, std::size_t &used)
{
    int base = rule.Plain == Base::Hexadecimal ? 16 : 10;
    std::size_t first = 0;
    if (rule.Prefix && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        first = 2;
        base = 16;
    }
    // from_chars takes a minus sign for signed types only, and never a plus
    // sign or blanks.
    uint64_t value = 0;
    const char *const digits = text.data() + first;
    // A constant base for each call lets the compiler pick from_chars' own
    // fast path for it.
    const char *const last = text.data() + text.size();
    const auto [end, error] =
        base == 16 ? std::from_chars(digits, last, value, 16) : std::from_chars(digits, last, value, 10);
    used = static_cast<std::size_t>(end - text.data());
    if (error == std::errc::invalid_argument)
        return {0, Fault::NotANumber};
    if (base == 10 && end - digits > 1 && digits[0] == '0')
        return {0, Fault::LeadingZero};
    if (error == std::errc::result_out_of_range || value < rule.Min || value > rule.Max)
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
