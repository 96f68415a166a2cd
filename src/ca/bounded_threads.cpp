/*
 * Start claims a slot by raising _alive, and the slot is given back on refusal, on a failed start
 * or at the end of the thread.
 */
#include "ca/bounded_threads.h"

#include <exception>
#include <thread>
#include <utility>

#include "include/logging.h"

bool BoundedThreads::Start(std::function<void()> body, const std::string& what)
{
    // Adding before testing keeps two callers from both taking the last slot: with a bound of 4,
    // an old value of 3 is accepted and 4 refused.
    if (_alive.fetch_add(1) >= _max)
    {
        _alive.fetch_sub(1);
        ++_skipped;
        DEBUGLOG("{} skipped: {} still running", what, _max);
        return false;
    }
    try
    {
        // The detached thread writes to this object when it ends, so the object must outlive it.
        std::thread([this, body = std::move(body), what] {
            try
            {
                body();
            }
            catch (const std::exception& e)
            {
                ERRORLOG("{} failed: {}", what, e.what());
            }
            _alive.fetch_sub(1);
        }).detach();
    }
    catch (const std::exception& e)
    {
        _alive.fetch_sub(1);
        ++_skipped;
        ERRORLOG("{}: thread not started: {}", what, e.what());
        return false;
    }
    return true;
}
