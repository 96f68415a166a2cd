// The rollbacks of the block queues: the queued rollbacks of a processing cycle and
// the search for the local spender of a lost output.
#include <gtest/gtest.h>

#include "ca/block_helper.h"
#include "rollback_fixture.h"

using namespace savetest;
using namespace rollbacktest;

namespace
{
using RollbackMap = std::map<uint64_t, std::set<CBlock, CBlockCompare>>;
}  // namespace

// Highest height first, within a height the later time first; a queued block that
// an earlier rollback of the same cycle removed counts as done.
TEST(BlockHelperRollback, QueuedBlocksAreRolledBackInOrder)
{
    SaveChain chain;
    PushRecorder pushed;
    uint64_t now = kBlockTime + 60 * 1000000ULL;
    BlockHelper helper([&] { return now; });
    const std::string a = chain.Accounts().Node(0), b = chain.Accounts().Node(1);
    auto pay = [&](const std::string& from, const std::string& to, uint64_t time) {
        txtest::TxDraft d = chain.Spending(from, gca::kTxTypeTx);
        d.time = time;
        d.vouts = {{to, Balance(from) - kCoin}};
        return txtest::Finish(d);
    };
    std::vector<CBlock> blocks;
    for (uint64_t h = 1; h <= 3; ++h)
    {
        blocks.push_back(chain.MakeBlock({pay(a, a, kBlockTime + h)}, kBlockTime + h * 10));
        ASSERT_EQ(chain.Save(blocks.back()), 0);
    }
    // Two blocks at height 4: the later one pays b, the earlier one spends that.
    const CTransaction toB = pay(a, b, kBlockTime + 40);
    const CBlock later = chain.MakeBlock({toB}, kBlockTime + 45);
    ASSERT_EQ(chain.Save(later), 0);
    const CBlock earlier = chain.MakeBlock({pay(b, b, kBlockTime + 41)}, kBlockTime + 42, &blocks.back());
    ASSERT_EQ(chain.Save(earlier), 0);

    helper.AddRollbackBlock(RollbackMap{{2, {blocks[1]}}, {4, {earlier, later}}});
    helper.Process();
    EXPECT_EQ(pushed.Take(), (std::vector<std::string>{later.hash(), earlier.hash(), blocks[1].hash(),
                                                       blocks[2].hash()}));
    EXPECT_EQ(Top(), 1u);

    // A queued contract block no longer stored widens to no stored block and counts
    // as done; the others are rolled back.
    CBlock contract = chain.MakeBlock({txtest::Finish(txtest::DeployDraft(a, b))}, kBlockTime, &chain.Genesis());
    helper.AddRollbackBlock(RollbackMap{{1, {blocks[0]}}, {2, {contract}}});
    EXPECT_EQ(helper.RollbackBlocks(), 0);
    EXPECT_EQ(Top(), 0u);
    EXPECT_EQ(pushed.Take(), std::vector<std::string>{blocks[0].hash()});
}

// Stored blocks from height 1 up to `top` spending nothing, but for the spenders
// given: (height, block hash) -> whether the block spends the output.
class SpenderSearch : public ::testing::Test
{
protected:
    txtest::ScratchStore _store{0};

    static std::string Stub(uint64_t height) { return Getsha256hash("block " + std::to_string(height)); }

    void StoreChain(uint64_t from, uint64_t top, const std::set<uint64_t>& spenders, const std::string& utxo)
    {
        DBReadWriter db("spender search");
        for (uint64_t h = from; h <= top; ++h)
        {
            CBlock block;
            block.set_height(static_cast<int64_t>(h));
            block.set_hash(Stub(h));
            CTxPrevOutput* prev = block.add_txs()->mutable_utxo()->add_vin()->add_prevout();
            prev->set_hash(spenders.count(h) ? utxo : Getsha256hash("other " + std::to_string(h)));
            ASSERT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockHashByBlockHeight(static_cast<unsigned int>(h), block.hash()), DB_SUCCESS);
        }
        ASSERT_EQ(db.TransactionCommit(), 0);
    }

    // RollbackPreviousBlocks on a given network height; the fast-sync height asked for
    // goes to asked.
    static int Search(const std::string& utxo, uint64_t shelf, const std::string& fetched, uint64_t chainHeight,
                      uint64_t& asked)
    {
        return BlockHelper::RollbackPreviousBlocks(utxo, shelf, fetched, chainHeight, [&](uint64_t height) {
            asked = height;
            return true;
        });
    }
};

TEST_F(SpenderSearch, NetworkMustLeadByFiftyAndTheSearchStartsAtTheShelfHeight)
{
    const std::string utxo = Getsha256hash("lost output");
    // Heights 1200..1234 only: the spender sits above the multiple of 100 below the
    // shelf height.
    StoreChain(1200, 1234, {1230}, utxo);
    uint64_t asked = 0;
    EXPECT_EQ(Search(utxo, 1234, "", 1283, asked), -2);
    EXPECT_EQ(asked, 0u);
    EXPECT_EQ(Search(utxo, 1234, "", 1284, asked), 0);
    EXPECT_EQ(asked, 1230u);
    // Without the synchronisation service's fast sync the request fails.
    EXPECT_EQ(BlockHelper::RollbackPreviousBlocks(utxo, 1234, "", 1284, [](uint64_t) { return false; }), -7);
}

TEST_F(SpenderSearch, TheFetchedBlockIsSkipped)
{
    const std::string utxo = Getsha256hash("lost output");
    StoreChain(1, 40, {30}, utxo);
    uint64_t asked = 0;
    EXPECT_EQ(Search(utxo, 40, Stub(30), 90, asked), -6) << "only the fetched block spends it";
    StoreChain(12, 12, {12}, utxo);
    EXPECT_EQ(Search(utxo, 40, Stub(30), 90, asked), 0);
    EXPECT_EQ(asked, 12u);
    EXPECT_EQ(Search(utxo, 45, "", 95, asked), -3) << "height 45 holds no block";
}
