// The PCI backend: the machine's PCI devices as cards, through Linux sysfs.
// A card's registers are one region (BAR) of the device, reached through its
// resourceN file: pread/pwrite of one byte for an I/O-port region, a shared
// mapping for a memory region. Names come from the PCI ID database (libpci).
#include "pci.h"

#include "backend.h"
#include "config.h"

extern "C" {
#include <pci/pci.h>
}

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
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
    int Fd = -1;                     // resource file, opened at the first access
    volatile uint8_t *Map = nullptr; // memory region mapping
};

class PciBackend final : public Backend {
public:
    PciBackend(const Config &config, const FileOps &ops) : m_Ops(ops)
    {
        const auto &pci = config.Pci;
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
            m_Cards.push_back(PciCard{.Dev = std::move(d), .Bar = bar, .Name = std::move(name)});
        }
    }

    PciBackend(const PciBackend &) = delete;
    PciBackend &operator=(const PciBackend &) = delete;
    PciBackend(PciBackend &&) = delete;
    PciBackend &operator=(PciBackend &&) = delete;

    ~PciBackend() override
    {
        for (auto &card : m_Cards) {
            if (card.Map != nullptr)
                // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes a plain pointer
                munmap(const_cast<uint8_t *>(card.Map), RegionSize(card));
            if (card.Fd >= 0)
                close(card.Fd);
        }
    }

    [[nodiscard]] int32_t Count() const override { return static_cast<int32_t>(m_Cards.size()); }

    int Query(int32_t card, CardInfo &info) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        info.DeviceId = (c.Dev.Vendor << 16U) | c.Dev.Id;
        info.Name = c.Name;
        return 0;
    }

    int Read(int32_t card, int32_t offset, uint8_t &value) override
    {
        const std::lock_guard lock(m_Mutex);
        auto &c = m_Cards[static_cast<std::size_t>(card)];
        if (int error = Prepare(c, offset); error != 0)
            return error;
        if (c.Map != nullptr) {
            value = c.Map[offset];
            return 0;
        }
        return TransferResult(m_Ops.PRead(c.Fd, &value, 1, offset));
    }

    int Write(int32_t card, int32_t offset, uint8_t value) override
    {
        const std::lock_guard lock(m_Mutex);
        auto &c = m_Cards[static_cast<std::size_t>(card)];
        if (int error = Prepare(c, offset); error != 0)
            return error;
        if (c.Map != nullptr) {
            c.Map[offset] = value;
            return 0;
        }
        return TransferResult(m_Ops.PWrite(c.Fd, &value, 1, offset));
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

    static const Region &RegionOf(const PciCard &c) { return c.Dev.Regions[static_cast<std::size_t>(c.Bar)]; }

    static std::size_t RegionSize(const PciCard &c) { return static_cast<std::size_t>(RegionOf(c).Size); }

    // A device that went away after enumeration reports ENODEV, whatever the
    // file system calls it.
    static int DeviceError(int error) { return error == ENOENT ? ENODEV : error; }

    // One byte must move; anything shorter is an I/O error.
    static int TransferResult(ssize_t moved)
    {
        if (moved == 1)
            return 0;
        return moved < 0 ? DeviceError(errno) : EIO;
    }

    // Checks the offset against the region and opens (and maps) the resource
    // file at the first access.
    int Prepare(PciCard &c, int32_t offset) const
    {
        if (offset < 0 || static_cast<uint64_t>(offset) >= RegionOf(c).Size)
            return EINVAL;
        if (c.Fd >= 0)
            return 0;
        const fs::path file = c.Dev.Folder / ("resource" + std::to_string(c.Bar));
        const int fd = m_Ops.Open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return DeviceError(errno);
        if (!RegionOf(c).Io) {
            void *map = mmap(nullptr, RegionSize(c), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) {
                const int error = errno;
                close(fd);
                return DeviceError(error);
            }
            c.Map = static_cast<volatile uint8_t *>(map);
        }
        c.Fd = fd;
        return 0;
    }

    FileOps m_Ops;
    std::vector<PciCard> m_Cards;
    std::mutex m_Mutex;
};

int SystemOpen(const char *path, int flags)
{
    return ::open(path, flags); // NOLINT(cppcoreguidelines-pro-type-vararg)
}

} // namespace

FileOps SystemFileOps()
{
    return {&SystemOpen, &::pread, &::pwrite};
}

std::unique_ptr<Backend> MakePciBackend(const Config &config, const FileOps &ops)
{
    return std::make_unique<PciBackend>(config, ops);
}

std::unique_ptr<Backend> MakePciBackend(const Config &config)
{
    return MakePciBackend(config, SystemFileOps());
}

} // namespace cardlnk
