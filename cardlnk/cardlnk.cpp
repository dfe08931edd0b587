// The library's four C entry points. They check their arguments, hand the
// work to the backend chosen at the first call and turn its answers into the
// ABI's results, leaving the cause of a failure in errno.
#include "cardlnk.h"

#include "backend.h"
#include "config.h"
#include "names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cardlnk {
namespace {

const char *Environment(const char *name)
{
    return std::getenv(name); // NOLINT(concurrency-mt-unsafe): read once, at the first call
}

std::unique_ptr<Backend> Start()
{
    Config config = DefaultConfig();
    if (const auto path = FindConfigFile(&Environment, SystemConfigFile); !path.empty()) {
        auto loaded = LoadConfig(path);
        if (!loaded.Value) {
            std::fprintf(stderr, "cardlnk: %s; no cards\n", loaded.Error.c_str());
            return MakeNoCardsBackend();
        }
        config = std::move(*loaded.Value);
    }
    if (const char *backend = std::getenv("CARDLNK_BACKEND"); backend != nullptr && *backend != '\0')
        config.Driver.Backend = backend;
    return OpenBackend(config);
}

// The backend lives from the first call to the end of the process.
Backend *Driver()
{
    static const std::unique_ptr<Backend> backend = [] {
        try {
            return Start();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "cardlnk: %s; no cards\n", e.what());
            return MakeNoCardsBackend();
        }
    }();
    return backend.get();
}

bool ValidCard(Backend &driver, int32_t card)
{
    return card >= 0 && card < driver.Count();
}

// Both bounds are checked here, once for every backend.
int CheckAccess(Backend &driver, int32_t card, int32_t offset)
{
    if (!ValidCard(driver, card))
        return ENODEV;
    if (offset < 0 || static_cast<uint64_t>(offset) >= driver.Registers(card))
        return EINVAL;
    return 0;
}

// Runs one backend operation; a failure or an exception becomes errno.
template <typename F> bool Run(F &&operation)
{
    int error = 0;
    try {
        error = operation();
    } catch (const std::bad_alloc &) {
        error = ENOMEM;
    } catch (...) {
        error = EIO;
    }
    if (error != 0)
        errno = error;
    return error == 0;
}

} // namespace
} // namespace cardlnk

using namespace cardlnk;

extern "C" {

__attribute__((visibility("default"))) int32_t GetNumCards(void)
{
    int32_t count = 0;
    Run([&] {
        count = Driver()->Count();
        return 0;
    });
    return count;
}

__attribute__((visibility("default"))) int32_t
QueryCardInfo(int32_t CardIndex, uint32_t *DeviceId, void *Reserved, int32_t *NameSize, char *NameBuffer)
{
    const bool ok = Run([&] {
        if (DeviceId == nullptr || NameSize == nullptr || NameBuffer == nullptr || Reserved != nullptr)
            return EINVAL;
        Backend *driver = Driver();
        if (!ValidCard(*driver, CardIndex))
            return ENODEV;
        CardInfo info;
        if (int error = driver->Query(CardIndex, info); error != 0)
            return error;
        info.Name = SafeName(info.Name);
        const auto needed = static_cast<int32_t>(info.Name.size() + 1);
        if (*NameSize < needed) {
            *NameSize = needed;
            return ERANGE;
        }
        std::memcpy(NameBuffer, info.Name.c_str(), info.Name.size() + 1);
        *NameSize = needed;
        *DeviceId = info.DeviceId;
        return 0;
    });
    return ok ? 1 : 0;
}

__attribute__((visibility("default"))) uint16_t RelInPortB(int32_t CardIndex, int32_t RegisterOffset)
{
    uint8_t value = 0;
    const bool ok = Run([&] {
        Backend *driver = Driver();
        if (int error = CheckAccess(*driver, CardIndex, RegisterOffset); error != 0)
            return error;
        return driver->Read(CardIndex, RegisterOffset, value);
    });
    return ok ? value : PortErrorWord;
}

__attribute__((visibility("default"))) uint16_t RelOutPortB(int32_t CardIndex, int32_t RegisterOffset,
                                                            uint32_t Value)
{
    const bool ok = Run([&] {
        Backend *driver = Driver();
        if (int error = CheckAccess(*driver, CardIndex, RegisterOffset); error != 0)
            return error;
        return driver->Write(CardIndex, RegisterOffset, static_cast<uint8_t>(Value & 0xFFU));
    });
    return ok ? 0 : PortErrorWord;
}

} // extern "C"
