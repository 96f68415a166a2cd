// The invested total per bonus address: thresholds, dirty marks, the first
// "VirtualInvest" output, failures, the opening of another store.
#include <filesystem>

#include "db_fixture.h"
#include "db/bonus_addr_cache.h"
#include "db/db_api.h"
#include "proto/transaction.pb.h"

namespace
{
const std::string kNode = "NodeAddr0000000000000000000000000000000a";
const std::string kInvestor1 = "Investor00000000000000000000000000000001";
const std::string kInvestor2 = "Investor00000000000000000000000000000002";

// Outputs keep the order given, which matters because only the first "VirtualInvest" output of a
// transaction counts.
std::string InvestTx(const std::string& hash, uint64_t time, const std::vector<std::pair<std::string, int64_t>>& outputs)
{
    CTransaction tx;
    tx.set_hash(hash);
    tx.set_time(time);
    tx.set_txtype(4);
    for (const auto& [addr, value] : outputs)
    {
        auto* out = tx.mutable_utxo()->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    return tx.SerializeAsString();
}

// Stores an invest transaction of the investor at kNode, through the accessors.
void Invest(const std::string& investor, const std::string& hash, uint64_t time, int64_t value)
{
    DBReadWriter w;
    // The second output, 1 to the investor, must stay out of the total; the exact amounts expected
    // by the tests would show it.
    ASSERT_EQ(w.SetTransactionByHash(hash, InvestTx(hash, time, {{"VirtualInvest", value}, {investor, 1}})), DB_SUCCESS);
    ASSERT_EQ(w.SetInvestAddrByBonusAddr(kNode, investor), DB_SUCCESS);
    ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(kNode, investor, hash), DB_SUCCESS);
    // A failed ASSERT in this helper leaves only the helper, not the test that called it.
    ASSERT_EQ(w.TransactionCommit(), 0);
}

// getAmount takes its threshold from this height and answers -2 when none is stored.
void SetTop(unsigned int top)
{
    DBReadWriter w;
    ASSERT_EQ(w.SetBlockTop(top), DB_SUCCESS);
    ASSERT_EQ(w.TransactionCommit(), 0);
}

// Rewrites a stored transaction behind the cache's back (no dirty mark).
void RewriteQuietly(const std::string& hash, uint64_t time, int64_t value)
{
    // Neither the investor list nor the output list is touched, so a changed total can only come
    // from reading the transaction again.
    DBReadWriter w;
    ASSERT_EQ(w.SetTransactionByHash(hash, InvestTx(hash, time, {{"VirtualInvest", value}})), DB_SUCCESS);
    ASSERT_EQ(w.TransactionCommit(), 0);
}
}  // namespace

class BonusAddrCacheTest : public StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The singleton outlives a single test. Dropping it before asking for it again gives each
        // test a cache without totals from an earlier store.
        MagicSingleton<BonusAddrCache>::DesInstance();
        _cache = MagicSingleton<BonusAddrCache>::GetInstance();
    }

    std::shared_ptr<BonusAddrCache> _cache;
};

TEST_F(BonusAddrCacheTest, WithoutInvestorsTheTotalIsZeroAndRecomputedEachTime)
{
    SetTop(0);
    // Starts at 99 so that a 0 afterwards proves the call wrote it.
    uint64_t amount = 99;
    EXPECT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 0u);
    EXPECT_EQ(_cache->getTime(kNode), 0u);

    // Written without a dirty mark: found anyway, a total below the threshold is
    // never served from memory.
    {
        DBReadWriter w;
        ASSERT_EQ(w.SetTransactionByHash("h1", InvestTx("h1", 5, {{"VirtualInvest", 300}})), DB_SUCCESS);
        ASSERT_EQ(w.SetInvestAddrByBonusAddr(kNode, kInvestor1), DB_SUCCESS);
        ASSERT_EQ(w.MergeValue("invest_nodeaddr2investaddrutxo_" + kNode + "_" + kInvestor1, "h1"), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    EXPECT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 300u);
}

TEST_F(BonusAddrCacheTest, ThresholdDependsOnTheChainTop)
{
    SetTop(0);
    // 15000000000 alone is below the threshold of 20000000000 that applies at top 0. The
    // 5000000000 of the second investor reaches it exactly, so equality counts as reached.
    Invest(kInvestor1, "h1", 1000, 15000000000);
    Invest(kInvestor2, "h2", 2000, 5000000000);
    uint64_t amount = 0;
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 20000000000u);
    EXPECT_EQ(_cache->getTime(kNode), 2000u);  // the second investment reached 20000000000

    // A recompute would now give 15000000000 + 1. Getting the old 20000000000 back shows that the
    // stored transactions were not read.
    RewriteQuietly("h2", 2000, 1);
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 20000000000u);  // clean and at the threshold: served from memory

    SetTop(1);  // threshold 150000000000: the cached total is below it now
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    // Now the rewritten h2 is read: 15000000000 + 1. This is below both thresholds, so no new time
    // is set.
    EXPECT_EQ(amount, 15000000001u);
    EXPECT_EQ(_cache->getTime(kNode), 2000u);  // not reached this time: kept
}

TEST_F(BonusAddrCacheTest, AnInvestChangeThroughTheAccessorsMarksDirty)
{
    SetTop(5);
    // Exactly the threshold for a top above 0, so the total may be served from memory until
    // something marks it dirty.
    Invest(kInvestor1, "h1", 1000, 150000000000);
    uint64_t amount = 0;
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 150000000000u);
    Invest(kInvestor1, "h2", 3000, 7);
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 150000000007u);
    // The first investment reached the threshold alone, so the later 7 raises the total without
    // moving the time.
    EXPECT_EQ(_cache->getTime(kNode), 1000u);

    DBReadWriter w;
    ASSERT_EQ(w.RemoveBonusAddrInvestAddrUtxoByBonusAddr(kNode, kInvestor1, "h1"), DB_SUCCESS);
    ASSERT_EQ(w.TransactionCommit(), 0);
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    // Only the 7 of h2 is left. Without the dirty mark the old total, above the threshold, would
    // have been served.
    EXPECT_EQ(amount, 7u);
}

TEST_F(BonusAddrCacheTest, ARecomputeBeforeTheCommitDoesNotStick)
{
    SetTop(5);
    Invest(kInvestor1, "h1", 1000, 150000000000);
    uint64_t amount = 0;
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);

    DBReadWriter w;
    // Marks the entry dirty while readers still see the committed list that contains h1.
    ASSERT_EQ(w.RemoveBonusAddrInvestAddrUtxoByBonusAddr(kNode, kInvestor1, "h1"), DB_SUCCESS);
    // Staged, not committed: the recompute sees the old investment.
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 150000000000u);
    // Had the recompute above left the entry clean, its 150000000000 would be at the threshold and
    // would be served from memory after this commit as well.
    ASSERT_EQ(w.TransactionCommit(), 0);
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 0u);
}

TEST_F(BonusAddrCacheTest, OnlyTheFirstVirtualInvestOutputCounts)
{
    SetTop(0);
    DBReadWriter w;
    // The 9 for the investor is skipped, the 40 is taken and the 500 is ignored.
    ASSERT_EQ(w.SetTransactionByHash("h1", InvestTx("h1", 1, {{kInvestor1, 9}, {"VirtualInvest", 40}, {"VirtualInvest", 500}})),
              DB_SUCCESS);
    // A transaction without a "VirtualInvest" output adds 0 and is not an error, so the total
    // stays 40.
    ASSERT_EQ(w.SetTransactionByHash("h2", InvestTx("h2", 2, {{kInvestor1, 9}})), DB_SUCCESS);
    ASSERT_EQ(w.SetInvestAddrByBonusAddr(kNode, kInvestor1), DB_SUCCESS);
    ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(kNode, kInvestor1, "h1"), DB_SUCCESS);
    ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(kNode, kInvestor1, "h2"), DB_SUCCESS);
    ASSERT_EQ(w.TransactionCommit(), 0);
    uint64_t amount = 0;
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 40u);
}

TEST_F(BonusAddrCacheTest, FailuresLeaveTheEntryAsItWas)
{
    // Starts at 5 to show that a failing call also sets the amount to 0.
    uint64_t amount = 5;
    EXPECT_EQ(_cache->getAmount(kNode, amount), -2);  // no chain top
    EXPECT_EQ(amount, 0u);

    SetTop(5);
    {
        DBReadWriter w;
        ASSERT_EQ(w.SetInvestAddrByBonusAddr(kNode, kInvestor1), DB_SUCCESS);
        // The list names a hash for which no transaction is stored, which gives -3.
        ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(kNode, kInvestor1, "missing"), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    EXPECT_EQ(_cache->getAmount(kNode, amount), -3);
    {
        DBReadWriter w;
        // Writes under the transaction's raw key. Three bytes of 0xff are an unfinished protobuf
        // tag, so the record is found but does not parse: -4 in place of -3.
        ASSERT_EQ(w.WriteData("txhs2txraw_missing", "\xff\xff\xff"), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    EXPECT_EQ(_cache->getAmount(kNode, amount), -4);
    RewriteQuietly("missing", 7, 150000000000);
    // Still dirty after the failures: recomputed.
    EXPECT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 150000000000u);
    EXPECT_EQ(_cache->getTime(kNode), 7u);
}

// A change of the investor list alone (the invest outputs listed as they were) changes
// the total: it marks the entry as the output writers do.
TEST_F(BonusAddrCacheTest, AnInvestorListChangeMarksDirty)
{
    struct Case
    {
        const char* name;
        bool add;  // kInvestor2 joins the list (its output listed before); else kInvestor1 leaves it
        // The total expected once the list change is committed.
        uint64_t after;
    };
    // When kInvestor1 leaves, the list is empty and the total is 0, although the output h1 is
    // still listed. When kInvestor2 joins, the total is 150000000000 + 7.
    const Case cases[] = {
        {"an investor leaves the list", false, 0},
        {"an investor whose output was listed joins it", true, 150000000007},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Called by hand to give each case an empty store and a new cache. The directory name
        // comes from the test name and is the same each time, so the old store must be closed and
        // removed first.
        TearDown();
        SetUp();
        SetTop(5);
        Invest(kInvestor1, "h1", 1000, 150000000000);
        {
            DBReadWriter w;
            ASSERT_EQ(w.SetTransactionByHash("h2", InvestTx("h2", 2000, {{"VirtualInvest", 7}})), DB_SUCCESS);
            // kInvestor2 is not in the investor list yet, so this 7 is missing from the first
            // total.
            ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(kNode, kInvestor2, "h2"), DB_SUCCESS);
            ASSERT_EQ(w.TransactionCommit(), 0);
        }
        uint64_t amount = 0;
        ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
        ASSERT_EQ(amount, 150000000000u) << "clean and at the threshold";

        DBReadWriter w;
        // The only change in this transaction is to the investor list, so a new total below must
        // be due to that accessor's mark.
        ASSERT_EQ(c.add ? w.SetInvestAddrByBonusAddr(kNode, kInvestor2) : w.RemoveInvestAddrByBonusAddr(kNode, kInvestor1),
                  DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
        ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
        EXPECT_EQ(amount, c.after);
    }
}

// A total computed from one store is not served for the next one opened.
TEST_F(BonusAddrCacheTest, OpeningAStoreDropsTheTotals)
{
    SetTop(5);
    Invest(kInvestor1, "h1", 1000, 150000000000);
    uint64_t amount = 0;
    ASSERT_EQ(_cache->getAmount(kNode, amount), 0);
    ASSERT_EQ(amount, 150000000000u) << "clean and at the threshold";

    DBDestory();
    const std::filesystem::path other = _dir.string() + "_other";
    std::filesystem::remove_all(other);
    ASSERT_TRUE(DBInit(other.string()));
    // The same height as before keeps the threshold at 150000000000. The old total would still
    // qualify for being served, so a 0 can only mean that it was dropped.
    SetTop(5);
    EXPECT_EQ(_cache->getAmount(kNode, amount), 0);
    EXPECT_EQ(amount, 0u) << "the other store holds no investment";
    EXPECT_EQ(_cache->getTime(kNode), 0u);
    DBDestory();
    std::filesystem::remove_all(other);
    // Opens the fixture's own store again, so TearDown finds the state it finds after the other
    // tests.
    ASSERT_TRUE(DBInit(_dir.string()));
}
