/*
 * Runs queued jobs on a fixed set of threads. Schedule appends under _mutex and wakes one worker;
 * _Run takes the front job, runs it unlocked, and signals _idle when nothing is queued or running.
 * The queue, _active and _stopping are guarded by _mutex, and the destructor drains the queue
 * before it stops the workers.
 */
#include "common/thread_pool.h"

#include <exception>

#include "include/logging.h"

namespace
{
thread_local const ThreadPool* tlsCurrentPool = nullptr;
}

ThreadPool::ThreadPool(std::string name, size_t threads) : _name(std::move(name))
{
    _threads.reserve(threads);
    for (size_t i = 0; i < threads; ++i)
    {
        // Workers may run before this loop ends; _Run does not touch _threads, and the members it
        // uses are declared earlier, so they are already built.
        _threads.emplace_back(&ThreadPool::_Run, this);
    }
}

ThreadPool::~ThreadPool()
{
    Wait();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set under the lock so that a worker between testing its predicate and going to sleep
        // cannot miss the wake-up.
        _stopping = true;
    }
    _jobReady.notify_all();
    for (auto& t : _threads)
    {
        if (t.joinable())
        {
            t.join();
        }
    }
}

void ThreadPool::Schedule(std::function<void()> job)
{
    if (!job)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push_back(std::move(job));
    }
    _jobReady.notify_one();
}

uint64_t ThreadPool::Active() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _active;
}

uint64_t ThreadPool::Pending() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _queue.size();
}

void ThreadPool::Wait() const
{
    std::unique_lock<std::mutex> lock(_mutex);
    _idle.wait(lock, [this] { return _queue.empty() && _active == 0; });
}

bool ThreadPool::IsWorkerThread() const
{
    return tlsCurrentPool == this;
}

void ThreadPool::_Run()
{
    tlsCurrentPool = this;
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _jobReady.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_queue.empty())
            {
                return;  // stopping and drained
            }
            job = std::move(_queue.front());
            _queue.pop_front();
            // Counted under the same lock as the pop; otherwise Wait could see an empty queue and
            // zero active while this job is still to run.
            ++_active;
        }
        try
        {
            job();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("pool {} job failed: {}", _name, e.what());
        }
        catch (...)
        {
            ERRORLOG("pool {} job failed with an unknown exception", _name);
        }
        job = nullptr;  // release what the job held before counting it done
        {
            std::lock_guard<std::mutex> lock(_mutex);
            --_active;
            if (_active == 0 && _queue.empty())
            {
                _idle.notify_all();
            }
        }
    }
}
