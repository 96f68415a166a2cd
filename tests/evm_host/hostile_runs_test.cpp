// Runs of the whole gas limit that spend it on the host's most expensive work end by
// gas within their share of the run wait (the pairing, priced as Ethereum prices it,
// ends by gas or is not decided); runs that make the host keep more than the
// run's memory limit fail at the limit.
#include <cstdio>

#include <gtest/gtest.h>

#include "ca/evm/run_options.h"
#include "hostile_runs.h"

using namespace evmtest;

namespace
{
constexpr int kTimedAttempts = 3;
// What a shared test machine may add to a run's processor time beyond its share (the
// suite's binaries run side by side on sibling cores). A host that prices its work
// wrongly takes many times the share; bench_contract_run prints the share itself.
constexpr double kSharedMachineAllowance = 2.0;

// Counts the writes a run asks of the host.
class CountingHost : public EvmHost
{
public:
    size_t transientWrites = 0;
    size_t storageWrites = 0;

    void SetTransientStorage(const zvm::Address& address, const zvm::Bytes32& key, const zvm::Bytes32& value) override
    {
        ++transientWrites;
        EvmHost::SetTransientStorage(address, key, value);
    }
    zvm::StorageStatus SetStorage(const zvm::Address& address, const zvm::Bytes32& key,
                                  const zvm::Bytes32& value) override
    {
        ++storageWrites;
        return EvmHost::SetStorage(address, key, value);
    }
};
}  // namespace

TEST(EvmRunnerHostile, WholeLimitRunsEndByGasWithinTheirShareOfTheWait)
{
    HostileStore store;
    std::vector<HostileRun> runs = HostileRuns();
    runs.push_back(ArithmeticLoop());
    const double share = ZorEvm::kSlowestRunShare * std::chrono::duration<double>(ZorEvm::kRunWait).count();
    for (const HostileRun& run : runs)
    {
        SCOPED_TRACE(run.name);
        HostileOutcome out = store.Run(run);
        // The machine's own noise (a shared host, a busy sibling core) can stretch one
        // run; the code's cost is the best of a few. A run the host prices wrongly is
        // slow every time.
        const double bound = share * kSharedMachineAllowance;
        for (int attempt = 1; out.cpu.count() >= bound && attempt < kTimedAttempts; ++attempt)
        {
            const HostileOutcome again = store.Run(run);
            if (again.cpu < out.cpu) out = again;
        }
        std::printf("%-28s %8.0f ms (processor %8.0f ms) of %.0f ms\n", run.name.c_str(), out.took.count() * 1000,
                    out.cpu.count() * 1000, share * 1000);
        EXPECT_EQ(out.gas, ZorEvm::kMaxRunGas);
        EXPECT_EQ(out.ret, -34);
        EXPECT_TRUE(out.outputError.ends_with("Execution ran out of gas.")) << out.outputError;
        // The run's own processor time: under a loaded machine (the test suite runs its
        // binaries side by side) wall time measures the neighbours, not the run.
        EXPECT_LT(out.cpu.count(), bound);
    }
}

TEST(EvmRunnerHostile, WhatTheHostKeepsFailsTheRunAtTheMemoryLimit)
{
    struct Case
    {
        const char* name;
        std::string code;
        size_t entryBytes;  // what one write makes the host keep
        bool transient;
    };
    // JUMPDEST GAS GAS TSTORE PUSH0 JUMP: a new transient key per write.
    // JUMPDEST GAS PUSH0 SSTORE PUSH0 JUMP: one slot written again and again.
    const Case cases[] = {
        {"transient stores of new keys", "5b5a5a5d5f56", EvmHost::kJournalEntryBytes + EvmHost::kTransientEntryBytes,
         true},
        {"storage rewrites of one slot", "5b5a5f555f56", EvmHost::kJournalEntryBytes, false},
    };
    HostileStore store;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CountingHost host;
        const HostileOutcome out = store.Run({c.name, c.code, 0, ""}, host);
        EXPECT_EQ(out.ret, -34);
        EXPECT_TRUE(out.outputError.ends_with("Execution ran out of gas.")) << out.outputError;
        const size_t writes = c.transient ? host.transientWrites : host.storageWrites;
        // The gas alone would pay for about 870,000 writes; the limit stops them at
        // what it holds, give or take what the run kept besides.
        const size_t atLimit = zvm::kRunMemoryLimit / c.entryBytes;
        EXPECT_LE(writes, atLimit + 1);
        EXPECT_GE(writes, atLimit - 1000);
    }
}
