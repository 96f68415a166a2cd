#ifndef ZOR_UTILS_PUBLIC_KEY_CACHE_H
#define ZOR_UTILS_PUBLIC_KEY_CACHE_H

#include <openssl/evp.h>

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>

// Parsed Ed25519 public keys by their 32 raw bytes. Every signature check parses its
// signer's key, and a node checks the same few hundred keys again and again; a parsed
// key is immutable, so one copy serves every thread. A key is a pure function of its
// bytes: the cache changes no answer, only what it costs.
//
// Find hands out its own reference (the caller frees it with EVP_PKEY_free, as a key
// it had parsed itself); Keep takes one of its own. At most kPublicKeyCacheEntries
// keys are held: a full cache is emptied before it takes the next one, so keys sent
// by peers to fill it cost nothing but their own parse. Any thread.
class PublicKeyCache
{
public:
    static constexpr size_t kPublicKeyCacheEntries = 4096;

    PublicKeyCache() = default;
    ~PublicKeyCache();
    PublicKeyCache(const PublicKeyCache&) = delete;
    PublicKeyCache& operator=(const PublicKeyCache&) = delete;

    // A new reference to the key of `raw`, or null when it is not held.
    EVP_PKEY* Find(const std::string& raw);
    // Holds `key` (not null) as the key of `raw`; an entry already there stays.
    void Keep(const std::string& raw, EVP_PKEY* key);
    size_t Size();

private:
    void _FreeAll();

    std::shared_mutex _mutex;
    std::unordered_map<std::string, EVP_PKEY*> _keys;
};

#endif
