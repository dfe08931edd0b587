// A dump of 65,536 registers as one RelInPortRange: through the remote
// backend to a `cardlnk serve` on this machine, against the same range read
// on the serve's side (the simulated backend in this process, with the same
// card). --command=LINE replaces the server's command, e.g. with
// "ssh -F CONFIG HOST env CARDLNK_CONFIG=FILE cardlnk serve" to time the
// same through ssh; the far side needs a card of 65,536 registers then.
#include "backend.h"
#include "cardlnk.h"
#include "range.h"
#include "sim.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int Registers = 65536;

void Remote(benchmark::State &state, int width)
{
    std::vector<unsigned char> values(Registers);
    const int count = Registers / width;
    for (auto _ : state)
        if (RelInPortRange(0, 0, width, values.data(), count) != count)
            state.SkipWithError("the remote range failed");
    state.SetBytesProcessed(state.iterations() * Registers);
}

void Local(benchmark::State &state, int width)
{
    cardlnk::SimCard card;
    card.Label = "big";
    card.Registers = Registers;
    const auto backend = cardlnk::MakeSimBackend({card});
    std::vector<unsigned char> values(Registers);
    const int count = Registers / width;
    for (auto _ : state)
        if (cardlnk::ReadRange(*backend, 0, 0, width, values.data(), count).Result != count)
            state.SkipWithError("the local range failed");
    state.SetBytesProcessed(state.iterations() * Registers);
}

BENCHMARK_CAPTURE(Remote, Bytes, 1);
BENCHMARK_CAPTURE(Local, Bytes, 1);
BENCHMARK_CAPTURE(Remote, Words, 4);
BENCHMARK_CAPTURE(Local, Words, 4);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const fs::path folder = fs::temp_directory_path() / ("cardlnk-bench-range-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "far.ini")
        << "[driver]\nstate = none\n[card.big]\nregisters = " << Registers << "\n";
    // The server is the cardlnk built beside this program.
    const fs::path self = fs::canonical("/proc/self/exe");
    std::string command = "env CARDLNK_BACKEND= CARDLNK_CONFIG=" + (folder / "far.ini").string() + " " +
                          (self.parent_path() / "cardlnk").string() + " serve";
    for (int i = 1; i < argc; ++i)
        if (const std::string_view option(argv[i]); option.starts_with("--command="))
            command = option.substr(10);
    std::ofstream(folder / "near.ini")
        << "[driver]\nbackend = remote\n[remote.bench]\ncommand = " << command << "\ntimeout = 60000\n";
    setenv("CARDLNK_CONFIG", (folder / "near.ini").c_str(), 1); // NOLINT(concurrency-mt-unsafe): one thread
    unsetenv("CARDLNK_BACKEND");                                // NOLINT(concurrency-mt-unsafe)
    unsetenv("CARDLNK_REMOTE");                                 // NOLINT(concurrency-mt-unsafe)
    const bool ready = GetNumCards() > 0;
    if (!ready)
        return 1;
    benchmark::AddCustomContext("server", command);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder);
    return 0;
}
