#ifndef ZOR_UTILS_RETRY_WITHIN_H
#define ZOR_UTILS_RETRY_WITHIN_H

#include <chrono>
#include <functional>
#include <thread>

// Calls `attempt` until `again` says its result may not change by waiting, or until
// `patience` has passed since the first call, pausing `pause` between calls; the
// last call's result. For causes that pass by themselves within a short time, such as
// peers announcing a block that was just stored here. Blocks the calling thread.
template <typename R>
R RetryWithin(const std::function<R()>& attempt, const std::function<bool(const R&)>& again,
              std::chrono::milliseconds patience, std::chrono::milliseconds pause)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    R result = attempt();
    while (again(result) && std::chrono::steady_clock::now() + pause <= deadline)
    {
        std::this_thread::sleep_for(pause);
        result = attempt();
    }
    return result;
}

#endif
