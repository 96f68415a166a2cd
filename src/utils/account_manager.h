#ifndef ZOR_UTILS_ACCOUNT_MANAGER_H
#define ZOR_UTILS_ACCOUNT_MANAGER_H

#include <openssl/evp.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

struct zip;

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
// Account::Verify with the given key; false when `key` is null. A check that passed
// once is answered from VerifiedSignatureCache without asking OpenSSL again.
bool ED25519VerifyMessage(const std::string& message, EVP_PKEY* key, const std::string& signature);
// Signature checks ED25519VerifyMessage handed to OpenSSL since the process began,
// good and bad alike (a null key or a message with a zero byte is no check, nor is a
// pass answered from VerifiedSignatureCache).
uint64_t Ed25519VerificationCount();
// Parses all bytes of `der` (SubjectPublicKeyInfo) into a new key stored in `key`,
// which the caller frees with EVP_PKEY_free. Empty input logs "public key Binary is
// empty"; both it and unparsable bytes give false and leave `key` unchanged.
bool GetEDPubKeyByBytes(const std::string& der, EVP_PKEY*& key);

// One entry read from a zip archive of seeds: valid only when exactly 16 bytes were
// read, which are then the seed.
struct ZipFileData
{
    bool valid = false;
    std::vector<unsigned char> data;
};

// The node's accounts keyed by address, and the default account whose key signs for
// the node. A process-wide service (MagicSingleton); InitAccount creates it at start-up.
//
// The constructor loads "./cert/": an empty directory gets one new account (key file
// written); a directory holding only one zip archive is read from the archive
// (encrypted entries ask for their password on the terminal, two tries each);
// otherwise every key file and archive is read (entries that are not regular files,
// such as FIFOs and sockets, are skipped with a log line). A load that finds no
// account makes a new one, except when an archive yielded no account (it cannot be
// opened, is empty, or every entry failed its password, for the only archive; every
// entry refused, among other files): then "Incorrect password or failed to process
// zip file: <name>" goes to standard error and the process ends with _exit(1), so a
// wrong password never puts a new identity in place of the archive's.
//
// Reading calls may come from any thread at once; the changing calls (console) are
// serialised against them by an internal reader/writer lock. Accounts handed out are
// copies that the caller owns.
class AccountManager
{
public:
    AccountManager();
    // As above; `ok` is false when start-up must stop: the key directory can neither
    // be found nor created, or no default account could be made and saved.
    explicit AccountManager(bool& ok);
    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    // The default address (empty until set).
    std::string GetDefaultAddr() const;
    // 0 with a copy of the default account; -1 when the default address is not held.
    int GetDefaultAccount(Account& out) const;
    // 0 with a copy of the account of `addr` (exact text, no "0x"); -1 when not held.
    int FindAccount(const std::string& addr, Account& out) const;
    bool IsExist(const std::string& addr) const;
    // Appends every address in byte-wise order; `out` is not cleared first.
    void GetAccountList(std::vector<std::string>& out) const;
    // Makes `account` verify-only: hands it the key parsed from the DER bytes (its
    // byte strings and address stay as they were). False for empty ("public key
    // Binary is empty") or unparsable bytes. The list is not touched.
    bool GetAccountPubByBytes(const std::string& der, Account& account);

    // Stores a copy under its address: true. false for an account without address
    // (logged) and for an address already held, which keeps its account
    // ("Duplicate address: " on standard output).
    bool AddAccount(Account& account);
    // "0x" + address per line, " [default]" after the default one.
    void PrintAllAccount() const;
    // Removes a held account (never the default one) and its key file; the outcome is
    // printed on `out`.
    void DeleteAccount(const std::string& addr, std::ostream& out = std::cout);
    // Sets the default address text without any check.
    void SetDefaultAddr(const std::string& addr);
    // 0 when `addr` (or, for the empty text, the smallest held address) becomes the
    // default; -1 when no account is held; -2 when `addr` is not held.
    int SetDefaultAccount(const std::string& addr);
    // Writes the 16 seed bytes of a held account to "./cert/" + addr (owner-only
    // permissions) through a hidden temporary file in "./cert/", synced and renamed,
    // so a failed rewrite leaves the old file whole. 0; -1 not held; -2 temporary
    // file not created ("Error: priBioFile err"); -3 a write failed ("Error:
    // BIO_write err"); -4 not synced or not renamed ("Error: key file not saved").
    int SavePrivateKeyToFile(const std::string& addr);
    // Sets `out` to the 12-word phrase of the seed of the held account `addr` and
    // answers the word count (12). -1 when `addr` is not held; -2 when its account
    // has no key or no phrase could be made; `out` is empty after every failure.
    // The phrase is a secret: show it only to the owner.
    int GetMnemonic(const std::string& addr, std::string& out) const;
    // Imports the account of a 12-word phrase (16 bytes of entropy). 0; -1 the
    // phrase is refused (words or checksum); -2 its entropy is not 16 bytes (an 18-
    // or 24-word phrase); -10 + the code of ImportPrivateKeyHex when the import failed.
    int ImportMnemonic(const std::string& phrase);
    // Imports the account of 16 raw seed bytes, adds it and writes its key file.
    // 0; -1 key not built; -2 key bytes not read back; -3 key file not written
    // (the account stays held).
    int ImportPrivateKeyHex(unsigned char* seed);

private:
    // 0; -1 when the key directory can neither be found nor created; -2 when no
    // default account could be made or saved. Both stop start-up.
    int _init();
    // A new random account, made default and saved. 0; -1 key file not written (the
    // account stays held and default); -2 no account could be made.
    int createDefaultAccount();
    int handleSingleZipFile(const std::string& name);
    int handleMultipleFiles(const std::vector<std::string>& names);
    int createAccountFromZipData(const ZipFileData& entry);
    // Adds an account for every valid entry and wipes every entry's seed bytes;
    // answers how many accounts were added.
    size_t loadZipEntries(std::vector<ZipFileData>& entries);
    void setDefaultAccountIfNeeded();

    mutable std::shared_mutex _mutex;
    std::string _defaultAddr;
    std::map<std::string, std::shared_ptr<Account>> _accountList;
};

// Start-up load helpers.
// Switches the terminal echo off, prints "Enter the password: ", reads one line from
// standard input, prints a line end and restores the terminal. The answer is a
// secret: the caller wipes it after use.
std::string prompt_password();
// The name has at least 4 characters and ends with ".zip" (case-sensitive).
bool is_zip_file(const std::string& name);
// The entry's encryption method is not "none".
bool is_encrypted(zip* archive, unsigned long index);
// The entry opens with `password` and reads to its end with its checksum right.
bool validate_password(zip* archive, unsigned long index, const std::string& password);
// One ZipFileData per entry of the archive at `path`, in index order (empty when the
// archive cannot be opened); encrypted entries ask for their password.
std::vector<ZipFileData> read_zip_file(const std::string& path);

#endif
