#ifndef ZOR_UTILS_ADDRESS_UTIL_H
#define ZOR_UTILS_ADDRESS_UTIL_H

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

// Account addresses: 40 hexadecimal characters in the EIP-55 checksum case, no "0x".
// Every function here may be called from any thread.

// The address of `pub` (normally an account's 44 DER public key bytes; any bytes are
// taken at their full length): the checksum form of the last 40 hex characters of
// Keccak256Crypt(pub). Served from AddressCache after the first call for the same bytes.
std::string GenerateAddr(const std::string& pub);

// true when `addr` is exactly 40 hexadecimal digits whose letter case matches its
// checksum. Callers strip a leading "0x" first; with it the length check fails.
// Valid addresses are remembered in VerifiedAddressSet.
bool isValidAddress(const std::string& addr);

// Process-wide map from public key bytes to address, reached through MagicSingleton.
// Keys come from peers and clients: at most kAddressCacheEntries are held, and a full
// cache is emptied before it takes the next one. Thread-safe.
class AddressCache
{
public:
    static constexpr size_t kAddressCacheEntries = 16384;

    // The stored address, or the empty text when `pub` is not stored.
    std::string getAddress(const std::string& pub);
    // Stores or replaces the entry for `pub`.
    void addPublicKey(const std::string& pub, const std::string& addr);
    size_t Size();

private:
    std::shared_mutex _mutex;
    std::unordered_map<std::string, std::string> _cache;
};

// Process-wide set of addresses that passed isValidAddress, reached through
// MagicSingleton. Addresses come from peers and clients: at most kVerifiedAddressEntries
// are held, and a full set is emptied before it takes the next one. Thread-safe.
class VerifiedAddressSet
{
public:
    static constexpr size_t kVerifiedAddressEntries = 16384;

    bool isAddressVerified(const std::string& addr);
    void markAddressVerified(const std::string& addr);
    size_t Size();

private:
    std::shared_mutex _mutex;
    std::unordered_set<std::string> _verified;
};

#endif
