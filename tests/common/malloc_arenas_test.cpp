#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/malloc_arenas.h"

namespace
{
constexpr int kThreads = 16;

// Arenas the C library holds once kThreads threads allocate at the same time.
int ArenasAfterConcurrentThreads()
{
    std::barrier allocated(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        threads.emplace_back([&allocated] {
            void* block = std::malloc(4096);
            allocated.arrive_and_wait();
            std::free(block);
        });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    std::fclose(out);
    const std::string info(text, size);
    std::free(text);
    int heaps = 0;
    for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1))
    {
        ++heaps;
    }
    return heaps;
}
}  // namespace

// Each death test runs in a fresh process of its own: arenas, once made, stay for the
// process's life.
TEST(MallocArenasDeathTest, ThreadsShareTheCappedArenas)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::exit(LimitMallocArenas(1) == 0 && ArenasAfterConcurrentThreads() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same threads under a cap they do not reach make more than the main arena (a cap
// rather than the library's default, which depends on the processors the process may
// use). How many more varies from run to run, down to one more under a busy machine.
TEST(MallocArenasDeathTest, ThreadsBelowTheCapGetArenasOfTheirOwn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::exit(LimitMallocArenas(kThreads + 1) == 0 && ArenasAfterConcurrentThreads() > 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MallocArenas, ACountBelowOneIsRefused)
{
    EXPECT_EQ(LimitMallocArenas(0), -1);
}
