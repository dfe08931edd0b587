// Masked writes (RelModifyPort) and a card's configured map file
// (CardlnkMapFile): the masked write's contract as one table, run through the
// C interface and against the simulated backends and a remote one behind the
// same checks; then that concurrent masked writes of several processes on
// one shared register lose no bit; then the map file's table.
#include "backend.h"
#include "cardlnk.h"
#include "config.h"
#include "range.h"
#include "remote.h"
#include "sim.h"

#include "support/servedcards.h"
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

// The card of the table: 20 byte registers, 0x10 0x21 0x32 ... at offsets 0
// to 15; register 9 is read-only and register 13 fails with EBUSY.
constexpr int32_t Registers = 20;
constexpr int32_t ReadOnlyRegister = 9;
constexpr int32_t FailingRegister = 13;

uint8_t Initial(int offset)
{
    return offset < 16 ? static_cast<uint8_t>(0x10 + 0x11 * offset) : 0;
}

SimCard TableCard()
{
    SimCard card;
    card.Label = "table";
    card.DeviceId = 0x5EED0020;
    card.Name = "Masked table";
    card.Registers = Registers;
    for (int i = 0; i < 16; ++i)
        card.Values.push_back(Initial(i));
    card.ReadOnly = {ReadOnlyRegister};
    card.Failing = {{FailingRegister, EBUSY}};
    return card;
}

std::string ConfigText()
{
    std::string values;
    for (int i = 0; i < 16; ++i) {
        std::array<char, 4> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x ", Initial(i));
        values += hex.data();
    }
    return "[driver]\nbackend = sim\n[card.table]\nid = 0x5EED0020\nname = Masked table\nregisters = " +
           std::to_string(Registers) + "\nvalues = " + values +
           "\nread_only = " + std::to_string(ReadOnlyRegister) +
           "\nfail = " + std::to_string(FailingRegister) +
           ":EBUSY\nmap = maps/../maps/table.regs.toml\n[card.plain]\nregisters = 4\n";
}

// Cards reached one way, with the C interface's results and errno.
class Cards {
public:
    Cards() = default;
    Cards(const Cards &) = delete;
    Cards &operator=(const Cards &) = delete;
    Cards(Cards &&) = delete;
    Cards &operator=(Cards &&) = delete;
    virtual ~Cards() = default;
    virtual int Modify(int card, int offset, int width, uint32_t value, uint32_t mask, uint32_t *old) = 0;
    virtual int Read(int card, int offset, uint8_t &value) = 0;
};

// A backend behind the entry point's own checks (range.h).
class DirectCards final : public Cards {
public:
    explicit DirectCards(std::unique_ptr<Backend> backend) : m_Backend(std::move(backend)) {}
    int Modify(int card, int offset, int width, uint32_t value, uint32_t mask, uint32_t *old) override
    {
        uint32_t was = 0;
        if (const int error = ModifyRegister(*m_Backend, card, offset, width, value, mask, was); error != 0) {
            errno = error;
            return -1;
        }
        if (old != nullptr)
            *old = was;
        return 0;
    }
    int Read(int card, int offset, uint8_t &value) override
    {
        int32_t done = 0;
        return m_Backend->ReadRange(card, offset, 1, &value, 1, done);
    }

private:
    std::unique_ptr<Backend> m_Backend;
};

// The library's configuration, in a folder of this process's that holds it
// and its map folder; the library reads it at its first call.
const fs::path &LibraryFolder()
{
    static const fs::path folder = [] {
        // Removed once the library has read it, at the end of this block.
        const ScratchFolder scratch("cardlnk-masked-abi");
        const fs::path &made = scratch.Path();
        fs::create_directories(made / "maps");
        std::ofstream(made / "cards.ini") << ConfigText();
        // NOLINTBEGIN(concurrency-mt-unsafe): before the library starts, in one thread
        setenv("CARDLNK_CONFIG", (made / "cards.ini").c_str(), 1);
        unsetenv("CARDLNK_BACKEND");
        unsetenv("CARDLNK_REMOTE");
        unsetenv("CARDLNK_LOG");
        // NOLINTEND(concurrency-mt-unsafe)
        EXPECT_EQ(GetNumCards(), 2);
        return made;
    }();
    return folder;
}

// The library itself; its table card is put back to the initial values
// before each case.
class LibraryCards final : public Cards {
public:
    LibraryCards()
    {
        LibraryFolder();
        for (int i = 0; i < Registers; ++i) {
            if (i != FailingRegister && i != ReadOnlyRegister) {
                EXPECT_NE(RelOutPortB(0, i, Initial(i)), PortErrorWord);
            }
        }
    }
    int Modify(int card, int offset, int width, uint32_t value, uint32_t mask, uint32_t *old) override
    {
        return RelModifyPort(card, offset, width, value, mask, old);
    }
    int Read(int card, int offset, uint8_t &value) override
    {
        const uint16_t read = RelInPortB(card, offset);
        value = static_cast<uint8_t>(read);
        return read == PortErrorWord ? errno : 0;
    }
};

struct Reach {
    std::string Name;
    std::function<std::unique_ptr<Cards>(const fs::path &folder)> Make;
};

const std::vector<Reach> &Reaches()
{
    static const std::vector<Reach> reaches{
        {"Library", [](const fs::path &) { return std::make_unique<LibraryCards>(); }},
        {"Memory",
         [](const fs::path &) { return std::make_unique<DirectCards>(MakeSimBackend({TableCard()})); }},
        {"SharedState",
         [](const fs::path &folder) {
             fs::create_directories(folder);
             auto shared = MakeSharedSimBackend({TableCard()}, folder / "table.state");
             EXPECT_TRUE(shared.Value) << shared.Error;
             return std::make_unique<DirectCards>(std::move(shared.Value));
         }},
        {"Remote",
         [](const fs::path &folder) {
             return std::make_unique<DirectCards>(ServedCards(folder, ConfigText()));
         }},
    };
    return reaches;
}

// One row of the contract: the call, what it returns, the old value it
// gives, and the registers after it (bytes from Offset on; empty: unchanged).
struct Row {
    std::string Name;
    int Card = 0;
    int Offset = 0;
    int Width = 1;
    uint32_t Value = 0;
    uint32_t Mask = 0;
    int Result = 0;
    int Errno = 0;
    uint32_t Old = 0;
    std::vector<uint8_t> After;
};

std::vector<Row> ContractRows()
{
    return {
        {"SetsTheMaskedBits", 0, 4, 1, 0x0F, 0x0F, 0, 0, 0x54, {0x5F}},
        {"ClearsTheMaskedBits", 0, 4, 1, 0x00, 0xF0, 0, 0, 0x54, {0x04}},
        {"IgnoresValueBitsOutsideTheMask", 0, 4, 1, 0xFF, 0x01, 0, 0, 0x54, {0x55}},
        {"MaskZeroOnlyReads", 0, 4, 1, 0xFF, 0x00, 0, 0, 0x54, {0x54}},
        {"FullMaskWritesTheValue", 0, 4, 1, 0xA5, 0xFF, 0, 0, 0x54, {0xA5}},
        {"SixteenBitsLittleEndian", 0, 2, 2, 0xAB00, 0xFF00, 0, 0, 0x4332, {0x32, 0xAB}},
        {"ThirtyTwoBits", 0, 4, 4, 0x80000001, 0x80000001, 0, 0, 0x87766554, {0x55, 0x65, 0x76, 0x87}},
        {"ReadOnlyRegisterKeepsItsValue",
         0,
         ReadOnlyRegister,
         1,
         0x00,
         0xFF,
         0,
         0,
         Initial(ReadOnlyRegister),
         {Initial(ReadOnlyRegister)}},
        {"ReadOnlyByteOfAWiderRegisterKept", 0, 8, 2, 0x0000, 0xFFFF, 0, 0, 0xA998, {0x00, 0xA9}},
        {"FailingRegister", 0, FailingRegister, 1, 1, 1, -1, EBUSY, 0, {}},
        {"WiderRegisterOverAFailingOne", 0, 12, 4, 1, 1, -1, EBUSY, 0, {}},
        {"WidthThree", 0, 3, 3, 1, 1, -1, EINVAL, 0, {}},
        {"WidthZero", 0, 4, 0, 0, 0, -1, EINVAL, 0, {}},
        {"OffsetNotAMultipleOfTheWidth", 0, 2, 4, 1, 1, -1, EINVAL, 0, {}},
        {"ValueWiderThanAByte", 0, 4, 1, 0x100, 0x01, -1, EINVAL, 0, {}},
        {"MaskWiderThanAByte", 0, 4, 1, 0x01, 0x101, -1, EINVAL, 0, {}},
        {"ValueWiderThanSixteenBits", 0, 4, 2, 0x10000, 0xFFFF, -1, EINVAL, 0, {}},
        {"NegativeOffset", 0, -4, 4, 1, 1, -1, EINVAL, 0, {}},
        {"OffsetPastTheEnd", 0, Registers, 1, 1, 1, -1, EINVAL, 0, {}},
        {"RegisterRunsPastTheEnd", 0, Registers - 2, 4, 1, 1, -1, EINVAL, 0, {}},
        {"NegativeCard", -1, 4, 1, 1, 1, -1, ENODEV, 0, {}},
        {"CardPastTheLast", 5, 4, 1, 1, 1, -1, ENODEV, 0, {}},
    };
}

struct Case {
    Reach Way;
    Row Check;
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const auto &way : Reaches())
        for (const auto &row : ContractRows())
            cases.push_back({way, row});
    return cases;
}

class ModifyContract : public testing::TestWithParam<Case> {};

TEST_P(ModifyContract, Holds)
{
    const Case &c = GetParam();
    const fs::path folder = TestFolder("cardlnk-masked");
    auto cards = c.Way.Make(folder);
    const Row &row = c.Check;
    uint32_t old = 0xDEADBEEF;
    errno = 0;
    EXPECT_EQ(cards->Modify(row.Card, row.Offset, row.Width, row.Value, row.Mask, &old), row.Result);
    if (row.Result != 0) {
        EXPECT_EQ(errno, row.Errno);
        EXPECT_EQ(old, 0xDEADBEEF) << "Old is written on success only";
    } else {
        EXPECT_EQ(old, row.Old);
    }
    // Nothing written where the call fails; where it succeeds, the bytes of
    // the register, and its neighbours untouched.
    for (int i = 0; i < Registers; ++i) {
        if (i == FailingRegister)
            continue;
        const bool inside = row.Result == 0 && i >= row.Offset && i < row.Offset + row.Width;
        const uint8_t expected = inside ? row.After[static_cast<std::size_t>(i - row.Offset)] : Initial(i);
        uint8_t value = 0;
        ASSERT_EQ(cards->Read(0, i, value), 0) << "register " << i;
        EXPECT_EQ(value, expected) << "register " << i;
    }
    cards.reset();
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Masked, ModifyContract, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                             return info.param.Way.Name + "_" + info.param.Check.Name;
                         });

TEST(ModifyOld, NullOldIsAllowed)
{
    LibraryCards cards;
    EXPECT_EQ(RelModifyPort(0, 5, 1, 0x01, 0x01, nullptr), 0);
    EXPECT_EQ(RelInPortB(0, 5), Initial(5) | 0x01);
}

// Each process sets and clears a bit of its own of one register, many times,
// in a card shared through a state file that each opens for itself. A
// read-then-write loses another process's change between its two steps: its
// bit comes back wrong, in the process's own eyes (Old) or at the end.
struct SharedBits {
    std::string Name;
    int Width = 1;
    std::vector<uint32_t> Bits; // one per process
};

class ConcurrentMasked : public testing::TestWithParam<SharedBits> {};

// A child's part: sets and clears its own bit of the register `rounds` times,
// checking each time that the bit was as it left it, and leaves it set. The
// child's exit status: 0, or 1 when its bit was found changed or a step failed.
int ToggleOwnBit(Backend &cards, int32_t offset, int width, uint32_t bit, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        uint32_t old = 0;
        if (ModifyRegister(cards, 0, offset, width, bit, bit, old) != 0 || (old & bit) != 0)
            return 1;
        if (ModifyRegister(cards, 0, offset, width, 0, bit, old) != 0 || (old & bit) == 0)
            return 1;
    }
    uint32_t old = 0;
    return ModifyRegister(cards, 0, offset, width, bit, bit, old) != 0 ? 1 : 0;
}

TEST_P(ConcurrentMasked, NoBitIsLost)
{
    constexpr int Rounds = 1500;
    const SharedBits &shared = GetParam();
    const fs::path folder = TestFolder("cardlnk-masked-processes");
    fs::create_directories(folder);
    const fs::path state = folder / "table.state";
    SimCard card;
    card.Label = "bits";
    card.Registers = 8;
    ASSERT_TRUE(MakeSharedSimBackend({card}, state).Value); // made once, before the processes start
    std::vector<pid_t> children;
    for (const uint32_t bit : shared.Bits) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto mine = MakeSharedSimBackend({card}, state);
            _exit(mine.Value ? ToggleOwnBit(*mine.Value, 4, shared.Width, bit, Rounds) : 2);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process saw its own bit lost";
    }
    auto after = MakeSharedSimBackend({card}, state);
    ASSERT_TRUE(after.Value);
    uint32_t all = 0;
    for (const uint32_t bit : shared.Bits)
        all |= bit;
    uint32_t old = 0;
    ASSERT_EQ(ModifyRegister(*after.Value, 0, 4, shared.Width, 0, 0, old), 0);
    EXPECT_EQ(old, all);
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Masked, ConcurrentMasked,
                         testing::Values(SharedBits{"Bytes", 1, {0x01, 0x02, 0x04, 0x08}},
                                         SharedBits{
                                             "Words", 4, {0x00000001, 0x00000200, 0x00040000, 0x08000000}}),
                         [](const testing::TestParamInfo<SharedBits> &info) { return info.param.Name; });

// Two processes' masked writes through a far `cardlnk serve` each, on one
// register shared through the far side's state file: each far side does its
// change in one step.
TEST(RemoteMasked, ConcurrentWritesThroughServeLoseNoBit)
{
    constexpr int Rounds = 1500;
    const fs::path folder = TestFolder("cardlnk-masked-remote");
    fs::create_directories(folder);
    std::ofstream(folder / "far.ini") << "[driver]\nstate = far.state\n[card.bits]\nregisters = 8\n";
    const std::vector<uint32_t> bits{0x01, 0x02, 0x04};
    std::vector<pid_t> children;
    for (const uint32_t bit : bits) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto far = ServedCards(folder / "far.ini");
            const int status = far->Count() == 1 ? ToggleOwnBit(*far, 2, 1, bit, Rounds) : 2;
            far.reset();
            _exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process saw its own bit lost";
    }
    SimCard card;
    card.Label = "bits";
    card.Registers = 8;
    auto after = MakeSharedSimBackend({card}, folder / "far.state");
    ASSERT_TRUE(after.Value) << after.Error;
    uint8_t value = 0;
    int32_t done = 0;
    ASSERT_EQ(after.Value->ReadRange(0, 2, 1, &value, 1, done), 0);
    EXPECT_EQ(value, 0x07);
    fs::remove_all(folder);
}

// The default of a backend that has no step of its own: read, then write.
TEST(ModifyDefault, ReadsThenWritesThroughTheRanges)
{
    class Plain final : public Backend {
    public:
        [[nodiscard]] int32_t Count() const override { return 1; }
        [[nodiscard]] uint64_t Registers(int32_t /*card*/) const override { return 4; }
        int Query(int32_t /*card*/, CardInfo & /*info*/) override { return 0; }
        int Read(int32_t /*card*/, int32_t offset, uint8_t &value) override
        {
            value = Bytes[static_cast<std::size_t>(offset)];
            return 0;
        }
        int Write(int32_t /*card*/, int32_t offset, uint8_t value) override
        {
            ++Writes;
            Bytes[static_cast<std::size_t>(offset)] = value;
            return 0;
        }
        std::array<uint8_t, 4> Bytes{0x0F, 0, 0, 0};
        int Writes = 0;
    } plain;
    uint32_t old = 0;
    EXPECT_EQ(ModifyRegister(plain, 0, 0, 1, 0xF0, 0xF0, old), 0);
    EXPECT_EQ(old, 0x0FU);
    EXPECT_EQ(plain.Bytes[0], 0xFF);
    EXPECT_EQ(ModifyRegister(plain, 0, 0, 1, 0, 0, old), 0);
    EXPECT_EQ(plain.Writes, 1) << "a mask of 0 writes nothing";
    // Wider registers need the backend's ranges, which this one lacks.
    EXPECT_EQ(ModifyRegister(plain, 0, 0, 2, 0, 1, old), EOPNOTSUPP);
}

// CardlnkMapFile on the library's configuration: the table card's map is
// relative to the configuration's folder, the plain card has none.
struct MapRow {
    std::string Name;
    int Card = 0;
    int Size = 0;
    bool NullPath = false;
    int Result = 0; // -2: the path's length
    int Errno = 0;
};

class MapFileContract : public testing::TestWithParam<MapRow> {};

TEST_P(MapFileContract, Holds)
{
    const MapRow &row = GetParam();
    const std::string expected = (LibraryFolder() / "maps" / "table.regs.toml").string();
    const int length = static_cast<int>(expected.size());
    const int size = row.Size == -2 ? length + 1 : row.Size == -3 ? length : row.Size;
    std::vector<char> buffer(4096, 'x');
    errno = 0;
    const int result = CardlnkMapFile(row.Card, row.NullPath ? nullptr : buffer.data(), size);
    EXPECT_EQ(result, row.Result == -2 ? length : row.Result);
    EXPECT_EQ(errno, row.Errno);
    if (result > 0 && size > 0) {
        EXPECT_EQ(std::string(buffer.data()), expected);
    } else {
        EXPECT_EQ(buffer[0], 'x') << "nothing written";
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, MapFileContract,
                         testing::Values(MapRow{"AbsoluteFromTheConfigurationsFolder", 0, 4096, false, -2, 0},
                                         MapRow{"ExactlyItsSize", 0, -2, false, -2, 0},
                                         MapRow{"OneByteShort", 0, -3, false, -1, ERANGE},
                                         MapRow{"LengthAlone", 0, 0, true, -2, 0},
                                         MapRow{"CardWithoutMap", 1, 4096, false, -1, ENOENT},
                                         MapRow{"NoSuchCard", 2, 4096, false, -1, ENODEV},
                                         MapRow{"NegativeCard", -1, 4096, false, -1, ENODEV},
                                         MapRow{"NegativeSize", 0, -1, false, -1, EINVAL},
                                         MapRow{"NullPathWithASize", 0, 16, true, -1, EINVAL}),
                         [](const testing::TestParamInfo<MapRow> &info) { return info.param.Name; });

// The map key of each backend's card sections: kept as given, refused at its
// line when it cannot name a file.
struct MapKeyRow {
    std::string Name;
    std::string Section;
    std::string Value;
    std::string Error; // part of the message; empty: taken
};

class MapKey : public testing::TestWithParam<MapKeyRow> {};

TEST_P(MapKey, TakenOrRefusedAtItsLine)
{
    const MapKeyRow &row = GetParam();
    const std::string section = row.Section == "port" ? "[port.a]\nbase = 0x300\nsize = 8\n" : "[card.a]\n";
    const std::string text = "[driver]\nbackend = " + std::string(row.Section == "port" ? "port" : "sim") +
                             "\n" + section + "map = " + row.Value + "\n";
    const auto parsed = ParseConfig(text, "cards.ini");
    if (row.Error.empty()) {
        EXPECT_TRUE(parsed.Value) << parsed.Error;
        return;
    }
    ASSERT_FALSE(parsed.Value);
    const int line = row.Section == "port" ? 6 : 4;
    EXPECT_NE(parsed.Error.find("cards.ini:" + std::to_string(line) + ":"), std::string::npos)
        << parsed.Error;
    EXPECT_NE(parsed.Error.find(row.Error), std::string::npos) << parsed.Error;
}

INSTANTIATE_TEST_SUITE_P(Maps, MapKey,
                         testing::Values(MapKeyRow{"SimRelative", "card", "maps/a.regs.toml", ""},
                                         MapKeyRow{"PortAbsolute", "port", "/etc/cardlnk/maps/a.regs.toml",
                                                   ""},
                                         MapKeyRow{"Empty", "card", "", "map must name a file"},
                                         MapKeyRow{"ControlCharacter", "card", "a\x1b[31m.toml", "\\x1b"},
                                         MapKeyRow{"PortEmpty", "port", "", "map must name a file"},
                                         MapKeyRow{"TooLong", "card", std::string(5000, 'a'), "longer than"}),
                         [](const testing::TestParamInfo<MapKeyRow> &info) { return info.param.Name; });

// The path a backend gives is the configured one taken from the
// configuration's folder; the built-in cards have none.
TEST(MapKeyPaths, BackendsGiveThePathFromTheConfigurationsFolder)
{
    auto parsed = ParseConfig("[card.a]\nmap = a.regs.toml\n[card.b]\n", "cards.ini");
    ASSERT_TRUE(parsed.Value) << parsed.Error;
    parsed.Value->Driver.File = "/etc/cardlnk/cards.ini";
    const auto backend = OpenBackend(*parsed.Value);
    std::string path;
    EXPECT_EQ(backend->MapFile(0, path), 0);
    EXPECT_EQ(path, "/etc/cardlnk/a.regs.toml");
    EXPECT_EQ(backend->MapFile(1, path), ENOENT);
    const auto builtin = OpenBackend(DefaultConfig());
    EXPECT_EQ(builtin->MapFile(0, path), ENOENT);
}

} // namespace
