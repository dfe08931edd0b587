// The JSON forms of the tool's answers, built with nlohmann/json.
#pragma once

#include "driver.h"

#include "ops/ops.h"

#include <cstdint>
#include <span>
#include <string>

namespace cli {

// One card of the list's array: {"card":0,"device_id":N,"name":"...","error":null};
// a failed query has null device_id and name and
// "error":{"errno":N,"name":"EACCES","message":"..."}. No newline.
std::string CardJson(int32_t card, const CardInfo &info);

// {"card":N,"offset":N,"width":BITS,"values":[...]} and a newline; a failed
// read is a null value, and then "errors" lists each failed register:
// {"offset":N,"errno":N,"name":"EIO","message":"..."}.
std::string ReadJson(ops::Place first, std::span<const Access> registers);

} // namespace cli
