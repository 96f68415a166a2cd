// Two blocks spending one output: which one the block queues keep, what becomes of
// the other, and the fail report to the loser's builder.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "block_helper_fixture.h"
#include "ca/block_push.h"
#include "ca/block_rollback.h"

using namespace savetest;
namespace gca = global::ca;

namespace
{
class BlockConflict : public BlockHelperSave
{
protected:
    std::vector<std::pair<std::string, std::string>> _notices;  // (winner, loser)

    void SetUp() override
    {
        _helper.SetConflictNotice(
            [this](const CBlock& winner, const CBlock& loser) { _notices.emplace_back(winner.hash(), loser.hash()); });
    }

    // Offers a broadcast block and runs one cycle.
    void Broadcast(const CBlock& block, bool status)
    {
        _helper.AddBroadcastBlock(block, status);
        _helper.Process();
    }
    static bool Stored(const CBlock& block)
    {
        DBReader reader;
        std::string raw;
        return reader.GetBlockByBlockHash(block.hash(), raw) == DBStatus::DB_SUCCESS;
    }
};
}  // namespace

// Stored block P and new block B at one height, both spending node 0's output.
struct SameHeightCase
{
    const char* name;
    uint64_t storedTime, newTime;
    bool newLoses;  // at equal times the hashes decide instead
};

class BlockConflictAtOneHeight : public BlockConflict, public ::testing::WithParamInterface<SameHeightCase>
{
};

TEST_P(BlockConflictAtOneHeight, TheEarlierBlockStaysAndATieGoesToTheLowerHash)
{
    SameHeightCase c = GetParam();
    const CTransaction txP = Transfer(Node(0), Node(1), txtest::kTxTime);
    const CTransaction txB = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CBlock P = Block({txP}, &_chain.Genesis(), c.storedTime);
    const CBlock B = Block({txB}, &_chain.Genesis(), c.newTime);
    if (c.storedTime == c.newTime)
    {
        c.newLoses = B.hash() > P.hash();
    }
    Broadcast(P, true);
    ASSERT_TRUE(Stored(P));
    Broadcast(B, true);

    EXPECT_EQ(Stored(P), c.newLoses);
    EXPECT_EQ(Stored(B), !c.newLoses);
    EXPECT_EQ(Top(), 1u);
    EXPECT_EQ(_helper.DoubleSpendParked(B.hash()), c.newLoses);
    const auto expected = c.newLoses ? std::make_pair(P.hash(), B.hash()) : std::make_pair(B.hash(), P.hash());
    EXPECT_EQ(_notices, (std::vector<std::pair<std::string, std::string>>{expected}));
    // The outputs are those of the block that stayed.
    const CTransaction& kept = c.newLoses ? txP : txB;
    EXPECT_EQ(_chain.Utxos(Node(0)), std::vector<std::string>{kept.hash()});
    EXPECT_EQ(_chain.Utxos(Node(c.newLoses ? 2 : 1)).size(), 1u) << "the genesis output only";
    EXPECT_EQ(_chain.Utxos(Node(c.newLoses ? 1 : 2)).size(), 2u);
    if (c.newLoses)
    {
        // Offered again the parked block is ignored; saved directly it still loses.
        _helper.AddBroadcastBlock(B, true);
        EXPECT_EQ(_helper.SaveBlock(B, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), -5);
        EXPECT_FALSE(Stored(B));
    }
}

INSTANTIATE_TEST_SUITE_P(Times, BlockConflictAtOneHeight,
                         ::testing::Values(SameHeightCase{"SameTime", kBlockTime, kBlockTime, false},
                                           SameHeightCase{"StoredLater", kBlockTime + 1, kBlockTime, false},
                                           SameHeightCase{"StoredEarlier", kBlockTime, kBlockTime + 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockConflict, AStoredBlockAboveTheNewOneGoesWithEverythingAboveIt)
{
    const CTransaction txQ = Transfer(Node(3), Node(4));
    const CTransaction txP = Transfer(Node(0), Node(1));
    const CTransaction txB = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CBlock Q = Block({txQ}, &_chain.Genesis(), kBlockTime);
    const CBlock P = Block({txP}, &Q, kBlockTime + 10);
    const CBlock R = Block({}, &P, kBlockTime + 20);
    const CBlock B = Block({txB}, &_chain.Genesis(), kBlockTime + 30);
    for (const auto* block : {&Q, &P, &R})
    {
        ASSERT_EQ(_helper.SaveBlock(*block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    }
    ASSERT_EQ(Top(), 3u);

    // P was not seen as a broadcast to this node: nobody is told.
    EXPECT_EQ(_helper.SaveBlock(B, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    EXPECT_TRUE(Stored(Q));
    EXPECT_TRUE(Stored(B));
    EXPECT_FALSE(Stored(P));
    EXPECT_FALSE(Stored(R));
    EXPECT_EQ(Top(), 1u);
    EXPECT_TRUE(_notices.empty());
    EXPECT_FALSE(_helper.DoubleSpendParked(B.hash()));
}

TEST_F(BlockConflict, ALosingBlockNotAddressedToThisNodeIsParkedWithoutAReport)
{
    const CTransaction txP = Transfer(Node(0), Node(1));
    const CTransaction txB = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CBlock P = Block({txP}, &_chain.Genesis(), kBlockTime);
    const CBlock B = Block({txB}, &_chain.Genesis(), kBlockTime + 5);
    Broadcast(P, true);
    Broadcast(B, false);
    EXPECT_TRUE(Stored(P));
    EXPECT_TRUE(_helper.DoubleSpendParked(B.hash()));
    EXPECT_TRUE(_notices.empty());

    // Parked entries go 30 s after the block's own time.
    _now = B.time() + BlockHelper::kDoubleSpendLifetimeUs - 1;
    _helper.Process();
    EXPECT_TRUE(_helper.DoubleSpendParked(B.hash()));
    _now = B.time() + BlockHelper::kDoubleSpendLifetimeUs;
    _helper.Process();
    EXPECT_FALSE(_helper.DoubleSpendParked(B.hash()));
}

TEST_F(BlockConflict, DecisionsWithoutAStoredSpender)
{
    const CTransaction txP = Transfer(Node(0), Node(1));
    const CTransaction txB = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CBlock P = Block({txP}, &_chain.Genesis(), kBlockTime + 5);
    const CBlock B = Block({txB}, &_chain.Genesis(), kBlockTime);
    ASSERT_EQ(_helper.SaveBlock(P, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);

    // The stored input is signed by node 0, who is not an owner of this transaction:
    // no spender is seen, the block is parked all the same.
    CTransaction otherOwner = txB;
    otherOwner.mutable_utxo()->clear_owner();
    otherOwner.mutable_utxo()->add_owner(Node(5));
    auto decision = _helper.DealDoubleSpend(B, otherOwner, _chain.GenesisTxHash());
    EXPECT_EQ(decision.first, NotFound);
    EXPECT_TRUE(decision.second.hash().empty());
    EXPECT_TRUE(_helper.DoubleSpendParked(B.hash()));
    EXPECT_TRUE(Stored(P));

    // P's input spends the output in a stake, not a transfer: no spender is seen.
    {
        ASSERT_EQ(ca_algorithm::RollBackByHash(P.hash()), 0);
        txtest::TxDraft stake = txtest::StakeDraft(Node(0), 1000 * txtest::kCoin);
        stake.inputs = _chain.Spending(Node(0), gca::kTxTypeStake).inputs;
        DBReader reader;
        int64_t balance = 0;
        ASSERT_EQ(reader.GetBalanceByAddress(Node(0), balance), DBStatus::DB_SUCCESS);
        stake.vouts = {{gca::kVirtualStakeAddr, 1000 * txtest::kCoin}, {Node(0), balance - 1001 * txtest::kCoin}};
        const CBlock staked = Block({txtest::Finish(stake)}, &_chain.Genesis(), kBlockTime + 5);
        ASSERT_EQ(_chain.Save(staked), 0);
        const CBlock B3 = Block({txB}, &_chain.Genesis(), kBlockTime + 2);
        EXPECT_EQ(_helper.DealDoubleSpend(B3, txB, _chain.GenesisTxHash()).first, NotFound);
        EXPECT_TRUE(Stored(staked));
    }

    // Another output than the one P spends: not found either.
    const CBlock B2 = Block({txB}, &_chain.Genesis(), kBlockTime + 1);
    EXPECT_EQ(_helper.DealDoubleSpend(B2, txB, txtest::PrevHash("elsewhere")).first, NotFound);

    // A block above the top cannot be decided; nothing is parked.
    const CBlock above = Block({txB}, &P, kBlockTime + 9);
    decision = _helper.DealDoubleSpend(above, txB, _chain.GenesisTxHash());
    EXPECT_EQ(decision.first, Invalid);
    EXPECT_FALSE(_helper.DoubleSpendParked(above.hash()));
    EXPECT_TRUE(_notices.empty());
}

TEST_F(BlockConflict, FailReportListsEachConflictingPairAndSkipsTheNodeItself)
{
    const CTransaction txP = Transfer(Node(0), Node(1));
    const CTransaction txB = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CTransaction txOther = Transfer(Node(3), Node(2));
    const CBlock winner = Block({txP});
    const CBlock loser = Block({txOther, txB}, nullptr, kBlockTime + 1);
    const std::string creator = GenerateAddr(loser.sign(0).pub());

    BlockStatus status;
    std::string dest;
    ASSERT_TRUE(BlockHelper::BuildTxStatusMsg(winner, loser, "self-id", Node(6), status, dest));
    EXPECT_EQ(dest, creator);
    EXPECT_EQ(status.blockhash(), loser.hash());
    EXPECT_EQ(status.status(), -99);
    EXPECT_EQ(status.id(), "self-id");
    ASSERT_EQ(status.txstatus_size(), 1);
    EXPECT_EQ(status.txstatus(0).txhash(), txB.hash());
    EXPECT_EQ(status.txstatus(0).status(), -99);

    // The loser's creator is this node: nothing to send.
    EXPECT_FALSE(BlockHelper::BuildTxStatusMsg(winner, loser, "self-id", creator, status, dest));

    // No conflicting ordinary transaction: a report with an empty list.
    const CBlock unrelated = Block({txOther}, nullptr, kBlockTime + 2);
    ASSERT_TRUE(BlockHelper::BuildTxStatusMsg(winner, unrelated, "self-id", Node(6), status, dest));
    EXPECT_EQ(status.txstatus_size(), 0);
    EXPECT_EQ(status.blockhash(), unrelated.hash());
}

// Two queued broadcast blocks spending one output: the notice goes through the ca
// pool, to the builder of the one dropped, only when that one was addressed here.
TEST_F(BlockConflict, QueuedBroadcastConflictTellsTheDroppedBlocksBuilder)
{
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> notices;
    _helper.SetConflictNotice([&](const CBlock& winner, const CBlock& loser) {
        std::lock_guard lock(m);
        notices.emplace_back(winner.hash(), loser.hash());
    });
    auto waitFor = [&](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            {
                std::lock_guard lock(m);
                if (notices.size() >= n)
                {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const CTransaction tx1 = Transfer(Node(0), Node(1));
    const CTransaction tx2 = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CTransaction tx3 = Transfer(Node(0), Node(3), txtest::kTxTime + 2);
    const CBlock early = Block({tx1}, &_chain.Genesis(), kBlockTime + 10);
    const CBlock later = Block({tx2}, &_chain.Genesis(), kBlockTime + 20);
    const CBlock earliest = Block({tx3}, &_chain.Genesis(), kBlockTime);

    _helper.AddBroadcastBlock(early, false);
    _helper.AddBroadcastBlock(later, true);  // loses to the queued earlier block
    waitFor(1);
    _helper.AddBroadcastBlock(earliest, true);  // wins; the queued one was not addressed here
    _helper.Process();
    EXPECT_TRUE(Stored(earliest));
    EXPECT_FALSE(Stored(early));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(m);
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{{early.hash(), later.hash()}}));
}

// A block that would win a conflict but breaks a rule: the stored blocks stay, the
// refused block is neither stored nor parked, and nobody is told.
class BlockConflictRefusedWinner;
struct RefusedWinnerCase
{
    const char* name;
    // Spoils the winning block B (built on the genesis, spending node 0's output).
    std::function<CBlock(BlockConflictRefusedWinner& t, CTransaction txB)> make;
};

class BlockConflictRefusedWinner : public BlockConflict, public ::testing::WithParamInterface<RefusedWinnerCase>
{
public:
    using BlockConflict::Node;
    // A transfer of 1 coin from `from` that pays its payee `extra` more than its
    // inputs hold, signed and sealed like a genuine one.
    CTransaction Inflated(const std::string& from, const std::string& to, int64_t extra, uint64_t time)
    {
        const CTransaction genuine = Transfer(from, to, time);
        txtest::TxDraft d = _chain.Spending(from, gca::kTxTypeTx);
        d.time = time;
        d.vouts = {{to, txtest::kCoin + extra}, {from, genuine.utxo().vout(1).value()}};
        CTransaction tx = txtest::Finish(d);
        for (size_t i = 0; tx.verifysign_size() < ca_algorithm::kBlockTxVerifySignCount; ++i)
        {
            EXPECT_EQ(TxHelper::AddVerifySign(i < 6 ? Node(i + 1) : _chain.Accounts().Investor(i - 6), tx), 0);
        }
        return tx;
    }
    CBlock MakeBlock(const std::vector<CTransaction>& txs) { return Block(txs, &_chain.Genesis(), kBlockTime); }
};

TEST_P(BlockConflictRefusedWinner, TheStoredBlocksStayAndTheTopHolds)
{
    // Both spend node 0's genesis output: everything is made before P is stored.
    const CTransaction txP = Transfer(Node(0), Node(1), txtest::kTxTime);
    const CTransaction txB = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CBlock B = GetParam().make(*this, txB);
    const CBlock P = Block({txP}, &_chain.Genesis(), kBlockTime + 5);
    const CBlock R = Block({}, &P, kBlockTime + 20);
    ASSERT_EQ(_helper.SaveBlock(P, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    ASSERT_EQ(_helper.SaveBlock(R, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    ASSERT_LT(B.time(), P.time()) << "B would win the conflict";
    std::vector<std::string> rolledBack;
    std::vector<std::string> added;
    BlockPushHooks hooks;
    hooks.isRunning = [] { return true; };
    hooks.addBlock = [&](const CBlock& block) {
        added.push_back(block.hash());
        return true;
    };
    hooks.rollbackBlock = [&](const CBlock& block) {
        rolledBack.push_back(block.hash());
        return true;
    };
    SetBlockPushHooks(hooks);
    const Dump before = _chain.DumpAll();

    Broadcast(B, true);

    EXPECT_TRUE(Stored(P));
    EXPECT_TRUE(Stored(R));
    EXPECT_FALSE(Stored(B));
    EXPECT_EQ(Top(), 2u);
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "");
    EXPECT_FALSE(_helper.DoubleSpendParked(B.hash()));
    EXPECT_TRUE(_notices.empty());
    SetBlockPushHooks({});
    // Whatever was taken off for a decision was given back, and the push saw both.
    EXPECT_EQ(added, rolledBack);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlockConflictRefusedWinner,
    ::testing::Values(
        // Another transaction of the block pays out coins its sender never had.
        RefusedWinnerCase{"AnotherTransactionPaysTooMuch",
                          [](BlockConflictRefusedWinner& self, CTransaction txB) {
                              const CTransaction bad = self.Inflated(self.Node(3), self.Node(4), 1000 * txtest::kCoin,
                                                                     txtest::kTxTime + 2);
                              return self.MakeBlock({txB, bad});
                          }},
        // A transaction short of its verify-signatures.
        RefusedWinnerCase{"TooFewVerifySignatures",
                          [](BlockConflictRefusedWinner& self, CTransaction txB) {
                              txB.mutable_verifysign()->RemoveLast();
                              return self.MakeBlock({txB});
                          }},
        // The conflicting spend itself makes coins.
        RefusedWinnerCase{"TheSpendItselfPaysTooMuch", [](BlockConflictRefusedWinner& self, CTransaction) {
                              return self.MakeBlock({self.Inflated(self.Node(0), self.Node(2), 1000 * txtest::kCoin,
                                                                   txtest::kTxTime + 1)});
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two conflicting blocks with equal times, fed in both orders to two nodes' queues:
// both keep the block with the lower hash, and their stores are the same.
TEST_F(BlockConflict, EqualTimesResolveAlikeWhateverTheArrivalOrder)
{
    const CTransaction tx1 = Transfer(Node(0), Node(1), txtest::kTxTime);
    const CTransaction tx2 = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CBlock one = Block({tx1}, &_chain.Genesis(), kBlockTime);
    const CBlock two = Block({tx2}, &_chain.Genesis(), kBlockTime);
    ASSERT_NE(one.hash(), two.hash());
    const CBlock& winner = one.hash() < two.hash() ? one : two;
    const CBlock& loser = one.hash() < two.hash() ? two : one;
    const CTransaction& kept = one.hash() < two.hash() ? tx1 : tx2;

    struct Order
    {
        const char* name;
        const CBlock* first;
        const CBlock* second;
        bool queuedTogether;  // both in one cycle's queue, or each stored in turn
    };
    const std::vector<Order> orders = {
        {"winner first, each in turn", &winner, &loser, false},
        {"loser first, each in turn", &loser, &winner, false},
        {"winner first, one queue", &winner, &loser, true},
        {"loser first, one queue", &loser, &winner, true},
    };
    std::optional<Dump> reference;
    for (const auto& order : orders)
    {
        SCOPED_TRACE(order.name);
        BlockHelper node{[this] { return _now; }};
        node.SetConflictNotice([](const CBlock&, const CBlock&) {});
        node.AddBroadcastBlock(*order.first, false);
        if (!order.queuedTogether)
        {
            node.Process();
        }
        node.AddBroadcastBlock(*order.second, false);
        node.Process();

        EXPECT_TRUE(Stored(winner));
        EXPECT_FALSE(Stored(loser));
        EXPECT_EQ(Top(), 1u);
        EXPECT_EQ(_chain.Utxos(Node(0)), std::vector<std::string>{kept.hash()});
        // What the two nodes' chains hold: the blocks at height 1, each account's
        // outputs and balance (a rollback may store a one-item list in its joined form).
        Dump now;
        {
            DBReader reader;
            std::vector<std::string> hashes;
            EXPECT_EQ(reader.GetBlockHashsByBlockHeight(1, hashes), DBStatus::DB_SUCCESS);
            std::sort(hashes.begin(), hashes.end());
            now["height 1"] = StringUtil::concat(hashes, ",");
            for (size_t i = 0; i < 3; ++i)
            {
                std::vector<std::string> utxos = _chain.Utxos(Node(i));
                std::sort(utxos.begin(), utxos.end());
                int64_t balance = 0;
                reader.GetBalanceByAddress(Node(i), balance);
                now[Node(i)] = StringUtil::concat(utxos, ",") + " " + std::to_string(balance);
            }
        }
        if (!reference)
        {
            reference = now;
        }
        EXPECT_EQ(DescribeDifference(now, *reference), "");
        ASSERT_EQ(ca_algorithm::RollBackByHash(winner.hash()), 0);
        ASSERT_EQ(Top(), 0u);
    }
}
