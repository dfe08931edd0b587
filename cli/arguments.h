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

constexpr Kind Card{"CARD", {.Max = INT32_MAX}};
constexpr Kind Offset{"OFFSET", {.Plain = numbers::Base::Hexadecimal, .Max = INT32_MAX}};
constexpr Kind Count{"COUNT", {.Min = 1, .Max = MaxCount}};
constexpr Kind Value{"VALUE", ByteRule};
constexpr Kind Mask{"MASK", ByteRule};
constexpr Kind Milliseconds{"MS", {.Max = MaxMilliseconds}};
constexpr Kind Width{"WIDTH", {.Min = 1, .Max = 4}}; // and a power of two

} // namespace arg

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

// The error when registers offset .. offset + count - 1 pass the last offset
// the driver can address (2^31 - 1), or an empty string.
std::string RangeError(int32_t offset, int64_t count);

} // namespace cli
