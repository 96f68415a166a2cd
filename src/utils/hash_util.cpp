#include "utils/hash_util.h"

#include <openssl/evp.h>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/keccak.h>

#include "include/logging.h"
#include "utils/hex_code.h"

namespace
{
// Fetched once for the process: EVP_sha256() makes every digest look its
// implementation up again in the provider store, under the store's lock, which costs
// more than hashing a transaction.
const EVP_MD* Sha256Md()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}
}  // namespace

void sha256_hash(const unsigned char* data, unsigned long len, unsigned char* out)
{
    static const unsigned char kNoData = 0;
    unsigned int outLen = 0;
    // EVP_Digest is the one-shot form of SHA256_Init/Update/Final (deprecated in OpenSSL 3).
    if (EVP_Digest(data ? data : &kNoData, len, out, &outLen, Sha256Md(), nullptr) != 1 ||
        outLen != kSha256DigestSize)
    {
        ERRORLOG("SHA-256 digest failed");
    }
}

std::string Getsha256hash(const std::string& data)
{
    unsigned char digest[kSha256DigestSize] = {};
    sha256_hash(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    char text[2 * kSha256DigestSize + 1];
    encode_hex(text, digest, kSha256DigestSize);
    return std::string(text, 2 * kSha256DigestSize);
}

std::string Keccak256Crypt(const std::string& data)
{
    CryptoPP::Keccak_256 keccak;
    std::string text;
    CryptoPP::StringSource source(
        data, true,
        new CryptoPP::HashFilter(keccak, new CryptoPP::HexEncoder(new CryptoPP::StringSink(text), true)));
    return text;
}
