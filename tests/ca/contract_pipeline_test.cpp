// The packager's pipeline of one time bucket on a real cache with a fake node:
// which transactions reach the contract block, at which height they run and the
// block is built, and what the build leaves in the cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ca/algorithm_block.h"
#include "ca/algorithm_contract_block.h"
#include "ca/block_create.h"
#include "ca/checker.h"
#include "common/task_pool.h"
#include "utils/magic_singleton.h"

#include "contract_pipeline_fixture.h"

namespace
{
using pipetest::FakeNode;
using pipetest::Req;
using Strings = std::vector<std::string>;

constexpr uint64_t kNow = 1750000100000000;

// Req with the call's inputs: each a contract input of `contract` naming outputs of
// the previous transactions `prevHashes`, at `time`.
TxMsgReq SpendingReq(const std::string& hash, const std::vector<std::string>& contracts,
                     const std::vector<std::vector<std::string>>& inputs, uint64_t time = 1750000005000000,
                     const std::string& contract = "c0")
{
    TxMsgReq req = Req(hash, contracts);
    CTransaction tx;
    tx.ParseFromString(req.txmsginfo().tx());
    tx.set_time(time);
    for (const auto& prevHashes : inputs)
    {
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        vin->set_contractaddr(contract);
        for (const auto& prev : prevHashes) vin->add_prevout()->set_hash(prev);
    }
    req.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
    return req;
}

struct Pipeline
{
    FakeNode node;
    std::atomic<uint64_t> clock{kNow};
    TransactionCache cache;

    Pipeline() : cache(Clock(), 1000, node.Services()) {}
    TxCacheServices Clock()
    {
        TxCacheServices s;
        s.now = [this] { return clock.load(); };
        return s;
    }
    // Checker::CheckConflict over the transactions of built block i, as the block
    // rule sees them: the hashes of the losers.
    Strings SpentTwiceIn(size_t i, const std::vector<TxMsgReq>& reqs) const
    {
        std::map<std::string, CTransaction> sent;
        for (const auto& req : reqs)
        {
            CTransaction tx;
            tx.ParseFromString(req.txmsginfo().tx());
            sent[tx.hash()] = tx;
        }
        CBlock block;
        for (const auto& hash : node.blocks.at(i).txs) *block.add_txs() = sent.at(hash);
        std::vector<CTransaction> losers;
        Checker::CheckConflict(block, losers);
        Strings out;
        for (const auto& tx : losers) out.push_back(tx.hash());
        return out;
    }
    Strings BlockTxs(size_t i) const
    {
        Strings txs = node.blocks.at(i).txs;
        std::sort(txs.begin(), txs.end());
        return txs;
    }
};

TEST(ContractPipeline, AMemberFailingVerificationIsLeftOutAndItsGroupRunsAgainWithoutIt)
{
    // a-b share x, b-c share y: one group of three; d stands alone.
    Pipeline p;
    p.node.verifyFails = {{"b", -12}};
    // The first run of the group (with b) is slow: it would write its records after
    // its re-run without b, were it not awaited; the build would then find them.
    std::promise<void> rerunDone;
    std::promise<void> firstDone;
    auto rerun = rerunDone.get_future().share();
    auto first = firstDone.get_future().share();
    p.node.beforeWrite = [&](const pipetest::Group& group, int) {
        if (group.size() == 3) rerun.wait_for(std::chrono::milliseconds(800));
    };
    p.node.afterRun = [&](const pipetest::Group& group, int) {
        if (group.size() == 3) firstDone.set_value();
        if (group.size() == 2) rerunDone.set_value();
    };
    p.node.beforeBuild = [&] { first.wait_for(std::chrono::milliseconds(800)); };

    EXPECT_EQ(p.cache.DealContractTransaction({Req("a", {"x"}), Req("b", {"x", "y"}), Req("c", {"y"}), Req("d", {"z"})}),
              0);
    ASSERT_EQ(p.node.blocks.size(), 1u);
    EXPECT_EQ(p.BlockTxs(0), (Strings{"a", "c", "d"}));
    const auto runs = p.node.RunMembers();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), Strings{"a", "b", "c"}), 1);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), Strings{"a", "c"}), 1);
    // The records built in are the re-run's.
    const auto& block = p.node.blocks[0];
    EXPECT_TRUE(block.withoutRecord.empty());
    int second = 0;
    for (size_t i = 0; i < runs.size(); ++i)
        if (runs[i] == Strings{"a", "c"}) second = static_cast<int>(i) + 1;
    EXPECT_EQ(block.records.at("a").at("run"), second);
    EXPECT_EQ(block.records.at("c").at("run"), second);
}

TEST(ContractPipeline, AMemberWhoseRunFailsKeepsItsWholeGroupOut)
{
    Pipeline p;
    p.node.runFails = {{"b", -3}, {"e", -5}};
    EXPECT_EQ(p.cache.DealContractTransaction({Req("a", {"x"}), Req("b", {"x"}), Req("c", {"y"}), Req("d", {"y"}),
                                               Req("e", {"v"}), Req("f", {"w"})}),
              0);
    ASSERT_EQ(p.node.blocks.size(), 1u);
    EXPECT_EQ(p.BlockTxs(0), (Strings{"c", "d", "f"}));
    EXPECT_EQ(p.cache.ContractPendingSize(), 0u);
    // Each one left out is recorded with the code of its group's failed run.
    EXPECT_EQ(p.node.drops, (std::map<std::string, int>{{"a", -3}, {"b", -3}, {"e", -5}}));
}

// The packager builds no block past the contract gas bound every check refuses
// first: what would pass it is left out before it is verified or run.
TEST(ContractPipeline, TheBucketTakesWhatTheBlocksContractGasPaysFor)
{
    Pipeline p;
    std::vector<TxMsgReq> bucket;
    const int64_t count = ca_algorithm::kMaxBlockContractRuns + 3;
    for (int64_t i = 0; i < count; ++i)
    {
        char name[16];
        std::snprintf(name, sizeof name, "t%05lld", static_cast<long long>(i));
        bucket.push_back(Req(name, {std::string("c") + name}));
    }
    EXPECT_EQ(p.cache.DealContractTransaction(bucket), 0);
    ASSERT_EQ(p.node.blocks.size(), 1u);
    const Strings txs = p.BlockTxs(0);
    EXPECT_EQ(static_cast<int64_t>(txs.size()), ca_algorithm::kMaxBlockContractRuns);
    EXPECT_EQ(txs.back(), "t00127");
    EXPECT_EQ(static_cast<int64_t>(p.node.RunMembers().size()), ca_algorithm::kMaxBlockContractRuns);
}

TEST(ContractPipeline, OverlappingDeclarationsRunAsOneGroup)
{
    // a-c share x, b-c share y: a and b meet only through c.
    Pipeline p;
    p.cache.DealContractTransaction({Req("a", {"x"}), Req("b", {"y"}), Req("c", {"y", "x"}), Req("d", {"z"})});
    auto runs = p.node.RunMembers();
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<Strings>{{"a", "b", "c"}, {"d"}}));
}

TEST(ContractPipeline, EveryTransactionFailingBuildsNoBlockAndKeepsTheRecords)
{
    Pipeline p;
    p.node.verifyFails = {{"c", -12}};
    p.node.runFails = {{"b", -3}};
    p.cache.DealContractTransaction({Req("a", {"x"}), Req("b", {"x"}), Req("c", {"y"})});
    EXPECT_TRUE(p.node.blocks.empty());
    EXPECT_EQ(p.cache.ContractPendingSize(), 0u);
    // a ran before b failed: its record and every declaration stay until a build.
    nlohmann::json record;
    EXPECT_EQ(p.cache.GetContractInfoCache("a", record), 0);
    std::set<std::string> declared;
    EXPECT_TRUE(p.cache.GetDirtyContractMap("c", declared));
    EXPECT_EQ(declared, std::set<std::string>{"y"});
}

TEST(ContractPipeline, ABuildRemovesDeclarationsSixtySecondsOldAndKeepsYoungerOnes)
{
    Pipeline p;
    p.clock = kNow - TransactionCache::kDirtyContractTtlUs;
    p.cache.SetDirtyContractMap("old", {"x"});
    p.clock = kNow - TransactionCache::kDirtyContractTtlUs + 1000000;
    p.cache.SetDirtyContractMap("young", {"x"});
    p.clock = kNow;
    p.cache.DealContractTransaction({Req("a", {"x"})});
    ASSERT_EQ(p.node.blocks.size(), 1u);
    std::set<std::string> declared;
    EXPECT_FALSE(p.cache.GetDirtyContractMap("old", declared));
    EXPECT_TRUE(p.cache.GetDirtyContractMap("young", declared));
    EXPECT_TRUE(p.cache.GetDirtyContractMap("a", declared));
    nlohmann::json record;
    EXPECT_EQ(p.cache.GetContractInfoCache("a", record), -1);
}

TEST(ContractPipeline, TheBucketRunsAtTheHeightItsBlockIsBuiltOn)
{
    struct Case
    {
        const char* name;
        uint64_t nodeHeight;
        uint64_t top;
        std::map<int, uint64_t> topAfterRun;
        std::vector<uint64_t> runHeights;
        std::vector<uint64_t> blockHeights;  // build heights (the block is one above)
    };
    const std::vector<Case> cases = {
        {"manager behind the top", 7, 9, {}, {9}, {9}},
        {"manager one ahead of the top: built on the top", 8, 7, {}, {7}, {7}},
        {"top moved once: run again on it", 9, 9, {{1, 10}}, {9, 10}, {10}},
        {"top moved twice: dropped", 9, 9, {{1, 10}, {2, 11}}, {9, 10}, {}},
    };
    for (const auto& c : cases)
    {
        Pipeline p;
        p.node.top = c.top;
        p.node.topAfterRun = c.topAfterRun;
        p.cache.DealContractTransaction({Req("a", {"x"}, c.nodeHeight)});
        std::vector<uint64_t> runHeights;
        for (const auto& run : p.node.runs) runHeights.push_back(run.second);
        EXPECT_EQ(runHeights, c.runHeights) << c.name;
        std::vector<uint64_t> blockHeights;
        for (const auto& block : p.node.blocks)
        {
            blockHeights.push_back(block.height);
            // The record built into the block is the run's at that block's number.
            EXPECT_EQ(block.records.at("a").at("height"), block.height) << c.name;
        }
        EXPECT_EQ(blockHeights, c.blockHeights) << c.name;
        EXPECT_EQ(p.node.seeks.front(), c.top) << c.name;
        EXPECT_EQ(p.cache.ContractPendingSize(), 0u) << c.name;
        nlohmann::json record;
        EXPECT_EQ(p.cache.GetContractInfoCache("a", record), -1) << c.name;
    }
}

TEST(ContractPipeline, AClaimedHeightAboveTheTopCostsNothingAndDropsNothing)
{
    // One call claims a height the packager cannot have: it alone is left out before
    // its checks (whose data-source walk starts at that height); the others are built
    // on the packager's own top.
    Pipeline p;
    p.node.top = 9;
    p.cache.DealContractTransaction({Req("a", {"x"}, 9), Req("far", {"x"}, (uint64_t{1} << 31) - 1),
                                     Req("b", {"y"}, 10), Req("c", {"z"}, 11)});
    ASSERT_EQ(p.node.blocks.size(), 1u);
    EXPECT_EQ(p.BlockTxs(0), (Strings{"a", "b"}));
    EXPECT_EQ(p.node.blocks[0].height, 9u);
    std::vector<std::string> verified = p.node.verified;
    std::sort(verified.begin(), verified.end());
    EXPECT_EQ(verified, (Strings{"a", "b"}));
    for (const auto& run : p.node.runs)
    {
        EXPECT_EQ(std::count(run.first.begin(), run.first.end(), "far"), 0);
        EXPECT_EQ(run.second, 9u);
    }
}

TEST(ContractPipeline, AnUnreadableTopDropsTheBucket)
{
    Pipeline p;
    p.node.topReadable = false;
    p.cache.DealContractTransaction({Req("a", {"x"})});
    EXPECT_TRUE(p.node.runs.empty());
    EXPECT_TRUE(p.node.blocks.empty());
    EXPECT_EQ(p.cache.ContractPendingSize(), 0u);
}

TEST(ContractPipeline, AFailedBuildEmptiesTheContractSideOnly)
{
    // As the own check of a contract block refuses it today: logged, its
    // transactions and records gone, the ordinary pool untouched.
    Pipeline p;
    p.node.buildCode = -6;
    CTransaction ordinary;
    ordinary.set_hash("t1");
    ASSERT_EQ(p.cache.AddCache(ordinary, std::make_shared<TxMsgReq>()), 0);
    p.cache.DealContractTransaction({Req("a", {"x"}), Req("b", {"y"})});
    ASSERT_EQ(p.node.blocks.size(), 1u);
    EXPECT_EQ(p.cache.ContractPendingSize(), 0u);
    nlohmann::json record;
    EXPECT_EQ(p.cache.GetContractInfoCache("a", record), -1);
    EXPECT_EQ(p.cache.PendingSize(), 1u);
    // Every transaction the failed build leaves is recorded with its code.
    EXPECT_EQ(p.node.drops, (std::map<std::string, int>{{"a", -6}, {"b", -6}}));
    // The next bucket is built on its own.
    p.node.buildCode = 0;
    p.cache.DealContractTransaction({Req("c", {"x"})});
    ASSERT_EQ(p.node.blocks.size(), 2u);
    EXPECT_EQ(p.BlockTxs(1), Strings{"c"});
}

// A call whose transaction carries `bytes` of padding.
TxMsgReq BigReq(const std::string& hash, const Strings& contracts, size_t bytes)
{
    TxMsgReq req = Req(hash, contracts);
    CTransaction tx;
    tx.ParseFromString(req.txmsginfo().tx());
    tx.set_info(std::string(bytes, 'p'));
    req.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
    return req;
}

TEST(ContractPipeline, ABucketLargerThanABlockBuildsWhatFitsAndRecordsTheRest)
{
    // Whole groups in their order while they fit the block's bytes: a and b fit, the
    // group c-d does not fit beside them, e does, and "huge" fits no block at all.
    constexpr size_t kPart = 1300000;
    Pipeline p;
    p.cache.DealContractTransaction({BigReq("a", {"v"}, kPart), BigReq("b", {"w"}, kPart),
                                     BigReq("c", {"x"}, kPart), BigReq("d", {"x"}, kPart), Req("e", {"y"}),
                                     BigReq("huge", {"z"}, ca_algorithm::kMaxBlockSize)});
    ASSERT_EQ(p.node.blocks.size(), 1u);
    EXPECT_EQ(p.BlockTxs(0), (Strings{"a", "b", "e"}));
    EXPECT_EQ(p.node.drops, (std::map<std::string, int>{{"c", kContractTxNoRoom},
                                                        {"d", kContractTxNoRoom},
                                                        {"huge", TransactionCache::kPassTxTooLarge}}));
    EXPECT_EQ(p.cache.ContractPendingSize(), 0u);
    nlohmann::json record;
    EXPECT_EQ(p.cache.GetContractInfoCache("c", record), -1);
    // The next bucket starts empty and builds on its own.
    p.cache.DealContractTransaction({Req("f", {"x"})});
    ASSERT_EQ(p.node.blocks.size(), 2u);
    EXPECT_EQ(p.BlockTxs(1), Strings{"f"});
}

TEST(ContractPipeline, AHandlerOnAFullTxPoolStillGetsItsGroupsRun)
{
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<size_t> blocking{0};
    for (size_t i = 0; i + 1 < TaskPool::kTxThreads; ++i)
    {
        pool->CommitTxTask([&blocking, released] {
            ++blocking;
            released.wait();
        });
    }
    while (blocking < TaskPool::kTxThreads - 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Pipeline p;
    std::promise<void> handled;
    auto done = handled.get_future();
    pool->CommitTxTask([&p, &handled] {
        p.cache.DealContractTransaction({Req("a", {"x"}), Req("b", {"x"}), Req("c", {"y"})});
        handled.set_value();
    });
    const bool inTime = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    done.wait();
    EXPECT_TRUE(inTime);
    ASSERT_EQ(p.node.blocks.size(), 1u);
    EXPECT_EQ(p.BlockTxs(0), (Strings{"a", "b", "c"}));
}

TEST(ContractPipeline, TheBlockDataHoldsEachRecordWithItsDeclaredContracts)
{
    Pipeline p;
    std::promise<std::pair<std::string, uint16_t>> seek;
    seek.set_value({std::string(64, 'b'), 3});
    const auto prev = seek.get_future().share();
    CBlock block;
    p.node.build = [&](TransactionCache& cache, const std::list<CTransaction>& txs, uint64_t height) {
        BlockCreateView view;
        view.now = [] { return kNow; };
        view.prehash = [prev](uint64_t) { return prev; };
        view.stored = [](const std::string&) { return true; };
        view.contractRecord = [&cache](const std::string& h, nlohmann::json& r) {
            return cache.GetContractInfoCache(h, r);
        };
        view.declaredContracts = [&cache](const std::string& h, std::set<std::string>& c) {
            return cache.GetDirtyContractMap(h, c);
        };
        return CreateBlock(txs, height, block, view);
    };
    p.cache.DealContractTransaction({Req("b", {"y", "x"}), Req("a", {"z"})});
    ASSERT_EQ(block.txs_size(), 2);
    EXPECT_EQ(block.height(), 10u);
    const auto data = nlohmann::json::parse(block.data());
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data.at("a").at("dependentCTx"), (Strings{"z"}));
    EXPECT_EQ(data.at("b").at("dependentCTx"), (Strings{"x", "y"}));
    EXPECT_EQ(data.at("b").at("height"), 9);
    EXPECT_EQ(block.data(), data.dump());
}
}  // namespace

// The packager builds no block the block rule of an output spent twice refuses: a
// transaction that loses under it leaves with its whole group (whose records were run
// beside it), recorded with kContractTxSpentTwice; the rest is built.
TEST(ContractPipeline, AnOutputSpentTwiceInTheBucketLeavesTheLoserWithItsGroup)
{
    struct Case
    {
        const char* what;
        std::vector<TxMsgReq> bucket;
        Strings built;
        std::map<std::string, int> drops;
    };
    const std::vector<Case> cases = {
        {"one call naming an output in two inputs",
         {SpendingReq("a", {"x"}, {{"p"}, {"p"}}), SpendingReq("b", {"y"}, {{"q"}})},
         {"b"},
         {{"a", kContractTxSpentTwice}}},
        {"the loser's group partner leaves with it",
         {SpendingReq("a", {"x"}, {{"p"}, {"p"}}), SpendingReq("b", {"x"}, {{"q"}}), SpendingReq("c", {"y"}, {{"r"}})},
         {"c"},
         {{"a", kContractTxSpentTwice}, {"b", kContractTxSpentTwice}}},
        {"a repeat within one input", {SpendingReq("a", {"x"}, {{"p", "p"}}), SpendingReq("b", {"y"}, {{"q"}})},
         {"b"},
         {{"a", kContractTxSpentTwice}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Pipeline p;
        EXPECT_EQ(p.cache.DealContractTransaction(c.bucket), 0);
        ASSERT_EQ(p.node.blocks.size(), 1u);
        EXPECT_EQ(p.BlockTxs(0), c.built);
        EXPECT_EQ(p.node.drops, c.drops);
        EXPECT_EQ(p.SpentTwiceIn(0, c.bucket), Strings{});
        EXPECT_EQ(p.cache.ContractPendingSize(), 0u);
    }

    // Two calls of one output: the pool takes the first verified, the other is
    // refused before it runs; the block holds one and passes.
    Pipeline p;
    const std::vector<TxMsgReq> bucket = {SpendingReq("a", {"x"}, {{"p"}}, 1750000005000000),
                                          SpendingReq("b", {"y"}, {{"p"}}, 1750000006000000)};
    EXPECT_EQ(p.cache.DealContractTransaction(bucket), 0);
    ASSERT_EQ(p.node.blocks.size(), 1u);
    EXPECT_EQ(p.node.blocks[0].txs.size(), 1u);
    EXPECT_EQ(p.SpentTwiceIn(0, bucket), Strings{});
}
