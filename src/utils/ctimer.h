#ifndef ZOR_UTILS_CTIMER_H
#define ZOR_UTILS_CTIMER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// A named timer that runs a task one interval after Start, once or over and over,
// on a worker thread of its own (or once on the caller's thread). In loop mode the
// next interval starts when the previous run has ended; runs never overlap. A task
// that throws is logged and the timer goes on. Start and Cancel may be called from
// different threads; a task must never cancel or destroy its own timer.
class CTimer
{
public:
    explicit CTimer(std::string name = "");
    ~CTimer();

    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // true when a run was started; false, changing nothing, while a run is active
    // or a cancel is pending. With async false it sleeps the interval on the
    // calling thread, runs the task once (unless cancelled meanwhile) and returns.
    bool Start(unsigned int intervalMs, std::function<void()> task, bool loop = false, bool async = true);

    // Ends an active asynchronous run and waits for its worker: a waiting worker
    // leaves at once, a running task completes first and is not run again. Does
    // nothing on an idle timer. Afterwards the timer may be started again.
    void Cancel();

    // Wakes and joins the worker of an earlier run, if any, and drops it.
    void DeleteThread();

    // Start(interval, bound task, loop true, async true).
    template <typename F, typename... Args>
    bool AsyncLoop(int intervalMs, F&& f, Args&&... args)
    {
        auto task = std::bind(std::forward<F>(f), std::forward<Args>(args)...);
        return Start(static_cast<unsigned int>(intervalMs), std::function<void()>(std::move(task)), true, true);
    }

    const std::string& Name() const { return _name; }
    // true while no run is active.
    bool IsExpired() const { return _expired.load(); }

private:
    void _Worker(unsigned int intervalMs, std::function<void()> task);
    void _RunTask(const std::function<void()>& task);

    const std::string _name;
    std::atomic<bool> _expired{true};
    std::atomic<bool> _tryExpired{false};
    std::atomic<bool> _loop{false};
    std::unique_ptr<std::thread> _thread;
    std::mutex _mutex;
    std::condition_variable_any _cond;
    // Serialises Start, Cancel and DeleteThread over the worker handle.
    std::mutex _controlMutex;
};

#endif
