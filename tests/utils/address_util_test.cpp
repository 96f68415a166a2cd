/*
 * Pins the text form of addresses, 40 hex digits without a prefix whose letter case carries the
 * EIP-55 checksum, and the path from public key bytes to that text. Addresses made by GenerateAddr
 * are compared with Keccak256Crypt followed by ToChecksumAddress and then handed to
 * isValidAddress. The address cache and the set of verified addresses are process-wide singletons,
 * so entries left by one test are still there for the next. The test that needs empty ones builds
 * its own objects.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "utils/address_util.h"
#include "utils/contract_utils.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace
{
// The EIP-55 reference addresses.
const char* const kChecksummed[] = {
    "5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
    "fB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
    "dbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
    "D1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
};

std::string Lower(std::string text)
{
    for (auto& c : text)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}
}  // namespace

TEST(ChecksumAddress, MatchesEip55Vectors)
{
    for (const std::string addr : kChecksummed)
    {
        // Lower-casing wipes out the checksum, so the function has to rebuild the case from the
        // digits alone.
        EXPECT_EQ(evm_utils::ToChecksumAddress(Lower(addr)), addr);
        EXPECT_EQ(evm_utils::ToChecksumAddress("0x" + Lower(addr)), addr);
        // Only a lower-case "0x" is a prefix.
        EXPECT_EQ(evm_utils::ToChecksumAddress("0X" + Lower(addr)).size(), 42u);
    }
}

TEST(IsValidAddress, AcceptsChecksumCaseAndRefusesEverythingElse)
{
    for (const std::string addr : kChecksummed)
    {
        EXPECT_TRUE(isValidAddress(addr)) << addr;
        // Each reference address holds upper-case letters, so its lower-case form always breaks
        // the pattern.
        EXPECT_FALSE(isValidAddress(Lower(addr))) << addr;
        EXPECT_FALSE(isValidAddress(addr.substr(0, 39))) << addr;
        EXPECT_FALSE(isValidAddress(addr + "0")) << addr;
        EXPECT_FALSE(isValidAddress("0x" + addr)) << addr;
    }
    EXPECT_FALSE(isValidAddress(""));
}

TEST(IsValidAddress, RefusesCharactersThatAreNotHexDigits)
{
    // Characters outside 0-9a-f pass the case pattern alone; addresses go into
    // database keys, list values and file names.
    const std::string cases[] = {
        std::string(40, '.'),
        "../../../../../../../../../../../../cert",
        std::string(39, '0') + "_",
        std::string(39, '0') + "g",
        std::string(39, '0') + "z",
        std::string(39, '0') + std::string(1, '\0'),
    };
    for (const auto& text : cases)
    {
        // Guards the table itself: text of another length would be refused for its length and
        // prove nothing about its characters. The path case is twelve times "../" plus "cert", 12
        // * 3 + 4 = 40.
        ASSERT_EQ(text.size(), 40u);
        EXPECT_FALSE(isValidAddress(text)) << text;
    }
    // Digits have no case, so forty zeros are their own checksum form.
    EXPECT_TRUE(isValidAddress(std::string(40, '0')));
}

TEST(GenerateAddr, IsTheChecksumFormOfTheKeccakTail)
{
    // The length is given because the last byte is zero and a plain literal would end before it.
    const std::string pub("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    const std::string addr = GenerateAddr(pub);
    const std::string digest = Keccak256Crypt(pub);
    // The digest is hex text of 64 characters; dropping 24 leaves 40, the last 20 bytes of the
    // hash.
    EXPECT_EQ(addr, evm_utils::ToChecksumAddress(digest.substr(24)));
    EXPECT_EQ(addr.size(), 40u);
    EXPECT_TRUE(isValidAddress(addr));
    // Second time from the cache, same text.
    EXPECT_EQ(MagicSingleton<AddressCache>::GetInstance()->getAddress(pub), addr);
    EXPECT_EQ(GenerateAddr(pub), addr);
    // The bytes are taken at full length, the zero byte included.
    EXPECT_NE(GenerateAddr(pub.substr(0, 11)), addr);
}

TEST(GenerateAddr, OfNoBytes)
{
    EXPECT_EQ(GenerateAddr(""), evm_utils::ToChecksumAddress("dcc703c0e500b653ca82273b7bfad8045d85a470"));
}

TEST(AddressCaches, StoreAndAnswer)
{
    AddressCache cache;
    EXPECT_EQ(cache.getAddress("k"), "");
    cache.addPublicKey("k", "a");
    cache.addPublicKey("k", "b");
    // Adding a known key again replaces its address.
    EXPECT_EQ(cache.getAddress("k"), "b");
    VerifiedAddressSet set;
    EXPECT_FALSE(set.isAddressVerified("x"));
    set.markAddressVerified("x");
    EXPECT_TRUE(set.isAddressVerified("x"));
}

// Keys and addresses sent by peers and clients do not grow either cache past its
// bound, and the answers stay right across the emptying.
TEST(AddressCaches, StayWithinTheirBoundsUnderEndlessNewEntries)
{
    auto cache = MagicSingleton<AddressCache>::GetInstance();
    auto verified = MagicSingleton<VerifiedAddressSet>::GetInstance();
    const std::string first = "first key";
    const std::string firstAddr = GenerateAddr(first);
    std::string lastAddr;
    // Makes bound + 2 new keys after the first one, so the cache must drop entries at least once
    // on the way.
    for (size_t i = 0; i <= AddressCache::kAddressCacheEntries + 1; ++i)
    {
        lastAddr = GenerateAddr("key " + std::to_string(i));
        ASSERT_TRUE(isValidAddress(lastAddr));
        ASSERT_LE(cache->Size(), AddressCache::kAddressCacheEntries);
        ASSERT_LE(verified->Size(), VerifiedAddressSet::kVerifiedAddressEntries);
    }
    // The loop is sized by the address cache; this makes sure it also passes the bound of the
    // verified set.
    static_assert(AddressCache::kAddressCacheEntries >= VerifiedAddressSet::kVerifiedAddressEntries);
    EXPECT_EQ(GenerateAddr(first), firstAddr);
    // getAddress only looks up, so this shows that the newest entry survived the last emptying.
    EXPECT_EQ(cache->getAddress("key " + std::to_string(AddressCache::kAddressCacheEntries + 1)), lastAddr);
    EXPECT_TRUE(isValidAddress(firstAddr));
}
