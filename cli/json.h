// The JSON forms of the tool's answers, built with nlohmann/json.
#pragma once

#include "driver.h"
#include "output.h"

#include "ops/ops.h"

#include <cstdint>
#include <span>
#include <string>

namespace cli {

// One card of the list's array: {"card":0,"device_id":N,"name":"...","error":null};
// a failed query has null device_id and name and
// "error":{"errno":N,"name":"EACCES","message":"..."}. No newline.
std::string CardJson(int32_t card, const CardInfo &info);

// A machine that gave no cards, as an element of the list's array after the
// cards, so that the array's index stays the card number and a reader that
// knows only cards takes it for one that failed:
// {"card":null,"device_id":null,"name":null,"error":{"errno":113,
// "name":"EHOSTUNREACH","message":"..."},"label":"rack3"}; label null for
// this machine. No newline.
std::string MachineJson(const MachineFailure &failure);

// {"card":N,"offset":N,"width":BITS,"values":[...]} and a newline; a failed
// read is a null value, and then "errors" lists each failed register:
// {"offset":N,"errno":N,"name":"EIO","message":"..."}. A register marked in
// `skipped` (not read, as the card's map asks) is a null value without an error.
std::string ReadJson(ops::Place first, std::span<const Access> registers,
                     std::span<const uint8_t> skipped = {});

// watch --format json's line: {"time":"...","card":N,"offset":N,"values":[...]}
// and a newline; a failed read is a null value.
std::string WatchJson(const std::string &time, int32_t card, int32_t offset,
                      std::span<const Access> registers);

} // namespace cli
