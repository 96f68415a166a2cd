// The stored block times the issuing-window test reads.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ca/algorithm_block.h"
#include "ca/block_time_cache.h"

namespace
{
constexpr uint64_t kTime = 1760000000000000;

// A block of `time` whose hash is its content's (as every stored block's is), or
// `forged` as its hash.
CBlock Block(uint64_t time, const std::string& forged = "")
{
    CBlock block;
    block.set_height(7);
    block.set_time(time);
    block.set_hash(forged.empty() ? ca_algorithm::CalcBlockHash(block) : forged);
    return block;
}

// A store of blocks by hash that counts its reads.
struct Store
{
    std::map<std::string, CBlock> blocks;
    std::map<std::string, int> reads;

    BlockTimeCache::Reader Reader()
    {
        return [this](const std::string& hash, CBlock& block) {
            ++reads[hash];
            auto it = blocks.find(hash);
            if (it == blocks.end())
            {
                return false;
            }
            block = it->second;
            return true;
        };
    }
    std::string Put(const CBlock& block)
    {
        blocks[block.hash()] = block;
        return block.hash();
    }
};
}  // namespace

TEST(BlockTimeCache, ReadsABlockOnceOnlyWhenItsHashIsItsContents)
{
    Store store;
    BlockTimeCache cache;
    const std::string real = store.Put(Block(kTime));
    const std::string forged = store.Put(Block(kTime + 1, "not the content's hash"));
    struct Case
    {
        std::string hash;
        bool found;
        uint64_t time;
        int reads;  // after three lookups
    };
    const Case cases[] = {
        {real, true, kTime, 1},
        // A hash that does not name its content could be stored again with another
        // time: never kept.
        {forged, true, kTime + 1, 3},
        // Nothing stored: a failure each time, nothing kept.
        {"absent", false, 0, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hash);
        for (int k = 0; k < 3; ++k)
        {
            uint64_t time = 0;
            EXPECT_EQ(cache.Time(c.hash, store.Reader(), time), c.found);
            if (c.found)
            {
                EXPECT_EQ(time, c.time);
            }
        }
        EXPECT_EQ(store.reads[c.hash], c.reads);
    }
    EXPECT_EQ(cache.Size(), 1u);
}

TEST(BlockTimeCache, KeepsAtMostItsCapacityForgettingTheEarliestFirst)
{
    Store store;
    BlockTimeCache cache(2);
    const std::string a = store.Put(Block(kTime + 1));
    const std::string b = store.Put(Block(kTime + 2));
    const std::string c = store.Put(Block(kTime + 3));
    uint64_t time = 0;
    for (const auto& hash : {a, b, c, b, c})
    {
        ASSERT_TRUE(cache.Time(hash, store.Reader(), time));
    }
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(store.reads[b], 1);
    EXPECT_EQ(store.reads[c], 1);
    // a went first; read again, it pushes out b.
    ASSERT_TRUE(cache.Time(a, store.Reader(), time));
    EXPECT_EQ(time, kTime + 1);
    EXPECT_EQ(store.reads[a], 2);
    ASSERT_TRUE(cache.Time(b, store.Reader(), time));
    EXPECT_EQ(store.reads[b], 2);
    EXPECT_EQ(cache.Size(), 2u);
}
