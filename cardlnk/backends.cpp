// The table of backends and the choice among them.
#include "backend.h"
#include "config.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace cardlnk {
namespace {

class NoCardsBackend final : public Backend {
public:
    [[nodiscard]] int32_t Count() const override { return 0; }
    int Query(int32_t /*card*/, CardInfo & /*info*/) override { return ENODEV; }
    int Read(int32_t /*card*/, int32_t /*offset*/, uint8_t & /*value*/) override { return ENODEV; }
    int Write(int32_t /*card*/, int32_t /*offset*/, uint8_t /*value*/) override { return ENODEV; }
};

struct BackendEntry {
    std::string_view Name;
    std::unique_ptr<Backend> (*Make)(const Config &);
};

constexpr std::array Backends{
    BackendEntry{"sim", &MakeSimBackend},
    BackendEntry{"pci", &MakePciBackend},
};

} // namespace

std::unique_ptr<Backend> MakeNoCardsBackend()
{
    return std::make_unique<NoCardsBackend>();
}

std::unique_ptr<Backend> OpenBackend(const Config &config)
{
    for (const auto &entry : Backends) {
        if (entry.Name == config.Backend)
            return entry.Make(config);
    }
    std::fprintf(stderr, "cardlnk: unknown backend '%s'; no cards\n", config.Backend.c_str());
    return MakeNoCardsBackend();
}

} // namespace cardlnk
