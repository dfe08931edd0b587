// One driver call on the simulated backend, through the shared library.
// With --log=FILE every call is also appended to the access log FILE, to
// measure the log's cost against a run without it.
#include "cardlnk.h"

#include <benchmark/benchmark.h>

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
        benchmark::DoNotOptimize(RelOutPortB(0, 5, ++value));
}
BENCHMARK(BM_RelOutPortB_Sim);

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
