/*
 * Converts the text of command line arguments to numbers. The functions ending in Of run a scanner
 * from the header over the text and accept it only if the scanner stops exactly at its end; the
 * Parse functions call them and add a message that quotes the text. RangeError covers what no
 * single argument can show: an offset and a count that are each valid but together run too far.
 */
#include "numbers.h"

#include <array>
#include <cstdio>

namespace cli {
namespace {

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// The number that `scan` reads, when it takes the whole text.
template <typename T, typename Scan> std::optional<T> Whole(std::string_view text, Scan scan)
{
    const char *const end = text.data() + text.size();
    T value{};
    // The empty check is needed: a default string_view has a null data pointer, so the scanner's
    // nullptr for "no digits" would equal `end` and pass as 0. For "12x" the scanner stops at the
    // x, which is not the end, so the text is refused.
    if (text.empty() || scan(text.data(), end, value) != end)
        return {};
    return value;
}

template <typename T> Parsed<T> WithMessage(std::optional<T> value, std::string_view text, const char *rule)
{
    if (value)
        return {value, {}};
    return {{}, Quoted(text) + " is not " + rule};
}

} // namespace

std::optional<int32_t> CardOf(std::string_view text)
{
    return Whole<int32_t>(text, ScanCard);
}

std::optional<int32_t> OffsetOf(std::string_view text)
{
    return Whole<int32_t>(text, ScanOffset);
}

std::optional<int32_t> CountOf(std::string_view text)
{
    const auto count = Whole<uint64_t>(text, [](const char *p, const char *end, uint64_t &value) {
        return scan::Number(p, end, MaxCount, value);
    });
    // The scanner enforces only the upper limit, so zero is refused here: "0x10000" gives 65536,
    // "0" gives nothing.
    return count && *count > 0 ? std::optional<int32_t>(static_cast<int32_t>(*count)) : std::nullopt;
}

std::optional<uint32_t> ValueOf(std::string_view text)
{
    // Hexadecimal even without a prefix: "10" is 16 here but 10 in OffsetOf.
    return Whole<uint32_t>(text, ScanValue);
}

std::optional<int64_t> MillisecondsOf(std::string_view text)
{
    const auto ms = Whole<uint64_t>(text, [](const char *p, const char *end, uint64_t &value) {
        return scan::Digits<10>(p, end, MaxMilliseconds, value);
    });
    return ms ? std::optional<int64_t>(static_cast<int64_t>(*ms)) : std::nullopt;
}

Parsed<int32_t> ParseCard(std::string_view text)
{
    return WithMessage(CardOf(text), text, "a decimal number from 0 to 2147483647");
}

Parsed<int32_t> ParseOffset(std::string_view text)
{
    return WithMessage(OffsetOf(text), text, "a decimal or 0x hexadecimal number from 0 to 0x7FFFFFFF");
}

Parsed<int32_t> ParseCount(std::string_view text)
{
    // The text repeats MaxCount by hand, so the two must change together; the same goes for
    // MaxMilliseconds in ParseMilliseconds.
    return WithMessage(CountOf(text), text, "a decimal or 0x hexadecimal number from 1 to 65536");
}

Parsed<uint32_t> ParseValue(std::string_view text)
{
    return WithMessage(ValueOf(text), text, "a hexadecimal number of up to 8 digits");
}

Parsed<int64_t> ParseMilliseconds(std::string_view text)
{
    return WithMessage(MillisecondsOf(text), text, "a decimal number from 0 to 86400000");
}

std::string RangeError(int32_t offset, int64_t count)
{
    // From offset 0x7FFFFFFF a count of 1 still fits, a count of 2 does not.
    if (!PastLastOffset(offset, count))
        return {};
    // The longest possible message takes 86 characters with its terminator.
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(),
                  "%lld registers from offset 0x%02X pass the last offset 0x7FFFFFFF",
                  static_cast<long long>(count), static_cast<unsigned>(offset));
    return text.data();
}

} // namespace cli
