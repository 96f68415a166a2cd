// The verify-node qualification test, served from the kept reads beside the same
// calls reading the store every time (the cache bypassed: the rule as it is without
// the cache). The chain: the development genesis, a block in which each of
// kPeers investors invests in its node, a block in which the kPeers nodes stake,
// then blocks of another account's stakes up to height 5. The live run asks the live
// test for every peer, as the chain-height pick and the sync node choice do; the
// height run draws one signer choice's qualifier at the top + 1 and asks it for
// every peer. Both on 1 up to the machine's core count of threads.

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/ca/block_save_fixture.h"
#include "bench_table.h"
#include "ca/qualification_cache.h"
#include "ca/tx_verify_node.h"

namespace
{
using txtest::kCoin;
namespace gca = global::ca;

// The peers of the lab.
constexpr size_t kPeers = 30;
constexpr uint64_t kTop = 5;
constexpr int64_t kStake = 20000 * static_cast<int64_t>(kCoin);
constexpr int64_t kInvest = 500000 * static_cast<int64_t>(kCoin);

class QualificationBench
{
public:
    QualificationBench() : _dir("zor_qualification_bench_")
    {
        _chain = std::make_unique<savetest::SaveChain>(_dir.Path() + "/data.db", kPeers + 1);
        std::vector<CTransaction> invests;
        std::vector<CTransaction> stakes;
        for (size_t i = 0; i < kPeers; ++i)
        {
            invests.push_back(Invest(i));
        }
        Save(invests);
        for (size_t i = 0; i < kPeers; ++i)
        {
            stakes.push_back(Stake(i));
        }
        Save(stakes);
        while (static_cast<uint64_t>(_chain->Tip().height()) < kTop)
        {
            Save({Stake(kPeers)});
        }
        for (size_t i = 0; i < kPeers; ++i)
        {
            _peers.push_back(_chain->Accounts().Node(i));
        }
    }

    const std::vector<std::string>& Peers() const { return _peers; }

    // 0 when every peer qualifies, live and at the top + 1.
    int Check() const
    {
        Qualifier at;
        if (const int ret = QualifierAt(kTop + 1, at); ret != 0)
        {
            return ret;
        }
        for (const auto& p : _peers)
        {
            if (const int ret = CheckVerifyNodeQualification(p); ret != 0)
            {
                return ret;
            }
            if (const int ret = at(p); ret != 0)
            {
                return ret;
            }
        }
        return 0;
    }

private:
    CTransaction Stake(size_t node) const
    {
        const std::string addr = _chain->Accounts().Node(node);
        txtest::TxDraft d = txtest::StakeDraft(addr, kStake);
        d.inputs = _chain->Spending(addr, gca::kTxTypeStake).inputs;
        d.vouts = {{gca::kVirtualStakeAddr, kStake}, {addr, 7 * static_cast<int64_t>(kCoin)}};
        return txtest::Finish(d);
    }
    CTransaction Invest(size_t node) const
    {
        const std::string investor = _chain->Accounts().Investor(node);
        const std::string addr = _chain->Accounts().Node(node);
        txtest::TxDraft d = txtest::InvestDraft(investor, addr);
        d.data = MakeTxInfoData({{gca::kInvestType, gca::kNormalSign},
                                           {gca::kBonusAddr, addr},
                                           {gca::kInvestAmount, static_cast<uint64_t>(kInvest)}});
        d.inputs = _chain->Spending(investor, gca::kTxTypeInvest).inputs;
        d.vouts = {{gca::kVirtualInvestAddr, kInvest}, {investor, 10 * static_cast<int64_t>(kCoin)}};
        return txtest::Finish(d);
    }
    void Save(const std::vector<CTransaction>& txs)
    {
        const CBlock block = _chain->MakeBlock(txs, savetest::kBlockTime + (_chain->Tip().height() + 1) * 1000000);
        if (_chain->Save(block) != 0)
        {
            std::fprintf(stderr, "set-up block at height %llu not saved\n",
                         static_cast<unsigned long long>(block.height()));
        }
    }

    zorbench::TempDir _dir;
    std::unique_ptr<savetest::SaveChain> _chain;
    std::vector<std::string> _peers;
};

// One run: `ask` for every peer per iteration, the cache bypassed for the bound.
void Run(benchmark::State& state, const QualificationBench& bench, bool bypass,
         const std::function<int(const std::vector<std::string>&)>& ask)
{
    if (state.thread_index() == 0)
    {
        SetQualificationCacheBypass(bypass);
    }
    for (auto _ : state)
    {
        if (ask(bench.Peers()) != 0)
        {
            state.SkipWithError("a peer did not qualify");
            break;
        }
    }
    const auto n = static_cast<double>(state.iterations()) * static_cast<double>(kPeers);
    state.counters[zorbench::kFigure] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}

int AskLive(const std::vector<std::string>& peers)
{
    for (const auto& p : peers)
    {
        if (const int ret = CheckVerifyNodeQualification(p); ret != 0)
        {
            return ret;
        }
    }
    return 0;
}

int AskAtHeight(const std::vector<std::string>& peers)
{
    Qualifier at;
    if (const int ret = QualifierAt(kTop + 1, at); ret != 0)
    {
        return ret;
    }
    for (const auto& p : peers)
    {
        if (const int ret = at(p); ret != 0)
        {
            return ret;
        }
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    const bool shortMode = zorbench::TakeShortFlag(argc, argv);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::unique_ptr<QualificationBench> bench;
    try
    {
        bench = std::make_unique<QualificationBench>();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "qualification set-up failed: %s\n", e.what());
        return 1;
    }
    if (const int ret = bench->Check(); ret != 0)
    {
        std::fprintf(stderr, "the set-up peers do not qualify (code %d)\n", ret);
        return 1;
    }
    const QualificationBench& b = *bench;
    std::vector<benchmark::internal::Benchmark*> runs = {
        benchmark::RegisterBenchmark("live/node", [&b](benchmark::State& s) { Run(s, b, false, AskLive); }),
        benchmark::RegisterBenchmark("live/bound", [&b](benchmark::State& s) { Run(s, b, true, AskLive); }),
        benchmark::RegisterBenchmark("at_height/node", [&b](benchmark::State& s) { Run(s, b, false, AskAtHeight); }),
        benchmark::RegisterBenchmark("at_height/bound", [&b](benchmark::State& s) { Run(s, b, true, AskAtHeight); }),
    };
    for (auto* run : runs)
    {
        run->ThreadRange(1, cores)->UseRealTime();
        if (shortMode)
        {
            run->Iterations(1);
        }
    }

    zorbench::TableLayout layout;
    layout.title = "Verify-node qualification of " + std::to_string(kPeers) +
                   " peers: checks/s, kept reads; bound = the same calls reading the store every time";
    layout.unit = "checks/s";
    const int ret = zorbench::RunAndPrint(argc, argv, layout);
    SetQualificationCacheBypass(false);
    return ret;
}
