#ifndef ZOR_COMMON_THREAD_POOL_H
#define ZOR_COMMON_THREAD_POOL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A fixed-size thread pool with one unbounded first-in first-out queue of jobs
// without arguments or results. A job is taken by the first idle thread; jobs
// start in commit order and run in parallel up to the thread count. A job that
// throws is logged at error level and the thread goes on. Every member may be
// called from any thread, except that a job must not destroy its own pool.
class ThreadPool
{
public:
    // Starts `threads` worker threads at once; the name appears in error logs.
    ThreadPool(std::string name, size_t threads);
    // Waits until every queued and running job has finished, then ends the threads.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the job; never blocks and never fails. An empty job is ignored.
    void Schedule(std::function<void()> job);

    // Jobs running now.
    uint64_t Active() const;
    // Jobs queued and not yet started.
    uint64_t Pending() const;
    // Blocks until no job is running or queued.
    void Wait() const;

    // true when the calling thread is one of this pool's workers. A job that would
    // wait for more work on its own pool runs that work inline instead, so that a
    // pool full of waiting jobs cannot deadlock.
    bool IsWorkerThread() const;

    size_t Size() const { return _threads.size(); }
    const std::string& Name() const { return _name; }

private:
    void _Run();

    const std::string _name;
    mutable std::mutex _mutex;
    std::condition_variable _jobReady;
    mutable std::condition_variable _idle;
    std::deque<std::function<void()>> _queue;
    uint64_t _active = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

#endif
