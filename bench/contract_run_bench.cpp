// The slowest contract run of the whole gas limit beside the run wait and beside a
// plain arithmetic loop of the same gas. Each hostile contract of the shared table
// (tests/evm_host/hostile_runs.h: a SELFBALANCE loop, transfers then SELFBALANCE,
// CALLs of a 24 KB contract, a 2860-pair bn254 pairing) is called through
// CallContract on a scratch store with ZorEvm::kMaxRunGas; its bound is the
// arithmetic loop given the same gas. Figures are gas per second; after the table a
// line sets the slowest run's time beside kRunWait and its share kSlowestRunShare.
// Each run goes on the runner's own thread: rates are over real time.
// --short gives every run 1,000,000 gas.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_table.h"
#include "hostile_runs.h"

namespace
{
constexpr int64_t kShortGas = 1000000;

struct Slowest
{
    std::string name;
    double seconds = 0;
};
Slowest g_slowest;

// In the short mode the pairing cannot pay its pairs and reverts: any failed end
// counts there.
bool g_short = false;

void RunOnce(benchmark::State& state, evmtest::HostileStore& store, const evmtest::HostileRun& run, bool isNode)
{
    int64_t gas = 0;
    for (auto _ : state)
    {
        const evmtest::HostileOutcome out = store.Run(run);
        if (out.ret != -34 || (!g_short && !out.outputError.ends_with("Execution ran out of gas.")))
        {
            state.SkipWithError(("the run did not end by gas: " + std::to_string(out.ret)).c_str());
            break;
        }
        gas += out.gas;
        if (isNode && out.took.count() > g_slowest.seconds) g_slowest = {run.name, out.took.count()};
    }
    state.counters[zorbench::kFigure] = benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kIsRate);
}
}  // namespace

int main(int argc, char** argv)
{
    const bool isShort = zorbench::TakeShortFlag(argc, argv);
    g_short = isShort;
    evmtest::HostileStore store(isShort ? kShortGas : 10 * txtest::kCoin);
    const std::vector<evmtest::HostileRun> runs = evmtest::HostileRuns();
    const evmtest::HostileRun loop = evmtest::ArithmeticLoop();
    for (const auto& run : runs)
    {
        benchmark::RegisterBenchmark(("contract_run/node/" + run.name).c_str(),
                                     [&store, &run](benchmark::State& state) { RunOnce(state, store, run, true); })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("contract_run/bound/" + run.name).c_str(),
                                     [&store, &loop](benchmark::State& state) { RunOnce(state, store, loop, false); })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    zorbench::TableLayout layout;
    layout.title = "Contract runs of the whole gas limit: gas per second; bound = an arithmetic loop of the same gas";
    layout.unit = "gas/s";
    const int rc = zorbench::RunAndPrint(argc, argv, layout);
    const double wait = std::chrono::duration<double>(ZorEvm::kRunWait).count();
    std::printf("\nslowest run: %s %.0f ms; run wait %.0f ms; ratio %.3f; bound (kSlowestRunShare) %.3f\n",
                g_slowest.name.c_str(), g_slowest.seconds * 1000, wait * 1000, g_slowest.seconds / wait,
                ZorEvm::kSlowestRunShare);
    return rc;
}
