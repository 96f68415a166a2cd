/*
 * Runs callers' tasks on a fixed set of threads while each caller blocks for its own result. Run
 * asks the admission gate first, then queues a pointer to a job in its own frame and waits; a
 * worker takes the oldest job, runs it unlocked and marks it done. _mutex guards _queue, _stop and
 * the done flags. A call that was admitted has to be released once.
 */
#include "api/read_only_call_pool.h"

#include <algorithm>
#include <exception>

#include "api/http_limits.h"
#include "include/logging.h"

struct ReadOnlyCallPool::Job
{
    std::function<void()> task;
    std::exception_ptr error;
    bool done = false;
    std::condition_variable finished;
};

ReadOnlyCallPool::ReadOnlyCallPool(size_t workers, size_t queue, size_t perClient)
    : _admission(perClient, workers + queue)
{
    _threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i)
    {
        _threads.emplace_back([this] { _Work(); });
    }
}

ReadOnlyCallPool::~ReadOnlyCallPool()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Workers leave only when the queue is also empty, so jobs already queued still run before
        // the joins return.
        _stop = true;
    }
    _wake.notify_all();
    for (std::thread& thread : _threads)
    {
        thread.join();
    }
}

ReadOnlyCallPool& ReadOnlyCallPool::Node()
{
    static ReadOnlyCallPool* pool = new ReadOnlyCallPool(
        ReadOnlyCallWorkerCount(std::max(1u, std::thread::hardware_concurrency())), kReadOnlyCallQueue,
        kReadOnlyCallsPerClient);
    return *pool;
}

ReadOnlyCallPool::Verdict ReadOnlyCallPool::Run(const std::string& client, std::function<void()> task)
{
    switch (_admission.Admit(client))
    {
    case ConnectionGate::Verdict::kAdmitted:
        break;
    case ConnectionGate::Verdict::kAddressFull:
        return Verdict::kClientFull;
    case ConnectionGate::Verdict::kServerFull:
        return Verdict::kPoolFull;
    }
    Job job;
    job.task = std::move(task);
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _queue.push_back(&job);
        _wake.notify_one();
        // The job lives in this frame, so Run must not go on before done is true.
        job.finished.wait(lock, [&] { return job.done; });
    }
    _admission.Release(client);
    if (job.error)
    {
        std::rethrow_exception(job.error);
    }
    return Verdict::kDone;
}

void ReadOnlyCallPool::_Work()
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (true)
    {
        _wake.wait(lock, [this] { return _stop || !_queue.empty(); });
        if (_queue.empty())
        {
            return;
        }
        Job* job = _queue.front();
        _queue.pop_front();
        lock.unlock();
        try
        {
            job->task();
        }
        catch (...)
        {
            job->error = std::current_exception();
        }
        lock.lock();
        job->done = true;
        // Notified under the lock: the waiter cannot return and destroy the job, condition
        // variable included, until this thread lets go.
        job->finished.notify_one();
    }
}
