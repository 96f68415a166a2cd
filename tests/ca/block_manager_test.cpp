/*
 * Moves a clock by hand to pin down when a seen hash expires and that repeating it is refused
 * until then.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ca/block_manager.h"

TEST(BlockManager, SeenHashesLiveExactlySixtySeconds)
{
    // Captured by reference below, so adding to it moves the registry's time.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    BlockManager registry([&] { return now; });
    EXPECT_TRUE(registry.addBlock("a"));
    EXPECT_FALSE(registry.addBlock("a"));

    now += std::chrono::seconds(60);
    registry.removeExpiredBlocks(BlockManager::kSeenLifetimeSeconds);
    EXPECT_FALSE(registry.addBlock("a")) << "an entry exactly 60 s old is kept";

    // The refused call above did not renew the entry, or it would survive this step.
    now += std::chrono::nanoseconds(1);
    registry.removeExpiredBlocks(BlockManager::kSeenLifetimeSeconds);
    EXPECT_TRUE(registry.addBlock("a")) << "older than 60 s: forgotten and recorded anew";

    // The new record starts the 60 s again.
    now += std::chrono::seconds(60);
    registry.removeExpiredBlocks(BlockManager::kSeenLifetimeSeconds);
    EXPECT_FALSE(registry.addBlock("a"));
}
