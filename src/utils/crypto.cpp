/*
 * Provides random bytes, P-256 key pairs, ECDH, HMAC-SHA256, a one-block HKDF and AES-256-GCM on
 * top of OpenSSL. The sizes fit together: the 32-byte secret from calc_ecdh_shared_key has the
 * length generate_hkdf_bytes takes as input key, and its 32-byte output has the length of an AES
 * key. The ECDH code checks raw key bytes first and only then builds OpenSSL key objects from
 * them, through the two local helpers. OpenSSL objects are handed to unique_ptr aliases, so an
 * early return releases them.
 */
#include "utils/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <memory>

#include "include/logging.h"

namespace
{
// OpenSSL's name for the curve that NIST calls P-256, so these keys match the ones
// generate_ecdh_keys makes.
constexpr const char* kCurveName = "prime256v1";

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct GroupFree { void operator()(EC_GROUP* p) const { EC_GROUP_free(p); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
// Wipes the number before releasing it, because the BIGNUMs held this way are private scalars.
struct BnClearFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Decodes a 65-byte public point, which must lie on the curve.
bool CheckPoint(const EC_GROUP* group, const uint8_t* pub)
{
    PointPtr point(EC_POINT_new(group));
    if (!point)
    {
        ERRORLOG("EC_POINT new error.");
        return false;
    }
    // Decoding an uncompressed point includes the test of the curve equation, so no separate
    // on-curve call follows. The decoded point itself is dropped; only the verdict matters.
    if (EC_POINT_oct2point(group, point.get(), pub, crypto::kEcdhPublicKeySize, nullptr) != 1)
    {
        ERRORLOG("EC_POINT oct2point error.");
        return false;
    }
    return true;
}

// A P-256 key object from its public point and, when `priv` is given, its scalar.
PkeyPtr BuildEcKey(const uint8_t* pub, const BIGNUM* priv)
{
    // The builder keeps pointers to the pushed values, so pub and priv must stay valid until
    // OSSL_PARAM_BLD_to_param has copied them.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, crypto::kEcdhPublicKeySize) != 1 ||
        (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
    {
        return nullptr;
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // The selection has to agree with what was pushed: a key pair when the scalar is present,
    // otherwise a public key alone.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return PkeyPtr(key);
}
}  // namespace

namespace crypto
{
bool rand_salt(uint8_t* buf, size_t len)
{
    // Tested before the pointer, so a null buffer with length 0 succeeds.
    if (len == 0)
    {
        return true;
    }
    // RAND_bytes takes its length as an int, so a larger size_t must be refused before the cast.
    if (buf == nullptr || len > INT_MAX)
    {
        return false;
    }
    // Compared with 1 because RAND_bytes can also report failure as -1, which would count as true.
    return RAND_bytes(buf, static_cast<int>(len)) == 1;
}

bool generate_ecdh_keys(uint8_t* pub, uint8_t* priv)
{
    if (pub == nullptr || priv == nullptr)
    {
        return false;
    }
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
    {
        ERRORLOG("Ecdh NIST P-256 generate error.");
        return false;
    }
    // Room for any encoding, so that a wrong one is seen by its length.
    uint8_t point[2 * kEcdhPublicKeySize] = {};
    size_t pointLen = 0;
    // The 65-byte layout needs the uncompressed form: the byte 0x04 and two 32-byte coordinates. A
    // compressed point would have 33 bytes and fail the length test.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointLen) != 1 ||
        pointLen != kEcdhPublicKeySize || point[0] != 0x04)
    {
        ERRORLOG("Ecdh NIST P-256 public key get error.");
        return false;
    }
    // Starting from null makes OpenSSL allocate the number; scalarHolder then owns it.
    BIGNUM* scalar = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1)
    {
        ERRORLOG("Ecdh NIST P-256 private key get error.");
        return false;
    }
    BnPtr scalarHolder(scalar);
    // Pads on the left to a fixed width: a scalar that fits in 31 bytes is written with one
    // leading zero byte. A plain BN_bn2bin would write 31 bytes and shift the value.
    if (BN_bn2binpad(scalar, priv, kEcdhPrivateKeySize) != static_cast<int>(kEcdhPrivateKeySize))
    {
        ERRORLOG("Ecdh NIST P-256 private key get error.");
        return false;
    }
    // Copied last, so pub is written only when both halves of the pair were obtained.
    std::copy(point, point + kEcdhPublicKeySize, pub);
    return true;
}

bool calc_ecdh_shared_key(const uint8_t* own_pub, const uint8_t* own_priv, const uint8_t* peer_pub,
                          uint8_t* shared)
{
    if (own_pub == nullptr || own_priv == nullptr || peer_pub == nullptr || shared == nullptr)
    {
        return false;
    }
    // The group serves the point checks and supplies the order; the key objects name their curve
    // themselves.
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group)
    {
        ERRORLOG("Ecdh key by curve name error.");
        return false;
    }
    if (!CheckPoint(group.get(), own_pub))
    {
        return false;
    }
    BnPtr scalar(BN_bin2bn(own_priv, kEcdhPrivateKeySize, nullptr));
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // A private scalar must lie between 1 and order - 1. Zero would lead to the point at infinity,
    // which has no X coordinate to share.
    if (!scalar || BN_is_zero(scalar.get()) || order == nullptr || BN_cmp(scalar.get(), order) >= 0)
    {
        std::cout << "set private error " << std::endl;
        return false;
    }
    PkeyPtr own = BuildEcKey(own_pub, scalar.get());
    if (!own)
    {
        ERRORLOG("Ecdh set public key error.");
        return false;
    }
    // A peer point off the curve must stop here, before the private scalar is used with it.
    if (!CheckPoint(group.get(), peer_pub))
    {
        return false;
    }
    PkeyPtr peer = BuildEcKey(peer_pub, nullptr);
    if (!peer)
    {
        ERRORLOG("Ecdh set public key error.");
        return false;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    // Goes in as the room in shared and comes back as the number of bytes written, hence the
    // second comparison after the derivation.
    size_t len = kEcdhSharedKeySize;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared, &len) != 1 || len != kEcdhSharedKeySize)
    {
        ERRORLOG("Ecdh compute key error.");
        return false;
    }
    return true;
}

bool hmac_sha256(uint8_t* out, const uint8_t* key, uint8_t key_len, const uint8_t* msg, uint8_t msg_len)
{
    // Gives HMAC a valid address for an empty key or message; with length 0 the byte is not read.
    static const uint8_t kEmpty = 0;
    if (out == nullptr || (key == nullptr && key_len != 0) || (msg == nullptr && msg_len != 0))
    {
        ERRORLOG("HMAC SHA-256 error.");
        return false;
    }
    unsigned int outLen = 0;
    if (HMAC(EVP_sha256(), key_len ? key : &kEmpty, key_len, msg_len ? msg : &kEmpty, msg_len, out, &outLen) ==
            nullptr ||
        outLen != kHmacSha256Size)
    {
        ERRORLOG("HMAC SHA-256 error.");
        return false;
    }
    return true;
}

bool bytes_xor(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, uint8_t* out)
{
    // The order of the tests decides the empty case: out must be given even for length 0, whereas
    // a and b may then be null.
    if (a_len != b_len || out == nullptr)
    {
        return false;
    }
    if (a_len == 0)
    {
        return true;
    }
    if (a == nullptr || b == nullptr)
    {
        return false;
    }
    for (size_t i = 0; i < a_len; ++i)
    {
        // Both inputs are read before the byte is written, so out may be the same buffer as a or
        // b.
        out[i] = a[i] ^ b[i];
    }
    return true;
}

bool generate_hkdf_bytes(const uint8_t* ikm, const uint8_t* salt, const uint8_t* info, size_t info_len,
                         uint8_t* out)
{
    // The info limit leaves one byte of block for the counter and keeps info_len + 1 at 32 or
    // less, within the uint8_t length of hmac_sha256.
    if (ikm == nullptr || salt == nullptr || out == nullptr || info_len > kHkdfMaxInfoSize ||
        (info == nullptr && info_len != 0))
    {
        return false;
    }
    uint8_t prk[kHmacSha256Size];
    // Extract step: the salt is the HMAC key and the input key material is the message, not the
    // other way round.
    if (!hmac_sha256(prk, salt, kHkdfSaltSize, ikm, kHkdfKeySize))
    {
        return false;
    }
    uint8_t block[kHkdfMaxInfoSize + 1];
    std::copy(info, info + info_len, block);
    // The counter of the first output block. With 5 bytes of info it lands at index 5 and the
    // message is 6 bytes long.
    block[info_len] = 0x01;
    const bool ok = hmac_sha256(out, prk, sizeof(prk), block, static_cast<uint8_t>(info_len + 1));
    // The intermediate key is wiped whether or not the expand step succeeded; unlike a plain
    // memset, this call is not optimised away.
    OPENSSL_cleanse(prk, sizeof(prk));
    return ok;
}

bool aes_encrypt(const uint8_t* plaintext, size_t len, const uint8_t* key, const uint8_t* iv, uint8_t* ciphertext,
                 uint8_t* tag)
{
    if (key == nullptr || iv == nullptr || tag == nullptr || len > INT_MAX ||
        (len != 0 && (plaintext == nullptr || ciphertext == nullptr)))
    {
        return false;
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The cipher is chosen first, key and IV follow. No IV length is set because the GCM default
    // of 12 bytes equals kAesIvSize.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1)
    {
        return false;
    }
    int written = 0;
    // An update with no output buffer would be taken as additional data: skip it when empty.
    if (len != 0 && EVP_EncryptUpdate(ctx.get(), ciphertext, &written, plaintext, static_cast<int>(len)) != 1)
    {
        return false;
    }
    int finalLen = 0;
    // GCM produces no bytes in the final step, but the call still gets a valid place to write.
    uint8_t scratch[kAesTagSize];
    // The tag can be read only after the final step has completed it, so the order of these calls
    // is fixed.
    if (static_cast<size_t>(written) != len || EVP_EncryptFinal_ex(ctx.get(), scratch, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesTagSize, tag) != 1)
    {
        return false;
    }
    return true;
}

bool aes_decrypt(const uint8_t* ciphertext, size_t len, const uint8_t* tag, const uint8_t* key, const uint8_t* iv,
                 uint8_t* plaintext)
{
    if (key == nullptr || iv == nullptr || tag == nullptr || len > INT_MAX ||
        (len != 0 && (plaintext == nullptr || ciphertext == nullptr)))
    {
        return false;
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1)
    {
        return false;
    }
    int written = 0;
    // Plaintext is written here before the tag has been checked, so it counts only once the
    // function returns true.
    if (len != 0 && EVP_DecryptUpdate(ctx.get(), plaintext, &written, ciphertext, static_cast<int>(len)) != 1)
    {
        return false;
    }
    uint8_t expected[kAesTagSize];
    // The control call takes a non-const pointer, so it is given a copy and the caller's tag stays
    // untouched.
    std::copy(tag, tag + kAesTagSize, expected);
    int finalLen = 0;
    uint8_t scratch[kAesTagSize];
    // The expected tag must be set before the final step, which compares it with the computed one
    // and fails on a difference.
    if (static_cast<size_t>(written) != len ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesTagSize, expected) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), scratch, &finalLen) <= 0)
    {
        return false;
    }
    return true;
}
}  // namespace crypto
