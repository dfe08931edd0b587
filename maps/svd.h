// A map made from a CMSIS-SVD file, the register description that chip and
// IP-core vendors publish: one peripheral's registers, as map-file text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace regmap {

struct SvdImport {
    // The map's TOML text, which ParseMap takes; empty when Peripherals or
    // Error is set.
    std::string Toml;
    // What the map could not carry over, or carries in another form, each
    // naming what and where (the first places of a kind, and how many more),
    // fit to show: never dropped without a word.
    std::vector<std::string> Notes;
    // The file's peripherals, when it has several and none was named.
    std::vector<std::string> Peripherals;
    // Why nothing was made: the XML does not parse, no such peripheral, the
    // map made would be larger than a map file may be (MaxMapFileSize), ...
    std::string Error;
};

// Largest SVD text taken, in bytes.
constexpr std::size_t MaxSvdSize = std::size_t{256} << 20;

// The registers of `peripheral` (any letters' case; empty: the only one),
// with offsets relative to the peripheral's base address.
SvdImport ImportSvd(std::string_view xml, std::string_view peripheral);

} // namespace regmap
