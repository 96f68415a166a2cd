/*
 * Exercises the registry of pending waits: a test opens a wait with a time-out and an expected
 * number of answers, registers the peers that may answer, feeds answers in and collects them.
 * CreateWait hands out the id that the other calls take as their key, so it comes first, and a
 * peer must be registered before its answer counts. WaitData returns true once the count is met
 * and false when the wait ran out, was expired or is unknown. Tests share one registry by
 * reference, so they work on ids they opened themselves, while the fixture gives each its own log
 * stream.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "common/global_data.h"
#include "include/logging.h"

namespace
{

// Routes the node's logger into a string so that a test can read its error records.
class GlobalDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes that run side by side out of each
        // other's directories.
        _dir = std::filesystem::temp_directory_path() /
               ("zor_global_data_" + std::to_string(::getpid()));
        std::filesystem::create_directories(_dir);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a logger
        // that is not there.
        ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit(_dir.string(), false, "trace"));
        auto logger = MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN);
        ASSERT_NE(logger, nullptr);
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(_log);
        // Level, source path, function and text, without time or thread, so that a record can be
        // compared as a fixed string such as "error|common/global_data|AddWaitData|...".
        sink->set_pattern("%l|%g|%!|%v");
        logger->sinks().push_back(sink);
    }
    void TearDown() override
    {
        // The sink writes to _log by reference, so logging ends here, while that member still
        // exists, and before the directory given to LogInit is removed.
        MagicSingleton<Log>::GetInstance()->LogDeinit();
        std::filesystem::remove_all(_dir);
    }

    GlobalDataManager& _registry = GlobalDataManager::GetGlobalDataManager();
    std::ostringstream _log;
    std::filesystem::path _dir;
};

TEST_F(GlobalDataTest, IdIsSha256HexAndDistinctAcrossOpenWaits)
{
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i)
    {
        std::string id;
        // With a time-out and a count of 0 the wait still stays open until it is collected, so all
        // 50 are open together.
        ASSERT_TRUE(_registry.CreateWait(0, 0, id));
        // A SHA-256 digest has 32 bytes, and two hex digits for each make 64 characters.
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(id);
    }
    // The set drops duplicates, so 50 entries prove that no id was handed out twice.
    EXPECT_EQ(ids.size(), 50u);
    for (const auto& id : ids)
    {
        std::vector<std::string> out;
        // A count of 0 is met from the start, so collecting succeeds without an answer; it also
        // leaves none of these waits behind.
        EXPECT_TRUE(_registry.WaitData(id, out));
    }
}

TEST_F(GlobalDataTest, CountZeroReturnsAtOnceWithWhatIsPresent)
{
    std::string id;
    _registry.CreateWait(30, 0, id);
    ASSERT_TRUE(_registry.AddResNode(id, "a"));
    ASSERT_TRUE(_registry.AddWaitData(id, "a", "x"));
    // The old entry shows that WaitData replaces the content of the vector and does not append to
    // it.
    std::vector<std::string> out{"old"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(_registry.WaitData(id, out));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(out, std::vector<std::string>{"x"});
}

TEST_F(GlobalDataTest, TwoOfThreeAnswersTimeOutWithBothInArrivalOrder)
{
    std::string id;
    _registry.CreateWait(1, 3, id);
    for (const char* peer : {"p1", "p2", "p3"}) ASSERT_TRUE(_registry.AddResNode(id, peer));
    // p2 answers before p1 although p1 was registered first, so the expected result can only come
    // from the order of arrival.
    ASSERT_TRUE(_registry.AddWaitData(id, "p2", "second-peer"));
    ASSERT_TRUE(_registry.AddWaitData(id, "p1", "first-peer"));

    std::vector<std::string> out{"stale", "stale", "stale"};
    EXPECT_FALSE(_registry.WaitData(id, out));
    EXPECT_EQ(out, (std::vector<std::string>{"second-peer", "first-peer"}));

    // The wait is gone: a late answer is dropped silently and a second collect fails.
    EXPECT_FALSE(_registry.AddWaitData(id, "p3", "late"));
    // Unlike a time-out, which overwrites the vector with what arrived, a collect on an id that is
    // gone leaves it untouched.
    std::vector<std::string> again{"kept"};
    EXPECT_FALSE(_registry.WaitData(id, again));
    EXPECT_EQ(again, std::vector<std::string>{"kept"});
    EXPECT_FALSE(_registry.AddResNode(id, "p4"));
    // The "not found" record is for an unregistered peer of an open wait; an answer to a wait that
    // has ended leaves none.
    EXPECT_EQ(_log.str().find("not found"), std::string::npos);
}

TEST_F(GlobalDataTest, ThirdAnswerWakesTheWaiter)
{
    std::string id;
    // A time-out far beyond the test's own watchdog: only the third answer can end the wait.
    _registry.CreateWait(600, 3, id);
    for (const char* peer : {"p1", "p2", "p3"}) ASSERT_TRUE(_registry.AddResNode(id, peer));
    ASSERT_TRUE(_registry.AddWaitData(id, "p1", "a"));
    ASSERT_TRUE(_registry.AddWaitData(id, "p2", "b"));

    // The delay makes it likely that the main thread is already parked in WaitData. Should it be
    // late, the count is met on entry and the result is the same.
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(_registry.AddWaitData(id, "p3", "c"));
    });
    std::vector<std::string> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(_registry.WaitData(id, out));
    answer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(GlobalDataTest, UnregisteredOrRepeatedAnswerIsLoggedAndNotCounted)
{
    std::string id;
    _registry.CreateWait(1, 2, id);
    ASSERT_TRUE(_registry.AddResNode(id, "p1"));
    ASSERT_TRUE(_registry.AddResNode(id, "p1"));  // registering twice keeps one entry
    ASSERT_TRUE(_registry.AddResNode(id, "p2"));

    EXPECT_TRUE(_registry.AddWaitData(id, "p1", "one"));
    // p1 has used up its registration with the first answer, so its second one is refused and
    // logged just like that of a stranger.
    EXPECT_FALSE(_registry.AddWaitData(id, "p1", "again"));
    EXPECT_FALSE(_registry.AddWaitData(id, "stranger", "x"));

    const std::string log = _log.str();
    EXPECT_NE(log.find("error|common/global_data|AddWaitData|not found msg_id:" + id + ", res_id:p1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("not found msg_id:" + id + ", res_id:stranger"), std::string::npos) << log;

    std::vector<std::string> out;
    // Two answers are expected but only "one" was counted, so the wait runs into its time-out and
    // returns false.
    EXPECT_FALSE(_registry.WaitData(id, out));
    EXPECT_EQ(out, std::vector<std::string>{"one"});
}

TEST_F(GlobalDataTest, UnknownIdsFailWithoutLog)
{
    std::vector<std::string> out{"kept"};
    EXPECT_FALSE(_registry.WaitData("never-opened", out));
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
    EXPECT_FALSE(_registry.AddResNode("never-opened", "p"));
    EXPECT_FALSE(_registry.AddWaitData("never-opened", "p", "x"));
    EXPECT_TRUE(_log.str().empty()) << _log.str();
}

TEST_F(GlobalDataTest, ConcurrentAnswersAllArrive)
{
    constexpr int kPeers = 32;
    std::string id;
    _registry.CreateWait(600, kPeers, id);
    for (int i = 0; i < kPeers; ++i) ASSERT_TRUE(_registry.AddResNode(id, "p" + std::to_string(i)));
    std::vector<std::thread> threads;
    for (int i = 0; i < kPeers; ++i)
    {
        // The index is captured by value because the loop changes it while the threads run; the id
        // is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, i] { _registry.AddWaitData(id, "p" + std::to_string(i), std::to_string(i)); });
    }
    std::vector<std::string> out;
    EXPECT_TRUE(_registry.WaitData(id, out));
    for (auto& t : threads) t.join();
    // The order of arrival is open, so the test compares the number of distinct values: "0" to
    // "31" make 32, and a lost or doubled answer would make fewer.
    EXPECT_EQ(std::set<std::string>(out.begin(), out.end()).size(), static_cast<size_t>(kPeers));
}

// Expiring ends a long wait at once with what arrived, both for a waiter already
// parked and for one that comes after the expiry; later answers are dropped.
TEST_F(GlobalDataTest, ExpiredWaitReturnsAtOnceAsOnItsTimeOut)
{
    // The first round expires the wait from a second thread after WaitData has most likely parked,
    // the second round before WaitData is called.
    for (const bool parkedFirst : {true, false})
    {
        std::string id;
        _registry.CreateWait(600, 3, id);
        for (const char* peer : {"p1", "p2", "p3"}) ASSERT_TRUE(_registry.AddResNode(id, peer));
        ASSERT_TRUE(_registry.AddWaitData(id, "p1", "a"));
        std::thread expire;
        if (parkedFirst)
        {
            expire = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_TRUE(_registry.ExpireWait(id));
            });
        }
        else
        {
            EXPECT_TRUE(_registry.ExpireWait(id));
        }
        std::vector<std::string> out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(_registry.WaitData(id, out)) << parkedFirst;
        // Only the round with the parked waiter has started this thread; joining a thread object
        // that was never started would throw.
        if (expire.joinable()) expire.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(out, std::vector<std::string>{"a"});
        EXPECT_FALSE(_registry.AddWaitData(id, "p2", "late"));
        // Collecting removed the wait, so there is nothing left to expire.
        EXPECT_FALSE(_registry.ExpireWait(id));
    }
}

}  // namespace
