/*
 * Tests a timer that runs a task after an interval, once or repeatedly, on a worker thread or on
 * the caller's. Cancel has to cut a long wait short, yet must not return while a task is still
 * running, and destroying the timer must stop it as well. Thread timing varies between machines,
 * so the tests poll with WaitFor and watch blocking calls through futures with a time limit.
 * Values shared with the worker are atomic, because the test reads them while the task writes.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "utils/ctimer.h"

namespace
{
using namespace std::chrono_literals;

// Waits until pred holds or the deadline passes; answers pred().
template <typename P>
bool WaitFor(P pred, std::chrono::milliseconds deadline = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred() && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(5ms);
    }
    // Asks once more, so a condition met during the last sleep still counts.
    return pred();
}

TEST(CTimer, CancelDuringLongIntervalReturnsWithoutRunning)
{
    // Declared before the timer: locals are destroyed in reverse order, so the task cannot outlive
    // the counter it writes to.
    std::atomic<int> runs{0};
    CTimer timer("long");
    ASSERT_TRUE(timer.Start(60000, [&] { ++runs; }, true, true));
    // Lets the worker settle into its wait, so Cancel has to wake it.
    std::this_thread::sleep_for(20ms);
    // Cancel from another thread, so a hang shows as a time-out instead of a stuck test.
    auto done = std::async(std::launch::async, [&] { timer.Cancel(); });
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(timer.IsExpired());
}

TEST(CTimer, OneShotRunsExactlyOnceThenCanRestart)
{
    std::atomic<int> runs{0};
    CTimer timer("once");
    ASSERT_TRUE(timer.Start(10, [&] { ++runs; }, false, true));
    ASSERT_TRUE(WaitFor([&] { return timer.IsExpired(); }));
    // Leaves time for an unwanted second run to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 1);
    timer.Cancel();  // on a finished once-run: nothing happens
    EXPECT_EQ(runs.load(), 1);
    ASSERT_TRUE(timer.Start(10, [&] { ++runs; }, false, true));
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 2 && timer.IsExpired(); }));
}

TEST(CTimer, StartOnRunningTimerIsRefused)
{
    std::atomic<int> a{0};
    std::atomic<int> b{0};
    CTimer timer("busy");
    ASSERT_TRUE(timer.AsyncLoop(5, [&] { ++a; }));
    EXPECT_FALSE(timer.Start(5, [&] { ++b; }, true, true));
    // The refused Start must leave the first task running, and its own task must never run.
    ASSERT_TRUE(WaitFor([&] { return a.load() >= 3; }));
    timer.Cancel();
    EXPECT_EQ(b.load(), 0);
}

TEST(CTimer, CancelWhileTaskRunsWaitsForItAndStopsRepeats)
{
    std::atomic<int> runs{0};
    std::atomic<bool> inTask{false};
    std::atomic<bool> release{false};
    CTimer timer("slow");
    ASSERT_TRUE(timer.AsyncLoop(0, [&] {
        ++runs;
        // Tells the test that the task has begun; the loop below then holds it, so Cancel is sure
        // to meet a running task.
        inTask = true;
        while (!release)
        {
            std::this_thread::sleep_for(1ms);
        }
        inTask = false;
    }));
    ASSERT_TRUE(WaitFor([&] { return inTask.load(); }));
    auto done = std::async(std::launch::async, [&] { timer.Cancel(); });
    // Cancel must still be blocked here, since returning now would leave the task at work behind
    // the caller's back.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    release = true;
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(inTask.load());
    // With interval 0 the next run would follow at once, so a count of one shows that the repeats
    // ended.
    EXPECT_EQ(runs.load(), 1);

    // Cancelled timers start again normally.
    std::atomic<int> again{0};
    ASSERT_TRUE(timer.AsyncLoop(1, [&] { ++again; }));
    ASSERT_TRUE(WaitFor([&] { return again.load() >= 2; }));
}

TEST(CTimer, ThrowingTaskKeepsTheLoopAlive)
{
    std::atomic<int> runs{0};
    CTimer timer("throws");
    ASSERT_TRUE(timer.AsyncLoop(1, [&] {
        ++runs;
        // An exception leaving a thread function would end the whole process, so further runs show
        // that the timer catches it.
        throw std::runtime_error("boom");
    }));
    ASSERT_TRUE(WaitFor([&] { return runs.load() >= 3; }));
}

TEST(CTimer, SynchronousRunOnCallerThread)
{
    std::thread::id ran;
    CTimer timer("sync");
    // The call comes back although repeating is asked for, so a synchronous start does not loop.
    // The plain variable is enough because no second thread writes it.
    ASSERT_TRUE(timer.Start(1, [&] { ran = std::this_thread::get_id(); }, true, false));
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_TRUE(timer.IsExpired());
}

TEST(CTimer, DestroyingRunningTimerStopsIt)
{
    std::atomic<int> runs{0};
    {
        CTimer timer("scoped");
        ASSERT_TRUE(timer.AsyncLoop(1, [&] { ++runs; }));
        ASSERT_TRUE(WaitFor([&] { return runs.load() >= 1; }));
    }
    // Read after the timer is gone, so any later increase could only come from a worker that
    // survived it.
    int after = runs.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), after);
}
}  // namespace
