// The command-line tool against the bare driver-call loop it wraps, both as
// whole processes on a simulated card of 65,536 registers: `cardlnk dump` of
// the card against 65,536 RelInPortB calls, and `cardlnk run` of a script of
// 100,000 writes (by offset, and by name through a map) against 100,000
// RelOutPortB calls; `cardlnk dump --width 32` against one RelInPortRange of
// the card's 16,384 32-bit registers. The bare loops run in
// this program started again with --loop, so that both sides pay for a
// process start and the library's set-up; each side counts the processor
// time of its process. In-process loops show what the calls alone cost.
// --compare=PATH (first argument) times another build of the tool as well.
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int32_t Registers = 65536;
constexpr int Writes = 100000;
constexpr int NamedRegisters = 256;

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
    } else if (what == "reads32") {
        std::vector<uint32_t> values(Registers / 4);
        if (RelInPortRange(0, 0, 4, values.data(), static_cast<int>(values.size())) != Registers / 4)
            return 1;
        for (const uint32_t value : values)
            sum += value;
    } else {
        for (int i = 0; i < Writes; ++i)
            sum += RelOutPortB(0, WriteOffset(i), WriteValue(i));
    }
    return sum == 0xFFFFFFFFU ? 1 : 0;
}

// Starts a program with its standard output on /dev/null, waits for it and
// counts the processor time it used, user and system: on a shared machine
// that varies far less than the time on the clock.
void Spawn(benchmark::State &state, std::vector<std::string> args)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    double faults = 0;
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        rusage usage{};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
            wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(("failed: " + args[0] + " " + args[1]).c_str());
            break;
        }
        const auto seconds = [](const timeval &t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
        };
        state.SetIterationTime(seconds(usage.ru_utime) + seconds(usage.ru_stime));
        // glibc declares the counters as union members.
        faults += static_cast<double>(usage.ru_minflt); // NOLINT(cppcoreguidelines-pro-type-union-access)
    }
    // Pages the process touched for the first time: what it held.
    state.counters["faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
    posix_spawn_file_actions_destroy(&actions);
}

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

// Writes the card's configuration and the script into `folder`.
void Prepare(const std::filesystem::path &folder)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "card.ini") << "[driver]\nbackend = sim\n\n[card.big]\nid = 0xB16\n"
                                          "name = Benchmark card\nregisters = "
                                       << Registers << "\nvalues = 00 20 41 7e ff 0a\n";
    std::ofstream script(folder / "writes.txt");
    std::array<char, 48> line{};
    for (int i = 0; i < Writes; ++i) {
        const int n = std::snprintf(line.data(), line.size(), "write 0 0x%X %02X\n",
                                    static_cast<unsigned>(WriteOffset(i)), WriteValue(i));
        script.write(line.data(), n);
    }
    // The same number of writes by name, through a map of a card type's size:
    // 256 registers named R0 to R255.
    std::ofstream(folder / "bench.regs.toml") << "name = \"Benchmark card\"\n[[register]]\nname = \"R\"\n"
                                                 "offset = 0\ncount = "
                                              << NamedRegisters << "\nstride = 1\n";
    std::ofstream named(folder / "names.txt");
    for (int i = 0; i < Writes; ++i) {
        const int n = std::snprintf(line.data(), line.size(), "write 0 R%d %02X\n",
                                    WriteOffset(i) % NamedRegisters, WriteValue(i));
        named.write(line.data(), n);
    }
    setenv("CARDLNK_CONFIG", (folder / "card.ini").c_str(), 1);
    unsetenv("CARDLNK_BACKEND");
    // The card in each process's memory, also for an older build timed
    // with --compare, which would take a state key of none for a file.
    setenv("CARDLNK_STATE", "none", 1);
}

// The processes, in pairs: the bare loop, then the tool doing the same work;
// then the same work by another build of the tool, when one is named.
void RegisterProcesses(const std::filesystem::path &self, const std::filesystem::path &folder,
                       const std::string &compare)
{
    const std::string tool = (self.parent_path() / "cardlnk").string();
    const std::string script = (folder / "writes.txt").string();
    std::vector<std::pair<const char *, std::vector<std::string>>> processes{
        {"BM_BareReads", {self.string(), "--loop", "reads"}},
        {"BM_Dump", {tool, "dump", "0"}},
        {"BM_BareWrites", {self.string(), "--loop", "writes"}},
        {"BM_RunWrites", {tool, "run", script}},
        {"BM_RunNamedWrites",
         {tool, "--map", (folder / "bench.regs.toml").string(), "run", (folder / "names.txt").string()}},
        {"BM_BareReads32", {self.string(), "--loop", "reads32"}},
        {"BM_Dump32", {tool, "dump", "0", "--width", "32"}},
    };
    if (!compare.empty()) {
        processes.push_back({"BM_Dump_Compare", {compare, "dump", "0"}});
        processes.push_back({"BM_RunWrites_Compare", {compare, "run", script}});
    }
    for (const auto &[name, args] : processes) {
        benchmark::RegisterBenchmark(name, [args = args](benchmark::State &state) { Spawn(state, args); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--loop") == 0)
        return BareLoop(argv[2]);
    // --compare=PATH: another build of cardlnk, timed in the same run.
    std::string compare;
    if (argc > 1 && std::strncmp(argv[1], "--compare=", 10) == 0) {
        compare = argv[1] + 10;
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    const auto self = std::filesystem::canonical("/proc/self/exe");
    const auto folder = std::filesystem::temp_directory_path() / ("bench_cli." + std::to_string(getpid()));
    Prepare(folder);
    const bool ready = GetNumCards() == 1;
    if (ready) {
        RegisterProcesses(self, folder, compare);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::filesystem::remove_all(folder);
    return ready ? 0 : 1;
}
