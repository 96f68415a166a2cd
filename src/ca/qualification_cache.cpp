/*
 * Keeps values read from the store in memory, per height and per address, and ties them to the
 * version that StakeRecordsVersion gives. AtHeight and Live compare that version and hand out a
 * shared state or memo; Get then fills a memo address by address and does not look at the version
 * itself, so callers should fetch the memo anew for each piece of work. While the bypass is set,
 * both hand out fresh objects that are not kept.
 */
#include "ca/qualification_cache.h"

#include <atomic>

#include "db/stake_records_version.h"

namespace
{
std::atomic<bool> gBypass{false};
}  // namespace

void SetQualificationCacheBypass(bool bypass)
{
    gBypass.store(bypass, std::memory_order_release);
}

bool QualificationCacheBypassed()
{
    return gBypass.load(std::memory_order_acquire);
}

template <class Value>
Value QualificationMemo<Value>::Get(const std::string& address, const Read& read)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (auto found = _byAddress.find(address); found != _byAddress.end())
        {
            return found->second;
        }
    }
    // Read without the lock: the reads of other addresses need not wait for this one.
    Value value;
    // A failed read is handed back but not kept, so the next call for the address tries the store
    // again.
    if (!read(value))
    {
        return value;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    if (_byAddress.size() >= kAddressesKept)
    {
        _byAddress.clear();
    }
    _byAddress.emplace(address, value);
    return value;
}

template class QualificationMemo<QualificationStake>;
template class QualificationMemo<QualificationAmounts>;

int QualificationCache::AtHeight(uint64_t height, const Load& load, std::shared_ptr<QualificationHeightState>& out)
{
    // The version is taken before the store is read: a change committed during the
    // read raises it after, and what was read is then never served.
    const uint64_t version = StakeRecordsVersion();
    // Taken once, so that the lookup and the storing below agree even if the flag changes during
    // the load.
    const bool bypassed = QualificationCacheBypassed();
    if (!bypassed)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (auto found = _heights.find(height); found != _heights.end() && found->second->amounts.Version() == version)
        {
            out = found->second;
            return 0;
        }
    }
    auto state = std::make_shared<QualificationHeightState>(version);
    if (const int ret = load(state->releases); ret != 0)
    {
        return ret;
    }
    out = state;
    if (bypassed)
    {
        return 0;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    const uint64_t now = StakeRecordsVersion();
    for (auto it = _heights.begin(); it != _heights.end();)
    {
        it = it->second->amounts.Version() != now ? _heights.erase(it) : std::next(it);
    }
    if (version != now)
    {
        return 0;  // read across a change: right for this call only
    }
    // Two threads that miss the same height both load it; the later state replaces the earlier,
    // which its holders keep alive through their shared_ptr.
    _heights.insert_or_assign(height, state);
    while (_heights.size() > kHeightsKept)
    {
        _heights.erase(_heights.begin());
    }
    return 0;
}

std::shared_ptr<QualificationStakeMemo> QualificationCache::Live()
{
    const uint64_t version = StakeRecordsVersion();
    if (QualificationCacheBypassed())
    {
        return std::make_shared<QualificationStakeMemo>(version);
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // An outdated memo is replaced, not emptied, so a caller still holding it keeps the values it
    // has already read.
    if (!_live || _live->Version() != version)
    {
        _live = std::make_shared<QualificationStakeMemo>(version);
    }
    return _live;
}

size_t QualificationCache::HeightsKept()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _heights.size();
}
