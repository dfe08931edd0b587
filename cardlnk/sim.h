// The simulated backend's settings: one [card.LABEL] section per card.
#pragma once

#include "backend.h"
#include "fileaccess.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cardlnk {

struct SimCard {
    std::string Label; // of its [card.LABEL] section; empty for built-in cards
    uint32_t DeviceId = 0;
    std::string Name;
    int32_t Registers = 20;
    std::vector<uint8_t> Values;    // initial values from offset 0; the rest start at 0
    std::set<int32_t> ReadOnly;     // writes to these are ignored, as on hardware
    std::map<int32_t, int> Failing; // offset -> errno of every access
    int QueryError = 0;             // nonzero: QueryCardInfo fails with this errno
    std::string Map;                // its register map file, as configured; empty: none
};

// Most registers one simulated card may have.
constexpr int32_t MaxSimRegisters = 65536;

// Most registers all simulated cards of a configuration may have together: it
// bounds what writing every register takes, in memory or in a state file.
constexpr uint64_t MaxSimTotalRegisters = uint64_t{1} << 30;

class SimSettings final : public Settings {
public:
    [[nodiscard]] bool Owns(std::string_view section) const override;
    std::string Begin(std::string_view section, int line) override;
    std::string Key(std::string_view section, std::string_view key, std::string_view value) override;
    std::pair<int, std::string> Finish() override;
    [[nodiscard]] std::vector<KeyDoc> Keys() const override;
    [[nodiscard]] std::unique_ptr<Backend> Make(const DriverSettings &driver) const override;

    std::vector<SimCard> Cards; // in the file's order

private:
    std::vector<int> m_Lines; // header line of each card
};

// The cards of a start without a configuration file.
std::vector<SimCard> BuiltinSimCards();

// Cards whose registers live in memory; a card takes memory for its registers
// only once one of them is written.
std::unique_ptr<Backend> MakeSimBackend(std::vector<SimCard> cards);

struct SimStart {
    std::unique_ptr<Backend> Value;
    std::string Error;  // "path: what is wrong" when Value is empty
    int Errno = 0;      // that accesses get when the cards cannot reach their file
    bool Place = false; // the file's folder could not be had, rather than the file
};

struct StateOptions {
    // How long to wait for the file's lock: at the start for another process
    // that makes or checks the file, at each access for one that reads or
    // writes the same registers. Past it the start or the access fails with
    // EBUSY.
    std::chrono::milliseconds LockWait{5000};
    // The library's own file, that of the built-in cards: its folder is made
    // for this user alone, and a file made for other cards is replaced.
    bool Own = false;
    // How the registers are read and written, replaceable so that tests can
    // count the system calls.
    FileOps Ops = SystemFileOps();
};

// Cards whose registers live in the state file at statePath, so that every
// process that names the file sees the same registers at once. A missing
// or empty file is made with the cards' initial values; a file made for other
// cards is refused, unless it is the library's own. The file opened and
// checked here is the one used from then on, whatever is later put at its path.
SimStart MakeSharedSimBackend(std::vector<SimCard> cards, const std::string &statePath,
                              const StateOptions &options = {});

// Cards that are there but whose state file could not be had: every read and
// write fails with error, rather than go to registers no other process sees.
std::unique_ptr<Backend> MakeUnreachableSimBackend(std::vector<SimCard> cards, int error);

// Size in bytes of a state file's header, which the registers follow card
// after card.
constexpr uint64_t SimStateHeaderSize = 64;

} // namespace cardlnk
