#include "numbers.h"

#include <algorithm>
#include <charconv>

namespace numbers {
namespace {

constexpr std::string_view UpperDigits = "0123456789ABCDEF";
// Escapes in lower case, as \x1b.
constexpr std::string_view LowerDigits = "0123456789abcdef";

bool HasPrefix(std::string_view text)
{
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A bound as the rule's readers write it: 0x hexadecimal where plain digits
// are decimal and both are allowed, bare hexadecimal where they are not.
std::string Bound(uint64_t value, const Rule &rule)
{
    if (rule.Plain == Base::Hexadecimal)
        return Hex(value, 1);
    return std::to_string(value);
}

} // namespace

Result Parse(std::string_view text, const Rule &rule)
{
    int base = rule.Plain == Base::Hexadecimal ? 16 : 10;
    if (rule.Prefix && HasPrefix(text)) {
        text.remove_prefix(2);
        base = 16;
    }
    // from_chars takes a minus sign for signed types only, and never a plus
    // sign or blanks: what is left must be digits alone.
    uint64_t value = 0;
    const char *const end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ptr != end || error == std::errc::invalid_argument)
        return {0, Fault::NotANumber};
    if (base == 10 && text.size() > 1 && text[0] == '0')
        return {0, Fault::LeadingZero};
    if (error == std::errc::result_out_of_range || value < rule.Min || value > rule.Max)
        return {0, Fault::OutOfRange};
    return {value, Fault::None};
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
        const std::size_t digits = text.find_first_not_of('0');
        const std::string_view number = digits == std::string_view::npos ? "0" : text.substr(digits);
        return Quoted(text) + " has a leading zero, which means neither octal nor hexadecimal: write 0x" +
               std::string(number) + " or " + std::string(number);
    }
    if (fault == Fault::OutOfRange && rule.Why != nullptr) {
        const Result wide = Parse(text, {rule.Plain, 0, UINT64_MAX, rule.Prefix, nullptr});
        if (wide && wide.Value > rule.Max)
            return Quoted(text) + " is above " + Bound(rule.Max, rule) + ": " + rule.Why;
    }
    return Quoted(text) + " is not " + Describe(rule);
}

std::string Quoted(std::string_view text)
{
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x";
            out += LowerDigits[byte >> 4U];
            out += LowerDigits[byte & 0xFU];
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string Hex(uint64_t value, int digits)
{
    int needed = 1;
    while (needed < 16 && (value >> (4 * needed)) != 0)
        ++needed;
    needed = std::max(needed, digits);
    std::string text;
    text.reserve(static_cast<std::size_t>(needed));
    for (int shift = 4 * (needed - 1); shift >= 0; shift -= 4)
        text += UpperDigits[(value >> shift) & 0xFU];
    return text;
}

} // namespace numbers
