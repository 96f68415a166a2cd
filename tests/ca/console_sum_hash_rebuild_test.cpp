/*
 * Rebuilds the sum hashes stored at every hundredth height and checks how the work is split,
 * printed and committed. Plans are tested as plain ranges; the other cases write a chain into a
 * fresh store, run ComputeHash with a chosen thread number and read back what was committed.
 * Expected sums are calculated from the same store.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "../db/db_fixture.h"
#include "ca/block_sum_hash.h"
#include "ca/console_sum_hash_rebuild.h"

namespace
{
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

Ranges Plan(uint64_t top, unsigned threads)
{
    Ranges out;
    for (const auto& r : PlanSumHashRebuild(top, threads))
    {
        out.emplace_back(r.first, r.last);
    }
    return out;
}

// A store with one block hash at every height 0 ... top except the `gaps`.
class RebuildTest : public StoreTest
{
protected:
    // Blocks and top are committed together, because Stored and Expected read through readers of
    // their own. A height in gaps stays below the top but has no hash.
    void Chain(unsigned top, const std::set<unsigned>& gaps = {})
    {
        DBReadWriter w("rebuild test");
        for (unsigned h = 0; h <= top; ++h)
        {
            if (gaps.count(h) == 0)
            {
                ASSERT_EQ(w.SetBlockHashByBlockHeight(h, "block" + std::to_string(h)), DB_SUCCESS);
            }
        }
        ASSERT_EQ(w.SetBlockTop(top), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }

    static std::optional<std::string> Stored(uint64_t height)
    {
        DBReader reader;
        std::string sum;
        if (reader.GetSumHashByHeight(height, sum) != DB_SUCCESS)
        {
            return std::nullopt;
        }
        return sum;
    }

    // The end height is excluded: the sum kept at 100 covers heights 1 to 100 and is asked for as
    // 1, 101.
    static std::string Expected(uint64_t start, uint64_t end)
    {
        DBReader reader;
        std::string sum;
        EXPECT_TRUE(ca_algorithm::CalculateHeightSumHash(start, end, reader, sum));
        return sum;
    }
};
}  // namespace

TEST(SumHashRebuildPlan, WorkersAndTheirRanges)
{
    // Hundreds are shared evenly and the last worker takes the remainder: top 1000 holds ten, so
    // three workers get 3, 3 and 4. Surplus threads are dropped, as with 16 threads for one
    // hundred.
    const std::tuple<uint64_t, unsigned, Ranges> cases[] = {
        {200, 2, {{100, 100}, {200, 200}}},
        {200, 1, {{100, 200}}},
        {200, 0, {{100, 100}, {200, 200}}},  // unknown: 4, cut to the two ranges
        {500, 4, {{100, 100}, {200, 200}, {300, 300}, {400, 500}}},
        {1000, 3, {{100, 300}, {400, 600}, {700, 1000}}},
        {100, 16, {{100, 100}}},
        {0, 8, {}},
    };
    for (const auto& [top, threads, ranges] : cases)
    {
        EXPECT_EQ(Plan(top, threads), ranges) << top << " " << threads;
    }
}

TEST_F(RebuildTest, TopRoundedAndEveryRangeStored)
{
    for (const unsigned threads : {2u, 1u})
    {
        // Each thread number gets a fresh store; otherwise sums from the first pass could satisfy
        // the second.
        TearDown();
        SetUp();
        Chain(250);
        std::ostringstream out;
        EXPECT_EQ(ComputeHash(out, threads), 0);
        EXPECT_EQ(out.str(), threads == 2 ? "top = 200\nstart = 100, end = 100\nstart = 200, end = 200\n"
                                            "ComputeHash success!!\n"
                                          : "top = 200\nstart = 100, end = 200\nComputeHash success!!\n");
        EXPECT_EQ(Stored(100), Expected(1, 101)) << threads;
        EXPECT_EQ(Stored(200), Expected(101, 201)) << threads;
        EXPECT_EQ(Stored(300), std::nullopt);
    }
}

TEST_F(RebuildTest, FailingWorkerLeavesItsRangeUncommittedAndOthersCommit)
{
    // Each of the two workers gets two hundreds. Block 150 belongs to the sum for 200, so the
    // first worker has already done 100 when it fails.
    Chain(400, {150});
    std::ostringstream out;
    EXPECT_EQ(ComputeHash(out, 2), kRebuildSumHashFailed);
    EXPECT_EQ(out.str(), "top = 400\nstart = 100, end = 200\nstart = 300, end = 400\nComputeHash failed!! ret: -3\n");
    EXPECT_EQ(Stored(100), std::nullopt);  // computed before the failing height, rolled back
    EXPECT_EQ(Stored(200), std::nullopt);
    EXPECT_EQ(Stored(300), Expected(201, 301));
    EXPECT_EQ(Stored(400), Expected(301, 401));
}

TEST_F(RebuildTest, ShortOrMissingChain)
{
    // A top of 99 rounds down to 0 and leaves no range: the call succeeds, yet prints no success
    // line.
    Chain(99);
    std::ostringstream out;
    EXPECT_EQ(ComputeHash(out, 4), 0);
    EXPECT_EQ(out.str(), "top = 0\n");

    TearDown();
    SetUp();
    std::ostringstream none;
    EXPECT_EQ(ComputeHash(none, 4), kRebuildNoTop);
    EXPECT_EQ(none.str(), "");
}
