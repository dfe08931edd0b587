// The tool's arguments and what numbers each kind takes. Offsets, values and
// masks are hexadecimal, as the window, dump and the messages show them;
// card numbers, counts and times are decimal; 0x is allowed in all. The same
// kinds serve the command line and batch scripts.
#pragma once

#include "common/numbers.h"
#include "ops/ops.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// Most registers that one read, dump or watch covers: 64 KiB.
constexpr int32_t MaxCount = ops::MaxCount;
// Longest sleep, wait or poll interval: one day.
constexpr int64_t MaxMilliseconds = 86'400'000;

struct Kind {
    const char *Name; // as usage lines and script messages name it
    numbers::Rule Rule;
};

namespace arg {

constexpr numbers::Rule ByteRule{.Plain = numbers::Base::Hexadecimal,
                                 .Max = 0xFF,
                                 .Why = "registers hold one byte (values and masks are hexadecimal)"};

// Values and masks of wider registers, for --width 16 and 32.
constexpr numbers::Rule WordRule{.Plain = numbers::Base::Hexadecimal,
                                 .Max = 0xFFFF,
                                 .Why = "16-bit registers hold two bytes (values and masks are hexadecimal)"};
constexpr numbers::Rule LongRule{.Plain = numbers::Base::Hexadecimal,
                                 .Max = 0xFFFF'FFFF,
                                 .Why =
                                     "32-bit registers hold four bytes (values and masks are hexadecimal)"};

constexpr Kind Card{"CARD", {.Max = INT32_MAX}};
constexpr Kind Offset{"OFFSET", {.Plain = numbers::Base::Hexadecimal, .Max = INT32_MAX}};
constexpr Kind Count{"COUNT", {.Min = 1, .Max = MaxCount}};
constexpr Kind Value{"VALUE", ByteRule};
constexpr Kind Mask{"MASK", ByteRule};
constexpr Kind Milliseconds{"MS", {.Max = MaxMilliseconds}};
constexpr Kind Value16{"VALUE", WordRule};
constexpr Kind Mask16{"MASK", WordRule};
constexpr Kind Value32{"VALUE", LongRule};
constexpr Kind Mask32{"MASK", LongRule};
// An access width in bits, as --width takes it: 8, 16 or 32.
constexpr Kind Width{"BITS", {.Min = 8, .Max = 32}};

} // namespace arg

// The kinds of a value and a mask for registers of `width` bytes.
constexpr const Kind &ValueKind(uint8_t width)
{
    return width == 4 ? arg::Value32 : width == 2 ? arg::Value16 : arg::Value;
}
constexpr const Kind &MaskKind(uint8_t width)
{
    return width == 4 ? arg::Mask32 : width == 2 ? arg::Mask16 : arg::Mask;
}

// The width in bytes of --width's text (which its rule has passed); 1
// without one.
uint8_t WidthBytes(std::string_view bits);

// VALUE or VALUE:MASK for a register of `width` bytes into `out`, the mask
// all of the width's bits without one: an empty string, or what is wrong.
std::string ParseMasked(std::string_view text, uint8_t width, ops::Masked &out);

// A duration as a word gives it: milliseconds, a bare number ("250") or with
// its unit ("250ms"), or seconds ("2s"); at most a day. An empty string, or
// what is wrong.
std::string ParseDuration(std::string_view text, int64_t &ms);

// The error when `offset` is no multiple of `width` bytes, or an empty string.
std::string AlignmentError(int64_t offset, uint8_t width);

// What is wrong with `text` as a number of its kind, or an empty string.
std::string Problem(std::string_view text, const Kind &kind);

// The number in `text`, which Problem has passed.
int64_t Number(std::string_view text, const Kind &kind);

// A value to write: the bits of Mask take those of Value, the others keep
// what the register holds; a mask of FF writes the whole byte.
struct Byte {
    uint8_t Value = 0;
    uint8_t Mask = 0xFF;
};

// VALUE or VALUE:MASK into `out`: an empty string, or what is wrong (for the
// mask "mask '100' is above FF: ...").
std::string ParseByte(std::string_view text, Byte &out);

// The error when `count` registers of `width` bytes from `offset` pass the
// last offset the driver can address (2^31 - 1), or an empty string.
std::string RangeError(int32_t offset, int64_t count, uint8_t width = 1);

} // namespace cli
