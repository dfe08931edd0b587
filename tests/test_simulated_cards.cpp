// The simulated cards' registers: in memory, taken only when written, or in a
// state file that several processes share and that outlives them.
#include "config.h"
#include "sim.h"

#include "support/configerror.h"
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace cardlnk;
namespace fs = std::filesystem;

namespace {

class SimFiles : public FolderTest {
protected:
    SimFiles() : FolderTest("cardlnk-sim"), m_State((m_Root / "state").string()) {}

    std::string m_State;
};

SimCard Card(const char *label, int32_t registers, std::vector<uint8_t> values = {})
{
    SimCard card;
    card.Label = label;
    card.Registers = registers;
    card.Values = std::move(values);
    return card;
}

// Card a: 4 registers, 0x11 0x22 at first, register 1 read-only, register 3
// failing; card b: 8 registers.
std::vector<SimCard> TwoCards()
{
    SimCard a = Card("a", 4, {0x11, 0x22});
    a.ReadOnly = {1};
    a.Failing = {{3, EIO}};
    return {a, Card("b", 8, {0, 0, 0x33})};
}

std::unique_ptr<Backend> Shared(const std::string &path, std::vector<SimCard> cards = TwoCards())
{
    auto start = MakeSharedSimBackend(std::move(cards), path);
    EXPECT_TRUE(start.Value) << start.Error;
    return std::move(start.Value);
}

int ReadOrError(Backend &backend, int32_t card, int32_t offset)
{
    uint8_t value = 0;
    const int error = backend.Read(card, offset, value);
    return error != 0 ? -error : value;
}

// The same rules hold in memory and in a state file.
struct Storage {
    const char *Name;
    bool StateFile;
};

class Registers : public SimFiles, public testing::WithParamInterface<Storage> {
protected:
    std::unique_ptr<Backend> Make()
    {
        return GetParam().StateFile ? Shared(m_State) : MakeSimBackend(TwoCards());
    }
};

TEST_P(Registers, InitialValuesWritesReadOnlyAndFailing)
{
    const auto backend = Make();
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->Registers(0), 4U);
    EXPECT_EQ(backend->Registers(1), 8U);
    EXPECT_EQ(ReadOrError(*backend, 0, 0), 0x11);
    EXPECT_EQ(ReadOrError(*backend, 0, 2), 0x00);
    EXPECT_EQ(ReadOrError(*backend, 1, 2), 0x33);
    EXPECT_EQ(backend->Write(0, 2, 0x5A), 0);
    EXPECT_EQ(ReadOrError(*backend, 0, 2), 0x5A);
    EXPECT_EQ(ReadOrError(*backend, 0, 0), 0x11); // the rest of the card kept
    EXPECT_EQ(ReadOrError(*backend, 1, 2), 0x33); // and the other card
    // A read-only register ignores writes, as hardware does.
    EXPECT_EQ(backend->Write(0, 1, 0x99), 0);
    EXPECT_EQ(ReadOrError(*backend, 0, 1), 0x22);
    EXPECT_EQ(ReadOrError(*backend, 0, 3), -EIO);
    EXPECT_EQ(backend->Write(0, 3, 1), EIO);
    EXPECT_EQ(backend->Write(1, 7, 0xEE), 0);
    EXPECT_EQ(ReadOrError(*backend, 1, 7), 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Table, Registers,
                         testing::Values(Storage{"InMemory", false}, Storage{"StateFile", true}),
                         [](const testing::TestParamInfo<Storage> &info) {
                             return std::string(info.param.Name);
                         });

// Resident memory of this process, in kB.
long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// 10,000 cards of 65,536 registers would take 625 MiB if every register were
// held from the start; only written cards take memory. The figure is checked
// with a wide margin: it tells held-from-the-start from taken-when-used.
TEST(SimMemory, GrowsWithWhatIsUsedNotWhatIsDeclared)
{
    std::string text;
    for (int card = 0; card < 10000; ++card)
        text += "[card." + std::to_string(card) + "]\nregisters = 65536\nvalues = 0" +
                std::to_string(card % 10) + "\n";
    auto config = ParseConfig(text, "many.conf");
    ASSERT_TRUE(config.Value.has_value()) << config.Error;
    const long before = ResidentKb();
    const auto backend = OpenBackend(*config.Value);
    ASSERT_EQ(backend->Count(), 10000);
    for (int32_t card = 0; card < 10000; card += 1000) {
        EXPECT_EQ(ReadOrError(*backend, card, 0), card % 10);
        EXPECT_EQ(ReadOrError(*backend, card, 65535), 0);
        ASSERT_EQ(backend->Write(card, 65535, 0xAB), 0);
        EXPECT_EQ(ReadOrError(*backend, card, 65535), 0xAB);
        EXPECT_EQ(ReadOrError(*backend, card, 0), card % 10);
    }
    const long grown = ResidentKb() - before;
    RecordProperty("ResidentGrowthKb", std::to_string(grown));
    EXPECT_LT(grown, 64 * 1024) << grown << " kB";
}

// A child process runs body on its own backend for the same state file; its
// exit status is body's result.
int InChild(const std::function<int()> &body)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SimFiles, TwoProcessesSeeTheSameRegisters)
{
    const auto mine = Shared(m_State);
    ASSERT_TRUE(mine);
    ASSERT_EQ(ReadOrError(*mine, 1, 5), 0);
    // The other process writes; this one sees it without starting again.
    EXPECT_EQ(InChild([&] {
                  auto start = MakeSharedSimBackend(TwoCards(), m_State);
                  return start.Value ? start.Value->Write(1, 5, 0xC3) : 99;
              }),
              0);
    EXPECT_EQ(ReadOrError(*mine, 1, 5), 0xC3);
    // And the other way round.
    ASSERT_EQ(mine->Write(0, 2, 0x42), 0);
    EXPECT_EQ(InChild([&] {
                  auto start = MakeSharedSimBackend(TwoCards(), m_State);
                  return start.Value ? ReadOrError(*start.Value, 0, 2) : 99;
              }),
              0x42);
}

TEST_F(SimFiles, ValuesSurviveANewInstance)
{
    ASSERT_EQ(Shared(m_State)->Write(1, 0, 0x77), 0);
    const auto again = Shared(m_State);
    EXPECT_EQ(ReadOrError(*again, 1, 0), 0x77);
    EXPECT_EQ(ReadOrError(*again, 1, 2), 0x33); // not made afresh
}

TEST_F(SimFiles, ConcurrentFirstStartMakesOneValidFile)
{
    constexpr int Processes = 8;
    std::array<int, 2> gate{};
    ASSERT_EQ(pipe(gate.data()), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < Processes; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(gate[1]);
            char byte = 0;
            [[maybe_unused]] auto ignored = read(gate[0], &byte, 1); // all start when the gate closes
            auto start = MakeSharedSimBackend(TwoCards(), m_State);
            if (!start.Value)
                _exit(1);
            Backend &backend = *start.Value;
            const bool initial = ReadOrError(backend, 0, 0) == 0x11 && ReadOrError(backend, 0, 1) == 0x22 &&
                                 ReadOrError(backend, 1, 2) == 0x33 && ReadOrError(backend, 1, 7) == 0;
            _exit(initial ? 0 : 2);
        }
        children.push_back(child);
    }
    close(gate[0]);
    close(gate[1]);
    for (const pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(fs::file_size(m_State), SimStateHeaderSize + 12);
    EXPECT_EQ(ReadOrError(*Shared(m_State), 1, 2), 0x33);
}

// A file made for other cards, or not made by the library at all, is refused
// and left as it is.
struct Mismatch {
    const char *Name;
    std::function<void(const std::string &state)> Spoil; // after a file for TwoCards() was made
    std::vector<SimCard> Cards;                          // the configuration that meets it
    std::string Error;                                   // after "STATE: "
};

class StateMismatch : public SimFiles, public testing::WithParamInterface<Mismatch> {};

TEST_P(StateMismatch, IsRefusedNeverReused)
{
    Shared(m_State);
    GetParam().Spoil(m_State);
    std::string before;
    if (fs::is_regular_file(m_State))
        before = (std::ostringstream() << std::ifstream(m_State, std::ios::binary).rdbuf()).str();
    const auto start = MakeSharedSimBackend(GetParam().Cards, m_State);
    EXPECT_FALSE(start.Value);
    EXPECT_EQ(start.Error, m_State + ": " + GetParam().Error);
    if (fs::is_regular_file(m_State)) {
        EXPECT_EQ((std::ostringstream() << std::ifstream(m_State, std::ios::binary).rdbuf()).str(), before);
    }
}

std::vector<SimCard> Changed(const std::function<void(std::vector<SimCard> &)> &change)
{
    auto cards = TwoCards();
    change(cards);
    return cards;
}

void Unchanged(const std::string & /*state*/) {}

const std::string OtherCards =
    "made for other cards (2 cards, 12 registers); remove it or name another state file";

INSTANTIATE_TEST_SUITE_P(
    Table, StateMismatch,
    testing::Values(
        Mismatch{"MoreCards", &Unchanged, Changed([](auto &cards) { cards.push_back(Card("c", 1)); }),
                 OtherCards},
        Mismatch{"FewerCards", &Unchanged, Changed([](auto &cards) { cards.pop_back(); }), OtherCards},
        Mismatch{"OtherRegisterCount", &Unchanged, Changed([](auto &cards) { cards[1].Registers = 9; }),
                 OtherCards},
        Mismatch{"SameTotalOtherSplit", &Unchanged, Changed([](auto &cards) {
                     cards[0].Registers = 8;
                     cards[1].Registers = 4;
                     cards[1].Values.clear();
                 }),
                 OtherCards},
        Mismatch{"CardsSwapped", &Unchanged, Changed([](auto &cards) { std::swap(cards[0], cards[1]); }),
                 OtherCards},
        Mismatch{"CardRenamed", &Unchanged, Changed([](auto &cards) { cards[0].Label = "z"; }), OtherCards},
        Mismatch{"Truncated",
                 [](const std::string &state) { fs::resize_file(state, SimStateHeaderSize + 5); }, TwoCards(),
                 "holds 69 bytes where its cards need 76"},
        Mismatch{"Grown", [](const std::string &state) { fs::resize_file(state, 4096); }, TwoCards(),
                 "holds 4096 bytes where its cards need 76"},
        Mismatch{"ShorterThanItsHeader", [](const std::string &state) { fs::resize_file(state, 10); },
                 TwoCards(), "not a cardlnk state file"},
        Mismatch{"SomeoneElsesFile",
                 [](const std::string &state) { std::ofstream(state) << std::string(76, 'x'); }, TwoCards(),
                 "not a cardlnk state file"},
        Mismatch{"LaterVersion",
                 [](const std::string &state) {
                     std::fstream file(state, std::ios::in | std::ios::out | std::ios::binary);
                     file.seekp(8);
                     file.put(9);
                 },
                 TwoCards(), "state file of version 9; this library reads version 1"},
        Mismatch{"Directory",
                 [](const std::string &state) {
                     fs::remove(state);
                     fs::create_directory(state);
                 },
                 TwoCards(), "not a regular file"},
        Mismatch{"FifoWithoutWriter",
                 [](const std::string &state) {
                     fs::remove(state);
                     mkfifo(state.c_str(), 0600);
                 },
                 TwoCards(), "not a regular file"},
        Mismatch{"DevZero",
                 [](const std::string &state) {
                     fs::remove(state);
                     fs::create_symlink("/dev/zero", state);
                 },
                 TwoCards(), "not a regular file"}),
    [](const testing::TestParamInfo<Mismatch> &info) { return std::string(info.param.Name); });

TEST_F(SimFiles, MissingFolderIsOneError)
{
    const auto path = (m_Root / "no" / "state").string();
    const auto start = MakeSharedSimBackend(TwoCards(), path);
    EXPECT_FALSE(start.Value);
    EXPECT_EQ(start.Error, path + ": cannot open: No such file or directory");
}

// A write into the sparse state file on a full file system fails with
// ENOSPC; a shared mapping would kill the process with SIGBUS there. The
// child mounts a tiny file system of its own, which needs root.
TEST_F(SimFiles, FullFileSystemIsAnErrorNotACrash)
{
    constexpr int Skipped = 77;
    const auto folder = m_Root / "tiny";
    fs::create_directory(folder);
    const int status = InChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0)
            return Skipped;
        auto start = MakeSharedSimBackend({Card("big", MaxSimRegisters)}, folder / "state");
        if (!start.Value)
            return 1;
        for (int32_t offset = 0; offset < MaxSimRegisters; offset += 4096) {
            const int error = start.Value->Write(0, offset, 1);
            if (error == ENOSPC)
                return ReadOrError(*start.Value, 0, 0) == 1 ? 0 : 2;
            if (error != 0)
                return 3;
        }
        return 4; // the file system never filled up
    });
    if (status == Skipped)
        GTEST_SKIP() << "cannot mount a file system here";
    EXPECT_EQ(status, 0);
}

// A user without write access to a shared file gets one line naming the cause.
TEST_F(SimFiles, UserWithoutWriteAccessIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Shared(m_State);
    fs::permissions(m_Root, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(m_State, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const std::string expected = m_State + ": cannot open: Permission denied";
    EXPECT_EQ(InChild([&] {
                  constexpr uid_t Nobody = 65534;
                  if (setgid(Nobody) != 0 || setuid(Nobody) != 0)
                      return 98;
                  const auto start = MakeSharedSimBackend(TwoCards(), m_State);
                  return !start.Value && start.Error == expected ? 0 : 1;
              }),
              0);
}

// A child that takes a lock on the state file with take (true: taken) and
// then stops, as a program stopped with SIGSTOP or ^Z does, holding the
// lock until it is killed at the end of the test.
class StoppedHolder {
public:
    StoppedHolder(const std::string &state, const std::function<bool(int fd)> &take)
    {
        m_Pid = fork();
        if (m_Pid == 0) {
            const int fd =
                open(state.c_str(), O_RDWR | O_CLOEXEC); // NOLINT(cppcoreguidelines-pro-type-vararg)
            if (fd < 0 || !take(fd))
                _exit(1);
            raise(SIGSTOP);
            _exit(0);
        }
        int status = 0;
        m_Stopped = m_Pid > 0 && waitpid(m_Pid, &status, WUNTRACED) == m_Pid && WIFSTOPPED(status);
    }
    StoppedHolder(const StoppedHolder &) = delete;
    StoppedHolder &operator=(const StoppedHolder &) = delete;
    StoppedHolder(StoppedHolder &&) = delete;
    StoppedHolder &operator=(StoppedHolder &&) = delete;
    ~StoppedHolder() { Kill(); }

    void Kill()
    {
        if (m_Pid <= 0)
            return;
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
        m_Pid = -1;
    }
    [[nodiscard]] bool Stopped() const { return m_Stopped; }
    [[nodiscard]] pid_t Pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
    bool m_Stopped = false;
};

// A record lock of type over the bytes of [start, start + length) of the file.
std::function<bool(int fd)> RecordLockOver(short type, off_t start, off_t length)
{
    return [=](int fd) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        return fcntl(fd, F_SETLK, &lock) == 0; // NOLINT(cppcoreguidelines-pro-type-vararg)
    };
}

// A process that holds the lock for ever does not hang the start, and is
// named; the wait is a setting, short here.
TEST_F(SimFiles, LockHeldForEverIsAnError)
{
    Shared(m_State);
    const StoppedHolder holder(m_State, [](int fd) { return flock(fd, LOCK_EX) == 0; });
    ASSERT_TRUE(holder.Stopped());
    const auto start = MakeSharedSimBackend(TwoCards(), m_State, {.LockWait = std::chrono::milliseconds(50)});
    EXPECT_FALSE(start.Value);
    EXPECT_EQ(start.Errno, EBUSY);
    EXPECT_EQ(start.Error,
              m_State + ": locked by process " + std::to_string(holder.Pid()) + " for more than 50 ms");
}

// A stopped process that holds the record lock over some registers: every
// access that needs that lock fails with EBUSY after the wait, saying which
// process holds it, rather than wait for as long as the process is stopped;
// the rest goes on.
struct HeldAccess {
    const char *Name;
    short Held;                           // the stopped process's lock over card a's registers
    std::function<int(Backend &)> Access; // 0 or its errno
    int Expected;
};

class StoppedLockHolder : public SimFiles, public testing::WithParamInterface<HeldAccess> {};

TEST_P(StoppedLockHolder, FailsTheAccessWithinTheWait)
{
    auto start = MakeSharedSimBackend(TwoCards(), m_State, {.LockWait = std::chrono::milliseconds(100)});
    ASSERT_TRUE(start.Value) << start.Error;
    Backend &backend = *start.Value;
    StoppedHolder holder(m_State, RecordLockOver(GetParam().Held, SimStateHeaderSize, 4));
    ASSERT_TRUE(holder.Stopped());
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetParam().Access(backend), GetParam().Expected);
    const std::string said = testing::internal::GetCapturedStderr();
    if (GetParam().Expected == EBUSY)
        EXPECT_EQ(said, "cardlnk: " + m_State + ": card 0 offset 0x00: locked by process " +
                            std::to_string(holder.Pid()) + " for more than 100 ms\n");
    else
        EXPECT_EQ(said, "");
    holder.Kill();
    EXPECT_EQ(GetParam().Access(backend), 0);
}

int ReadTwo(Backend &backend)
{
    std::array<uint8_t, 2> values{};
    int32_t done = 0;
    return backend.ReadRange(0, 0, 1, values.data(), 2, done);
}

int WriteTwo(Backend &backend)
{
    const std::array<uint8_t, 2> values{1, 2};
    int32_t done = 0;
    return backend.WriteRange(0, 0, 1, values.data(), 2, done);
}

int ModifyOne(Backend &backend)
{
    uint32_t old = 0;
    return backend.Modify(0, 0, 1, 0x01, 0x0F, old);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoppedLockHolder,
    testing::Values(HeldAccess{"ByteWrite", F_WRLCK, [](Backend &b) { return b.Write(0, 0, 0x5A); }, EBUSY},
                    HeldAccess{"RangeWrite", F_WRLCK, &WriteTwo, EBUSY},
                    HeldAccess{"MaskedWrite", F_WRLCK, &ModifyOne, EBUSY},
                    HeldAccess{"RangeRead", F_WRLCK, &ReadTwo, EBUSY},
                    // A byte is never seen in part: its read takes no lock.
                    HeldAccess{"ByteRead", F_WRLCK,
                               [](Backend &b) { return ReadOrError(b, 0, 0) < 0 ? 1 : 0; }, 0},
                    HeldAccess{"RangeReadBesideAReader", F_RDLCK, &ReadTwo, 0},
                    HeldAccess{"RangeWriteBesideAReader", F_RDLCK, &WriteTwo, EBUSY},
                    HeldAccess{"OtherCard", F_WRLCK, [](Backend &b) { return b.Write(1, 0, 0x5A); }, 0}),
    [](const testing::TestParamInfo<HeldAccess> &info) { return std::string(info.param.Name); });

// A start that found the file in use waits for it, then holds no lock of its
// own: the next process starts at once.
TEST_F(SimFiles, LockIsLetGoOnceChecked)
{
    const auto first = Shared(m_State);
    const auto second = MakeSharedSimBackend(TwoCards(), m_State, {.LockWait = std::chrono::milliseconds(0)});
    EXPECT_TRUE(second.Value) << second.Error;
}

// The file checked at the start is the one written: one put at its path
// later (another configuration's file, a link to another file) is left alone,
// and a removed or renamed file stays this process's.
struct Swap {
    const char *Name;
    std::function<void(const fs::path &state, const fs::path &other)> Do;
};

class StateSwapped : public SimFiles, public testing::WithParamInterface<Swap> {};

TEST_P(StateSwapped, KeepsTheFileItChecked)
{
    const auto backend = Shared(m_State);
    ASSERT_TRUE(backend);
    const fs::path other = m_Root / "other";
    std::ofstream(other, std::ios::binary) << std::string(76, 'o');
    fs::rename(m_State, m_Root / "kept");
    GetParam().Do(m_State, other);
    ASSERT_EQ(backend->Write(1, 7, 0xEE), 0);
    EXPECT_EQ(ReadOrError(*backend, 1, 7), 0xEE);
    EXPECT_EQ((std::ostringstream() << std::ifstream(other, std::ios::binary).rdbuf()).str(),
              std::string(76, 'o'));
    std::ifstream kept(m_Root / "kept", std::ios::binary);
    kept.seekg(static_cast<std::streamoff>(SimStateHeaderSize) + 4 + 7);
    EXPECT_EQ(kept.get(), 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateSwapped,
    testing::Values(Swap{"Renamed", [](const fs::path &, const fs::path &) {}},
                    Swap{"OtherFileInItsPlace",
                         [](const fs::path &state, const fs::path &other) { fs::copy_file(other, state); }},
                    Swap{"LinkToAnotherFile",
                         [](const fs::path &state, const fs::path &other) {
                             fs::create_symlink(other, state);
                         }}),
    [](const testing::TestParamInfo<Swap> &info) { return std::string(info.param.Name); });

// The library's own file (the built-in cards'): its folder is made for this
// user alone, and a file of another layout, whatever it holds, is replaced
// by a new file rather than rewritten: a process still holding the old one
// keeps it as it was.
class OwnState : public SimFiles {
protected:
    void SetUp() override
    {
        SimFiles::SetUp();
        m_Own = (m_Root / "cardlnk" / "builtin.state").string();
    }

    SimStart Start(std::vector<SimCard> cards = TwoCards())
    {
        return MakeSharedSimBackend(std::move(cards), m_Own,
                                    {.LockWait = std::chrono::milliseconds(50), .Own = true});
    }

    std::string m_Own;
};

TEST_F(OwnState, FolderIsMadeForThisUserAlone)
{
    const auto start = Start();
    ASSERT_TRUE(start.Value) << start.Error;
    EXPECT_EQ(fs::status(m_Root / "cardlnk").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::file_size(m_Own), SimStateHeaderSize + 12);
}

TEST_F(OwnState, OtherLayoutIsReplacedNotRewritten)
{
    const auto old = Start({Card("x", 3, {0x77})});
    ASSERT_TRUE(old.Value) << old.Error;
    fs::create_hard_link(m_Own, m_Root / "old");
    const auto before =
        (std::ostringstream() << std::ifstream(m_Root / "old", std::ios::binary).rdbuf()).str();
    const auto start = Start();
    ASSERT_TRUE(start.Value) << start.Error;
    EXPECT_EQ(ReadOrError(*start.Value, 0, 0), 0x11);
    EXPECT_EQ(fs::file_size(m_Own), SimStateHeaderSize + 12);
    EXPECT_EQ((std::ostringstream() << std::ifstream(m_Root / "old", std::ios::binary).rdbuf()).str(),
              before);
    EXPECT_EQ(ReadOrError(*old.Value, 0, 0), 0x77);
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(m_Root / "cardlnk"))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"builtin.state"});
}

TEST_F(OwnState, ForeignFileIsReplaced)
{
    fs::create_directory(m_Root / "cardlnk", m_Root);
    fs::permissions(m_Root / "cardlnk", fs::perms::owner_all);
    std::ofstream(m_Own) << "written by someone else";
    const auto start = Start();
    ASSERT_TRUE(start.Value) << start.Error;
    EXPECT_EQ(ReadOrError(*start.Value, 1, 2), 0x33);
}

TEST_F(OwnState, FolderThatIsNotAFolderIsAnError)
{
    std::ofstream(m_Root / "cardlnk") << "x";
    const auto start = Start();
    EXPECT_FALSE(start.Value);
    EXPECT_EQ(start.Error, m_Own + ": its folder is not a folder of this user's");
}

// A configuration's cards without a state key are shared as the built-in
// ones are: through a file of the library's own in its folder, one file per
// configuration file and layout.
class ConfiguredState : public SimFiles {
protected:
    [[nodiscard]] fs::path Folder() const { return m_Root / "run" / "cardlnk"; }

    // The cards of text, written to file and started as the library starts
    // them, its own files in Folder() unless the environment said none.
    [[nodiscard]] CardsStart Start(const fs::path &file, const std::string &text, bool folder = true) const
    {
        fs::create_directories(Folder().parent_path()); // the user's runtime folder
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        auto parsed = ParseConfig(text, file.string());
        EXPECT_TRUE(parsed.Value) << parsed.Error;
        if (!parsed.Value)
            return {};
        if (folder)
            parsed.Value->Driver.StateFolder = Folder().string();
        return StartCards(*parsed.Value);
    }

    [[nodiscard]] std::vector<fs::path> Files() const
    {
        std::vector<fs::path> files;
        if (fs::is_directory(Folder()))
            for (const auto &entry : fs::directory_iterator(Folder()))
                files.push_back(entry.path());
        return files;
    }
};

constexpr const char *EightRegisters = "[card.a]\nregisters = 8\nvalues = 11 22\n";

TEST_F(ConfiguredState, AreSharedBetweenProcessesByDefault)
{
    const fs::path file = m_Root / "cards.ini";
    EXPECT_EQ(InChild([&] {
                  const auto start = Start(file, EightRegisters);
                  return start.Said.empty() && start.Count() == 1 ? start.Cards->Write(0, 5, 0xA5) : 99;
              }),
              0);
    const auto start = Start(file, EightRegisters);
    EXPECT_EQ(start.Said, "");
    ASSERT_EQ(start.Count(), 1);
    EXPECT_EQ(ReadOrError(*start.Cards, 0, 5), 0xA5);
    EXPECT_EQ(ReadOrError(*start.Cards, 0, 0), 0x11);
    EXPECT_EQ(fs::status(Folder()).permissions(), fs::perms::owner_all);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(fs::file_size(files[0]), SimStateHeaderSize + 8);
}

// What a second start sees of a write at the first: the same configuration
// file shares it, another file or another layout never does.
struct Second {
    const char *Name;
    const char *Text;       // the second start's configuration
    const char *File;       // relative to the test's folder
    bool Folder;            // false: the environment said CARDLNK_STATE=none
    bool Sees;              // register 5 as the first start wrote it
    std::size_t FilesAfter; // of the library's own in its folder
};

class ConfiguredSecondStart : public ConfiguredState, public testing::WithParamInterface<Second> {};

TEST_P(ConfiguredSecondStart, SharesOnlyTheSameFileAndLayout)
{
    const auto first = Start(m_Root / "cards.ini", EightRegisters);
    ASSERT_EQ(first.Count(), 1);
    ASSERT_EQ(first.Cards->Write(0, 5, 0xA5), 0);
    const auto second = Start(m_Root / GetParam().File, GetParam().Text, GetParam().Folder);
    EXPECT_EQ(second.Said, "");
    ASSERT_EQ(second.Count(), 1);
    EXPECT_EQ(ReadOrError(*second.Cards, 0, 5), GetParam().Sees ? 0xA5 : 0);
    EXPECT_EQ(Files().size(), GetParam().FilesAfter);
    EXPECT_EQ(ReadOrError(*first.Cards, 0, 5), 0xA5); // the first start's file is left alone
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfiguredSecondStart,
    testing::Values(
        Second{"SameFile", EightRegisters, "cards.ini", true, true, 1},
        Second{"SameFileByAnotherPath", EightRegisters, "sub/../cards.ini", true, true, 1},
        // New values apply once the file is gone, as with a state key.
        Second{"OtherValuesSameLayout", "[card.a]\nregisters = 8\nvalues = 33\n", "cards.ini", true, true, 1},
        Second{"SameTextInAnotherFile", EightRegisters, "other/cards.ini", true, false, 2},
        Second{"MoreRegisters", "[card.a]\nregisters = 9\nvalues = 11 22\n", "cards.ini", true, false, 2},
        Second{"CardRenamed", "[card.b]\nregisters = 8\nvalues = 11 22\n", "cards.ini", true, false, 2},
        Second{"StateNone", "[driver]\nstate = none\n[card.a]\nregisters = 8\n", "cards.ini", true, false, 1},
        Second{"StateEmptyAsOlderFilesHaveIt", "[driver]\nstate =\n[card.a]\nregisters = 8\n", "cards.ini",
               true, false, 1},
        Second{"EnvironmentSaysNone", EightRegisters, "cards.ini", false, false, 1},
        Second{"StateKeyNamesItsOwnFile", "[driver]\nstate = cards.state\n[card.a]\nregisters = 8\n",
               "cards.ini", true, false, 1}),
    [](const testing::TestParamInfo<Second> &info) { return std::string(info.param.Name); });

TEST_F(ConfiguredState, SymlinkToTheFileSharesItsCards)
{
    const auto first = Start(m_Root / "cards.ini", EightRegisters);
    ASSERT_EQ(first.Cards->Write(0, 5, 0xA5), 0);
    fs::create_symlink(m_Root / "cards.ini", m_Root / "link.ini");
    auto parsed = ParseConfig(EightRegisters, (m_Root / "link.ini").string());
    ASSERT_TRUE(parsed.Value);
    parsed.Value->Driver.StateFolder = Folder().string();
    const auto second = StartCards(*parsed.Value);
    EXPECT_EQ(ReadOrError(*second.Cards, 0, 5), 0xA5);
}

// As with the built-in cards: a folder that cannot be had leaves each
// process its own cards, with one line; a file there that cannot be had
// fails every access, never a write that no other process sees.
TEST_F(ConfiguredState, FolderThatCannotBeHadLeavesEachProcessItsOwn)
{
    fs::create_directories(Folder().parent_path());
    std::ofstream(Folder()) << "not a folder";
    const auto start = Start(m_Root / "cards.ini", EightRegisters);
    ASSERT_EQ(start.Count(), 1);
    EXPECT_EQ(start.Cards->Write(0, 5, 0xA5), 0);
    EXPECT_EQ(ReadOrError(*start.Cards, 0, 5), 0xA5);
    EXPECT_TRUE(start.Said.starts_with("cardlnk: " + Folder().string() + "/config-")) << start.Said;
    EXPECT_TRUE(start.Said.ends_with(
        ".state: its folder is not a folder of this user's; the configured cards are this process's own\n"))
        << start.Said;
}

TEST_F(ConfiguredState, FileThatCannotBeHadFailsEveryAccess)
{
    ASSERT_EQ(Start(m_Root / "cards.ini", EightRegisters).Count(), 1);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1U);
    fs::remove(files[0]);
    fs::create_directory(files[0]);
    const auto start = Start(m_Root / "cards.ini", EightRegisters);
    ASSERT_EQ(start.Count(), 1);
    EXPECT_EQ(start.Cards->Write(0, 5, 0xA5), EIO);
    EXPECT_EQ(ReadOrError(*start.Cards, 0, 5), -EIO);
    EXPECT_EQ(start.Said, "cardlnk: " + files[0].string() +
                              ": not a regular file; the configured cards cannot be reached\n");
}

// A file whose making was cut short (its header still blank) is made again.
TEST_F(SimFiles, HalfMadeFileIsMadeAgain)
{
    std::ofstream(m_State, std::ios::binary) << std::string(SimStateHeaderSize, '\0') << std::string(12, 'q');
    const auto backend = Shared(m_State);
    ASSERT_TRUE(backend);
    EXPECT_EQ(ReadOrError(*backend, 0, 0), 0x11);
    EXPECT_EQ(ReadOrError(*backend, 1, 7), 0);
}

TEST_F(SimFiles, ReadOnlyAndFailingRegistersLeaveTheFileAlone)
{
    const auto backend = Shared(m_State);
    ASSERT_EQ(backend->Write(0, 1, 0x99), 0);
    ASSERT_EQ(backend->Write(0, 3, 0x99), EIO);
    std::ifstream file(m_State, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(SimStateHeaderSize) + 1);
    EXPECT_EQ(file.get(), 0x22);
    file.seekg(static_cast<std::streamoff>(SimStateHeaderSize) + 3);
    EXPECT_EQ(file.get(), 0);
}

TEST_F(SimFiles, FileCutShortWhileInUseFailsWithEio)
{
    const auto backend = Shared(m_State);
    ASSERT_EQ(ReadOrError(*backend, 1, 7), 0);
    fs::resize_file(m_State, SimStateHeaderSize + 4);
    EXPECT_EQ(ReadOrError(*backend, 1, 7), -EIO);
    EXPECT_EQ(ReadOrError(*backend, 0, 0), 0x11);
}

// Through the configuration: a relative state path lies beside the file, and
// a refused state file is one line on stderr and no cards.
TEST_F(SimFiles, RelativeStateLiesBesideTheConfiguration)
{
    const auto start = StartCards("[driver]\nstate = shared.state\n[card.a]\nregisters = 2\nvalues = 05\n",
                                  m_Root / "cards.conf");
    ASSERT_EQ(start.Error, "");
    ASSERT_EQ(start.Count(), 1);
    EXPECT_EQ(ReadOrError(*start.Cards, 0, 0), 5);
    EXPECT_EQ(fs::file_size(m_Root / "shared.state"), SimStateHeaderSize + 2);
}

TEST_F(SimFiles, RefusedStateIsOneLineAndNoCards)
{
    std::ofstream(m_Root / "bad.state") << "not a state file at all";
    const auto start = StartCards("[driver]\nstate = " + (m_Root / "bad.state").string() + "\n[card.a]\n",
                                  m_Root / "cards.conf");
    ASSERT_EQ(start.Error, "");
    EXPECT_EQ(start.Count(), 0);
    EXPECT_EQ(start.Said,
              "cardlnk: " + (m_Root / "bad.state").string() + ": not a cardlnk state file; no cards\n");
}

} // namespace
