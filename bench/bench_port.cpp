// One RelInPortB on the port backend against a plain pread of the same byte
// of the same file: what the driver library adds to the system call. A plain
// file stands in for /dev/port, so this runs anywhere and without root.
#include "cardlnk.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

fs::path g_Device; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void BM_RelInPortB_Port(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RelInPortB(0, 3));
}
BENCHMARK(BM_RelInPortB_Port);

void BM_RelOutPortB_Port(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RelOutPortB(0, 4, 0x5A));
}
BENCHMARK(BM_RelOutPortB_Port);

void BM_PlainPread(benchmark::State &state)
{
    const int fd = open(g_Device.c_str(), O_RDWR | O_CLOEXEC);
    uint8_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(pread(fd, &value, 1, 0x303));
    close(fd);
}
BENCHMARK(BM_PlainPread);

} // namespace

int main(int argc, char **argv)
{
    const fs::path root = fs::temp_directory_path() / ("cardlnk-bench-port-" + std::to_string(getpid()));
    fs::create_directories(root);
    g_Device = root / "port";
    std::ofstream(g_Device, std::ios::binary) << std::string(0x400, '\x5a');
    std::ofstream(root / "cardlnk.ini") << "[driver]\nbackend = port\n[port]\ndevice = port\n"
                                           "[port.dio]\nbase = 0x300\nsize = 8\n";
    setenv("CARDLNK_CONFIG", (root / "cardlnk.ini").c_str(), 1);
    setenv("CARDLNK_BACKEND", "port", 1);
    if (GetNumCards() != 1 || RelInPortB(0, 3) != 0x5A) {
        fs::remove_all(root);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(root);
    return 0;
}
