// The JSON forms of the tool's answers, built with nlohmann/json.
#pragma once

#include "driver.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cli {

struct CardEntry {
    int32_t Card = 0;
    CardInfo Info;
};

// [{"card":0,"device_id":N,"name":"...","error":null}, ...]; a failed query
// has null device_id and name and "error":{"errno":N,"name":"EACCES","message":"..."}.
std::string ListJson(const std::vector<CardEntry> &cards);

// {"card":N,"offset":N,"values":[...]}
std::string ReadJson(int32_t card, int32_t offset, std::span<const uint16_t> values);

} // namespace cli
