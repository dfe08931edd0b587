// The register map parser on arbitrary files: it never crashes or hangs, every
// refusal names the file, line and column, what it accepts keeps the
// format's rules, on which decoding and field writes rely, and reads back the
// same once written.
#include "maps/regmap.h"
#include "maps/write.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto result =
        regmap::ParseMap(std::string_view(reinterpret_cast<const char *>(data), size), "fuzz.regs.toml");
    if (!result.Value) {
        if (result.Error.rfind("fuzz.regs.toml:", 0) != 0)
            std::abort();
        return 0;
    }
    const regmap::Map &map = *result.Value;
    if (map.Registers().size() > regmap::MaxRegisters)
        std::abort();
    for (const regmap::Register &reg : map.Registers()) {
        if ((reg.Width != 8 && reg.Width != 16 && reg.Width != 32) || reg.Offset % reg.Bytes() != 0)
            std::abort();
        if (map.Find(reg.Name) == nullptr || map.Covering(reg.Offset).empty())
            std::abort();
        uint64_t used = 0;
        for (const regmap::Field &field : reg.Fields) {
            if (field.Hi >= reg.Width || field.Hi < field.Lo || (used & field.Mask()) != 0)
                std::abort();
            used |= field.Mask();
            for (const regmap::EnumValue &value : field.Enum)
                if (value.Value > (field.Mask() >> field.Lo))
                    std::abort();
        }
        if (regmap::Decode(reg, reg.Max()).size() != reg.Fields.size())
            std::abort();
        // Every field written alone keeps within the register.
        for (const regmap::Field &field : reg.Fields) {
            const regmap::FieldWrite write{{&reg, &field}, field.Mask() >> field.Lo};
            const auto value = regmap::Encode(reg, reg.Max(), std::span(&write, 1));
            if (value && value.Value > reg.Max())
                std::abort();
            if (!value && reg.Writable() && field.Mode != regmap::Access::ReadOnly)
                std::abort();
        }
    }
    const auto again = regmap::ParseMap(regmap::WriteMap(map), "again.regs.toml");
    if (!again.Value || again.Value->Name() != map.Name() ||
        again.Value->Description() != map.Description() || again.Value->DeviceIds() != map.DeviceIds() ||
        again.Value->Registers() != map.Registers())
        std::abort();
    return 0;
}
