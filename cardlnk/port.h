// The legacy I/O-port backend's settings: a [port] section for the device,
// one [port.LABEL] section per card; and its seam for tests, the file
// operations it makes.
#pragma once

#include "backend.h"
#include "fileaccess.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cardlnk {

// The I/O-port space that /dev/port gives access to: ports 0 to 0xFFFF.
constexpr uint32_t PortSpace = 0x10000;

struct PortCard {
    uint32_t DeviceId = 0;
    std::string Name; // empty: named after its ports
    uint32_t Base = 0;
    uint32_t Size = 0;
    bool HasBase = false;
    bool HasSize = false;
    int Line = 0;    // of the card's section header
    std::string Map; // its register map file, as configured; empty: none
};

class PortSettings final : public Settings {
public:
    [[nodiscard]] bool Owns(std::string_view section) const override;
    std::string Begin(std::string_view section, int line) override;
    std::string Key(std::string_view section, std::string_view key, std::string_view value) override;
    std::pair<int, std::string> Finish() override;
    [[nodiscard]] std::vector<KeyDoc> Keys() const override;
    [[nodiscard]] std::unique_ptr<Backend> Make(const DriverSettings &driver) const override;

    // Relative to the configuration file's folder.
    std::string Device = "/dev/port";
    std::vector<PortCard> Cards; // in the file's order

private:
    std::vector<std::string> m_Sections; // of each card, "port.LABEL"
};

// The name of a card without one: "I/O ports 0x300-0x307".
std::string PortRangeName(uint32_t base, uint32_t size);

// Cards whose registers are the ports base to base + size - 1 of device.
std::unique_ptr<Backend> MakePortBackend(std::vector<PortCard> cards, const std::string &device,
                                         const FileOps &ops);

} // namespace cardlnk
