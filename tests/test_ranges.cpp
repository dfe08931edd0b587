// Ranges of 8-, 16- and 32-bit registers: the contract of RelInPortRange and
// RelOutPortRange as one table, run against each way of reaching the cards
// (the C interface itself, and the simulated backends behind the same
// argument checks), then what each backend adds: whole 32-bit writes under
// threads and processes, one system call per range for shared cards, exact
// widths for PCI regions, and bytes only for I/O ports.
#include "backend.h"
#include "cardlnk.h"
#include "fileaccess.h"
#include "pci.h"
#include "port.h"
#include "range.h"
#include "remote.h"
#include "sim.h"

#include "support/servedcards.h"
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

// The card of the table: 20 byte registers, 0x11 0x22 ... at offsets 0 to
// 15; register 9 is read-only and register 13 fails with EBUSY.
constexpr int32_t Registers = 20;
// The rows below contain this number's effects as literals: register 9 starts as 0xaa and must
// still be 0xaa after a write across it. Moving it means changing those rows.
constexpr int32_t ReadOnlyRegister = 9;
// A range stops at the element that contains this register. LibraryCards also splits its reset
// around it.
constexpr int32_t FailingRegister = 13;

// The factor starts again after 15 because 0x11 * 16 no longer fits a byte: register 14 holds 0xff
// and register 15 holds 0x11 again. Registers 16 to 19 get no value here and start as 0.
std::vector<uint8_t> InitialValues()
{
    std::vector<uint8_t> values;
    values.reserve(16);
    for (int i = 0; i < 16; ++i)
        values.push_back(static_cast<uint8_t>(0x11 * ((i % 15) + 1)));
    return values;
}

// Describes the same card as TableCard; the two must change together, or the ways of reaching the
// cards would no longer be held to the same rows. An empty state leaves the state line out.
std::string ConfigText(const std::string &state)
{
    std::string values;
    for (uint8_t v : InitialValues()) {
        // Two hex digits, a space and the terminating zero fill the four characters exactly.
        std::array<char, 4> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x ", v);
        values += hex.data();
    }
    return "[driver]\nbackend = sim\n" + (state.empty() ? "" : "state = " + state + "\n") +
           "[card.table]\nid = 0x5EED0020\nname = Range table\nregisters = " + std::to_string(Registers) +
           "\nvalues = " + values + "\nread_only = " + std::to_string(ReadOnlyRegister) +
           "\nfail = " + std::to_string(FailingRegister) + ":EBUSY\n";
}

// The card as a structure, for backends that are made directly and not from a configuration text.
SimCard TableCard()
{
    SimCard card;
    card.Label = "table";
    card.DeviceId = 0x5EED0020;
    card.Name = "Range table";
    card.Registers = Registers;
    card.Values = InitialValues();
    card.ReadOnly = {ReadOnlyRegister};
    card.Failing = {{FailingRegister, EBUSY}};
    return card;
}

// System calls of the state file, counted.
struct Calls {
    // Atomic because RangeThreads goes through these operations from two threads at once.
    std::atomic<int> Reads{0}, Writes{0};
};
Calls g_Calls; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): the counting FileOps' state

// Forwards to the real calls and counts them. After a fork the child counts in its own copy, so
// its calls don't show in the parent.
FileOps CountingOps()
{
    return {
        [](const char *path, int flags) { return SystemFileOps().Open(path, flags); },
        [](int fd, void *buffer, size_t count, off_t offset) -> ssize_t {
            ++g_Calls.Reads;
            return pread(fd, buffer, count, offset);
        },
        [](int fd, const void *buffer, size_t count, off_t offset) -> ssize_t {
            ++g_Calls.Writes;
            return pwrite(fd, buffer, count, offset);
        },
    };
}

// Every call that could reach a register, counted, in front of a backend.
class CountingBackend final : public Backend {
public:
    explicit CountingBackend(std::unique_ptr<Backend> inner) : m_Inner(std::move(inner)) {}
    [[nodiscard]] int32_t Count() const override { return m_Inner->Count(); }
    [[nodiscard]] uint64_t Registers(int32_t card) const override { return m_Inner->Registers(card); }
    int Query(int32_t card, CardInfo &info) override { return m_Inner->Query(card, info); }
    int Read(int32_t card, int32_t offset, uint8_t &value) override
    {
        // Calls that the inner backend makes on itself don't pass through here. A range therefore
        // counts once, even if the backend serves it register by register.
        ++Reached;
        return m_Inner->Read(card, offset, value);
    }
    int Write(int32_t card, int32_t offset, uint8_t value) override
    {
        ++Reached;
        return m_Inner->Write(card, offset, value);
    }
    int ReadRange(int32_t card, int32_t offset, int width, void *values, int32_t count,
                  int32_t &done) override
    {
        ++Reached;
        return m_Inner->ReadRange(card, offset, width, values, count, done);
    }
    int WriteRange(int32_t card, int32_t offset, int width, const void *values, int32_t count,
                   int32_t &done) override
    {
        ++Reached;
        return m_Inner->WriteRange(card, offset, width, values, count, done);
    }

    std::atomic<int> Reached{0};

private:
    // Owned, so the wrapped backend lives exactly as long as its wrapper.
    std::unique_ptr<Backend> m_Inner;
};

// Cards reached one way: calls of the C interface's shape, with its results
// and errno.
class Cards {
public:
    Cards() = default;
    Cards(const Cards &) = delete;
    Cards &operator=(const Cards &) = delete;
    Cards(Cards &&) = delete;
    Cards &operator=(Cards &&) = delete;
    virtual ~Cards() = default;
    // Both calls return the number of whole elements done, or -1 when the arguments are refused.
    // errno is set when an element could not be done or the call was refused, and left alone
    // otherwise.
    virtual int In(int card, int offset, int width, void *values, int count) = 0;
    virtual int Out(int card, int offset, int width, const void *values, int count) = 0;
    // Calls that reached the backend so far, where that can be seen.
    virtual std::optional<int> Reached() { return std::nullopt; }
};

// A backend behind the entry points' own checks (range.h).
class DirectCards final : public Cards {
public:
    // The counter sits between the argument checks and the backend, so it sees just those calls
    // that the checks let through.
    explicit DirectCards(std::unique_ptr<Backend> backend)
        : m_Backend(std::make_unique<CountingBackend>(std::move(backend)))
    {
    }
    int In(int card, int offset, int width, void *values, int count) override
    {
        // This is the free function from range.h, which checks the arguments before it turns to
        // the backend; the member of the same name would skip those checks.
        return Finish(ReadRange(*m_Backend, card, offset, width, values, count));
    }
    int Out(int card, int offset, int width, const void *values, int count) override
    {
        return Finish(WriteRange(*m_Backend, card, offset, width, values, count));
    }
    std::optional<int> Reached() override { return m_Backend->Reached.load(); }

private:
    // Turns an outcome into the C convention. A result and an error can come together: a read of
    // two words of which one fits gives 1 with EINVAL. Without an error errno must not be touched,
    // since the contract checks that too.
    static int Finish(RangeOutcome outcome)
    {
        if (outcome.Error != 0)
            errno = outcome.Error;
        return outcome.Result;
    }
    std::unique_ptr<CountingBackend> m_Backend;
};

// The library itself, started on the table's configuration at the process's
// first call; every case of the C interface names the same file. Its card is
// put back to the initial values before each case.
class LibraryCards final : public Cards {
public:
    // The library starts once per process, so the cases share one card. Each construction writes
    // it back to the initial values, as otherwise a row would see what an earlier write row left
    // behind.
    LibraryCards()
    {
        // The file is read at the library's start, here, and needed no longer.
        static const int32_t started = [] {
            // The folder lives until the end of the lambda, after GetNumCards has started the
            // library. The stream is a temporary and closes at once, so the file is complete by
            // then.
            const ScratchFolder folder("cardlnk-ranges-abi");
            std::ofstream(folder.Path() / "cards.ini") << ConfigText("");
            // NOLINTBEGIN(concurrency-mt-unsafe): before the library starts, in one thread
            setenv("CARDLNK_CONFIG", (folder.Path() / "cards.ini").c_str(), 1);
            // Values for these names inherited from the shell would otherwise reach the library
            // and could make the run depend on the machine.
            unsetenv("CARDLNK_BACKEND");
            unsetenv("CARDLNK_REMOTE");
            unsetenv("CARDLNK_LOG");
            // NOLINTEND(concurrency-mt-unsafe)
            return GetNumCards();
        }();
        EXPECT_EQ(started, 1);
        const auto values = InitialValues();
        // Writes registers 0 to 12, 13 elements. The range has to stop short of the failing
        // register, because it would end there with EBUSY. Register 9 lies inside and keeps its
        // value, yet counts as done.
        EXPECT_EQ(RelOutPortRange(0, 0, 1, values.data(), FailingRegister), FailingRegister);
        // Registers 14 and 15, the two values behind the failing register.
        const std::vector<uint8_t> rest(values.begin() + FailingRegister + 1, values.end());
        EXPECT_EQ(RelOutPortRange(0, FailingRegister + 1, 1, rest.data(), static_cast<int>(rest.size())),
                  static_cast<int>(rest.size()));
        // InitialValues ends at register 15, but rows and the thread test write to 16 to 19, so
        // these go back to zero separately.
        const std::array<uint8_t, 4> zeros{};
        EXPECT_EQ(RelOutPortRange(0, 16, 1, zeros.data(), 4), 4);
    }
    int In(int card, int offset, int width, void *values, int count) override
    {
        return RelInPortRange(card, offset, width, values, count);
    }
    int Out(int card, int offset, int width, const void *values, int count) override
    {
        return RelOutPortRange(card, offset, width, values, count);
    }
};

// How the cards are reached.
struct Reach {
    // Becomes part of the test name, so it may hold letters and digits only.
    std::string Name;
    // Called afresh for each test. The folder is for those ways that need files; the others ignore
    // it.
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
             // The state file outlives the backend object, so a fresh folder for each test is what
             // makes the card start from its initial values.
             auto shared =
                 MakeSharedSimBackend({TableCard()}, folder / "table.state", {.Ops = CountingOps()});
             EXPECT_TRUE(shared.Value) << shared.Error;
             return std::make_unique<DirectCards>(std::move(shared.Value));
         }},
        {"Remote",
         [](const fs::path &folder) {
             // The counter stands on the near side of the connection, so a refused call is shown
             // to fail before anything is sent.
             return std::make_unique<DirectCards>(ServedCards(folder, ConfigText("")));
         }},
    };
    return reaches;
}

// One row of the contract. Values are the elements written, or those a read
// gives back (as many as it does).
struct Row {
    // Joined with the name of the way in the test name, so it must be unique among the rows.
    std::string Name;
    bool Write = false;
    int Card = 0;
    int Offset = 0;
    int Width = 1;
    int Count = 0;
    std::vector<uint32_t> Values;
    // Counts elements, not bytes, and is -1 for refused arguments.
    int Result = 0;
    int Errno = 0;                              // 0: errno left alone
    std::vector<std::pair<int, uint8_t>> After; // registers that a write changed
    // Passes a null pointer in place of the buffer: refused when there are elements to transfer,
    // accepted when the count is 0.
    bool NullValues = false;
};

std::vector<uint8_t> Pack(const std::vector<uint32_t> &values, int width, std::size_t count)
{
    // The eight spare bytes keep the vector from being empty, so its pointer is not null even for
    // a count of 0. That keeps the row CountZero distinct from CountZeroNullValues.
    std::vector<uint8_t> bytes(std::max<std::size_t>(count, values.size()) * static_cast<std::size_t>(width) +
                               8);
    if (width != 1 && width != 2 && width != 4)
        return bytes; // a width the library refuses: nothing to put in
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Narrowing keeps the low bits: at width 2, 0xa1b2c3d4 becomes 0xc3d4. Copying from a
        // variable of the exact width lays the bytes out as an array of that type would in a
        // caller's memory.
        const uint32_t wide = values[i];
        const auto half = static_cast<uint16_t>(wide);
        const auto byte = static_cast<uint8_t>(wide);
        const void *from = width == 4   ? static_cast<const void *>(&wide)
                           : width == 2 ? static_cast<const void *>(&half)
                                        : static_cast<const void *>(&byte);
        std::memcpy(bytes.data() + i * static_cast<std::size_t>(width), from,
                    static_cast<std::size_t>(width));
    }
    return bytes;
}

// The reverse of Pack for one element. The copy through memcpy avoids reading a wider type from a
// byte buffer through a cast pointer.
uint32_t Unpack(const std::vector<uint8_t> &bytes, int width, std::size_t i)
{
    uint32_t wide = 0;
    uint16_t half = 0;
    const uint8_t *at = bytes.data() + i * static_cast<std::size_t>(width);
    if (width == 4) {
        std::memcpy(&wide, at, 4);
        return wide;
    }
    if (width == 2) {
        std::memcpy(&half, at, 2);
        return half;
    }
    return *at;
}

// There are two kinds of failure. Arguments that are wrong for any card (width, count, null
// values, alignment) give -1 before the card is looked at: card 7 with an unaligned offset is
// EINVAL, not ENODEV. A missing card, a range beyond the end or a failing register gives the
// number of elements done, which may be 0, with errno set. Offset -4 is aligned and so belongs to
// the second kind.
const std::vector<Row> &Rows()
{
    // The numbers follow from InitialValues: registers 4 to 7 hold 55 66 77 88, which make the
    // word 0x88776655. An element is done whole or not at all. In WriteFailingRegisterMidway the
    // second word covers 12 to 15 and meets register 13, so 12 and 14 keep 0xdd and 0xff. In the
    // first word, register 9 is read-only and is skipped without an error.
    static const std::vector<Row> rows{
        {.Name = "Bytes",
         .Offset = 0,
         .Width = 1,
         .Count = 4,
         .Values = {0x11, 0x22, 0x33, 0x44},
         .Result = 4},
        {.Name = "HalvesLittleEndian",
         .Offset = 2,
         .Width = 2,
         .Count = 2,
         .Values = {0x4433, 0x6655},
         .Result = 2},
        {.Name = "WordsLittleEndian",
         .Offset = 4,
         .Width = 4,
         .Count = 2,
         .Values = {0x88776655, 0xccbbaa99},
         .Result = 2},
        {.Name = "FailingRegisterMidway",
         .Offset = 4,
         .Width = 4,
         .Count = 3,
         .Values = {0x88776655, 0xccbbaa99},
         .Result = 2,
         .Errno = EBUSY},
        {.Name = "FailingRegisterFirst", .Offset = 12, .Width = 2, .Count = 2, .Result = 0, .Errno = EBUSY},
        {.Name = "PastTheEnd",
         .Offset = 16,
         .Width = 4,
         .Count = 2,
         .Values = {0},
         .Result = 1,
         .Errno = EINVAL},
        {.Name = "HalfPastTheEnd",
         .Offset = 18,
         .Width = 2,
         .Count = 3,
         .Values = {0},
         .Result = 1,
         .Errno = EINVAL},
        {.Name = "StartsPastTheEnd", .Offset = 20, .Width = 1, .Count = 1, .Result = 0, .Errno = EINVAL},
        {.Name = "NegativeOffset", .Offset = -4, .Width = 4, .Count = 1, .Result = 0, .Errno = EINVAL},
        {.Name = "NoSuchCard", .Card = 1, .Offset = 0, .Width = 1, .Count = 1, .Result = 0, .Errno = ENODEV},
        {.Name = "CountZero", .Offset = 0, .Width = 4, .Count = 0, .Result = 0},
        {.Name = "CountZeroNullValues", .Offset = 0, .Width = 4, .Count = 0, .Result = 0, .NullValues = true},
        {.Name = "WidthThree", .Width = 3, .Count = 1, .Result = -1, .Errno = EINVAL},
        {.Name = "WidthZero", .Width = 0, .Count = 1, .Result = -1, .Errno = EINVAL},
        {.Name = "WidthEight", .Width = 8, .Count = 1, .Result = -1, .Errno = EINVAL},
        {.Name = "NegativeCount", .Width = 1, .Count = -1, .Result = -1, .Errno = EINVAL},
        {.Name = "CountAboveLimit", .Width = 1, .Count = 65537, .Result = -1, .Errno = EINVAL},
        {.Name = "NullValues", .Width = 1, .Count = 1, .Result = -1, .Errno = EINVAL, .NullValues = true},
        {.Name = "UnalignedWord", .Offset = 2, .Width = 4, .Count = 1, .Result = -1, .Errno = EINVAL},
        {.Name = "UnalignedHalf", .Offset = 1, .Width = 2, .Count = 1, .Result = -1, .Errno = EINVAL},
        {.Name = "RefusedBeforeTheCard",
         .Card = 7,
         .Offset = 1,
         .Width = 2,
         .Count = 1,
         .Result = -1,
         .Errno = EINVAL},
        // Writes: what changed is read back a byte at a time.
        {.Name = "WriteWord",
         .Write = true,
         .Offset = 4,
         .Width = 4,
         .Count = 1,
         .Values = {0x0a0b0c0d},
         .Result = 1,
         .After = {{4, 0x0d}, {5, 0x0c}, {6, 0x0b}, {7, 0x0a}, {8, 0x99}}},
        {.Name = "WriteHalvesKeepReadOnly",
         .Write = true,
         .Offset = 8,
         .Width = 2,
         .Count = 2,
         .Values = {0xbeef, 0xcafe},
         .Result = 2,
         .After = {{8, 0xef}, {9, 0xaa}, {10, 0xfe}, {11, 0xca}}},
        {.Name = "WriteFailingRegisterMidway",
         .Write = true,
         .Offset = 8,
         .Width = 4,
         .Count = 2,
         .Values = {0x01020304, 0x05060708},
         .Result = 1,
         .Errno = EBUSY,
         .After = {{8, 0x04}, {10, 0x02}, {11, 0x01}, {12, 0xdd}, {14, 0xff}}},
        {.Name = "WritePastTheEnd",
         .Write = true,
         .Offset = 16,
         .Width = 4,
         .Count = 2,
         .Values = {0xfeedf00d, 0x12345678},
         .Result = 1,
         .Errno = EINVAL,
         .After = {{16, 0x0d}, {17, 0xf0}, {18, 0xed}, {19, 0xfe}}},
        {.Name = "WriteUnaligned",
         .Write = true,
         .Offset = 6,
         .Width = 4,
         .Count = 1,
         .Values = {0xffffffff},
         .Result = -1,
         .Errno = EINVAL,
         .After = {{6, 0x77}, {7, 0x88}}},
        {.Name = "WriteBadWidth",
         .Write = true,
         .Offset = 0,
         .Width = 3,
         .Count = 1,
         .Values = {0xffffff},
         .Result = -1,
         .Errno = EINVAL,
         .After = {{0, 0x11}, {1, 0x22}, {2, 0x33}}},
    };
    return rows;
}

// Runs each row against each way of reaching the cards, so a new backend gets the whole contract
// with one entry in Reaches.
class RangeContract : public FolderTest, public testing::WithParamInterface<std::tuple<Reach, Row>> {
protected:
    RangeContract() : FolderTest("cardlnk-ranges") {}

    void SetUp() override
    {
        g_Calls.Reads = 0;
        g_Calls.Writes = 0;
        // Made anew for each case, because the write rows change the card and the read rows expect
        // its initial values.
        m_Cards = std::get<0>(GetParam()).Make(m_Root);
        ASSERT_TRUE(m_Cards);
    }

    std::unique_ptr<Cards> m_Cards;
};

TEST_P(RangeContract, Holds)
{
    const Row &row = std::get<1>(GetParam());
    // A read row starts from a buffer of zeros. Counts are clamped to 0 to 16 for the buffer
    // alone: -1 gives 0 and 65537 gives 16, while the call still gets the row's own count. Such
    // calls are refused before the buffer is used, and the counts that are carried out are at most
    // 4.
    auto buffer = Pack(row.Write ? row.Values : std::vector<uint32_t>{}, std::max(row.Width, 1),
                       static_cast<std::size_t>(std::clamp(row.Count, 0, 16)));
    void *values = row.NullValues ? nullptr : buffer.data();
    // Where the count can't be seen, zero is a placeholder; the check below is then left out.
    const int before = m_Cards->Reached().value_or(0);
    // A value that no row expects, so an errno that was left alone can be told from one that was
    // set, even from one set to 0.
    errno = 12345;
    const int result = row.Write ? m_Cards->Out(row.Card, row.Offset, row.Width, values, row.Count)
                                 : m_Cards->In(row.Card, row.Offset, row.Width, values, row.Count);
    // Taken at once, since the checks that follow may change errno.
    const int error = errno;
    EXPECT_EQ(result, row.Result);
    EXPECT_EQ(error, row.Errno != 0 ? row.Errno : 12345);
    // Applies to refused calls and to a count of 0. A result of 0 with an error, such as for a
    // missing card, may have reached the backend. It has to stand before the loop over After,
    // whose reads raise the count.
    if (const auto reached = m_Cards->Reached(); reached && (row.Result < 0 || row.Count == 0)) {
        EXPECT_EQ(*reached, before) << "a refused call reached the backend";
    }
    if (!row.Write) {
        for (std::size_t i = 0; i < row.Values.size(); ++i)
            EXPECT_EQ(Unpack(buffer, row.Width, i), row.Values[i]) << "element " << i;
    }
    // Read one byte at a time, so a mistake in handling wider elements can't hide itself on the
    // way back. Register 13 can't appear in these lists, as reading it fails.
    for (const auto &[offset, expected] : row.After) {
        uint8_t byte = 0;
        EXPECT_EQ(m_Cards->In(0, offset, 1, &byte, 1), 1);
        EXPECT_EQ(byte, expected) << "register " << offset;
    }
}

// GoogleTest accepts letters, digits and underscores here, and needs a different name for each
// pair.
std::string ContractName(const testing::TestParamInfo<std::tuple<Reach, Row>> &info)
{
    return std::get<0>(info.param).Name + "_" + std::get<1>(info.param).Name;
}

INSTANTIATE_TEST_SUITE_P(Ranges, RangeContract,
                         testing::Combine(testing::ValuesIn(Reaches()), testing::ValuesIn(Rows())),
                         ContractName);

// A 32-bit write is seen whole by a reader in another thread: never two
// bytes of one value and two of the other.
class RangeThreads : public testing::TestWithParam<Reach> {};

TEST_P(RangeThreads, WordWriteSeenWhole)
{
    const ScratchFolder folder("cardlnk-ranges");
    auto cards = GetParam().Make(folder.Path());
    constexpr int Rounds = 20000;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // The two values differ in all bits, so any mixture of their bytes is neither of them:
            // half of each would read as 0x0000FFFF or 0xFFFF0000. Registers 16 to 19 start as 0,
            // so a read before the first write passes as well.
            const uint32_t value = (i % 2) != 0 ? 0xFFFFFFFFU : 0x00000000U;
            if (cards->Out(0, 16, 4, &value, 1) != 1)
                break;
        }
    });
    int torn = 0;
    for (int i = 0; i < Rounds; ++i) {
        // Neither of the written values, so a read that reports success without filling the
        // element counts as torn.
        uint32_t value = 0x12345678;
        ASSERT_EQ(cards->In(0, 16, 4, &value, 1), 1);
        torn += value != 0 && value != 0xFFFFFFFFU ? 1 : 0;
    }
    // Must come before the join, because the writer runs until it sees this flag.
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, RangeThreads, testing::ValuesIn(Reaches()),
                         [](const auto &info) { return info.param.Name; });

// Shared cards: a range is one pread or one pwrite; a write that covers a
// read-only register reads the range first, once.
class SharedRange : public FolderTest {
protected:
    SharedRange() : FolderTest("cardlnk-ranges") {}

    void SetUp() override
    {
        g_Calls.Reads = 0;
        g_Calls.Writes = 0;
    }

    // Each call opens the same state file again with a descriptor of its own, which is how the
    // second process gets its access.
    [[nodiscard]] std::unique_ptr<Backend> Open() const
    {
        auto shared = MakeSharedSimBackend({TableCard()}, m_Root / "table.state", {.Ops = CountingOps()});
        EXPECT_TRUE(shared.Value) << shared.Error;
        // A member of a local object is not moved on return by itself, and a unique_ptr can't be
        // copied.
        return std::move(shared.Value);
    }
};

TEST_F(SharedRange, OneSystemCallPerRange)
{
    auto backend = Open();
    std::array<uint16_t, 6> halves{};
    ASSERT_EQ(ReadRange(*backend, 0, 0, 2, halves.data(), 6).Result, 6);
    // The count also covers Open, so making the backend must not read through these operations.
    EXPECT_EQ(g_Calls.Reads, 1);
    // Element 5 covers registers 10 and 11, which hold 0xbb and 0xcc.
    EXPECT_EQ(halves[5], 0xccbb);
    std::array<uint32_t, 1> word{0xdeadbeef};
    ASSERT_EQ(WriteRange(*backend, 0, 16, 4, word.data(), 1).Result, 1);
    EXPECT_EQ(g_Calls.Writes, 1);
    // Still 1: registers 16 to 19 are all writable, so this write needs no read before it.
    EXPECT_EQ(g_Calls.Reads, 1);
    // Registers 8 to 11 hold the read-only 9.
    ASSERT_EQ(WriteRange(*backend, 0, 8, 4, word.data(), 1).Result, 1);
    // The whole range goes out in one write even here, with the read-only byte filled in from the
    // read before it, and not in two writes around register 9.
    EXPECT_EQ(g_Calls.Writes, 2);
    EXPECT_EQ(g_Calls.Reads, 2);
    std::array<uint8_t, 4> bytes{};
    ASSERT_EQ(ReadRange(*backend, 0, 8, 1, bytes.data(), 4).Result, 4);
    // 0xdeadbeef is stored as ef be ad de; register 9 would have got 0xbe and keeps 0xaa.
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0xef, 0xaa, 0xad, 0xde}));
}

// Another process, which opened the file itself, writes 32-bit values while
// this one reads them.
TEST_F(SharedRange, WordWriteSeenWholeByAnotherProcess)
{
    // Opened before the fork, so the state file already exists when the child opens it.
    auto reader = Open();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A backend of its own: one inherited through the fork would share the parent's descriptor
        // and not show that separate opens work together.
        auto writer = Open();
        for (int i = 0; i < 40000; ++i) {
            const uint32_t value = (i % 2) != 0 ? 0xFFFFFFFFU : 0x00000000U;
            // A failure can't be reported through GoogleTest from the child, so it becomes exit
            // status 1, which the parent checks.
            if (!writer || WriteRange(*writer, 0, 16, 4, &value, 1).Result != 1)
                _exit(1);
        }
        // Leaves without running destructors or the rest of the test program, which would
        // otherwise go on in the child as well and clean up the folder the parent still uses.
        _exit(0);
    }
    int torn = 0;
    for (int i = 0; i < 40000; ++i) {
        uint32_t value = 0;
        ASSERT_EQ(ReadRange(*reader, 0, 16, 4, &value, 1).Result, 1);
        torn += value != 0 && value != 0xFFFFFFFFU ? 1 : 0;
    }
    int status = 0;
    // Collects the child and its status. Without this check a writer that stopped early would
    // leave nothing to tear, and the test would pass without proving much.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(torn, 0);
}

// PCI regions through a recorded device: resource files in a sysfs tree of
// the test's own. An I/O region is one pread or pwrite of exactly the width
// per register; a memory region is reached through its mapping.
struct Transfer {
    // True for pwrite, false for pread.
    bool Write;
    std::size_t Size;
    off_t Offset;
};
std::vector<Transfer>
    g_Transfers; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): recorded calls

// Records each transfer in order, before it is carried out. Accesses through a mapping make no
// such call and leave no entry.
FileOps RecordingOps()
{
    return {
        [](const char *path, int flags) { return SystemFileOps().Open(path, flags); },
        [](int fd, void *buffer, size_t count, off_t offset) -> ssize_t {
            g_Transfers.push_back({false, count, offset});
            return pread(fd, buffer, count, offset);
        },
        [](int fd, const void *buffer, size_t count, off_t offset) -> ssize_t {
            g_Transfers.push_back({true, count, offset});
            return pwrite(fd, buffer, count, offset);
        },
    };
}

struct PciRow {
    std::string Name;
    int Bar;
    int Width;
};

class PciRange : public FolderTest, public testing::WithParamInterface<PciRow> {
protected:
    PciRange() : FolderTest("cardlnk-ranges-sysfs") {}

    void SetUp() override
    {
        g_Transfers.clear();
        const fs::path device = m_Root / "devices/0000:03:00.0";
        fs::create_directories(device);
        std::ofstream(device / "vendor") << "0x1234\n";
        std::ofstream(device / "device") << "0x5678\n";
        // One line per region with first address, last address and flags. The sizes must match the
        // files below: 0xe01f - 0xe000 + 1 is 32 bytes for region 0, and 0xfe000fff - 0xfe000000 +
        // 1 is 4096 for region 2. The line of zeros is an unused region 1, needed to keep the next
        // one at number 2.
        std::ofstream(device / "resource") << "0xe000 0xe01f 0x40101\n0 0 0\n0xfe000000 0xfe000fff 0x40200\n";
        std::ofstream(device / "resource0", std::ios::binary) << std::string(32, '\0');
        std::ofstream(device / "resource2", std::ios::binary) << std::string(4096, '\0');
        // The file of the region under test, resource0 or resource2.
        m_File = device / ("resource" + std::to_string(GetParam().Bar));
    }

    [[nodiscard]] std::unique_ptr<Backend> Open() const
    {
        PciSettings pci;
        pci.SysfsRoot = m_Root / "devices";
        // Never created, so names can't come from an identifier list on the machine; the library
        // name below does the same for libpci.
        pci.IdsFile = m_Root / "no.ids";
        pci.Bar = GetParam().Bar;
        return MakePciBackend(pci, RecordingOps(), "libpci-absent-for-this-test.so");
    }

    [[nodiscard]] std::vector<uint8_t> FileBytes(std::size_t from, std::size_t count) const
    {
        // Reads the file independently of the backend. Writes through a shared mapping show up
        // here too, because Linux serves both from the same page cache.
        std::ifstream in(m_File, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::vector<uint8_t> bytes(count);
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(count)); // NOLINT
        return bytes;
    }

    fs::path m_File;
};

TEST_P(PciRange, EachRegisterWithOneAccessOfItsWidth)
{
    const auto [name, bar, width] = GetParam();
    auto backend = Open();
    ASSERT_EQ(backend->Count(), 1);
    // The four bytes of each value differ from one another, so swapped bytes or a wrong width show
    // up in the file.
    const std::vector<uint32_t> written{0xa1b2c3d4, 0x01020304, 0xfffefdfc};
    auto bytes = Pack(written, width, 3);
    // A multiple of all three widths, and the widest range ends at 8 + 3 * 4 = 20, inside the 32
    // bytes of the I/O region.
    const int offset = 8;
    ASSERT_EQ(WriteRange(*backend, 0, offset, width, bytes.data(), 3).Result, 3);
    // In the file as the device's little-endian registers.
    const auto stored = FileBytes(offset, 3 * static_cast<std::size_t>(width));
    // Byte k of a register is the value shifted right by 8 * k bits: at width 2 the first
    // register, 0xc3d4, is stored as d4 c3.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < width; ++k)
            EXPECT_EQ(stored[static_cast<std::size_t>(i * width + k)],
                      static_cast<uint8_t>(written[static_cast<std::size_t>(i)] >> (8 * k)));
    std::vector<uint8_t> back(bytes.size());
    ASSERT_EQ(ReadRange(*backend, 0, offset, width, back.data(), 3).Result, 3);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Unpack(back, width, i), Unpack(bytes, width, i));
    if (bar == 2) {
        EXPECT_TRUE(g_Transfers.empty()); // through the mapping
    } else {
        // Three writes followed by three reads, one per register. A range joined into a single
        // transfer would give two entries, and one split into bytes would give more than six at
        // widths 2 and 4.
        ASSERT_EQ(g_Transfers.size(), 6U);
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(g_Transfers[i].Write, i < 3);
            EXPECT_EQ(g_Transfers[i].Size, static_cast<std::size_t>(width));
            // The index starts again with the reads: at width 2, entry 4 is the second read, at 8
            // + 1 * 2 = 10.
            EXPECT_EQ(g_Transfers[i].Offset, static_cast<off_t>(offset + static_cast<int>(i % 3) * width));
        }
    }
}

// The region's last register is reached; one past it is not, and the pool
// refuses an offset that is not a multiple of the width itself.
TEST_P(PciRange, BoundsAndAlignment)
{
    const auto [name, bar, width] = GetParam();
    auto backend = Open();
    const int size = bar == 2 ? 4096 : 32;
    std::array<uint32_t, 2> values{};
    // Asks for two registers starting at the last one. At width 4 in the I/O region that is offset
    // 28: the first ends at 32 and fits, the second does not.
    const RangeOutcome past = ReadRange(*backend, 0, size - width, width, values.data(), 2);
    EXPECT_EQ(past.Result, 1);
    EXPECT_EQ(past.Error, EINVAL);
    // At width 1 no offset is unaligned.
    if (width > 1) {
        // Starts as 7, so a refusal that forgets to set it to 0 is caught. The call goes to the
        // backend directly, because the free function would refuse the offset first.
        int32_t done = 7;
        EXPECT_EQ(backend->ReadRange(0, 1, width, values.data(), 1, done), EINVAL);
        EXPECT_EQ(done, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, PciRange,
                         testing::Values(PciRow{"Io8", 0, 1}, PciRow{"Io16", 0, 2}, PciRow{"Io32", 0, 4},
                                         PciRow{"Memory8", 2, 1}, PciRow{"Memory16", 2, 2},
                                         PciRow{"Memory32", 2, 4}),
                         [](const auto &info) { return info.param.Name; });

// /dev/port reaches bytes only: a wider register is EOPNOTSUPP, with nothing
// done; bytes go one by one.
TEST(PortRange, BytesOnly)
{
    const ScratchFolder folder("cardlnk-ranges-port");
    // Long enough to hold ports 0x300 to 0x307 of the card.
    std::string ports(0x400, '\0');
    ports[0x301] = '\x5a';
    std::ofstream(folder.Path() / "port", std::ios::binary) << ports;
    // The parser is not used here, so the two flags that say base and size were given are set by
    // hand.
    PortCard card{.Base = 0x300, .Size = 8, .HasBase = true, .HasSize = true};
    auto backend = MakePortBackend({card}, (folder.Path() / "port").string(), SystemFileOps());
    std::array<uint32_t, 2> words{};
    for (const int width : {2, 4}) {
        const RangeOutcome wide = ReadRange(*backend, 0, 0, width, words.data(), 1);
        // 0 and not -1: widths 2 and 4 are valid arguments, and it is the backend that can't do
        // them.
        EXPECT_EQ(wide.Result, 0);
        EXPECT_EQ(wide.Error, EOPNOTSUPP);
        EXPECT_EQ(WriteRange(*backend, 0, 0, width, words.data(), 1).Error, EOPNOTSUPP);
    }
    std::array<uint8_t, 3> bytes{};
    EXPECT_EQ(ReadRange(*backend, 0, 0, 1, bytes.data(), 3).Result, 3);
    // Element 1 is port 0x301, the one byte in the file that is not zero, so base and offset must
    // both have been applied.
    EXPECT_EQ(bytes[1], 0x5a);
}

} // namespace
