// The operations' results in words, as the cardlnk tool writes them and the
// Python module raises them: one wording for both.
#pragma once

#include "ops/maps.h"
#include "ops/ops.h"

#include <cstdint>
#include <string>

namespace ops {

// "Invalid argument (EINVAL, 22)"; a value without a name shows as its number
// alone, "Unknown error 4242 (4242)"; 0 is "failed without a cause".
std::string CauseText(int error);

// "0xA5": a value or an offset in a message, at least two digits.
std::string Hex(uint64_t value);

// What failed in an operation of `verb` ("write", "expect", "wait"; the
// timeout a wait had), as one line without prefix: "read card 0 offset 0x14:
// Invalid argument (EINVAL, 22)", "expect card 0 offset 0x10: read 0xA5,
// expected 0xB0 (mask 0xF0)"; values at their width's digits; empty for
// success.
std::string ResultText(const Result &result, const char *verb, int64_t timeoutMs = 0);

// Why a card has no map: "no map names the registers of card 2 (device ID
// 0x5EED1016)", "no map for card 1: query card 1: ...", or the map's own
// error when it does not load; empty when it has one.
std::string NoMapText(int32_t card, const CardMap &map);

} // namespace ops
