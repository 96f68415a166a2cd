/*
 * One map behind a reader-writer lock. A lookup copies the text out while it still holds the
 * shared lock, so an overwrite cannot change it halfway.
 */
#include "mpt/contract_data_cache.h"

#include <mutex>

void ContractDataCache::set(const nlohmann::json& storage)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    for (const auto& [key, value] : storage.items())
    {
        _data[key] = value.get<std::string>();
    }
}

bool ContractDataCache::get(const std::string& key, std::string& out)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _data.find(key);
    if (it == _data.end())
    {
        return false;
    }
    out = it->second;
    return true;
}
