#include "utils/verified_signature_cache.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>

namespace
{
struct MdFree { void operator()(EVP_MD* p) const { EVP_MD_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };

// Fetched once: an implicit fetch on every digest takes the provider store's lock.
const EVP_MD* Sha256()
{
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return md.get();
}

void AddPart(EVP_MD_CTX* ctx, const void* data, size_t len)
{
    unsigned char prefix[8];
    for (int i = 0; i < 8; ++i)
    {
        prefix[i] = static_cast<unsigned char>((static_cast<uint64_t>(len) >> (8 * i)) & 0xff);
    }
    EVP_DigestUpdate(ctx, prefix, sizeof(prefix));
    EVP_DigestUpdate(ctx, data, len);
}
}  // namespace

VerifiedSignatureCache::Digest VerifiedSignatureCache::Of(const unsigned char* rawPub, size_t pubLen,
                                                          const std::string& message, const std::string& signature)
{
    Digest out{};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    if (!ctx || Sha256() == nullptr || EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr) != 1)
    {
        // An all-zero digest is never kept (see Keep), so a failed digest only costs
        // the check.
        return Digest{};
    }
    AddPart(ctx.get(), rawPub, pubLen);
    AddPart(ctx.get(), signature.data(), signature.size());
    AddPart(ctx.get(), message.data(), message.size());
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    {
        return Digest{};
    }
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
    if (_capacity == 0)
    {
        return;
    }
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
    _passed.clear();
}
