// The workers of the read-only contract calls as their callers meet them: a client's
// share and the pool's places refused at once, the others served, never more runs at
// once than workers, and a task's exception thrown on its caller.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_limits.h"
#include "api/read_only_call_pool.h"

namespace
{
using Clock = std::chrono::steady_clock;
using Verdict = ReadOnlyCallPool::Verdict;

// Waits up to 5 s for `done`.
template <class Pred>
bool Eventually(Pred done)
{
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!done())
    {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Calls that hold their worker until Open; each keeps its verdict.
class HeldCalls
{
public:
    explicit HeldCalls(ReadOnlyCallPool& pool) : _pool(pool), _gate(_open.get_future().share()) {}
    ~HeldCalls()
    {
        Open();
        Join();
    }

    void Start(const std::string& client)
    {
        _verdicts.push_back(std::make_unique<std::atomic<int>>(-1));
        std::atomic<int>* verdict = _verdicts.back().get();
        _threads.emplace_back([this, client, verdict] {
            *verdict = static_cast<int>(_pool.Run(client, [this] { _gate.wait(); }));
        });
    }
    void Open()
    {
        if (!_opened)
        {
            _open.set_value();
            _opened = true;
        }
    }
    void Join()
    {
        for (std::thread& t : _threads)
        {
            if (t.joinable()) t.join();
        }
    }
    int VerdictOf(size_t i) const { return _verdicts[i]->load(); }

private:
    ReadOnlyCallPool& _pool;
    std::promise<void> _open;
    std::shared_future<void> _gate;
    bool _opened = false;
    std::vector<std::unique_ptr<std::atomic<int>>> _verdicts;
    std::vector<std::thread> _threads;
};
}  // namespace

// The node's own sizes on a small machine (one worker): one client's calls past its
// share are answered at once while its share is held, another client waits its turn
// and is served; past workers + queue any client is answered at once.
TEST(ReadOnlyCallPool, ACallPastItsClientsShareOrThePoolIsRefusedAtOnceAndOthersAreServed)
{
    ReadOnlyCallPool pool(ReadOnlyCallWorkerCount(2), kReadOnlyCallQueue, kReadOnlyCallsPerClient);
    ASSERT_EQ(pool.Workers(), 1u);
    {
        HeldCalls held(pool);
        for (size_t i = 0; i < kReadOnlyCallsPerClient; ++i) held.Start("10.0.0.1");
        ASSERT_TRUE(Eventually([&] { return pool.AdmittedFrom("10.0.0.1") == kReadOnlyCallsPerClient; }));
        // The share is held by calls that never end until opened: an answer now is
        // one that did not wait for a place.
        for (int i = 0; i < 3; ++i)
        {
            bool ran = false;
            EXPECT_EQ(pool.Run("10.0.0.1", [&] { ran = true; }), Verdict::kClientFull);
            EXPECT_FALSE(ran);
        }
        std::atomic<bool> otherRan{false};
        std::atomic<int> other{-1};
        std::thread second([&] { other = static_cast<int>(pool.Run("10.0.0.2", [&] { otherRan = true; })); });
        ASSERT_TRUE(Eventually([&] { return pool.AdmittedFrom("10.0.0.2") == 1; }));
        held.Open();
        second.join();
        held.Join();
        EXPECT_EQ(other.load(), static_cast<int>(Verdict::kDone));
        EXPECT_TRUE(otherRan.load());
        for (size_t i = 0; i < kReadOnlyCallsPerClient; ++i) EXPECT_EQ(held.VerdictOf(i), static_cast<int>(Verdict::kDone));
        EXPECT_EQ(pool.Admitted(), 0u);
    }

    // Every worker and queue place held, one call per client.
    const size_t places = pool.Workers() + kReadOnlyCallQueue;
    HeldCalls held(pool);
    for (size_t i = 0; i < places; ++i) held.Start("10.0.1." + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return pool.Admitted() == places; }));
    bool ran = false;
    EXPECT_EQ(pool.Run("10.0.2.1", [&] { ran = true; }), Verdict::kPoolFull);
    EXPECT_FALSE(ran);
    held.Open();
    held.Join();
    for (size_t i = 0; i < places; ++i) EXPECT_EQ(held.VerdictOf(i), static_cast<int>(Verdict::kDone)) << i;
    // Places given back: the same client is served again.
    EXPECT_EQ(pool.Run("10.0.2.1", [&] { ran = true; }), Verdict::kDone);
    EXPECT_TRUE(ran);
}

// As many calls as there are places, from as many clients: they run on the pool's own
// threads, never on their callers', and never more at once than the workers.
TEST(ReadOnlyCallPool, NoMoreRunAtOnceThanItsWorkersAndOnlyOnItsOwnThreads)
{
    ReadOnlyCallPool pool(ReadOnlyCallWorkerCount(16), kReadOnlyCallQueue, kReadOnlyCallsPerClient);
    ASSERT_EQ(pool.Workers(), 4u);
    const size_t calls = pool.Workers() + kReadOnlyCallQueue;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::set<std::thread::id> runners;
    std::set<std::thread::id> callers;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (size_t i = 0; i < calls; ++i)
    {
        threads.emplace_back([&, i] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                callers.insert(std::this_thread::get_id());
            }
            const Verdict v = pool.Run("10.0.3." + std::to_string(i), [&] {
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now))
                {
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    runners.insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                --running;
            });
            if (v == Verdict::kDone) ++done;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done.load(), static_cast<int>(calls));
    EXPECT_LE(most.load(), static_cast<int>(pool.Workers()));
    EXPECT_GE(most.load(), 2);  // the calls did overlap
    EXPECT_LE(runners.size(), pool.Workers());
    for (const auto& id : runners) EXPECT_EQ(callers.count(id), 0u);
}

TEST(ReadOnlyCallPool, ATasksExceptionIsThrownOnItsCallerAndItsPlaceGivenBack)
{
    ReadOnlyCallPool pool(ReadOnlyCallWorkerCount(2), kReadOnlyCallQueue, kReadOnlyCallsPerClient);
    for (size_t i = 0; i <= kReadOnlyCallsPerClient; ++i)
    {
        EXPECT_THROW(pool.Run("10.0.4.1", [] { throw std::runtime_error("bad run"); }), std::runtime_error);
    }
    EXPECT_EQ(pool.Admitted(), 0u);
    bool ran = false;
    EXPECT_EQ(pool.Run("10.0.4.1", [&] { ran = true; }), Verdict::kDone);
    EXPECT_TRUE(ran);
}
