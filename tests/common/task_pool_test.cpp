/*
 * Exercises the thread pools through real threads, using latches and a condition variable to hold
 * jobs at known points. The tests go from a single pool (order, counts, shutdown) to the handover
 * of a message record, the choice of a processor and the pinning of whole pools. The processor
 * count global::g_cpuNums is shared state: tests that change it put the old value back at their
 * end.
 */
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/bind_thread.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "common/thread_pool.h"
#include "net/msg_data.h"
#include "utils/magic_singleton.h"

namespace
{
using namespace std::chrono_literals;

TEST(ThreadPool, FifoCountsAndThrowingJobs)
{
    ThreadPool pool("one", 1);
    std::latch gate(1);
    std::vector<int> order;
    pool.Schedule([&] { gate.wait(); });
    for (int i = 0; i < 5; ++i)
    {
        pool.Schedule([&, i] { order.push_back(i); });
    }
    // The exception must not end the only worker; the 99 from the next job shows that it went on.
    pool.Schedule([] { throw std::runtime_error("job failed"); });
    pool.Schedule([&] { order.push_back(99); });
    // The first job blocks the only thread: one active, the rest pending.
    while (pool.Active() != 1)
    {
        std::this_thread::sleep_for(1ms);
    }
    // Five numbered jobs, the throwing one and the one adding 99 make seven; the job at the gate
    // counts as active, not pending.
    EXPECT_EQ(pool.Pending(), 7u);
    gate.count_down();
    pool.Wait();
    // The vector needs no lock: a single worker appends to it, and it is read only after Wait.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_EQ(pool.Active(), 0u);
    EXPECT_EQ(pool.Pending(), 0u);
}

TEST(ThreadPool, DestructionWaitsForQueuedJobs)
{
    std::atomic<int> done{0};
    {
        // The scope closes right after scheduling. Twenty jobs of at least 1 ms on two threads
        // need 10 ms or more, so the destructor meets a queue that is still filled.
        ThreadPool pool("drain", 2);
        for (int i = 0; i < 20; ++i)
        {
            pool.Schedule([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 20);
}

TEST(TaskPool, HandlerGetsTheRecordCopiedAtCommit)
{
    // TaskPoolInit is not called here; committed jobs run without it.
    auto pool = std::make_unique<TaskPool>();
    std::latch ran(1);
    int seenFd = -1;
    std::string seenData;
    TaskPool::Handler<MsgData> handler = [&](const TaskPool::Msg& msg, const MsgData& d) {
        seenFd = d.fd;
        seenData = d.data;
        ran.count_down();
        return 0;
    };
    {
        MsgData record;
        record.fd = 42;
        record.data = "frame";
        pool->CommitNetTask(handler, TaskPool::Msg(), record);
        record.fd = -1;  // the connection goes away before the job runs
        record.data.clear();
    }
    // Besides waiting, the latch orders the handler's plain writes to seenFd and seenData before
    // the reads below.
    ran.wait();
    EXPECT_EQ(seenFd, 42);
    EXPECT_EQ(seenData, "frame");

    std::latch plain(3);
    pool->CommitBroadcastTask(std::function<void()>([&] { plain.count_down(); }));
    pool->CommitCaTask([&] { plain.count_down(); });
    pool->CommitBlockTask([&] { plain.count_down(); });
    plain.wait();
}

TEST(BindThread, RoundRobinAndBadCpu)
{
    int saved = global::g_cpuNums;
    global::g_cpuNums = 8;
    // Align the shared counter on 0 first.
    while (GetCpuIndex() != 7)
    {
    }
    std::vector<int> got;
    // The loop above ended on 7, so nine calls give 0 to 7 and then wrap to 0.
    for (int i = 0; i < 9; ++i)
    {
        got.push_back(GetCpuIndex());
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
    global::g_cpuNums = saved;

    // Affinity belongs to a thread, and id 0 means the calling one. A thread of its own keeps any
    // change away from the test's main thread.
    std::thread t([] {
        cpu_set_t before;
        CPU_ZERO(&before);
        sched_getaffinity(0, sizeof(before), &before);
        testing::internal::CaptureStdout();
        // A cpu_set_t of glibc has bits 0 to 1023, so 1024 is the first number that does not fit.
        SysThreadSetCpu(1024);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("WARNING: Could not set thread to CPU 1024"), std::string::npos);
        cpu_set_t after;
        CPU_ZERO(&after);
        sched_getaffinity(0, sizeof(after), &after);
        EXPECT_TRUE(CPU_EQUAL(&before, &after));
    });
    t.join();
    EXPECT_GT(SystemGetId(), 0);
}

// Runs one job on every thread of a pool at once and answers, per thread, how
// many processors it may run on.
struct PinProbe
{
    // Guards the counters and the map below.
    std::mutex m;
    std::condition_variable cv;
    size_t arrived = 0;
    // Jobs that got past the wait for the others; the caller waits for this count, not for
    // arrived.
    size_t left = 0;
    std::map<unsigned long, int> cpus;
};

template <typename Commit>
std::map<unsigned long, int> PinnedCpusOfPool(size_t threads, Commit commit)
{
    // Shared with the jobs, because the last one may still be releasing the lock when this
    // function returns.
    auto probe = std::make_shared<PinProbe>();
    for (size_t i = 0; i < threads; ++i)
    {
        // No job returns before all have arrived, so no thread can take two and the map gets one
        // entry per thread. The count must not exceed the pool's threads, or the wait would never
        // end.
        commit([probe, threads] {
            cpu_set_t set;
            CPU_ZERO(&set);
            sched_getaffinity(0, sizeof(set), &set);
            std::unique_lock<std::mutex> lock(probe->m);
            probe->cpus[static_cast<unsigned long>(pthread_self())] = CPU_COUNT(&set);
            ++probe->arrived;
            probe->cv.notify_all();
            // Keep this thread busy until every thread of the pool has a job.
            probe->cv.wait(lock, [&] { return probe->arrived >= threads; });
            ++probe->left;
            probe->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(probe->m);
    probe->cv.wait(lock, [&] { return probe->left >= threads; });
    return probe->cpus;
}

TEST(TaskPool, InitWarmsAndPinsEveryThread)
{
    int saved = global::g_cpuNums;
    // Processor numbers wrap at this count, so it is set to the processors that are online.
    global::g_cpuNums = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    testing::internal::CaptureStdout();
    pool->TaskPoolInit();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ThreadNumber:265\n"), std::string::npos) << out;
    EXPECT_TRUE(threadIds.empty());
    // The warm-up jobs have to be finished when TaskPoolInit returns, not just queued.
    EXPECT_EQ(pool->WorkActive(), 0u);
    EXPECT_EQ(pool->WorkPending(), 0u);

    auto ca = PinnedCpusOfPool(TaskPool::kCaThreads, [&](auto f) { pool->CommitCaTask(f); });
    auto sync = PinnedCpusOfPool(TaskPool::kSyncBlockThreads, [&](auto f) { pool->CommitSyncBlockTask(f); });
    auto block = PinnedCpusOfPool(TaskPool::kBlockThreads, [&](auto f) { pool->CommitBlockTask(f); });
    auto broadcast = PinnedCpusOfPool(TaskPool::kBroadcastThreads,
                                      [&](auto f) { pool->CommitBroadcastTask(std::function<void()>(f)); });
    for (const auto* pinned : {&ca, &sync, &block, &broadcast})
    {
        for (const auto& [thread, count] : *pinned)
        {
            EXPECT_EQ(count, 1) << "thread " << thread;
        }
    }
    // The map is keyed by thread, so a full size proves that the check above covered the whole
    // pool.
    EXPECT_EQ(ca.size(), TaskPool::kCaThreads);
    EXPECT_EQ(block.size(), TaskPool::kBlockThreads);
    global::g_cpuNums = saved;
}
}  // namespace
