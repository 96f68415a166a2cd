#ifndef ZOR_UTILS_ACCOUNT_MANAGER_H
#define ZOR_UTILS_ACCOUNT_MANAGER_H

#include <openssl/evp.h>

#include <string>

// The key directory, relative to the working directory. A key file there holds
// exactly the 16 raw seed bytes of one account and is named by its address.
inline const std::string kCertDirectory = "./cert/";
inline constexpr size_t kSeedSize = 16;
inline constexpr size_t kEd25519PublicKeyDerSize = 44;
inline constexpr size_t kEd25519SignatureSize = 64;

// One Ed25519 key pair with its 16-byte seed, its DER public key and its address.
// The private key is SHA-256(seed); the address is GenerateAddr(public key bytes).
// An Account is a value owned by one thread at a time; every copy owns its own
// duplicate of the key object, so copies may sign on different threads.
class Account
{
public:
    // No key, empty byte strings, a seed of 16 zero bytes.
    Account();
    // A new account from 16 fresh random bytes; the argument has no effect. When the
    // random source or OpenSSL fails the account is left without key and address.
    explicit Account(bool);
    // The account of the key file kCertDirectory + name (its first 16 bytes). On
    // failure ("priBioFile err", "BIO_read err", ...) no key and an empty address.
    explicit Account(const std::string& name);

    Account(const Account& other);
    Account& operator=(const Account& other);
    ~Account();

    // The key object, still owned by the account (null when there is none).
    EVP_PKEY* GetKey() const { return _pkey; }
    // The 44 DER SubjectPublicKeyInfo bytes (byte 11 is zero: never use as C text).
    std::string GetPubStr() const { return _pubStr; }
    // The raw 32-byte private key. Secret: never print or log it.
    std::string GetPriStr() const { return _priStr; }
    // The 40-character checksum address, no "0x".
    std::string GetAddr() const { return _addr; }
    // The 16 seed bytes inside the account. Secret: never print or log them.
    const unsigned char* GetSeed() const { return _seed; }

    // Each replaces its own field only; nothing is derived again.
    void SetKey(EVP_PKEY* key);  // takes ownership, frees the key held before
    void SetPubStr(std::string& pub) { _pubStr = pub; }
    void SetPriStr(std::string& pri) { _priStr = pri; }
    void SetAddr(std::string& addr) { _addr = addr; }
    void SetSeed(const unsigned char* seed);  // copies 16 bytes

    // Fills the public key bytes, the private key bytes and the address from `key`
    // (normally the key just handed to SetKey). 0 on success; -1 when the key is null
    // or its DER form cannot be written; -2 when its raw private key cannot be read.
    int GenerateKeysAndAddress(EVP_PKEY* key);

    // The 64-byte Ed25519 signature of `message` into `signature`. False, with
    // `signature` unchanged, for an account without key, a message holding a zero
    // byte (a signature covers exactly the bytes it is given), or an OpenSSL error.
    bool Sign(const std::string& message, std::string& signature);
    // true only when `signature` is a valid Ed25519 signature of all of `message`
    // under the account's key; false for a message holding a zero byte.
    bool Verify(const std::string& message, const std::string& signature);

private:
    void _Clear();
    // Derives key, byte strings and address from _seed; false on an OpenSSL failure,
    // reported on the console for a key file and in the log for a new account.
    bool _DeriveFromSeed(bool fromFile);

    EVP_PKEY* _pkey = nullptr;
    std::string _pubStr;
    std::string _priStr;
    std::string _addr;
    unsigned char _seed[kSeedSize] = {};
};

// Account::Sign with the given key; false when `key` is null.
bool ED25519SignMessage(const std::string& message, EVP_PKEY* key, std::string& signature);
// Account::Verify with the given key; false when `key` is null.
bool ED25519VerifyMessage(const std::string& message, EVP_PKEY* key, const std::string& signature);
// Parses all bytes of `der` (SubjectPublicKeyInfo) into a new key stored in `key`,
// which the caller frees with EVP_PKEY_free. Empty input logs "public key Binary is
// empty"; both it and unparsable bytes give false and leave `key` unchanged.
bool GetEDPubKeyByBytes(const std::string& der, EVP_PKEY*& key);

#endif
