// The record of transactions this node issued and dropped, and what a drop releases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/double_spend_cache.h"
#include "ca/tx_drop_record.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
constexpr uint64_t kT = 1'750'000'000'000'000ULL;

CTransaction Owned(const std::string& owner, uint64_t time, const std::string& hash)
{
    CTransaction tx;
    tx.set_time(time);
    tx.set_hash(hash);
    tx.mutable_utxo()->add_owner(owner);
    return tx;
}
}  // namespace

TEST(TxDropRecord, KeepsTheNewestDropsUpToItsBound)
{
    TxDropRecord record(3);
    record.Add("a", -8, kT);
    record.Add("b", -105, kT + 1);
    record.Add("c", -15, kT + 2);
    // "a" dropped again: one entry, the newer code, and it is now the youngest.
    record.Add("a", -11, kT + 3);
    EXPECT_EQ(record.Size(), 3u);
    record.Add("d", -5, kT + 4);  // the oldest, "b", leaves

    struct Case
    {
        const char* hash;
        bool kept;
        int32_t code;
        uint64_t time;
    };
    const std::vector<Case> cases = {
        {"a", true, -11, kT + 3}, {"b", false, 0, 0}, {"c", true, -15, kT + 2}, {"d", true, -5, kT + 4}};
    for (const auto& c : cases)
    {
        TxDrop drop;
        ASSERT_EQ(record.Find(c.hash, drop), c.kept) << c.hash;
        if (c.kept)
        {
            EXPECT_EQ(drop.hash, c.hash);
            EXPECT_EQ(drop.code, c.code) << c.hash;
            EXPECT_EQ(drop.time, c.time) << c.hash;
        }
    }
    EXPECT_EQ(record.Size(), 3u);

    // A hash pooled again is forgotten; its place is free for the next drop.
    record.Forget("c");
    record.Forget("never dropped");
    TxDrop drop;
    EXPECT_FALSE(record.Find("c", drop));
    record.Add("e", -1, kT + 5);
    EXPECT_TRUE(record.Find("a", drop));
    EXPECT_TRUE(record.Find("d", drop));
    EXPECT_EQ(record.Size(), 3u);
    EXPECT_EQ(DropText(TxDrop{"ab12", -105, 0}), "transaction dropped: hash ab12 code -105");
}

// The count is of drops made, not of drops kept: every Add raises it, a second drop of
// one hash too, past the bound or with no room at all; Forget never lowers it.
TEST(TxDropRecord, DropCountRisesOnEveryAddAndNeverFalls)
{
    TxDropRecord record(2);
    TxDropRecord none(0);
    EXPECT_EQ(record.DropCount(), 0u);
    struct Step
    {
        const char* what;
        const char* added;     // nullptr: Forget `forgotten` instead
        const char* forgotten;
        uint64_t count;
        size_t size;
    };
    const std::vector<Step> steps = {
        {"first drop", "a", nullptr, 1, 1},
        {"the same hash again", "a", nullptr, 2, 1},
        {"another", "b", nullptr, 3, 2},
        {"past the bound", "c", nullptr, 4, 2},
        {"a kept hash forgotten", nullptr, "c", 4, 1},
        {"a hash never dropped forgotten", nullptr, "zz", 4, 1},
        {"dropped again after its Forget", "c", nullptr, 5, 2},
    };
    for (const auto& step : steps)
    {
        if (step.added != nullptr)
        {
            record.Add(step.added, -8, kT);
            none.Add(step.added, -8, kT);
        }
        else
        {
            record.Forget(step.forgotten);
            none.Forget(step.forgotten);
        }
        EXPECT_EQ(record.DropCount(), step.count) << step.what;
        EXPECT_EQ(record.Size(), step.size) << step.what;
        EXPECT_EQ(none.DropCount(), step.count) << step.what;
        EXPECT_EQ(none.Size(), 0u) << step.what;
    }
}

TEST(TxDropRecord, TheDefaultBoundHoldsUnderAFlood)
{
    TxDropRecord record;
    for (size_t i = 0; i < TxDropRecord::kMaxDroppedTxs + 500; ++i)
    {
        record.Add(std::to_string(i), -8, kT + i);
    }
    EXPECT_EQ(record.Size(), TxDropRecord::kMaxDroppedTxs);
    TxDrop drop;
    EXPECT_FALSE(record.Find("499", drop));
    EXPECT_TRUE(record.Find("500", drop));
}

// A dropped transaction's outputs may be spent again at once, not 30 s later; another
// registration of the address, or one of another owner, stays.
TEST(DropIssuedTx, RecordsTheDropAndReleasesOnlyItsPendingSpend)
{
    auto spends = MagicSingleton<DoubleSpendCache>::GetInstance();
    // Young registrations: the cache's own timer must not expire them during the test.
    const uint64_t t0 = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    ASSERT_EQ(spends->AddFromAddr({"ownerA", {t0, {"utxo1"}}}), 0);
    ASSERT_EQ(spends->AddFromAddr({"ownerB", {t0 + 7, {"utxo2"}}}), 0);

    const uint64_t dropsBefore = MagicSingleton<TxDropRecord>::GetInstance()->DropCount();
    DropIssuedTx(Owned("ownerA", t0 + 1, "other registration"), -105);  // not ownerA's pending one
    DoubleSpendCache::doubleSpendsuc kept;
    EXPECT_TRUE(spends->Find("ownerA", kept));

    DropIssuedTx(Owned("ownerA", t0, "dropped at designation"), -105);
    EXPECT_FALSE(spends->Find("ownerA", kept));
    EXPECT_TRUE(spends->Find("ownerB", kept));
    // The owner builds again from the same output.
    EXPECT_EQ(spends->AddFromAddr({"ownerA", {t0 + 2, {"utxo1"}}}), 0);

    TxDrop drop;
    ASSERT_TRUE(MagicSingleton<TxDropRecord>::GetInstance()->Find("dropped at designation", drop));
    EXPECT_EQ(drop.code, -105);
    EXPECT_GT(drop.time, 0u);
    // Both drops count in the node's own record, the one "/pub" reports.
    EXPECT_EQ(MagicSingleton<TxDropRecord>::GetInstance()->DropCount() - dropsBefore, 2u);
}
