#ifndef ZOR_UTILS_VERIFIED_SIGNATURE_CACHE_H
#define ZOR_UTILS_VERIFIED_SIGNATURE_CACHE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <unordered_set>

// Ed25519 checks that passed, kept by a digest of everything the check read: the raw
// public key, the signature and the message. A node checks the same signatures more
// than once (a transaction at intake, in the block screen and again at its save; a
// block's signatures on arrival and at its save), and a check is a pure function of
// those three inputs, so a kept pass changes no answer, only what it costs. Failed
// checks are never kept: a bad signature is checked again every time.
//
// At most kVerifiedSignatureCacheEntries digests are held (SetCapacity); a full cache is emptied
// before it takes the next one, so signatures sent to fill it cost only their own
// check. Any thread. The node's own cache is MagicSingleton<VerifiedSignatureCache>.
class VerifiedSignatureCache
{
public:
    // About 2 MB at the most; several blocks' worth of signatures at full load.
    static constexpr size_t kVerifiedSignatureCacheEntries = 32768;

    using Digest = std::array<unsigned char, 32>;

    // The digest of one check: SHA-256 over each part preceded by its length, so no
    // two different checks share one.
    static Digest Of(const unsigned char* rawPub, size_t pubLen, const std::string& message,
                     const std::string& signature);

    bool Contains(const Digest& digest);
    void Keep(const Digest& digest);
    size_t Size();
    void Clear();
    // Empties the cache and holds at most `entries` from now on; 0 keeps nothing, so
    // that every check is made (the verification benchmark measures first checks).
    void SetCapacity(size_t entries);

private:
    struct DigestHash
    {
        size_t operator()(const Digest& d) const
        {
            // Already uniform: its first bytes serve as the bucket hash.
            size_t h = 0;
            std::memcpy(&h, d.data(), sizeof(h));
            return h;
        }
    };

    std::shared_mutex _mutex;
    size_t _capacity = kVerifiedSignatureCacheEntries;
    std::unordered_set<Digest, DigestHash> _passed;
};

#endif
