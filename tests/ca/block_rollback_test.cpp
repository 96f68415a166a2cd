// Rolling stored blocks back: random chains of every non-contract kind rolled back
// to a lower height leave the store of the shorter chain, with the overlay the bytes
// of writing straight into the transaction; a failure half-way keeps
// the committed batches; the removed blocks reach the block callback lowest first.
#include <gtest/gtest.h>

#include "ca/block_delete.h"
#include "ca/block_rollback.h"
#include "db/store_overlay.h"
#include "rollback_fixture.h"

using namespace savetest;
using namespace rollbacktest;

namespace
{
std::vector<std::string> Hashes(const std::vector<CBlock>& blocks, size_t from, size_t to)
{
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i)
    {
        out.push_back(blocks[i].hash());
    }
    return out;
}

// Saves `count` blocks of one transfer each from `from`, block i spending only the
// change of block i-1; blocks[i] is at height i + 1.
std::vector<CBlock> TransferChain(SaveChain& chain, size_t count, const std::string& from, const std::string& to)
{
    std::vector<CBlock> blocks;
    for (size_t i = 0; i < count; ++i)
    {
        txtest::TxDraft d = chain.Spending(from, gca::kTxTypeTx);
        d.time = kBlockTime + i * 1000000;
        d.vouts = {{to, kCoin}, {from, Balance(from) - 2 * kCoin}};
        blocks.push_back(chain.MakeBlock({txtest::Finish(d)}, d.time + 1000));
        EXPECT_EQ(chain.Save(blocks.back()), 0) << i;
    }
    return blocks;
}
}  // namespace

// Saving 1..n and rolling back to k leaves the store of saving 1..k (folded as
// Folded documents); saving k+1..n again leaves the store of saving 1..n. Even
// seeds roll back by height, odd ones by the hash of block k+1.
TEST(RollbackProperty, RollingBackToAHeightLeavesTheStoreOfTheShorterChain)
{
    std::map<uint32_t, size_t> kinds;
    for (uint32_t seed = 1; seed <= 6; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SaveChain chain;
        PushRecorder pushed;
        RandomChain random(chain, seed);
        std::mt19937 rng(seed * 7919);
        const size_t n = 8 + rng() % 10;
        const size_t k1 = 1 + rng() % (n - 1);
        const size_t k2 = rng() % k1;

        std::map<size_t, Dump> dumps;
        std::vector<CBlock> blocks;
        dumps[0] = chain.DumpAll();
        for (size_t h = 1; h <= n; ++h)
        {
            // Seven hours apart: the chain spans several days.
            blocks.push_back(random.Next(kBlockTime + h * 7 * 3600 * 1000000ULL));
            ASSERT_EQ(chain.Save(blocks.back()), 0) << "height " << h;
            if (h == k1 || h == k2 || h == n)
            {
                dumps[h] = chain.DumpAll();
            }
        }

        const int first = seed % 2 == 0 ? ca_algorithm::RollBackToHeight(k1)
                                         : ca_algorithm::RollBackByHash(blocks[k1].hash());
        ASSERT_EQ(first, 0);
        EXPECT_EQ(Top(), k1);
        EXPECT_EQ(DescribeDifference(Folded(chain.DumpAll()), Folded(dumps[k1])), "") << "back to " << k1;
        EXPECT_EQ(pushed.Take(), Hashes(blocks, k1, n)) << "lowest first";

        ASSERT_EQ(ca_algorithm::RollBackToHeight(k2), 0);
        EXPECT_EQ(DescribeDifference(Folded(chain.DumpAll()), Folded(dumps[k2])), "") << "back to " << k2;
        EXPECT_EQ(pushed.Take(), Hashes(blocks, k2, k1));

        // The given-back outputs are spendable by the same blocks again.
        for (size_t h = k2 + 1; h <= n; ++h)
        {
            ASSERT_EQ(chain.Save(blocks[h - 1]), 0) << "again " << h;
        }
        EXPECT_EQ(DescribeDifference(Folded(chain.DumpAll()), Folded(dumps[n])), "") << "saved again";
        for (const auto& [kind, count] : random.Kinds())
        {
            kinds[kind] += count;
        }
    }
    for (uint32_t kind : {gca::kTxTypeTx, gca::kTxTypeStake, gca::kTxTypeUnstake, gca::kTxTypeInvest,
                          gca::kTxTypeDisinvest, gca::kTxTypeBonus, gca::kTxTypeDeclaration})
    {
        EXPECT_GT(kinds[kind], 0u) << "no transaction of kind " << kind;
    }
}

namespace
{
// Every height's store of one chain saved block by block, then rolled back one
// height at a time: saved[h] after saving blocks 1..h, rolled[h] after rolling back
// to h from above.
struct HeightDumps
{
    std::map<size_t, Dump> saved;
    std::map<size_t, Dump> rolled;
};

HeightDumps SaveAndRollBack(SaveChain& chain, const std::vector<CBlock>& blocks)
{
    PushRecorder pushed;
    HeightDumps dumps;
    dumps.saved[0] = chain.DumpAll();
    for (size_t h = 1; h <= blocks.size(); ++h)
    {
        EXPECT_EQ(chain.Save(blocks[h - 1]), 0) << "height " << h;
        dumps.saved[h] = chain.DumpAll();
    }
    for (size_t h = blocks.size(); h-- > 0;)
    {
        EXPECT_EQ(ca_algorithm::RollBackToHeight(h), 0) << "back to " << h;
        dumps.rolled[h] = chain.DumpAll();
    }
    return dumps;
}

// Writes go straight into the transaction for the life of the object.
class OverlayBypass
{
public:
    OverlayBypass() { SetStoreOverlayBypass(true); }
    ~OverlayBypass() { SetStoreOverlayBypass(false); }
    OverlayBypass(const OverlayBypass&) = delete;
    OverlayBypass& operator=(const OverlayBypass&) = delete;
};
}  // namespace

// The same random chains (every non-contract kind) saved and rolled back height by
// height with the overlay and without it: every store is equal byte for byte, and
// rolling back to each height leaves the store of saving up to that height.
TEST(RollbackProperty, TheOverlayLeavesTheBytesOfDirectWritesAtEveryHeight)
{
    std::map<uint32_t, size_t> kinds;
    for (uint32_t seed = 11; seed <= 13; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<CBlock> blocks;
        HeightDumps direct;
        {
            OverlayBypass bypass;
            SaveChain chain;
            RandomChain random(chain, seed);
            const size_t n = 8 + seed % 5;
            for (size_t h = 1; h <= n; ++h)
            {
                blocks.push_back(random.Next(kBlockTime + h * 7 * 3600 * 1000000ULL));
                ASSERT_EQ(chain.Save(blocks.back()), 0) << "height " << h;
            }
            for (const auto& [kind, count] : random.Kinds())
            {
                kinds[kind] += count;
            }
        }
        {
            OverlayBypass bypass;
            SaveChain chain;
            direct = SaveAndRollBack(chain, blocks);
        }
        SaveChain chain;
        const HeightDumps gathered = SaveAndRollBack(chain, blocks);
        for (size_t h = 0; h <= blocks.size(); ++h)
        {
            EXPECT_EQ(DescribeDifference(gathered.saved.at(h), direct.saved.at(h)), "") << "saved up to " << h;
            if (h < blocks.size())
            {
                EXPECT_EQ(DescribeDifference(gathered.rolled.at(h), direct.rolled.at(h)), "") << "back to " << h;
                EXPECT_EQ(DescribeDifference(Folded(gathered.rolled.at(h)), Folded(gathered.saved.at(h))), "")
                    << "back to " << h;
            }
        }
    }
    for (uint32_t kind : {gca::kTxTypeTx, gca::kTxTypeStake, gca::kTxTypeUnstake, gca::kTxTypeInvest,
                          gca::kTxTypeDisinvest, gca::kTxTypeBonus, gca::kTxTypeDeclaration})
    {
        EXPECT_GT(kinds[kind], 0u) << "no transaction of kind " << kind;
    }
}

// 25 deletions, the 23rd failing: the first two batches stay committed, the third
// is discarded, the public operation answers the deletion code - 200, and the blocks
// of the committed batches are pushed (lowest first).
TEST(RollbackBatches, FailureInTheThirdBatchKeepsTheFirstTwoAndPushesTheirBlocks)
{
    SaveChain chain;
    PushRecorder pushed;
    const std::string from = chain.Accounts().Node(0);
    std::vector<CBlock> blocks = TransferChain(chain, 6, from, chain.Accounts().Node(1));
    const Dump atSix = chain.DumpAll();
    const std::vector<CBlock> more = TransferChain(chain, 20, from, chain.Accounts().Node(1));
    blocks.insert(blocks.end(), more.begin(), more.end());
    ASSERT_EQ(Top(), 26u);

    // Deleting height 4 gives back the change of block 3, whose record no longer parses.
    const std::string key = db_key::kTxHash2TxRaw + blocks[2].txs(0).hash();
    std::string original;
    {
        DBReader reader;
        ASSERT_EQ(reader.ReadData(key, original), DB_SUCCESS);
    }
    auto writeRecord = [&](const std::string& value) {
        DBReadWriter db("tamper");
        ASSERT_EQ(db.WriteData(key, value), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), 0);
    };
    writeRecord("\xff\xff");

    EXPECT_EQ(ca_algorithm::RollBackToHeight(1), -58 - 200);
    EXPECT_EQ(Top(), 6u);
    EXPECT_EQ(pushed.Take(), Hashes(blocks, 6, 26));
    writeRecord(original);
    EXPECT_EQ(DescribeDifference(Folded(chain.DumpAll()), Folded(atSix)), "");
}

TEST(RollbackBatches, TenAndTwentyDeletionsCommitInsideTheLoop)
{
    for (size_t count : {10u, 20u})
    {
        SaveChain chain;
        PushRecorder pushed;
        const Dump start = chain.DumpAll();
        const auto blocks = TransferChain(chain, count, chain.Accounts().Node(0), chain.Accounts().Node(1));
        ca_algorithm::RollbackSet set;
        for (const auto& block : blocks)
        {
            set.emplace(block.height(), block.hash());
        }
        std::vector<std::string> committed;
        EXPECT_EQ(ca_algorithm::RollBackBlock(set, committed), 0);
        EXPECT_EQ(committed.size(), count);
        EXPECT_EQ(Top(), 0u);
        EXPECT_EQ(DescribeDifference(Folded(chain.DumpAll()), Folded(start)), "") << count;
        EXPECT_TRUE(pushed.Take().empty()) << "the set alone pushes nothing";
    }
}

// A block deleted by an earlier batch counts as deleted: the rest of the set is
// still deleted and committed.
TEST(RollbackBatches, ABlockDeletedByAnEarlierBatchIsSkipped)
{
    SaveChain chain;
    const auto blocks = TransferChain(chain, 12, chain.Accounts().Node(0), chain.Accounts().Node(1));
    ca_algorithm::RollbackSet set;
    for (size_t i = 1; i < blocks.size(); ++i)
    {
        set.emplace(blocks[i].height(), blocks[i].hash());
    }
    // Visited last, after the first batch deleted it.
    set.emplace(1, blocks.back().hash());
    std::vector<std::string> committed;
    EXPECT_EQ(ca_algorithm::RollBackBlock(set, committed), 0);
    EXPECT_EQ(Top(), 1u);
    EXPECT_EQ(committed.size(), 11u);
    DBReader reader;
    std::string raw;
    EXPECT_EQ(reader.GetBlockByBlockHash(blocks[1].hash(), raw), DB_NOT_FOUND) << "the second batch was committed";
}

TEST(RollbackDrivers, NothingToDoAnswersZero)
{
    SaveChain chain;
    PushRecorder pushed;
    TransferChain(chain, 3, chain.Accounts().Node(0), chain.Accounts().Node(1));
    const Dump before = chain.DumpAll();

    EXPECT_EQ(ca_algorithm::RollBackByHash(Getsha256hash("not stored")), 0);
    EXPECT_EQ(ca_algorithm::RollBackToHeight(3), 0);
    EXPECT_EQ(ca_algorithm::RollBackToHeight(7), 0);
    EXPECT_EQ(DescribeDifference(chain.DumpAll(), before), "");
    EXPECT_TRUE(pushed.Take().empty());
}

// The genesis block is never deleted: by hash the rollback refuses before deleting
// anything, and a deletion of it refuses before writing.
TEST(RollbackDrivers, GenesisBlockIsNeverDeleted)
{
    SaveChain chain;
    PushRecorder pushed;
    TransferChain(chain, 2, chain.Accounts().Node(0), chain.Accounts().Node(1));
    const Dump before = chain.DumpAll();
    EXPECT_EQ(ca_algorithm::RollBackByHash(chain.Genesis().hash()), -11);
    {
        DBReadWriter db("genesis");
        EXPECT_EQ(ca_algorithm::DeleteBlock(db, chain.Genesis().hash()), -91);
        EXPECT_EQ(db.TransactionCommit(), 0);
    }
    EXPECT_EQ(DescribeDifference(chain.DumpAll(), before), "");
    EXPECT_TRUE(pushed.Take().empty());
}

// By hash: at a height of two blocks only the dependent one is taken and the walk
// goes on judging; from a height holding one dependent block, every block above.
TEST(RollbackDrivers, ByHashTakesTheDependentBlocks)
{
    SaveChain chain;
    PushRecorder pushed;
    const std::string a = chain.Accounts().Node(0), b = chain.Accounts().Node(1), c = chain.Accounts().Node(2);
    auto pay = [&](const std::string& from, uint64_t time) {
        txtest::TxDraft d = chain.Spending(from, gca::kTxTypeTx);
        d.time = time;
        d.vouts = {{from, Balance(from) - kCoin}};
        return txtest::Finish(d);
    };
    const CBlock one = chain.MakeBlock({pay(a, kBlockTime)}, kBlockTime + 10);
    ASSERT_EQ(chain.Save(one), 0);
    // Height 2: x, and a sibling y spending nothing of x.
    const CBlock x = chain.MakeBlock({pay(b, kBlockTime + 20)}, kBlockTime + 30);
    const CBlock y = chain.MakeBlock({pay(c, kBlockTime + 40)}, kBlockTime + 50, &one);
    ASSERT_EQ(chain.Save(x), 0);
    ASSERT_EQ(chain.Save(y), 0);
    // Height 3: on y, spending x's output (dependent), and on y spending nothing.
    const CBlock spendsX = chain.MakeBlock({pay(b, kBlockTime + 60)}, kBlockTime + 70, &y);
    const CBlock onY = chain.MakeBlock({pay(a, kBlockTime + 80)}, kBlockTime + 90, &y);
    ASSERT_EQ(chain.Save(spendsX), 0);
    ASSERT_EQ(chain.Save(onY), 0);
    // Height 4: one block, on onY: not dependent, the walk goes on to the top.
    const CBlock four = chain.MakeBlock({pay(c, kBlockTime + 100)}, kBlockTime + 110, &onY);
    ASSERT_EQ(chain.Save(four), 0);

    EXPECT_EQ(ca_algorithm::RollBackByHash(x.hash()), 0);
    EXPECT_EQ(pushed.Take(), (std::vector<std::string>{x.hash(), spendsX.hash()}));
    DBReader reader;
    std::string raw;
    for (const CBlock* kept : {&one, &y, &onY, &four})
    {
        EXPECT_EQ(reader.GetBlockByBlockHash(kept->hash(), raw), DB_SUCCESS) << kept->height();
    }
    EXPECT_EQ(Top(), 4u);

    // y is alone at height 2 now: everything above goes with it.
    EXPECT_EQ(ca_algorithm::RollBackByHash(y.hash()), 0);
    EXPECT_EQ(pushed.Take(), (std::vector<std::string>{y.hash(), onY.hash(), four.hash()}));
    EXPECT_EQ(Top(), 1u);
}
