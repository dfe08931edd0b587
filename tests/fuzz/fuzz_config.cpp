// The driver's configuration parser on arbitrary files: it never crashes, and
// what it accepts keeps the limits the simulated backend relies on.
#include "../support/configof.h"
#include "backend.h"
#include "config.h"
#include "sim.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto result =
        cardlnk::ParseConfig(std::string_view(reinterpret_cast<const char *>(data), size), "fuzz.ini");
    if (!result.Value) {
        if (result.Error.rfind("fuzz.ini:", 0) != 0)
            std::abort();
        return 0;
    }
    uint64_t total = 0;
    for (const auto &card : ConfigOf<cardlnk::SimSettings>(*result.Value).Cards) {
        total += static_cast<uint64_t>(card.Registers);
        if (total > cardlnk::MaxSimTotalRegisters)
            std::abort();
        if (card.Name.size() > cardlnk::MaxNameLength || card.Registers < 0 ||
            card.Registers > cardlnk::MaxSimRegisters ||
            card.Values.size() > static_cast<std::size_t>(card.Registers))
            std::abort();
        for (auto offset : card.ReadOnly)
            if (offset >= card.Registers)
                std::abort();
    }
    // The simulated backend takes whatever the parser accepted.
    auto backend = cardlnk::MakeSimBackend(ConfigOf<cardlnk::SimSettings>(*result.Value).Cards);
    for (int32_t card = 0; card < backend->Count() && card < 4; ++card) {
        if (backend->Registers(card) == 0)
            continue;
        uint8_t value = 0;
        backend->Read(card, 0, value);
        backend->Write(card, 0, 1);
    }
    return 0;
}
