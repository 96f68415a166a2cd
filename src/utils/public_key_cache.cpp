/*
 * Stores one counted reference per key and hands out further ones; lookups share the lock, inserts
 * hold it alone.
 */
#include "utils/public_key_cache.h"

#include <mutex>

PublicKeyCache::~PublicKeyCache()
{
    _FreeAll();
}

EVP_PKEY* PublicKeyCache::Find(const std::string& raw)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _keys.find(raw);
    // The count is raised under the lock, so a concurrent Keep cannot free the key first.
    if (it == _keys.end() || EVP_PKEY_up_ref(it->second) != 1)
    {
        return nullptr;
    }
    return it->second;
}

void PublicKeyCache::Keep(const std::string& raw, EVP_PKEY* key)
{
    if (key == nullptr)
    {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(_mutex);
    if (_keys.count(raw) != 0)
    {
        return;
    }
    // Keys already handed out survive this, since their holders own references.
    if (_keys.size() >= kPublicKeyCacheEntries)
    {
        _FreeAll();
    }
    if (EVP_PKEY_up_ref(key) == 1)
    {
        _keys.emplace(raw, key);
    }
}

size_t PublicKeyCache::Size()
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _keys.size();
}

void PublicKeyCache::_FreeAll()
{
    for (auto& [raw, key] : _keys)
    {
        EVP_PKEY_free(key);
    }
    _keys.clear();
}
