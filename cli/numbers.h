// The command line's numbers: what each argument accepts, with a message that
// names what was wrong. The same rules serve the arguments and batch scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

template <typename T> struct Parsed {
    std::optional<T> Value;
    std::string Error; // set when Value is empty
};

// CARD: decimal, 0 to 2^31 - 1.
std::optional<int32_t> CardOf(std::string_view text);
// OFFSET: decimal or 0x hexadecimal, 0 to 2^31 - 1.
std::optional<int32_t> OffsetOf(std::string_view text);
// COUNT: decimal or 0x hexadecimal, 1 to MaxCount.
std::optional<int32_t> CountOf(std::string_view text);
// VALUE and MASK: hexadecimal as in the window (up to 32 bits, leading zeros
// allowed, either case), with an optional 0x.
std::optional<uint32_t> ValueOf(std::string_view text);
// MS: decimal milliseconds, 0 to MaxMilliseconds.
std::optional<int64_t> MillisecondsOf(std::string_view text);

// The rules of CARD, OFFSET and VALUE for a number at the start of `text`,
// for a reader that splits no words: how many characters the number takes,
// 0 when none starts there or it is out of range. The text after it is the
// caller's to check.
std::size_t ScanCard(std::string_view text, int32_t &card);
std::size_t ScanOffset(std::string_view text, int32_t &offset);
std::size_t ScanValue(std::string_view text, uint32_t &value);

// The same with a message for a text that does not parse.
Parsed<int32_t> ParseCard(std::string_view text);
Parsed<int32_t> ParseOffset(std::string_view text);
Parsed<int32_t> ParseCount(std::string_view text);
Parsed<uint32_t> ParseValue(std::string_view text);
Parsed<int64_t> ParseMilliseconds(std::string_view text);

// Most registers that one read, dump or watch covers: 64 KiB.
constexpr int32_t MaxCount = 65536;
// Longest sleep or poll interval: one day.
constexpr int64_t MaxMilliseconds = 86'400'000;

// Whether registers offset .. offset + count - 1 pass the last offset the
// driver can address (2^31 - 1).
constexpr bool PastLastOffset(int32_t offset, int64_t count)
{
    return int64_t{offset} + count - 1 > int64_t{INT32_MAX};
}

// The error when registers offset .. offset + count - 1 pass the last offset
// the driver can address, or an empty string.
std::string RangeError(int32_t offset, int64_t count);

} // namespace cli
