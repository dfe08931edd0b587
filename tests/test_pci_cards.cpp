// The PCI backend over a fake sysfs tree that each test builds in a
// temporary folder: enumeration order, filters, names, register access
// through the resource files, bounds and the errors a real system gives.
#include "backend.h"
#include "config.h"
#include "pci.h"

#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

struct Counts {
    int Opens = 0, Reads = 0, Writes = 0;
    int OpenError = 0; // nonzero: open fails with it
    bool ShortTransfer = false;
};
Counts g_Counts; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): the fault injector's state

FileOps CountingOps()
{
    return {
        [](const char *path, int flags) {
            ++g_Counts.Opens;
            if (g_Counts.OpenError != 0) {
                errno = g_Counts.OpenError;
                return -1;
            }
            return SystemFileOps().Open(path, flags);
        },
        [](int fd, void *buffer, size_t count, off_t offset) -> ssize_t {
            ++g_Counts.Reads;
            return g_Counts.ShortTransfer ? 0 : pread(fd, buffer, count, offset);
        },
        [](int fd, const void *buffer, size_t count, off_t offset) -> ssize_t {
            ++g_Counts.Writes;
            return g_Counts.ShortTransfer ? 0 : pwrite(fd, buffer, count, offset);
        },
    };
}

class PciBackendTest : public FolderTest {
protected:
    PciBackendTest() : FolderTest("cardlnk-sysfs") {}

    void SetUp() override
    {
        g_Counts = {};
        fs::create_directories(m_Root / "devices");
        Write(m_Root / "pci.ids", "# test database\n"
                                  "1234  Acme Corp.\n"
                                  "\t5678  PIO-48\n"
                                  "8086  Intel Corporation\n");
        // An I/O card in slot 03:00.0 with a 32-byte I/O region in BAR 0 and memory in BAR 2.
        Device("0000:03:00.0", "0x1234", "0x5678",
               {"0x000000000000e000 0x000000000000e01f 0x0000000000040101",
                "0x0000000000000000 0x0000000000000000 0x0000000000000000",
                "0x00000000fe000000 0x00000000fe000fff 0x0000000000040200"});
        Fill(m_Root / "devices/0000:03:00.0/resource0", 32);
        Fill(m_Root / "devices/0000:03:00.0/resource2", 4096);
        // Known vendor, unknown device; its I/O region is BAR 4 of 8 bytes.
        Device(
            "0000:00:1f.3", "0x8086", "0xabcd",
            {"0 0 0", "0 0 0", "0 0 0", "0 0 0", "0x000000000000f000 0x000000000000f007 0x0000000000040101"});
        Fill(m_Root / "devices/0000:00:1f.3/resource4", 8);
        // Unknown vendor, in another domain, with an I/O region.
        Device("0001:00:00.0", "0x1af4", "0x0001", {"0x1000 0x100f 0x101"});
        Fill(m_Root / "devices/0001:00:00.0/resource0", 16);
        // Memory only: not a card by default.
        Device("0000:00:02.0", "0x8086", "0x1234", {"0xfd000000 0xfdffffff 0x40200"});
        // Malformed entries, skipped with a line on stderr.
        Device("0000:0a:00.0", "banana", "0x0001", {"0x1000 0x100f 0x101"});
        fs::create_directories(m_Root / "devices/not-a-slot");
    }

    static void Write(const fs::path &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    static void Fill(const fs::path &path, std::size_t size) { Write(path, std::string(size, '\0')); }

    void Device(const std::string &slot, const std::string &vendor, const std::string &device,
                const std::vector<std::string> &resource)
    {
        const fs::path folder = m_Root / "devices" / slot;
        fs::create_directories(folder);
        Write(folder / "vendor", vendor + "\n");
        Write(folder / "device", device + "\n");
        Write(folder / "class", "0x118000\n");
        std::string lines;
        for (const auto &line : resource)
            lines += line + "\n";
        Write(folder / "resource", lines);
    }

    [[nodiscard]] std::unique_ptr<PciSettings> PciConfig() const
    {
        auto pci = std::make_unique<PciSettings>();
        pci->SysfsRoot = m_Root / "devices";
        pci->IdsFile = m_Root / "pci.ids";
        return pci;
    }

    static std::unique_ptr<Backend> Open(const std::unique_ptr<PciSettings> &pci)
    {
        return MakePciBackend(*pci, CountingOps());
    }

    static std::string NameOf(Backend &backend, int32_t card)
    {
        CardInfo info;
        EXPECT_EQ(backend.Query(card, info), 0);
        return info.Name;
    }

    static uint8_t ByteOf(const fs::path &file, std::size_t offset)
    {
        std::ifstream in(file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<uint8_t>(in.get());
    }
};

// Test tables name their rows, in test names and in failures.
template <typename Row> std::string RowName(const testing::TestParamInfo<Row> &info)
{
    return info.param.Name;
}

template <typename Row>
requires requires(const Row &row)
{
    row.Name;
}
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.Name;
}

TEST_F(PciBackendTest, CardsInSlotOrderWithNamesAndFallbacks)
{
    testing::internal::CaptureStderr();
    auto backend = Open(PciConfig());
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(backend->Count(), 3);
    EXPECT_EQ(NameOf(*backend, 0), "Intel Corporation device abcd (0000:00:1f.3)");
    EXPECT_EQ(NameOf(*backend, 1), "Acme Corp. PIO-48 (0000:03:00.0)");
    EXPECT_EQ(NameOf(*backend, 2), "1af4:0001 (0001:00:00.0)");
    CardInfo info;
    backend->Query(1, info);
    EXPECT_EQ(info.DeviceId, 0x12345678U);

    EXPECT_NE(err.find("skipping " + (m_Root / "devices/0000:0a:00.0").string()), std::string::npos) << err;
    EXPECT_NE(err.find("not-a-slot: not a PCI slot name"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(PciBackendTest, FiltersByIdOrSlot)
{
    auto config = PciConfig();
    config->Devices = {"1af4:0001", "0000:03:00.0"};
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), 2);
    EXPECT_EQ(NameOf(*backend, 0), "Acme Corp. PIO-48 (0000:03:00.0)");
    EXPECT_EQ(NameOf(*backend, 1), "1af4:0001 (0001:00:00.0)");
}

TEST_F(PciBackendTest, IoRegionRoundTripThroughResourceFile)
{
    auto backend = Open(PciConfig());
    const fs::path file = m_Root / "devices/0000:03:00.0/resource0";
    ASSERT_EQ(backend->Write(1, 3, 0x5A), 0);
    EXPECT_EQ(ByteOf(file, 3), 0x5A);
    uint8_t value = 0;
    ASSERT_EQ(backend->Read(1, 3, value), 0);
    EXPECT_EQ(value, 0x5A);
    // One byte per access and no hidden read around the write.
    EXPECT_EQ(g_Counts.Writes, 1);
    EXPECT_EQ(g_Counts.Reads, 1);
}

TEST_F(PciBackendTest, OffsetOutsideRegionTouchesNothing)
{
    auto backend = Open(PciConfig());
    uint8_t value = 0;
    EXPECT_EQ(backend->Registers(0), 8U);
    EXPECT_EQ(backend->Read(0, 8, value), EINVAL); // BAR 4 has 8 bytes
    EXPECT_EQ(backend->Write(0, -1, 1), EINVAL);
    EXPECT_EQ(backend->Read(1, 32, value), EINVAL);
    EXPECT_EQ(g_Counts.Opens + g_Counts.Reads + g_Counts.Writes, 0);
    EXPECT_EQ(backend->Read(0, 7, value), 0);
}

TEST_F(PciBackendTest, MemoryRegionThroughMmap)
{
    auto config = PciConfig();
    config->Devices = {"1234:5678"};
    config->Bar = 2;
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), 1);
    ASSERT_EQ(backend->Write(0, 4095, 0xC3), 0);
    uint8_t value = 0;
    ASSERT_EQ(backend->Read(0, 4095, value), 0);
    EXPECT_EQ(value, 0xC3);
    EXPECT_EQ(g_Counts.Reads + g_Counts.Writes, 0); // through the mapping, not pread/pwrite
    backend.reset();                                // unmaps
    EXPECT_EQ(ByteOf(m_Root / "devices/0000:03:00.0/resource2", 4095), 0xC3);
}

TEST_F(PciBackendTest, ListedDeviceWithoutChosenRegionNotedBesideOtherCards)
{
    auto config = PciConfig();
    config->Devices = {"0000:00:1f.3", "0000:03:00.0"};
    config->Bar = 2;
    testing::internal::CaptureStderr();
    auto backend = Open(config);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend->Count(), 1);
    EXPECT_NE(err.find("skipping 0000:00:1f.3: no such register region"), std::string::npos) << err;
}

TEST_F(PciBackendTest, ErrorsKeepTheirCause)
{
    auto backend = Open(PciConfig());
    uint8_t value = 0;
    g_Counts.OpenError = EACCES;
    EXPECT_EQ(backend->Read(1, 0, value), EACCES);
    g_Counts.OpenError = EPERM; // kernel lockdown
    EXPECT_EQ(backend->Write(1, 0, 1), EPERM);
    g_Counts.OpenError = 0;
    g_Counts.ShortTransfer = true;
    EXPECT_EQ(backend->Read(1, 0, value), EIO);
    EXPECT_EQ(backend->Write(1, 0, 1), EIO);
}

// A memory region whose resource file holds less than the region, from the
// start or after the first access: accesses past what the file holds fail
// with EIO instead of killing the process with SIGBUS.
struct ShortFile {
    const char *Name;
    std::size_t InitialSize; // of the resource file; the region has 4096 bytes
    long ShrinkTo;           // after a first access at offset 0; negative: never
    uint32_t Offset;
    int Expected;
};

class PciShortMemoryRegion : public PciBackendTest, public testing::WithParamInterface<ShortFile> {};

TEST_P(PciShortMemoryRegion, AccessPastFileFailsWithEio)
{
    const auto &row = GetParam();
    const fs::path file = m_Root / "devices/0000:03:00.0/resource2";
    Fill(file, row.InitialSize);
    auto config = PciConfig();
    config->Devices = {"1234:5678"};
    config->Bar = 2;
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), 1);
    ASSERT_EQ(backend->Registers(0), 4096U);
    uint8_t value = 0;
    if (row.ShrinkTo >= 0) {
        ASSERT_EQ(backend->Read(0, 0, value), 0); // maps the whole file
        fs::resize_file(file, static_cast<uintmax_t>(row.ShrinkTo));
    }
    EXPECT_EQ(backend->Read(0, static_cast<int32_t>(row.Offset), value), row.Expected);
    EXPECT_EQ(backend->Write(0, static_cast<int32_t>(row.Offset), 0x77), row.Expected);
}

INSTANTIATE_TEST_SUITE_P(Pci, PciShortMemoryRegion,
                         testing::Values(ShortFile{"ShortLastByteHeld", 100, -1, 99, 0},
                                         ShortFile{"ShortFirstByteMissing", 100, -1, 100, EIO},
                                         ShortFile{"ShortRegionEnd", 100, -1, 4095, EIO},
                                         ShortFile{"EmptyFile", 0, -1, 0, EIO},
                                         ShortFile{"ShrunkStillHeld", 4096, 10, 9, 0},
                                         ShortFile{"ShrunkPastEnd", 4096, 10, 4000, EIO},
                                         ShortFile{"ShrunkToNothing", 4096, 0, 0, EIO}),
                         RowName<ShortFile>);

// A device removed while its region is open, the mapping or the descriptor
// kept: no access goes on succeeding past a bounded time, and a read of all
// ones (what the bus answers for a card that is gone) is not a value unless
// the device is still there. A device that comes back under the same slot
// is another one.
struct Removal {
    const char *Name;
    int Bar;        // 0: the I/O-port region, 2: the memory region
    char Fill;      // what the region reads once the device is gone
    bool ComesBack; // a folder of the same name takes its place
    bool AtOnce;    // the first read after the removal fails
};

class PciRemoved : public PciBackendTest, public testing::WithParamInterface<Removal> {};

TEST_P(PciRemoved, EveryAccessFailsWithEnodev)
{
    const auto &row = GetParam();
    const fs::path folder = m_Root / "devices/0000:03:00.0";
    auto config = PciConfig();
    config->Devices = {"0000:03:00.0"};
    config->Bar = row.Bar;
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), 1);
    uint8_t value = 0;
    ASSERT_EQ(backend->Read(0, 0, value), 0); // opens and maps the region
    const std::string region = "resource" + std::to_string(row.Bar);
    Write(folder / region, std::string(row.Bar == 0 ? 32 : 4096, row.Fill)); // in place: still mapped
    // Moved away, not deleted: the open file stays readable, as a mapping does.
    fs::rename(folder, m_Root / "gone");
    if (row.ComesBack) {
        fs::create_directories(folder);
        fs::copy(m_Root / "gone", folder, fs::copy_options::recursive);
    }
    int first = backend->Read(0, 0, value);
    if (row.AtOnce) {
        EXPECT_EQ(first, ENODEV);
    }
    // The library's bound is milliseconds; seconds here leave a loaded machine room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (first == 0 && std::chrono::steady_clock::now() < deadline)
        first = backend->Read(0, 0, value);
    ASSERT_EQ(first, ENODEV) << "the removed device is still read";
    std::array<uint32_t, 2> values{};
    int32_t done = -1;
    EXPECT_EQ(backend->Write(0, 0, 1), ENODEV);
    EXPECT_EQ(backend->ReadRange(0, 0, 4, values.data(), 2, done), ENODEV);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(backend->WriteRange(0, 0, 4, values.data(), 2, done), ENODEV);
    uint32_t old = 0;
    EXPECT_EQ(backend->Modify(0, 0, 1, 1, 1, old), ENODEV);
}

INSTANTIATE_TEST_SUITE_P(Pci, PciRemoved,
                         testing::Values(Removal{"MemoryReadsZeros", 2, '\0', false, false},
                                         Removal{"MemoryReadsAllOnes", 2, '\xff', false, true},
                                         Removal{"MemoryDeviceBackInItsSlot", 2, '\0', true, false},
                                         Removal{"MemoryAllOnesDeviceBack", 2, '\xff', true, true},
                                         Removal{"IoReadsZeros", 0, '\0', false, false},
                                         Removal{"IoReadsAllOnes", 0, '\xff', false, true}),
                         RowName<Removal>);

// Registers that read all ones on a device that is there are values; while
// its configuration space reads all ones too, the device does not answer on
// its bus, and its registers' all ones are not values either, until it
// answers again. A range whose last register reads all ones counts those
// before the first all ones; one whose last register is not was answered.
TEST_F(PciBackendTest, AllOnesAreValuesWhileTheDeviceAnswers)
{
    const fs::path folder = m_Root / "devices/0000:03:00.0";
    Write(folder / "resource2", std::string(8, '\x12') + std::string(8, '\xff') + std::string(4080, '\x12'));
    Write(folder / "config", "\x34\x12\x78\x56");
    auto config = PciConfig();
    config->Devices = {"0000:03:00.0"};
    config->Bar = 2;
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), 1);
    uint8_t value = 0;
    EXPECT_EQ(backend->Read(0, 8, value), 0);
    EXPECT_EQ(value, 0xFF);
    std::array<uint16_t, 8> values{};
    int32_t done = 0;
    EXPECT_EQ(backend->ReadRange(0, 0, 2, values.data(), 8, done), 0);
    EXPECT_EQ(done, 8);
    EXPECT_EQ(values[4], 0xFFFF);

    Write(folder / "config", "\xff\xff\xff\xff");
    EXPECT_EQ(backend->Read(0, 8, value), ENODEV);
    EXPECT_EQ(backend->Read(0, 0, value), 0) << "a value that is not all ones is the device's";
    EXPECT_EQ(backend->ReadRange(0, 0, 2, values.data(), 8, done), ENODEV);
    EXPECT_EQ(done, 4);
    std::array<uint32_t, 3> words{};
    EXPECT_EQ(backend->ReadRange(0, 0, 4, words.data(), 3, done), ENODEV);
    EXPECT_EQ(done, 2);
    std::array<uint16_t, 12> longer{};
    EXPECT_EQ(backend->ReadRange(0, 0, 2, longer.data(), 12, done), 0)
        << "the device answered its last register";
    EXPECT_EQ(done, 12);

    Write(folder / "config", "\x34\x12\x78\x56");
    EXPECT_EQ(backend->Read(0, 8, value), 0);
    EXPECT_EQ(value, 0xFF);
}

// The soft limit on open files while a test runs.
class FileLimit {
public:
    explicit FileLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &m_Saved);
        rlimit lowered = m_Saved;
        lowered.rlim_cur = std::min(soft, m_Saved.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    FileLimit(const FileLimit &) = delete;
    FileLimit &operator=(const FileLimit &) = delete;
    FileLimit(FileLimit &&) = delete;
    FileLimit &operator=(FileLimit &&) = delete;
    ~FileLimit() { setrlimit(RLIMIT_NOFILE, &m_Saved); }

private:
    rlimit m_Saved{};
};

// Thousands of devices under a limit of 512 open files: every card can be
// read and written, and descriptors are left for the program afterwards.
struct ManyCards {
    const char *Name;
    int Bar; // -1: the I/O-port region
};

class PciManyDevices : public PciBackendTest, public testing::WithParamInterface<ManyCards> {};

TEST_P(PciManyDevices, EveryCardReachableWithoutRunningOutOfDescriptors)
{
    constexpr int Devices = 2000;
    const fs::path root = m_Root / "many";
    for (int i = 0; i < Devices; ++i) {
        std::array<char, 16> slot{};
        std::snprintf(slot.data(), slot.size(), "0000:%02x:%02x.%x", i / 256, (i / 8) % 32, i % 8);
        const fs::path folder = root / slot.data();
        fs::create_directories(folder);
        Write(folder / "vendor", "0x1234\n");
        Write(folder / "device", "0x5678\n");
        Write(folder / "resource", "0xe000 0xe003 0x101\n0 0 0\n0xfe000000 0xfe000fff 0x40200\n");
        Fill(folder / "resource0", 4);
        Fill(folder / "resource2", 4096);
    }
    auto config = PciConfig();
    config->SysfsRoot = root;
    config->Bar = GetParam().Bar;
    const FileLimit limit(512);
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), Devices);
    int failures = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t card = 0; card < Devices; ++card) {
            uint8_t value = 0;
            failures += backend->Write(card, 3, static_cast<uint8_t>(card)) != 0;
            failures += backend->Read(card, 3, value) != 0 || value != static_cast<uint8_t>(card);
        }
    }
    EXPECT_EQ(failures, 0);
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "no descriptor left";
    if (fd >= 0)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Pci, PciManyDevices,
                         testing::Values(ManyCards{"IoPortRegions", -1}, ManyCards{"MemoryRegions", 2}),
                         RowName<ManyCards>);

// A failure keeps its cause: a device gone is ENODEV, and so is one going
// away, whose resource file the kernel removes before its folder; a region
// whose resource file the device never had, or that the kernel cannot map,
// while the device is there, is ENXIO.
struct Unreachable {
    const char *Name;
    int Bar;
    const char *Removed; // under the devices folder
    bool FifoInstead;    // a file that cannot be mapped takes its place
    int Expected;
    bool BeforeStart = false; // removed before the backend starts
};

class PciUnreachable : public PciBackendTest, public testing::WithParamInterface<Unreachable> {};

TEST_P(PciUnreachable, ErrorTellsWhatIsMissing)
{
    const auto &row = GetParam();
    auto config = PciConfig();
    config->Devices = {"0000:03:00.0"};
    config->Bar = row.Bar;
    const fs::path removed = m_Root / "devices" / row.Removed;
    if (row.BeforeStart)
        fs::remove_all(removed);
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), 1);
    fs::remove_all(removed);
    if (row.FifoInstead) {
        ASSERT_EQ(mkfifo(removed.c_str(), 0600), 0);
    }
    uint8_t value = 0;
    EXPECT_EQ(backend->Read(0, 0, value), row.Expected);
    EXPECT_EQ(backend->Write(0, 0, 1), row.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pci, PciUnreachable,
    testing::Values(Unreachable{"IoDeviceGone", 0, "0000:03:00.0", false, ENODEV},
                    Unreachable{"MemoryDeviceGone", 2, "0000:03:00.0", false, ENODEV},
                    Unreachable{"IoResourceFileMissing", 0, "0000:03:00.0/resource0", false, ENXIO, true},
                    Unreachable{"MemoryResourceFileMissing", 2, "0000:03:00.0/resource2", false, ENXIO, true},
                    Unreachable{"IoDeviceGoingAway", 0, "0000:03:00.0/resource0", false, ENODEV},
                    Unreachable{"MemoryDeviceGoingAway", 2, "0000:03:00.0/resource2", false, ENODEV},
                    Unreachable{"MemoryRegionNotMappable", 2, "0000:03:00.0/resource2", true, ENXIO}),
    RowName<Unreachable>);

// A backend that ends up without cards says why in exactly one line.
struct NoCards {
    const char *Name;
    const char *Root; // under the test folder
    std::vector<std::string> Devices;
    int Bar;
    std::string Line; // @ stands for the test folder
};

class PciNoCards : public PciBackendTest, public testing::WithParamInterface<NoCards> {};

TEST_P(PciNoCards, OneLineSaysWhy)
{
    const auto &row = GetParam();
    fs::create_directories(m_Root / "empty");
    fs::create_directories(m_Root / "memonly");
    fs::copy(m_Root / "devices/0000:00:02.0", m_Root / "memonly/0000:00:02.0");
    fs::create_directories(m_Root / "broken/not-a-slot");
    fs::copy(m_Root / "devices/0000:0a:00.0", m_Root / "broken/0000:0a:00.0");
    auto config = PciConfig();
    config->SysfsRoot = m_Root / row.Root;
    config->Devices = row.Devices;
    config->Bar = row.Bar;
    testing::internal::CaptureStderr();
    auto backend = Open(config);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend->Count(), 0);
    std::string expected = "cardlnk: " + row.Line + "\n";
    if (auto at = expected.find('@'); at != std::string::npos)
        expected.replace(at, 1, m_Root.string());
    EXPECT_EQ(err, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pci, PciNoCards,
    testing::Values(
        NoCards{"SysfsMissing",
                "nowhere",
                {},
                -1,
                "cannot read @/nowhere: No such file or directory; no PCI cards"},
        NoCards{"SysfsNotAFolder", "pci.ids", {}, -1, "cannot read @/pci.ids: Not a directory; no PCI cards"},
        NoCards{"SysfsEmpty", "empty", {}, -1, "no readable PCI device in @/empty; no PCI cards"},
        NoCards{"OnlyBrokenEntries", "broken", {}, -1, "no readable PCI device in @/broken; no PCI cards"},
        NoCards{"NoDeviceMatches",
                "devices",
                {"dead:beef", "0000:09:00.0"},
                -1,
                "no PCI device matches devices = dead:beef 0000:09:00.0 in [pci]; lspci -nn shows the ids "
                "and slots"},
        NoCards{"NoIoRegion",
                "memonly",
                {},
                -1,
                "no PCI device has an I/O-port region; list devices and a region in [pci]"},
        NoCards{"ListedWithoutIoRegion",
                "devices",
                {"8086:1234"},
                -1,
                "no listed PCI device has an I/O-port region; choose a memory region with bar in [pci]"},
        NoCards{"BarOnNone", "devices", {}, 5, "no PCI device has region 5; choose another bar in [pci]"},
        NoCards{"ListedBarOnNone",
                "devices",
                {"0000:00:1f.3"},
                1,
                "no listed PCI device has region 1; choose another bar in [pci]"}),
    RowName<NoCards>);

// Names from the PCI ID database are made safe, and when one is too long its
// database part is shortened, never the slot at its end.
struct DatabaseName {
    const char *Name;
    std::string Vendor, Device; // as pci.ids has them
    std::string Expected;       // card 1, in slot 0000:03:00.0
};

class PciNames : public PciBackendTest, public testing::WithParamInterface<DatabaseName> {};

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

TEST_P(PciNames, SafeAndSlotKept)
{
    const auto &row = GetParam();
    Write(m_Root / "pci.ids", "1234  " + row.Vendor + "\n\t5678  " + row.Device + "\n");
    auto backend = Open(PciConfig());
    const std::string name = NameOf(*backend, 1);
    EXPECT_EQ(name, row.Expected);
    EXPECT_LE(name.size(), MaxNameLength);
}

const std::string Slot = " (0000:03:00.0)";

INSTANTIATE_TEST_SUITE_P(
    Pci, PciNames,
    testing::Values(DatabaseName{"EscapeSequence", "Evil\x1B[2J\x1B]0;x\x07 Corp", "Card",
                                 "Evil" + R + "[2J" + R + "]0;x" + R + " Corp Card" + Slot},
                    DatabaseName{"RightToLeftOverride", "Acme",
                                 "PIO\xE2\x80\xAE"
                                 "84",
                                 "Acme PIO" + R + "84" + Slot},
                    DatabaseName{"C1AndDel",
                                 "A\xC2\x9B"
                                 "cme\x7F",
                                 "\x9B"
                                 "PIO",
                                 "A" + R + "cme" + R + " " + R + "PIO" + Slot},
                    DatabaseName{"InvalidUtf8", "Acme \xFF\xC0\xAF", "PIO \xE2\x82",
                                 "Acme " + R + R + R + " PIO " + R + Slot},
                    DatabaseName{"LongDatabasePartShortened", std::string(200, 'V'), std::string(200, 'D'),
                                 std::string(200, 'V') + " " +
                                     std::string(MaxNameLength - Slot.size() - 201, 'D') + Slot},
                    DatabaseName{"CutBeforeMultiByteCharacter", std::string(243, 'V'),
                                 "\xE2\x82\xAC\xE2\x82\xAC", std::string(243, 'V') + " " + Slot}),
    RowName<DatabaseName>);

// Without libpci the cards get numeric names, said once on stderr.
struct MissingLibrary {
    const char *Name;
    const char *Library;
};

class PciWithoutLibpci : public PciBackendTest, public testing::WithParamInterface<MissingLibrary> {};

TEST_P(PciWithoutLibpci, NumericNamesAndOneLine)
{
    testing::internal::CaptureStderr();
    auto backend = MakePciBackend(*PciConfig(), CountingOps(), GetParam().Library);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(backend->Count(), 3);
    EXPECT_EQ(NameOf(*backend, 1), "1234:5678 (0000:03:00.0)");
    EXPECT_EQ(NameOf(*backend, 0), "8086:abcd (0000:00:1f.3)");
    const auto line = err.find("cardlnk: cannot load libpci: ");
    ASSERT_NE(line, std::string::npos) << err;
    const auto end = err.find('\n', line);
    EXPECT_TRUE(err.substr(0, end).ends_with("; PCI cards get numeric names")) << err;
    EXPECT_EQ(err.find("libpci", end), std::string::npos) << "said more than once: " << err;
}

INSTANTIATE_TEST_SUITE_P(Pci, PciWithoutLibpci,
                         testing::Values(MissingLibrary{"NotInstalled", "libcardlnk-no-such-library.so.0"},
                                         MissingLibrary{"WithoutItsFunctions", "libm.so.6"}),
                         RowName<MissingLibrary>);

// libpci is loaded to read the names and let go once they are read.
TEST_F(PciBackendTest, LibpciLoadedOnlyWhileNamesAreRead)
{
    EXPECT_EQ(dlopen(LibpciName, RTLD_NOW | RTLD_NOLOAD), nullptr);
    auto backend = Open(PciConfig());
    EXPECT_EQ(NameOf(*backend, 1), "Acme Corp. PIO-48 (0000:03:00.0)");
    EXPECT_EQ(dlopen(LibpciName, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// A FIFO or a device where a sysfs attribute is expected is skipped at once.
TEST_F(PciBackendTest, FifoOrDeviceAttributeDoesNotBlock)
{
    fs::remove(m_Root / "devices/0000:03:00.0/vendor");
    ASSERT_EQ(mkfifo((m_Root / "devices/0000:03:00.0/vendor").c_str(), 0600), 0);
    fs::remove(m_Root / "devices/0001:00:00.0/resource");
    fs::create_symlink("/dev/zero", m_Root / "devices/0001:00:00.0/resource");
    testing::internal::CaptureStderr();
    auto backend = Open(PciConfig());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(backend->Count(), 1);
    EXPECT_EQ(NameOf(*backend, 0), "Intel Corporation device abcd (0000:00:1f.3)");
    EXPECT_NE(err.find("0000:03:00.0: cannot parse vendor or device"), std::string::npos) << err;
    EXPECT_NE(err.find("0001:00:00.0: cannot read resource"), std::string::npos) << err;
}

} // namespace
