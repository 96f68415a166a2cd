// The runner: the shared solc scenarios deployed and called through DeployContract
// and CallContract on a scratch chain store, its failure codes, the time-out of a
// slow run and the speed of a run of the whole gas limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/evm/contract_root_hash.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/gas_schedule.h"
#include "ca/evm/precompile_hook.h"
#include "ca/evm/hex.h"
#include "ca/evm/word.h"
#include "evm_store_fixture.h"

using namespace evmtest;

namespace
{
// The block values of the scenarios: number 100, timestamp 1700000005, prev-randao 7.
constexpr int64_t kNumber = 100, kTimestamp = 1700000005, kPrevRandao = 7;
// A step whose oracle figure counts gas that a failing inner frame burnt depends on
// the gas the step was given, which differs here (the run's gas is the limit).
constexpr int64_t kGasGivenMatters = 500000;
}  // namespace

class EvmRunnerStore : public EvmStoreTest
{
protected:
    // Runs every step of the scenario and compares it with the oracle's answer:
    // status, output, logs, gas of successful steps, and at the end the storage of
    // each contract read back through its trie after a reload. Created contracts'
    // addresses follow this chain's rule, so they and what names them are skipped.
    void RunScenario(size_t index)
    {
        const nlohmann::json c = ReadShared("contracts/cases.json").at(index);
        const nlohmann::json want = ReadShared("contracts/expected.json").at(index);
        SCOPED_TRACE(c.at("name").get<std::string>());
        std::vector<std::pair<std::string, int64_t>> funds;
        for (const auto& [addr, _] : c.at("accounts").items()) funds.push_back({Addr(addr), 10 * txtest::kCoin});
        Fund(funds);
        // The oracle's created addresses -> this chain's, lower-case digits.
        std::map<std::string, std::string> renames;
        auto renamed = [&renames](std::string text) {
            for (const auto& [from, to] : renames)
            {
                for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                    text.replace(at, from.size(), to);
            }
            return text;
        };
        for (size_t i = 0; i < c.at("steps").size(); ++i)
        {
            const nlohmann::json& step = c["steps"][i];
            const nlohmann::json& answer = want["steps"][i];
            SCOPED_TRACE("step " + std::to_string(i));
            EvmHost host;
            zvm::Message m;
            int ret = 0;
            const std::string from = Addr(step.at("from"));
            std::string to;
            if (step.at("kind") == "deploy")
            {
                to = Addr(step.at("address"));
                host.code = *zvm::FromHex(step.at("code").get<std::string>());
                ret = ZorEvm::DeployContract(from, host, m, to, kTimestamp, kPrevRandao, kNumber);
            }
            else
            {
                to = Addr(step.at("to"));
                ASSERT_EQ(evm_utils::GetContractCode(to, host.code), 0);
                uint64_t amount = step.value("value", 0);
                ret = ZorEvm::CallContract(from, step.at("data"), host, amount, to, m, kTimestamp, kPrevRandao,
                                           kNumber);
            }
            ASSERT_EQ(host.createdContracts.size(), answer.at("created").size());
            if (host.createdContracts.size() == 1)
            {
                std::string ours = host.createdContracts.begin()->first;
                std::transform(ours.begin(), ours.end(), ours.begin(), ::tolower);
                renames[NoPrefix(answer["created"][0])] = ours;
            }
            const std::string status = answer.at("status");
            if (status == "success")
            {
                EXPECT_EQ(ret, 0);
            }
            else if (status == "revert")
            {
                EXPECT_EQ(ret, -34);
                EXPECT_TRUE(host.outputError.ends_with("Execution terminated with REVERT opcode.")) << host.outputError;
            }
            EXPECT_EQ(host.output, renamed(NoPrefix(answer.at("output")))) << host.outputError;
            const int64_t gas = std::stoll(answer.at("gasUsed").get<std::string>());
            if (status == "success" && gas < kGasGivenMatters)
            {
                // The oracle's figure of a deploy is its init code's run; the code it
                // leaves pays its deposit here as every creation does.
                const int64_t deposit =
                    step.at("kind") == "deploy" ? zvm::kCodeDepositPerByte * static_cast<int64_t>(host.output.size() / 2) : 0;
                EXPECT_EQ(host.gasUsed, gas + deposit + OracleOriginalsExtra(index, i));
            }
            if (ret != 0) continue;
            ASSERT_EQ(host.logs.size(), answer.at("logs").size());
            for (size_t l = 0; l < host.logs.size(); ++l)
            {
                const auto& log = answer["logs"][l];
                EXPECT_EQ(evm_utils::EvmAddrToString(host.logs[l].creator), Addr(renamed(NoPrefix(log.at("address")))));
                EXPECT_EQ(zvm::Hex(std::span<const uint8_t>(host.logs[l].data)), renamed(NoPrefix(log.at("data"))));
                ASSERT_EQ(host.logs[l].topics.size(), log.at("topics").size());
                for (size_t t = 0; t < log["topics"].size(); ++t)
                    EXPECT_EQ(zvm::Hex(host.logs[l].topics[t]), renamed(NoPrefix(log["topics"][t])));
            }
            std::map<std::string, std::string> codes;
            if (step.at("kind") == "deploy") codes[to] = host.output;
            Persist(host, codes);
        }
        for (const auto& [addr, account] : want.at("accounts").items())
        {
            const std::string text = Addr(renamed(NoPrefix(addr)));
            if (account.at("storage").empty()) continue;
            std::string root;
            ASSERT_EQ(GetContractRootHash(text, root, nullptr), 0) << text;
            Trie trie(root, text);
            for (const auto& [key, value] : account["storage"].items())
            {
                const std::string k = zvm::Hex(*zvm::Bytes32FromHex(key));
                EXPECT_EQ(trie.Get(k), zvm::Hex(*zvm::Bytes32FromHex(renamed(NoPrefix(value.get<std::string>())))))
                    << text << " " << k;
            }
        }
    }

    // The oracle keeps a slot's original value (what SSTORE is priced against) from
    // its first write in the whole scenario, not from the start of each transaction.
    // A step that changes a slot an earlier step wrote therefore costs 2800 more per
    // such slot here (Cancun's reset price 2900 instead of the dirty-slot 100).
    static int64_t OracleOriginalsExtra(size_t scenario, size_t step)
    {
        struct Rewrite
        {
            size_t scenario, step;
            int slots;
        };
        // token: the sender's balance; factory: the child count; catcher: its counter.
        const Rewrite rewrites[] = {{0, 1, 1}, {1, 2, 1}, {2, 2, 1}};
        for (const auto& r : rewrites)
            if (r.scenario == scenario && r.step == step) return 2800 * r.slots;
        return 0;
    }
};

TEST_F(EvmRunnerStore, TokenDeployTransferErrorsAndName)
{
    RunScenario(0);
}

TEST_F(EvmRunnerStore, TokenDeployOutputIsTheCompiledRuntime)
{
    const nlohmann::json compiled = ReadShared("contracts/compiled.json").at("contracts").at("Token");
    const nlohmann::json step = ReadShared("contracts/cases.json").at(0).at("steps").at(0);
    Fund({{Addr("a11ce"), 10 * txtest::kCoin}});
    EvmHost host;
    host.code = *zvm::FromHex(step.at("code").get<std::string>());
    zvm::Message m;
    ASSERT_EQ(ZorEvm::DeployContract(Addr("a11ce"), host, m, Addr("c0de01"), kTimestamp, kPrevRandao, kNumber), 0);
    std::string runtime;
    for (const char* key : {"runtime", "deployedBytecode", "runtimeBytecode"})
        if (compiled.contains(key)) runtime = compiled[key].is_string() ? compiled[key].get<std::string>() : "";
    ASSERT_FALSE(runtime.empty()) << compiled.dump().substr(0, 300);
    EXPECT_EQ(host.output, NoPrefix(runtime));
    EXPECT_EQ(m.gas, ZorEvm::kMaxRunGas);
}

TEST_F(EvmRunnerStore, FactoryCreatesWithGasAndAddresses)
{
    RunScenario(1);
}

TEST_F(EvmRunnerStore, RevertedNestedCallKeepsNoWrite)
{
    RunScenario(2);
}

TEST_F(EvmRunnerStore, ReceiveAndFallbackRun)
{
    RunScenario(3);
}

TEST_F(EvmRunnerStore, DelegateCallWritesTheCallerStorage)
{
    RunScenario(4);
}

TEST_F(EvmRunnerStore, TransientLockHoldsWithinACall)
{
    RunScenario(5);
}

TEST_F(EvmRunnerStore, ArithmeticAndEnvironment)
{
    RunScenario(7);
}

TEST_F(EvmRunnerStore, PrecompilesThroughBuiltinsAndStaticcall)
{
    zvm::Message identity;
    identity.codeAddress.bytes[19] = 4;
    identity.gas = 100000;
    if (!zvm::CallPrecompile(identity))
        GTEST_SKIP() << "the built-in contracts are not in this build yet";
    RunScenario(6);
}

TEST_F(EvmRunnerStore, FailuresBeforeAndAfterTheRun)
{
    Fund({{Addr("a11ce"), 10 * txtest::kCoin}});
    // Returns 32 zero bytes of memory: no runtime code for a deploy.
    struct Case
    {
        const char* name;
        bool deploy;
        std::string code;
        std::string input;
        int ret;
        std::string output;
    };
    const Case cases[] = {
        {"deploy returning nothing", true, "00", "", -5, ""},
        {"call with empty input", false, "fe", "", -1, ""},
        {"call with input not hex", false, "fe", "0xzz", -1, ""},
        {"call with empty return", false, "00", "00", 0, ""},
        {"call reverting with data", false, "60aa5f5260205ffd", "00", -34, std::string(62, '0') + "aa"},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string contract = Addr("c0" + std::to_string(++index));
        if (!c.deploy) StoreContract(contract, c.code, nullptr);
        EvmHost host;
        host.code = *zvm::FromHex(c.code);
        host.gasUsed = -7;
        zvm::Message m;
        uint64_t amount = 0;
        int ret = c.deploy ? ZorEvm::DeployContract(Addr("a11ce"), host, m, contract, 1, 1, 1)
                           : ZorEvm::CallContract(Addr("a11ce"), c.input, host, amount, contract, m, 1, 1, 1);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(host.output, c.output);
        if (c.ret == -34)
        {
            EXPECT_EQ(host.outputError, c.output + "output: Execution terminated with REVERT opcode.");
            EXPECT_EQ(host.gasUsed, -7);
        }
        if (c.ret == -1)
        {
            EXPECT_EQ(host.gasUsed, -7);
        }
    }
}

namespace
{
// Notes the thread of every storage read.
class ThreadNotingHost : public EvmHost
{
public:
    std::set<std::thread::id> readers;

    zvm::Bytes32 GetStorage(const zvm::Address& address, const zvm::Bytes32& key) override
    {
        readers.insert(std::this_thread::get_id());
        return EvmHost::GetStorage(address, key);
    }
};
}  // namespace

TEST_F(EvmRunnerStore, RpcCallRunsOnTheCallersThreadWithTheGasItIsGivenWhateverTheBalance)
{
    const std::string poor = Addr("0b0b"), contract = Addr("c0de"), reader = Addr("c0de02");
    Fund({{poor, 1000}});
    // Returns GAS: what the run was given, less the two gas of GAS itself.
    const std::string code = "5a5f5260205ff3";
    StoreContract(contract, code, nullptr);
    struct Case
    {
        int64_t gas;
        int64_t given;
    };
    for (const Case& c : {Case{12345, 12345}, Case{ZorEvm::kMaxRunGas, ZorEvm::kMaxRunGas},
                          Case{ZorEvm::kMaxRunGas + 1, ZorEvm::kMaxRunGas}, Case{-5, 0}})
    {
        SCOPED_TRACE(c.gas);
        EvmHost host;
        host.code = *zvm::FromHex(code);
        zvm::Message m;
        uint64_t amount = 0;
        const int ret = ZorEvm::RPC_CallContract(poor, "00", host, amount, contract, m, 1, 1, 1, c.gas);
        EXPECT_EQ(m.gas, c.given);
        EXPECT_TRUE(m.input.empty());
        if (c.given > 2)
        {
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(host.output, zvm::Hex(evm_utils::Uint32ToEvmcUint256be(static_cast<uint32_t>(c.given - 2))));
        }
        else
        {
            EXPECT_EQ(ret, -34);  // out of gas
        }
    }

    // PUSH0 SLOAD STOP: the read is made on the caller's thread.
    StoreContract(reader, "5f5400", nullptr);
    ThreadNotingHost host;
    host.code = *zvm::FromHex("5f5400");
    zvm::Message m;
    uint64_t amount = 0;
    ASSERT_EQ(ZorEvm::RPC_CallContract(poor, "00", host, amount, reader, m, 1, 1, 1, 12345), 0);
    EXPECT_EQ(host.readers, std::set<std::thread::id>{std::this_thread::get_id()});
}

namespace
{
// Every storage read takes 50 ms; any callback after the runner has returned is
// counted.
class SlowHost : public EvmHost
{
public:
    std::atomic<bool> returned{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> reads{0};

    zvm::Bytes32 GetStorage(const zvm::Address& address, const zvm::Bytes32& key) override
    {
        if (returned.load()) ++lateCalls;
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return EvmHost::GetStorage(address, key);
    }
};
}  // namespace

TEST_F(EvmRunnerStore, TimedOutRunIsCancelledAndJoined)
{
    // loop: SLOAD slot 0, jump back.
    const std::string code = "5b5f545060005600";
    const std::string contract = Addr("c0de");
    Fund({{Addr("a11ce"), 10 * txtest::kCoin}});
    StoreContract(contract, code, nullptr);
    auto host = std::make_unique<SlowHost>();
    host->code = *zvm::FromHex(code);
    zvm::Message m;
    uint64_t amount = 0;
    const auto start = std::chrono::steady_clock::now();
    int ret = ZorEvm::CallContract(Addr("a11ce"), "00", *host, amount, contract, m, 1, 1, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    host->returned = true;
    EXPECT_EQ(ret, -33);
    EXPECT_GE(took, ZorEvm::kRunWait);
    EXPECT_LT(took, ZorEvm::kRunWait + std::chrono::seconds(1));
    EXPECT_EQ(host->output, "");
    EXPECT_GT(host->reads.load(), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(host->lateCalls.load(), 0);
    host.reset();  // the run's thread is gone: dropping the host is safe
}

TEST_F(EvmRunnerStore, BenchLoopGivesItsResultAndTheWholeLimitRunsFast)
{
    const nlohmann::json bench = ReadShared("bench/loop.json");
    const nlohmann::json program = bench.at("programs").at(0);
    const std::string contract = Addr("be0c");
    Fund({{Addr("a11ce"), 10 * txtest::kCoin}});
    StoreContract(contract, NoPrefix(program.at("code")), nullptr);
    {
        EvmHost host;
        host.code = *zvm::FromHex(program.at("code").get<std::string>());
        zvm::Message m;
        uint64_t amount = 0;
        ASSERT_EQ(ZorEvm::CallContract(Addr("a11ce"), program.at("data"), host, amount, contract, m, 1, 1, 1), 0);
        EXPECT_EQ(host.output, NoPrefix(bench.at("expectedOutput")));
    }
    // As many iterations as there could be: the run ends when the limit is spent.
    EvmHost host;
    host.code = *zvm::FromHex(program.at("code").get<std::string>());
    zvm::Message m;
    uint64_t amount = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZorEvm::CallContract(Addr("a11ce"), std::string(64, 'f'), host, amount, contract, m, 1, 1, 1), -34);
    EXPECT_TRUE(host.outputError.ends_with("Execution ran out of gas.")) << host.outputError;
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("a run of the whole gas limit of the bench loop: %.0f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_EQ(m.gas, ZorEvm::kMaxRunGas);
    EXPECT_LT(took, std::chrono::seconds(2));
}

// A top-level deploy meets the rules of a nested creation: the deployed code's size
// cap, the 0xEF refusal, its deposit and the init code's cap.
TEST_F(EvmRunnerStore, TopLevelDeployMeetsTheCreationRules)
{
    Fund({{Addr("a11ce"), 10 * txtest::kCoin}});
    struct Case
    {
        const char* name;
        std::string init;
        int ret;
        int64_t deposit;  // gas charged for the code it leaves
    };
    const std::string returnsOneByte = "60ef5f5360015ff3";  // returns the byte 0xef
    const Case cases[] = {
        {"100,000 bytes of code", "620186a05ff3", -34, 0},
        {"exactly the cap", "6160005ff3", 0, 200 * 24576},
        {"code starting with 0xef", returnsOneByte, -34, 0},
        {"code of one byte", "60015f5360015ff3", 0, 200},
        {"init code past its cap", std::string(2 * 49153, '0'), -34, 0},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EvmHost host;
        host.code = *zvm::FromHex(c.init);
        zvm::Message m;
        const int ret =
            ZorEvm::DeployContract(Addr("a11ce"), host, m, Addr("d0" + std::to_string(++index)), 1, 1, 1);
        EXPECT_EQ(ret, c.ret);
        if (c.ret != 0)
        {
            EXPECT_TRUE(host.outputError.ends_with("Execution ran out of gas.")) << host.outputError;
            continue;
        }
        // The init code's own gas (pushes, memory, RETURN) stays below 10,000.
        EXPECT_GE(host.gasUsed, c.deposit);
        EXPECT_LT(host.gasUsed, c.deposit + 10000);
    }
}

// A contract's balance falls with what it pays out of its own outputs, and with what
// it passes on of what it received in the run.
TEST_F(EvmRunnerStore, SelfBalanceFallsWithEveryPayment)
{
    Fund({{Addr("a11ce"), 10 * txtest::kCoin}});
    struct Case
    {
        const char* name;
        uint64_t received;  // sent along with the call
        uint64_t pays;      // to 0xbe, before SELFBALANCE
        uint64_t balance;   // what SELFBALANCE answers
    };
    const Case cases[] = {
        {"all its own outputs", 0, 1000, 0},
        {"part of its own outputs", 0, 400, 600},
        {"what arrived and more", 5, 1003, 2},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string contract = Addr("ba1" + std::to_string(++index));
        Fund({{contract, 1000}});
        // CALL(0, 0xbe, pays, 0, 0, 0, 0) POP SELFBALANCE, returned as one word.
        char pays[16];
        std::snprintf(pays, sizeof pays, "%04llx", static_cast<unsigned long long>(c.pays));
        const std::string code = std::string("5f5f5f5f61") + pays + "60be5ff150475f5260205ff3";
        StoreContract(contract, code, nullptr);
        EvmHost host;
        host.code = *zvm::FromHex(code);
        zvm::Message m;
        uint64_t amount = c.received;
        ASSERT_EQ(ZorEvm::CallContract(Addr("a11ce"), "00", host, amount, contract, m, 1, 1, 1), 0) << host.outputError;
        EXPECT_EQ(host.output, zvm::Hex(zvm::Word(c.balance).ToBytes32()));
    }
}
