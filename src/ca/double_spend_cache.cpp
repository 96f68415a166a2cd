/*
 * Keeps pending spends in a map by from-address, guarded by one mutex, and checks new
 * registrations against it. A record leaves when a block carries its transaction, when it is
 * released, or when the timer's check finds it expired. The block and expiry paths first gather
 * the times to drop, then pass them to a shared erase step that relies on the lock they already
 * hold.
 */
#include "ca/double_spend_cache.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <iterator>

#include "include/logging.h"
#include "proto/block.pb.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

DoubleSpendCache::DoubleSpendCache()
{
    _timer.AsyncLoop(static_cast<int>(kCheckPeriodMs), [this]() { CheckLoop(); });
}

DoubleSpendCache::~DoubleSpendCache()
{
    // _timer is declared first and so destroyed last; cancelling here ends the checks before the
    // map and the mutex are gone.
    _timer.Cancel();
}

int DoubleSpendCache::AddFromAddr(const std::pair<std::string, doubleSpendsuc>& usings)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _pending.find(usings.first);
    if (found == _pending.end())
    {
        _pending.insert(usings);
        return 0;
    }

    std::vector<std::string> incoming = usings.second.utxoVec;
    std::vector<std::string> stored = found->second.utxoVec;
    // set_intersection needs sorted ranges, and sorting copies keeps the stored record in its own
    // order. Stored {c, a} against incoming {b, a} shares {a}, so the answer is -1.
    std::sort(incoming.begin(), incoming.end());
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> shared;
    std::set_intersection(incoming.begin(), incoming.end(), stored.begin(), stored.end(), std::back_inserter(shared));
    if (!shared.empty())
    {
        ERRORLOG("utxo:{} is using!", shared.front());
        std::cout << "utxo:" << shared.front() << "is using!" << std::endl;
        return -1;
    }
    return 0;
}

void DoubleSpendCache::Detection(const CBlock& block)
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<uint64_t> times;
    for (const auto& tx : block.txs())
    {
        if (tx.utxo().owner_size() == 0)
        {
            continue;
        }
        auto found = _pending.find(tx.utxo().owner(0));
        // The address alone is not enough: its record may belong to another transaction that is
        // still pending.
        if (found != _pending.end() && found->second.time == tx.time())
        {
            times.push_back(tx.time());
            DEBUGLOG("Remove pending txhash : {}", tx.hash());
        }
    }
    for (uint64_t time : times)
    {
        Remove(time);
    }
}

int DoubleSpendCache::Release(const CTransaction& tx)
{
    if (tx.utxo().owner_size() == 0)
    {
        return -1;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _pending.find(tx.utxo().owner(0));
    if (found == _pending.end() || found->second.time != tx.time())
    {
        return -1;
    }
    DEBUGLOG("Release pending txhash : {}", tx.hash());
    _pending.erase(found);
    return 0;
}

int DoubleSpendCache::Remove(uint64_t time)
{
    // Takes no lock itself: std::mutex is not recursive, and the callers already hold it.
    for (auto it = _pending.begin(); it != _pending.end();)
    {
        if (it->second.time == time)
        {
            it = _pending.erase(it);
        }
        else
        {
            ++it;
        }
    }
    return 0;
}

void DoubleSpendCache::CheckLoop()
{
    try
    {
        RemoveExpired(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
    }
    catch (const std::exception& e)
    {
        ERRORLOG("pending-spend check failed: {}", e.what());
    }
}

void DoubleSpendCache::RemoveExpired(uint64_t nowUs)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Erasing inside the range-for could invalidate its iterator, so times are collected first. A
    // record at 5000000 stays at nowUs 35000000 and goes at 35000001; one dated after nowUs stays.
    std::vector<uint64_t> times;
    for (const auto& [addr, record] : _pending)
    {
        // record.time + kLifetimeUs < nowUs, written so that it cannot wrap
        if (nowUs > record.time && nowUs - record.time > kLifetimeUs)
        {
            times.push_back(record.time);
        }
    }
    for (uint64_t time : times)
    {
        Remove(time);
    }
}

void DoubleSpendCache::StopTimer()
{
    _timer.Cancel();
}

bool DoubleSpendCache::Find(const std::string& fromAddr, doubleSpendsuc& out)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _pending.find(fromAddr);
    if (found == _pending.end())
    {
        return false;
    }
    out = found->second;
    return true;
}
