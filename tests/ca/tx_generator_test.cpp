/*
 * Exercises the transfer generator and the helpers it draws on: the account ring, the rotating
 * index, the random amount, the counters and the per-thread engine. The generator tests replace
 * the transfer action with one that records pairs or blocks, start a generator thread and poll
 * until the expected state appears. The stop flag, the action, the index and the counters are
 * process-wide, so tests wait for an idle generator first and compare counter differences.
 * Stopping has to come before the action and the objects it captures go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ca/console_tx_generator.h"
#include "db/db_api.h"

namespace
{
using Pairs = std::multiset<std::pair<std::string, std::string>>;

// The condition is tried once more after the deadline, so a state reached during the last 10 ms
// sleep, or with a limit of 0, still counts.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

bool Stopped()
{
    bool flag = false;
    ThreadTest::GetStopTxFlag(flag);
    return flag;
}

// Records the transfers instead of building them; stops any generator at the end.
class GeneratorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed wait skips the test body, so no test starts while an earlier generator still
        // runs.
        ASSERT_TRUE(WaitFor(Stopped, std::chrono::seconds(3)));
        // The action captures this fixture and runs on transfer threads, hence the lock here and
        // the clearing in TearDown.
        ThreadTest::SetTransferAction([this](const std::string& from, const std::string& to) {
            std::lock_guard<std::mutex> lock(_mutex);
            _pairs.insert({from, to});
        });
    }
    void TearDown() override
    {
        ThreadTest::SetStopTxFlag(true);
        // A generator leaves after its pause; let it go before the action goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        ThreadTest::SetTransferAction(nullptr);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _pairs.size();
    }
    std::mutex _mutex;
    Pairs _pairs;
};
}  // namespace

TEST(TransferRing, ChainsAccountsAcrossBatchesAndOneAccountPaysItself)
{
    TransferRing ring({"a", "b", "c"});
    std::vector<std::pair<std::string, std::string>> seen;
    // The ring keeps its place between batches: the first ends with b to c, so the second begins
    // with c to a and wraps to a to b.
    for (int batch = 0; batch < 2; ++batch)
    {
        for (int i = 0; i < 2; ++i)
        {
            seen.push_back(ring.Next());
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "b"}, {"b", "c"}, {"c", "a"}, {"a", "b"}};
    EXPECT_EQ(seen, expected);

    TransferRing single({"a"});
    EXPECT_EQ(single.Next(), std::make_pair(std::string("a"), std::string("a")));
    EXPECT_EQ(single.Next(), std::make_pair(std::string("a"), std::string("a")));
    EXPECT_TRUE(TransferRing({}).Empty());
}

TEST(RotatingIndex, CountsUpToTwiceTheCountLessOneThenStartsAgain)
{
    std::vector<std::string> accounts = {"a", "b"};
    unsigned int three = 3;
    // The index is process-wide: find its 0 first (within 2n + 1 calls).
    int calls = 0;
    // The loop lets six non-zero answers pass and fails on the seventh; the cycle for 3 has only
    // the six values 0 to 5.
    while (ThreadTest::GetIndex(three, accounts, true) != 0)
    {
        ASSERT_LT(++calls, 7);
    }
    std::vector<unsigned int> seen;
    for (int i = 0; i < 8; ++i)
    {
        seen.push_back(ThreadTest::GetIndex(three, accounts, i % 2 == 0));  // the flag changes nothing
    }
    EXPECT_EQ(seen, (std::vector<unsigned int>{1, 2, 3, 4, 5, 0, 1, 2}));
    EXPECT_EQ(accounts, (std::vector<std::string>{"a", "b"}));

    // A smaller count takes effect at once: 2 is past 2 * 1 - 1.
    unsigned int one = 1;
    EXPECT_EQ(ThreadTest::GetIndex(one, accounts, false), 0u);
    EXPECT_EQ(ThreadTest::GetIndex(one, accounts, false), 1u);
    EXPECT_EQ(ThreadTest::GetIndex(one, accounts, false), 0u);
    // A count of 0: 2n - 1 is the unsigned maximum, so the index only grows.
    unsigned int none = 0;
    EXPECT_EQ(ThreadTest::GetIndex(none, accounts, false), 1u);
    EXPECT_EQ(ThreadTest::GetIndex(none, accounts, false), 2u);
}

TEST(TransferAmount, IsTenThousandTimesTheDrawWithItsText)
{
    std::mt19937_64 engine(7);
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i)
    {
        std::string text;
        const int64_t units = DrawTransferAmount(engine, text);
        ASSERT_EQ(units % 10000, 0) << text;
        ASSERT_GE(units, 0);
        ASSERT_LE(units, 90000);
        char expected[32];
        // A draw of 3 gives 30000 units, and 30000 / 10000 puts the digit 3 into 0.000300.
        std::snprintf(expected, sizeof(expected), "0.000%d00", static_cast<int>(units / 10000));
        ASSERT_EQ(text, expected);
        seen.insert(units);
    }
    EXPECT_EQ(seen.size(), 10u);  // 0.000300 is 30000 units, not 29999
}

TEST_F(GeneratorTest, RunsTheRingPerBatchAndStops)
{
    ASSERT_TRUE(ThreadTest::StartGenerator(2, {"a", "b", "c"}, 1));
    EXPECT_FALSE(ThreadTest::StartGenerator(2, {"a", "b", "c"}, 1));  // one runs
    // Two batches of two make four pairs. The stop must land in the pause after the second batch,
    // since the size below is compared exactly.
    ASSERT_TRUE(WaitFor([&] { return Count() >= 4; }, std::chrono::seconds(3)));
    ThreadTest::SetStopTxFlag(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::lock_guard<std::mutex> lock(_mutex);
    ASSERT_EQ(_pairs.size(), 4u);  // no batch after the stop
    const Pairs expected = {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"a", "b"}};
    EXPECT_EQ(_pairs, expected);
}

TEST_F(GeneratorTest, AnEndedGeneratorCanBeStartedAgain)
{
    // An empty account list ends the thread at once; it must not leave the flag
    // claiming a generator runs.
    ASSERT_TRUE(ThreadTest::StartGenerator(1, {}, 1));
    ASSERT_TRUE(WaitFor(Stopped, std::chrono::seconds(2)));
    // This start succeeds only if the ended thread gave the flag back; while a generator runs, a
    // second start returns false.
    ASSERT_TRUE(ThreadTest::StartGenerator(1, {"a"}, 1));
    ASSERT_TRUE(WaitFor([&] { return Count() >= 1; }, std::chrono::seconds(2)));

    // Stopped and at once started again: the old thread leaves after its pause
    // without stopping the new one.
    ThreadTest::SetStopTxFlag(true);
    ASSERT_TRUE(ThreadTest::StartGenerator(1, {"b"}, 1));
    // The sleep outlasts the old thread's pause, so had that thread set the stop flag on leaving,
    // the check below would see it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(Stopped());
}

TEST_F(GeneratorTest, TransferThreadsAliveAtOnceAreBounded)
{
    std::mutex gate;
    std::condition_variable open;
    bool released = false;
    // This action replaces the recording one and holds each transfer thread at the gate, so live
    // transfers pile up to the limit.
    ThreadTest::SetTransferAction([&](const std::string&, const std::string&) {
        std::unique_lock<std::mutex> lock(gate);
        open.wait(lock, [&] { return released; });
    });
    // Whatever fails below, the gate opens and its waiters leave before it goes.
    struct Release
    {
        std::mutex& gate;
        std::condition_variable& open;
        bool& released;
        // Declared after the gate, the guard is destroyed before it, also when an ASSERT returns
        // early. Stopping first keeps new batches from arriving; changing the flag under the lock
        // keeps a waiter from missing the wake-up.
        ~Release()
        {
            ThreadTest::SetStopTxFlag(true);
            {
                std::lock_guard<std::mutex> lock(gate);
                released = true;
            }
            open.notify_all();
            WaitFor([] { return ThreadTest::LiveTransfers() == 0; }, std::chrono::seconds(10));
        }
    } release{gate, open, released};
    const uint64_t skippedBefore = ThreadTest::SkippedCount();
    ASSERT_TRUE(ThreadTest::StartGenerator(ThreadTest::kMaxLiveTransfers + 20, {"a"}, 5));
    ASSERT_TRUE(WaitFor([] { return ThreadTest::LiveTransfers() == ThreadTest::kMaxLiveTransfers; },
                        std::chrono::seconds(3)));
    // With the gate shut, the batch fills the limit and 20 transfers are skipped. The exact match
    // holds while only one batch has run, because a second would add its own skips.
    ASSERT_TRUE(WaitFor([&] { return ThreadTest::SkippedCount() - skippedBefore == 20; }, std::chrono::seconds(3)));
    ThreadTest::SetStopTxFlag(true);
    {
        std::lock_guard<std::mutex> lock(gate);
        released = true;
    }
    open.notify_all();
    // Every transfer thread has left the gate before it goes.
    EXPECT_TRUE(WaitFor([] { return ThreadTest::LiveTransfers() == 0; }, std::chrono::seconds(3)));
}

namespace
{
// An engine whose first draw is a non-zero amount (a zero amount builds nothing).
std::mt19937_64 PayingEngine()
{
    for (uint64_t seed = 1;; ++seed)
    {
        std::mt19937_64 probe(seed);
        std::string text;
        if (DrawTransferAmount(probe, text) != 0)
        {
            // The probe has already used up its first draw, so a fresh engine with the same seed
            // is returned.
            return std::mt19937_64(seed);
        }
    }
}
}  // namespace

TEST(GeneratedTransfer, RefusedHandOversAreCountedApartFromSentOnes)
{
    int handOnResult = 0;
    int built = 0;
    TransferServices s;
    s.top = [](uint64_t& top) {
        top = 9;
        return static_cast<int>(DBStatus::DB_SUCCESS);
    };
    int buildResult = 0;
    s.build = [&](const std::string&, const std::string&, int64_t amount, uint64_t height, CTransaction& tx,
                  TxHelper::vrfAgentType&, Vrf&) {
        ++built;
        // The transfer is built for the height after the top, 9 + 1, while the hand-over receives
        // the top itself.
        EXPECT_EQ(height, 10u);
        EXPECT_GT(amount, 0);
        tx.set_hash("h");
        return buildResult;
    };
    s.handOn = [&](const CTransaction&, uint64_t top, TxHelper::vrfAgentType, const Vrf&) {
        EXPECT_EQ(top, 9u);
        return handOnResult;
    };
    const struct
    {
        int build;
        int handOn;
        uint64_t sent;
        uint64_t refused;
    } cases[] = {
        {0, 0, 1, 0},                    // handed on
        {0, -7, 0, 1},                   // the intake or the issuing node refused it
        {0, kHandOnNoUtxoHeight, 0, 0},  // nothing handed on
        {-3, 0, 0, 0},                   // not built
    };
    for (const auto& c : cases)
    {
        buildResult = c.build;
        // In the last row the hand-over would answer 0, so a sent count of 0 shows that a failed
        // build ends the transfer before it counts.
        handOnResult = c.handOn;
        const uint64_t sent = ThreadTest::SentCount();
        const uint64_t refused = ThreadTest::RefusedCount();
        std::mt19937_64 engine = PayingEngine();
        ThreadTest::TestCreateTx_2("a", "b", s, engine);
        EXPECT_EQ(ThreadTest::SentCount() - sent, c.sent) << c.handOn << " " << c.build;
        EXPECT_EQ(ThreadTest::RefusedCount() - refused, c.refused) << c.handOn << " " << c.build;
    }
    EXPECT_EQ(built, 4);
}

TEST(GeneratedTransfer, EachThreadDrawsFromItsOwnEngine)
{
    std::mt19937_64* mine = &TransferEngine();
    EXPECT_EQ(&TransferEngine(), mine);
    std::mt19937_64* other = nullptr;
    // The other engine ends with its thread; its address is only compared, never followed. This
    // thread's engine is still alive meanwhile, so the two addresses cannot coincide.
    std::thread([&] { other = &TransferEngine(); }).join();
    EXPECT_NE(other, mine);
}
