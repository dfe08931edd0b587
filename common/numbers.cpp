/*
 * Holds the parts of number parsing that need not be inline, and the wording of messages about
 * rejected input. Parse runs the header's Scan over a text, and Message turns the resulting fault
 * into a sentence with the help of Describe, Bound and Quoted.
 */
#include "numbers.h"

#include "common/printable.h"

#include <algorithm>
#include <charconv>

namespace numbers {
namespace {

constexpr std::string_view UpperDigits = "0123456789ABCDEF";
// For lower-case digits, as in a dump.
constexpr std::string_view LowerDigits = "0123456789abcdef";

// A bound as the rule's readers write it: 0x hexadecimal where plain digits
// are decimal and both are allowed, bare hexadecimal where they are not.
std::string Bound(uint64_t value, const Rule &rule)
{
    if (rule.Plain == Base::Hexadecimal)
        return Hex(value, 1);
    return std::to_string(value);
}

} // namespace

bool detail::Overflows(const char *digits, std::size_t count, bool hexadecimal)
{
    // Decimal numbers have no leading zeros here; hexadecimal ones may.
    if (hexadecimal) {
        while (count > 0 && *digits == '0') {
            ++digits;
            --count;
        }
        // Sixteen hexadecimal digits fill 64 bits exactly, so only digits after the leading zeros
        // count.
        return count > 16;
    }
    constexpr std::string_view Most = "18446744073709551615";
    // With equal lengths, text order is numeric order: 18446744073709551616 differs in its last
    // digit and is above.
    return count > Most.size() || (count == Most.size() && std::string_view(digits, count) > Most);
}

Result Parse(std::string_view text, const Rule &rule)
{
    std::size_t used = 0;
    const Result number = Scan(text, rule, used);
    // Anything left over outranks Scan's own fault: "12x" stops at 2 of 3 characters and is not a
    // number.
    return used == text.size() ? number : Result{0, Fault::NotANumber};
}

std::string Describe(const Rule &rule)
{
    std::string text = "a ";
    if (rule.Plain == Base::Hexadecimal)
        text += "hexadecimal";
    else
        text += rule.Prefix ? "decimal or 0x hexadecimal" : "decimal";
    text += " number from " + Bound(rule.Min, rule) + " to " + Bound(rule.Max, rule);
    return text;
}

std::string Message(std::string_view text, const Rule &rule, Fault fault)
{
    if (fault == Fault::LeadingZero) {
        // For "0300" the advice is 0x300 or 300; a text of zeros alone, such as "00", has no other
        // digit and becomes "0".
        const std::size_t digits = text.find_first_not_of('0');
        const std::string_view number = digits == std::string_view::npos ? "0" : text.substr(digits);
        return Quoted(text) + " has a leading zero, which means neither octal nor hexadecimal: write 0x" +
               std::string(number) + " or " + std::string(number);
    }
    if (fault == Fault::OutOfRange && rule.Why != nullptr) {
        // Parsed again with the widest range, because OutOfRange covers both ends and carries no
        // value. A number below Min, or one past 64 bits, gets the general message instead.
        const Result wide = Parse(text, {rule.Plain, 0, UINT64_MAX, rule.Prefix, nullptr});
        if (wide && wide.Value > rule.Max)
            return Quoted(text) + " is above " + Bound(rule.Max, rule) + ": " + rule.Why;
    }
    return Quoted(text) + " is not " + Describe(rule);
}

std::string Quoted(std::string_view text)
{
    return "'" + printable::Escape(text) + "'";
}

void AppendHex(std::string &out, uint64_t value, int digits, bool lowerCase)
{
    const std::string_view set = lowerCase ? LowerDigits : UpperDigits;
    int needed = 1;
    // The limit of 16 keeps the shift below 64, where it would be undefined. 0x1AB needs 3 digits,
    // so asking for 2 still writes 3; `digits` itself must not exceed 16 for the same reason.
    while (needed < 16 && (value >> (4 * needed)) != 0)
        ++needed;
    needed = std::max(needed, digits);
    for (int shift = 4 * (needed - 1); shift >= 0; shift -= 4)
        out += set[(value >> shift) & 0xFU];
}

std::string Hex(uint64_t value, int digits)
{
    std::string text;
    AppendHex(text, value, digits);
    return text;
}

} // namespace numbers
