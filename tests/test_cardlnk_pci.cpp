// The PCI backend over a fake sysfs tree that each test builds in a
// temporary folder: enumeration order, filters, names, register access
// through the resource files, bounds and the errors a real system gives.
#include "backend.h"
#include "config.h"
#include "pci.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

struct Counts {
    int Opens = 0, Reads = 0, Writes = 0;
    int OpenError = 0; // nonzero: open fails with it
    // Makes reads and writes report 0 bytes moved without touching the file.
    bool ShortTransfer = false;
};
// The functions in CountingOps capture nothing, so they share their counters and faults with the
// tests through this object.
Counts g_Counts; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): the fault injector's state

// File operations that count their calls and then either fail as told or do the real work on the
// fake tree.
FileOps CountingOps()
{
    return {
        [](const char *path, int flags) {
            // Counted before the fault is considered, so a failed open counts too.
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

class PciBackendTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The object outlives a test, so counts and faults left by the one before must be cleared.
        g_Counts = {};
        // The process number and the test name keep tests that run at the same time out of each
        // other's folders.
        m_Root = fs::temp_directory_path() / ("cardlnk-sysfs-" + std::to_string(getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Root);
        fs::create_directories(m_Root / "devices");
        // Devices are indented with a tab below their vendor. Vendor 8086 has none here, which
        // gives the fallback name with the bare device number.
        Write(m_Root / "pci.ids", "# test database\n"
                                  "1234  Acme Corp.\n"
                                  "\t5678  PIO-48\n"
                                  "8086  Intel Corporation\n");
        // An I/O card in slot 03:00.0 with a 32-byte I/O region in BAR 0 and memory in BAR 2.
        Device("0000:03:00.0", "0x1234", "0x5678",
               {"0x000000000000e000 0x000000000000e01f 0x0000000000040101",
                "0x0000000000000000 0x0000000000000000 0x0000000000000000",
                "0x00000000fe000000 0x00000000fe000fff 0x0000000000040200"});
        // As long as the region's line says: 0xe01f - 0xe000 + 1 = 32 bytes.
        Fill(m_Root / "devices/0000:03:00.0/resource0", 32);
        // The file must really have the full length, because touching a mapped page beyond the end
        // of a file raises SIGBUS.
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

    void TearDown() override { fs::remove_all(m_Root); }

    // The folder must exist already, since a stream does not create it. The temporary closes at
    // the end of the statement, so the text is complete for the next reader.
    static void Write(const fs::path &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    static void Fill(const fs::path &path, std::size_t size) { Write(path, std::string(size, '\0')); }

    // Writes the attribute files of one slot. The position of a line in resource is the number of
    // its region, so "0 0 0" lines hold the place of empty ones. The resourceN files that carry
    // the registers are made separately with Fill.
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

    // Several tests pass a temporary, so the settings are gone once this returns and the backend
    // must not refer to them later.
    static std::unique_ptr<Backend> Open(const std::unique_ptr<PciSettings> &pci)
    {
        return MakePciBackend(*pci, CountingOps());
    }

    static std::string NameOf(Backend &backend, int32_t card)
    {
        CardInfo info;
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(backend.Query(card, info), 0);
        return info.Name;
    }

    // Reads the file itself, past the backend and its counters. Beyond the end get() returns EOF,
    // which the cast turns into 0xFF.
    static uint8_t ByteOf(const fs::path &file, std::size_t offset)
    {
        std::ifstream in(file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<uint8_t>(in.get());
    }

    fs::path m_Root;
};

TEST_F(PciBackendTest, CardsInSlotOrderWithNamesAndFallbacks)
{
    testing::internal::CaptureStderr();
    auto backend = Open(PciConfig());
    const std::string err = testing::internal::GetCapturedStderr();

    // Three of six folders: the memory-only device is left out silently, and the two malformed
    // entries cost a line each on stderr.
    ASSERT_EQ(backend->Count(), 3);
    // The order is by slot with the domain first, not by creation: 0000:03:00.0 was made first and
    // is card 1, and 0001:00:00.0 comes last although its bus is 00.
    EXPECT_EQ(NameOf(*backend, 0), "Intel Corporation device abcd (0000:00:1f.3)");
    EXPECT_EQ(NameOf(*backend, 1), "Acme Corp. PIO-48 (0000:03:00.0)");
    EXPECT_EQ(NameOf(*backend, 2), "1af4:0001 (0001:00:00.0)");
    CardInfo info;
    backend->Query(1, info);
    // The vendor is in the upper 16 bits and the device in the lower.
    EXPECT_EQ(info.DeviceId, 0x12345678U);

    EXPECT_NE(err.find("skipping " + (m_Root / "devices/0000:0a:00.0").string()), std::string::npos) << err;
    EXPECT_NE(err.find("not-a-slot: not a PCI slot name"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(PciBackendTest, FiltersByIdOrSlot)
{
    auto config = PciConfig();
    // Listed against the slot order on purpose of the check: the list chooses cards but does not
    // number them.
    config->Devices = {"1af4:0001", "0000:03:00.0"};
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), 2);
    EXPECT_EQ(NameOf(*backend, 0), "Acme Corp. PIO-48 (0000:03:00.0)");
    EXPECT_EQ(NameOf(*backend, 1), "1af4:0001 (0001:00:00.0)");
}

TEST_F(PciBackendTest, NameNeverLongerThan259Bytes)
{
    // Uncut, the name would have 200 + 1 + 200 bytes and 15 more for the slot in brackets, 416 in
    // all.
    Write(m_Root / "pci.ids", "1234  " + std::string(200, 'V') + "\n\t5678  " + std::string(200, 'D') + "\n");
    auto backend = Open(PciConfig());
    EXPECT_LE(NameOf(*backend, 1).size(), MaxNameLength);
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
    // Opens are included, so neither building the backend nor a refused access has opened a
    // resource file.
    EXPECT_EQ(g_Counts.Opens + g_Counts.Reads + g_Counts.Writes, 0);
    // The last valid offset still works, so the bound is exactly 8.
    EXPECT_EQ(backend->Read(0, 7, value), 0);
}

TEST_F(PciBackendTest, MemoryRegionThroughMmap)
{
    auto config = PciConfig();
    config->Devices = {"1234:5678"};
    config->Bar = 2;
    auto backend = Open(config);
    ASSERT_EQ(backend->Count(), 1);
    // 4095 is the last byte of the region, 0xfe000fff - 0xfe000000.
    ASSERT_EQ(backend->Write(0, 4095, 0xC3), 0);
    uint8_t value = 0;
    ASSERT_EQ(backend->Read(0, 4095, value), 0);
    EXPECT_EQ(value, 0xC3);
    EXPECT_EQ(g_Counts.Reads + g_Counts.Writes, 0); // through the mapping, not pread/pwrite
    backend.reset();                                // unmaps
    EXPECT_EQ(ByteOf(m_Root / "devices/0000:03:00.0/resource2", 4095), 0xC3);
}

TEST_F(PciBackendTest, ChosenRegionMissingSkipsListedDevice)
{
    auto config = PciConfig();
    config->Devices = {"0000:00:1f.3"};
    // Region 1 of this device is one of the empty lines. As the device was asked for by name,
    // leaving it out is reported.
    config->Bar = 1;
    testing::internal::CaptureStderr();
    auto backend = Open(config);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend->Count(), 0);
    EXPECT_NE(err.find("skipping 0000:00:1f.3: no such register region"), std::string::npos) << err;
}

TEST_F(PciBackendTest, DeviceThatVanishesReportsNoDevice)
{
    auto backend = Open(PciConfig());
    // Removed after the cards were counted and before the first access, so card 1 keeps its number
    // and its file is missing when it is opened. A plain open would say ENOENT; the caller must
    // get ENODEV.
    fs::remove_all(m_Root / "devices/0000:03:00.0");
    uint8_t value = 0;
    EXPECT_EQ(backend->Read(1, 0, value), ENODEV);
}

TEST_F(PciBackendTest, ErrorsKeepTheirCause)
{
    auto backend = Open(PciConfig());
    uint8_t value = 0;
    // The open faults have to come first, while card 1 has no open file. The write after the
    // failed read gets the new error, so a failed open is tried again and not remembered.
    g_Counts.OpenError = EACCES;
    EXPECT_EQ(backend->Read(1, 0, value), EACCES);
    g_Counts.OpenError = EPERM; // kernel lockdown
    EXPECT_EQ(backend->Write(1, 0, 1), EPERM);
    g_Counts.OpenError = 0;
    // A transfer of 0 bytes sets no errno, so the backend has to supply EIO itself.
    g_Counts.ShortTransfer = true;
    EXPECT_EQ(backend->Read(1, 0, value), EIO);
    EXPECT_EQ(backend->Write(1, 0, 1), EIO);
}

TEST_F(PciBackendTest, MissingTreeGivesNoCards)
{
    auto config = PciConfig();
    config->SysfsRoot = m_Root / "nowhere";
    testing::internal::CaptureStderr();
    auto backend = Open(config);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot list"), std::string::npos);
    // A missing tree still gives a backend that can be called, just without cards.
    EXPECT_EQ(backend->Count(), 0);
}

} // namespace
