// The number parser that the tool, the configuration file and the window
// share: what each rule accepts, and the message for what it refuses.
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using numbers::Base;
using numbers::Fault;
using numbers::Rule;

// Plain digits are read as decimal when Plain is not set, so "300" gives 300 while "0x300" gives
// 768.
constexpr Rule Decimal{.Max = 65535};
// Plain digits are hexadecimal here and 0x stays optional, so "10" and "0x10" both give 16. Why is
// the reason a message gives for a number above Max.
constexpr Rule Hexadecimal{.Plain = Base::Hexadecimal, .Max = 0xFF, .Why = "registers hold one byte"};
// With Prefix false the x of "0x12" is no valid digit, so the whole text is refused as NotANumber.
constexpr Rule DollarDigits{.Plain = Base::Hexadecimal, .Max = UINT32_MAX, .Prefix = false};
// The defaults leave the full 64-bit range open, so only a value that overflows uint64_t is
// OutOfRange.
constexpr Rule Wide{};

struct Case {
    const char *Text;
    // Points at one of the constants above, whose static storage outlives the table.
    const Rule *With;
    Fault Expected;
    // Compared only when Expected is None; the 0 in a refused row is a filler.
    uint64_t Value;
};

TEST(Numbers, ParseTable)
{
    // A leading zero is a fault only for plain decimal digits: "08" passes under Hexadecimal, "00"
    // fails under Decimal. Range goes by value, not length, so 24 digits pass under DollarDigits
    // when 16 of them are leading zeros.
    const auto cases = std::to_array<Case>({
        {"300", &Decimal, Fault::None, 300},
        {"0x300", &Decimal, Fault::None, 0x300},
        {"0X0300", &Decimal, Fault::None, 0x300}, // leading zeros are plain in hexadecimal
        {"0", &Decimal, Fault::None, 0},
        {"0300", &Decimal, Fault::LeadingZero, 0},
        {"00", &Decimal, Fault::LeadingZero, 0},
        {"65535", &Decimal, Fault::None, 65535},
        {"65536", &Decimal, Fault::OutOfRange, 0},
        {"0x10000", &Decimal, Fault::OutOfRange, 0},
        {"99999999999999999999999", &Decimal, Fault::OutOfRange, 0},
        {"", &Decimal, Fault::NotANumber, 0},
        {"0x", &Decimal, Fault::NotANumber, 0},
        {"-1", &Decimal, Fault::NotANumber, 0},
        {"+1", &Decimal, Fault::NotANumber, 0},
        {" 1", &Decimal, Fault::NotANumber, 0},
        {"1 ", &Decimal, Fault::NotANumber, 0},
        {"1e3", &Decimal, Fault::NotANumber, 0},
        {"ff", &Decimal, Fault::NotANumber, 0},
        {"10", &Hexadecimal, Fault::None, 0x10},
        {"08", &Hexadecimal, Fault::None, 8},
        {"0x0A", &Hexadecimal, Fault::None, 0xA},
        {"fF", &Hexadecimal, Fault::None, 0xFF},
        {"100", &Hexadecimal, Fault::OutOfRange, 0},
        {"g", &Hexadecimal, Fault::NotANumber, 0},
        {"$12", &Hexadecimal, Fault::NotANumber, 0},
        {"0000000000000000FFFFFFFF", &DollarDigits, Fault::None, 0xFFFFFFFF},
        {"100000000", &DollarDigits, Fault::OutOfRange, 0},
        {"0x12", &DollarDigits, Fault::NotANumber, 0},
        // At the edge of 64 bits, where the digits' value overflows.
        {"18446744073709551615", &Wide, Fault::None, UINT64_MAX},
        {"18446744073709551616", &Wide, Fault::OutOfRange, 0},
        {"0xFFFFFFFFFFFFFFFF", &Wide, Fault::None, UINT64_MAX},
        {"0x10000000000000000", &Wide, Fault::OutOfRange, 0},
        {"0x00000000000000000001", &Wide, Fault::None, 1},
        {"1:2", &Hexadecimal, Fault::NotANumber, 0},
    });
    for (const Case &c : cases) {
        // Names the row in a failure, as the EXPECT checks carry on through the rest of the table.
        SCOPED_TRACE(c.Text);
        const numbers::Result result = numbers::Parse(c.Text, *c.With);
        EXPECT_EQ(result.Problem, c.Expected);
        if (c.Expected == Fault::None) {
            EXPECT_EQ(result.Value, c.Value);
        }
    }
}

TEST(Numbers, Messages)
{
    const Rule count{.Min = 1, .Max = 65536};
    // A value below Min gets the general wording with both limits, not "is above".
    EXPECT_EQ(numbers::Message("0", count, Fault::OutOfRange),
              "'0' is not a decimal or 0x hexadecimal number from 1 to 65536");
    EXPECT_EQ(numbers::Message("0300", Decimal, Fault::LeadingZero),
              "'0300' has a leading zero, which means neither octal nor hexadecimal: write 0x300 or 300");
    // Stripping the zeros must leave one digit, or the suggestion would be a bare 0x.
    EXPECT_EQ(numbers::Message("000", Decimal, Fault::LeadingZero),
              "'000' has a leading zero, which means neither octal nor hexadecimal: write 0x0 or 0");
    // The digits are read by the rule's base: 255 is 0x255, or 597, which exceeds 0xFF.
    EXPECT_EQ(numbers::Message("255", Hexadecimal, Fault::OutOfRange),
              "'255' is above FF: registers hold one byte");
    EXPECT_EQ(numbers::Message("x", Hexadecimal, Fault::NotANumber),
              "'x' is not a hexadecimal number from 0 to FF");
    // The reason belongs to numbers above the range only.
    EXPECT_EQ(numbers::Message("1FFFFFFFFFFFFFFFFF", Hexadecimal, Fault::OutOfRange),
              "'1FFFFFFFFFFFFFFFFF' is not a hexadecimal number from 0 to FF");
}

TEST(Numbers, QuotedShowsControlBytesEscaped)
{
    EXPECT_EQ(numbers::Quoted("5\x1b[2J"), "'5\\x1b[2J'");
    // DEL and bytes from 0x80 such as 0x9B are escaped too, and a tab becomes \x09, not \t.
    EXPECT_EQ(numbers::Quoted("a\x7f\x9b\tb"), "'a\\x7f\\x9b\\x09b'");
    EXPECT_EQ(numbers::Quoted(""), "''");
}

TEST(Numbers, Hex)
{
    // Without a second argument, the result is padded to two digits.
    EXPECT_EQ(numbers::Hex(0), "00");
    EXPECT_EQ(numbers::Hex(0xA), "0A");
    EXPECT_EQ(numbers::Hex(0x1FF), "1FF");
    // The second argument is a minimum width: 1 still yields all eight digits.
    EXPECT_EQ(numbers::Hex(0x7FFFFFFF, 1), "7FFFFFFF");
    EXPECT_EQ(numbers::Hex(UINT64_MAX), "FFFFFFFFFFFFFFFF");
}

} // namespace
