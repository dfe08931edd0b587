// The PCI backend: the machine's PCI devices as cards, through Linux sysfs.
// A card's registers are one region (BAR) of the device, reached through its
// resourceN file: pread/pwrite of one register for an I/O-port region, a
// shared mapping for a memory region, with accesses of the register's width. Names come from the PCI ID
// database through libpci, which is loaded only here, so that the other backends' users do not pay for it and
// for the libudev it brings.
//
// A mapping outlives the device: once the kernel has removed it, loads read
// whatever the bus answers (all ones on real hardware, zeros under QEMU) and
// the kernel says nothing. So the device's presence is asked before an access
// at most every PresenceInterval, and after a read that ends in all ones.
#include "pci.h"

#include "config.h"
#include "diagnostics.h"
#include "names.h"

extern "C" {
#include <pci/pci.h>
}

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

namespace cardlnk {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long ResourceIo = 0x100;  // IORESOURCE_IO
constexpr unsigned long ResourceMem = 0x200; // IORESOURCE_MEM
constexpr int RegionCount = 6;

// How often sysfs is asked whether a device is still there, on the coarse
// clock, which moves once a kernel tick (1 to 10 ms): so once a tick at
// most, a few microseconds in thousands of accesses, and the longest an
// access may go on reaching a device that the kernel has removed is a tick
// (cardlnk.conf(5) promises 20 ms).
constexpr std::chrono::milliseconds PresenceInterval{1};

struct Slot {
    unsigned Domain = 0;
    unsigned Bus = 0;
    unsigned Device = 0;
    unsigned Function = 0;
    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads the defaulted <=>
    auto operator<=>(const Slot &) const = default;
};

// A field of a slot or an ID: one to `digits` hexadecimal digits, no prefix.
std::optional<unsigned> HexField(std::string_view text, std::size_t digits)
{
    const numbers::Result number =
        numbers::Parse(text, {.Plain = numbers::Base::Hexadecimal, .Prefix = false});
    if (!number || text.size() > digits)
        return std::nullopt;
    return static_cast<unsigned>(number.Value);
}

// The text before the first `separator` in `text`, which then keeps what
// follows it; nothing when there is no separator.
std::optional<std::string_view> Before(std::string_view &text, char separator)
{
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view head = text.substr(0, at);
    text.remove_prefix(at + 1);
    return head;
}

// [DDDD:]BB:DD.F, as lspci writes it.
std::optional<Slot> ParseSlot(std::string_view text)
{
    Slot s;
    const std::size_t colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
    std::optional<unsigned> domain = 0;
    if (colons == 2) {
        const auto field = Before(text, ':');
        domain = field ? HexField(*field, 4) : std::nullopt;
    }
    const auto busText = Before(text, ':');
    const auto deviceText = Before(text, '.');
    if (colons < 1 || colons > 2 || !domain || !busText || !deviceText)
        return std::nullopt;
    const auto bus = HexField(*busText, 2);
    const auto device = HexField(*deviceText, 2);
    const auto function = HexField(text, 1);
    if (!bus || !device || !function)
        return std::nullopt;
    s.Domain = *domain;
    s.Bus = *bus;
    s.Device = *device;
    s.Function = *function;
    return s;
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

// Which folder a device's is: sysfs gives a device that comes back after a
// removal a folder of the same name, but never the same inode.
struct FolderId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool operator==(const FolderId &) const = default;
};

std::optional<FolderId> IdOf(const fs::path &folder)
{
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderId{info.st_dev, info.st_ino};
}

struct Device {
    Slot Where;
    fs::path Folder;
    FolderId Identity; // of the folder at start
    unsigned Vendor = 0, Id = 0;
    std::array<Region, RegionCount> Regions{};
};

// The text of a sysfs attribute, which the kernel hands out in one page at
// most. Only a regular file is read, and without blocking: a FIFO or a
// device in a folder given as sysfs must not hang the start.
std::optional<std::string> ReadAttribute(const fs::path &path)
{
    const UniqueFd file(OpenDescriptor(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (file.Fd() < 0 || fstat(file.Fd(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(file.Fd(), buffer.data(), buffer.size());
    if (got < 0)
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

std::optional<unsigned> ReadHexFile(const fs::path &path)
{
    auto text = ReadAttribute(path);
    if (!text)
        return std::nullopt;
    std::istringstream file(*text);
    std::string word;
    if (!(file >> word))
        return std::nullopt;
    const numbers::Result value = numbers::Parse(word, {.Plain = numbers::Base::Hexadecimal, .Max = 0xFFFF});
    if (!value)
        return std::nullopt;
    return static_cast<unsigned>(value.Value);
}

// Reads vendor, device and resource of one sysfs device; empty with a reason
// in `why` when an entry cannot be parsed.
std::optional<Device> ReadDevice(const fs::path &folder, const Slot &slot, std::string &why)
{
    Device d{.Where = slot, .Folder = folder, .Identity = IdOf(folder).value_or(FolderId{})};
    auto vendor = ReadHexFile(folder / "vendor");
    auto id = ReadHexFile(folder / "device");
    if (!vendor || !id) {
        why = "cannot parse vendor or device";
        return std::nullopt;
    }
    d.Vendor = *vendor;
    d.Id = *id;
    auto text = ReadAttribute(folder / "resource");
    if (!text) {
        why = "cannot read resource";
        return std::nullopt;
    }
    std::istringstream resource(*text);
    std::string line;
    for (int bar = 0; bar < RegionCount && std::getline(resource, line); ++bar) {
        std::istringstream words(line);
        std::array<uint64_t, 3> fields{};
        for (uint64_t &field : fields) {
            std::string word;
            words >> word;
            const numbers::Result number = numbers::Parse(word, {.Plain = numbers::Base::Hexadecimal});
            if (!number) {
                why = "cannot parse resource line " + std::to_string(bar + 1);
                return std::nullopt;
            }
            field = number.Value;
        }
        const auto [start, end, flags] = fields;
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
        if (std::string_view id = f; f.find('.') == std::string::npos) {
            const auto vendorText = Before(id, ':');
            const auto vendor = vendorText ? HexField(*vendorText, 4) : std::nullopt;
            const auto device = HexField(id, 4);
            if (vendor && device)
                return *vendor == d.Vendor && *device == d.Id;
        }
        auto slot = ParseSlot(f);
        return slot && *slot == d.Where;
    });
}

// libpci, opened with the backend and closed once the names are read. The
// functions are called through pointers of their own declared types (the
// name lookup is variadic).
class Libpci {
public:
    explicit Libpci(const char *soname)
    {
        m_Handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (m_Handle != nullptr && Resolve(Alloc, "pci_alloc") && Resolve(Cleanup, "pci_cleanup") &&
            Resolve(SetNameListPath, "pci_set_name_list_path") && Resolve(LookupName, "pci_lookup_name"))
            return;
        const char *error = dlerror();
        m_Error = error != nullptr ? error : soname;
        if (m_Handle != nullptr)
            dlclose(m_Handle);
        m_Handle = nullptr;
    }
    Libpci(const Libpci &) = delete;
    Libpci &operator=(const Libpci &) = delete;
    Libpci(Libpci &&) = delete;
    Libpci &operator=(Libpci &&) = delete;
    ~Libpci()
    {
        if (m_Handle != nullptr)
            dlclose(m_Handle);
    }

    [[nodiscard]] bool Loaded() const { return m_Handle != nullptr; }
    [[nodiscard]] const std::string &Error() const { return m_Error; }

    decltype(&pci_alloc) Alloc = nullptr;
    decltype(&pci_cleanup) Cleanup = nullptr;
    decltype(&pci_set_name_list_path) SetNameListPath = nullptr;
    decltype(&pci_lookup_name) LookupName = nullptr;

private:
    template <typename F> bool Resolve(F &function, const char *name)
    {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym hands out functions as void *
        function = reinterpret_cast<F>(dlsym(m_Handle, name));
        return function != nullptr;
    }

    void *m_Handle = nullptr;
    std::string m_Error;
};

// libpci's error handler must not return, and its default one ends the
// process; ours jumps back to the lookup that called it instead.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the lookup's way back
thread_local std::jmp_buf *LookupEscape = nullptr;

__attribute__((noreturn, format(printf, 1, 2))) void LibpciError(char *format, ...)
{
    {
        // Its messages name files of our configuration. Scoped: nothing with a
        // destructor may live across the jump below.
        std::array<char, 1024> message{};
        va_list args;
        va_start(args, format);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above; the analyzer loses it on some
        // paths
        std::vsnprintf(message.data(), message.size(), format, args);
        va_end(args);
        Diagnose(0, "libpci", message.data());
    }
    if (LookupEscape != nullptr)
        std::longjmp(*LookupEscape, 1);
    std::abort(); // unreachable: libpci is only called inside Lookup()
}

void LibpciQuiet(char * /*format*/, ...) {}

// Nothing but the call itself sits between setjmp and a longjmp back to it.
const char *GuardedLookup(const Libpci &lib, pci_access *access, char *buffer, int size, int flags,
                          unsigned vendor, unsigned id)
{
    std::jmp_buf escape;
    LookupEscape = &escape;
    const char *name = nullptr;
    if (setjmp(escape) == 0) // NOLINT(cert-err52-cpp): libpci's error handler may not return
        name = lib.LookupName(access, buffer, size, flags, vendor, id);
    LookupEscape = nullptr;
    return name;
}

// Device names from the PCI ID database; numeric ones where libpci cannot be
// loaded.
class Names {
public:
    Names(const std::string &idsFile, const char *libpci) : m_Lib(libpci)
    {
        if (!m_Lib.Loaded()) {
            Diagnose(0, "", "cannot load libpci: " + m_Lib.Error() + "; PCI cards get numeric names");
            return;
        }
        m_Access = m_Lib.Alloc();
        if (m_Access == nullptr)
            return;
        m_Access->error = &LibpciError;
        m_Access->warning = &LibpciQuiet;
        m_Access->debug = &LibpciQuiet;
        if (!idsFile.empty()) {
            m_IdsFile = idsFile;
            m_Lib.SetNameListPath(m_Access, m_IdsFile.data(), 0);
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
            m_Lib.Cleanup(m_Access);
    }

    // "Vendor Device", "Vendor device dddd" or "vvvv:dddd", as the database
    // has them: not yet safe to show.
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
        // Room for the longest names the database format allows, so that
        // libpci never shortens one itself (it would cut bytes, not characters).
        std::array<char, 4096> buffer{};
        const char *name = GuardedLookup(m_Lib, m_Access, buffer.data(), static_cast<int>(buffer.size()),
                                         what | m_Flags, vendor, id);
        if (name == nullptr)
            return std::nullopt;
        return std::string(name);
    }

    Libpci m_Lib;
    pci_access *m_Access = nullptr;
    std::string m_IdsFile;
    int m_Flags = PCI_LOOKUP_NO_NUMBERS;
};

// A device's name and its slot; when too long, the database part is
// shortened so that the slot, which tells devices apart, stays whole.
std::string CardName(const std::string &databaseName, const Slot &slot)
{
    const std::string where = " (" + SlotText(slot) + ")";
    return ShortenUtf8(SanitiseName(databaseName), MaxNameLength - where.size()) + where;
}

// Whether the device answers on its bus: a device that is gone reads all
// ones in its configuration space too, its vendor ID included, before the
// kernel may have noticed. A folder without a readable config file (a
// recorded tree) tells nothing against the device.
bool Answers(const fs::path &folder)
{
    const UniqueFd file(OpenDescriptor((folder / "config").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    std::array<uint8_t, 2> vendor{};
    if (file.Fd() < 0 || pread(file.Fd(), vendor.data(), vendor.size(), 0) != 2)
        return true;
    return vendor != std::array<uint8_t, 2>{0xFF, 0xFF};
}

// Whether a card's device is still the one the backend started with. Gone
// is for good: a device that comes back is another card, which a restart
// finds.
class Presence {
public:
    Presence(fs::path folder, const FolderId &identity) : m_Folder(std::move(folder)), m_Identity(identity) {}

    // Before an access: false once the device is gone, asked of sysfs when
    // PresenceInterval has passed since the last time.
    bool BeforeAccess()
    {
        if (m_Gone.load(std::memory_order_relaxed))
            return false;
        const int64_t now = Now();
        if (now < m_NextCheck.load(std::memory_order_relaxed))
            return true;
        m_NextCheck.store(now + std::chrono::nanoseconds(PresenceInterval).count(),
                          std::memory_order_relaxed);
        return InSysfs();
    }

    // Whether its folder is still the one it had.
    bool InSysfs()
    {
        if (IdOf(m_Folder) == m_Identity)
            return true;
        m_Gone.store(true, std::memory_order_relaxed);
        return false;
    }

    // After a read of all ones, which may be the bus's answer for a device
    // that is gone rather than the register's.
    bool StillThere() { return InSysfs() && Answers(m_Folder); }

private:
    // Nanoseconds of the coarse monotonic clock: a few nanoseconds to read,
    // where the precise one costs as much again as a mapped load; it lags
    // the precise one by a clock tick at most.
    static int64_t Now()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    fs::path m_Folder;
    FolderId m_Identity;
    std::atomic<bool> m_Gone = false;
    std::atomic<int64_t> m_NextCheck = 0; // in Now()'s nanoseconds
};

// Whether an element of type T is all ones.
template <typename T> bool AllOnes(const uint8_t *bytes, int32_t i)
{
    T value{};
    std::memcpy(&value, bytes + static_cast<std::size_t>(i) * sizeof(T), sizeof value);
    return value == static_cast<T>(~T{});
}

// Where a range read may stop holding the device's values: count when its
// last element is not all ones, else its first element of all ones. A device
// that went away answers every read after that with all ones, the last
// one's included, so the last element tells whether to look further: a
// range pays one comparison for the question.
template <typename T> int32_t SuspectFrom(const void *values, int32_t count)
{
    const auto *bytes = static_cast<const uint8_t *>(values);
    if (count == 0 || !AllOnes<T>(bytes, count - 1))
        return count;
    int32_t first = 0;
    while (!AllOnes<T>(bytes, first))
        ++first;
    return first;
}

int32_t SuspectFrom(const void *values, int width, int32_t count)
{
    switch (width) {
    case 1:
        return SuspectFrom<uint8_t>(values, count);
    case 2:
        return SuspectFrom<uint16_t>(values, count);
    default:
        return SuspectFrom<uint32_t>(values, count);
    }
}

struct PciCard {
    Device Dev;
    int Bar = 0;
    std::string Name;
    FileRegion Registers; // the region's resource file
    bool FileAtStart = false;
    std::unique_ptr<Presence> There;
    // The first EACCES of the card's file says what to do about it, once.
    std::unique_ptr<std::once_flag> Refused = std::make_unique<std::once_flag>();
};

// The devices in the sysfs folder, in slot order. Entries that cannot be read
// are left out with a note; `error` is set when the folder cannot be listed.
std::vector<Device> ListDevices(const fs::path &root, std::vector<std::string> &notes, std::error_code &error)
{
    std::vector<Device> devices;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const fs::path &path = it->path();
        auto slot = ParseSlot(path.filename().string());
        std::string why;
        std::optional<Device> device;
        if (!slot)
            why = "not a PCI slot name";
        else
            device = ReadDevice(path, *slot, why);
        if (device)
            devices.push_back(std::move(*device));
        else
            notes.push_back("skipping " + path.string() + ": " + why);
    }
    std::sort(devices.begin(), devices.end(),
              [](const Device &a, const Device &b) { return a.Where < b.Where; });
    return devices;
}

std::string Joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const auto &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

class PciBackend final : public Backend {
public:
    PciBackend(const PciSettings &pci, const FileOps &ops, const char *libpci) : m_Files(ops)
    {
        std::vector<std::string> notes; // about single entries; shown when some cards remain
        std::error_code error;
        std::vector<Device> devices = ListDevices(pci.SysfsRoot, notes, error);
        std::size_t listed = 0;
        std::optional<Names> names; // libpci is loaded for the first card
        for (auto &d : devices) {
            if (!Listed(d, pci.Devices))
                continue;
            ++listed;
            const int bar = ChooseRegion(d, pci.Bar);
            if (bar < 0) {
                if (!pci.Devices.empty())
                    notes.push_back("skipping " + SlotText(d.Where) + ": no such register region");
                continue;
            }
            if (!names)
                names.emplace(pci.IdsFile, libpci);
            std::string name = CardName(names->Of(d.Vendor, d.Id), d.Where);
            const Region &region = d.Regions[static_cast<std::size_t>(bar)];
            FileRegion file{.Path = d.Folder / ("resource" + std::to_string(bar)),
                            .How = region.Io ? FileRegion::Kind::Bytes : FileRegion::Kind::Mapped,
                            .Size = region.Size};
            auto presence = std::make_unique<Presence>(d.Folder, d.Identity);
            std::error_code ignored;
            const bool fileAtStart = fs::exists(file.Path, ignored);
            m_Cards.push_back(PciCard{.Dev = std::move(d),
                                      .Bar = bar,
                                      .Name = std::move(name),
                                      .Registers = std::move(file),
                                      .FileAtStart = fileAtStart,
                                      .There = std::move(presence)});
        }
        if (m_Cards.empty()) {
            Diagnose(error.value(), "", WhyNoCards(pci, error, devices.size(), listed));
            return;
        }
        for (const auto &note : notes)
            Diagnose(0, "", note);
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
        auto &c = m_Cards[static_cast<std::size_t>(card)];
        if (!c.There->BeforeAccess())
            return ENODEV;
        const int error = DeviceError(c, m_Files.Read(c.Registers, static_cast<uint64_t>(offset), value));
        if (error == 0 && value == 0xFF && !c.There->StillThere())
            return ENODEV;
        return error;
    }

    int Write(int32_t card, int32_t offset, uint8_t value) override
    {
        auto &c = m_Cards[static_cast<std::size_t>(card)];
        if (!c.There->BeforeAccess())
            return ENODEV;
        return DeviceError(c, m_Files.Write(c.Registers, static_cast<uint64_t>(offset), value));
    }

    // Each register with one access of its width: a device's 32-bit
    // register may answer a byte access with garbage, or not at all. Of a
    // range read from a device that is gone, the registers before the first
    // that reads all ones count as done.
    int ReadRange(int32_t card, int32_t offset, int width, void *values, int32_t count,
                  int32_t &done) override
    {
        auto &c = m_Cards[static_cast<std::size_t>(card)];
        done = 0;
        if (!c.There->BeforeAccess())
            return ENODEV;
        const int error = DeviceError(
            c, m_Files.ReadRange(c.Registers, static_cast<uint64_t>(offset), width, values, count, done));
        if (const int32_t first = SuspectFrom(values, width, done); first < done && !c.There->StillThere()) {
            done = first;
            return ENODEV;
        }
        return error;
    }

    int WriteRange(int32_t card, int32_t offset, int width, const void *values, int32_t count,
                   int32_t &done) override
    {
        auto &c = m_Cards[static_cast<std::size_t>(card)];
        done = 0;
        if (!c.There->BeforeAccess())
            return ENODEV;
        return DeviceError(
            c, m_Files.WriteRange(c.Registers, static_cast<uint64_t>(offset), width, values, count, done));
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

    // One line that says why the backend has no cards, and what to do.
    static std::string WhyNoCards(const PciSettings &pci, const std::error_code &error, std::size_t devices,
                                  std::size_t listed)
    {
        if (error)
            return "cannot read " + pci.SysfsRoot + ": " + error.message() + "; no PCI cards";
        if (devices == 0)
            return "no readable PCI device in " + pci.SysfsRoot + "; no PCI cards";
        if (listed == 0)
            return "no PCI device matches devices = " + Joined(pci.Devices) +
                   " in [pci]; lspci -nn shows the ids and slots";
        const std::string which = pci.Devices.empty() ? "no PCI device" : "no listed PCI device";
        if (pci.Bar >= 0)
            return which + " has region " + std::to_string(pci.Bar) + "; choose another bar in [pci]";
        if (pci.Devices.empty())
            return "no PCI device has an I/O-port region; list devices and a region in [pci]";
        return "no listed PCI device has an I/O-port region; choose a memory region with bar in [pci]";
    }

    // A resource file that the device did not have at start, or a memory
    // region that the kernel cannot map (ENODEV from mmap), is a region this
    // machine does not let us reach (ENXIO). Without the folder the device
    // went away (ENODEV); so it is going away when the file it had is gone,
    // which the kernel removes before the folder.
    static int DeviceError(const PciCard &card, int error)
    {
        if (error == EACCES)
            std::call_once(*card.Refused, [&card] {
                Diagnose(EACCES, card.Registers.Path,
                         "this user may not open it: give the device's files to a group with a udev rule, "
                         "or run as root (cardlnk.conf(5))");
            });
        const bool mapped = card.Registers.How == FileRegion::Kind::Mapped;
        if (error != ENOENT && !(error == ENODEV && mapped))
            return error;
        if (!card.There->InSysfs())
            return ENODEV;
        std::error_code ignored;
        return card.FileAtStart && !fs::exists(card.Registers.Path, ignored) ? ENODEV : ENXIO;
    }

    FilePool m_Files;
    std::vector<PciCard> m_Cards;
};

} // namespace

bool PciSettings::Owns(std::string_view section) const
{
    return section == "pci";
}

namespace {

// The keys of the [pci] section.
constexpr std::array PciKeys{
    KeyRow<PciSettings>{"sysfs",
                        [](PciSettings &pci, std::string_view value) {
                            pci.SysfsRoot = value;
                            return std::string();
                        },
                        "/sys/bus/pci/devices", "the folder of the PCI devices"},
    KeyRow<PciSettings>{"ids",
                        [](PciSettings &pci, std::string_view value) {
                            pci.IdsFile = value;
                            return std::string();
                        },
                        "", "the PCI ID database for device names; libpci's own when empty"},
    KeyRow<PciSettings>{"devices",
                        [](PciSettings &pci, std::string_view value) {
                            for (auto word : Words(value))
                                pci.Devices.emplace_back(word);
                            return std::string();
                        },
                        "", "vendor:device ids or slots of the cards; every device with a region when empty"},
    KeyRow<PciSettings>{"bar",
                        [](PciSettings &pci, std::string_view value) {
                            uint64_t number = 0;
                            if (!ParseUnsigned(value, 5, number))
                                return NumberError("bar must be a region number from 0 to 5", value);
                            pci.Bar = static_cast<int>(number);
                            return std::string();
                        },
                        "", "the region that holds the registers; the first I/O-port region when empty"},
};

} // namespace

std::string PciSettings::Key(std::string_view section, std::string_view key, std::string_view value)
{
    return SetKey(PciKeys, *this, section, key, value);
}

std::vector<KeyDoc> PciSettings::Keys() const
{
    std::vector<KeyDoc> docs;
    DocumentKeys(docs, "pci", PciKeys);
    return docs;
}

std::unique_ptr<Backend> MakePciBackend(const PciSettings &settings, const FileOps &ops, const char *libpci)
{
    return std::make_unique<PciBackend>(settings, ops, libpci);
}

std::unique_ptr<Settings> NewPciSettings()
{
    return std::make_unique<PciSettings>();
}

// Paths in the file are taken from its folder, as every backend's are.
std::unique_ptr<Backend> PciSettings::Make(const DriverSettings &driver) const
{
    PciSettings pci;
    pci.SysfsRoot = driver.PathFromFile(SysfsRoot);
    pci.IdsFile = driver.PathFromFile(IdsFile);
    pci.Devices = Devices;
    pci.Bar = Bar;
    return MakePciBackend(pci, SystemFileOps());
}

} // namespace cardlnk
