/*
 * Parks jobs in a list until the block hashes they name have been stored or their time is up. Add
 * appends an entry, BlockStored strikes one hash from every entry and releases those left with
 * none, and Sweep only ends what is overdue. All three first take the expired entries out through
 * _TakeExpired, and the byte total changes with the list under the same mutex. Callbacks are moved
 * to local lists and run after the mutex is released, so a callback may call this object again.
 */
#include "ca/reference_wait.h"

#include <algorithm>
#include <utility>

#include "ca/stored_block_read.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
uint64_t UtcNow()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

void RunAll(std::list<std::function<void()>>& jobs)
{
    for (auto& job : jobs)
    {
        if (job)
        {
            job();
        }
    }
}
}  // namespace

ReferenceWait::ReferenceWait() : ReferenceWait(UtcNow, StoreHoldsBlock) {}

ReferenceWait::ReferenceWait(Clock clock, Stored stored) : _clock(std::move(clock)), _stored(std::move(stored)) {}

// Stops at the first entry still in time, which relies on the list being in order of `since`. An
// entry added at 5000000 is over once the clock reads 25000000, that value included.
std::list<std::function<void()>> ReferenceWait::_TakeExpired()
{
    std::list<std::function<void()>> over;
    const uint64_t now = _clock();
    while (!_entries.empty() && _entries.front().since + kWaitUs <= now)
    {
        _bytes -= _entries.front().bytes;
        over.push_back(std::move(_entries.front().expire));
        _entries.pop_front();
    }
    return over;
}

int ReferenceWait::Add(const std::string& sender, std::set<std::string> awaited, size_t bytes,
                       std::function<void()> retry, std::function<void()> expire)
{
    // An entry with an empty set would be retried by the next BlockStored, whatever its hash.
    if (awaited.empty())
    {
        return kNothingAwaited;
    }
    // `awaited` is moved into the entry, which another thread may already have removed when the
    // loop below needs the names.
    const std::set<std::string> named = awaited;
    std::list<std::function<void()>> expired;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        expired = _TakeExpired();
        const auto fromSender = std::count_if(_entries.begin(), _entries.end(),
                                              [&sender](const Entry& entry) { return entry.sender == sender; });
        // The subtraction cannot wrap, since an entry only gets in when it fits the rest. With 30
        // MiB held, 2 MiB still fit and one byte more does not.
        full = _entries.size() >= kMaxWaiting || bytes > kMaxWaitingBytes - _bytes ||
               static_cast<size_t>(fromSender) >= kMaxWaitingPerSender;
        if (!full)
        {
            _entries.push_back(Entry{sender, std::move(awaited), bytes, _clock(), std::move(retry), std::move(expire)});
            _bytes += bytes;
        }
    }
    RunAll(expired);
    if (full)
    {
        ERRORLOG("reference wait full (at most {} entries, {} of one sender, {} bytes): a message of {} bytes from {} "
                 "is not kept",
                 kMaxWaiting, kMaxWaitingPerSender, kMaxWaitingBytes, bytes, sender);
        return kWaitFull;
    }
    // A named block may have been stored between the caller's look and the entry.
    for (const auto& hash : named)
    {
        if (_stored(hash))
        {
            // Locks the mutex itself, so it has to stay outside the locked block above.
            BlockStored(hash);
        }
    }
    return 0;
}

void ReferenceWait::BlockStored(const std::string& hash)
{
    std::list<std::function<void()>> expired;
    std::list<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        expired = _TakeExpired();
        for (auto it = _entries.begin(); it != _entries.end();)
        {
            // No entry is added with an empty set, so an empty one here means `hash` was the last
            // block missing.
            it->awaited.erase(hash);
            if (!it->awaited.empty())
            {
                ++it;
                continue;
            }
            ready.push_back(std::move(it->retry));
            _bytes -= it->bytes;
            it = _entries.erase(it);
        }
    }
    RunAll(expired);
    RunAll(ready);
}

void ReferenceWait::Sweep()
{
    std::list<std::function<void()>> expired;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        expired = _TakeExpired();
    }
    RunAll(expired);
}

size_t ReferenceWait::Size()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

size_t ReferenceWait::Bytes()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _bytes;
}

int AwaitInNodeWait(const std::string& sender, std::set<std::string> awaited, size_t bytes,
                    std::function<void()> retry, std::function<void()> expire)
{
    return MagicSingleton<ReferenceWait>::GetInstance()->Add(sender, std::move(awaited), bytes, std::move(retry),
                                                             std::move(expire));
}
