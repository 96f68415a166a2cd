// The batch cache under readers and a writer at once (run it under ThreadSanitizer).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mpt/contract_data_cache.h"

// Readers poll the root and one batch key each while the main thread replaces the root 50 times.
// Failures are only counted in the threads and checked after the joins.
TEST(Trie, CacheServesEightReadersWhileOneWrites)
{
    constexpr int kReaders = 8;
    constexpr int kBatches = 50;
    ContractDataCache cache;
    // Set before any reader starts, so a missing or empty root is a bad read from the first poll
    // on.
    cache.set(nlohmann::json{{"addr_rootHash", "r0"}});
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
    {
        readers.emplace_back([&, t] {
            while (!done.load())
            {
                std::string out;
                if (!cache.get("addr_rootHash", out) || out.empty() || out[0] != 'r')
                {
                    ++badReads;
                }
                // A key of a batch: once there, its text never changes.
                std::string node;
                // With eight readers the keys are addr_0 to addr_7, which the first eight batches
                // write; until then a miss is allowed.
                const std::string key = "addr_" + std::to_string(t % kBatches);
                if (cache.get(key, node) && node != "node" + std::to_string(t % kBatches))
                {
                    ++badReads;
                }
            }
        });
    }
    for (int b = 0; b < kBatches; ++b)
    {
        cache.set(nlohmann::json{{"addr_" + std::to_string(b), "node" + std::to_string(b)},
                                 {"addr_rootHash", "r" + std::to_string(b + 1)}});
    }
    // Without this the readers would loop forever and the joins below would never return.
    done = true;
    for (auto& reader : readers)
    {
        reader.join();
    }
    EXPECT_EQ(badReads.load(), 0);
    std::string out;
    ASSERT_TRUE(cache.get("addr_rootHash", out));
    EXPECT_EQ(out, "r" + std::to_string(kBatches));
}
