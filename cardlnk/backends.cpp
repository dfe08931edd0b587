// The table of backends. A backend is one file that defines its two table
// functions; adding one is a declaration and a row here.
#include "backend.h"
#include "config.h"
#include "diagnostics.h"

#include <array>
#include <cerrno>

namespace cardlnk {

std::unique_ptr<Settings> NewSimSettings();
std::unique_ptr<Settings> NewPciSettings();
std::unique_ptr<Settings> NewPortSettings();
std::unique_ptr<Settings> NewRemoteSettings();

namespace {

constexpr std::array Backends{
    BackendEntry{"sim", &NewSimSettings},
    BackendEntry{"pci", &NewPciSettings},
    BackendEntry{"port", &NewPortSettings},
    BackendEntry{"remote", &NewRemoteSettings},
};

class NoCardsBackend final : public Backend {
public:
    [[nodiscard]] int32_t Count() const override { return 0; }
    [[nodiscard]] uint64_t Registers(int32_t /*card*/) const override { return 0; }
    int Query(int32_t /*card*/, CardInfo & /*info*/) override { return ENODEV; }
    int Read(int32_t /*card*/, int32_t /*offset*/, uint8_t & /*value*/) override { return ENODEV; }
    int Write(int32_t /*card*/, int32_t /*offset*/, uint8_t /*value*/) override { return ENODEV; }
};

} // namespace

std::span<const BackendEntry> BackendTable()
{
    return Backends;
}

std::string UnknownKey(std::string_view key, std::string_view section)
{
    return "unknown key " + Quoted(key) + " in [" + std::string(section) + "]";
}

std::unique_ptr<Backend> MakeNoCardsBackend()
{
    return std::make_unique<NoCardsBackend>();
}

std::unique_ptr<Backend> OpenBackend(const Config &config)
{
    const auto table = BackendTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].Name == config.Driver.Backend)
            return config.Backends[i]->Make(config.Driver);
    }
    Diagnose(0, "", "unknown backend '" + config.Driver.Backend + "'; no cards");
    return MakeNoCardsBackend();
}

} // namespace cardlnk
