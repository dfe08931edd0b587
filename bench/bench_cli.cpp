// The command-line tool against the bare driver-call loop it wraps, both as
// whole processes on a simulated card of 65,536 registers: `cardlnk dump` of
// the card against 65,536 RelInPortB calls, and `cardlnk run` of a script of
// 100,000 writes against 100,000 RelOutPortB calls. The bare loops run in
// this program started again with --loop, so that both sides pay for a
// process start and the library's set-up. In-process loops show that share.
#include "cardlnk.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

constexpr int32_t Registers = 65536;
constexpr int Writes = 100000;

std::filesystem::path Self;
std::filesystem::path Folder;

int32_t WriteOffset(int i)
{
    return static_cast<int32_t>((i * 7) % Registers);
}

uint32_t WriteValue(int i)
{
    return static_cast<uint32_t>(i) & 0xFFU;
}

// The driver calls alone, as a process started with --loop reads|writes.
int BareLoop(const std::string &what)
{
    uint32_t sum = 0;
    if (what == "reads") {
        for (int32_t offset = 0; offset < Registers; ++offset)
            sum += RelInPortB(0, offset);
    } else {
        for (int i = 0; i < Writes; ++i)
            sum += RelOutPortB(0, WriteOffset(i), WriteValue(i));
    }
    return sum == 0xFFFFFFFFU ? 1 : 0;
}

// Starts a program with its standard output on /dev/null and waits for it.
void Spawn(benchmark::State &state, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(("failed: " + args[0] + " " + args[1]).c_str());
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BM_BareReads(benchmark::State &state)
{
    Spawn(state, {Self.string(), "--loop", "reads"});
}
BENCHMARK(BM_BareReads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dump(benchmark::State &state)
{
    Spawn(state, {(Self.parent_path() / "cardlnk").string(), "dump", "0"});
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareWrites(benchmark::State &state)
{
    Spawn(state, {Self.string(), "--loop", "writes"});
}
BENCHMARK(BM_BareWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunWrites(benchmark::State &state)
{
    Spawn(state, {(Self.parent_path() / "cardlnk").string(), "run", (Folder / "writes.txt").string()});
}
BENCHMARK(BM_RunWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same loops inside this process: what is left of the ones above once
// the process start and the library's set-up are taken away.
void BM_ReadsInProcess(benchmark::State &state)
{
    for (auto _ : state) {
        for (int32_t offset = 0; offset < Registers; ++offset)
            benchmark::DoNotOptimize(RelInPortB(0, offset));
    }
}
BENCHMARK(BM_ReadsInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritesInProcess(benchmark::State &state)
{
    for (auto _ : state) {
        for (int i = 0; i < Writes; ++i)
            benchmark::DoNotOptimize(RelOutPortB(0, WriteOffset(i), WriteValue(i)));
    }
}
BENCHMARK(BM_WritesInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void Prepare()
{
    Folder = std::filesystem::temp_directory_path() / ("bench_cli." + std::to_string(getpid()));
    std::filesystem::create_directories(Folder);
    std::ofstream(Folder / "card.ini") << "[driver]\nbackend = sim\n\n[card.big]\nid = 0xB16\n"
                                          "name = Benchmark card\nregisters = "
                                       << Registers << "\nvalues = 00 20 41 7e ff 0a\n";
    std::ofstream script(Folder / "writes.txt");
    std::array<char, 48> line{};
    for (int i = 0; i < Writes; ++i) {
        const int n = std::snprintf(line.data(), line.size(), "write 0 0x%X %02X\n",
                                    static_cast<unsigned>(WriteOffset(i)), WriteValue(i));
        script.write(line.data(), n);
    }
    setenv("CARDLNK_CONFIG", (Folder / "card.ini").c_str(), 1);
    unsetenv("CARDLNK_BACKEND");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--loop") == 0)
        return BareLoop(argv[2]);
    Self = std::filesystem::canonical("/proc/self/exe");
    Prepare();
    if (GetNumCards() != 1) {
        std::filesystem::remove_all(Folder);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Folder);
    return 0;
}
