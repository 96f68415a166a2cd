// The pending-spend cache: a second build from the same address may not reuse an
// output for 30 s, unless a stored block carried the first transaction.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ca/double_spend_cache.h"
#include "proto/block.pb.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
// A cache whose timer is stopped, so that only injected times expire records.
std::unique_ptr<DoubleSpendCache> QuietCache()
{
    auto cache = std::make_unique<DoubleSpendCache>();
    cache->StopTimer();
    return cache;
}

std::pair<std::string, DoubleSpendCache::doubleSpendsuc> Spend(const std::string& addr, uint64_t time,
                                                                std::vector<std::string> hashes)
{
    return {addr, DoubleSpendCache::doubleSpendsuc{time, std::move(hashes)}};
}

constexpr uint64_t kT = 1'700'000'000'000'000ULL;
}  // namespace

TEST(DoubleSpendCache, RefusesASharedOutputAndKeepsOnlyTheFirstRecord)
{
    auto cache = QuietCache();
    EXPECT_EQ(cache->AddFromAddr(Spend("A", kT, {"h3", "h1"})), 0);
    // Shares h1 with the pending record.
    EXPECT_EQ(cache->AddFromAddr(Spend("A", kT + 1, {"h9", "h1"})), -1);
    // Disjoint: accepted but not stored, so a reuse of its h5 is accepted as well.
    EXPECT_EQ(cache->AddFromAddr(Spend("A", kT + 2, {"h5"})), 0);
    EXPECT_EQ(cache->AddFromAddr(Spend("A", kT + 3, {"h5", "h6"})), 0);
    // Another address is not held by A's record.
    EXPECT_EQ(cache->AddFromAddr(Spend("B", kT, {"h1"})), 0);

    DoubleSpendCache::doubleSpendsuc stored;
    ASSERT_TRUE(cache->Find("A", stored));
    EXPECT_EQ(stored.time, kT);
    EXPECT_EQ(stored.utxoVec, (std::vector<std::string>{"h3", "h1"}));
}

TEST(DoubleSpendCache, ExpiresOnlyWhenOlderThanThirtySeconds)
{
    struct Case
    {
        uint64_t age;
        bool kept;
    };
    const Case cases[] = {
        {DoubleSpendCache::kLifetimeUs - 1, true},
        {DoubleSpendCache::kLifetimeUs, true},
        {DoubleSpendCache::kLifetimeUs + 1, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.age);
        auto cache = QuietCache();
        ASSERT_EQ(cache->AddFromAddr(Spend("A", kT, {"h1"})), 0);
        cache->RemoveExpired(kT + c.age);
        DoubleSpendCache::doubleSpendsuc stored;
        EXPECT_EQ(cache->Find("A", stored), c.kept);
        // While the record is kept the output stays refused; afterwards it is free.
        EXPECT_EQ(cache->AddFromAddr(Spend("A", kT + c.age, {"h1"})), c.kept ? -1 : 0);
    }
}

TEST(DoubleSpendCache, ExpiryDropsEveryRecordOfThatTime)
{
    auto cache = QuietCache();
    ASSERT_EQ(cache->AddFromAddr(Spend("A", kT, {"h1"})), 0);
    ASSERT_EQ(cache->AddFromAddr(Spend("B", kT, {"h2"})), 0);
    ASSERT_EQ(cache->AddFromAddr(Spend("C", kT + 5, {"h3"})), 0);
    cache->RemoveExpired(kT + DoubleSpendCache::kLifetimeUs + 1);
    DoubleSpendCache::doubleSpendsuc stored;
    EXPECT_FALSE(cache->Find("A", stored));
    EXPECT_FALSE(cache->Find("B", stored));
    EXPECT_TRUE(cache->Find("C", stored));
}

TEST(DoubleSpendCache, StoredBlockClearsTheMatchingRecordOnly)
{
    auto cache = QuietCache();
    ASSERT_EQ(cache->AddFromAddr(Spend("A", kT, {"h1"})), 0);
    ASSERT_EQ(cache->AddFromAddr(Spend("B", kT, {"h2"})), 0);
    ASSERT_EQ(cache->AddFromAddr(Spend("C", kT + 7, {"h3"})), 0);

    CBlock block;
    auto* other = block.add_txs();  // C's address but another time: C stays
    other->set_time(kT + 8);
    other->mutable_utxo()->add_owner("C");
    block.add_txs();  // no owner at all
    auto* carried = block.add_txs();
    carried->set_time(kT);
    carried->set_hash("txA");
    carried->mutable_utxo()->add_owner("A");
    cache->Detection(block);

    DoubleSpendCache::doubleSpendsuc stored;
    EXPECT_FALSE(cache->Find("A", stored));
    // B's record had the same time and goes with it.
    EXPECT_FALSE(cache->Find("B", stored));
    EXPECT_TRUE(cache->Find("C", stored));
    EXPECT_EQ(cache->AddFromAddr(Spend("A", kT + 9, {"h1"})), 0);
}

TEST(DoubleSpendCache, TimerDropsExpiredRecords)
{
    DoubleSpendCache cache;
    const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    ASSERT_EQ(cache.AddFromAddr(Spend("A", now - DoubleSpendCache::kLifetimeUs - 1000000, {"h1"})), 0);
    ASSERT_EQ(cache.AddFromAddr(Spend("B", now, {"h2"})), 0);
    DoubleSpendCache::doubleSpendsuc stored;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cache.Find("A", stored) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(cache.Find("A", stored));
    EXPECT_TRUE(cache.Find("B", stored));
    cache.StopTimer();
}
