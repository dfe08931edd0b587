#include "numbers.h"

#include <array>
#include <cstdio>
#include <limits>

namespace cli {
namespace {

constexpr auto MaxInt32 = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

bool HasHexPrefix(std::string_view text)
{
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A character's digit value, 16 for anything that is no hexadecimal digit.
constexpr std::array<uint8_t, 256> DigitValues = [] {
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

// The digits at the start of `text`, any number of leading zeros: how many
// characters they take, 0 when there are none or the number passes max.
// Scripts parse millions of these, hence no library call and no locale.
template <unsigned Base> std::size_t Digits(std::string_view text, uint64_t max, uint64_t &value)
{
    value = 0;
    std::size_t n = 0;
    for (; n < text.size(); ++n) {
        const unsigned digit = DigitValues[static_cast<unsigned char>(text[n])];
        if (digit >= Base)
            break;
        value = value * Base + digit;
        if (value > max)
            return 0;
    }
    return n;
}

// Hexadecimal digits after an optional 0x.
std::size_t Hexadecimal(std::string_view text, uint64_t max, uint64_t &value)
{
    if (!HasHexPrefix(text))
        return Digits<16>(text, max, value);
    const std::size_t n = Digits<16>(text.substr(2), max, value);
    return n == 0 ? 0 : n + 2;
}

// Decimal, or hexadecimal after 0x.
std::size_t Number(std::string_view text, uint64_t max, uint64_t &value)
{
    return HasHexPrefix(text) ? Hexadecimal(text, max, value) : Digits<10>(text, max, value);
}

// The number when it takes the whole text.
template <typename T> std::optional<T> Whole(std::string_view text, std::size_t taken, uint64_t value)
{
    if (taken == 0 || taken != text.size())
        return {};
    return static_cast<T>(value);
}

template <typename T> Parsed<T> WithMessage(std::optional<T> value, std::string_view text, const char *rule)
{
    if (value)
        return {value, {}};
    return {{}, Quoted(text) + " is not " + rule};
}

} // namespace

std::size_t ScanCard(std::string_view text, int32_t &card)
{
    uint64_t value = 0;
    const std::size_t n = Digits<10>(text, MaxInt32, value);
    card = static_cast<int32_t>(value);
    return n;
}

std::size_t ScanOffset(std::string_view text, int32_t &offset)
{
    uint64_t value = 0;
    const std::size_t n = Number(text, MaxInt32, value);
    offset = static_cast<int32_t>(value);
    return n;
}

std::size_t ScanValue(std::string_view text, uint32_t &value)
{
    uint64_t wide = 0;
    const std::size_t n = Hexadecimal(text, UINT32_MAX, wide);
    value = static_cast<uint32_t>(wide);
    return n;
}

std::optional<int32_t> CardOf(std::string_view text)
{
    int32_t card = 0;
    const std::size_t n = ScanCard(text, card);
    return Whole<int32_t>(text, n, static_cast<uint64_t>(card));
}

std::optional<int32_t> OffsetOf(std::string_view text)
{
    int32_t offset = 0;
    const std::size_t n = ScanOffset(text, offset);
    return Whole<int32_t>(text, n, static_cast<uint64_t>(offset));
}

std::optional<int32_t> CountOf(std::string_view text)
{
    uint64_t value = 0;
    const std::size_t n = Number(text, MaxCount, value);
    const auto count = Whole<int32_t>(text, n, value);
    return count && *count > 0 ? count : std::nullopt;
}

std::optional<uint32_t> ValueOf(std::string_view text)
{
    uint32_t value = 0;
    const std::size_t n = ScanValue(text, value);
    return Whole<uint32_t>(text, n, value);
}

std::optional<int64_t> MillisecondsOf(std::string_view text)
{
    uint64_t value = 0;
    const std::size_t n = Digits<10>(text, MaxMilliseconds, value);
    return Whole<int64_t>(text, n, value);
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
    if (!PastLastOffset(offset, count))
        return {};
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(),
                  "%lld registers from offset 0x%02X pass the last offset 0x7FFFFFFF",
                  static_cast<long long>(count), static_cast<unsigned>(offset));
    return text.data();
}

} // namespace cli
