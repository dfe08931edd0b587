// The SVD import on arbitrary files: it never crashes or hangs, and a map it
// makes is one the loader takes (within a map file's size, and parsing).
#include "maps/regmap.h"
#include "maps/svd.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view xml(reinterpret_cast<const char *>(data), size);
    // The peripheral named, or the only one.
    for (const std::string_view peripheral : {std::string_view("P"), std::string_view()}) {
        const auto result = regmap::ImportSvd(xml, peripheral);
        if (!result.Error.empty() || !result.Peripherals.empty()) {
            if (!result.Toml.empty() || result.Error.find("a fault of the import") != std::string::npos)
                std::abort();
            continue;
        }
        if (result.Toml.size() > regmap::MaxMapFileSize || !regmap::ParseMap(result.Toml, "fuzz.regs.toml").Value)
            std::abort();
    }
    return 0;
}
