// Sum hashes of 100 heights and check hashes of 1000, checked against digests the
// test computes itself from the block hashes it saved.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/block_sum_hash.h"

using namespace savetest;
using Heights = std::map<uint64_t, std::vector<std::string>>;

namespace
{
// Digests work on two levels: the hashes of one height become one digest, then the list of those
// digests is digested again. Both ends are inclusive, so a full range is 1 to 100 or 101 to 200. A
// height absent from the map makes at() throw, so a gap cannot pass unnoticed.
std::string SumOf(const Heights& heights, uint64_t from, uint64_t to)
{
    std::vector<std::string> perHeight;
    for (uint64_t h = from; h <= to; ++h)
    {
        perHeight.push_back(Digest(heights.at(h)));
    }
    return Digest(perHeight);
}

// Uses EXPECT because ASSERT needs a void function; after a failed read the caller still gets a
// string, and its own comparison then runs on that.
std::string StoredSumHash(uint64_t height)
{
    DBReader reader;
    std::string sum;
    EXPECT_EQ(reader.GetSumHashByHeight(height, sum), DB_SUCCESS) << height;
    return sum;
}
}  // namespace

TEST(SumHashRange, CeilingAndFloorOfAHeight)
{
    struct Case
    {
        uint64_t height, ceiling, floor;
    };
    // A range excludes its floor and includes its ceiling: 100 still belongs to the range ending
    // at 100 and has floor 0, while 101 opens the next one with ceiling 200 and floor 100.
    for (const Case& c : std::vector<Case>{{1, 100, 0}, {99, 100, 0}, {100, 100, 0}, {101, 200, 100},
                                           {200, 200, 100}, {30000, 30000, 29900}, {30001, 30100, 30000}})
    {
        EXPECT_EQ(ca_algorithm::GetSumHashCeilingHeight(c.height), c.ceiling) << c.height;
        EXPECT_EQ(ca_algorithm::GetSumHashFloorHeight(c.height), c.floor) << c.height;
    }
    // Height 0 gets the first ceiling, but its floor is 0 - 100 in unsigned arithmetic, which
    // wraps to UINT64_MAX - 99.
    EXPECT_EQ(ca_algorithm::GetSumHashCeilingHeight(0), 100u);
    EXPECT_EQ(ca_algorithm::GetSumHashFloorHeight(0), UINT64_MAX - 99);
}

TEST(SumHashDigest, SortsJoinsAndDropsTheLastCharacter)
{
    // Sorted, the list joins to "a1b2"; without its last character that is "a1b".
    EXPECT_EQ(ca_algorithm::ListDigest({"b2", "a1"}), Getsha256hash("a1b"));
    EXPECT_EQ(ca_algorithm::ListDigest({}), Getsha256hash(""));
    const std::string x(64, 'c');
    EXPECT_EQ(ca_algorithm::ListDigest({x}), Getsha256hash(x.substr(0, 63)));

    // The per-height digests are sorted again, so the order of the heights does not count.
    std::string forward, swapped;
    ca_algorithm::SumHeightsHash({{1, {"aa"}}, {2, {"bb"}}}, forward);
    ca_algorithm::SumHeightsHash({{1, {"bb"}}, {2, {"aa"}}}, swapped);
    EXPECT_EQ(forward, swapped);
    // One digest per height, then one over both, which is the same nesting that SumOf uses.
    EXPECT_EQ(forward, Digest({Digest({"aa"}), Digest({"bb"})}));
}

// Mirrors the saved chain in memory so that expected sums never come from the store. Blocks must
// go through Save of this class, or the mirror and the store drift apart.
class SumHashChain : public ::testing::Test
{
protected:
    SaveChain _chain;
    Heights _heights;
    // Holds the latest block saved at each height, so a fork block replaces its sibling here,
    // while _heights keeps the hashes of both.
    std::map<uint64_t, CBlock> _blocks;

    void Save(const CBlock& block)
    {
        ASSERT_EQ(_chain.Save(block), 0);
        _heights[block.height()].push_back(block.hash());
        _blocks[block.height()] = block;
    }
    void GrowTo(uint64_t height)
    {
        while (static_cast<uint64_t>(_chain.Tip().height()) < height)
        {
            // The time moves with the height, so successive blocks of the chain get rising times.
            Save(_chain.MakeBlock({}, kBlockTime + _chain.Tip().height() + 1));
        }
    }
};

TEST_F(SumHashChain, SavingKeepsTheSumHashOfEachCompleteRange)
{
    GrowTo(150);
    EXPECT_EQ(StoredSumHash(100), SumOf(_heights, 1, 100));
    {
        DBReader reader;
        std::string none;
        EXPECT_EQ(reader.GetSumHashByHeight(200, none), DB_NOT_FOUND) << "the range of 150 is not complete";
    }
    GrowTo(250);
    const std::string before = StoredSumHash(200);
    EXPECT_EQ(before, SumOf(_heights, 101, 200));

    // A fork block inside a passed range rewrites that range's sum hash.
    Save(_chain.MakeBlock({}, kBlockTime + 999, &_blocks.at(149)));
    // The parent at 149 puts the fork block at height 150, beside the block already there.
    EXPECT_EQ(_heights.at(150).size(), 2u);
    EXPECT_NE(StoredSumHash(200), before);
    EXPECT_EQ(StoredSumHash(200), SumOf(_heights, 101, 200));

    // The order in which the fork hashes are stored does not count.
    {
        DBReadWriter db;
        ASSERT_EQ(db.WriteData("blkht2blkhs_150", JoinListValue({_heights[150][1], _heights[150][0]})), DB_SUCCESS);
        std::string swapped;
        // The end is exclusive here: 101 and 201 cover the same heights as SumOf with 101 and 200.
        ASSERT_TRUE(ca_algorithm::CalculateHeightSumHash(101, 201, db, swapped));
        EXPECT_EQ(swapped, SumOf(_heights, 101, 200));
    }

    // Rebuilding after a deletion: the end is the smaller of the top and the ceiling + 1.
    DBReadWriter db;
    std::string out;
    // With top 150 the end is min(150, 201) = 150, exclusive, so heights 101 to 149 are summed.
    // With top 250 below it is 201, and the whole range counts again.
    ASSERT_EQ(ca_algorithm::RecalculateCalcHeightsSumHash(150, 200, out, 150, db), 0);
    EXPECT_EQ(out, SumOf(_heights, 101, 149));
    std::string stored;
    // The recalculation also writes its result under the ceiling. It is read through the same db
    // object because nothing has been committed.
    ASSERT_EQ(db.GetSumHashByHeight(200, stored), DB_SUCCESS);
    EXPECT_EQ(stored, out);
    ASSERT_EQ(ca_algorithm::RecalculateCalcHeightsSumHash(250, 200, out, 150, db), 0);
    EXPECT_EQ(out, SumOf(_heights, 101, 200));

    // A range with a height that has no stored list cannot be summed.
    std::string untouched = "kept";
    // The lists end at height 250, so the walk over 240 to 259 fails part way; the output string
    // must keep its old value even then.
    EXPECT_FALSE(ca_algorithm::CalculateHeightSumHash(240, 260, db, untouched));
    EXPECT_EQ(untouched, "kept");
    EXPECT_EQ(ca_algorithm::RecalculateCalcHeightsSumHash(300, 300, out, 250, db), -1);
}

TEST_F(SumHashChain, CheckHashOfAThousandChainsToTheOneBefore)
{
    GrowTo(1000);
    std::vector<std::string> sums;
    for (uint64_t h = 100; h <= 1000; h += 100)
    {
        EXPECT_EQ(StoredSumHash(h), SumOf(_heights, h - 99, h));
        sums.push_back(SumOf(_heights, h - 99, h));
    }
    DBReadWriter db;
    std::string check;
    ASSERT_EQ(ca_algorithm::Calc1000HeightsSumHash(1000, db, check), 0);
    EXPECT_EQ(check, Digest(sums));
    std::string sameThousand;
    // Any height from 1000 to 1999 answers for the thousand that ends at 1000.
    ASSERT_EQ(ca_algorithm::Calc1000HeightsSumHash(1999, db, sameThousand), 0);
    EXPECT_EQ(sameThousand, check);

    std::string untouched;
    // Below the first full thousand there is nothing to compute, which counts as success and
    // leaves the output alone.
    EXPECT_EQ(ca_algorithm::Calc1000HeightsSumHash(999, db, untouched), 0);
    EXPECT_EQ(untouched, "");
    // The calculation only returns its result. The check hash of 1000 has to be stored separately
    // before the next thousand can build on it.
    EXPECT_EQ(ca_algorithm::Calc1000HeightsSumHash(2000, db, untouched), -1) << "no check hash stored at 1000";
    EXPECT_EQ(untouched, "");

    // The second thousand covers the check hash of the first and its own ten sums.
    ASSERT_EQ(db.SetCheckBlockHashsByBlockHeight(1000, check), DB_SUCCESS);
    std::vector<std::string> second = {check};
    for (uint64_t h = 1100; h <= 2000; h += 100)
    {
        // Runs before each sum is added, so the answer stays -2 with zero to nine of the ten sums
        // present.
        EXPECT_EQ(ca_algorithm::Calc1000HeightsSumHash(2000, db, untouched), -2);
        // Sums written directly for heights above the chain's top of 1000 show that the step reads
        // stored sums and not the block lists.
        const std::string sum = Getsha256hash("sum " + std::to_string(h));
        ASSERT_EQ(db.SetSumHashByHeight(h, sum), DB_SUCCESS);
        second.push_back(sum);
    }
    ASSERT_EQ(ca_algorithm::Calc1000HeightsSumHash(2000, db, untouched), 0);
    EXPECT_EQ(untouched, Digest(second));
}
