#ifndef ZOR_TESTS_EVM_HOST_HOSTILE_RUNS_H
#define ZOR_TESTS_EVM_HOST_HOSTILE_RUNS_H

// Contracts that spend a whole run's gas on the host's most expensive work, each
// called through CallContract on a scratch store with the gas limit, beside a plain
// arithmetic loop of the same gas. The runs' tests and the benchmark of the slowest
// run (bench/contract_run_bench.cpp) share this table.

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "ca/evm/evm_runner.h"
#include "ca/evm/gas_schedule.h"
#include "ca/evm/hex.h"
#include "evm_store_fixture.h"

namespace evmtest
{
struct HostileRun
{
    std::string name;
    std::string code;        // the called contract's code, hex
    uint64_t funds = 0;      // the contract's own unspent outputs
    std::string calleeCode;  // code stored at kHostileCallee ("" none)
};

// The address the CALL loop calls.
inline const std::string kHostileCallee = "c0de";

// One generator pair of bn254 (G1 then G2): a pairing input that every check takes.
inline std::string PairingPairHex()
{
    return std::string(63, '0') + "1" + std::string(63, '0') + "2" +
           "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
           "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
           "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
           "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
}

// The table: each loops until the gas is spent (the pairing reverts when the built-in
// refuses, so that a refused input cannot pass for a run of the whole gas).
inline std::vector<HostileRun> HostileRuns()
{
    std::vector<HostileRun> runs;
    // JUMPDEST SELFBALANCE POP PUSH0 JUMP
    runs.push_back({"selfbalance_loop", "5b47505f56", 0, ""});
    // 7000 CALLs of 0xbe with 1 unit each, then the SELFBALANCE loop.
    runs.push_back({"transfers_then_selfbalance",
                    "611b585b8015601b575f5f5f5f600160be5ff15060019003600356" "5b50" "5b4750601d56", 10000, ""});
    // CALL of a 24 KB contract (STOP then JUMPDESTs) with all gas, again and again.
    std::string callee = "00";
    while (callee.size() < 2 * zvm::kMaxCodeSize) callee += "5b";
    runs.push_back({"calls_of_24kb_code", "5b5f5f5f5f5f61" + kHostileCallee + "5af1505f56", 0, callee});
    // 2860 generator pairs copied into memory, one pairing of them all, then a loop.
    runs.push_back({"bn254_pairing_2860",
                    "610b2c5f5b8115601c5760c0603282396" "0c001906001900390600456" "5b60205f825f60085afa15602e57"
                    "5b602a56" "5b5f5ffd" + PairingPairHex(),
                    0, ""});
    return runs;
}

// The bound beside them: JUMPDEST PUSH1 1 PUSH1 2 ADD POP PUSH0 JUMP.
inline HostileRun ArithmeticLoop() { return {"arithmetic_loop", "5b600160020150" "5f56", 0, ""}; }

inline double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct HostileOutcome
{
    int ret = 0;
    std::string outputError;
    int64_t gas = 0;  // the run's gas
    std::chrono::duration<double> took{};
    // The process's processor time over the run: the work itself, whatever else the
    // machine runs beside it (wall time stretches with the machine's load).
    std::chrono::duration<double> cpu{};
};

// The table's runs on a scratch store. Usable outside a test (the benchmark).
class HostileStore : public EvmStoreTest
{
public:
    // The caller holds `callerFunds`: its runs get that much gas, at most the limit.
    explicit HostileStore(int64_t callerFunds = 10 * txtest::kCoin) : _callerFunds(callerFunds) { SetUp(); }
    void TestBody() override {}

    HostileOutcome Run(const HostileRun& run)
    {
        EvmHost host;
        return Run(run, host);
    }

    // The same on the caller's (fresh) host.
    HostileOutcome Run(const HostileRun& run, EvmHost& host)
    {
        const std::string caller = Addr("a11ce"), contract = Addr("c0" + std::to_string(10 + _runs++));
        if (!_funded)
        {
            Fund({{caller, _callerFunds}});
            _funded = true;
        }
        if (run.funds > 0) Fund({{contract, static_cast<int64_t>(run.funds)}});
        if (!run.calleeCode.empty() && !_calleeStored)
        {
            StoreContract(Addr(kHostileCallee), run.calleeCode, nullptr);
            _calleeStored = true;
        }
        StoreContract(contract, run.code, nullptr);
        host.code = *zvm::FromHex(run.code);
        zvm::Message m;
        uint64_t amount = 0;
        HostileOutcome out;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuSeconds();
        out.ret = ZorEvm::CallContract(caller, "00", host, amount, contract, m, 1, 1, 1);
        out.cpu = std::chrono::duration<double>(ProcessCpuSeconds() - cpuStart);
        out.took = std::chrono::steady_clock::now() - start;
        out.outputError = host.outputError;
        out.gas = m.gas;
        return out;
    }

private:
    int64_t _callerFunds;
    int _runs = 0;
    bool _funded = false;
    bool _calleeStored = false;
};
}  // namespace evmtest

#endif
