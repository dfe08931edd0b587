// One RelInPortB on the PCI backend against a plain pread of the same byte of
// the same resource file: what the driver library adds to the system call.
// And the accesses of a memory region, a load of a mapping: one byte, one
// 32-bit register and a range of 64 of them, where what the library adds to
// the load is all there is. The sysfs tree is a fake one in a temporary
// folder, so this runs anywhere.
#include "cardlnk.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

fs::path g_Resource; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void BM_RelInPortB_Pci(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RelInPortB(0, 3));
}
BENCHMARK(BM_RelInPortB_Pci);

// Card 1: the memory region, mapped.
void BM_RelInPortB_PciMemory(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RelInPortB(1, 3));
}
BENCHMARK(BM_RelInPortB_PciMemory);

void BM_RelInPortRange_PciMemory(benchmark::State &state)
{
    std::array<uint32_t, 64> values{};
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(RelInPortRange(1, 0, 4, values.data(), count));
}
BENCHMARK(BM_RelInPortRange_PciMemory)->Arg(1)->Arg(64);

void BM_PlainPread(benchmark::State &state)
{
    const int fd = open(g_Resource.c_str(), O_RDWR | O_CLOEXEC);
    uint8_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(pread(fd, &value, 1, 3));
    close(fd);
}
BENCHMARK(BM_PlainPread);

} // namespace

int main(int argc, char **argv)
{
    const fs::path root = fs::temp_directory_path() / ("cardlnk-bench-" + std::to_string(getpid()));
    const fs::path device = root / "devices/0000:03:00.0";
    fs::create_directories(device);
    std::ofstream(device / "vendor") << "0x1234\n";
    std::ofstream(device / "device") << "0x5678\n";
    std::ofstream(device / "resource") << "0xe000 0xe01f 0x101\n";
    g_Resource = device / "resource0";
    std::ofstream(g_Resource, std::ios::binary) << std::string(32, '\x5a');
    const fs::path memory = root / "devices/0000:04:00.0";
    fs::create_directories(memory);
    std::ofstream(memory / "vendor") << "0x1234\n";
    std::ofstream(memory / "device") << "0x11e8\n";
    std::ofstream(memory / "resource") << "0xfe000000 0xfe000fff 0x40200\n";
    std::ofstream(memory / "resource0", std::ios::binary) << std::string(4096, '\x5a');
    std::ofstream(root / "cardlnk.ini") << "[pci]\nsysfs = " << (root / "devices").string() << "\nbar = 0\n";
    setenv("CARDLNK_CONFIG", (root / "cardlnk.ini").c_str(), 1);
    setenv("CARDLNK_BACKEND", "pci", 1);
    if (GetNumCards() != 2 || RelInPortB(0, 3) != 0x5A || RelInPortB(1, 3) != 0x5A)
        return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(root);
    return 0;
}
