// Driver calls on the simulated backend, through the shared library: one
// byte register, and 32-bit registers read a byte at a time against ranges.
// With --log=FILE every call is also appended to the access log FILE, to
// measure the log's cost against a run without it.
#include "cardlnk.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace {

void BM_RelInPortB_Sim(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RelInPortB(0, 5));
}
BENCHMARK(BM_RelInPortB_Sim);

void BM_RelOutPortB_Sim(benchmark::State &state)
{
    uint32_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(RelOutPortB(0, 5, ++value & 0xFFU));
}
BENCHMARK(BM_RelOutPortB_Sim);

// One 32-bit register (offset 4) as four byte reads put together, as a
// caller without ranges must.
void BM_Word_ByteReads(benchmark::State &state)
{
    for (auto _ : state) {
        uint32_t word = 0;
        for (int32_t k = 3; k >= 0; --k)
            word = (word << 8U) | RelInPortB(0, 4 + k);
        benchmark::DoNotOptimize(word);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Word_ByteReads);

// The same register with one 32-bit access.
void BM_Word_Range(benchmark::State &state)
{
    for (auto _ : state) {
        uint32_t word = 0;
        benchmark::DoNotOptimize(RelInPortRange(0, 4, 4, &word, 1));
        benchmark::DoNotOptimize(word);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Word_Range);

// Registers 0 to 15 as four 32-bit registers: sixteen byte reads against
// one range call.
void BM_FourWords_ByteReads(benchmark::State &state)
{
    std::array<uint8_t, 16> bytes{};
    for (auto _ : state) {
        for (int32_t k = 0; k < 16; ++k)
            bytes[static_cast<std::size_t>(k)] = static_cast<uint8_t>(RelInPortB(0, k));
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_FourWords_ByteReads);

void BM_FourWords_Range(benchmark::State &state)
{
    std::array<uint32_t, 4> words{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(RelInPortRange(0, 0, 4, words.data(), 4));
        benchmark::DoNotOptimize(words.data());
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_FourWords_Range);

} // namespace

int main(int argc, char **argv)
{
    unsetenv("CARDLNK_CONFIG");
    unsetenv("CARDLNK_BACKEND");
    unsetenv("CARDLNK_LOG");
    // The built-in cards of this process alone: registers in memory, and the
    // user's shared cards left untouched.
    setenv("CARDLNK_STATE", "none", 1);
    benchmark::Initialize(&argc, argv);
    // The log is chosen at the first call, so before it.
    constexpr std::string_view logOption = "--log=";
    if (argc > 1 && std::string_view(argv[1]).starts_with(logOption)) {
        const char *log = argv[1] + logOption.size();
        setenv("CARDLNK_LOG", log, 1);
        benchmark::AddCustomContext("access log", log);
    } else {
        benchmark::AddCustomContext("access log", "off");
    }
    if (GetNumCards() < 1)
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
