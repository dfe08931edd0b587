// The driver's own configuration: which backend serves the cards, and how.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cardlnk {

struct SimCard {
    uint32_t DeviceId = 0;
    std::string Name;
    int32_t Registers = 20;
    std::vector<uint8_t> Values;    // initial values from offset 0; the rest start at 0
    std::set<int32_t> ReadOnly;     // writes to these are ignored, as on hardware
    std::map<int32_t, int> Failing; // offset -> errno of every access
    int QueryError = 0;             // nonzero: QueryCardInfo fails with this errno
};

struct PciSettings {
    std::string SysfsRoot = "/sys/bus/pci/devices";
    std::string IdsFile;              // empty: libpci's default database
    std::vector<std::string> Devices; // "vvvv:dddd" or a slot "dddd:bb:dd.f"; empty: all
    int Bar = -1;                     // -1: the first I/O-port region
};

struct Config {
    std::string Backend = "sim";
    bool BuiltinCards = true; // false once a file gives the simulated cards
    std::vector<SimCard> Cards;
    PciSettings Pci;
};

struct ConfigResult {
    std::optional<Config> Value;
    std::string Error; // "file:line: what is wrong" when Value is empty
};

// Parses the INI text of a configuration; name is what error messages call it.
ConfigResult ParseConfig(std::string_view text, const std::string &name);

// Reads and parses the file at path.
ConfigResult LoadConfig(const std::string &path);

// Longest card name the driver hands out, in bytes, without the zero byte.
constexpr std::size_t MaxNameLength = 259;
// Most registers one simulated card may have.
constexpr int32_t MaxSimRegisters = 65536;

} // namespace cardlnk
