// The remote backend: its settings and command splitting as tables, then its
// calls against real `cardlnk serve` processes and against servers that
// misbehave (tests/remote/fake_server.py), each ending in its errno within the
// timeout and leaving no child process behind; last, the four C functions.
#include "backend.h"
#include "cardlnk.h"
#include "config.h"
#include "remote.h"
#include "support/configof.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace cardlnk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string Program = CARDLNK_PROGRAM;
const std::string FakeServer = std::string(REMOTE_DIR) + "/fake_server.py";
const std::string BenchCards = CLI_CARDS;

// The processes whose parent is this one, zombies included.
std::vector<pid_t> Children()
{
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("PPid:") && std::stoi(line.substr(5)) == getpid())
                found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

RemoteHost Host(const std::string &label, const std::string &command, int timeoutMs = 5000)
{
    RemoteHost host;
    host.Label = label;
    host.Command = command;
    host.TimeoutMs = timeoutMs;
    return host;
}

// A real server of this build, with the cards of the configuration given.
std::string Serve(const std::string &config, const std::string &options = "")
{
    return "env CARDLNK_BACKEND= CARDLNK_REMOTE= CARDLNK_CONFIG=" + config + " " + Program + " serve " +
           options;
}

// The way of a program that starts a chain of machines.
remoteprotocol::Reach Start()
{
    return {};
}

std::string Fake(const std::string &mode, const std::string &pidFile = "")
{
    return std::string(PYTHON) + " " + FakeServer + " " + mode + " " + pidFile;
}

// Command lines

struct Split {
    const char *Line;
    std::vector<std::string> Words; // empty with an error
    const char *Error = "";
};

class SplitCommandTable : public testing::TestWithParam<Split> {};

TEST_P(SplitCommandTable, SplitsLikeAShellWithoutExpanding)
{
    std::string error;
    const auto words = SplitCommand(GetParam().Line, error);
    if (*GetParam().Error != '\0') {
        EXPECT_FALSE(words.has_value());
        EXPECT_EQ(error, GetParam().Error);
    } else {
        ASSERT_TRUE(words.has_value()) << error;
        EXPECT_EQ(*words, GetParam().Words);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SplitCommandTable,
                         testing::Values(Split{"ssh -J gate rack3 cardlnk serve",
                                               {"ssh", "-J", "gate", "rack3", "cardlnk", "serve"}},
                                         Split{"  a \t b  ", {"a", "b"}}, Split{"", {}},
                                         Split{"a 'b c' d", {"a", "b c", "d"}}, Split{"'a'\"b\"c", {"abc"}},
                                         Split{"'' x", {"", "x"}}, Split{"a\\ b", {"a b"}},
                                         Split{"\"$HOME \\\"q\\\" \\\\ \\$ \\n\"", {"$HOME \"q\" \\ $ \\n"}},
                                         Split{"'$HOME \\'", {"$HOME \\"}},
                                         Split{"*.c ~ $(x) `y` a;b", {"*.c", "~", "$(x)", "`y`", "a;b"}},
                                         Split{"a 'b", {}, "a ' without its end"},
                                         Split{"a \"b", {}, "a \" without its end"},
                                         Split{"a \\", {}, "a backslash at the end"}));

// Settings

struct ConfigCase {
    const char *Text;
    const char *Error; // "" when the text is valid
};

class RemoteConfigTable : public testing::TestWithParam<ConfigCase> {};

TEST_P(RemoteConfigTable, AcceptsOrNamesLineAndCause)
{
    const auto result = ParseConfig(GetParam().Text, "test.ini");
    EXPECT_EQ(result.Error, GetParam().Error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteConfigTable,
    testing::Values(
        ConfigCase{"[driver]\nbackend = remote\n[remote.rack3]\nhost = rack3\ntimeout = 250\n"
                   "[remote.bench]\ncommand = cardlnk serve\n",
                   ""},
        ConfigCase{"[remote.a]\ntimeout = 5\n", "test.ini:1: [remote.a] needs a host or a command"},
        ConfigCase{"[remote.a]\nhost = a\ncommand = x\n",
                   "test.ini:1: [remote.a] has both a host and a command: give one"},
        ConfigCase{
            "[remote.a]\nhost = -oProxyCommand=x\n",
            "test.ini:2: host must be a host name without blanks or a leading '-', not '-oProxyCommand=x'"},
        ConfigCase{"[remote.a]\nhost = a b\n",
                   "test.ini:2: host must be a host name without blanks or a leading '-', not 'a b'"},
        ConfigCase{"[remote.a]\ncommand = ssh 'x\n", "test.ini:2: command: a ' without its end"},
        ConfigCase{"[remote.a]\ncommand = ''x\n", ""},
        ConfigCase{"[remote.a]\nhost = a\ntimeout = 0\n",
                   "test.ini:3: timeout must be milliseconds from 1 to 600000, not '0'"},
        ConfigCase{"[remote.a]\nhost = a\ntimeout = 600001\n",
                   "test.ini:3: timeout must be milliseconds from 1 to 600000, not '600001'"},
        ConfigCase{"[remote.a]\nhost = a\nport = 22\n", "test.ini:3: unknown key 'port' in [remote.a]"},
        ConfigCase{"[remote.a]\nhost = a\n[remote.a]\nhost = b\n",
                   "test.ini:3: section [remote.a] appears twice"},
        ConfigCase{"[remote.]\nhost = a\n", "test.ini:1: section [remote.] needs a label"}));

TEST(RemoteDefaultCommand, IsSshInBatchModeWithTheHostAfterTheOptions)
{
    EXPECT_EQ(DefaultRemoteCommand("rack3"),
              (std::vector<std::string>{"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                                        "ServerAliveInterval=5", "--", "rack3", "cardlnk", "serve"}));
}

// Every test leaves no child process behind once its backend is gone.
class Remote : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Children(), std::vector<pid_t>()); }
};

// Against real servers

TEST_F(Remote, TwoMachinesAggregatedWithTheirLabels)
{
    const auto cards =
        MakeRemoteBackend({Host("bench", Serve(BenchCards)), Host("builtin", Serve("", "--read-only"))}, Start());
    ASSERT_EQ(cards->Count(), 6);
    CardInfo info;
    ASSERT_EQ(cards->Query(0, info), 0);
    EXPECT_EQ(info.DeviceId, 0x10EE7024U);
    EXPECT_EQ(info.Name, "Bench PIO card (bench)");
    ASSERT_EQ(cards->Query(4, info), 0);
    EXPECT_EQ(info.Name, "Simulated relay card, 8 relays (builtin)");
    EXPECT_EQ(info.DeviceId, 0x5EED0108U);

    uint8_t value = 0;
    ASSERT_EQ(cards->Read(0, 1, value), 0);
    EXPECT_EQ(value, 0xFF);
    ASSERT_EQ(cards->Write(0, 7, 0x5A), 0);
    ASSERT_EQ(cards->Read(0, 7, value), 0);
    EXPECT_EQ(value, 0x5A);
    ASSERT_EQ(cards->Read(3, 0x10, value), 0);
    EXPECT_EQ(value, 0x24);
}

TEST_F(Remote, TheFarSidesErrnoPassesThrough)
{
    const auto cards =
        MakeRemoteBackend({Host("bench", Serve(BenchCards)), Host("builtin", Serve("", "--read-only"))}, Start());
    ASSERT_EQ(cards->Count(), 6);
    uint8_t value = 0;
    CardInfo info;
    EXPECT_EQ(cards->Read(0, 5, value), EIO);
    EXPECT_EQ(cards->Query(1, info), EACCES);
    EXPECT_EQ(cards->Read(0, 0x14, value), EINVAL); // the far side knows the card's size
    EXPECT_EQ(cards->Read(2, 0, value), EINVAL);
    EXPECT_EQ(cards->Write(3, 0, 1), EROFS);
    ASSERT_EQ(cards->Read(3, 0x10, value), 0); // a refused write leaves the connection as it was
}

TEST_F(Remote, ALongNameIsShortenedBeforeItsLabel)
{
    const fs::path config = fs::path(testing::TempDir()) / "remote-long-name.ini";
    std::ofstream(config) << "[card.a]\nname = " << std::string(180, 'n') << "\n";
    const std::string label(120, 'L');
    const auto cards = MakeRemoteBackend({Host(label, Serve(config))}, Start());
    ASSERT_EQ(cards->Count(), 1);
    CardInfo info;
    ASSERT_EQ(cards->Query(0, info), 0);
    EXPECT_EQ(info.Name.size(), MaxNameLength);
    EXPECT_TRUE(info.Name.ends_with(" (" + label + ")"));
}

TEST_F(Remote, CallsFromSeveralThreadsEachGetTheirOwnAnswer)
{
    const auto cards = MakeRemoteBackend({Host("bench", Serve(BenchCards))}, Start());
    std::vector<std::thread> threads;
    std::array<int, 4> wrong{};
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                uint8_t value = 0;
                const auto offset = static_cast<int32_t>(t + 1); // 0xFF, 0x12, 0x41, 0x42
                if (cards->Read(0, offset, value) != 0 || value != std::array{0xFF, 0x12, 0x41, 0x42}[t])
                    ++wrong[t];
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, (std::array<int, 4>{}));
}

TEST_F(Remote, AMachineThatCannotBeReachedContributesNoCards)
{
    testing::internal::CaptureStderr();
    const auto cards =
        MakeRemoteBackend({Host("gone", "/nonexistent/cardlnk serve"), Host("bench", Serve(BenchCards))}, Start());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cards->Count(), 3);
    EXPECT_EQ(err, "cardlnk: remote gone: cannot start /nonexistent/cardlnk: No such file or directory; no "
                   "cards from it\n");
    CardInfo info;
    ASSERT_EQ(cards->Query(0, info), 0);
    EXPECT_EQ(info.Name, "Bench PIO card (bench)");
}

// A command ended from outside is started anew at a call a second later.
TEST_F(Remote, AMachineIsReachedAgainAfterItsCommandEnded)
{
    const auto cards = MakeRemoteBackend({Host("bench", Serve(BenchCards))}, Start());
    ASSERT_EQ(cards->Count(), 3);
    const auto children = Children();
    ASSERT_EQ(children.size(), 1U);
    ::kill(children[0], SIGKILL);
    uint8_t value = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cards->Read(0, 1, value), EHOSTUNREACH);
    EXPECT_EQ(cards->Read(0, 1, value), EHOSTUNREACH); // not started again at once
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(cards->Read(0, 1, value), 0);
    EXPECT_EQ(value, 0xFF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cardlnk: remote bench: the command ended\n");
}

// A machine that comes back with fewer cards than at the start: the far
// side's ENODEV for those that are gone.
TEST_F(Remote, AMachineBackWithFewerCardsAnswersEnodev)
{
    const fs::path folder = fs::path(testing::TempDir()) / "remote-fewer";
    fs::create_directories(folder);
    const fs::path one = folder / "one.ini";
    const fs::path fewer = folder / "fewer";
    fs::remove(fewer);
    std::ofstream(one) << "[card.only]\nname = Only card\n";
    const auto cards = MakeRemoteBackend(
        {Host("rack", "sh -c 'if [ -e " + fewer.string() + " ]; then exec " + Serve(one.string()) +
                          "; else exec " + Serve(BenchCards) + "; fi'")},
        Start());
    ASSERT_EQ(cards->Count(), 3);
    std::ofstream(fewer).put('\n');
    testing::internal::CaptureStderr();
    ::kill(Children().at(0), SIGKILL);
    CardInfo info;
    EXPECT_EQ(cards->Query(2, info), EHOSTUNREACH);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(cards->Query(2, info), ENODEV);
    ASSERT_EQ(cards->Query(0, info), 0);
    EXPECT_EQ(info.Name, "Only card (rack)");
    testing::internal::GetCapturedStderr();
}

// The library's descriptors never take the place of a standard stream, even
// when the caller has closed one, and do not leak into other programs.
TEST_F(Remote, ItsDescriptorsAreAboveTheStandardOnesAndClosedOnExec)
{
    ::close(STDIN_FILENO);
    const auto cards = MakeRemoteBackend({Host("bench", Serve(BenchCards))}, Start());
    ASSERT_EQ(cards->Count(), 3);
    std::vector<int> sockets;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (!fs::read_symlink(entry.path(), error).string().starts_with("socket:"))
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        sockets.push_back(fd);
        EXPECT_GE(fd, 3);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    EXPECT_EQ(sockets.size(), 1U);
}

// Misbehaving servers: each call ends in its errno within the timeout, the
// command is ended and reaped at once, and the next call, before a second has
// passed, does not start it again.

struct Fault {
    const char *Mode;
    int Error;
    const char *Stderr;
};

class RemoteFaults : public Remote, public testing::WithParamInterface<Fault> {};

TEST_P(RemoteFaults, EndInTheirErrnoWithoutAProcessLeft)
{
    constexpr int TimeoutMs = 1500; // python's start included
    const auto cards = MakeRemoteBackend({Host("odd", Fake(GetParam().Mode), TimeoutMs)}, Start());
    ASSERT_EQ(cards->Count(), 2);
    if (std::string_view(GetParam().Mode) == "quit")
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // gone before the next request
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    uint8_t value = 0;
    EXPECT_EQ(cards->Read(0, 0, value), GetParam().Error);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(TimeoutMs + 1000));
    EXPECT_EQ(Children(), std::vector<pid_t>());
    EXPECT_EQ(cards->Write(0, 0, 1), EHOSTUNREACH);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("cardlnk: remote odd: ") + GetParam().Stderr + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteFaults,
    testing::Values(Fault{"die", EHOSTUNREACH, "the command ended"},
                    Fault{"quit", EHOSTUNREACH, "the command ended"},
                    Fault{"garbage", EPROTO, "not a cardlnk serve answer: not a JSON-RPC 2.0 object"},
                    Fault{"otherid", EPROTO, "not a cardlnk serve answer: the answer to another request"},
                    Fault{"flood", EPROTO, "not a cardlnk serve answer: a line longer than 65536 bytes"},
                    Fault{"late", ETIMEDOUT, "no answer within 1500 ms; the command was ended"},
                    Fault{"silent", ETIMEDOUT, "no answer within 1500 ms; the command was ended"}),
    [](const auto &info) { return std::string(info.param.Mode); });

TEST_F(Remote, AServerOfAnotherProtocolGivesNoCards)
{
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend({Host("old", Fake("oldhello"))}, Start());
    EXPECT_EQ(cards->Count(), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "cardlnk: remote old: not a cardlnk serve answer: refused: protocol 2 only; no cards from it\n");
}

// A machine whose library reaches itself again: the chain ends at the hop
// limit, in bounded time, with no cards and the cause named.
TEST_F(Remote, ALoopOfMachinesEndsAtTheHopLimit)
{
    const fs::path config = fs::path(testing::TempDir()) / "remote-loop.ini";
    std::ofstream(config) << "[driver]\nbackend = remote\n[remote.self]\ncommand = " << Serve(config.string())
                          << "\ntimeout = 20000\n";
    const auto loaded = LoadConfig(config.string());
    ASSERT_TRUE(loaded.Value) << loaded.Error;
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend(ConfigOf<RemoteSettings>(*loaded.Value).Hosts, Start());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cards->Count(), 0);
    EXPECT_NE(
        err.find(
            "cardlnk: remote self: hello refused: Too many levels of symbolic links; no cards from it\n"),
        std::string::npos)
        << err;
}

TEST_F(Remote, HelloPastTheHopLimitIsRefusedWithEloop)
{
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend({Host("far", Serve(BenchCards))}, remoteprotocol::Reach{8, {}, 1});
    EXPECT_EQ(cards->Count(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote far: hello refused: Too many levels of symbolic links; no cards from it\n");
}

// The four C functions, with a configuration made by the test before the
// library's first call (each test runs in a process of its own). The library
// keeps its commands to the end of the process.
TEST(RemoteAbi, TheCFunctionsReachTheFarCards)
{
    const fs::path config = fs::path(testing::TempDir()) / "remote-abi.ini";
    std::ofstream(config) << "[driver]\nbackend = remote\n[remote.bench]\ncommand = " << Serve(BenchCards)
                          << "\n[remote.look]\ncommand = " << Serve("", "--read-only") << "\n";
    ::setenv("CARDLNK_CONFIG", config.c_str(), 1);
    ::unsetenv("CARDLNK_BACKEND");
    ::unsetenv("CARDLNK_REMOTE");
    ASSERT_EQ(GetNumCards(), 6);
    uint32_t id = 0;
    std::array<char, 260> name{};
    int32_t size = name.size();
    ASSERT_EQ(QueryCardInfo(5, &id, nullptr, &size, name.data()), 1);
    EXPECT_STREQ(name.data(), "Simulated A/D converter, 16 channels (look)");
    EXPECT_EQ(RelInPortB(0, 3), 0x41);
    EXPECT_EQ(RelOutPortB(3, 0, 1), PortErrorWord);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(RelInPortB(0, 5), PortErrorWord);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(RelInPortB(6, 0), PortErrorWord);
    EXPECT_EQ(errno, ENODEV);
}

} // namespace
