/*
 * Checks the per-socket key store, the key derivation and the message encryption built on it,
 * without any network. Most tests start from two ends whose public halves have been swapped in
 * memory and whose AES keys are already derived. One end then encrypts or makes a token and the
 * other decrypts or verifies, so a pass means that both ends agree. Altered input must be refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/key_exchange_manager.h"
#include "net/message_cipher.h"
#include "utils/crypto.h"

namespace
{
// Both ends of one connection, with the derived keys.
struct KeyPair
{
    EcdhKey a;
    EcdhKey b;
};

// The order matters: both key pairs and salts must exist before they are copied across, and both
// copies must be in place before key_calculate, which writes the AES key into its second argument.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
KeyPair MakeConnectionKeys()
{
    KeyPair keys;
    EXPECT_TRUE(crypto::generate_ecdh_keys(keys.a.ownKey.ec_public_key, keys.a.ownKey.ec_private_key));
    EXPECT_TRUE(crypto::generate_ecdh_keys(keys.b.ownKey.ec_public_key, keys.b.ownKey.ec_private_key));
    EXPECT_TRUE(crypto::rand_salt(keys.a.ownKey.salt, kKeySaltSize));
    EXPECT_TRUE(crypto::rand_salt(keys.b.ownKey.salt, kKeySaltSize));
    // Only the public key and the salt cross over; each private key stays with its own end.
    std::memcpy(keys.a.peerKey.ec_public_key, keys.b.ownKey.ec_public_key, kEcPublicKeySize);
    std::memcpy(keys.a.peerKey.salt, keys.b.ownKey.salt, kKeySaltSize);
    std::memcpy(keys.b.peerKey.ec_public_key, keys.a.ownKey.ec_public_key, kEcPublicKeySize);
    std::memcpy(keys.b.peerKey.salt, keys.a.ownKey.salt, kKeySaltSize);
    EXPECT_TRUE(KeyExchangeManager::key_calculate(keys.a.ownKey, keys.a.peerKey));
    EXPECT_TRUE(KeyExchangeManager::key_calculate(keys.b.ownKey, keys.b.peerKey));
    return keys;
}
}  // namespace

TEST(KeyExchangeManager, StoreBySocket)
{
    KeyExchangeManager store;
    EXPECT_FALSE(store.getKey(77));
    EXPECT_FALSE(store.hasKey(77));
    store.removeKey(77);  // nothing there: ignored

    EcdhKey first;
    first.ownKey.salt[0] = 1;
    store.addKey(77, first);
    auto held = store.getKey(77);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->ownKey.salt[0], 1);

    EcdhKey second;
    second.ownKey.salt[0] = 2;
    // A second add for the same socket replaces the record instead of being ignored.
    store.addKey(77, second);
    EXPECT_EQ(store.getKey(77)->ownKey.salt[0], 2);
    EXPECT_EQ(held->ownKey.salt[0], 1);  // an earlier holder keeps its record

    store.removeKey(77);
    EXPECT_FALSE(store.hasKey(77));
    EXPECT_EQ(held->ownKey.salt[0], 1);
}

TEST(KeyExchangeManager, BothEndsDeriveTheSameKey)
{
    KeyPair keys = MakeConnectionKeys();
    EXPECT_EQ(0, std::memcmp(keys.a.peerKey.aes_key, keys.b.peerKey.aes_key, kAesKeySize));

    // One flipped salt bit gives another key.
    peerkey_s changed = keys.a.peerKey;
    // The copy still holds the old aes_key, so the comparison below also fails if key_calculate
    // succeeds without writing a new one.
    changed.salt[5] ^= 0x01;
    ASSERT_TRUE(KeyExchangeManager::key_calculate(keys.a.ownKey, changed));
    EXPECT_NE(0, std::memcmp(changed.aes_key, keys.a.peerKey.aes_key, kAesKeySize));

    // A peer key off the curve derives nothing.
    peerkey_s bad = keys.a.peerKey;
    std::memset(bad.ec_public_key, 0, kEcPublicKeySize);
    EXPECT_FALSE(KeyExchangeManager::key_calculate(keys.a.ownKey, bad));
}

TEST(MessageCipher, EncryptDecryptAndTamper)
{
    KeyPair keys = MakeConnectionKeys();
    const std::string plain = "the quick brown fox";

    Ciphertext one;
    Ciphertext two;
    ASSERT_TRUE(encrypt_plaintext(keys.a.peerKey, plain, one));
    ASSERT_TRUE(encrypt_plaintext(keys.a.peerKey, plain, two));
    EXPECT_EQ(one.cipher_version(), 1);
    EXPECT_EQ(one.aes_iv_12bytes().size(), 12u);
    EXPECT_EQ(one.aes_tag_16bytes().size(), 16u);
    // The cipher adds no padding: the 19 bytes of text give 19 bytes of ciphertext, with the IV
    // and the tag in their own fields.
    EXPECT_EQ(one.ciphertext_nbytes().size(), plain.size());
    // The same text under the same key must look different each time, which needs a fresh IV for
    // every call.
    EXPECT_NE(one.aes_iv_12bytes(), two.aes_iv_12bytes());
    EXPECT_NE(one.ciphertext_nbytes(), two.ciphertext_nbytes());
    EXPECT_NE(one.aes_tag_16bytes(), two.aes_tag_16bytes());

    std::string out;
    ASSERT_TRUE(decrypt_ciphertext(keys.b.peerKey, one, out));
    EXPECT_EQ(out, plain);

    struct Case
    {
        const char* name;
        void (*tamper)(Ciphertext&);
    };
    // Each row flips one bit inside its field, such as the last of the 16 tag bytes, so the size
    // stays right and only the authentication can notice the change.
    const Case cases[] = {
        {"ciphertext bit", [](Ciphertext& c) { c.mutable_ciphertext_nbytes()->at(0) ^= 0x01; }},
        {"tag bit", [](Ciphertext& c) { c.mutable_aes_tag_16bytes()->at(15) ^= 0x80; }},
        {"iv bit", [](Ciphertext& c) { c.mutable_aes_iv_12bytes()->at(3) ^= 0x10; }},
    };
    for (const auto& c : cases)
    {
        Ciphertext changed = one;
        c.tamper(changed);
        std::string untouched = "unchanged";
        EXPECT_FALSE(decrypt_ciphertext(keys.b.peerKey, changed, untouched)) << c.name;
        // A failed decryption must leave the caller's string as it was, so unauthenticated text
        // never reaches it.
        EXPECT_EQ(untouched, "unchanged") << c.name;
    }

    Ciphertext empty;
    ASSERT_TRUE(encrypt_plaintext(keys.a.peerKey, "", empty));
    EXPECT_TRUE(empty.ciphertext_nbytes().empty());
    std::string emptyOut = "x";
    // Empty text is a valid message: emptyOut starts as "x" to show that success overwrites it
    // with the empty result.
    EXPECT_TRUE(decrypt_ciphertext(keys.b.peerKey, empty, emptyOut));
    EXPECT_EQ(emptyOut, "");
}

TEST(MessageCipher, Token)
{
    KeyPair keys = MakeConnectionKeys();
    Token token;
    ASSERT_TRUE(generate_token(keys.a.ownKey.ec_public_key, token));
    EXPECT_EQ(token.salt_3bytes().size(), 3u);
    EXPECT_EQ(token.hmac_3bytes().size(), 3u);
    // The receiver checks with the sender's public key as its peer key.
    EXPECT_TRUE(verify_token(keys.b.peerKey.ec_public_key, token));
    EXPECT_FALSE(verify_token(keys.b.ownKey.ec_public_key, token));

    Token shortMac = token;
    // The two bytes left still match the start of the right HMAC, so this shows that a matching
    // prefix is not enough.
    shortMac.mutable_hmac_3bytes()->resize(2);
    EXPECT_FALSE(verify_token(keys.b.peerKey.ec_public_key, shortMac));

    // An empty salt is an empty HMAC key.
    Token emptySalt;
    uint8_t mac[32];
    ASSERT_TRUE(crypto::hmac_sha256(mac, nullptr, 0, keys.a.ownKey.ec_public_key, kEcPublicKeySize));
    // The token carries just the first 3 of the 32 HMAC-SHA256 bytes, computed over the sender's
    // public key with the salt as the HMAC key.
    emptySalt.set_hmac_3bytes(mac, 3);
    EXPECT_TRUE(verify_token(keys.a.ownKey.ec_public_key, emptySalt));
}
