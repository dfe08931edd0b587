#include "numbers.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

namespace cli {
namespace {

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

bool HasHexPrefix(std::string_view text)
{
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Digits only, no sign or blank, and the whole text; false on overflow of max.
bool ParseDigits(std::string_view text, int base, uint64_t max, uint64_t &out)
{
    if (text.empty())
        return false;
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr != text.data() + text.size() || value > max)
        return false;
    out = value;
    return true;
}

// Decimal, or hexadecimal after 0x.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max)
{
    const bool hex = HasHexPrefix(text);
    uint64_t value = 0;
    if (!ParseDigits(hex ? text.substr(2) : text, hex ? 16 : 10, max, value))
        return {};
    return value;
}

constexpr auto MaxInt32 = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

} // namespace

Parsed<int32_t> ParseCard(std::string_view text)
{
    uint64_t value = 0;
    if (!ParseDigits(text, 10, MaxInt32, value))
        return {{}, Quoted(text) + " is not a decimal number from 0 to " + std::to_string(MaxInt32)};
    return {static_cast<int32_t>(value), {}};
}

Parsed<int32_t> ParseOffset(std::string_view text)
{
    const auto value = ParseNumber(text, MaxInt32);
    if (!value)
        return {{}, Quoted(text) + " is not a decimal or 0x hexadecimal number from 0 to 0x7FFFFFFF"};
    return {static_cast<int32_t>(*value), {}};
}

Parsed<int32_t> ParseCount(std::string_view text)
{
    const auto value = ParseNumber(text, MaxCount);
    if (!value || *value == 0)
        return {{},
                Quoted(text) + " is not a decimal or 0x hexadecimal number from 1 to " +
                    std::to_string(MaxCount)};
    return {static_cast<int32_t>(*value), {}};
}

Parsed<uint32_t> ParseValue(std::string_view text)
{
    uint64_t value = 0;
    if (!ParseDigits(HasHexPrefix(text) ? text.substr(2) : text, 16, std::numeric_limits<uint32_t>::max(),
                     value))
        return {{}, Quoted(text) + " is not a hexadecimal number of up to 8 digits"};
    return {static_cast<uint32_t>(value), {}};
}

Parsed<int64_t> ParseMilliseconds(std::string_view text)
{
    uint64_t value = 0;
    if (!ParseDigits(text, 10, MaxMilliseconds, value))
        return {{}, Quoted(text) + " is not a decimal number from 0 to " + std::to_string(MaxMilliseconds)};
    return {static_cast<int64_t>(value), {}};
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
