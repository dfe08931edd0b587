// The PCI backend: the machine's PCI devices as cards, through Linux sysfs.
// A card's registers are one region (BAR) of the device, reached through its
// resourceN file: pread/pwrite of one byte for an I/O-port region, a shared
// mapping for a memory region. Names come from the PCI ID database (libpci).
#include "pci.h"

#include "config.h"

extern "C" {
#include <pci/pci.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace cardlnk {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long ResourceIo = 0x100;  // IORESOURCE_IO
constexpr unsigned long ResourceMem = 0x200; // IORESOURCE_MEM
constexpr int RegionCount = 6;

struct Slot {
    unsigned Domain = 0;
    unsigned Bus = 0;
    unsigned Device = 0;
    unsigned Function = 0;
    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads the defaulted <=>
    auto operator<=>(const Slot &) const = default;
};

std::optional<Slot> ParseSlot(const std::string &text)
{
    Slot s;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4x:%2x:%2x.%1x%c", &s.Domain, &s.Bus, &s.Device, &s.Function, &tail) == 4)
        return s;
    if (std::sscanf(text.c_str(), "%2x:%2x.%1x%c", &s.Bus, &s.Device, &s.Function, &tail) == 3)
        return s;
    return std::nullopt;
}

std::string SlotText(const Slot &s)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%04x:%02x:%02x.%x", s.Domain, s.Bus, s.Device, s.Function);
    return text.data();
}

struct Region {
    bool Io = false;
    uint64_t Size = 0;
};

struct Device {
    Slot Where;
    fs::path Folder;
    unsigned Vendor = 0, Id = 0;
    std::array<Region, RegionCount> Regions{};
};

std::optional<unsigned> ReadHexFile(const fs::path &path)
{
    std::ifstream file(path);
    std::string word;
    if (!(file >> word))
        return std::nullopt;
    unsigned value = 0;
    char tail = 0;
    if (std::sscanf(word.c_str(), "%x%c", &value, &tail) != 1 || value > 0xFFFF)
        return std::nullopt;
    return value;
}

// Reads vendor, device and resource of one sysfs device; empty with a reason
// in `why` when an entry cannot be parsed.
std::optional<Device> ReadDevice(const fs::path &folder, const Slot &slot, std::string &why)
{
    Device d{.Where = slot, .Folder = folder};
    auto vendor = ReadHexFile(folder / "vendor");
    auto id = ReadHexFile(folder / "device");
    if (!vendor || !id) {
        why = "cannot parse vendor or device";
        return std::nullopt;
    }
    d.Vendor = *vendor;
    d.Id = *id;
    std::ifstream resource(folder / "resource");
    if (!resource) {
        why = "cannot read resource";
        return std::nullopt;
    }
    std::string line;
    for (int bar = 0; bar < RegionCount && std::getline(resource, line); ++bar) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        unsigned long long flags = 0;
        if (std::sscanf(line.c_str(), "%llx %llx %llx", &start, &end, &flags) != 3) {
            why = "cannot parse resource line " + std::to_string(bar + 1);
            return std::nullopt;
        }
        // An unused region reads as zeros, or has neither the I/O nor the memory flag.
        const bool used =
            (flags & (ResourceIo | ResourceMem)) != 0 && (end > start || (end == start && start != 0));
        if (used)
            d.Regions[static_cast<std::size_t>(bar)] = {(flags & ResourceIo) != 0, end - start + 1};
    }
    return d;
}

bool Listed(const Device &d, const std::vector<std::string> &filters)
{
    if (filters.empty())
        return true;
    return std::any_of(filters.begin(), filters.end(), [&](const std::string &f) {
        unsigned vendor = 0;
        unsigned id = 0;
        char tail = 0;
        if (f.find('.') == std::string::npos && std::sscanf(f.c_str(), "%4x:%4x%c", &vendor, &id, &tail) == 2)
            return vendor == d.Vendor && id == d.Id;
        auto slot = ParseSlot(f);
        return slot && *slot == d.Where;
    });
}

// libpci's error handler must not return, and its default one ends the
// process; ours jumps back to the lookup that called it instead.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the lookup's way back
thread_local std::jmp_buf *LookupEscape = nullptr;

__attribute__((noreturn, format(printf, 1, 2))) void LibpciError(char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("cardlnk: libpci: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    if (LookupEscape != nullptr)
        std::longjmp(*LookupEscape, 1);
    std::abort(); // unreachable: libpci is only called inside Lookup()
}

void LibpciQuiet(char * /*format*/, ...) {}

// Nothing but the call itself sits between setjmp and a longjmp back to it.
const char *GuardedLookup(pci_access *access, char *buffer, int size, int flags, unsigned vendor, unsigned id)
{
    std::jmp_buf escape;
    LookupEscape = &escape;
    const char *name = nullptr;
    if (setjmp(escape) == 0) // NOLINT(cert-err52-cpp): libpci's error handler may not return
        name = pci_lookup_name(access, buffer, size, flags, vendor, id);
    LookupEscape = nullptr;
    return name;
}

class Names {
public:
    explicit Names(const std::string &idsFile)
    {
        m_Access = pci_alloc();
        if (m_Access == nullptr)
            return;
        m_Access->error = &LibpciError;
        m_Access->warning = &LibpciQuiet;
        m_Access->debug = &LibpciQuiet;
        if (!idsFile.empty()) {
            m_IdsFile = idsFile;
            pci_set_name_list_path(m_Access, m_IdsFile.data(), 0);
            m_Flags |= PCI_LOOKUP_NO_HWDB; // the given file alone
        }
    }
    Names(const Names &) = delete;
    Names &operator=(const Names &) = delete;
    Names(Names &&) = delete;
    Names &operator=(Names &&) = delete;
    ~Names()
    {
        if (m_Access != nullptr)
            pci_cleanup(m_Access);
    }

    // "Vendor Device", "Vendor device dddd" or "vvvv:dddd".
    std::string Of(unsigned vendor, unsigned id)
    {
        if (auto both = Lookup(PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE, vendor, id))
            return *both;
        std::array<char, 16> number{};
        if (auto v = Lookup(PCI_LOOKUP_VENDOR, vendor, 0)) {
            std::snprintf(number.data(), number.size(), "%04x", id);
            return *v + " device " + number.data();
        }
        std::snprintf(number.data(), number.size(), "%04x:%04x", vendor, id);
        return number.data();
    }

private:
    std::optional<std::string> Lookup(int what, unsigned vendor, unsigned id)
    {
        if (m_Access == nullptr)
            return std::nullopt;
        std::array<char, 256> buffer{};
        const char *name = GuardedLookup(m_Access, buffer.data(), static_cast<int>(buffer.size()),
                                         what | m_Flags, vendor, id);
        if (name == nullptr)
            return std::nullopt;
        return std::string(name);
    }

    pci_access *m_Access = nullptr;
    std::string m_IdsFile;
    int m_Flags = PCI_LOOKUP_NO_NUMBERS;
};

struct PciCard {
    Device Dev;
    int Bar = 0;
    std::string Name;
    FileRegion Registers; // the region's resource file
};

class PciBackend final : public Backend {
public:
    PciBackend(const PciSettings &pci, const FileOps &ops) : m_Files(ops)
    {
        std::vector<Device> devices;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(pci.SysfsRoot, error)) {
            const std::string name = entry.path().filename().string();
            auto slot = ParseSlot(name);
            std::string why;
            std::optional<Device> device;
            if (!slot)
                why = "not a PCI slot name";
            else
                device = ReadDevice(entry.path(), *slot, why);
            if (!device) {
                std::fprintf(stderr, "cardlnk: skipping %s: %s\n", entry.path().c_str(), why.c_str());
                continue;
            }
            devices.push_back(std::move(*device));
        }
        if (error)
            std::fprintf(stderr, "cardlnk: cannot list %s: %s; no cards\n", pci.SysfsRoot.c_str(),
                         error.message().c_str());
        std::sort(devices.begin(), devices.end(),
                  [](const Device &a, const Device &b) { return a.Where < b.Where; });

        Names names(pci.IdsFile);
        for (auto &d : devices) {
            if (!Listed(d, pci.Devices))
                continue;
            const int bar = ChooseRegion(d, pci.Bar);
            if (bar < 0) {
                if (!pci.Devices.empty())
                    std::fprintf(stderr, "cardlnk: skipping %s: no such register region\n",
                                 SlotText(d.Where).c_str());
                continue;
            }
            std::string name = names.Of(d.Vendor, d.Id) + " (" + SlotText(d.Where) + ")";
            if (name.size() > MaxNameLength)
                name.resize(MaxNameLength);
            const Region &region = d.Regions[static_cast<std::size_t>(bar)];
            FileRegion file{.Path = d.Folder / ("resource" + std::to_string(bar)),
                            .How = region.Io ? FileRegion::Kind::Bytes : FileRegion::Kind::Mapped,
                            .Size = region.Size};
            m_Cards.push_back(PciCard{
                .Dev = std::move(d), .Bar = bar, .Name = std::move(name), .Registers = std::move(file)});
        }
    }

    [[nodiscard]] int32_t Count() const override { return static_cast<int32_t>(m_Cards.size()); }

    [[nodiscard]] uint64_t Registers(int32_t card) const override
    {
        return m_Cards[static_cast<std::size_t>(card)].Registers.Size;
    }

    int Query(int32_t card, CardInfo &info) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        info.DeviceId = (c.Dev.Vendor << 16U) | c.Dev.Id;
        info.Name = c.Name;
        return 0;
    }

    int Read(int32_t card, int32_t offset, uint8_t &value) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        return DeviceError(m_Files.Read(c.Registers, static_cast<uint64_t>(offset), value));
    }

    int Write(int32_t card, int32_t offset, uint8_t value) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        return DeviceError(m_Files.Write(c.Registers, static_cast<uint64_t>(offset), value));
    }

private:
    static int ChooseRegion(const Device &d, int bar)
    {
        if (bar >= 0)
            return d.Regions[static_cast<std::size_t>(bar)].Size > 0 ? bar : -1;
        for (int i = 0; i < RegionCount; ++i)
            if (d.Regions[static_cast<std::size_t>(i)].Io && d.Regions[static_cast<std::size_t>(i)].Size > 0)
                return i;
        return -1;
    }

    // A device that went away after enumeration reports ENODEV, whatever the
    // file system calls it.
    static int DeviceError(int error) { return error == ENOENT ? ENODEV : error; }

    FilePool m_Files;
    std::vector<PciCard> m_Cards;
};

} // namespace

bool PciSettings::Owns(std::string_view section) const
{
    return section == "pci";
}

std::string PciSettings::Key(std::string_view /*section*/, std::string_view key, std::string_view value)
{
    uint64_t number = 0;
    if (key == "sysfs") {
        SysfsRoot = value;
    } else if (key == "ids") {
        IdsFile = value;
    } else if (key == "devices") {
        for (auto word : Words(value))
            Devices.emplace_back(word);
    } else if (key == "bar") {
        if (!ParseUnsigned(value, 5, number))
            return "bar must be a region number from 0 to 5, not " + Quoted(value);
        Bar = static_cast<int>(number);
    } else {
        return "unknown key " + Quoted(key) + " in [pci]";
    }
    return {};
}

std::unique_ptr<Backend> MakePciBackend(const PciSettings &settings, const FileOps &ops)
{
    return std::make_unique<PciBackend>(settings, ops);
}

std::unique_ptr<Settings> NewPciSettings()
{
    return std::make_unique<PciSettings>();
}

std::unique_ptr<Backend> MakePciBackend(const Settings &own, const DriverSettings & /*driver*/)
{
    return MakePciBackend(dynamic_cast<const PciSettings &>(own), SystemFileOps());
}

} // namespace cardlnk
