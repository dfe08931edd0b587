// A program may end while another of its threads is inside a call of the
// library: returning from main or calling exit() then runs the static
// destructors, and the library's state must not be among them. Each row runs
// the program many times, since the crash it guards against came about in
// half of the runs or fewer.
#include "support/testfolder.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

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

class LibraryExit : public testing::TestWithParam<ExitCase> {};

TEST_P(LibraryExit, EndsCleanWithACallUnderWay)
{
    const ExitCase &row = GetParam();
    ScratchFolder folder("library_exit");
    std::string config;
    if (std::string(row.Config) == "remote") {
        config = (folder.Path() / "remote.conf").string();
        std::ofstream(config) << RemoteConfig();
    } else if (std::string(row.Config) == "sim") {
        config = (folder.Path() / "sim.conf").string();
        std::ofstream(config) << "[driver]\nbackend = sim\nstate = none\n[card.a]\nregisters = 16\n";
    }
    if (!config.empty())
        setenv("CARDLNK_CONFIG", config.c_str(), 1); // NOLINT(concurrency-mt-unsafe): no threads here
    for (int run = 0; run < row.Runs; ++run) {
        std::vector<std::string> words{EXIT_PROGRAM, row.How};
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, EXIT_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status))
            << "run " << run << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LibraryExit,
                         testing::Values(ExitCase{"builtin_return", "", "return", 30},
                                         ExitCase{"builtin_exit", "", "exit", 30},
                                         ExitCase{"sim_return", "sim", "return", 30},
                                         ExitCase{"remote_return", "remote", "return", 10},
                                         ExitCase{"remote_exit", "remote", "exit", 10}),
                         [](const testing::TestParamInfo<ExitCase> &info) { return info.param.Name; });

} // namespace
