// One driver call on the simulated backend, through the shared library.
#include "cardlnk.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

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
    if (GetNumCards() < 1)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
