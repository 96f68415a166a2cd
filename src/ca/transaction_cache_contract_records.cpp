// The packager's per-batch records: declared contracts and contract-info records.
#include <algorithm>
#include <mutex>

#include "ca/transaction_cache.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
// Keeps, by transaction hash, the contracts a transaction declared and the record its run
// produced. The functions that set or remove entries by hash lock what they change; the two
// getters and the expiry sweep take no lock, and ProcessContract reaches them while it holds the
// mutexes. Declarations carry the time they were set and age out, while records stay until removed
// or cleared.
uint64_t NowUs(const TxCacheServices& services)
{
    return services.now ? services.now() : MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}
}  // namespace

// Setting a hash again replaces its contracts and restarts its time.
void TransactionCache::SetDirtyContractMap(const std::string& txHash, const std::set<std::string>& contracts)
{
    std::unique_lock<std::shared_mutex> lock(_dirtyContractMapMutex);
    _dirtyContractMap[txHash] = {NowUs(_services), contracts};
}

// An unknown hash gives false and leaves contracts as it was; a known hash with nothing declared
// gives true and an empty set.
bool TransactionCache::GetDirtyContractMap(const std::string& txHash, std::set<std::string>& contracts)
{
    const auto found = _dirtyContractMap.find(txHash);
    if (found == _dirtyContractMap.end())
    {
        return false;
    }
    contracts = found->second.second;
    return true;
}

void TransactionCache::removeExpiredEntriesFromDirtyContractMap()
{
    const uint64_t now = NowUs(_services);
    // An entry goes once its full time has passed: were the limit 500, one set at 1000 would go at
    // 1500 but not at 1499. One stamped later than now stays.
    for (auto it = _dirtyContractMap.begin(); it != _dirtyContractMap.end();)
    {
        // recorded + ttl <= now, written so that it cannot wrap
        if (now >= it->second.first && now - it->second.first >= kDirtyContractTtlUs)
        {
            DEBUGLOG("remove txHash:{}", it->first);
            it = _dirtyContractMap.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void TransactionCache::AddContractInfoCache(const std::string& txHash, const nlohmann::json& record, uint64_t time)
{
    std::unique_lock<std::shared_mutex> lock(_contractInfoCacheMutex);
    _contractInfoCache[txHash] = {record, time};
}

// Returns 0 with a copy of the record, or -1 with record unchanged.
int TransactionCache::GetContractInfoCache(const std::string& txHash, nlohmann::json& record)
{
    const auto found = _contractInfoCache.find(txHash);
    if (found == _contractInfoCache.end())
    {
        return -1;
    }
    record = found->second.first;
    return 0;
}

// Hashes without a record are passed over, and the result is true either way.
bool TransactionCache::RemoveContractInfoCacheTransaction(const std::map<std::string, CTransaction>& txs)
{
    std::unique_lock<std::shared_mutex> lock(_contractInfoCacheMutex);
    for (const auto& [hash, tx] : txs)
    {
        DEBUGLOG("txHash:{}", hash);
        _contractInfoCache.erase(hash);
    }
    return true;
}

// Removes the entries without calling the drop function, unlike _DropContractTxs.
bool TransactionCache::RemoveContractsCacheTransaction(const std::map<std::string, CTransaction>& txs)
{
    std::lock_guard<std::mutex> lock(_contractTxsMutex);
    _contractTxs.erase(std::remove_if(_contractTxs.begin(), _contractTxs.end(),
                                      [&txs](const TransactionEntity& entry) {
                                          return txs.count(entry.GetTx().hash()) != 0;
                                      }),
                       _contractTxs.end());
    return true;
}
