// The token's HMAC runs on the plain SHA-256 functions: re-initialising an EVP
// digest context frees and allocates its state on every message, which at 64 B
// costs as much as the hashing. Defined before any OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "net/connection_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "include/logging.h"
#include "net/message_cipher.h"
#include "net/varint.h"

namespace
{
constexpr size_t kHmacSize = 32;
// Tags of the Ciphertext and Token fields (field number << 3 | wire type).
constexpr uint8_t kTagVersion = 0x08;
constexpr uint8_t kTagIv = 0x12;
constexpr uint8_t kTagCiphertext = 0x1a;
constexpr uint8_t kTagTag = 0x22;
constexpr uint8_t kTagToken = 0x2a;
constexpr uint8_t kTagSalt = 0x0a;
constexpr uint8_t kTagMac = 0x12;
constexpr uint8_t kCipherVersion = 1;
// The token as written: two fields of a tag, a length byte and kTokenSize bytes.
constexpr size_t kTokenBodySize = 2 * (2 + kTokenSize);
// Version field, IV field, tag field and token field around the ciphertext field.
constexpr size_t kSealedFixedSize = 2 + (2 + kAesIvSize) + (2 + kAesTagSize) + (2 + kTokenBodySize);

// Messages whose IV and salt one refill of a connection's random pool serves
// (3840 bytes per connection; a refill costs about as much as sealing 64 B).
constexpr size_t kNoncePoolMessages = 256;
constexpr size_t kNonceSize = kAesIvSize + kTokenSize;
constexpr size_t kSha256BlockSize = 64;

// The cipher, fetched once per process on first use.
struct Algorithms
{
    Algorithms() : gcm(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr))
    {
        if (gcm == nullptr)
        {
            ERRORLOG("AES-256-GCM not available");
        }
    }
    ~Algorithms() { EVP_CIPHER_free(gcm); }
    Algorithms(const Algorithms&) = delete;
    Algorithms& operator=(const Algorithms&) = delete;
    EVP_CIPHER* gcm;
};

const Algorithms& Fetched()
{
    static const Algorithms algorithms;
    return algorithms;
}

// The field `tag` with a length of exactly `size` bytes at pos; its bytes go to field.
bool TakeFixed(std::string_view bytes, size_t& pos, uint8_t tag, size_t size, std::string_view& field)
{
    if (bytes.size() - pos < 2 + size || static_cast<uint8_t>(bytes[pos]) != tag ||
        static_cast<uint8_t>(bytes[pos + 1]) != size)
    {
        return false;
    }
    field = bytes.substr(pos + 2, size);
    pos += 2 + size;
    return true;
}

// The form every sealer writes, read in place; false for anything else.
bool ParseWritten(std::string_view bytes, SealedParts& parts)
{
    size_t pos = 0;
    if (bytes.size() < kSealedFixedSize || static_cast<uint8_t>(bytes[0]) != kTagVersion ||
        static_cast<uint8_t>(bytes[1]) != kCipherVersion)
    {
        return false;
    }
    pos = 2;
    if (!TakeFixed(bytes, pos, kTagIv, kAesIvSize, parts.iv))
    {
        return false;
    }
    parts.ciphertext = std::string_view();
    if (pos < bytes.size() && static_cast<uint8_t>(bytes[pos]) == kTagCiphertext)
    {
        ++pos;
        uint64_t length = 0;
        if (!varint::Get(bytes, pos, length) || length > bytes.size() - pos)
        {
            return false;
        }
        parts.ciphertext = bytes.substr(pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
    }
    std::string_view token;
    if (!TakeFixed(bytes, pos, kTagTag, kAesTagSize, parts.tag) || !TakeFixed(bytes, pos, kTagToken, kTokenBodySize, token) ||
        pos != bytes.size())
    {
        return false;
    }
    size_t at = 0;
    return TakeFixed(token, at, kTagSalt, kTokenSize, parts.salt) && TakeFixed(token, at, kTagMac, kTokenSize, parts.mac);
}

bool Check(int ret)
{
    return ret == 1;
}
}  // namespace

int ParseSealed(std::string_view bytes, SealedParts& parts)
{
    parts._owned.reset();
    if (!ParseWritten(bytes, parts))
    {
        // Any other encoding is read as the protobuf parser reads it.
        auto owned = std::make_unique<Ciphertext>();
        if (bytes.size() > INT_MAX || !owned->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        {
            return -1;
        }
        parts.iv = owned->aes_iv_12bytes();
        parts.ciphertext = owned->ciphertext_nbytes();
        parts.tag = owned->aes_tag_16bytes();
        parts.salt = owned->token().salt_3bytes();
        parts.mac = owned->token().hmac_3bytes();
        parts._owned = std::move(owned);
    }
    if (parts.iv.size() != kAesIvSize || parts.tag.size() != kAesTagSize)
    {
        return -2;
    }
    return 0;
}

// One direction of a connection: its keyed GCM context and, on the sealing side,
// the pool of random bytes; both under the lock.
struct ConnectionCipher::Side
{
    Side() = default;
    ~Side()
    {
        // Freeing a context cleanses the key schedule it holds.
        EVP_CIPHER_CTX_free(gcm);
        OPENSSL_cleanse(pool, sizeof(pool));
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // HMAC-SHA256(key, publicKey) into mac (32 bytes); the key at most one block.
    bool Token(const uint8_t* key, size_t keyLen, const unsigned char* publicKey, uint8_t* mac)
    {
        if (keyLen > kSha256BlockSize)
        {
            return false;
        }
        SHA256_CTX sha;
        uint8_t pad[kSha256BlockSize];
        uint8_t inner[kHmacSize];
        std::memset(pad, 0x36, sizeof(pad));
        for (size_t i = 0; i < keyLen; ++i)
        {
            pad[i] ^= key[i];
        }
        bool ok = Check(SHA256_Init(&sha)) && Check(SHA256_Update(&sha, pad, sizeof(pad))) &&
                  Check(SHA256_Update(&sha, publicKey, kEcPublicKeySize)) && Check(SHA256_Final(inner, &sha));
        std::memset(pad, 0x5c, sizeof(pad));
        for (size_t i = 0; i < keyLen; ++i)
        {
            pad[i] ^= key[i];
        }
        ok = ok && Check(SHA256_Init(&sha)) && Check(SHA256_Update(&sha, pad, sizeof(pad))) &&
             Check(SHA256_Update(&sha, inner, kHmacSize)) && Check(SHA256_Final(mac, &sha));
        OPENSSL_cleanse(pad, sizeof(pad));
        OPENSSL_cleanse(inner, sizeof(inner));
        return ok;
    }

    std::mutex mutex;
    EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
    uint8_t pool[kNoncePoolMessages * kNonceSize] = {0};
    size_t used = sizeof(pool);  // bytes of the pool already handed out
};

ConnectionCipher::ConnectionCipher(const EcdhKey& key) : _seal(std::make_unique<Side>()), _open(std::make_unique<Side>())
{
    std::memcpy(_ownPublic, key.ownKey.ec_public_key, kEcPublicKeySize);
    std::memcpy(_peerPublic, key.peerKey.ec_public_key, kEcPublicKeySize);
    const Algorithms& algorithms = Fetched();
    _ready = algorithms.gcm != nullptr && _seal->gcm != nullptr && _open->gcm != nullptr &&
             Check(EVP_EncryptInit_ex2(_seal->gcm, algorithms.gcm, key.peerKey.aes_key, nullptr, nullptr)) &&
             Check(EVP_DecryptInit_ex2(_open->gcm, algorithms.gcm, key.peerKey.aes_key, nullptr, nullptr));
    if (!_ready)
    {
        ERRORLOG("connection cipher contexts could not be made");
    }
}

ConnectionCipher::~ConnectionCipher() = default;

size_t ConnectionCipher::SealedSize(size_t n)
{
    return kSealedFixedSize + (n == 0 ? 0 : 1 + varint::Size(n) + n);
}

bool ConnectionCipher::DrawNonce(uint8_t* iv, uint8_t* salt)
{
    std::lock_guard<std::mutex> lock(_seal->mutex);
    if (_seal->used == sizeof(_seal->pool))
    {
        if (RAND_bytes(_seal->pool, sizeof(_seal->pool)) != 1)
        {
            ERRORLOG("random digit generation error.");
            return false;
        }
        _seal->used = 0;
    }
    const uint8_t* next = _seal->pool + _seal->used;
    std::memcpy(iv, next, kAesIvSize);
    std::memcpy(salt, next + kAesIvSize, kTokenSize);
    // Handed-out bytes are not kept.
    OPENSSL_cleanse(_seal->pool + _seal->used, kNonceSize);
    _seal->used += kNonceSize;
    return true;
}

bool ConnectionCipher::SealInto(const char* plain, size_t n, const uint8_t* iv, const uint8_t* salt, char* out)
{
    if (!_ready || n > INT_MAX || (n != 0 && plain == nullptr))
    {
        return false;
    }
    char* at = out;
    *at++ = static_cast<char>(kTagVersion);
    *at++ = static_cast<char>(kCipherVersion);
    *at++ = static_cast<char>(kTagIv);
    *at++ = static_cast<char>(kAesIvSize);
    std::memcpy(at, iv, kAesIvSize);
    at += kAesIvSize;
    if (n != 0)
    {
        *at++ = static_cast<char>(kTagCiphertext);
        at = varint::Put(at, n);
    }
    uint8_t mac[kHmacSize] = {0};
    unsigned char scratch[kAesTagSize];
    std::lock_guard<std::mutex> lock(_seal->mutex);
    EVP_CIPHER_CTX* gcm = _seal->gcm;
    int written = 0;
    int finalLen = 0;
    // An update with no output would be taken as additional data: skipped when empty.
    if (!Check(EVP_EncryptInit_ex2(gcm, nullptr, nullptr, iv, nullptr)) ||
        (n != 0 && !Check(EVP_EncryptUpdate(gcm, reinterpret_cast<unsigned char*>(at), &written,
                                            reinterpret_cast<const unsigned char*>(plain), static_cast<int>(n)))) ||
        static_cast<size_t>(written) != n || !Check(EVP_EncryptFinal_ex(gcm, scratch, &finalLen)))
    {
        ERRORLOG("aes encryption error.");
        return false;
    }
    at += n;
    *at++ = static_cast<char>(kTagTag);
    *at++ = static_cast<char>(kAesTagSize);
    if (!Check(EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, kAesTagSize, at)))
    {
        ERRORLOG("aes encryption error.");
        return false;
    }
    at += kAesTagSize;
    if (!_seal->Token(salt, kTokenSize, _ownPublic, mac))
    {
        ERRORLOG("hmac calculation error.");
        return false;
    }
    *at++ = static_cast<char>(kTagToken);
    *at++ = static_cast<char>(kTokenBodySize);
    *at++ = static_cast<char>(kTagSalt);
    *at++ = static_cast<char>(kTokenSize);
    std::memcpy(at, salt, kTokenSize);
    at += kTokenSize;
    *at++ = static_cast<char>(kTagMac);
    *at++ = static_cast<char>(kTokenSize);
    std::memcpy(at, mac, kTokenSize);
    return true;
}

int ConnectionCipher::Open(const SealedParts& parts, std::string& out)
{
    if (!_ready || parts.iv.size() != kAesIvSize || parts.tag.size() != kAesTagSize ||
        parts.ciphertext.size() > INT_MAX)
    {
        return -4;
    }
    std::string plain(parts.ciphertext.size(), '\0');
    {
        std::lock_guard<std::mutex> lock(_open->mutex);
        // An empty salt is an empty HMAC key, taken by the one-shot check like
        // every length but the one sealers write.
        if (parts.salt.size() == kTokenSize)
        {
            uint8_t mac[kHmacSize] = {0};
            if (!_open->Token(reinterpret_cast<const uint8_t*>(parts.salt.data()), kTokenSize, _peerPublic, mac) ||
                parts.mac.size() != kTokenSize || CRYPTO_memcmp(parts.mac.data(), mac, kTokenSize) != 0)
            {
                return -3;
            }
        }
        else
        {
            Token token;
            token.set_salt_3bytes(parts.salt.data(), parts.salt.size());
            token.set_hmac_3bytes(parts.mac.data(), parts.mac.size());
            if (!verify_token(_peerPublic, token))
            {
                return -3;
            }
        }
        EVP_CIPHER_CTX* gcm = _open->gcm;
        uint8_t tag[kAesTagSize];
        std::memcpy(tag, parts.tag.data(), kAesTagSize);
        unsigned char scratch[kAesTagSize];
        int written = 0;
        int finalLen = 0;
        const size_t n = parts.ciphertext.size();
        if (!Check(EVP_DecryptInit_ex2(gcm, nullptr, nullptr, reinterpret_cast<const unsigned char*>(parts.iv.data()),
                                       nullptr)) ||
            (n != 0 && !Check(EVP_DecryptUpdate(gcm, reinterpret_cast<unsigned char*>(plain.data()), &written,
                                                reinterpret_cast<const unsigned char*>(parts.ciphertext.data()),
                                                static_cast<int>(n)))) ||
            static_cast<size_t>(written) != n || !Check(EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, kAesTagSize, tag)) ||
            EVP_DecryptFinal_ex(gcm, scratch, &finalLen) <= 0)
        {
            return -4;
        }
    }
    out = std::move(plain);
    return 0;
}
