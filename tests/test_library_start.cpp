// The shared library through its C interface, each case in processes that
// start it afresh: this process never calls it, its children do, each with
// the environment the case gives. For what only a first call, a process's
// own descriptors or several processes can show.
#include "cardlnk.h"

#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Environment = std::map<std::string, std::string>; // an empty value unsets

// Runs body in a child process with the library's variables unset but for
// env; returns what body said was wrong, or "" when all went as expected.
std::string InFreshProcess(const Environment &env, const std::function<std::string()> &body)
{
    std::array<int, 2> report{};
    if (pipe2(report.data(), O_CLOEXEC) != 0)
        return "cannot make a pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        for (const char *name : {"CARDLNK_CONFIG", "CARDLNK_BACKEND", "CARDLNK_LOG", "CARDLNK_STATE"})
            unsetenv(name);
        for (const auto &[name, value] : env)
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        const std::string said = body();
        [[maybe_unused]] auto written = write(report[1], said.data(), said.size());
        _exit(0);
    }
    close(report[1]);
    std::string said;
    std::array<char, 256> buffer{};
    ssize_t got = 0;
    while ((got = read(report[0], buffer.data(), buffer.size())) > 0)
        said.append(buffer.data(), static_cast<std::size_t>(got));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child ended with status " + std::to_string(status) + ": " + said;
    return said;
}

std::string Contents(const fs::path &path)
{
    return (std::ostringstream() << std::ifstream(path, std::ios::binary).rdbuf()).str();
}

// A folder of the case's own that stands for the user's runtime folder and
// holds the case's files; no configuration file is found through HOME.
class Fresh : public FolderTest {
protected:
    Fresh() : FolderTest("cardlnk-fresh")
    {
        fs::create_directories(m_Root / "runtime");
        fs::create_directories(m_Root / "tmp");
    }

    // The built-in cards, shared through the case's runtime folder.
    [[nodiscard]] Environment Builtin() const
    {
        return {{"XDG_RUNTIME_DIR", (m_Root / "runtime").string()},
                {"XDG_CONFIG_HOME", (m_Root / "config").string()},
                {"HOME", m_Root.string()},
                {"TMPDIR", (m_Root / "tmp").string()}};
    }

    [[nodiscard]] fs::path BuiltinState() const { return m_Root / "runtime" / "cardlnk" / "builtin.state"; }

    // Where the built-in cards are shared without a runtime folder.
    [[nodiscard]] fs::path TemporaryState() const
    {
        return m_Root / "tmp" / ("cardlnk-" + std::to_string(geteuid())) / "builtin.state";
    }
};

std::string Expect(bool ok, const std::string &what)
{
    return ok ? "" : what + "; ";
}

// errno

// A call's errno is its own: the cause of its failure, whatever starting
// the library at that call did, and the caller's own after a success.
struct FirstCall {
    const char *Name;
    int (*Call)();             // the process's first call of the library
    int Expected;              // errno after it; EDOM (set before the call) for a success
    const char *Log = nullptr; // CARDLNK_LOG
};

class FirstCallErrno : public Fresh, public testing::WithParamInterface<FirstCall> {};

TEST_P(FirstCallErrno, IsTheCallsOwn)
{
    Environment env = Builtin();
    if (GetParam().Log != nullptr)
        env["CARDLNK_LOG"] = (m_Root / GetParam().Log).string();
    EXPECT_EQ(InFreshProcess(env,
                             [call = GetParam().Call, expected = GetParam().Expected] {
                                 errno = EDOM;
                                 call();
                                 const int error = errno;
                                 return Expect(error == expected, "errno " + std::to_string(error) +
                                                                      ", not " + std::to_string(expected));
                             }),
              "");
}

// QueryCardInfo with buffers of its own, leaving out those the case says.
int Query(int32_t card, bool id, bool reserved, int32_t size, bool name)
{
    uint32_t device = 0;
    std::array<char, 260> buffer{};
    return QueryCardInfo(card, id ? &device : nullptr, reserved ? &device : nullptr, &size,
                         name ? buffer.data() : nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstCallErrno,
    testing::Values(FirstCall{"QueryWithoutId", [] { return Query(0, false, false, 260, true); }, EINVAL},
                    FirstCall{"QueryWithoutIdLogged", [] { return Query(0, false, false, 260, true); },
                              EINVAL, "calls.log"},
                    FirstCall{"QueryWithoutIdLogUnopenable", [] { return Query(0, false, false, 260, true); },
                              EINVAL, "no-such-folder/calls.log"},
                    FirstCall{"QueryWithoutName", [] { return Query(0, true, false, 260, false); }, EINVAL},
                    FirstCall{"QueryWithReserved", [] { return Query(0, true, true, 260, true); }, EINVAL},
                    FirstCall{"QueryNameTooLong", [] { return Query(0, true, false, 4, true); }, ERANGE},
                    FirstCall{"QueryNoSuchCard", [] { return Query(7, true, false, 260, true); }, ENODEV},
                    FirstCall{"ReadNoSuchCard", [] { return static_cast<int>(RelInPortB(-1, 0)); }, ENODEV},
                    FirstCall{"ReadPastTheCard", [] { return static_cast<int>(RelInPortB(0, 20)); }, EINVAL},
                    FirstCall{"ReadFailingRegister", [] { return static_cast<int>(RelInPortB(2, 19)); }, EIO},
                    FirstCall{"WriteNegativeOffset", [] { return static_cast<int>(RelOutPortB(1, -1, 0)); },
                              EINVAL},
                    FirstCall{"CountSucceeds", [] { return static_cast<int>(GetNumCards()); }, EDOM},
                    FirstCall{"CountSucceedsLogUnopenable", [] { return static_cast<int>(GetNumCards()); },
                              EDOM, "no-such-folder/calls.log"},
                    FirstCall{"QuerySucceeds", [] { return Query(0, true, false, 260, true); }, EDOM},
                    FirstCall{"ReadSucceeds", [] { return static_cast<int>(RelInPortB(0, 16)); }, EDOM},
                    FirstCall{"WriteSucceeds", [] { return static_cast<int>(RelOutPortB(0, 5, 1)); }, EDOM}),
    [](const testing::TestParamInfo<FirstCall> &info) { return std::string(info.param.Name); });

// Descriptors

// With standard input, output or error closed, the library's files must not
// take their numbers: the program's own output would go into them.
struct Closed {
    const char *Name;
    int Fd;             // closed before the first call
    const char *Config; // a configuration file's text, or nullptr for the built-in cards
};

class ClosedStandardStream : public Fresh, public testing::WithParamInterface<Closed> {};

// Descriptors from 3 up that are open without close-on-exec.
std::string Inherited()
{
    std::string found;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        const int flags = fcntl(fd, F_GETFD);
        if (fd > STDERR_FILENO && flags >= 0 && (flags & FD_CLOEXEC) == 0)
            found += " " + std::to_string(fd) + " (" + fs::read_symlink(entry.path()).string() + ")";
    }
    return found;
}

TEST_P(ClosedStandardStream, LeavesTheLibrarysFilesIntact)
{
    const auto [name, fd, config] = GetParam();
    Environment env = Builtin();
    env["CARDLNK_LOG"] = (m_Root / "calls.log").string();
    fs::path state = BuiltinState();
    if (config != nullptr) {
        std::ofstream(m_Root / "cards.ini") << config;
        env["CARDLNK_CONFIG"] = (m_Root / "cards.ini").string();
        state = m_Root / "cards.state";
        std::ofstream(m_Root / "port", std::ios::binary) << std::string(16, '\0');
    }
    // Descriptors the test program holds itself are no concern of the library's.
    const std::string before = InFreshProcess(env, [] { return Inherited(); });
    EXPECT_EQ(InFreshProcess(env,
                             [fd = fd, &before] {
                                 close(fd);
                                 std::string wrong;
                                 wrong += Expect(RelOutPortB(0, 1, 0x5C) == 0, "write failed");
                                 wrong += Expect(fcntl(fd, F_GETFD) < 0 && errno == EBADF,
                                                 "descriptor " + std::to_string(fd) + " taken");
                                 // What the program would write there.
                                 [[maybe_unused]] auto ignored = write(fd, "11 22 33\n", 9);
                                 const std::string open = Inherited();
                                 wrong += Expect(open == before, "inherited by programs it runs:" + open);
                                 return wrong;
                             }),
              "");
    EXPECT_EQ(InFreshProcess(env, [] { return Expect(RelInPortB(0, 1) == 0x5C, "register lost"); }), "");
    const std::string log = Contents(m_Root / "calls.log");
    EXPECT_EQ(log.find("11 22 33"), std::string::npos) << log;
    EXPECT_EQ(log.rfind("20", 0), 0U) << log;
    if (config == nullptr || std::strstr(config, "state") != nullptr)
        EXPECT_EQ(Contents(state).substr(0, 8), "CARDLNKS");
    else
        EXPECT_EQ(Contents(m_Root / "port"), std::string(1, '\0') + "\x5C" + std::string(14, '\0'));
}

constexpr const char *StateFile =
    "[driver]\nstate = cards.state\n[card.a]\nregisters = 16\nvalues = 11 22 33\n";
constexpr const char *PortDevice =
    "[driver]\nbackend = port\n[port]\ndevice = port\n[port.a]\nbase = 0\nsize = 16\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedStandardStream,
    testing::Values(Closed{"InputStateFile", 0, StateFile}, Closed{"OutputStateFile", 1, StateFile},
                    Closed{"ErrorStateFile", 2, StateFile}, Closed{"OutputBuiltinState", 1, nullptr},
                    Closed{"ErrorBuiltinState", 2, nullptr}, Closed{"OutputPortDevice", 1, PortDevice},
                    Closed{"ErrorPortDevice", 2, PortDevice}),
    [](const testing::TestParamInfo<Closed> &info) { return std::string(info.param.Name); });

// The built-in cards

// Where the built-in cards keep their registers: shared between processes
// through the user's runtime folder, without one through a folder of the
// user's own in the temporary folder, and not at all when the user says so.
// A configuration's cards without a state key: in a file of their own there.
enum class Place { RuntimeFolder, TemporaryFolder, ConfigurationsOwn, None };

struct Where {
    const char *Name;
    std::function<void(Environment &env, const fs::path &root)> Change;
    Place Shared;
};

class BuiltinCards : public Fresh, public testing::WithParamInterface<Where> {};

TEST_P(BuiltinCards, AreSharedThroughTheRuntimeFolder)
{
    Environment env = Builtin();
    GetParam().Change(env, m_Root);
    EXPECT_EQ(InFreshProcess(env, [] { return Expect(RelOutPortB(0, 5, 0xA5) == 0, "write failed"); }), "");
    const Place place = GetParam().Shared;
    EXPECT_EQ(InFreshProcess(env,
                             [shared = place != Place::None] {
                                 const int value = RelInPortB(0, 5);
                                 return Expect(value == (shared ? 0xA5 : 0),
                                               "register 5 reads " + std::to_string(value));
                             }),
              "");
    EXPECT_EQ(fs::exists(BuiltinState()), place == Place::RuntimeFolder);
    EXPECT_EQ(fs::exists(TemporaryState()), place == Place::TemporaryFolder);
    if (place == Place::ConfigurationsOwn) {
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(BuiltinState().parent_path()))
            files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1U);
        EXPECT_TRUE(files[0].filename().string().starts_with("config-")) << files[0];
        EXPECT_EQ(fs::file_size(files[0]), 64U + 8);
    } else if (place != Place::None) {
        const fs::path state = place == Place::RuntimeFolder ? BuiltinState() : TemporaryState();
        EXPECT_EQ(fs::status(state.parent_path()).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::file_size(state), 64U + 20 + 8 + 20);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinCards,
    testing::Values(Where{"RuntimeFolder", [](Environment &, const fs::path &) {}, Place::RuntimeFolder},
                    Where{"StateNone",
                          [](Environment &env, const fs::path &) { env["CARDLNK_STATE"] = "none"; },
                          Place::None},
                    Where{"NoRuntimeFolder",
                          [](Environment &env, const fs::path &) { env["XDG_RUNTIME_DIR"] = ""; },
                          Place::TemporaryFolder},
                    Where{"RelativeRuntimeFolder",
                          [](Environment &env, const fs::path &) { env["XDG_RUNTIME_DIR"] = "runtime"; },
                          Place::TemporaryFolder},
                    Where{"MissingRuntimeFolder",
                          [](Environment &env, const fs::path &root) {
                              fs::remove_all(root / "runtime");
                              env["XDG_RUNTIME_DIR"] = (root / "runtime").string();
                          },
                          Place::TemporaryFolder},
                    // The temporary folder's own folder is made, as tmux makes its own.
                    Where{"MissingTemporaryFolder",
                          [](Environment &env, const fs::path &root) {
                              fs::remove_all(root / "tmp");
                              fs::create_directories(root / "tmp");
                              env["XDG_RUNTIME_DIR"] = "";
                          },
                          Place::TemporaryFolder},
                    Where{"ConfigurationFileWithoutStateKey",
                          [](Environment &env, const fs::path &root) {
                              std::ofstream(root / "cards.ini") << "[card.a]\nregisters = 8\n";
                              env["CARDLNK_CONFIG"] = (root / "cards.ini").string();
                          },
                          Place::ConfigurationsOwn},
                    Where{"ConfigurationFileAndStateNone",
                          [](Environment &env, const fs::path &root) {
                              std::ofstream(root / "cards.ini") << "[card.a]\nregisters = 8\n";
                              env["CARDLNK_CONFIG"] = (root / "cards.ini").string();
                              env["CARDLNK_STATE"] = "none";
                          },
                          Place::None},
                    // A file's cards follow its own state rule: none here.
                    Where{"ConfigurationFile",
                          [](Environment &env, const fs::path &root) {
                              std::ofstream(root / "cards.ini") << "[driver]\nstate = none\n"
                                                                   "[card.a]\nregisters = 8\n";
                              env["CARDLNK_CONFIG"] = (root / "cards.ini").string();
                          },
                          Place::None}),
    [](const testing::TestParamInfo<Where> &info) { return std::string(info.param.Name); });

// A folder in the temporary folder that this user cannot trust is refused
// with a message, and each process has cards of its own.
struct Untrusted {
    const char *Name;
    std::function<void(const fs::path &folder)> Make;
    const char *Why;
};

class UntrustedTemporaryFolder : public Fresh, public testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedTemporaryFolder, IsRefusedAndSaidOnce)
{
    Environment env = Builtin();
    env["XDG_RUNTIME_DIR"] = "";
    const fs::path folder = TemporaryState().parent_path();
    fs::create_directories(folder.parent_path());
    GetParam().Make(folder);
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(env, [] { return Expect(RelOutPortB(0, 5, 0xA5) == 0, "write failed"); }), "");
    EXPECT_EQ(InFreshProcess(env, [] { return Expect(RelInPortB(0, 5) == 0, "shared after all"); }), "");
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "cardlnk: " + TemporaryState().string() + ": " + GetParam().Why +
                             "; the built-in cards are this process's own\n";
    EXPECT_EQ(said, line + line);
    EXPECT_FALSE(fs::exists(TemporaryState()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UntrustedTemporaryFolder,
    testing::Values(Untrusted{"WritableByOthers",
                              [](const fs::path &folder) {
                                  fs::create_directory(folder);
                                  fs::permissions(folder, fs::perms::all);
                              },
                              "its folder may be written by other users"},
                    Untrusted{"WritableByGroup",
                              [](const fs::path &folder) {
                                  fs::create_directory(folder);
                                  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
                              },
                              "its folder may be written by other users"},
                    Untrusted{
                        "NotAFolder",
                        [](const fs::path &folder) { fs::create_symlink(folder.parent_path(), folder); },
                        "its folder is not a folder of this user's"},
                    Untrusted{"OtherUsers",
                              [](const fs::path &folder) {
                                  fs::create_directory(folder);
                                  if (geteuid() == 0)
                                      EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
                                  else
                                      GTEST_SKIP() << "needs root to give the folder to another user";
                              },
                              "its folder is not a folder of this user's"}),
    [](const testing::TestParamInfo<Untrusted> &info) { return std::string(info.param.Name); });

// A file of another user's where the library's own should be (a folder
// swapped under it) is neither used nor replaced.
TEST_F(Fresh, BuiltinStateOfAnotherUserIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    Environment env = Builtin();
    fs::create_directories(BuiltinState().parent_path());
    fs::permissions(BuiltinState().parent_path(), fs::perms::owner_all);
    std::ofstream(BuiltinState()).close();
    ASSERT_EQ(chown(BuiltinState().c_str(), 65534, 65534), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(env, [] { return Expect(RelOutPortB(0, 5, 0xA5) == 0, "write failed"); }), "");
    EXPECT_EQ(InFreshProcess(env, [] { return Expect(RelInPortB(0, 5) == 0, "shared after all"); }), "");
    const std::string line = "cardlnk: " + BuiltinState().string() +
                             ": not a file of this user's; the built-in cards are this process's own\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    EXPECT_EQ(fs::file_size(BuiltinState()), 0U);
}

// The shared cards that cannot be had are not replaced by this process's own:
// every access fails, and says why; here a file that cannot be used (a
// folder in its place; one without permissions would not stop root).
TEST_F(Fresh, UnreachableBuiltinStateFailsEveryAccess)
{
    fs::create_directories(BuiltinState());
    fs::permissions(BuiltinState().parent_path(), fs::perms::owner_all);
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(Builtin(),
                             [] {
                                 errno = 0;
                                 std::string wrong = Expect(RelOutPortB(0, 5, 0xA5) == PortErrorWord,
                                                            "a write that no other process sees succeeded");
                                 wrong += Expect(errno == EIO, "write errno " + std::to_string(errno));
                                 errno = 0;
                                 wrong += Expect(RelInPortB(0, 5) == PortErrorWord, "a read succeeded");
                                 wrong += Expect(errno == EIO, "read errno " + std::to_string(errno));
                                 return wrong + Expect(GetNumCards() == 3, "not the built-in cards");
                             }),
              "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: " + BuiltinState().string() +
                  ": not a regular file; the built-in cards cannot be reached\n");
}

// Another process holds the lock past state_wait: EBUSY, not a lost write.
TEST_F(Fresh, LockedBuiltinStateFailsEveryAccess)
{
    // Made first, then held locked by this process while a child starts.
    EXPECT_EQ(InFreshProcess(Builtin(), [] { return Expect(RelOutPortB(0, 5, 0xA5) == 0, "write failed"); }),
              "");
    const int held = open(BuiltinState().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Environment env = Builtin();
    env["CARDLNK_CONFIG"] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(env,
                             [] {
                                 errno = 0;
                                 std::string wrong = Expect(RelOutPortB(0, 5, 0x5A) == PortErrorWord,
                                                            "a write that no other process sees succeeded");
                                 return wrong + Expect(errno == EBUSY, "errno " + std::to_string(errno));
                             }),
              "");
    const std::string said = testing::internal::GetCapturedStderr();
    close(held);
    EXPECT_NE(said.find("locked by process " + std::to_string(getpid()) +
                        " for more than 5 seconds; the built-in cards cannot be reached"),
              std::string::npos)
        << said;
    EXPECT_EQ(InFreshProcess(Builtin(), [] { return Expect(RelInPortB(0, 5) == 0xA5, "value lost"); }), "");
}

// A value the library does not know is said once, and changes nothing.
TEST_F(Fresh, UnknownStateChoiceIsSaidAndIgnored)
{
    Environment env = Builtin();
    env["CARDLNK_STATE"] = "off";
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(env, [] { return Expect(RelOutPortB(0, 5, 0xA5) == 0, "write failed"); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cardlnk: CARDLNK_STATE takes only 'none'; ignored\n");
    EXPECT_TRUE(fs::exists(BuiltinState()));
}

// root started with a user's environment leaves the user's runtime folder
// alone: a folder of root's there would shut the user out of it.
TEST_F(Fresh, RuntimeFolderOfAnotherUserIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    constexpr uid_t Nobody = 65534;
    ASSERT_EQ(chown((m_Root / "runtime").c_str(), Nobody, Nobody), 0);
    EXPECT_EQ(InFreshProcess(Builtin(), [] { return Expect(RelOutPortB(0, 5, 0xA5) == 0, "write failed"); }),
              "");
    EXPECT_FALSE(fs::exists(BuiltinState().parent_path()));
}

// Another version's built-in cards left a file of another layout: it is
// replaced by a new file, never rewritten in place.
TEST_F(Fresh, BuiltinStateOfAnotherLayoutIsReplaced)
{
    fs::create_directories(BuiltinState().parent_path());
    std::string old(64 + 4, '\x77');
    const std::array<char, 8> magic{'C', 'A', 'R', 'D', 'L', 'N', 'K', 'S'};
    std::copy(magic.begin(), magic.end(), old.begin());
    const uint32_t version = 1;
    const uint32_t cards = 1;
    const uint64_t registers = 4;
    std::memcpy(old.data() + 8, &version, 4);
    std::memcpy(old.data() + 12, &cards, 4);
    std::memcpy(old.data() + 16, &registers, 8);
    std::ofstream(BuiltinState(), std::ios::binary) << old;
    fs::create_hard_link(BuiltinState(), m_Root / "old.state");
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(Builtin(),
                             [] {
                                 return Expect(RelInPortB(0, 16) == 0x24, "not the built-in cards") +
                                        Expect(RelOutPortB(0, 5, 0x3C) == 0, "write failed");
                             }),
              "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(InFreshProcess(Builtin(), [] { return Expect(RelInPortB(0, 5) == 0x3C, "not shared"); }), "");
    EXPECT_EQ(Contents(m_Root / "old.state"), old);
    EXPECT_EQ(fs::file_size(BuiltinState()), 64U + 20 + 8 + 20);
}

} // namespace

// The message handler

namespace {

// What a handler received, one "ERRNO|SOURCE|MESSAGE" line per message.
std::string &Received()
{
    static std::string received;
    return received;
}

void Record(void *context, int error, const char *source, const char *message)
{
    Received() += std::string(static_cast<const char *>(context)) + std::to_string(error) + "|" + source +
                  "|" + message + "\n";
}

} // namespace

// Set before the first call, it receives what the start has to say, with
// the errno and what the message concerns, and nothing reaches stderr.
TEST_F(Fresh, HandlerSetFirstReceivesTheStartsMessages)
{
    Environment env = Builtin();
    env["CARDLNK_LOG"] = (m_Root / "missing" / "access.log").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(env,
                             [log = env["CARDLNK_LOG"]] {
                                 static std::array<char, 5> context{"ctx:"};
                                 CardlnkSetMessageHandler(&Record, context.data());
                                 GetNumCards();
                                 const std::string expected =
                                     "ctx:" + std::to_string(ENOENT) + "|" + log +
                                     "|cannot open the access log: No such file or directory; calls are not "
                                     "logged\n";
                                 return Expect(Received() == expected, "received " + Received());
                             }),
              "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A configuration that does not load is said through the handler as on
// stderr, word for word.
TEST_F(Fresh, HandlerReceivesABrokenConfiguration)
{
    std::ofstream(m_Root / "broken.ini") << "[driver]\nbogus = 1\n";
    Environment env = Builtin();
    env["CARDLNK_CONFIG"] = (m_Root / "broken.ini").string();
    const std::string message =
        (m_Root / "broken.ini").string() + ":2: unknown key 'bogus' in [driver]; no cards";
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(env,
                             [&] {
                                 static std::array<char, 1> context{};
                                 CardlnkSetMessageHandler(&Record, context.data());
                                 const std::string wrong = Expect(GetNumCards() == 0, "cards");
                                 return wrong + Expect(Received() == "0||" + message + "\n",
                                                       "received " + Received());
                             }),
              "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(env, [] { return Expect(GetNumCards() == 0, "cards"); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cardlnk: " + message + "\n");
}

// A handler that calls the library while the start it reports on is under
// way, in the process or in a child it forks there: the call is refused with
// EDEADLK rather than end the process; the start and the calls after it go on.
TEST_F(Fresh, HandlerThatCallsTheLibraryDuringTheStart)
{
    Environment env = Builtin();
    env["CARDLNK_STATE"] = "off";
    EXPECT_EQ(InFreshProcess(
                  env,
                  [] {
                      CardlnkSetMessageHandler(
                          [](void *, int, const char *, const char *) {
                              errno = 0;
                              const int32_t cards = GetNumCards();
                              Received() +=
                                  "cards " + std::to_string(cards) + " errno " + std::to_string(errno) + "\n";
                              const pid_t child = fork();
                              if (child == 0)
                                  _exit(RelInPortB(0, 0) == PortErrorWord && errno == EDEADLK ? 0 : 1);
                              int status = 0;
                              waitpid(child, &status, 0);
                              Received() += "child " + std::to_string(status) + "\n";
                          },
                          nullptr);
                      const int32_t cards = GetNumCards();
                      return Expect(cards == 3, "cards " + std::to_string(cards)) +
                             Expect(Received() == "cards 0 errno " + std::to_string(EDEADLK) + "\nchild 0\n",
                                    "received " + Received()) +
                             Expect(RelInPortB(0, 0x10) == 0x24, "read after the start");
                  }),
              "");
}

// A null handler gives the messages back to stderr.
TEST_F(Fresh, NullHandlerRestoresStderr)
{
    Environment env = Builtin();
    env["CARDLNK_STATE"] = "off";
    testing::internal::CaptureStderr();
    EXPECT_EQ(InFreshProcess(env,
                             [] {
                                 static std::array<char, 1> context{};
                                 CardlnkSetMessageHandler(&Record, context.data());
                                 CardlnkSetMessageHandler(nullptr, context.data());
                                 GetNumCards();
                                 return Expect(Received().empty(), "received " + Received());
                             }),
              "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cardlnk: CARDLNK_STATE takes only 'none'; ignored\n");
}
