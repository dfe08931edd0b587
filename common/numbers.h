// Numbers as people type them for registers, ports, counts and times: one
// parser for the tool, the driver's configuration file and the window, on
// std::from_chars (no locale, no allocation), with the messages that name
// what was wrong.
#pragma once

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

// What the rule accepts: "a decimal or 0x hexadecimal number from 1 to 65536".
std::string Describe(const Rule &rule);

// What is wrong with `text`, which failed with `fault`: "'x' is not a
// decimal number from 0 to 2147483647"; for a leading zero how to write the
// number instead.
std::string Message(std::string_view text, const Rule &rule, Fault fault);

// `text` in single quotes for a message, with control bytes and bytes
// outside ASCII shown as \xNN, so that quoted input cannot command the
// terminal.
std::string Quoted(std::string_view text);

// Upper-case hexadecimal digits, at least `digits` of them, no prefix: "0A".
std::string Hex(uint64_t value, int digits = 2);

} // namespace numbers
