/*
 * Remembers which signature checks have passed. A caller forms the key with Of, asks Contains
 * before checking and calls Keep after a pass; the check itself is not made here, so Keep must be
 * called only when it succeeded. Lookups share the lock, while changes take it alone.
 */
#include "utils/verified_signature_cache.h"

#include <mutex>

#include "utils/hash_util.h"

namespace
{
// The length goes in as eight bytes, lowest first, on any platform. It fixes where a part ends:
// "ab" then "c" gives other bytes than "a" then "bc".
void AddPart(std::string& out, const void* data, size_t len)
{
    for (int i = 0; i < 8; ++i)
    {
        out.push_back(static_cast<char>((static_cast<uint64_t>(len) >> (8 * i)) & 0xff));
    }
    out.append(static_cast<const char*>(data), len);
}
}  // namespace

VerifiedSignatureCache::Digest VerifiedSignatureCache::Of(const unsigned char* rawPub, size_t pubLen,
                                                          const std::string& message, const std::string& signature)
{
    std::string parts;
    parts.reserve(3 * 8 + pubLen + signature.size() + message.size());
    AddPart(parts, rawPub, pubLen);
    AddPart(parts, signature.data(), signature.size());
    AddPart(parts, message.data(), message.size());
    // A failed hash leaves the digest all zero, which is never kept or found.
    Digest out{};
    sha256_hash(reinterpret_cast<const unsigned char*>(parts.data()), parts.size(), out.data());
    return out;
}

bool VerifiedSignatureCache::Contains(const Digest& digest)
{
    if (digest == Digest{})
    {
        return false;
    }
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _passed.count(digest) != 0;
}

void VerifiedSignatureCache::Keep(const Digest& digest)
{
    if (digest == Digest{})
    {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(_mutex);
    // Without this return, a capacity of 0 would clear the set and still insert one digest.
    if (_capacity == 0)
    {
        return;
    }
    // With a capacity of 2, the third Keep empties the set and leaves one entry.
    if (_passed.size() >= _capacity)
    {
        _passed.clear();
    }
    _passed.insert(digest);
}

size_t VerifiedSignatureCache::Size()
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _passed.size();
}

void VerifiedSignatureCache::Clear()
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    _passed.clear();
}

void VerifiedSignatureCache::SetCapacity(size_t entries)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    _capacity = entries;
    // Emptying under the same lock keeps the size within a limit that was just lowered.
    _passed.clear();
}
