/*
 * Encrypts and decrypts message bodies with AES-GCM and makes and checks the short token derived
 * from a sender's public key. The functions share no state; each works in local buffers and
 * reports failure by returning false. Encryption and token are separate steps that the caller
 * combines.
 */
#include "net/message_cipher.h"

#include <cstring>

#include "include/logging.h"
#include "utils/crypto.h"

bool encrypt_plaintext(const peerkey_s& key, const std::string& plaintext, Ciphertext& out)
{
    uint8_t iv[kAesIvSize] = {0};
    if (!crypto::rand_salt(iv, kAesIvSize))
    {
        return false;
    }
    // GCM adds no padding, so 100 bytes of plaintext give 100 bytes of ciphertext; the tag is kept
    // separately.
    std::string cipher(plaintext.size(), '\0');
    uint8_t tag[kAesTagSize] = {0};
    if (!crypto::aes_encrypt(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), key.aes_key, iv,
                             reinterpret_cast<uint8_t*>(cipher.data()), tag))
    {
        return false;
    }
    // The output is filled only after encryption has succeeded, so a failure leaves it unchanged.
    out.set_cipher_version(1);
    out.set_aes_iv_12bytes(iv, kAesIvSize);
    out.set_aes_tag_16bytes(tag, kAesTagSize);
    out.set_ciphertext_nbytes(std::move(cipher));
    return true;
}

bool decrypt_ciphertext(const peerkey_s& key, const Ciphertext& in, std::string& out)
{
    // The cipher call receives bare pointers without lengths for IV and tag, so a shorter field
    // would be read past its end.
    if (in.aes_iv_12bytes().size() != kAesIvSize || in.aes_tag_16bytes().size() != kAesTagSize)
    {
        return false;
    }
    const std::string& cipher = in.ciphertext_nbytes();
    std::string plain(cipher.size(), '\0');
    if (!crypto::aes_decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(),
                             reinterpret_cast<const uint8_t*>(in.aes_tag_16bytes().data()), key.aes_key,
                             reinterpret_cast<const uint8_t*>(in.aes_iv_12bytes().data()),
                             reinterpret_cast<uint8_t*>(plain.data())))
    {
        return false;
    }
    out = std::move(plain);
    return true;
}

bool generate_token(const unsigned char* publicKey, Token& token)
{
    uint8_t salt[kTokenSize] = {0};
    if (!crypto::rand_salt(salt, kTokenSize))
    {
        ERRORLOG("random digit generation error.");
        return false;
    }
    uint8_t mac[crypto::kHmacSha256Size] = {0};
    // The salt serves as the HMAC key and the public key as the message; verify_token must keep
    // the same order.
    if (!crypto::hmac_sha256(mac, salt, kTokenSize, publicKey, kEcPublicKeySize))
    {
        ERRORLOG("hmac calculation error.");
        return false;
    }
    token.set_salt_3bytes(salt, kTokenSize);
    token.set_hmac_3bytes(mac, kTokenSize);
    return true;
}

bool verify_token(const unsigned char* publicKey, const Token& token)
{
    const std::string& salt = token.salt_3bytes();
    // HMAC key lengths are 8-bit; a longer salt cannot have come from a sender.
    if (salt.size() > 255)
    {
        ERRORLOG("Token check failed.");
        return false;
    }
    uint8_t mac[crypto::kHmacSha256Size] = {0};
    // The size check above keeps this cast exact: 255 still fits, while 256 would turn into 0.
    if (!crypto::hmac_sha256(mac, reinterpret_cast<const uint8_t*>(salt.data()), static_cast<uint8_t>(salt.size()),
                             publicKey, kEcPublicKeySize))
    {
        ERRORLOG("hmac calculation error.");
        return false;
    }
    const std::string& hmac = token.hmac_3bytes();
    // The length is compared first, so memcmp never reads beyond a shorter field.
    if (hmac.size() != kTokenSize || std::memcmp(hmac.data(), mac, kTokenSize) != 0)
    {
        ERRORLOG("Token check failed.");
        return false;
    }
    return true;
}
