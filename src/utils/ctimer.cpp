/*
 * Runs a task after a delay, on a worker thread or on the caller's own. _expired is true while the
 * timer is idle and _tryExpired asks a run to stop; a run resets both under _mutex as it ends.
 * _controlMutex guards the thread handle and is taken first where both are held.
 */
#include "utils/ctimer.h"

#include <chrono>
#include <exception>

#include "include/logging.h"

CTimer::CTimer(std::string name) : _name(std::move(name)) {}

CTimer::~CTimer()
{
    // Must come first: DeleteThread only wakes and joins, and would wait for ever on a loop that
    // was not told to stop.
    Cancel();
    DeleteThread();
}

bool CTimer::Start(unsigned int intervalMs, std::function<void()> task, bool loop, bool async)
{
    std::unique_lock<std::mutex> control(_controlMutex);
    if (!_expired.load() || _tryExpired.load())
    {
        return false;
    }
    _expired = false;
    _loop = loop;

    if (async)
    {
        // A finished worker stays joinable until joined, and destroying a joinable std::thread
        // terminates the program.
        if (_thread)
        {
            _cond.notify_all();
            if (_thread->joinable())
            {
                _thread->join();
            }
            _thread.reset();
        }
        _thread = std::make_unique<std::thread>(&CTimer::_Worker, this, intervalMs, std::move(task));
        return true;
    }

    // Released so that the sleep does not block other calls; _expired is already false and keeps a
    // second Start out.
    control.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    if (!_tryExpired.load())
    {
        _RunTask(task);
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _expired = true;
    _tryExpired = false;
    return true;
}

void CTimer::Cancel()
{
    std::lock_guard<std::mutex> control(_controlMutex);
    {
        // Checked and set under the worker's mutex, so that a run ending right now
        // cannot leave a stale cancel request behind.
        std::lock_guard<std::mutex> lock(_mutex);
        if (_expired.load() || _tryExpired.load() || !_thread)
        {
            return;
        }
        _tryExpired = true;
    }
    _cond.notify_all();
    if (_thread->joinable())
    {
        _thread->join();
    }
}

void CTimer::DeleteThread()
{
    std::lock_guard<std::mutex> control(_controlMutex);
    if (_thread)
    {
        _cond.notify_all();
        if (_thread->joinable())
        {
            _thread->join();
        }
        _thread.reset();
    }
}

void CTimer::_RunTask(const std::function<void()>& task)
{
    try
    {
        task();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("timer {} task failed: {}", _name, e.what());
    }
    catch (...)
    {
        ERRORLOG("timer {} task failed with an unknown exception", _name);
    }
}

void CTimer::_Worker(unsigned int intervalMs, std::function<void()> task)
{
    while (!_tryExpired.load())
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The predicate sends spurious wake-ups back to waiting for the rest of the interval.
        _cond.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return _tryExpired.load(); });
        if (_tryExpired.load())
        {
            break;
        }
        // Unlocked so that Cancel can set its request while the task runs.
        lock.unlock();
        _RunTask(task);
        if (!_loop.load())
        {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _expired = true;
    _tryExpired = false;
}
