// The remote backend: its settings and command splitting as tables, then its
// calls against real `cardlnk serve` processes and against servers that
// misbehave (tests/remote/fake_server.py), each ending in its errno within the
// timeout and leaving no child process behind; last, the four C functions.
#include "backend.h"
#include "cardlnk.h"
#include "config.h"
#include "range.h"
#include "remote.h"
#include "remote/serve.h"
#include "support/configerror.h"
#include "support/configof.h"
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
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
    EXPECT_EQ(ConfigError(GetParam().Text), GetParam().Error);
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
        ConfigCase{"[remote.]\nhost = a\n", "test.ini:1: section [remote.] needs a label"},
        ConfigCase{"[remote.a]\nhost = a\ncards = 4\n", ""},
        ConfigCase{"[remote.a]\nhost = a\ncards = 65537\n",
                   "test.ini:3: cards must be a count from 0 to 65536, not '65537'"},
        ConfigCase{"[remote.a]\nhost = \n",
                   "test.ini:2: host must be a host name without blanks or a leading "
                   "'-', not ''"}));

TEST(RemoteLabel, LongerThanTheLimitIsRefusedSoThatNamesKeepTheirLabel)
{
    EXPECT_EQ(ConfigError("[remote." + std::string(129, 'L') + "]\nhost = a\n"),
              "test.ini:1: the label of a [remote.LABEL] section must be at most 128 bytes");
}

TEST(RemoteDefaultCommand, IsSshInBatchModeWithTheHostAfterTheOptions)
{
    EXPECT_EQ(DefaultRemoteCommand("rack3"),
              (std::vector<std::string>{"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                                        "ServerAliveInterval=5", "--", "rack3", "cardlnk", "serve"}));
}

// Whether every child process has ended and been reaped within `wait`: they
// are reaped by the library's own threads, as soon as they end.
bool ChildrenGoneWithin(std::chrono::milliseconds wait)
{
    const auto until = Clock::now() + wait;
    while (!Children().empty()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every test leaves no child process behind once its backend is gone; its
// files go in a folder of its own.
class Remote : public FolderTest {
protected:
    Remote() : FolderTest("cardlnk-remote") {}
    void TearDown() override { EXPECT_EQ(Children(), std::vector<pid_t>()); }
};

// Against real servers

TEST_F(Remote, TwoMachinesAggregatedWithTheirLabels)
{
    const auto cards = MakeRemoteBackend(
        {Host("bench", Serve(BenchCards)), Host("builtin", Serve("", "--read-only"))}, Start());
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
    const auto cards = MakeRemoteBackend(
        {Host("bench", Serve(BenchCards)), Host("builtin", Serve("", "--read-only"))}, Start());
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
    const fs::path config = m_Root / "remote-long-name.ini";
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

// A machine that cannot be reached keeps the card numbers its section
// declares, failing with EHOSTUNREACH; without them, neither it nor the
// machines after it give cards, so that a number never reaches a card of
// another machine than the one it had when all answered.
TEST_F(Remote, AMachineThatCannotBeReachedKeepsItsDeclaredCards)
{
    RemoteHost gone = Host("gone", "/nonexistent/cardlnk serve");
    gone.Cards = 2;
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend({gone, Host("bench", Serve(BenchCards))}, Start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote gone: cannot start /nonexistent/cardlnk: No such file or directory; no "
              "cards from it\n");
    ASSERT_EQ(cards->Count(), 5);
    CardInfo info;
    EXPECT_EQ(cards->Query(0, info), EHOSTUNREACH);
    EXPECT_EQ(cards->Query(1, info), EHOSTUNREACH);
    ASSERT_EQ(cards->Query(2, info), 0);
    EXPECT_EQ(info.Name, "Bench PIO card (bench)");
}

TEST_F(Remote, AMachineWithoutDeclaredCardsThatCannotBeReachedWithholdsTheNext)
{
    testing::internal::CaptureStderr();
    const auto cards =
        MakeRemoteBackend({Host("bench", Serve(BenchCards)), Host("gone", "/nonexistent/cardlnk serve"),
                           Host("after", Serve(BenchCards))},
                          Start());
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "cardlnk: remote gone: cannot start /nonexistent/cardlnk: No such file or directory; no "
        "cards from it\n"
        "cardlnk: remote after: no cards from it: their numbers follow the cards of gone, which did not "
        "answer and has no cards = N in its section\n");
    ASSERT_EQ(cards->Count(), 3);
    CardInfo info;
    ASSERT_EQ(cards->Query(0, info), 0);
    EXPECT_EQ(info.Name, "Bench PIO card (bench)");
}

// A machine that never answers costs the others nothing: the answers of the
// machines after it are read as they come, each start within its own timeout.
TEST_F(Remote, AMachineThatNeverAnswersDelaysNoOther)
{
    constexpr int TimeoutMs = 2000; // the same for all, as --host gives it
    RemoteHost dead = Host("dead", Fake("mute"), TimeoutMs);
    dead.Cards = 1; // so that the numbers of the machine after it stand
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend(
        {Host("before", Serve(BenchCards), TimeoutMs), dead, Host("after", Serve(BenchCards), TimeoutMs)},
        Start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote dead: no answer within 2000 ms; the command was ended; no cards from it\n");
    ASSERT_EQ(cards->Count(), 7);
    CardInfo info;
    ASSERT_EQ(cards->Query(4, info), 0);
    EXPECT_EQ(info.Name, "Bench PIO card (after)");
    EXPECT_EQ(cards->Query(3, info), EHOSTUNREACH);
}

// More cards than declared: the declared ones; fewer: the far side's ENODEV.
TEST_F(Remote, DeclaredCardsBoundWhatAMachineGives)
{
    RemoteHost fewer = Host("fewer", Serve(BenchCards));
    fewer.Cards = 2;
    RemoteHost more = Host("more", Serve(BenchCards));
    more.Cards = 4;
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend({fewer, more}, Start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote fewer: it has 3 cards; the first 2, as its section declares, are used\n");
    ASSERT_EQ(cards->Count(), 6);
    CardInfo info;
    ASSERT_EQ(cards->Query(2, info), 0);
    EXPECT_EQ(info.Name, "Bench PIO card (more)");
    EXPECT_EQ(cards->Query(5, info), ENODEV);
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
    const fs::path one = m_Root / "one.ini";
    const fs::path fewer = m_Root / "fewer";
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
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(TimeoutMs + 100));
    EXPECT_TRUE(ChildrenGoneWithin(std::chrono::milliseconds(500))); // SIGTERM ignored: SIGKILL after 200 ms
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
                    Fault{"silent", ETIMEDOUT, "no answer within 1500 ms; the command was ended"},
                    Fault{"pad65537", EPROTO, "not a cardlnk serve answer: a line longer than 65536 bytes"},
                    Fault{"pad69000", EPROTO, "not a cardlnk serve answer: a line longer than 65536 bytes"},
                    Fault{"nul", EPROTO, "not a cardlnk serve answer: a NUL byte in a line"},
                    Fault{"eproto", EPROTO, "the far side failed with EPROTO: Protocol error"}),
    [](const auto &info) { return std::string(info.param.Mode); });

TEST_F(Remote, ALineOfExactlyTheLimitIsTaken)
{
    const auto cards = MakeRemoteBackend({Host("wide", Fake("pad65536"), 3000)}, Start());
    ASSERT_EQ(cards->Count(), 2);
    uint8_t value = 0;
    EXPECT_EQ(cards->Read(0, 0, value), 0);
    EXPECT_EQ(value, 7);
}

TEST_F(Remote, ACardCountPastTheBoundIsAProtocolError)
{
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend({Host("huge", Fake("hugecount"))}, Start());
    EXPECT_EQ(cards->Count(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote huge: not a cardlnk serve answer: count is not a card count up to 65536; no "
              "cards from it\n");
}

// What a command writes on its standard error reaches this side's, one line
// at a time with its label and escaped: no control sequence gets through.
TEST_F(Remote, TheCommandsStandardErrorIsPassedOnEscaped)
{
    testing::internal::CaptureStderr();
    auto cards = MakeRemoteBackend({Host("osc", Fake("osc"))}, Start());
    EXPECT_EQ(cards->Count(), 2);
    cards.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote osc: \\x1b]0;owned\\x07 far message\n");
}

// After fork(), each process has a connection of its own: neither takes the
// other's answers, and the child leaves the parent's command alone.
TEST_F(Remote, AForkedProcessGetsAConnectionOfItsOwn)
{
    auto cards = MakeRemoteBackend({Host("bench", Serve(BenchCards))}, Start());
    ASSERT_EQ(cards->Count(), 3);
    auto wrongReads = [&](int32_t offset, uint8_t expected) {
        int wrong = 0;
        for (int i = 0; i < 300; ++i) {
            uint8_t value = 0;
            if (cards->Read(0, offset, value) != 0 || value != expected)
                ++wrong;
        }
        return wrong;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int wrong = wrongReads(2, 0x12);
        cards.reset(); // its own command ended and reaped
        ::_exit(wrong == 0 && Children().empty() ? 0 : 1);
    }
    EXPECT_EQ(wrongReads(3, 0x41), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(wrongReads(1, 0xFF), 0);
    EXPECT_EQ(Children().size(), 1U);
}

// The library's threads leave the program's signals to the program's own
// threads: a Ctrl-C meant for a handler, or for a signalfd, never runs its
// default action on a thread of the library's.
TEST_F(Remote, ItsThreadsBlockTheProgramsSignals)
{
    const auto cards = MakeRemoteBackend({Host("bench", Serve(BenchCards))}, Start());
    ASSERT_EQ(cards->Count(), 3);
    int others = 0;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(getpid()))
            continue;
        ++others;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
        }
        const uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
        for (const int signal :
             {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
            EXPECT_NE(blocked & (uint64_t{1} << static_cast<unsigned>(signal - 1)), 0U)
                << task.path() << " signal " << signal;
    }
    EXPECT_EQ(others, 1); // the thread that watches the command
    sigset_t mine;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mine), 0);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0); // the caller's mask as it was
}

// A signal whose handler returns (installed without SA_RESTART, as Python's
// is) ends a call that waits at once with EINTR; the answer it waited for is
// not taken by the next call, which starts the command anew.
TEST_F(Remote, ASignalHandlerEndsAWaitingCallWithEintr)
{
    struct sigaction handler {};
    struct sigaction before {};
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &before), 0);
    const auto cards = MakeRemoteBackend({Host("late", Fake("late"), 5000)}, Start());
    ASSERT_EQ(cards->Count(), 2);
    const pthread_t caller = pthread_self();
    std::thread interrupt([caller] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pthread_kill(caller, SIGUSR1);
    });
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    uint8_t value = 0;
    EXPECT_EQ(cards->Read(0, 0, value), EINTR);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)); // the far side answers after 3 s
    interrupt.join();
    ASSERT_EQ(cards->Read(0, 1, value), 0); // a new command, whose own answer comes 3 s later
    EXPECT_EQ(value, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    sigaction(SIGUSR1, &before, nullptr);
}

// A command that ends between calls is reaped when it ends, not at the next
// call: no zombie waits for a program that is idle.
TEST_F(Remote, ACommandThatEndsIsReapedWithoutACall)
{
    const auto cards = MakeRemoteBackend({Host("bench", Serve(BenchCards))}, Start());
    ASSERT_EQ(cards->Count(), 3);
    const auto children = Children();
    ASSERT_EQ(children.size(), 1U);
    ::kill(children[0], SIGKILL);
    EXPECT_TRUE(ChildrenGoneWithin(std::chrono::milliseconds(1000)));
}

// Many commands that ignore SIGTERM: counting costs one timeout for all of
// them, and ending them (they ignore the end of their input too) the two
// graces once for the whole set, not once each.
TEST_F(Remote, ManyStubbornCommandsEndTogether)
{
    constexpr int Machines = 20;
    std::vector<RemoteHost> mute;
    std::vector<RemoteHost> stubborn;
    // In sh, not python, so that twenty start at once on a loaded machine.
    const std::string ignoreTerm = "sh -c 'trap \"\" TERM; ";
    const std::string answers =
        R"(printf "%s\n" "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocol\":1}}" )"
        R"("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":2}"; )";
    for (int i = 0; i < Machines; ++i) {
        mute.push_back(Host("mute" + std::to_string(i), ignoreTerm + "exec sleep 60'", 1000));
        stubborn.push_back(
            Host("stubborn" + std::to_string(i), ignoreTerm + answers + "exec sleep 60'", 5000));
    }
    testing::internal::CaptureStderr();
    auto start = Clock::now();
    // One at a time, counting took a timeout each (20 s) and ending them
    // seconds more; the bounds leave room for twenty starts on a loaded machine.
    auto cards = MakeRemoteBackend(mute, Start());
    EXPECT_EQ(cards->Count(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
    cards.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
    testing::internal::GetCapturedStderr();

    cards = MakeRemoteBackend(stubborn, Start());
    ASSERT_EQ(cards->Count(), 2 * Machines);
    start = Clock::now();
    cards.reset(); // 500 ms for the end of input, 200 ms for SIGTERM, then SIGKILL
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
}

// One start reaches a bounded number of machines, all branches together:
// those past the bound are not started, and keep their declared numbers.
TEST_F(Remote, MachinesPastTheBoundOfOneStartAreNotStarted)
{
    RemoteHost second = Host("second", Serve(BenchCards));
    second.Cards = 3;
    testing::internal::CaptureStderr();
    const auto cards =
        MakeRemoteBackend({Host("first", Serve(BenchCards)), second}, remoteprotocol::Reach{0, {}, 1});
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "cardlnk: remote second: more than 1 machines from one start; it is not started; no cards from it\n");
    ASSERT_EQ(cards->Count(), 6);
    CardInfo info;
    EXPECT_EQ(cards->Query(3, info), ELOOP);
    EXPECT_EQ(Children().size(), 1U);
}

TEST(RemoteMachines, AreSharedAmongTheFarSides)
{
    using remoteprotocol::ShareOfMachines;
    EXPECT_EQ(ShareOfMachines(32, 2), 15); // each far side, and 15 below each
    EXPECT_EQ(ShareOfMachines(32, 1), 31);
    EXPECT_EQ(ShareOfMachines(3, 5), 0); // three started, none below them
    EXPECT_EQ(ShareOfMachines(0, 1), 0);
}

struct HostList {
    const char *List;
    std::vector<std::string> Hosts; // empty with an error
    const char *Error = "";
};

class RemoteHostListTable : public testing::TestWithParam<HostList> {};

TEST_P(RemoteHostListTable, TakesHostsAsTheHostKeyDoes)
{
    std::string error;
    const auto hosts = RemoteHostsOf(GetParam().List, error);
    EXPECT_EQ(error, GetParam().Error);
    std::vector<std::string> names;
    for (const auto &host : hosts.value_or(std::vector<RemoteHost>{})) {
        EXPECT_EQ(host.Label, host.Host);
        names.push_back(host.Host);
    }
    EXPECT_EQ(names, GetParam().Hosts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteHostListTable,
    testing::Values(
        HostList{"rack3", {"rack3"}}, HostList{"rack3,rack7,root@bench", {"rack3", "rack7", "root@bench"}},
        HostList{"", {}, "host must be a host name without blanks or a leading '-', not ''"},
        HostList{"rack3,", {}, "host must be a host name without blanks or a leading '-', not ''"},
        HostList{"a,,b", {}, "host must be a host name without blanks or a leading '-', not ''"},
        HostList{"a,-oProxyCommand=x",
                 {},
                 "host must be a host name without blanks or a leading '-', not "
                 "'-oProxyCommand=x'"},
        HostList{"a, b", {}, "host must be a host name without blanks or a leading '-', not ' b'"},
        HostList{"a,b,a", {}, "host 'a' appears twice"}));

TEST_F(Remote, AServerOfAnotherProtocolGivesNoCards)
{
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend({Host("old", Fake("oldhello"))}, Start());
    EXPECT_EQ(cards->Count(), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "cardlnk: remote old: not a cardlnk serve answer: refused: protocol 2 only; no cards from it\n");
}

// A machine whose library reaches itself again: the far side's library finds
// its own machine and configuration on the way, at the first repetition, and
// starts nothing; its server answers hello with the loop, named, so that the
// machine before knows it at once.
TEST_F(Remote, ALoopOfMachinesEndsAtItsFirstRepetition)
{
    const fs::path config = m_Root / "remote-loop.ini";
    std::ofstream(config) << "[driver]\nbackend = remote\n[remote.self]\ncommand = " << Serve(config.string())
                          << "\ntimeout = 20000\n";
    const auto loaded = LoadConfig(config.string());
    ASSERT_TRUE(loaded.Value) << loaded.Error;
    const auto hosts = ConfigOf<RemoteSettings>(*loaded.Value).Hosts;
    std::array<char, 256> name{};
    ASSERT_EQ(gethostname(name.data(), name.size() - 1), 0);
    const std::string self = std::string(name.data()) + " (" + fs::canonical(config).string() + ")";
    const std::string refused = "hello refused: the machines reach each other in a loop: " + self + " -> " +
                                self + "; its machines are not started; no cards from it\n";

    // A program on that configuration: the first far side is the repetition,
    // and this side says so; a program elsewhere: the second, whose refusal
    // the first passes on.
    const std::array<std::pair<std::string, std::string>, 2> ways{{
        {remoteprotocol::Identity(config.string()), "cardlnk: remote self: "},
        {"elsewhere", "cardlnk: remote self: cardlnk: remote self: "},
    }};
    for (const auto &[first, passedOn] : ways) {
        remoteprotocol::Reach reach;
        reach.Path = {first};
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        auto cards = MakeRemoteBackend(hosts, reach);
        EXPECT_EQ(cards->Count(), 0);
        cards.reset(); // its standard error passed on to the end
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), passedOn + refused) << first;
        EXPECT_EQ(Children().size(), 0U);
    }
}

// The same process twice on the way, as a far side's library sees it: no host
// is started, the loop is said once, and declared cards keep their numbers and
// fail with ELOOP.
TEST_F(Remote, AProcessOnTheWayAlreadyStartsNothing)
{
    RemoteHost declared = Host("declared", Serve(BenchCards));
    declared.Cards = 2;
    remoteprotocol::Reach reach;
    reach.Hops = 2;
    reach.Path = {"A", "B", "A"};
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend({declared, Host("far", Serve(BenchCards))}, reach);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "cardlnk: the machines reach each other in a loop: A -> B -> A; its machines are not started\n");
    ASSERT_EQ(cards->Count(), 2);
    uint8_t value = 0;
    EXPECT_EQ(cards->Read(1, 0, value), ELOOP);
    EXPECT_TRUE(Children().empty());

    // The same machines in another order are no loop.
    reach.Path = {"A", "B", "C"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(MakeRemoteBackend({Host("far", Serve(BenchCards))}, reach)->Count(), 3);
    testing::internal::GetCapturedStderr();
}

// What names a process on the way is what decides where its calls go: the
// hosts of CARDLNK_REMOTE (the tool's --host) before any configuration, so
// that a tool on --host localhost is not taken for the far side that reads
// its default configuration; else the configuration's real path.
TEST_F(Remote, AnIdentityNamesWhatDecidesWhereCallsGo)
{
    using remoteprotocol::Identity;
    const fs::path config = m_Root / "sections.ini";
    std::ofstream(config) << "[driver]\nbackend = remote\n";
    fs::create_symlink(config, m_Root / "link.ini");
    EXPECT_NE(Identity("", "localhost"), Identity(""));
    EXPECT_NE(Identity(config.string(), "localhost"), Identity(config.string()));
    EXPECT_EQ(Identity(config.string(), "localhost"), Identity("", "localhost"));
    EXPECT_NE(Identity("", "localhost"), Identity("", "rack3,localhost"));
    EXPECT_EQ(Identity((m_Root / "link.ini").string()), Identity(config.string()));
    EXPECT_NE(Identity(config.string()), Identity(""));
}

TEST_F(Remote, HelloPastTheHopLimitIsRefusedWithEloop)
{
    testing::internal::CaptureStderr();
    const auto cards = MakeRemoteBackend({Host("far", Serve(BenchCards))}, remoteprotocol::Reach{8, {}, 1});
    EXPECT_EQ(cards->Count(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote far: hello refused: Too many levels of symbolic links; no cards from it\n");
}

// Ranges

// A range longer than one request moves (16 KiB of registers) goes in
// several, each element where it belongs; a failure in a later request
// counts the elements of the earlier ones.
TEST_F(Remote, RangesLongerThanOneRequestAreSplitInOrder)
{
    const fs::path config = m_Root / "remote-big.ini";
    std::ofstream(config) << "[card.big]\nregisters = 65536\n[card.failing]\nregisters = 65536\n"
                             "fail = 40000:EBUSY\n";
    const auto cards = MakeRemoteBackend({Host("big", Serve(config))}, Start());
    ASSERT_EQ(cards->Count(), 2);
    std::vector<uint8_t> pattern(65536);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8));
    for (const int32_t count : {16384, 16385, 65536}) {
        std::vector<uint8_t> back(static_cast<std::size_t>(count));
        ASSERT_EQ(WriteRange(*cards, 0, 0, 1, pattern.data(), count).Result, count);
        ASSERT_EQ(ReadRange(*cards, 0, 0, 1, back.data(), count).Result, count);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), pattern.begin())) << count;
    }
    std::vector<uint32_t> words(16384);
    ASSERT_EQ(ReadRange(*cards, 0, 0, 4, words.data(), 16384).Result, 16384);
    EXPECT_EQ(words[4097], uint32_t{pattern[16388]} | uint32_t{pattern[16389]} << 8U |
                               uint32_t{pattern[16390]} << 16U | uint32_t{pattern[16391]} << 24U);
    const RangeOutcome partial = ReadRange(*cards, 1, 0, 4, words.data(), 16384);
    EXPECT_EQ(partial.Result, 10000); // register 40000 is in element 10000
    EXPECT_EQ(partial.Error, EBUSY);
    const RangeOutcome written = WriteRange(*cards, 1, 20000, 2, words.data(), 16384);
    EXPECT_EQ(written.Result, 10000);
    EXPECT_EQ(written.Error, EBUSY);
}

// The timeout bounds a whole range call, not each of its requests: four
// requests answered 400 ms each fail with ETIMEDOUT after one timeout.
TEST_F(Remote, ARangeCallWaitsOneTimeoutInAll)
{
    constexpr int TimeoutMs = 1000;
    const auto cards = MakeRemoteBackend({Host("slow", Fake("slowrange"), TimeoutMs)}, Start());
    ASSERT_EQ(cards->Count(), 2);
    std::vector<uint8_t> values(65536);
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    const RangeOutcome read = ReadRange(*cards, 0, 0, 1, values.data(), 65536);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(TimeoutMs + 300));
    EXPECT_EQ(read.Error, ETIMEDOUT);
    EXPECT_LT(read.Result, 65536);
    EXPECT_EQ(read.Result % 16384, 0); // whole requests done
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote slow: no answer within 1000 ms; the command was ended\n");

    // A far side of the old protocol, a byte a request, within the same one.
    const auto old = MakeRemoteBackend({Host("old", Fake("v1slow"), TimeoutMs)}, Start());
    ASSERT_EQ(old->Count(), 2);
    testing::internal::CaptureStderr();
    const auto again = Clock::now();
    const RangeOutcome bytes = ReadRange(*old, 0, 0, 1, values.data(), 8);
    EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(TimeoutMs + 300));
    EXPECT_EQ(bytes.Error, ETIMEDOUT);
    EXPECT_LT(bytes.Result, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cardlnk: remote old: no answer within 1000 ms; the command was ended\n");
}

// A far side of the 1.1.0 protocol refuses the newest hello; it is asked
// again in version 1 and reached a byte at a time, and wider registers are
// EOPNOTSUPP there.
TEST_F(Remote, AFarSideOfTheOldProtocolIsReachedByteByByte)
{
    const auto cards = MakeRemoteBackend({Host("old", Fake("v1"))}, Start());
    ASSERT_EQ(cards->Count(), 2);
    std::array<uint8_t, 4> bytes{};
    const RangeOutcome read = ReadRange(*cards, 1, 3, 1, bytes.data(), 4);
    EXPECT_EQ(read.Result, 4);
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{4, 5, 6, 7}));
    EXPECT_EQ(WriteRange(*cards, 0, 0, 1, bytes.data(), 4).Result, 4);
    std::array<uint32_t, 1> word{};
    const RangeOutcome wide = ReadRange(*cards, 0, 0, 4, word.data(), 1);
    EXPECT_EQ(wide.Result, 0);
    EXPECT_EQ(wide.Error, EOPNOTSUPP);
    EXPECT_EQ(WriteRange(*cards, 0, 0, 2, word.data(), 1).Error, EOPNOTSUPP);
    // It knows no modify: a masked write is read, then written.
    uint32_t old = 0;
    EXPECT_EQ(ModifyRegister(*cards, 1, 3, 1, 0x10, 0x10, old), 0);
    EXPECT_EQ(old, 4U);
    EXPECT_EQ(ModifyRegister(*cards, 1, 4, 2, 0x10, 0x10, old), EOPNOTSUPP);
}

// A far side whose range answer cannot be true: EPROTO, nothing of the range
// reported done, the command ended.
struct Lie {
    const char *Mode;
    bool Write;
    const char *Stderr;
};

class RemoteLies : public Remote, public testing::WithParamInterface<Lie> {};

TEST_P(RemoteLies, AreProtocolErrorsWithNothingDone)
{
    const auto cards = MakeRemoteBackend({Host("liar", Fake(GetParam().Mode))}, Start());
    ASSERT_EQ(cards->Count(), 2);
    testing::internal::CaptureStderr();
    std::array<uint16_t, 4> values{1, 2, 3, 4};
    const RangeOutcome outcome = GetParam().Write ? WriteRange(*cards, 0, 0, 2, values.data(), 4)
                                                  : ReadRange(*cards, 0, 0, 2, values.data(), 4);
    EXPECT_EQ(outcome.Result, 0);
    EXPECT_EQ(outcome.Error, EPROTO);
    EXPECT_TRUE(ChildrenGoneWithin(std::chrono::milliseconds(1000)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("cardlnk: remote liar: not a cardlnk serve answer: ") + GetParam().Stderr + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteLies,
                         testing::Values(Lie{"few", false, "not the values of the range"},
                                         Lie{"many", false, "not the values of the range"},
                                         Lie{"wide", false, "not the values of the range"},
                                         Lie{"pastdone", false, "done is not a count below the range's"},
                                         Lie{"pastdone", true, "done is not a count below the range's"},
                                         Lie{"donevalues", false, "not the values of the elements done"},
                                         Lie{"writeanswer", true, "a range write answers null"}),
                         [](const auto &info) {
                             return std::string(info.param.Mode) + (info.param.Write ? "Write" : "Read");
                         });

// cardlnk serve reads the hot requests without a JSON document: its answers
// are the bytes that the JSON parser's way gives, for every shape of them and
// for lines that only look like them.
TEST(ServeQuick, AnswersTheBytesOfTheFullParser)
{
    ::setenv("CARDLNK_CONFIG", BenchCards.c_str(), 1);
    ::unsetenv("CARDLNK_BACKEND");
    ::unsetenv("CARDLNK_REMOTE");
    const std::string head = R"({"jsonrpc":"2.0","id":)";
    const std::vector<std::string> lines{
        head + R"(1,"method":"read","params":{"card":0,"offset":1}})",
        head + R"(18446744073709551615,"method":"read","params":{"card":0,"offset":2}})",
        head + R"(18446744073709551616,"method":"read","params":{"card":0,"offset":2}})",
        head + R"(0,"method":"read","params":{"card":0,"offset":5}})",
        head + R"(01,"method":"read","params":{"card":0,"offset":1}})",
        head + R"(2,"method":"read","params":{"card":-1,"offset":0}})",
        head + R"(2,"method":"read","params":{"card":-0,"offset":0}})",
        head + R"(2,"method":"read","params":{"card":2147483648,"offset":0}})",
        head + R"(2,"method":"read","params":{"card":-2147483648,"offset":0}})",
        head + R"(2,"method":"read","params":{"card":0,"offset":00}})",
        head + R"(2,"method":"read","params":{"card":0,"offset":1.0}})",
        head + R"(2,"method":"read","params":{"card":0,"offset":1e0}})",
        head + R"(2,"method":"read","params":{"card":0,"offset":20}})",
        head + R"(2,"method":"read","params":{"offset":1,"card":0}})",
        head + R"(2,"method":"read","params":{"card":0,"offset":1,"card":1}})",
        head + R"(2,"method":"read","params":{"card":0,"offset":1}} )",
        head + R"(2,"method":"read","params":{"card":0,"offset":1}})" + "x",
        head + R"(3,"method":"write","params":{"card":0,"offset":7,"value":255}})",
        head + R"(3,"method":"write","params":{"card":0,"offset":7,"value":256}})",
        head + R"(3,"method":"write","params":{"card":0,"offset":2,"value":1}})",
        head + R"(3,"method":"write","params":{"card":0,"offset":7}})",
        head + R"(4,"method":"read_range","params":{"card":0,"offset":0,"width":1,"count":5}})",
        head + R"(4,"method":"read_range","params":{"card":0,"offset":6,"width":2,"count":2}})",
        head + R"(4,"method":"read_range","params":{"card":0,"offset":0,"width":4,"count":0}})",
        head + R"(4,"method":"read_range","params":{"card":0,"offset":0,"width":3,"count":1}})",
        head + R"(4,"method":"read_range","params":{"card":0,"offset":0,"width":4,"count":4097}})",
        head + R"(4,"method":"read_range","params":{"card":0,"offset":2,"width":4,"count":1}})",
        head + R"(4,"method":"read_range","params":{"card":1,"offset":0,"width":1,"count":1}})",
        head + R"(5,"method":"write_range","params":{"card":0,"offset":6,"width":2,"values":"BEEF"}})",
        head + R"(5,"method":"write_range","params":{"card":0,"offset":6,"width":2,"values":"bee"}})",
        head + R"(5,"method":"write_range","params":{"card":0,"offset":6,"width":1,"values":"0g"}})",
        head + R"(5,"method":"write_range","params":{"card":0,"offset":6,"width":1,"values":"00"}})",
        head +
            R"(5,"method":"write_range","params":{"card":0,"offset":0,"width":4,"values":"0000000000000000"}})",
        // A modify that changes the register would answer the next one another old value: mask 0 reads.
        head + R"(8,"method":"modify","params":{"card":0,"offset":6,"width":1,"value":1,"mask":0}})",
        head + R"(8,"method":"modify","params":{"card":0,"offset":6,"width":2,"value":65535,"mask":0}})",
        head + R"(8,"method":"modify","params":{"card":0,"offset":6,"width":1,"value":256,"mask":1}})",
        head + R"(8,"method":"modify","params":{"card":0,"offset":5,"width":1,"value":1,"mask":1}})",
        head + R"(8,"method":"modify","params":{"card":0,"offset":6,"width":1,"value":1}})",
        head + R"(8,"method":"modify","params":{"card":0,"offset":6,"width":1,"mask":0,"value":1}})",
        head + R"(6,"method":"count"})",
        head + R"(6,"method":"reads","params":{"card":0,"offset":1}})",
        R"({"jsonrpc":"2.0","id":7,"method":"read","params":{"card":0,"offset":3}})",
        R"({"id":7,"jsonrpc":"2.0","method":"read","params":{"card":0,"offset":3}})",
        R"({"jsonrpc":"2.0","id":"7","method":"read","params":{"card":0,"offset":3}})",
    };
    for (const bool readOnly : {false, true}) {
        cli::Server quick(readOnly);
        cli::Server full(readOnly, false);
        for (const auto &line : lines)
            EXPECT_EQ(quick.Answer(line), full.Answer(line)) << line;
    }
}

// The four C functions, with a configuration made by the test before the
// library's first call (each test runs in a process of its own). The library
// keeps its commands to the end of the process.
TEST(RemoteAbi, TheCFunctionsReachTheFarCards)
{
    const ScratchFolder folder("cardlnk-remote");
    const fs::path config = folder.Path() / "remote-abi.ini";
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
