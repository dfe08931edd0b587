// The SVD import on arbitrary files: it never crashes or hangs, and a map it
// makes is one the loader takes (within a map file's size, and parsing).
#include "maps/regmap.h"
#include "maps/svd.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view xml(reinterpret_cast<const char *>(data), size);
    // The only peripheral, or else the first of the file's.
    auto result = regmap::ImportSvd(xml, "");
    if (!result.Peripherals.empty())
        result = regmap::ImportSvd(xml, result.Peripherals.front());
    if (!result.Error.empty() || !result.Peripherals.empty()) {
        if (!result.Toml.empty() || result.Error.find("a fault of the import") != std::string::npos)
            std::abort();
        return 0;
    }
    if (result.Toml.size() > regmap::MaxMapFileSize || !regmap::ParseMap(result.Toml, "fuzz.regs.toml").Value)
        std::abort();
    return 0;
}
