/*
 * Time answers from the map when it can and otherwise reads the block; map and queue change
 * together under the mutex, so the queue's front is the earliest kept hash.
 */
#include "ca/block_time_cache.h"

#include "ca/algorithm_block.h"

bool BlockTimeCache::Time(const std::string& hash, const Reader& read, uint64_t& time)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (auto it = _times.find(hash); it != _times.end())
        {
            time = it->second;
            return true;
        }
    }
    // Read and parsed outside the lock: two callers may both read a new block once.
    CBlock block;
    if (!read(hash, block))
    {
        return false;
    }
    time = block.time();
    // A block whose content does not match the hash still has its time answered; it is just not
    // kept.
    if (_capacity == 0 || ca_algorithm::CalcBlockHash(block) != hash)
    {
        return true;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // The insertion fails when another caller kept the hash meanwhile, so a hash is queued once.
    if (_times.emplace(hash, time).second)
    {
        _order.push_back(hash);
        if (_order.size() > _capacity)
        {
            _times.erase(_order.front());
            _order.pop_front();
        }
    }
    return true;
}

size_t BlockTimeCache::Size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _times.size();
}
