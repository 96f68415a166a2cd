/*
 * Checks key agreement, HMAC, XOR, HKDF, AES-GCM and random filling against published vectors,
 * against OpenSSL's own HKDF, or by properties that hold for any input. The tested functions write
 * into buffers owned by the caller and report success as a bool. The helpers here supply buffers
 * of the right size and turn results into strings that can be compared. Random inputs come from
 * rand_salt, which is itself under test, so a failing run may not repeat with the same values.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <vector>

#include "test_hex.h"
#include "utils/crypto.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// Takes the length explicitly, since keys and digests may contain zero bytes.
std::string Str(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

struct KeyPair
{
    std::array<uint8_t, crypto::kEcdhPublicKeySize> pub{};
    std::array<uint8_t, crypto::kEcdhPrivateKeySize> priv{};
};

KeyPair NewPair()
{
    KeyPair k;
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_TRUE(crypto::generate_ecdh_keys(k.pub.data(), k.priv.data()));
    return k;
}

// An empty string means that the agreement was refused; a successful one is always
// kEcdhSharedKeySize bytes long.
std::string Shared(const KeyPair& own, const uint8_t* peerPub)
{
    std::array<uint8_t, crypto::kEcdhSharedKeySize> out{};
    if (!crypto::calc_ecdh_shared_key(own.pub.data(), own.priv.data(), peerPub, out.data()))
    {
        return "";
    }
    return Str(out.data(), out.size());
}

// RFC 5869 HKDF-SHA256 by OpenSSL's own KDF, as the reference.
std::string OpensslHkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    // Length 0 for the digest name lets OpenSSL measure the string itself. The casts are needed
    // because the constructors take non-const pointers, although the derivation only reads these
    // inputs.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    uint8_t out[32] = {};
    const int rc = EVP_KDF_derive(ctx, out, sizeof(out), params);
    // Both objects are freed before the result is looked at, so a failed derivation releases them
    // too.
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return rc == 1 ? Str(out, sizeof(out)) : "";
}

Bytes Random(size_t n)
{
    Bytes b(n);
    EXPECT_TRUE(crypto::rand_salt(b.data(), n));
    return b;
}
}  // namespace

TEST(Ecdh, BothEndsAgree)
{
    for (int i = 0; i < 8; ++i)
    {
        const KeyPair a = NewPair();
        const KeyPair b = NewPair();
        // 0x04 marks an uncompressed point: this byte, then 32 bytes each of X and Y, 65 in all.
        EXPECT_EQ(a.pub[0], 0x04);
        const std::string ab = Shared(a, b.pub.data());
        ASSERT_EQ(ab.size(), 32u);
        EXPECT_EQ(ab, Shared(b, a.pub.data()));
        // A different peer must lead to a different secret, which rules out a constant result.
        EXPECT_NE(ab, Shared(a, NewPair().pub.data()));
    }
}

TEST(Ecdh, PrivateKeyWithLeadingZeroByteStaysThirtyTwoBytes)
{
    // About one key in 256 has a zero top byte; 4000 tries miss one with odds below 1e-6.
    KeyPair a;
    // A private key written without its leading zero bytes would be short or shifted, and the two
    // ends would then disagree. Such keys are rare, so the test draws pairs until one turns up.
    bool found = false;
    for (int i = 0; i < 4000 && !found; ++i)
    {
        a = NewPair();
        found = a.priv[0] == 0;
    }
    ASSERT_TRUE(found);
    const KeyPair b = NewPair();
    const std::string ab = Shared(a, b.pub.data());
    ASSERT_EQ(ab.size(), 32u);
    EXPECT_EQ(ab, Shared(b, a.pub.data()));
}

TEST(Ecdh, RefusesPeerKeysOffTheCurve)
{
    const KeyPair a = NewPair();
    auto offCurve = NewPair().pub;
    // Byte 64 is the lowest byte of Y. An X has at most two matching Y values, so the changed
    // point is in practice off the curve.
    offCurve[64] ^= 0x01;
    const std::array<uint8_t, 65> zeros{};
    EXPECT_EQ(Shared(a, offCurve.data()), "");
    EXPECT_EQ(Shared(a, zeros.data()), "");
    // A zero private scalar is no key either.
    KeyPair noScalar = a;
    // The public key stays valid, so the refusal can only come from the scalar.
    noScalar.priv.fill(0);
    EXPECT_EQ(Shared(noScalar, NewPair().pub.data()), "");
}

TEST(Hmac, Rfc4231AndEmptyInputs)
{
    uint8_t out[32];
    // Null pointers are accepted for key and message when their lengths are 0.
    ASSERT_TRUE(crypto::hmac_sha256(out, nullptr, 0, nullptr, 0));
    EXPECT_EQ(TestToHex(Str(out, 32)), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    const std::string key = "Jefe", msg = "what do ya want for nothing?";
    ASSERT_TRUE(crypto::hmac_sha256(out, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                    reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    EXPECT_EQ(TestToHex(Str(out, 32)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(BytesXor, LengthsMustMatch)
{
    const Bytes a = Random(32), b = Random(32);
    Bytes out(32);
    ASSERT_TRUE(crypto::bytes_xor(a.data(), 32, b.data(), 32, out.data()));
    for (size_t i = 0; i < 32; ++i)
    {
        EXPECT_EQ(out[i], a[i] ^ b[i]);
    }
    EXPECT_FALSE(crypto::bytes_xor(a.data(), 32, b.data(), 31, out.data()));
    EXPECT_FALSE(crypto::bytes_xor(a.data(), 32, b.data(), 32, nullptr));
    // Zero length is a success that writes nothing, unlike the mismatched lengths and the null
    // output above.
    EXPECT_TRUE(crypto::bytes_xor(a.data(), 0, b.data(), 0, out.data()));
}

TEST(Hkdf, EqualsOpensslHkdf)
{
    const std::string label = "ZORNODEKEY";
    // Covers no info, a 10-byte label and 31 bytes, the longest info accepted here; the 32 bytes
    // tried below are refused.
    const std::vector<Bytes> infos = {Bytes(), Bytes(label.begin(), label.end()), Random(31)};
    for (const auto& info : infos)
    {
        const Bytes ikm = Random(32), salt = Random(32);
        uint8_t out[32];
        ASSERT_TRUE(crypto::generate_hkdf_bytes(ikm.data(), salt.data(), info.data(), info.size(), out));
        EXPECT_EQ(Str(out, 32), OpensslHkdf(ikm, salt, info)) << info.size();
    }
    const Bytes ikm = Random(32), salt = Random(32), tooLong = Random(32);
    uint8_t out[32];
    EXPECT_FALSE(crypto::generate_hkdf_bytes(ikm.data(), salt.data(), tooLong.data(), tooLong.size(), out));
}

TEST(AesGcm, NistVectors)
{
    const std::array<uint8_t, 32> key{};
    const std::array<uint8_t, 12> iv{};
    uint8_t tag[16];
    // Without plaintext there is no ciphertext to store, so its pointer may be null; the tag is
    // still produced.
    ASSERT_TRUE(crypto::aes_encrypt(nullptr, 0, key.data(), iv.data(), nullptr, tag));
    EXPECT_EQ(TestToHex(Str(tag, 16)), "530f8afbc74536b9a963b4f1c4cb738b");
    EXPECT_TRUE(crypto::aes_decrypt(nullptr, 0, tag, key.data(), iv.data(), nullptr));

    const std::array<uint8_t, 16> plain{};
    uint8_t cipher[16];
    ASSERT_TRUE(crypto::aes_encrypt(plain.data(), plain.size(), key.data(), iv.data(), cipher, tag));
    EXPECT_EQ(TestToHex(Str(cipher, 16)), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(TestToHex(Str(tag, 16)), "d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, AnyFlippedBitFailsDecryption)
{
    const Bytes key = Random(32), iv = Random(12), plain = Random(100);
    Bytes cipher(plain.size()), tag(16), back(plain.size());
    ASSERT_TRUE(crypto::aes_encrypt(plain.data(), plain.size(), key.data(), iv.data(), cipher.data(), tag.data()));
    // Shows that the untouched inputs decrypt; without this, the failures below would prove
    // nothing.
    ASSERT_TRUE(crypto::aes_decrypt(cipher.data(), cipher.size(), tag.data(), key.data(), iv.data(), back.data()));
    EXPECT_EQ(back, plain);

    struct Case { const char* what; Bytes* field; size_t index; };
    // Key and IV are const, so copies are altered, while tag and ciphertext are altered in place.
    // The decryption below reads these same buffers, so a flip made through the table reaches it.
    Bytes keyCopy = key;
    Bytes ivCopy = iv;
    // Each flip is undone by a second XOR after its check, so exactly one field is wrong at a
    // time. Indexes 15 and 31 are the last bytes of tag and key.
    const Case cases[] = {
        {"tag", &tag, 15}, {"iv", &ivCopy, 0}, {"ciphertext", &cipher, 50}, {"key", &keyCopy, 31},
    };
    for (const auto& c : cases)
    {
        (*c.field)[c.index] ^= 0x01;
        EXPECT_FALSE(crypto::aes_decrypt(cipher.data(), cipher.size(), tag.data(), keyCopy.data(), ivCopy.data(),
                                         back.data()))
            << c.what;
        (*c.field)[c.index] ^= 0x01;
    }
    // With no ciphertext, the tag is the only thing that can reveal the change.
    Bytes emptyTag(16);
    ASSERT_TRUE(crypto::aes_encrypt(nullptr, 0, key.data(), iv.data(), nullptr, emptyTag.data()));
    emptyTag[0] ^= 0x80;
    EXPECT_FALSE(crypto::aes_decrypt(nullptr, 0, emptyTag.data(), key.data(), iv.data(), nullptr));
}

TEST(RandSalt, FillsBuffers)
{
    // Two equal draws of 32 bytes are practically impossible unless the buffer was left unfilled.
    EXPECT_NE(Random(32), Random(32));
    EXPECT_TRUE(crypto::rand_salt(nullptr, 0));
}
