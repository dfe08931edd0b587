// The PCI backend's settings, the [pci] section, and its seams for tests: the
// file operations it makes, so that a test can inject faults that root would
// not see, and the library it loads for device names.
#pragma once

#include "backend.h"
#include "fileaccess.h"

#include <memory>
#include <string>
#include <vector>

namespace cardlnk {

class PciSettings final : public Settings {
public:
    [[nodiscard]] bool Owns(std::string_view section) const override;
    std::string Key(std::string_view section, std::string_view key, std::string_view value) override;
    [[nodiscard]] std::vector<KeyDoc> Keys() const override;
    [[nodiscard]] std::unique_ptr<Backend> Make(const DriverSettings &driver) const override;

    std::string SysfsRoot = "/sys/bus/pci/devices";
    std::string IdsFile;              // empty: libpci's default database
    std::vector<std::string> Devices; // "vvvv:dddd" or a slot "dddd:bb:dd.f"; empty: all
    int Bar = -1;                     // -1: the first I/O-port region
};

// The library that names devices, loaded when the backend is made.
constexpr const char *LibpciName = "libpci.so.3";

// libpci is the library to load for device names (a test can name one that
// does not exist).
std::unique_ptr<Backend> MakePciBackend(const PciSettings &settings, const FileOps &ops,
                                        const char *libpci = LibpciName);

} // namespace cardlnk
