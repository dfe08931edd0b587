// The simulated backend's settings: one [card.LABEL] section per card.
#pragma once

#include "backend.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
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

// Most registers one simulated card may have.
constexpr int32_t MaxSimRegisters = 65536;

class SimSettings final : public Settings {
public:
    [[nodiscard]] bool Owns(std::string_view section) const override;
    std::string Begin(std::string_view section, int line) override;
    std::string Key(std::string_view section, std::string_view key, std::string_view value) override;
    std::pair<int, std::string> Finish() override;

    std::vector<SimCard> Cards; // in the file's order

private:
    std::set<std::string, std::less<>> m_Labels;
    std::vector<int> m_Lines; // header line of each card
};

// The cards of a start without a configuration file.
std::vector<SimCard> BuiltinSimCards();

std::unique_ptr<Backend> MakeSimBackend(std::vector<SimCard> cards);

} // namespace cardlnk
