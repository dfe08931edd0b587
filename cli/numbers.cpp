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

unsigned DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 16;
}

// Digits only, at least one, no sign or blank, at most max; any number of
// leading zeros. Scripts parse millions of these, hence no library call.
std::optional<uint64_t> Digits(std::string_view text, unsigned base, uint64_t max)
{
    if (text.empty())
        return {};
    uint64_t value = 0;
    for (const char c : text) {
        const unsigned digit = DigitValue(c);
        if (digit >= base)
            return {};
        value = value * base + digit;
        if (value > max)
            return {};
    }
    return value;
}

// Decimal, or hexadecimal after 0x.
std::optional<uint64_t> Number(std::string_view text, uint64_t max)
{
    return HasHexPrefix(text) ? Digits(text.substr(2), 16, max) : Digits(text, 10, max);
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
    const auto value = Digits(text, 10, MaxInt32);
    return value ? std::optional<int32_t>(static_cast<int32_t>(*value)) : std::nullopt;
}

std::optional<int32_t> OffsetOf(std::string_view text)
{
    const auto value = Number(text, MaxInt32);
    return value ? std::optional<int32_t>(static_cast<int32_t>(*value)) : std::nullopt;
}

std::optional<int32_t> CountOf(std::string_view text)
{
    const auto value = Number(text, MaxCount);
    return value && *value > 0 ? std::optional<int32_t>(static_cast<int32_t>(*value)) : std::nullopt;
}

std::optional<uint32_t> ValueOf(std::string_view text)
{
    const auto value = Digits(HasHexPrefix(text) ? text.substr(2) : text, 16, UINT32_MAX);
    return value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
}

std::optional<int64_t> MillisecondsOf(std::string_view text)
{
    const auto value = Digits(text, 10, MaxMilliseconds);
    return value ? std::optional<int64_t>(static_cast<int64_t>(*value)) : std::nullopt;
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
    if (int64_t{offset} + count - 1 <= static_cast<int64_t>(MaxInt32))
        return {};
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(),
                  "%lld registers from offset 0x%02X pass the last offset 0x7FFFFFFF",
                  static_cast<long long>(count), static_cast<unsigned>(offset));
    return text.data();
}

} // namespace cli
