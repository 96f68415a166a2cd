#include "utils/account_manager.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <iostream>
#include <memory>

#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"

namespace
{
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr size_t kEd25519PrivateKeySize = 32;

void Cleanse(std::string& secret)
{
    if (!secret.empty())
    {
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    secret.clear();
}
}  // namespace

Account::Account() = default;

Account::Account(bool)
{
    if (RAND_bytes(_seed, kSeedSize) != 1)
    {
        ERRORLOG("RAND_bytes failed: no seed for a new account");
        OPENSSL_cleanse(_seed, kSeedSize);
        return;
    }
    if (!_DeriveFromSeed(false))
    {
        _Clear();
    }
}

Account::Account(const std::string& name)
{
    const std::string path = kCertDirectory + name;
    BIO* file = BIO_new_file(path.c_str(), "rb");
    if (file == nullptr)
    {
        ERRORLOG("priBioFile err");
        return;
    }
    unsigned char seed[kSeedSize] = {};
    const int read = BIO_read(file, seed, kSeedSize);
    BIO_free(file);
    if (read != static_cast<int>(kSeedSize))
    {
        OPENSSL_cleanse(seed, sizeof(seed));
        ERRORLOG("BIO_read err");
        return;
    }
    SetSeed(seed);
    OPENSSL_cleanse(seed, sizeof(seed));
    if (!_DeriveFromSeed(true))
    {
        _Clear();
    }
}

Account::Account(const Account& other)
    : _pubStr(other._pubStr), _priStr(other._priStr), _addr(other._addr)
{
    std::copy(other._seed, other._seed + kSeedSize, _seed);
    if (other._pkey != nullptr)
    {
        _pkey = EVP_PKEY_dup(other._pkey);
    }
}

Account& Account::operator=(const Account& other)
{
    if (this == &other)
    {
        return *this;
    }
    SetKey(other._pkey != nullptr ? EVP_PKEY_dup(other._pkey) : nullptr);
    _pubStr = other._pubStr;
    Cleanse(_priStr);
    _priStr = other._priStr;
    _addr = other._addr;
    std::copy(other._seed, other._seed + kSeedSize, _seed);
    return *this;
}

Account::~Account()
{
    _Clear();
}

void Account::_Clear()
{
    SetKey(nullptr);
    _pubStr.clear();
    Cleanse(_priStr);
    _addr.clear();
    OPENSSL_cleanse(_seed, kSeedSize);
}

void Account::SetKey(EVP_PKEY* key)
{
    if (_pkey != key)
    {
        EVP_PKEY_free(_pkey);
    }
    _pkey = key;
}

void Account::SetSeed(const unsigned char* seed)
{
    std::copy(seed, seed + kSeedSize, _seed);
}

bool Account::_DeriveFromSeed(bool fromFile)
{
    unsigned char priv[kSha256DigestSize];
    sha256_hash(_seed, kSeedSize, priv);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, kEd25519PrivateKeySize);
    OPENSSL_cleanse(priv, sizeof(priv));
    if (key == nullptr)
    {
        if (fromFile)
        {
            std::cerr << "Failed to create OpenSSL private key from seed." << std::endl;
        }
        else
        {
            ERRORLOG("Failed to create OpenSSL private key from seed.");
        }
        return false;
    }
    SetKey(key);
    if (GenerateKeysAndAddress(key) != 0)
    {
        if (fromFile)
        {
            std::cout << "_pkey read from file false" << std::endl;
        }
        else
        {
            ERRORLOG("generatepk false");
        }
        return false;
    }
    return true;
}

int Account::GenerateKeysAndAddress(EVP_PKEY* key)
{
    if (key == nullptr)
    {
        return -1;
    }
    unsigned char* der = nullptr;
    const int derLen = i2d_PUBKEY(key, &der);
    if (derLen <= 0 || der == nullptr)
    {
        return -1;
    }
    std::string pub(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
    OPENSSL_free(der);

    std::string priv(kEd25519PrivateKeySize, '\0');
    size_t privLen = priv.size();
    if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(priv.data()), &privLen) != 1 ||
        privLen != kEd25519PrivateKeySize)
    {
        Cleanse(priv);
        return -2;
    }
    _pubStr = pub;
    Cleanse(_priStr);
    _priStr = std::move(priv);
    _addr = GenerateAddr(_pubStr);
    return 0;
}

bool Account::Sign(const std::string& message, std::string& signature)
{
    return ED25519SignMessage(message, _pkey, signature);
}

bool Account::Verify(const std::string& message, const std::string& signature)
{
    return ED25519VerifyMessage(message, _pkey, signature);
}

bool ED25519SignMessage(const std::string& message, EVP_PKEY* key, std::string& signature)
{
    // A signature covers all of the bytes it is given: a message with a zero byte would
    // otherwise be signed only up to it.
    if (key == nullptr || message.find('\0') != std::string::npos)
    {
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
    {
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    size_t len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1 || len == 0)
    {
        return false;
    }
    std::string out(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, data, message.size()) != 1)
    {
        return false;
    }
    out.resize(len);
    signature = std::move(out);
    return true;
}

bool ED25519VerifyMessage(const std::string& message, EVP_PKEY* key, const std::string& signature)
{
    if (key == nullptr || message.find('\0') != std::string::npos)
    {
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
    {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool GetEDPubKeyByBytes(const std::string& der, EVP_PKEY*& key)
{
    if (der.empty())
    {
        ERRORLOG("public key Binary is empty");
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (parsed == nullptr)
    {
        return false;
    }
    key = parsed;
    return true;
}
