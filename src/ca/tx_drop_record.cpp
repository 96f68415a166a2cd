/*
 * Keeps a bounded memory of dropped transactions in two structures that change together under one
 * mutex: a map from hash to drop, and a deque holding the same hashes from oldest to youngest. Add
 * writes both and trims from the front, Forget removes from both, and the free functions feed the
 * shared instance when an issued transaction is dropped or a block is stored.
 */
#include "ca/tx_drop_record.h"

#include <algorithm>

#include "ca/double_spend_cache.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

TxDropRecord::TxDropRecord(size_t capacity) : _capacity(capacity) {}

std::string DropText(const TxDrop& drop)
{
    return "transaction dropped: hash " + drop.hash + " code " + std::to_string(drop.code);
}

void TxDropRecord::Add(const std::string& hash, int32_t code, uint64_t time)
{
    const TxDrop drop{hash, code, time};
    ERRORLOG("{}", DropText(drop));
    _dropCount.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(_mutex);
    if (_capacity == 0)
    {
        return;
    }
    auto found = _drops.find(hash);
    if (found != _drops.end())
    {
        // A second drop of the same hash moves it to the young end.
        _order.erase(std::find(_order.begin(), _order.end(), hash));
        found->second = drop;
    }
    else
    {
        _drops.emplace(hash, drop);
    }
    _order.push_back(hash);
    // The front hash must leave the map before it leaves the deque. With capacity 2 and a, b held,
    // adding c evicts a, while adding a again leaves b, a.
    while (_order.size() > _capacity)
    {
        _drops.erase(_order.front());
        _order.pop_front();
    }
}

bool TxDropRecord::Find(const std::string& hash, TxDrop& out)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _drops.find(hash);
    if (found == _drops.end())
    {
        return false;
    }
    out = found->second;
    return true;
}

void TxDropRecord::Forget(const std::string& hash)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_drops.erase(hash) != 0)
    {
        // The search cannot miss, since a hash in the map has one position in the deque.
        _order.erase(std::find(_order.begin(), _order.end(), hash));
    }
}

size_t TxDropRecord::Size()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _drops.size();
}

void DropIssuedTx(const CTransaction& tx, int32_t code)
{
    MagicSingleton<TxDropRecord>::GetInstance()->Add(tx.hash(), code,
                                                     MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
    if (MagicSingleton<DoubleSpendCache>::GetInstance()->Release(tx) == 0)
    {
        DEBUGLOG("pending spend of {} released", tx.hash());
    }
}

void ForgetStoredTxs(const CBlock& block)
{
    auto record = MagicSingleton<TxDropRecord>::GetInstance();
    for (const auto& tx : block.txs())
    {
        record->Forget(tx.hash());
    }
}
