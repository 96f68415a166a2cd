/*
 * Warms up the pools and pins their threads. Probes record thread handles in a shared set, which
 * collapses repeats; TaskPoolInit waits for the pools to go idle, then reads the set, pins each
 * thread in it and clears it.
 */
#include "common/task_pool.h"

#include <pthread.h>

#include <atomic>
#include <iostream>

#include "common/bind_thread.h"

std::set<unsigned long> threadIds;
std::mutex getTidMutex;

namespace
{
constexpr int kProbeSpin = 100000;
}

void Gettid()
{
    // Held through the spin, so probes of all pools run one at a time, which gives other workers
    // time to pick up jobs.
    std::lock_guard<std::mutex> lock(getTidMutex);
    unsigned long self = static_cast<unsigned long>(pthread_self());
    for (int i = 0; i < kProbeSpin; ++i)
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the busy wait from being optimised away
    }
    threadIds.insert(self);
}

TaskPool::TaskPool() = default;

TaskPool::~TaskPool() = default;  // members are destroyed in reverse order, each waiting for its jobs

void TaskPool::TaskPoolInit()
{
    ThreadPool* pools[] = {&_ca, &_net, &_broadcast, &_tx, &_syncBlock, &_saveBlock, &_block, &_work};
    for (ThreadPool* pool : pools)
    {
        // For ca, 15 threads give 1500 probes.
        for (size_t i = 0; i < pool->Size() * kProbesPerThread; ++i)
        {
            pool->Schedule(Gettid);
        }
    }
    for (ThreadPool* pool : pools)
    {
        pool->Wait();
    }

    std::lock_guard<std::mutex> lock(getTidMutex);
    std::cout << "ThreadNumber:" << threadIds.size() << std::endl;
    for (unsigned long handle : threadIds)
    {
        SysThreadSetCpu(static_cast<unsigned int>(GetCpuIndex()), handle);
    }
    threadIds.clear();
}
