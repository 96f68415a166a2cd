// The cache dump: the line's layout and order, what each mode does (output, emptying,
// the file) and its answer, and that the containers it reads and empties are the
// owners' own, each emptied as a running node can bear.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/block_stroage.h"
#include "ca/console_cache_dump.h"
#include "ca/vrf.h"
#include "common/global_data.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "net/net_services.h"
#include "net/unregister_node.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
namespace fs = std::filesystem;

// Reads the whole file at once. A missing file also reads as an empty string, so a caller that
// must tell the two apart has to test for existence first, as the mode test does.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sizes 101, 102, ... so that a slot read out of order shows; clears are counted.
struct FakeSources
{
    // The indexes of the clears that ran, in call order, so a test sees both which ones ran and in
    // what sequence.
    std::vector<int> cleared;
    CacheDumpSources sources;

    // The clear and teardown callbacks capture this, so a FakeSources must stay where it was
    // built: a copy's callbacks would still count in the first object.
    explicit FakeSources(const fs::path& file)
    {
        sources.dbMemoryReport = [] { return std::string("mem: 1\n"); };
        for (size_t i = 0; i < kCacheSizeCount; ++i)
        {
            // The index is captured by value because the callback runs after the loop has ended.
            // Slot 0 answers 101 and slot 27 answers 128.
            sources.sizes[i] = [i] { return 101 + i; };
        }
        for (size_t i = 0; i < kClearedCacheCount; ++i)
        {
            sources.clears[i] = [this, i] { cleared.push_back(static_cast<int>(i)); };
        }
        sources.teardown = [this] { ++teardowns; };
        sources.filePath = file.string();
    }
    // Declared below the constructor but still set to 0 before its body runs, as member
    // initializers come first.
    int teardowns = 0;
};

// The line for the fake sizes, "101,102," and so on up to "128,", then the line end. Each value
// differs from its neighbours, so two swapped slots would change the text.
std::string ExpectedLine()
{
    std::string line;
    for (size_t i = 0; i < kCacheSizeCount; ++i)
    {
        line += std::to_string(101 + i) + ",";
    }
    return line + "\n";
}

// Gives each test a directory of its own, named after the seed and the test. SetUp removes it
// before creating it, so files left by an aborted run cannot satisfy an existence check or be
// appended to.
class CacheDump : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _dir = fs::temp_directory_path() /
               ("zor_cache_dump_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(_dir);
        fs::create_directories(_dir);
    }
    void TearDown() override { fs::remove_all(_dir); }

    fs::path _dir;
};
}  // namespace

TEST(CacheLineTest, EverySizeIsFollowedByACommaAndTheLineEndsWithOne)
{
    // Value-initialised, so the 26 slots between index 0 and index 27 print as "0,". With the two
    // set slots that makes 28 values and 28 commas. The last value needs more than 32 bits, so a
    // narrowing conversion on the way would show.
    std::array<size_t, kCacheSizeCount> sizes{};
    sizes[0] = 7;
    sizes[27] = 1234567890123ULL;
    const std::string line = CacheLine(sizes);
    std::string zeros;
    for (int i = 0; i < 26; ++i)
    {
        zeros += "0,";
    }
    EXPECT_EQ(line, "7," + zeros + "1234567890123,\n");
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 28);
}

// Runs PrintCache once per mode against fresh fakes and a file name of its own, so an effect of
// one mode cannot be taken for that of another. Modes outside 0 to 3 give the same answer as 1 and
// 3 but do nothing beyond the memory report, which is why the answer alone is not enough to check.
TEST_F(CacheDump, EachModeAnswersAndActsAsItsOwn)
{
    struct Case
    {
        int mode;
        const char* answer;
        bool lineOut;
        bool clears;
        bool file;
        bool teardown;
    };
    const Case cases[] = {
        {0, "hh", true, false, false, false},    {1, "ddd", false, true, false, false},
        {2, "k", false, false, true, false},     {3, "ddd", false, false, false, true},
        {-1, "ddd", false, false, false, false}, {4, "ddd", false, false, false, false},
        {99, "ddd", false, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        const fs::path file = _dir / ("cache_" + std::to_string(c.mode) + ".txt");
        FakeSources fake(file);
        std::ostringstream out;
        EXPECT_EQ(PrintCache(c.mode, out, fake.sources), c.answer);
        // The memory report in every mode, the line only in mode 0, the teardown's two
        // lines around it only in mode 3.
        EXPECT_EQ(out.str(), "mem: 1\n\n" + (c.lineOut ? ExpectedLine() : std::string()) +
                                 (c.teardown ? "start DesInstance\nend DesInstance\n" : ""));
        EXPECT_EQ(fake.teardowns, c.teardown ? 1 : 0);
        // Mode 1 must run all six clears in index order, once each; in the other modes the list
        // stays empty.
        EXPECT_EQ(fake.cleared, c.clears ? std::vector<int>({0, 1, 2, 3, 4, 5}) : std::vector<int>());
        EXPECT_EQ(fs::exists(file), c.file);
        if (c.file)
        {
            EXPECT_EQ(ReadFile(file), ExpectedLine());
        }
    }
}

TEST_F(CacheDump, TheFileModeAppendsAndLosesTheLineQuietlyWhenTheFileCannotBeOpened)
{
    const fs::path file = _dir / "cache.txt";
    {
        std::ofstream(file) << "earlier\n";
    }
    FakeSources fake(file);
    std::ostringstream out;
    // Two calls on a file that already holds a line must leave three lines: the earlier one and
    // the expected line twice. Opening with truncation would leave just the last.
    EXPECT_EQ(PrintCache(2, out, fake.sources), "k");
    EXPECT_EQ(PrintCache(2, out, fake.sources), "k");
    EXPECT_EQ(ReadFile(file), "earlier\n" + ExpectedLine() + ExpectedLine());

    // A directory where the file should be: nothing written, the answer unchanged.
    FakeSources blocked(_dir);
    EXPECT_EQ(PrintCache(2, out, blocked.sources), "k");
    EXPECT_TRUE(fs::is_directory(_dir));
}

// Uses the real sources, where size 5 counts the open waits of GlobalDataManager and clear 5
// empties them. The manager is shared by the process, so the count is compared with the one taken
// before, while after the clear it must be exactly 0.
TEST(CacheDumpOwners, OpenWaitsAreCountedAndEmptyingThemWakesTheirAskers)
{
    const CacheDumpSources sources = CacheDumpSources::Default();
    GlobalDataManager& waits = GlobalDataManager::GetGlobalDataManager();
    const size_t before = sources.sizes[5]();

    std::string msgId;
    ASSERT_TRUE(waits.CreateWait(60, 1, msgId));
    ASSERT_TRUE(waits.AddResNode(msgId, "peer"));
    EXPECT_EQ(sources.sizes[5](), before + 1);

    // Starts non-empty so that the check below proves WaitData emptied the vector itself when its
    // wait was taken away.
    std::vector<std::string> answers{"untouched"};
    // The task uses msgId and answers by reference. The future is declared after both and so is
    // destroyed first, and its destructor waits for the task, so the references stay valid even
    // when an assertion leaves the test early.
    auto asker = std::async(std::launch::async, [&] { return waits.WaitData(msgId, answers); });
    // Let the asker park on its wait before the registry is emptied.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sources.clears[5]();

    ASSERT_EQ(asker.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "an asker of an emptied wait sleeps out its whole time-out";
    EXPECT_FALSE(asker.get());
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(sources.sizes[5](), 0u);
    // An answer arriving after the clear finds no wait under its id and is refused.
    EXPECT_FALSE(waits.AddWaitData(msgId, "peer", "late"));
}

TEST(CacheDumpOwners, TheVrfCachesAndFailReportRecordsAreSizedAndEmptiedByTheirOwners)
{
    VRF vrf([] { return uint64_t{1}; }, false);
    vrf.addVrfInfo("b1", Vrf());
    vrf.addVrfInfo("b2", Vrf());
    vrf.addTxVrfInfo("t1", Vrf());
    vrf.addVerifyNodes("b1", {"n1", "n2"});
    // A block with an empty node list still counts as an entry, so b1, b2 and b3 make three.
    vrf.addVerifyNodes("b2", {});
    vrf.addVerifyNodes("b3", {"n3"});
    EXPECT_EQ(vrf.VrfCacheSize(), 2u);
    EXPECT_EQ(vrf.TxVrfCacheSize(), 1u);
    EXPECT_EQ(vrf.VerifyNodesCacheSize(), 3u);
    vrf.ClearCaches();
    // The three sizes are unsigned, so a sum of 0 means that each cache is empty.
    EXPECT_EQ(vrf.VrfCacheSize() + vrf.TxVrfCacheSize() + vrf.VerifyNodesCacheSize(), 0u);

    BlockStroage store([] { return uint64_t{1}; }, IssuingRulesVrfAgentType, false);
    CBlock block;
    block.set_hash("h1");
    store.AddBlockStatus("h1", block, std::vector<std::string>{"v1"}, Vrf());
    // The same block object is stored again under another hash, which makes a second record and
    // not a replacement of the first.
    block.set_hash("h2");
    store.AddBlockStatus("h2", block, std::vector<std::string>{"v1"}, Vrf());
    EXPECT_EQ(store.BlockStatusCount(), 2u);
    store.ClearBlockStatus();
    EXPECT_EQ(store.BlockStatusCount(), 0u);
    BlockStatusWrapper record;
    EXPECT_FALSE(store.GetBlockStatusRecord("h1", record));
}

// Compares the names of the teardown steps in order, then runs the real teardown. A service added
// to, dropped from or moved within TeardownOrder has to be changed in the expected list as well.
TEST(CacheDumpTeardown, DropsTheServicesInItsOrderThenClosesTheDatabaseAndEmptiesTheWaits)
{
    const std::vector<std::string> expected = {
        "Config",       "ZORbenchmark",       "ProtobufDispatcher", "AccountManager", "PeerNode",
        "UnregisterNode", "TimeUtil",         "netTest",            "echoTest",       "BufferCrol",
        "BlockHelper",  "TaskPool",           "CBlockHttpCallback", "VRF",            "BlockMonitor",
        "BlockStroage", "BonusAddrCache",     "DoubleSpendCache",   "FailedTransactionCache",
        "SyncBlock",    "TransactionCache",   "EpollMode",          "WorkThreads",
    };
    std::vector<std::string> names;
    for (const TeardownStep& step : TeardownOrder())
    {
        names.push_back(step.name);
    }
    EXPECT_EQ(names, expected);

    // The real teardown drops process-wide state: it runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fs::temp_directory_path() /
                         ("zor_teardown_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // The threadsafe style starts the binary anew and runs this test up to here in the child. The
    // singletons are fetched before the teardown so that a different instance afterwards shows the
    // old one was dropped, and so that the old store can still be asked whether it is closed. With
    // only teardown set, no memory report comes before the blank line. _Exit ends the child
    // without running static destructors over the torn-down state, with code 0 only if all five
    // conditions hold.
    EXPECT_EXIT(
        {
            fs::remove_all(dir);
            const bool opened = DBInit(dir.string());
            const auto store = MagicSingleton<RocksDB>::GetInstance();
            const auto time = MagicSingleton<TimeUtil>::GetInstance();
            const auto echoes = MagicSingleton<echoTest>::GetInstance();
            const auto lists = MagicSingleton<UnregisterNode>::GetInstance();
            std::string msgId;
            GlobalDataManager& waits = GlobalDataManager::GetGlobalDataManager();
            const bool waiting = waits.CreateWait(60, 1, msgId) && waits.WaitCount() == 1;

            CacheDumpSources sources;
            sources.teardown = TearDownServices;
            std::ostringstream out;
            const bool answered = PrintCache(3, out, sources) == "ddd" &&
                                  out.str() == "\nstart DesInstance\nend DesInstance\n";
            const bool dropped = MagicSingleton<TimeUtil>::GetInstance() != time &&
                                 MagicSingleton<echoTest>::GetInstance() != echoes &&
                                 MagicSingleton<UnregisterNode>::GetInstance() != lists &&
                                 MagicSingleton<RocksDB>::GetInstance() != store;
            const bool closed = !store->IsInitSuccess() && waits.WaitCount() == 0;
            fs::remove_all(dir);
            std::_Exit(opened && waiting && answered && dropped && closed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
