/*
 * Derives the checksummed address of a public key and checks the letter case of addresses given as
 * text. Both paths ask a bounded table first, do the Keccak work only on a miss, and store the
 * result afterwards. The table locks are held inside each table method, not across lookup and
 * store, so two threads may compute the same entry at once; both then write the same value.
 */
#include "utils/address_util.h"

#include <cctype>
#include <mutex>

#include "include/logging.h"
#include "utils/contract_utils.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace
{
constexpr size_t kAddressLength = 40;

// Knows lower-case hex only, so the hash must be lowered before its characters come here: '7' is
// false, '8' and 'c' are true.
bool IsHighNibble(char h)
{
    return (h >= '8' && h <= '9') || (h >= 'a' && h <= 'f');
}
}  // namespace

std::string AddressCache::getAddress(const std::string& pub)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _cache.find(pub);
    return it == _cache.end() ? std::string() : it->second;
}

void AddressCache::addPublicKey(const std::string& pub, const std::string& addr)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    // The count test lets a key that is already held be rewritten without emptying a full table.
    // With 16384 entries, a new key leaves just itself behind, while a known key leaves all 16384.
    if (_cache.size() >= kAddressCacheEntries && _cache.count(pub) == 0)
    {
        _cache.clear();
    }
    _cache[pub] = addr;
}

size_t AddressCache::Size()
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _cache.size();
}

bool VerifiedAddressSet::isAddressVerified(const std::string& addr)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _verified.count(addr) != 0;
}

void VerifiedAddressSet::markAddressVerified(const std::string& addr)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    if (_verified.size() >= kVerifiedAddressEntries && _verified.count(addr) == 0)
    {
        _verified.clear();
    }
    _verified.insert(addr);
}

size_t VerifiedAddressSet::Size()
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _verified.size();
}

std::string GenerateAddr(const std::string& pub)
{
    auto cache = MagicSingleton<AddressCache>::GetInstance();
    std::string addr = cache->getAddress(pub);
    // Empty text is the cache's miss marker, so an empty address could never be served from it.
    if (!addr.empty())
    {
        return addr;
    }
    const std::string digest = Keccak256Crypt(pub);
    // The digest text must hold at least 40 characters: with fewer, the unsigned subtraction wraps
    // and substr throws.
    addr = evm_utils::ToChecksumAddress(digest.substr(digest.size() - kAddressLength));
    cache->addPublicKey(pub, addr);
    return addr;
}

bool isValidAddress(const std::string& addr)
{
    auto verified = MagicSingleton<VerifiedAddressSet>::GetInstance();
    // A hit skips every test below, the length included, so a string may be marked only after
    // passing them all.
    if (verified->isAddressVerified(addr))
    {
        return true;
    }
    if (addr.size() != kAddressLength)
    {
        DEBUGLOG("addresss size is :{}", addr.size());
        return false;
    }
    // Addresses end up in database keys, list values and file names: only hex digits.
    for (char c : addr)
    {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
        {
            DEBUGLOG("address holds a character that is not a hexadecimal digit");
            return false;
        }
    }
    // The checksum hash is taken over the lower-case text of the address, not over its 20 raw
    // bytes.
    std::string lower = addr;
    for (auto& c : lower)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string hash = Keccak256Crypt(lower);
    for (auto& c : hash)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (size_t i = 0; i < kAddressLength; ++i)
    {
        const char c = lower[i];
        const bool letter = c >= 'a' && c <= 'f';
        // A letter under a hash digit of 8 or more must be upper case: 'a' under '9' has to read
        // 'A', under '3' it has to stay 'a'. Decimal digits fall to the else branch, where they
        // equal their lowered form and pass.
        if (IsHighNibble(hash[i]) && letter)
        {
            if (addr[i] != static_cast<char>(std::toupper(static_cast<unsigned char>(c))))
            {
                DEBUGLOG("hash[i] >= 8");
                return false;
            }
        }
        else if (addr[i] != c)
        {
            DEBUGLOG("hash[i] < 8");
            return false;
        }
    }
    verified->markAddressVerified(addr);
    return true;
}
