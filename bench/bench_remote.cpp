// One RelInPortB on a remote card, through `cardlnk serve` on this machine,
// against the bare round trip of one line each way over the same kind of
// connection (a socketpair to the command's standard input and output) to
// `cat`: what the protocol, the server and its library add to the transport.
// --command=LINE and --echo=LINE replace the two commands, e.g. with
// "ssh HOST cardlnk serve" and "ssh HOST cat" to time the same through ssh.
#include "cardlnk.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char *
    *environ; // NOLINT(readability-redundant-declaration,cppcoreguidelines-avoid-non-const-global-variables)

namespace fs = std::filesystem;

namespace {

std::string g_Echo = "cat"; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// A request line of the size the library sends for a read.
constexpr std::string_view Line =
    R"({"id":12345,"jsonrpc":"2.0","method":"read","params":{"card":0,"offset":16}})"
    "\n";

void BM_RelInPortB_Serve(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RelInPortB(0, 0x10));
}
BENCHMARK(BM_RelInPortB_Serve);

void BM_LineRoundTrip(benchmark::State &state)
{
    std::array<int, 2> ends{};
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data());
    std::vector<std::string> words;
    std::istringstream split(g_Echo);
    for (std::string word; split >> word;)
        words.push_back(word);
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("cannot start the echo command");
        return;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    std::array<char, 4096> buffer{};
    for (auto _ : state) {
        send(ends[0], Line.data(), Line.size(), MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < Line.size()) {
            pollfd wait{ends[0], POLLIN, 0};
            poll(&wait, 1, 5000);
            const ssize_t n = recv(ends[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                state.SkipWithError("the echo command ended");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    close(ends[0]);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_LineRoundTrip);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The server is the cardlnk built beside this program, on its built-in cards.
    const fs::path self = fs::canonical("/proc/self/exe");
    std::string command =
        "env CARDLNK_CONFIG= CARDLNK_BACKEND= " + (self.parent_path() / "cardlnk").string() + " serve";
    for (int i = 1; i < argc; ++i) {
        const std::string_view option(argv[i]);
        if (option.starts_with("--command="))
            command = option.substr(10);
        else if (option.starts_with("--echo="))
            g_Echo = option.substr(7);
    }
    const fs::path config = fs::temp_directory_path() / ("cardlnk-bench-remote-" + std::to_string(getpid()));
    std::ofstream(config) << "[driver]\nbackend = remote\n[remote.bench]\ncommand = " << command << "\n";
    setenv("CARDLNK_CONFIG", config.c_str(), 1);
    unsetenv("CARDLNK_BACKEND");
    unsetenv("CARDLNK_REMOTE");
    const bool ready = GetNumCards() > 0 && RelInPortB(0, 0x10) != PortErrorWord;
    fs::remove(config);
    if (!ready)
        return 1;
    benchmark::AddCustomContext("server", command);
    benchmark::AddCustomContext("echo", g_Echo);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
