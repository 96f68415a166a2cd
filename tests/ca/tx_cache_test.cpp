// The pending pool, its build pass and the build-height vote.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ca/algorithm_block.h"
#include "ca/transaction_cache.h"
#include "ca/tx_intake.h"
#include "ca/tx_signer_choice.h"
#include "tx_fixture.h"

using namespace txtest;
namespace gca = global::ca;

namespace
{
// A transaction spending prior transaction number `n` as `pub`; `time` keeps hashes apart.
CTransaction Spending(const std::string& pub, uint32_t n, uint32_t txType = gca::kTxTypeTx, uint64_t time = kTxTime)
{
    // Two calls with the same `pub` and `n` spend the same output and therefore conflict in the
    // pool, while a different `time` still gives them different hashes. `n` is appended as one
    // character, so it should stay within 0 to 9 to remain a digit: n = 2 gives 63 times 'a'
    // followed by '2'.
    CTransaction tx;
    tx.set_type(gca::kTxSign);
    tx.set_time(time);
    tx.set_txtype(txType);
    CTxInput* vin = tx.mutable_utxo()->add_vin();
    CTxPrevOutput* prev = vin->add_prevout();
    prev->set_hash(std::string(63, 'a') + static_cast<char>('0' + n));
    prev->set_n(n);
    vin->mutable_vinsign()->set_pub(pub);
    // The hash comes last because it is calculated from the filled transaction; a field set after
    // this line would leave it stale.
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    return tx;
}

std::shared_ptr<TxMsgReq> Request(uint64_t txUtxoHeight)
{
    auto req = std::make_shared<TxMsgReq>();
    req->mutable_txmsginfo()->set_txutxoheight(txUtxoHeight);
    return req;
}

// The build-height vote is tested on the utxo heights alone, so the entities carry empty
// transactions. Each height goes both into the request and into the entity's own height argument,
// which keeps the two in agreement.
std::vector<TransactionEntity> PoolAt(const std::vector<uint64_t>& utxoHeights)
{
    std::vector<TransactionEntity> pool;
    for (uint64_t h : utxoHeights)
    {
        pool.emplace_back(*Request(h), CTransaction(), h);
    }
    return pool;
}

// `qualified` peers that qualify and `others` that do not, at the listed heights.
BuildHeightView View(const std::vector<uint32_t>& qualified, const std::vector<uint32_t>& others, uint64_t top,
                     bool topFails = false)
{
    // Peers are numbered through both lists, the qualified ones first. With 2 qualified and 6
    // others, addr0 and addr1 qualify and addr2 to addr7 do not.
    std::vector<Node> peers;
    std::set<std::string> ok;
    for (size_t i = 0; i < qualified.size() + others.size(); ++i)
    {
        Node node("addr" + std::to_string(i));
        node.height = i < qualified.size() ? qualified[i] : others[i - qualified.size()];
        if (i < qualified.size())
        {
            ok.insert(node.address);
        }
        peers.push_back(node);
    }
    BuildHeightView view;
    // The lambdas capture copies, since the view is used after these locals are gone.
    view.peers = [peers] { return peers; };
    view.qualify = [ok](const std::string& addr) { return ok.count(addr) ? 0 : -1; };
    // The height is written even when the read fails, so a caller that ignored the status would
    // work with a plausible but invalid top.
    view.top = [top, topFails](uint64_t& out) {
        out = top;
        return topFails ? -1 : 0;
    };
    return view;
}

struct HeightCase
{
    const char* name;
    std::vector<uint32_t> qualified;
    std::vector<uint32_t> others;
    std::vector<uint64_t> utxoHeights;
    uint64_t top;
    bool topFails;
    // The agreed build height, or the negative code with which the vote gives up.
    int expected;
};
}  // namespace

TEST(TxCacheBuildHeight, Table)
{
    const std::vector<uint32_t> q25(25, 700);
    // A height needs 75 % of the counted peers. With 10, 10, 10, 9 and top 10, three of four reach
    // it, so 10 is returned. At utxo height 11 only two of 12, 11, 10, 10 do, hence -2. The 25
    // qualified peers at 700 would be just 71 % of all 35, so the result 700 proves that the
    // others are left out. The failed read would give 7 if its value were used, as three of four
    // peers are there.
    const std::vector<HeightCase> cases = {
        {"top qualifies", {}, {10, 10, 10, 9}, {9}, 10, false, 10},
        {"lower top qualifies too", {}, {10, 10, 10, 9}, {9}, 9, false, 9},
        {"too few at the utxo height", {}, {12, 11, 10, 10}, {11}, 12, false, -2},
        {"no peers", {}, {}, {0}, 0, false, -4},
        {"few qualified, young chain counts everybody", {600, 600}, std::vector<uint32_t>(6, 400), {300}, 600, false, 400},
        {"few qualified, older chain", std::vector<uint32_t>(24, 600), {600}, {500}, 600, false, -1},
        {"25 qualified count alone", q25, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {600}, 700, false, 700},
        {"top not reached by 75 %, walk finds the height", {}, {20, 20, 20, 19}, {3}, 25, false, 20},
        {"failed top read counts as 0", {}, {7, 7, 7, 0}, {0}, 7, true, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(GetBuildBlockHeight(PoolAt(c.utxoHeights), View(c.qualified, c.others, c.top, c.topFails)),
                  c.expected)
            << c.name;
    }
}

namespace
{
// Services recording what a pass asks of them.
struct FakeServices
{
    // The counters and results are atomic because the timer test lets the builder run in the
    // background while the test thread polls them. failDesignation is a plain set and must be
    // filled before any pass starts.
    std::atomic<int> height{5};
    std::set<std::string> failDesignation;
    std::atomic<int> buildResult{0};
    std::atomic<int> builds{0};
    std::atomic<size_t> lastBlockTxs{0};
    std::atomic<int> seeks{0};

    // The lambdas keep a pointer to this object, so it must outlive the cache; the tests declare
    // the fake before the cache for that reason. The drop, now and designationPatience members
    // stay at their defaults, and tests that depend on them set them on the returned value.
    TxCacheServices Make()
    {
        TxCacheServices s;
        s.buildHeight = [this](const std::vector<TransactionEntity>&) { return height.load(); };
        s.commitSeek = [this](uint64_t) { ++seeks; };
        s.designate = [this](const CTransaction& tx, const std::shared_ptr<TxMsgReq>&, uint64_t, CTransaction& out) {
            if (failDesignation.count(tx.hash()))
            {
                return -7;
            }
            out = tx;
            return 0;
        };
        // The call and the transaction count are recorded before the result is returned, so a
        // failed build is counted as well.
        s.buildBlock = [this](const std::list<CTransaction>& txs, uint64_t) {
            ++builds;
            lastBlockTxs = txs.size();
            return buildResult.load();
        };
        return s;
    }
};
}  // namespace

// Conflicts are found by signer key and spent output, not by transaction hash. The return code
// tells where: -2 for the pool of plain transactions, -1 for the contract pool.
TEST(TxCachePool, AddCacheRefusesConflictsPerPool)
{
    FakeServices fake;
    TransactionCache cache(fake.Make());
    EXPECT_EQ(cache.AddCache(Spending("pubA", 0), Request(1)), 0);
    // The later time gives this one a different hash, so the refusal can only come from the shared
    // output 0.
    EXPECT_EQ(cache.AddCache(Spending("pubA", 0, gca::kTxTypeTx, kTxTime + 1), Request(1)), -2);
    EXPECT_EQ(cache.AddCache(Spending("pubA", 1), Request(1)), 0);
    // Contract transactions meet only the contract pool.
    EXPECT_EQ(cache.AddCache(Spending("pubA", 0, 7), Request(1)), 0);
    // Types 7 and 8 share one contract pool, so a different type does not avoid the conflict over
    // output 0.
    EXPECT_EQ(cache.AddCache(Spending("pubA", 0, 8, kTxTime + 2), Request(1)), -1);
    // Output 5 is free, which leaves the null request as the reason for -4. The sizes below show
    // that refused transactions leave nothing behind.
    EXPECT_EQ(cache.AddCache(Spending("pubA", 5), nullptr), -4);
    EXPECT_EQ(cache.PendingSize(), 2u);
    EXPECT_EQ(cache.ContractPendingSize(), 1u);
    EXPECT_EQ(cache.getBlockCount(), 1u);
}

TEST(TxCachePool, FullPoolRefuses)
{
    FakeServices fake;
    // The limit of 2 holds for each pool separately: two plain and two contract transactions fit
    // together, and the third of either kind gets -3.
    TransactionCache cache(fake.Make(), 2);
    EXPECT_EQ(cache.AddCache(Spending("pubD", 0), Request(1)), 0);
    EXPECT_EQ(cache.AddCache(Spending("pubD", 1), Request(1)), 0);
    // Output 2 has not been spent yet, so -3 comes from the limit and not from a conflict.
    EXPECT_EQ(cache.AddCache(Spending("pubD", 2), Request(1)), -3);
    EXPECT_EQ(cache.AddCache(Spending("pubD", 0, 7), Request(1)), 0);
    EXPECT_EQ(cache.AddCache(Spending("pubD", 1, 7), Request(1)), 0);
    EXPECT_EQ(cache.AddCache(Spending("pubD", 2, 8), Request(1)), -3);
    EXPECT_EQ(cache.PendingSize(), 2u);
    // A built block makes room again.
    EXPECT_EQ(cache.RunBuildPass(), 0);
    EXPECT_EQ(cache.AddCache(Spending("pubD", 2), Request(1)), 0);
}

// The build result decides what happens to a pass. After -103, -104 and -105 all three
// transactions stay for another try, while -5 empties the pool. A failed designation gives -10 and
// no block at all, even though the other two were designated; they remain pooled.
TEST(TxCachePool, PassOutcomes)
{
    struct Case
    {
        const char* name;
        int height;
        int buildResult;
        bool failOne;
        int expectedRet;
        size_t poolAfter;
        int builds;
    };
    const std::vector<Case> cases = {
        {"built block empties the pool", 5, 0, false, 0, 0, 1},
        {"failed height vote keeps the pool", -2, 0, false, -2, 3, 0},
        {"prehash timeout keeps the pool", 5, -103, false, -103, 3, 1},
        {"prehash missing keeps the pool", 5, -104, false, -104, 3, 1},
        {"previous block not stored yet keeps the pool", 5, -105, false, -105, 3, 1},
        {"other build failure drops the pass", 5, -5, false, -5, 0, 1},
        {"one failed designation drops only that one", 5, 0, true, -10, 2, 0},
    };
    for (const auto& c : cases)
    {
        FakeServices fake;
        fake.height = c.height;
        fake.buildResult = c.buildResult;
        // Its hash is needed before the cache exists, because the fake recognises the failing
        // transaction by hash.
        const CTransaction bad = Spending("pubB", 2);
        if (c.failOne)
        {
            fake.failDesignation.insert(bad.hash());
        }
        TransactionCache cache(fake.Make());
        ASSERT_EQ(cache.AddCache(Spending("pubB", 0), Request(1)), 0);
        ASSERT_EQ(cache.AddCache(Spending("pubB", 1), Request(1)), 0);
        ASSERT_EQ(cache.AddCache(bad, Request(1)), 0);
        EXPECT_EQ(cache.RunBuildPass(), c.expectedRet) << c.name;
        EXPECT_EQ(cache.PendingSize(), c.poolAfter) << c.name;
        EXPECT_EQ(fake.builds.load(), c.builds) << c.name;
        // lastBlockTxs is written by the build call only, so it says nothing in cases that end
        // before one.
        if (c.builds)
        {
            EXPECT_EQ(fake.lastBlockTxs.load(), 3u) << c.name;
        }
        if (c.failOne)
        {
            // The survivors go into the next block.
            EXPECT_EQ(cache.RunBuildPass(), 0) << c.name;
            EXPECT_EQ(fake.lastBlockTxs.load(), 2u) << c.name;
        }
    }
}

// The pass must return before the hash seek as well as before the build; otherwise an idle node
// would start a seek at every timer tick.
TEST(TxCachePool, EmptyPoolPassDoesNothing)
{
    FakeServices fake;
    TransactionCache cache(fake.Make());
    EXPECT_EQ(cache.RunBuildPass(), 0);
    EXPECT_EQ(fake.seeks.load(), 0);
    EXPECT_EQ(fake.builds.load(), 0);
}

TEST(TxCachePool, TimerDrivesTheBuilderAndStopJoins)
{
    FakeServices fake;
    TransactionCache cache(fake.Make());
    cache.Process();
    ASSERT_EQ(cache.AddCache(Spending("pubC", 0), Request(1)), 0);
    // Polling with a generous limit avoids depending on the exact timer interval: the loop ends at
    // the first build, and a builder that never runs fails the check below instead of hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fake.builds.load() == 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Exactly one, because the first block empties the pool and later ticks find nothing to build.
    EXPECT_EQ(fake.builds.load(), 1);
    // Stop has to wake a builder that is waiting for its next tick and join it promptly. The
    // second call below must find nothing left to do and return.
    const auto stopStart = std::chrono::steady_clock::now();
    cache.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(2));
    cache.Stop();
}

// A pass that waits seconds for its block (the previous-hash seek, the signing) holds
// no lock the intake needs: a transfer arriving meanwhile is pooled at once, its
// conflict with a transfer of the pass is still refused, and the next pass takes it.
TEST(TxCachePool, IntakeGoesOnWhileAPassBuildsItsBlock)
{
    FakeServices fake;
    TxCacheServices services = fake.Make();
    std::promise<void> building;
    std::promise<void> release;
    // A shared future can be waited on repeatedly, while a plain one gives up its state at the
    // first get.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocks{0};
    services.buildBlock = [&](const std::list<CTransaction>&, uint64_t) {
        // Only the first block waits. The second pass runs through the same lambda, and setting
        // the `building` promise again would throw.
        if (blocks++ == 0)
        {
            building.set_value();
            released.wait();
        }
        return 0;
    };
    TransactionCache cache(services);
    ASSERT_EQ(cache.AddCache(Spending("pubG", 0), Request(1)), 0);
    std::future<int> pass = std::async(std::launch::async, [&cache] { return cache.RunBuildPass(); });
    // From here on the pass is known to be inside buildBlock with its transaction taken, so the
    // intake below really overlaps with it.
    building.get_future().wait();

    // The intake gets its own thread so that a blocked AddCache shows up as a timeout rather than
    // a deadlock of the test. The two arguments of make_pair may be evaluated in either order;
    // that is harmless, as they spend outputs 1 and 0 and do not affect each other.
    std::future<std::pair<int, int>> intake = std::async(std::launch::async, [&cache] {
        return std::make_pair(cache.AddCache(Spending("pubG", 1), Request(1)),
                              cache.AddCache(Spending("pubG", 0, gca::kTxTypeTx, kTxTime + 1), Request(1)));
    });
    const bool answered = intake.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // The release must come before the assertion. If the assertion left the function first, the
    // destructors of the async futures would wait for a pass that nobody lets go on.
    release.set_value();
    ASSERT_TRUE(answered) << "the intake waited for the pass's block";
    EXPECT_EQ(intake.get(), std::make_pair(0, -2));
    EXPECT_EQ(pass.get(), 0);
    // Only the transfer of output 1 that arrived during the pass is left; the next pass turns it
    // into the second block.
    EXPECT_EQ(cache.PendingSize(), 1u);
    EXPECT_EQ(cache.RunBuildPass(), 0);
    EXPECT_EQ(blocks.load(), 2);
    EXPECT_EQ(cache.PendingSize(), 0u);
}

// A full pass of transfers of 1,282 bytes each is three times the block size: a block
// takes what fits, the rest waits for the next passes, none is lost.
TEST(TxCachePool, PassOfTenThousandTransfersFillsBlocksUpToTheSizeLimit)
{
    constexpr size_t kTxBytes = 1282;
    FakeServices fake;
    std::vector<std::vector<std::string>> blocks;
    TxCacheServices services = fake.Make();
    services.buildBlock = [&blocks](const std::list<CTransaction>& txs, uint64_t) {
        // The block size rule as the verifiers apply it: an oversized block is refused.
        CBlock block;
        for (const auto& tx : txs)
        {
            *block.add_txs() = tx;
        }
        if (block.ByteSizeLong() + TransactionCache::kBlockSizeReserve > ca_algorithm::kMaxBlockSize)
        {
            return -5;
        }
        // Only accepted blocks are recorded, so a pass that overfilled its block would lose its
        // transactions here and fail the final comparison.
        blocks.emplace_back();
        for (const auto& tx : txs)
        {
            blocks.back().push_back(tx.hash());
        }
        return 0;
    };
    TransactionCache cache(services);
    std::set<std::string> sent;
    for (size_t i = 0; i < TransactionCache::kMaxBlockTxs; ++i)
    {
        CTransaction tx;
        tx.set_type(gca::kTxSign);
        tx.set_time(kTxTime + i);
        tx.set_txtype(gca::kTxTypeTx);
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        // Each transaction spends an output of its own, so none of them is refused as a conflict
        // although all share one key.
        vin->add_prevout()->set_hash(Getsha256hash(std::to_string(i)));
        vin->mutable_vinsign()->set_pub("pubT");
        tx.set_hash(Getsha256hash("tx" + std::to_string(i)));
        // The padding brings every transaction to exactly kTxBytes. The 3 bytes are the framing of
        // the info field itself: one for the tag and two for its length, which lies above 127. The
        // hash must already be set, since it is part of the measured size.
        tx.set_info(std::string(kTxBytes - TransactionCache::BlockTxBytes(tx) - 3, 'x'));
        ASSERT_EQ(TransactionCache::BlockTxBytes(tx), kTxBytes);
        ASSERT_EQ(cache.AddCache(tx, Request(1)), 0);
        sent.insert(tx.hash());
    }

    // Rounded down, because a transaction that fits only in part has to wait for the next block.
    const size_t perBlock = (ca_algorithm::kMaxBlockSize - TransactionCache::kBlockSizeReserve) / kTxBytes;
    ASSERT_EQ(cache.RunBuildPass(), 0);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size(), perBlock);
    EXPECT_EQ(cache.PendingSize(), TransactionCache::kMaxBlockTxs - perBlock);
    // The bound of 10 blocks ends the loop if the pool stops shrinking.
    while (cache.PendingSize() != 0 && blocks.size() < 10)
    {
        ASSERT_EQ(cache.RunBuildPass(), 0);
    }
    // Division rounded up, so that a last, partly filled block counts: 10 transactions at 4 per
    // block give (10 + 3) / 4 = 3 blocks.
    EXPECT_EQ(blocks.size(), (TransactionCache::kMaxBlockTxs + perBlock - 1) / perBlock);
    std::set<std::string> built;
    for (const auto& block : blocks)
    {
        built.insert(block.begin(), block.end());
    }
    // Equal sets mean that no transaction was lost on the way and none was built that had not been
    // sent.
    EXPECT_EQ(built, sent);
}

namespace
{
struct Dropped
{
    std::string hash;
    int code;
    // The defaulted comparison lets whole vectors of drops be compared, hash and code together.
    bool operator==(const Dropped&) const = default;
};
}  // namespace

// Nothing leaves the pool unseen: every transaction a pass lets go without a block
// reaches the drop service with the code of the step that failed, and only those.
TEST(TxCachePool, EveryTransactionLeavingWithoutABlockIsDropped)
{
    struct Case
    {
        const char* name;
        int height;
        int buildResult;
        int designationCode;  // of the third transaction; 0: designated
        std::vector<int> dropCodes;  // per transaction, 0: not dropped
    };
    // Kept transactions must not be reported: a failed height vote or -103 leads to no drop call.
    // After -5 all three are dropped with the build's code. With -108 only the third goes, under
    // its own designation code and not the -10 a pass returns for it; the other two stay pooled,
    // unreported.
    const std::vector<Case> cases = {
        {"built block", 5, 0, 0, {0, 0, 0}},
        {"failed height vote", -2, 0, 0, {0, 0, 0}},
        {"prehash timeout keeps the pass", 5, -103, 0, {0, 0, 0}},
        {"previous block not stored keeps the pass", 5, -105, 0, {0, 0, 0}},
        {"other build failure drops the pass", 5, -5, 0, {-5, -5, -5}},
        {"designation refused for good", 5, 0, -108, {0, 0, -108}},
    };
    for (const auto& c : cases)
    {
        FakeServices fake;
        fake.height = c.height;
        fake.buildResult = c.buildResult;
        const std::vector<CTransaction> txs = {Spending("pubE", 0), Spending("pubE", 1), Spending("pubE", 2)};
        std::vector<Dropped> drops;
        TxCacheServices services = fake.Make();
        services.designate = [&](const CTransaction& tx, const std::shared_ptr<TxMsgReq>&, uint64_t,
                                 CTransaction& out) {
            out = tx;
            return tx.hash() == txs[2].hash() ? c.designationCode : 0;
        };
        services.drop = [&drops](const CTransaction& tx, int code) { drops.push_back({tx.hash(), code}); };
        services.now = [] { return kTxTime; };
        TransactionCache cache(services);
        for (const auto& tx : txs)
        {
            ASSERT_EQ(cache.AddCache(tx, Request(1)), 0);
        }
        cache.RunBuildPass();
        std::vector<Dropped> expected;
        for (size_t i = 0; i < txs.size(); ++i)
        {
            if (c.dropCodes[i] != 0)
            {
                expected.push_back({txs[i].hash(), c.dropCodes[i]});
            }
        }
        // The order in which a pass reports its drops is not part of what is tested, so both lists
        // are sorted by hash first.
        std::sort(drops.begin(), drops.end(), [](const Dropped& a, const Dropped& b) { return a.hash < b.hash; });
        std::sort(expected.begin(), expected.end(),
                  [](const Dropped& a, const Dropped& b) { return a.hash < b.hash; });
        EXPECT_EQ(drops, expected) << c.name;
    }

    // A transaction alone above the block size is dropped, visibly.
    FakeServices fake;
    std::vector<Dropped> drops;
    TxCacheServices services = fake.Make();
    services.drop = [&drops](const CTransaction& tx, int code) { drops.push_back({tx.hash(), code}); };
    TransactionCache cache(services);
    CTransaction huge = Spending("pubE", 3);
    // The info text alone has the full block size, so the transaction cannot fit into any block.
    // The intake still accepts it; the size is judged in the pass.
    huge.set_info(std::string(ca_algorithm::kMaxBlockSize, 'x'));
    ASSERT_EQ(cache.AddCache(huge, Request(1)), 0);
    EXPECT_EQ(cache.RunBuildPass(), TransactionCache::kPassTxTooLarge);
    EXPECT_EQ(drops, (std::vector<Dropped>{{huge.hash(), TransactionCache::kPassTxTooLarge}}));
}

// Signers that are short for a while (peers a block behind, between agreement
// passes) do not lose the transaction: the pass keeps it for a bounded number of
// retries while its window is open, and drops it only then.
TEST(TxCachePool, PassingDesignationFailureIsRetriedWithinItsWindow)
{
    // Designation reports a signer-choice failure as its code plus this shift, so the test has to
    // build the code the same way.
    const int shortage = kSignerChoiceFewQualified + kIntakeSignerSearchShift;
    struct Case
    {
        const char* name;
        uint64_t now;             // at every pass
        int failingPasses;        // passes at which the short transaction's designation fails
        int passesToTheBlock;     // passes until a block is built
        size_t blockTxs;          // in that block
        std::vector<int> dropped; // codes the drop service saw
    };
    // The latest time at which a retry is still granted: another build interval, converted from
    // milliseconds to microseconds, and the margin must fit before the transaction times out. One
    // microsecond later the transaction is dropped at its first failure.
    const uint64_t lastRetry = kTxTime + gca::kVerifyTxTimeOut - TransactionCache::_kBuildInterval * 1000ULL -
                               TransactionCache::kDesignationRetryMarginUs;
    // Three retries follow the first attempt. With 3 failures the fourth pass builds all three
    // transactions. With 100 the passes 1 to 4 fail, the fourth drops the short one, and the fifth
    // builds the remaining two. In the last case the first pass already drops it, so the second
    // builds two.
    const std::vector<Case> cases = {
        {"recovers at the first retry", kTxTime, 1, 2, 3, {}},
        {"recovers at the last retry", kTxTime, 3, 4, 3, {}},
        {"retries run out", kTxTime, 100, 5, 2, {shortage}},
        {"window closing: last retry", lastRetry, 1, 2, 3, {}},
        {"window too short for a retry", lastRetry + 1, 100, 2, 2, {shortage}},
    };
    for (const auto& c : cases)
    {
        FakeServices fake;
        const CTransaction shortTx = Spending("pubF", 2);
        int failures = 0;
        std::vector<int> dropped;
        TxCacheServices services = fake.Make();
        services.designate = [&](const CTransaction& tx, const std::shared_ptr<TxMsgReq>&, uint64_t,
                                 CTransaction& out) {
            out = tx;
            // Failures are counted per call, which equals failing passes only as long as a pass
            // designates this transaction once.
            if (tx.hash() == shortTx.hash() && failures < c.failingPasses)
            {
                ++failures;
                return shortage;
            }
            return 0;
        };
        services.drop = [&dropped](const CTransaction&, int code) { dropped.push_back(code); };
        services.now = [&c] { return c.now; };
        TransactionCache cache(services);
        ASSERT_EQ(cache.AddCache(Spending("pubF", 0), Request(1)), 0);
        ASSERT_EQ(cache.AddCache(Spending("pubF", 1), Request(1)), 0);
        ASSERT_EQ(cache.AddCache(shortTx, Request(1)), 0);
        int passes = 0;
        // Passes run until one builds a block. Every pass before that has to return -10, and the
        // bound of 10 keeps endless retries from hanging the test.
        while (fake.builds.load() == 0 && passes < 10)
        {
            const int ret = cache.RunBuildPass();
            ++passes;
            if (fake.builds.load() == 0)
            {
                EXPECT_EQ(ret, -10) << c.name;
            }
        }
        EXPECT_EQ(passes, c.passesToTheBlock) << c.name;
        EXPECT_EQ(fake.lastBlockTxs.load(), c.blockTxs) << c.name;
        EXPECT_EQ(dropped, c.dropped) << c.name;
        // Nothing may linger: the short transaction is either in the block or dropped, and the
        // others are in the block.
        EXPECT_EQ(cache.PendingSize(), 0u) << c.name;
    }
}

// Peers that announce a just-stored height a moment later: the pass designates the
// transactions that failed for a passing cause again within its patience, instead of
// leaving them all for the next pass; a failure for good ends it at once.
TEST(TxCachePool, PassDesignatesAgainWithinItsPatience)
{
    using std::chrono::milliseconds;
    const int shortage = kSignerChoiceNoDataSource + kIntakeSignerSearchShift;
    const int forGood = -8 + kIntakeSignerSearchShift;
    struct Case
    {
        const char* name;
        milliseconds patience;
        int failures;           // designations of the short transaction that fail
        bool alsoForGood;       // another transaction is refused for good
        int passResult;
        int shortDesignations;  // calls for the short transaction in the pass
        size_t blockTxs;
    };
    // With two failures and enough patience the third designation succeeds and one pass builds all
    // three. Without patience there is a single attempt. 300 ms leave room for one repetition but
    // not two, so the attempts are spaced out. A refusal for good rules out a block from this
    // pass, so waiting for the short transaction would gain nothing and it is asked for once.
    const std::vector<Case> cases = {
        {"peers catch up within the pass", milliseconds(2000), 2, false, 0, 3, 3},
        {"no patience: left for the next pass", milliseconds(0), 2, false, -10, 1, 0},
        {"patience ends first", milliseconds(300), 100, false, -10, 2, 0},
        {"a failure for good ends the pass", milliseconds(2000), 2, true, -10, 1, 0},
    };
    for (const auto& c : cases)
    {
        FakeServices fake;
        const CTransaction shortTx = Spending("pubH", 0);
        const CTransaction refused = Spending("pubH", 1);
        std::atomic<int> calls{0};
        TxCacheServices services = fake.Make();
        services.designate = [&](const CTransaction& tx, const std::shared_ptr<TxMsgReq>&, uint64_t,
                                 CTransaction& out) {
            out = tx;
            if (tx.hash() == shortTx.hash())
            {
                // The first c.failures calls fail and later ones succeed, as with peers that catch
                // up after a while.
                return ++calls <= c.failures ? shortage : 0;
            }
            return c.alsoForGood && tx.hash() == refused.hash() ? forGood : 0;
        };
        // This clock stands still, which keeps the retry window open; the patience therefore
        // cannot be measured by it.
        services.now = [] { return kTxTime; };
        services.designationPatience = c.patience;
        TransactionCache cache(services);
        ASSERT_EQ(cache.AddCache(shortTx, Request(1)), 0);
        ASSERT_EQ(cache.AddCache(refused, Request(1)), 0);
        ASSERT_EQ(cache.AddCache(Spending("pubH", 2), Request(1)), 0);
        EXPECT_EQ(cache.RunBuildPass(), c.passResult) << c.name;
        EXPECT_EQ(calls.load(), c.shortDesignations) << c.name;
        EXPECT_EQ(fake.builds.load(), c.blockTxs == 0 ? 0 : 1) << c.name;
        EXPECT_EQ(fake.lastBlockTxs.load(), c.blockTxs) << c.name;
    }
}

// The decision combines three conditions: the code must name a passing shortage, the retries must
// not be used up, and the transaction's time window must still be open. Each case varies one of
// them against an otherwise retryable setting.
TEST(TxCachePool, WhichDesignationFailuresAreRetried)
{
    const int shift = kIntakeSignerSearchShift;
    CTransaction transfer = Spending("pubG", 0);
    CTransaction call = Spending("pubG", 1, gca::kTxTypeCallContract);
    const uint64_t open = kTxTime;
    struct Case
    {
        const char* name;
        const CTransaction* tx;
        int code;
        // Retries already made: kMaxDesignationRetries - 1 still allows one more,
        // kMaxDesignationRetries allows none.
        uint32_t retried;
        uint64_t now;
        bool retries;
    };
    // Times are in microseconds. 20 s after its time a contract call is still retried but a
    // transfer is not, and after 100 s the contract call is refused too. A transaction 5 s ahead
    // of the clock counts as open; the times are unsigned, so a plain now minus time would wrap to
    // a huge age there. kUpdateTxFewCandidates is passed without the shift, unlike the
    // signer-choice codes.
    const std::vector<Case> cases = {
        {"no data source", &transfer, kSignerChoiceNoDataSource + shift, 0, open, true},
        {"too few qualified", &transfer, kSignerChoiceFewQualified + shift, 0, open, true},
        {"too few peers at the height", &transfer, kSignerChoiceFewPeersAtHeight + shift, 0, open, true},
        {"ring short of 25", &transfer, kSignerChoiceFewCandidates + shift, 0, open, true},
        {"twelve or fewer candidates", &transfer, kUpdateTxFewCandidates, 0, open, true},
        {"not the issuing node's key", &transfer, -8 + shift, 0, open, false},
        {"nobody left after the filter", &transfer, -4 + shift, 0, open, false},
        {"refused park", &transfer, kSignerChoiceParkRefused + shift, 0, open, false},
        {"last retry", &transfer, kSignerChoiceFewQualified + shift, TransactionCache::kMaxDesignationRetries - 1,
         open, true},
        {"retries used up", &transfer, kSignerChoiceFewQualified + shift, TransactionCache::kMaxDesignationRetries,
         open, false},
        {"from the future", &transfer, kSignerChoiceFewQualified + shift, 0, open - 5000000, true},
        {"contract's longer window", &call, kSignerChoiceFewQualified + shift, 0, open + 20000000, true},
        {"transfer past it", &transfer, kSignerChoiceFewQualified + shift, 0, open + 20000000, false},
        {"far past any window", &call, kSignerChoiceFewQualified + shift, 0, open + 100000000, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(TransactionCache::RetriesDesignation(*c.tx, c.code, c.retried, c.now), c.retries) << c.name;
    }
}
