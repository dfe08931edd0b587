// The legacy I/O-port backend: its settings, one table row per rule, and its
// register access against a plain file that stands in for /dev/port, with the
// faults that only a non-root user or a locked-down kernel would see injected
// through the file operations.
#include "backend.h"
#include "config.h"
#include "port.h"

#include "support/configerror.h"
#include "support/configof.h"
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

// Settings

class PortConfigErrors : public testing::TestWithParam<BadConfig> {};

// Compares the whole message, not a part of it, so a change in the parser's wording, in its
// hexadecimal format or in the line it reports breaks the row concerned.
TEST_P(PortConfigErrors, NamesFileLineAndCause)
{
    EXPECT_EQ(ConfigError(GetParam().Text), GetParam().Error);
}

// A card covers base to base + size - 1: base 0xFFF8 with size 9 would end at 0x10000, one past
// the last port. Errors about a whole section carry the line of its header, errors about a value
// the line of its key. In an overlap the card later in the file is the one reported, even when its
// ports are lower. CardAcrossTwoCards covers 0x2F0-0x32F and so meets both earlier cards; the
// message names [port.a].
INSTANTIATE_TEST_SUITE_P(
    Table, PortConfigErrors,
    testing::Values(
        BadConfig{"SecondCardOverlapsFirst",
                  "[port.a]\nbase = 0x300\nsize = 8\n[port.b]\nbase = 0x304\nsize = 8\n",
                  "test.ini:4: [port.b] (ports 0x304-0x30B) overlaps [port.a] (ports 0x300-0x307)"},
        BadConfig{"SecondCardEndsInsideFirst",
                  "[port.a]\nbase = 0x304\nsize = 8\n[port.b]\nbase = 0x300\nsize = 5\n",
                  "test.ini:4: [port.b] (ports 0x300-0x304) overlaps [port.a] (ports 0x304-0x30B)"},
        BadConfig{"SamePort", "[port.a]\nbase = 0x80\nsize = 1\n[port.b]\nbase = 128\nsize = 1\n",
                  "test.ini:4: [port.b] (port 0x80) overlaps [port.a] (port 0x80)"},
        // b lies inside a, between two cards that fit.
        BadConfig{"CardInsideWideCard",
                  "[port.a]\nbase = 0x300\nsize = 0x100\n[port.lo]\nbase = 0x200\nsize = 0x100\n"
                  "[port.hi]\nbase = 0x400\nsize = 1\n[port.b]\nbase = 0x3F8\nsize = 8\n",
                  "test.ini:10: [port.b] (ports 0x3F8-0x3FF) overlaps [port.a] (ports 0x300-0x3FF)"},
        BadConfig{"CardAcrossTwoCards",
                  "[port.a]\nbase = 0x300\nsize = 8\n[port.b]\nbase = 0x310\nsize = 8\n"
                  "[port.c]\nbase = 0x2F0\nsize = 0x40\n",
                  "test.ini:7: [port.c] (ports 0x2F0-0x32F) overlaps [port.a] (ports 0x300-0x307)"},
        BadConfig{"BeyondTheLastPort", "[port.a]\nbase = 0xFFF8\nsize = 9\n",
                  "test.ini:1: [port.a] (ports 0xFFF8-0x10000) goes beyond port 0xFFFF"},
        BadConfig{"WholeSpaceFromPortOne", "[port.a]\nbase = 1\nsize = 65536\n",
                  "test.ini:1: [port.a] (ports 0x1-0x10000) goes beyond port 0xFFFF"},
        BadConfig{"SizeZero", "[port.a]\nbase = 0x300\nsize = 0\n",
                  "test.ini:3: size must be a count of ports from 1 to 65536, not '0'"},
        BadConfig{"SizeOverThePortSpace", "[port.a]\nsize = 65537\n",
                  "test.ini:2: size must be a count of ports from 1 to 65536, not '65537'"},
        BadConfig{"SizeNotANumber", "[port.a]\nsize = eight\n",
                  "test.ini:2: size must be a count of ports from 1 to 65536, not 'eight'"},
        BadConfig{"BaseOverThePortSpace", "[port.a]\nbase = 0x10000\n",
                  "test.ini:2: base must be an I/O port from 0 to 0xFFFF, not '0x10000'"},
        BadConfig{"BaseNotHex", "[port.a]\nbase = 0x30g\n",
                  "test.ini:2: base must be an I/O port from 0 to 0xFFFF, not '0x30g'"},
        BadConfig{"BaseNegative", "[port.a]\nbase = -1\n",
                  "test.ini:2: base must be an I/O port from 0 to 0xFFFF, not '-1'"},
        // 0300 would be decimal 300: neither what octal nor what hexadecimal means.
        BadConfig{"BaseLeadingZero", "[port.a]\nbase = 0300\n",
                  "test.ini:2: base must be an I/O port from 0 to 0xFFFF: '0300' has a leading zero, which "
                  "means neither octal nor hexadecimal: write 0x300 or 300"},
        BadConfig{"BaseEmpty", "[port.a]\nbase =\n",
                  "test.ini:2: base must be an I/O port from 0 to 0xFFFF, not ''"},
        BadConfig{"MissingBase", "[port.a]\nsize = 8\nname = DIO\n", "test.ini:1: [port.a] needs a base"},
        BadConfig{"MissingSize", "[port.a]\nbase = 0x300\n", "test.ini:1: [port.a] needs a size"},
        BadConfig{"EmptyCardSection", "[port]\n[port.a]\n", "test.ini:2: [port.a] needs a base"},
        // The first card in the file with an error is the one reported.
        BadConfig{"FirstErrorInFileOrder",
                  "[port.a]\nbase = 0x300\nsize = 8\n[port.b]\nsize = 8\n[port.c]\nbase = 0x300\nsize = 8\n",
                  "test.ini:4: [port.b] needs a base"},
        BadConfig{"IdOver32Bits", "[port.a]\nid = 0x100000000\n",
                  "test.ini:2: id must be a 32-bit number, not '0x100000000'"},
        BadConfig{"UnknownCardKey", "[port.a]\nbase = 0x300\nsize = 8\nirq = 5\n",
                  "test.ini:4: unknown key 'irq' in [port.a]"},
        BadConfig{"UnknownPortKey", "[port]\ndevices = /dev/port\n",
                  "test.ini:2: unknown key 'devices' in [port]"},
        BadConfig{"EmptyDevice", "[port]\ndevice =\n", "test.ini:2: device needs a path"},
        BadConfig{"LabelTwice", "[port.a]\nbase = 1\nsize = 1\n[port.a]\nbase = 2\nsize = 1\n",
                  "test.ini:4: section [port.a] appears twice"},
        BadConfig{"EmptyLabel", "[port.]\nbase = 1\n", "test.ini:1: unknown section [port.]"}),
    BadConfigName);

TEST(PortConfig, CardsInFileOrderWithTheirKeys)
{
    // The layout touches without overlapping: dio ends at 0x307, next starts at 0x308 and runs for
    // 0xF0 ports to 0x3F7, and com1 starts at 0x3F8. An overlap check that is off by one at either
    // end would refuse it. The [port] section between two cards must not count as a card or
    // disturb their order.
    const auto result = ParseConfig("[driver]\nbackend = port\n"
                                    "[port.com1]\nbase = 0x3F8\nsize = 8\nname = Serial port\nid = 0x16550\n"
                                    "[port]\ndevice = /tmp/ports\n"
                                    "[port.dio]\nbase = 768\nsize = 0x8\n"
                                    "[port.top]\nbase = 0xFFFF\nsize = 1\n"
                                    "[port.next]\nbase = 0x308\nsize = 0xF0\n", // from dio's end to com1
                                    "ok.ini");
    // Stops the test here on a parse error, because the next line dereferences the optional value.
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    const auto &port = ConfigOf<PortSettings>(*result.Value);
    EXPECT_EQ(port.Device, "/tmp/ports");
    ASSERT_EQ(port.Cards.size(), 4U);
    EXPECT_EQ(port.Cards[0].Base, 0x3F8U);
    EXPECT_EQ(port.Cards[0].Size, 8U);
    EXPECT_EQ(port.Cards[0].Name, "Serial port");
    EXPECT_EQ(port.Cards[0].DeviceId, 0x16550U);
    // The file says 768, which is 0x300: a base without the 0x prefix is read as decimal.
    EXPECT_EQ(port.Cards[1].Base, 0x300U);
    EXPECT_EQ(port.Cards[1].Name, "");
    EXPECT_EQ(port.Cards[1].DeviceId, 0U);
    EXPECT_EQ(port.Cards[2].Base, 0xFFFFU);
    EXPECT_EQ(port.Cards[3].Size, 0xF0U);
}

TEST(PortConfig, DefaultDevice)
{
    // The largest card that fits: base 0 with 65536 ports ends exactly at 0xFFFF. The row
    // WholeSpaceFromPortOne has the same size one port higher and is refused.
    const auto result = ParseConfig("[port.a]\nbase = 0\nsize = 65536\n", "ok.ini");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    EXPECT_EQ(ConfigOf<PortSettings>(*result.Value).Device, "/dev/port");
}

// Every port its own card: the overlap check stays fast, and the last card
// that does not fit is still found.
TEST(PortConfig, EveryPortACard)
{
    std::string text;
    // Labels and bases count down from 65532 to 0 in steps of 4, so the cards stand in the file in
    // the reverse of port order. The check can't rely on sections that come sorted.
    for (uint32_t port = 0; port < PortSpace; port += 4)
        text += "[port." + std::to_string(PortSpace - 4 - port) +
                "]\nbase = " + std::to_string(PortSpace - 4 - port) + "\nsize = 4\n";
    auto result = ParseConfig(text, "full.ini");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    EXPECT_EQ(ConfigOf<PortSettings>(*result.Value).Cards.size(), PortSpace / 4);

    text += "[port.extra]\nbase = 0x7FFF\nsize = 1\n";
    EXPECT_EQ(ConfigError(text, "full.ini"),
              "full.ini:" + std::to_string(PortSpace / 4 * 3 + 1) +
                  ": [port.extra] (port 0x7FFF) overlaps [port.32764] (ports 0x7FFC-0x7FFF)");
}

// Small random layouts against the plain rule: the first card in the file
// that shares a port with an earlier one is the error.
TEST(PortConfig, OverlapFoundAsByComparingEveryPair)
{
    std::mt19937 random(12345); // fixed: the same layouts every run
    for (int round = 0; round < 3000; ++round) {
        const int count = 2 + static_cast<int>(random() % 5);
        std::vector<std::pair<uint32_t, uint32_t>> cards; // base, size
        std::string text;
        for (int i = 0; i < count; ++i) {
            // Bases run from 0 to 39 and sizes from 1 to 8, so no card reaches beyond port 46.
            // Overlap is then the sole error these layouts can have, and with two to six cards in
            // so little room both outcomes are possible.
            cards.emplace_back(random() % 40, 1 + random() % 8);
            text += "[port.c" + std::to_string(i) + "]\nbase = " + std::to_string(cards.back().first) +
                    "\nsize = " + std::to_string(cards.back().second) + "\n";
        }
        // Zero stands for a layout without overlap; real line numbers start at 1.
        int expectedLine = 0;
        for (int i = 1; i < count && expectedLine == 0; ++i)
            for (int j = 0; j < i; ++j)
                if (cards[i].first < cards[j].first + cards[j].second &&
                    cards[j].first < cards[i].first + cards[i].second)
                    expectedLine = 3 * i + 1;
        const auto result = ParseConfig(text, "r.ini");
        if (expectedLine == 0) {
            EXPECT_TRUE(result.Value.has_value()) << text << result.Error;
        } else {
            // A search with rfind from position 0 can match at the start only, so this tests for a
            // prefix. It pins the reported line but leaves open which earlier card the message
            // names. The layout is printed on failure, so that it can be replayed by hand.
            EXPECT_EQ(result.Error.rfind("r.ini:" + std::to_string(expectedLine) + ": [port.c", 0), 0U)
                << text << result.Error;
        }
    }
}

// Register access against a plain file

struct Faults {
    // Counted before a fault is applied, so a failed attempt counts as well.
    int Opens = 0, Reads = 0, Writes = 0;
    int OpenError = 0;     // nonzero: open fails with it
    int TransferError = 0; // nonzero: pread and pwrite fail with it
    // Makes both transfers return 0 bytes without setting errno, so the error code for this case
    // has to come from the backend itself.
    bool ShortTransfer = false;
    // Starts at -1, which is no valid file offset, so it can't be taken for an access to port 0.
    off_t LastOffset = -1;
};
// The lambdas in FaultyOps capture nothing and meet the tests through this object.
// PortDevice::SetUp resets it; a fault left over from one test would otherwise fail the next.
Faults g_Faults; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): the fault injector's state

FileOps FaultyOps()
{
    // Without a fault set, the calls go through to the real file with their arguments unchanged.
    // With one set, they answer as the system calls do, -1 with the cause in errno, and leave the
    // file alone.
    return {
        [](const char *path, int flags) {
            ++g_Faults.Opens;
            if (g_Faults.OpenError != 0) {
                errno = g_Faults.OpenError;
                return -1;
            }
            return SystemFileOps().Open(path, flags);
        },
        [](int fd, void *buffer, size_t count, off_t offset) -> ssize_t {
            ++g_Faults.Reads;
            g_Faults.LastOffset = offset;
            if (g_Faults.TransferError != 0) {
                errno = g_Faults.TransferError;
                return -1;
            }
            return g_Faults.ShortTransfer ? 0 : pread(fd, buffer, count, offset);
        },
        [](int fd, const void *buffer, size_t count, off_t offset) -> ssize_t {
            ++g_Faults.Writes;
            g_Faults.LastOffset = offset;
            if (g_Faults.TransferError != 0) {
                errno = g_Faults.TransferError;
                return -1;
            }
            return g_Faults.ShortTransfer ? 0 : pwrite(fd, buffer, count, offset);
        },
    };
}

// The byte that the fake device holds at a port before any write.
uint8_t Initial(uint64_t port)
{
    // Neighbouring ports differ, so an access that is off by one shows: port 0x300 holds 0x03 and
    // port 0x301 holds 0x0A. The second term is needed because 256 * 7 is a multiple of 256:
    // without it, ports 0x200 and 0x300 would hold the same byte.
    return static_cast<uint8_t>(port * 7 + (port >> 8));
}

class PortDevice : public FolderTest {
protected:
    // The base class is built first, so m_Root is ready when the device path is made from it.
    PortDevice() : FolderTest("cardlnk-port"), m_Device(m_Root / "port") {}

    void SetUp() override
    {
        g_Faults = {};
        std::string bytes(PortSpace, '\0');
        for (uint64_t port = 0; port < PortSpace; ++port)
            bytes[port] = static_cast<char>(Initial(port));
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a backend can open it.
        std::ofstream(m_Device, std::ios::binary) << bytes;
    }

    // Three cards: a DIO card, the first serial port with a name, the last port.
    static std::vector<PortCard> Cards()
    {
        // The order here gives the card numbers used in the tables below: 0 is dio, 1 is com1, 2
        // is top. Going through the parser fills the cards as a configuration file would.
        const auto result = ParseConfig("[port.dio]\nbase = 0x300\nsize = 8\n"
                                        "[port.com1]\nbase = 0x3F8\nsize = 8\nname = COM1\nid = 0x16550\n"
                                        "[port.top]\nbase = 0xFFFF\nsize = 1\nid = 0xFFFFFFFF\n",
                                        "cards.ini");
        return ConfigOf<PortSettings>(*result.Value).Cards;
    }

    // Takes a path so that a test can put something else in the device's place. Making the backend
    // does not open it yet; PortIdentity checks that.
    [[nodiscard]] std::unique_ptr<Backend> Open(const fs::path &device) const
    {
        return MakePortBackend(Cards(), device, FaultyOps());
    }
    [[nodiscard]] std::unique_ptr<Backend> Open() const { return Open(m_Device); }

    // Reads the file through a stream of its own, past the injected operations. The counters stay
    // as they are, and a fault that is still set can't affect the check.
    [[nodiscard]] uint8_t ByteAt(uint64_t port) const
    {
        std::ifstream in(m_Device, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(port));
        return static_cast<uint8_t>(in.get());
    }

    fs::path m_Device;
};

// The absolute port is written out in the table rather than computed in the test, so an error in
// adding base and offset can't cancel itself out.
struct Access {
    const char *Name;
    int32_t Card;
    int32_t Offset;
    uint64_t Port; // base + offset
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second testing::Test base.
class PortAccess : public PortDevice, public testing::WithParamInterface<Access> {};

TEST_P(PortAccess, ReadsAndWritesTheByteAtBasePlusOffset)
{
    const auto [name, card, offset, port] = GetParam();
    auto backend = Open();
    uint8_t value = 0;
    ASSERT_EQ(backend->Read(card, offset, value), 0);
    EXPECT_EQ(value, Initial(port));
    EXPECT_EQ(g_Faults.LastOffset, static_cast<off_t>(port));

    // The complement differs from the old byte in all eight bits, so a write that was lost can't
    // pass: port 0x300 goes from 0x03 to 0xFC.
    const auto written = static_cast<uint8_t>(~Initial(port));
    ASSERT_EQ(backend->Write(card, offset, written), 0);
    EXPECT_EQ(ByteAt(port), written);
    // The neighbours must keep their bytes, which catches a transfer wider than one byte. The two
    // conditions keep the check inside the port space: port is unsigned and would wrap below 0,
    // and 0xFFFF has no neighbour above.
    if (port > 0) {
        EXPECT_EQ(ByteAt(port - 1), Initial(port - 1));
    }
    if (port + 1 < PortSpace) {
        EXPECT_EQ(ByteAt(port + 1), Initial(port + 1));
    }
    ASSERT_EQ(backend->Read(card, offset, value), 0);
    EXPECT_EQ(value, written);
    // One byte per access, and no read hidden around the write.
    EXPECT_EQ(g_Faults.Reads, 2);
    EXPECT_EQ(g_Faults.Writes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortAccess,
    testing::Values(Access{"FirstPortOfCard", 0, 0, 0x300}, Access{"LastPortOfCard", 0, 7, 0x307},
                    Access{"SecondCard", 1, 3, 0x3FB}, Access{"LastPortOfAll", 2, 0, 0xFFFF}),
    [](const testing::TestParamInfo<Access> &info) { return std::string(info.param.Name); });

TEST_F(PortDevice, RegisterCountIsTheSize)
{
    auto backend = Open();
    ASSERT_EQ(backend->Count(), 3);
    EXPECT_EQ(backend->Registers(0), 8U);
    EXPECT_EQ(backend->Registers(2), 1U);
}

struct Identity {
    const char *Name;
    int32_t Card;
    uint32_t DeviceId;
    const char *CardName;
};

class PortIdentity : public PortDevice, public testing::WithParamInterface<Identity> {};

// A card without a name is named after its ports.
TEST_P(PortIdentity, NameAndIdWithoutTouchingTheDevice)
{
    auto backend = Open();
    CardInfo info;
    ASSERT_EQ(backend->Query(GetParam().Card, info), 0);
    EXPECT_EQ(info.DeviceId, GetParam().DeviceId);
    EXPECT_EQ(info.Name, GetParam().CardName);
    // Zero opens show that name and id come from the settings alone, so a query works even where
    // the device can't be opened.
    EXPECT_EQ(g_Faults.Opens, 0);
}

// The built name gives a range for several ports and the singular form for one. The last row also
// carries the largest 32-bit id through unchanged.
INSTANTIATE_TEST_SUITE_P(Table, PortIdentity,
                         testing::Values(Identity{"Unnamed", 0, 0, "I/O ports 0x300-0x307"},
                                         Identity{"Named", 1, 0x16550, "COM1"},
                                         Identity{"UnnamedSinglePort", 2, 0xFFFFFFFF, "I/O port 0xFFFF"}),
                         [](const testing::TestParamInfo<Identity> &info) {
                             return std::string(info.param.Name);
                         });

struct Fault {
    const char *Name;
    int OpenError;
    int TransferError;
    bool ShortTransfer;
    int Expected;
};

class PortFaults : public PortDevice, public testing::WithParamInterface<Fault> {};

TEST_P(PortFaults, CauseKept)
{
    auto backend = Open();
    // Set after the backend is made and still in time, since the device is opened at the first
    // access.
    g_Faults.OpenError = GetParam().OpenError;
    g_Faults.TransferError = GetParam().TransferError;
    g_Faults.ShortTransfer = GetParam().ShortTransfer;
    uint8_t value = 0;
    EXPECT_EQ(backend->Read(0, 1, value), GetParam().Expected);
    // The write must report the same cause as the read before it: after a failed open it has to
    // try again and not go on with a bad descriptor.
    EXPECT_EQ(backend->Write(1, 1, 0xAB), GetParam().Expected);
    EXPECT_EQ(ByteAt(0x3F9), Initial(0x3F9));

    // The fault gone, the same backend works again.
    g_Faults = {};
    // A failure must not be remembered. If the backend kept the failed open, a device that becomes
    // available later would stay out of reach until a restart.
    EXPECT_EQ(backend->Write(1, 1, 0xAB), 0);
    EXPECT_EQ(ByteAt(0x3F9), 0xAB);
}

// The expected code is the injected errno, passed on unchanged, except in the row ShortTransfer,
// where no errno is set and EIO is the backend's own answer.
INSTANTIATE_TEST_SUITE_P(
    Table, PortFaults,
    testing::Values(Fault{"NoAccessToTheDevice", EACCES, 0, false, EACCES},  // file permissions
                    Fault{"NoRawIoRightOrLockdown", EPERM, 0, false, EPERM}, // CAP_SYS_RAWIO, kernel lockdown
                    Fault{"NoDevice", ENOENT, 0, false, ENOENT},             // no /dev/port on this machine
                    Fault{"ShortTransfer", 0, 0, true, EIO},                 //
                    Fault{"TransferFails", 0, EIO, false, EIO},              //
                    Fault{"TransferRefused", 0, EPERM, false, EPERM}),       //
    [](const testing::TestParamInfo<Fault> &info) { return std::string(info.param.Name); });

// Real files in the device's place.
TEST_F(PortDevice, ShorterFileIsAnIoError)
{
    // The file now ends after byte 0x303. Offset 3 of the first card is that last byte; offset 4
    // lies at the end of the file, where pread returns 0 without an error, and the backend must
    // not take that for a value.
    fs::resize_file(m_Device, 0x304);
    auto backend = Open();
    uint8_t value = 0;
    EXPECT_EQ(backend->Read(0, 3, value), 0);
    EXPECT_EQ(backend->Read(0, 4, value), EIO);
}

TEST_F(PortDevice, MissingDevice)
{
    auto backend = Open(m_Root / "nowhere");
    uint8_t value = 0;
    EXPECT_EQ(backend->Read(0, 0, value), ENOENT);
    EXPECT_FALSE(fs::exists(m_Root / "nowhere")); // never created
}

TEST_F(PortDevice, FolderAsDevice)
{
    auto backend = Open(m_Root);
    uint8_t value = 0;
    // Linux gives EISDIR both for opening a folder to write and for reading from one.
    EXPECT_EQ(backend->Read(0, 0, value), EISDIR);
}

TEST_F(PortDevice, FifoAsDeviceNeitherHangsNorPretends)
{
    // Opening a FIFO can wait for a process at the other end, which would hang the caller. Once it
    // is open, pread and pwrite fail with ESPIPE because a pipe has no offsets.
    ASSERT_EQ(mkfifo((m_Root / "fifo").c_str(), 0600), 0);
    auto backend = Open(m_Root / "fifo");
    uint8_t value = 0;
    EXPECT_EQ(backend->Read(0, 0, value), ESPIPE);
    EXPECT_EQ(backend->Write(0, 0, 1), ESPIPE);
}

TEST_F(PortDevice, OneDescriptorForEveryCard)
{
    std::string text;
    // Card i starts at 0x1000 + 16 * i, side by side with the next; the last one, 199, covers
    // 0x1C70-0x1C7F. Offset 15, read below, is the last register of a card, so a wrong base or
    // size shows.
    for (int card = 0; card < 200; ++card)
        text += "[port.c" + std::to_string(card) + "]\nbase = " + std::to_string(0x1000 + card * 16) +
                "\nsize = 16\n";
    const auto result = ParseConfig(text, "many.ini");
    ASSERT_TRUE(result.Value.has_value()) << result.Error;
    auto backend = MakePortBackend(ConfigOf<PortSettings>(*result.Value).Cards, m_Device, FaultyOps());
    ASSERT_EQ(backend->Count(), 200);
    for (int32_t card = 0; card < 200; ++card) {
        uint8_t value = 0;
        ASSERT_EQ(backend->Read(card, 15, value), 0);
        EXPECT_EQ(value, Initial(0x1000 + card * 16 + 15));
    }
    // One open for 200 reads on 200 cards: the descriptor belongs to the backend, not to a card,
    // and stays open between accesses.
    EXPECT_EQ(g_Faults.Opens, 1);
}

// Through the backend table, as the library makes it.

using PortFromConfig = PortDevice;

TEST_F(PortFromConfig, RelativeDeviceIsBesideTheConfigFile)
{
    // The device name has no folder, so it is taken relative to the folder of the configuration
    // path given here, which leads to the file written by SetUp.
    const auto start =
        StartCards("[driver]\nbackend = port\n[port]\ndevice = port\n[port.dio]\nbase = 0x300\nsize = 8\n",
                   m_Root / "cardlnk.conf");
    ASSERT_EQ(start.Error, "");
    EXPECT_EQ(start.Said, "");
    ASSERT_EQ(start.Count(), 1);
    uint8_t value = 0;
    ASSERT_EQ(start.Cards->Read(0, 2, value), 0);
    EXPECT_EQ(value, Initial(0x302));
}

TEST_F(PortFromConfig, MissingDeviceIsNamedAtStart)
{
    // A missing device is a warning, not a failed start. The card is still counted, and an access
    // to it returns the cause.
    const auto start =
        StartCards("[driver]\nbackend = port\n[port]\ndevice = nowhere\n[port.dio]\nbase = 0x300\nsize = 8\n",
                   m_Root / "cardlnk.conf");
    ASSERT_EQ(start.Error, "");
    EXPECT_EQ(start.Said,
              "cardlnk: port device " + (m_Root / "nowhere").string() + ": No such file or directory\n");
    ASSERT_EQ(start.Count(), 1);
    uint8_t value = 0;
    EXPECT_EQ(start.Cards->Read(0, 0, value), ENOENT);
}

TEST_F(PortFromConfig, FileWithoutCardsSaysSo)
{
    const auto start = StartCards("[driver]\nbackend = port\n[port]\ndevice = port\n", "/etc/cardlnk.conf");
    ASSERT_EQ(start.Error, "");
    EXPECT_EQ(start.Count(), 0);
    EXPECT_EQ(start.Said, "cardlnk: /etc/cardlnk.conf has no [port.LABEL] sections; no cards\n");
}

TEST(PortWithoutConfig, SaysWhereCardsComeFrom)
{
    // Switches the backend and nothing else, so there are no port settings at all, unlike the test
    // above, whose file has an empty list of cards.
    Config config = DefaultConfig();
    config.Driver.Backend = "port";
    const auto start = StartCards(config);
    EXPECT_EQ(start.Count(), 0);
    EXPECT_NE(start.Said.find("[port.LABEL] sections"), std::string::npos) << start.Said;
    // The first line break is also the last character, so the message is exactly one line.
    EXPECT_EQ(start.Said.find('\n'), start.Said.size() - 1) << start.Said;
}

} // namespace
