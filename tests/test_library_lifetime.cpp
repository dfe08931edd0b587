// The library's life in a process with threads. A program may end while
// another of its threads is inside a call: returning from main or calling
// exit() then runs the static destructors, and the library's state must not
// be among them. A program may fork while another thread is inside a call:
// the child's first call must work. Each row runs its program many times,
// since what it guards against came about in half of the runs or fewer.
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ; // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace {

struct ExitCase {
    const char *Name;
    const char *Config; // the library's configuration; empty for the built-in cards
    const char *How;    // "return" from main or "exit"
    int Runs;
};

// What `cardlnk serve` of this build answers with, for the remote rows.
std::string RemoteConfig()
{
    return std::string(
               "[driver]\nbackend = remote\n[remote.far]\ncommand = env CARDLNK_BACKEND= CARDLNK_REMOTE= "
               "CARDLNK_CONFIG=") +
           CLI_CARDS + " " + CARDLNK_PROGRAM + " serve\n";
}

// The configuration file of a row, written into `folder`: empty for the
// built-in cards.
std::string ConfigOf(const std::string &kind, const std::filesystem::path &folder)
{
    if (kind.empty())
        return {};
    const std::string path = (folder / (kind + ".conf")).string();
    if (kind == "remote")
        std::ofstream(path) << RemoteConfig();
    else if (kind == "shared") // through the library's own state file
        std::ofstream(path) << "[card.a]\nregisters = 16\n";
    else
        std::ofstream(path) << "[driver]\nbackend = sim\nstate = none\n[card.a]\nregisters = 16\n";
    return path;
}

// Runs `words` with the row's configuration: its wait status.
int Spawned(const std::string &config, std::vector<std::string> words)
{
    if (!config.empty())
        setenv("CARDLNK_CONFIG", config.c_str(), 1); // NOLINT(concurrency-mt-unsafe): no threads here
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

std::string StatusText(int status)
{
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

class LibraryExit : public testing::TestWithParam<ExitCase> {};

TEST_P(LibraryExit, EndsCleanWithACallUnderWay)
{
    const ExitCase &row = GetParam();
    ScratchFolder folder("library_exit");
    const std::string config = ConfigOf(row.Config, folder.Path());
    for (int run = 0; run < row.Runs; ++run) {
        const int status = Spawned(config, {EXIT_PROGRAM, row.How});
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << run << ": " << StatusText(status);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LibraryExit,
                         testing::Values(ExitCase{"builtin_return", "", "return", 30},
                                         ExitCase{"builtin_exit", "", "exit", 30},
                                         ExitCase{"sim_return", "sim", "return", 30},
                                         ExitCase{"remote_return", "remote", "return", 10},
                                         ExitCase{"remote_exit", "remote", "exit", 10}),
                         [](const testing::TestParamInfo<ExitCase> &info) { return info.param.Name; });

// Each child's first call works, and in time, also when several of its
// threads make it at once: a child that waits on a lock of its parent's is
// ended by its alarm.
class LibraryFork : public testing::TestWithParam<const char *> {};

// AddressSanitizer's allocator is not fork-safe: a child forked while
// another thread allocates may wait on its lock for ever, which the
// library's own locks have nothing to do with.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char *ForkUnderAsan =
    "AddressSanitizer's allocator is not fork-safe: a child of a fork while "
    "another thread allocates may wait on its lock for ever";
#endif

TEST_P(LibraryFork, ChildsFirstCallWorks)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << ForkUnderAsan;
#endif
    ScratchFolder folder("library_fork");
    const std::string config = ConfigOf(GetParam(), folder.Path());
    const int status = Spawned(config, {FORK_PROGRAM, "40"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status);
}

// A fork() while another thread makes the library at the process's first
// call: the child makes its own, in time, however far the other had come.
TEST_P(LibraryFork, DuringTheFirstCall)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << ForkUnderAsan;
#endif
    ScratchFolder folder("library_fork");
    const std::string config = ConfigOf(GetParam(), folder.Path());
    for (const int delay : {0, 20, 50, 100, 200, 400, 800, 1600, 3200, 6400}) {
        const int status = Spawned(config, {FORK_PROGRAM, "1", "first", std::to_string(delay)});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << delay << " µs: " << StatusText(status);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LibraryFork, testing::Values("", "sim", "shared", "remote"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return *info.param == '\0' ? std::string("builtin") : std::string(info.param);
                         });

} // namespace
