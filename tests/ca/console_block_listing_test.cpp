// The block listings over the fed query chain (heights 0 to 4, two blocks at 4):
// golden texts of the five members with and without the previous-hash marks, the
// contract mark, the count bound and the range checks.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/console_block_listing.h"
#include "query_fixture.h"

namespace
{
using querytest::QueryChain;

const std::string kHead = "top:\n--------------\n";
const std::string kTail = "--------------\n";

std::string Short(const std::string& hash)
{
    return hash.substr(0, 6);
}

class Listing : public QueryChain
{
protected:
    void SetUp() override
    {
        QueryChain::SetUp();
        DBReader reader;
        std::vector<std::string> hashes;
        ASSERT_EQ(reader.GetBlockHashsByBlockHeight(0, hashes), DB_SUCCESS);
        ASSERT_EQ(hashes.size(), 1u);
        std::string raw;
        ASSERT_EQ(reader.GetBlockByBlockHash(hashes[0], raw), DB_SUCCESS);
        ASSERT_TRUE(_genesis.ParseFromString(raw));
        // The two blocks of height 4 in ascending order of their hash texts.
        _at4 = {_b4, _b4early};
        std::sort(_at4.begin(), _at4.end(), [](const CBlock& a, const CBlock& b) { return a.hash() < b.hash(); });
    }

    // One entry of the one-line members.
    static std::string Entry(const CBlock& b, bool flag, const std::string& mark = "")
    {
        return Short(b.hash()) + mark + (flag ? "(" + Short(b.prevhash()) + ")" : "") + " ";
    }

    // The line of a height in the one-line members, heights from `from` down to `to`.
    std::string Lines(int from, int to, bool flag) const
    {
        std::string text;
        for (int h = from; h >= to; --h)
        {
            text += std::to_string(h) + "\t";
            for (const CBlock& b : At(h))
            {
                text += Entry(b, flag);
            }
            text += "\n";
        }
        return text;
    }

    std::vector<CBlock> At(int h) const
    {
        switch (h)
        {
            case 0:
                return {_genesis};
            case 1:
                return {_b1};
            case 2:
                return {_b2};
            case 3:
                return {_b3};
            default:
                return _at4;
        }
    }

    CBlock _genesis;
    std::vector<CBlock> _at4;
};
}  // namespace

TEST_F(Listing, GoldenTextsOfTheFiveMembers)
{
    // The fixture's two blocks at height 4 really sort differently from their times.
    ASSERT_NE(_at4[0].hash(), _at4[1].hash());
    for (const bool flag : {false, true})
    {
        SCOPED_TRACE(flag ? "with previous hashes" : "plain");
        EXPECT_EQ(PrintBlocks(100, flag), kHead + Lines(4, 0, flag) + kTail);
        EXPECT_EQ(PrintContractBlocks(100, flag), kHead + Lines(4, 0, flag) + kTail);
        EXPECT_EQ(PrintRangeBlocks(3, 2, flag), kHead + Lines(3, 2, flag) + kTail);
        EXPECT_EQ(PrintRangeContractBlocks(4, 1, flag), kHead + Lines(4, 4, flag) + kTail);
        std::string hashes = kHead;
        for (int h : {4, 3})
        {
            hashes += std::to_string(h) + "\n";
            for (const CBlock& b : At(h))
            {
                hashes += b.hash() + (flag ? "(" + Short(b.prevhash()) + ")" : "") + " \n";
            }
            hashes += "\n";
        }
        EXPECT_EQ(PrintBlocksHash(2, flag), hashes + kTail);
    }
    EXPECT_EQ(PrintRangeBlocks(0, 1, true),
              kHead + "0\t" + Short(_genesis.hash()) + "(" + Short(_genesis.prevhash()) + ") \n" + kTail);
}

TEST_F(Listing, CountsAreBoundedAndARangeReachesHeightZero)
{
    struct Row
    {
        int start;
        int count;
        int lowest;
    };
    // A count above the start height still lists height 0; 0 or less is the bound.
    const std::vector<Row> rows = {{3, 100, 0}, {3, 0, 0}, {3, -5, 0}, {3, 1, 3}, {0, 100, 0}, {4, 2, 3}};
    for (const auto& row : rows)
    {
        EXPECT_EQ(PrintRangeContractBlocks(row.start, row.count, false),
                  kHead + Lines(row.start, row.lowest, false) + kTail)
            << row.start << " " << row.count;
    }
    EXPECT_EQ(BlockListingCount(0), kBlockListingMaxHeights);
    EXPECT_EQ(BlockListingCount(-1), kBlockListingMaxHeights);
    EXPECT_EQ(BlockListingCount(kBlockListingMaxHeights + 1), kBlockListingMaxHeights);
    EXPECT_EQ(BlockListingCount(7), 7);
    EXPECT_EQ(PrintBlocks(1, false), kHead + Lines(4, 4, false) + kTail);
    EXPECT_EQ(PrintBlocks(-5, false), kHead + Lines(4, 0, false) + kTail);
}

TEST_F(Listing, RangeOutsideTheChainAnswersTheTop)
{
    for (const int start : {5, -1, 1000000})
    {
        EXPECT_EQ(PrintRangeContractBlocks(start, 3, true), kHead + "height error,Current height 4") << start;
        EXPECT_EQ(PrintRangeBlocks(start, 3, false), kHead + "height error,Current height 4") << start;
    }
}

TEST_F(Listing, ContractMarkAndEmptyHeights)
{
    // Beside the save path: at height 5 a block whose first transaction deploys a
    // contract, and one whose contract call is its second transaction; height 6 holds
    // no block but is the top. The second block has no previous hash: "(" then ")".
    CBlock deploy;
    deploy.set_hash(std::string(64, 'a'));
    deploy.set_prevhash(_b4.hash());
    deploy.add_txs()->set_txtype(global::ca::kTxTypeDeployContract);
    CBlock late;
    late.set_hash(std::string(64, 'b'));
    late.add_txs()->set_txtype(global::ca::kTxTypeTx);
    late.add_txs()->set_txtype(global::ca::kTxTypeCallContract);
    Write([&](DBReadWriter& w) {
        for (const CBlock* b : {&deploy, &late})
        {
            ASSERT_EQ(w.SetBlockHashByBlockHeight(5, b->hash()), DB_SUCCESS);
            ASSERT_EQ(w.SetBlockByBlockHash(b->hash(), b->SerializeAsString()), DB_SUCCESS);
        }
        ASSERT_EQ(w.SetBlockTop(6), DB_SUCCESS);
    });
    const std::string prev = "(" + Short(_b4.hash()) + ")";
    EXPECT_EQ(PrintContractBlocks(2, true), kHead + "6\t\n5\taaaaaa(c)" + prev + " bbbbbb() \n" + kTail);
    EXPECT_EQ(PrintRangeContractBlocks(5, 1, false), kHead + "5\taaaaaa(c) bbbbbb \n" + kTail);
    // The members without the mark never show it.
    EXPECT_EQ(PrintBlocks(2, false), kHead + "6\t\n5\taaaaaa bbbbbb \n" + kTail);
    EXPECT_EQ(PrintBlocksHash(1, false), kHead + "6\n\n" + kTail);
}
