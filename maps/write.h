// Map files written: the one writer of the format's TOML, whose text
// ParseMap reads back as the same map.
#pragma once

#include "regmap.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace regmap {

// A register as a file declares it: alone (Count 0), or as an array of Count
// elements Name0, Name1, ... Stride bytes apart, each as *Reg but for its
// name and offset.
struct Declared {
    const Register *Reg = nullptr;
    std::string Name; // of an array; a register alone keeps its own
    uint64_t Count = 0;
    uint64_t Stride = 0;
};

struct MapHead {
    std::string Comment; // one line at the top, when not empty
    std::string Name;
    std::string Description;
    std::vector<uint32_t> DeviceIds;
};

std::string WriteMap(const MapHead &head, std::span<const Declared> registers);

// Every register of the map alone, arrays as their elements.
std::string WriteMap(const Map &map);

// A TOML basic string: quotes and backslashes escaped, and every character
// that printable::First would not show as \uXXXX (ill-formed UTF-8 as
// U+FFFD, which TOML cannot hold otherwise).
std::string TomlString(std::string_view text);

} // namespace regmap
