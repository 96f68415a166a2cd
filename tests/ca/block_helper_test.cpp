// The block queues and their save pipeline, driven cycle by cycle with blocks of the
// development chain signed by seven development node accounts.
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "block_helper_fixture.h"
#include "ca/algorithm_block.h"
#include "ca/block_helper.h"
#include "ca/block_push.h"
#include "ca/reference_wait.h"
#include "ca/sync_block.h"
#include "ca/transaction.h"
#include "ca/tx_drop_record.h"

using namespace savetest;
using txtest::kCoin;
namespace gca = global::ca;

namespace
{
Node Peer(const std::string& addr, uint32_t height)
{
    Node n;
    n.address = addr;
    n.height = height;
    return n;
}
}  // namespace

TEST(BlockHelperChainHeight, SeventyFifthPercentileOfTheCandidates)
{
    auto none = [](const std::string&) { return false; };
    auto all = [](const std::string&) { return true; };
    struct Case
    {
        uint64_t top;
        std::vector<uint32_t> heights;
        std::function<bool(const std::string&)> qualified;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {5, {10, 20, 30, 40}, none, 40},
        {5, {50, 10, 40, 30, 20}, none, 40},
        {5, {17}, none, 17},
        {5, {}, none, 5},
        {600, {700, 800}, none, 600},  // from 500 on only qualified peers count
        {600, {700, 800}, all, 800},
    };
    for (const auto& c : cases)
    {
        std::vector<Node> peers;
        for (size_t i = 0; i < c.heights.size(); ++i)
        {
            peers.push_back(Peer("p" + std::to_string(i), c.heights[i]));
        }
        EXPECT_EQ(BlockHelper::PickChainHeight(c.top, peers, c.qualified), c.expected) << c.heights.size();
    }
}

TEST(BlockHelperFlowed, HeightWindowAndStalenessAtTheirBounds)
{
    const uint64_t now = 1000ULL * 1000000ULL;
    struct Case
    {
        uint64_t height, time, top, chain;
        int expected;
    };
    const std::vector<Case> cases = {
        {91, now, 100, 100, 0},   {90, now, 100, 100, -4}, {101, now, 100, 100, 0},
        {102, now, 100, 100, -5}, {0, now, 9, 9, 0},       {10, now, 9, 9, 0},
        {11, now, 9, 9, -5},
        // Network height above 500: 10 below it is never stale, 11 below only when
        // older than 60 s (a time in the future counts as old).
        {990, now - 61000000, 990, 1000, 0},
        {989, now - 61000000, 990, 1000, -7},
        {989, now - 59000000, 990, 1000, 0},
        {989, now + 1000000, 990, 1000, -7},
        {489, now - 61000000, 490, 500, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(BlockHelper::FlowedHeightWindow(c.height, c.time, c.top, c.chain, now, false), c.expected)
            << c.height << " top " << c.top << " chain " << c.chain;
    }
}

TEST_F(BlockHelperSave, ValidBroadcastBlockIsSavedWithItsIndexes)
{
    const CTransaction tx = Transfer(Node(0), Node(1));
    const CBlock block = Block({tx});
    ASSERT_EQ(ca_algorithm::VerifyBlock(block, true, false, true, nullptr), 0);

    _helper.AddBroadcastBlock(block, false);
    _helper.Process();

    EXPECT_EQ(Top(), 1u);
    DBReader reader;
    std::string blockHash;
    EXPECT_EQ(reader.GetBlockHashByTransactionHash(tx.hash(), blockHash), DBStatus::DB_SUCCESS);
    EXPECT_EQ(blockHash, block.hash());
    std::string value;
    EXPECT_EQ(reader.GetUtxoValueByUtxoHashs(tx.hash(), Node(1), value), DBStatus::DB_SUCCESS);
    EXPECT_EQ(value, std::to_string(kCoin));
    EXPECT_TRUE(_chain.Utxos(Node(0)) == std::vector<std::string>{tx.hash()});
}

TEST_F(BlockHelperSave, RefusedBroadcastBlocksLeaveTheStoreUnchanged)
{
    const CTransaction tx = Transfer(Node(0), Node(1));
    const CBlock valid = Block({tx});
    struct Case
    {
        const char* name;
        CBlock block;
        int expected;
    };
    std::vector<Case> cases;

    CBlock six = valid;
    six.mutable_sign()->RemoveLast();
    cases.push_back({"6 signers", six, -5});

    CBlock eight = valid;
    {
        std::string sig, pub;
        ASSERT_EQ(TxHelper::Sign(_chain.Accounts().Investor(0), "x", sig, pub), 0);
        CSign* extra = eight.add_sign();
        extra->set_sign(sig);
        extra->set_pub(pub);
    }
    cases.push_back({"8 signers", eight, -5});

    // Seven real keys sign a block that makes coins out of nothing: the signatures,
    // hash and merkle root are right, the block rules are not.
    CTransaction inflated = tx;
    inflated.mutable_utxo()->mutable_vout(0)->set_value(inflated.utxo().vout(0).value() + 1000 * kCoin);
    cases.push_back({"seven keys over an invalid transaction", Block({inflated}), -5});

    CBlock forged = valid;
    forged.mutable_sign(3)->set_sign(valid.sign(4).sign());
    cases.push_back({"a signature of another signer", forged, -5});

    CBlock rehashed = valid;
    rehashed.set_data("changed after signing");
    cases.push_back({"content changed, hash kept", rehashed, -5});

    CBlock ahead = Block({}, &valid);
    cases.push_back({"height top + 2", ahead, -4});

    for (const auto& c : cases)
    {
        const Dump before = _chain.DumpAll();
        EXPECT_EQ(_helper.SaveBlock(c.block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), c.expected)
            << c.name;
        EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "") << c.name;
    }

    // A transaction spent by a stored block, offered again in the next block.
    ASSERT_EQ(_helper.SaveBlock(valid, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    const CTransaction again = Transfer(Node(2), Node(1));
    const CBlock spends = Block({again}, &valid);
    ASSERT_EQ(_helper.SaveBlock(spends, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    const Dump afterOne = _chain.DumpAll();
    const CBlock spendsAgain = Block({again}, &spends, kBlockTime + 7);
    EXPECT_EQ(_helper.SaveBlock(spendsAgain, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), -5);
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), afterOne), "");
}

TEST_F(BlockHelperSave, BlocksQueuedOutOfOrderAreSavedInOrderByOneCycle)
{
    const CBlock n1 = Block({Transfer(Node(0), Node(1))});
    const CBlock n2 = Block({}, &n1, kBlockTime + 1);
    const CBlock n3 = Block({}, &n2, kBlockTime + 2);
    _helper.AddBroadcastBlock(n3, false);
    _helper.AddBroadcastBlock(n2, false);
    EXPECT_EQ(_helper.PendingHeightCount(), 2u);
    _helper.AddBroadcastBlock(n1, false);
    _helper.AddBroadcastBlock(n1, true);  // a repetition: taken once

    _helper.Process();
    EXPECT_EQ(Top(), 3u);
    DBReader reader;
    std::string hash;
    EXPECT_EQ(reader.GetBlockHashByBlockHeight(3, hash), DBStatus::DB_SUCCESS);
    EXPECT_EQ(hash, n3.hash());
}

TEST_F(BlockHelperSave, BlocksParkedAtOneHeightAreBounded)
{
    const CBlock n1 = Block({Transfer(Node(0), Node(1))});
    // Children of a block this node has not got: each waits for it.
    const size_t offered = BlockHelper::kPendingMaxPerHeight + 5;
    std::vector<CBlock> children;
    for (size_t i = 0; i < offered; ++i)
    {
        children.push_back(Block({}, &n1, kBlockTime + 1 + i));
        _helper.AddBroadcastBlock(children.back(), false);
    }
    EXPECT_EQ(_helper.PendingCountAt(2), BlockHelper::kPendingMaxPerHeight);
    EXPECT_EQ(_helper.PendingHeightCount(), 1u);

    // The parked ones still follow their previous block into the store.
    _helper.AddBroadcastBlock(n1, false);
    _helper.Process();
    EXPECT_EQ(Top(), 2u);
}

TEST_F(BlockHelperSave, HashPendingBlockIsRetriedThenErasedAfterThreeSeconds)
{
    // A spend of an output whose transaction no stored block holds.
    txtest::TxDraft d;
    d.identity = Node(0);
    d.inputs = {{Node(0), {{txtest::PrevHash("unknown"), 0}}, ""}};
    d.vouts = {{Node(1), kCoin}};
    CTransaction tx = txtest::Finish(d);
    for (size_t i = 1; tx.verifysign_size() < ca_algorithm::kBlockTxVerifySignCount; ++i)
    {
        ASSERT_EQ(TxHelper::AddVerifySign(i < 7 ? Node(i) : _chain.Accounts().Investor(i - 7), tx), 0);
    }
    const CBlock block = Block({tx});
    const Dump before = _chain.DumpAll();
    EXPECT_EQ(_helper.SaveBlock(block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), -5);
    EXPECT_EQ(_helper.HashPendingCount(), 1u);
    EXPECT_EQ(_helper.MissingBlockCount(), 1u);

    _now += BlockHelper::kHashPendingLifetimeUs;  // exactly 3 s: retried and kept
    _helper.Process();
    EXPECT_EQ(_helper.HashPendingCount(), 1u);
    _now += 1;
    _helper.Process();
    EXPECT_EQ(_helper.HashPendingCount(), 0u);
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "");
}

TEST_F(BlockHelperSave, SeenBroadcastEntryLivesSixtySeconds)
{
    const CBlock block = Block({}, nullptr, _now);
    _helper.AddBroadcastBlock(block, false);
    _now = block.time() + BlockHelper::kSeenLifetimeUs - 1;
    _helper.Process();
    EXPECT_TRUE(_helper.Seen(block.hash()));
    _now = block.time() + BlockHelper::kSeenLifetimeUs;
    _helper.Process();
    EXPECT_FALSE(_helper.Seen(block.hash()));
}

TEST_F(BlockHelperSave, SyncedBlockWithoutItsPredecessorAsksForANewSync)
{
    sync_state::Reset();
    CBlock unknown = _chain.Genesis();
    unknown.set_hash(std::string(64, 'a'));
    const CBlock orphan = Block({}, &unknown);
    EXPECT_NE(_helper.SaveBlock(orphan, gca::SaveType::NewSync, gca::BlockObtainMean::Normal), 0);
    EXPECT_TRUE(sync_state::newSyncFlag.load());
    EXPECT_EQ(Top(), 0u);
    sync_state::Reset();
}

TEST_F(BlockHelperSave, FetchedBlockIsSavedWithTheFullRulesWhateverTheSyncType)
{
    // A from-zero batch would save without checks; the block fetched for a missing
    // output is still judged by the block rules.
    CTransaction inflated = Transfer(Node(0), Node(1));
    inflated.mutable_utxo()->mutable_vout(0)->set_value(inflated.utxo().vout(0).value() + 1000 * kCoin);
    const CBlock bad = Block({inflated});
    std::map<uint64_t, std::set<CBlock, CBlockCompare>> batch;
    _helper.AddSyncBlock(batch, gca::SaveType::FromZeroSync);
    _helper.AddMissingBlock(bad);
    const Dump before = _chain.DumpAll();
    _helper.Process();
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "");
    EXPECT_EQ(Top(), 0u);
}

TEST_F(BlockHelperSave, StoredBlocksReachTheBlockPushInSaveOrderAndItsFailuresStayThere)
{
    // Records what the save pipeline hands to the push, on the saving thread.
    std::vector<uint64_t> pushed;
    bool fail = false;
    BlockPushHooks hooks;
    hooks.isRunning = [] { return true; };
    hooks.addBlock = [&](const CBlock& block) {
        pushed.push_back(block.height());
        if (fail)
        {
            throw std::runtime_error("view failed");
        }
        return true;
    };
    SetBlockPushHooks(hooks);

    const CBlock n1 = Block({Transfer(Node(0), Node(1))});
    const CBlock n2 = Block({}, &n1, kBlockTime + 1);
    const CBlock n3 = Block({}, &n2, kBlockTime + 2);
    const CBlock n4 = Block({}, &n3, kBlockTime + 3);
    _helper.AddBroadcastBlock(n3, false);
    _helper.AddBroadcastBlock(n2, false);
    _helper.AddBroadcastBlock(n1, false);
    _helper.Process();
    EXPECT_EQ(pushed, (std::vector<uint64_t>{1, 2, 3}));

    // A push that throws leaves the save and the acceptance loop alone.
    fail = true;
    EXPECT_NO_THROW(EXPECT_EQ(_helper.SaveBlock(n4, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0));
    EXPECT_EQ(Top(), 4u);
    EXPECT_EQ(pushed.back(), 4u);
    SetBlockPushHooks({});
}

// A transaction this node dropped that a block stores after all (another node's, or a
// rebuild that got through) is no longer answered as dropped; a refused block leaves
// the drop as it is.
TEST_F(BlockHelperSave, StoringADroppedTransactionClearsItsDrop)
{
    const CTransaction tx = Transfer(Node(0), Node(1));
    const CBlock block = Block({tx});
    auto record = MagicSingleton<TxDropRecord>::GetInstance();
    record->Add(tx.hash(), -33, kBlockTime);

    CBlock unsigned6 = block;
    unsigned6.mutable_sign()->RemoveLast();
    EXPECT_EQ(_helper.SaveBlock(unsigned6, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), -5);
    TxDrop drop;
    ASSERT_TRUE(record->Find(tx.hash(), drop));
    EXPECT_EQ(drop.code, -33);

    ASSERT_EQ(_helper.SaveBlock(block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    EXPECT_FALSE(record->Find(tx.hash(), drop));
}

// A message that waits for a block is checked again when the block is stored, and not
// when a save fails.
TEST_F(BlockHelperSave, StoringABlockEndsTheWaitsForIt)
{
    const CBlock block = Block({Transfer(Node(0), Node(1))});
    auto wait = MagicSingleton<ReferenceWait>::GetInstance();
    int retried = 0;
    ASSERT_EQ(wait->Add("peer", {block.hash()}, 10, [&retried] { ++retried; }, [] {}), 0);
    CBlock unsigned6 = block;
    unsigned6.mutable_sign()->RemoveLast();
    EXPECT_EQ(_helper.SaveBlock(unsigned6, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), -5);
    EXPECT_EQ(retried, 0);
    ASSERT_EQ(_helper.SaveBlock(block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    EXPECT_EQ(retried, 1);
    EXPECT_EQ(wait->Size(), 0u);
}
