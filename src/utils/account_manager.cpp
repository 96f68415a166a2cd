/*
 * Derives, stores and uses the node's Ed25519 accounts. Building an AccountManager runs the load:
 * the key directory is listed, and each key file or archive entry gives a 16-byte seed that is
 * hashed into a private key, from which the public key bytes and the address follow. The accounts
 * then sit in a map keyed by address, guarded with the default address by one reader/writer lock.
 * That lock is not recursive, so a method must let go of it before calling another that takes it.
 * Signing and verifying are free functions that work on a key alone, and verification asks a cache
 * of passed checks before OpenSSL. Seeds, private keys and passwords are wiped from their working
 * buffers once used.
 */
#include "utils/account_manager.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "common/global.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/bip39.h"
#include "utils/file_util.h"
#include "utils/hash_util.h"
#include "utils/hex_code.h"
#include "utils/magic_singleton.h"
#include "utils/public_key_cache.h"
#include "utils/verified_signature_cache.h"

namespace
{
// Lets MdCtxPtr free the digest context on every early return of the sign and verify functions.
// unique_ptr does not call it for a null pointer, so a failed EVP_MD_CTX_new needs no special
// care.
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Read by the process report ("/pub"): the load test divides its rise by the
// transfers landed. Relaxed: a count, ordered with nothing else.
std::atomic<uint64_t> g_ed25519Verifications{0};

// Equal to the size of a SHA-256 digest, which is why the hash of a seed can serve as the raw
// private key without cutting or padding.
constexpr size_t kEd25519PrivateKeySize = 32;
// SubjectPublicKeyInfo of an Ed25519 key up to the 32 key bytes: SEQUENCE(42),
// SEQUENCE(5) { OID 1.3.101.112 }, BIT STRING(33) with no unused bits.
constexpr unsigned char kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr size_t kEd25519RawKeySize = 32;
// 44 - 12 = 32: GetEDPubKeyByBytes takes everything after the prefix as the raw key, so the build
// must stop if the prefix or the DER size is changed alone.
static_assert(kEd25519PublicKeyDerSize - sizeof(kEd25519SpkiPrefix) == kEd25519RawKeySize);
constexpr size_t kMaxKeyFileNameLength = 40;
constexpr int kPasswordAttempts = 2;
constexpr int kCertDirectoryFailure = -1;
constexpr int kNoDefaultAccount = -2;
// An exit status for EndStartUp, not a return code: the process is gone before _init could answer
// anything.
constexpr int kArchiveYieldedNothingStatus = 1;
constexpr mode_t kKeyFileMode = 0600;

// Overwrites the bytes before clearing, because clear() only resets the length and leaves the old
// characters in the buffer. OPENSSL_cleanse is used since a plain memset on memory about to be
// dropped may be optimised away.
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

// The bool only selects this overload. Callers learn of a failure from the empty address, which
// createDefaultAccount tests; nothing is thrown.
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
        // Derivation can fail after the key object was already stored, so everything is cleared
        // rather than leaving an account with a key but no address.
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
    // Read into a local buffer first, so a short file never leaves part of a seed in the account.
    // A 10-byte file gives read = 10, not 16, and is refused with _seed still all zero.
    unsigned char seed[kSeedSize] = {};
    const int read = BIO_read(file, seed, kSeedSize);
    BIO_free(file);
    if (read != static_cast<int>(kSeedSize))
    {
        OPENSSL_cleanse(seed, sizeof(seed));
        ERRORLOG("BIO_read err");
        return;
    }
    // Must come before _DeriveFromSeed, which takes no seed argument and hashes whatever _seed
    // holds.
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
        // A duplicate rather than a shared pointer, because each destructor frees its own key. If
        // the duplication fails _pkey stays null, and signing with the copy then answers false.
        _pkey = EVP_PKEY_dup(other._pkey);
    }
}

Account& Account::operator=(const Account& other)
{
    // Without this test a self-assignment would wipe _priStr below and then copy the emptied
    // string onto itself, losing the private key bytes.
    if (this == &other)
    {
        return *this;
    }
    // The duplicate is made before SetKey runs, so the old key is freed only once its replacement
    // exists.
    SetKey(other._pkey != nullptr ? EVP_PKEY_dup(other._pkey) : nullptr);
    _pubStr = other._pubStr;
    // The old private bytes are wiped first, since assignment may reuse the buffer or release it
    // with the former contents still in it.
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

// Shared by the destructor and the constructors that fail half-way. It can run twice on one
// account: SetKey(nullptr) leaves a null pointer behind, and freeing null does nothing.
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
    // Handing in the key already held must not free it, or _pkey would be left pointing at
    // released memory. A null _pkey needs no test because EVP_PKEY_free accepts it.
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

// Goes from _seed through SHA-256 to the raw private key, then to the key object, and leaves the
// byte strings and the address to GenerateKeysAndAddress. On false the account may be partly
// filled, so both calling constructors follow with _Clear. The flag changes only where a failure
// is reported, not what is derived.
bool Account::_DeriveFromSeed(bool fromFile)
{
    unsigned char priv[kSha256DigestSize];
    sha256_hash(_seed, kSeedSize, priv);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, kEd25519PrivateKeySize);
    // Wiped before the result is tested, so the success and the failure path both leave no private
    // key on the stack.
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
    // The account takes ownership before the next step can fail, so an early return does not leak
    // the key.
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

// Reads both keys into locals and touches the fields only when both reads worked, so a failure
// leaves the former byte strings and address as they were. The key is only read here: ownership
// stays with whoever holds it.
int Account::GenerateKeysAndAddress(EVP_PKEY* key)
{
    if (key == nullptr)
    {
        return -1;
    }
    unsigned char* der = nullptr;
    // With a null output pointer i2d_PUBKEY allocates the buffer itself, and it has to be released
    // with OPENSSL_free, not with free or delete.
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
    // The address comes from the whole DER form, prefix included, not from the 32 raw key bytes.
    // Feeding it the raw key would give a different address for the same account.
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
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
    // separate digest for it. For the same reason the one-shot EVP_DigestSign is used instead of
    // update and final calls.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
    {
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    size_t len = 0;
    // With a null output buffer this call only reports the length needed, 64 for Ed25519; the
    // second call does the signing into a buffer of that size.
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
    // Assigned only after everything has succeeded, so no failure path disturbs the caller's
    // string.
    signature = std::move(out);
    return true;
}

bool ED25519VerifyMessage(const std::string& message, EVP_PKEY* key, const std::string& signature)
{
    if (key == nullptr || message.find('\0') != std::string::npos)
    {
        return false;
    }
    // A check that passed before is answered from the kept passes; a key whose raw
    // bytes can not be read is always checked.
    unsigned char raw[kEd25519RawKeySize];
    size_t rawLen = sizeof(raw);
    auto passed = MagicSingleton<VerifiedSignatureCache>::GetInstance();
    VerifiedSignatureCache::Digest digest{};
    if (EVP_PKEY_get_raw_public_key(key, raw, &rawLen) == 1)
    {
        // The digest is built from the key, the message and the signature together, because a kept
        // pass may only answer for exactly that combination.
        digest = VerifiedSignatureCache::Of(raw, rawLen, message, signature);
        if (passed->Contains(digest))
        {
            return true;
        }
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
    {
        return false;
    }
    // Counted once the context is ready and before the outcome is known: a bad signature adds one,
    // while a cache hit or a failed init has already returned and adds nothing.
    g_ed25519Verifications.fetch_add(1, std::memory_order_relaxed);
    // EVP_DigestVerify answers 0 for a signature that does not match and may answer a negative
    // value for other errors. Comparing with 1 turns both into false; a plain truth test would
    // accept the negative ones.
    const bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    if (ok)
    {
        passed->Keep(digest);
    }
    return ok;
}

uint64_t Ed25519VerificationCount()
{
    return g_ed25519Verifications.load(std::memory_order_relaxed);
}

// Takes one of two routes: 44 bytes that begin with the fixed prefix go through the key cache and
// the raw-key constructor, and anything else goes to OpenSSL's general parser. The output is
// assigned only when a key was found or built.
bool GetEDPubKeyByBytes(const std::string& der, EVP_PKEY*& key)
{
    if (der.empty())
    {
        ERRORLOG("public key Binary is empty");
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* parsed = nullptr;
    // The one DER form of an Ed25519 key is a fixed prefix and the raw key: taken
    // directly, without OpenSSL's decoder search, which takes global locks on
    // every call and stops signature checks scaling across threads.
    if (der.size() == kEd25519PublicKeyDerSize &&
        std::memcmp(p, kEd25519SpkiPrefix, sizeof(kEd25519SpkiPrefix)) == 0)
    {
        // 12 prefix bytes are dropped and the remaining 32 are the raw key, which is also what the
        // cache is searched by.
        const std::string raw = der.substr(sizeof(kEd25519SpkiPrefix));
        auto cache = MagicSingleton<PublicKeyCache>::GetInstance();
        if (EVP_PKEY* kept = cache->Find(raw))
        {
            key = kept;
            return true;
        }
        parsed = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p + sizeof(kEd25519SpkiPrefix),
                                             kEd25519PublicKeyDerSize - sizeof(kEd25519SpkiPrefix));
        cache->Keep(raw, parsed);
    }
    else
    {
        // d2i_PUBKEY moves the pointer past what it has read. p is a local copy, so the caller's
        // bytes and string are not affected.
        parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    }
    if (parsed == nullptr)
    {
        return false;
    }
    key = parsed;
    return true;
}

namespace
{
// The derivation of an account from a seed, as the key-file reader does it.
// 0; -1 OpenSSL cannot build the key; -2 its bytes cannot be read back.
int BuildAccountFromSeed(const unsigned char* seed, Account& account)
{
    account.SetSeed(seed);
    unsigned char priv[kSha256DigestSize];
    sha256_hash(seed, kSeedSize, priv);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, kEd25519PrivateKeySize);
    OPENSSL_cleanse(priv, sizeof(priv));
    if (key == nullptr)
    {
        return -1;
    }
    // The account owns the key from here on, so a failure in the next step needs no free. It does
    // leave the account half filled, and both callers then drop their local Account unused.
    account.SetKey(key);
    return account.GenerateKeysAndAddress(key) == 0 ? 0 : -2;
}

bool ensureDirectoryExists(const std::string& path)
{
    // Only a path that is not there at all is created; anything else in its place
    // (such as a plain file) is left to the listing, which then finds no entry.
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT)
    {
        return true;
    }
    // Owner-only: the directory holds the seeds.
    if (mkdir(path.c_str(), 0700) != 0)
    {
        ERRORLOG("Failed to create the key directory {}", path);
        return false;
    }
    return true;
}

// Names come in the order readdir gives them, which is unspecified. Hidden names, subdirectories
// and other entries are included, and the load sorts them out later.
std::vector<std::string> ListDirectory(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
    {
        ERRORLOG("Failed to open directory.");
        return names;
    }
    while (dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

// Ends start-up from inside the load. _exit, not exit: the manager is being built
// under its singleton's mutex, and static destructors must not run while it is held.
[[noreturn]] void EndStartUp(int status)
{
    // _exit does not flush C++ streams, so without these calls the message explaining the stop
    // could be lost.
    std::cout.flush();
    std::cerr.flush();
    if (auto logger = MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN))
    {
        logger->flush();
    }
    _exit(status);
}

// Only regular files are opened: a FIFO would block the load for ever. A path
// that is not there passes, so that its reader reports it as before.
bool IsLoadableEntry(const std::string& path)
{
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file is loadable. The path passes on any
    // stat failure, not only when it is absent.
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
    {
        return true;
    }
    ERRORLOG("Skipping {}: not a regular file", path);
    return false;
}

void WipePassword(std::string& password)
{
    if (!password.empty())
    {
        OPENSSL_cleanse(password.data(), password.size());
    }
    password.clear();
}
}  // namespace

// Drops the result of _init, so a caller that must react to a failed load has to use the overload
// with the bool reference.
AccountManager::AccountManager()
{
    _init();
}

AccountManager::AccountManager(bool& ok)
{
    ok = _init() == 0;
}

// Picks the load by what the directory lists. No names leads to a new account; a lone "keys.zip"
// takes the strict route, where failure ends the process; "keys.zip" beside a key file, or a
// single key file, takes the mixed route, where one bad entry is skipped. Whatever code a route
// answers, the caller sees the single value -2.
int AccountManager::_init()
{
    if (!ensureDirectoryExists(kCertDirectory))
    {
        return kCertDirectoryFailure;
    }
    const std::vector<std::string> names = ListDirectory(kCertDirectory);
    int ret = 0;
    if (names.empty())
    {
        ret = createDefaultAccount();
    }
    else if (names.size() == 1 && is_zip_file(names[0]))
    {
        ret = handleSingleZipFile(names[0]);
    }
    else
    {
        ret = handleMultipleFiles(names);
    }
    if (ret != 0)
    {
        // A node without a default account it can keep has no identity to run with.
        ERRORLOG("No default account: the load answered {}", ret);
        return kNoDefaultAccount;
    }
    return 0;
}

int AccountManager::createDefaultAccount()
{
    Account account(true);
    if (account.GetAddr().empty())
    {
        ERRORLOG("No new account could be made");
        return -2;
    }
    // The order matters: SetDefaultAccount accepts only a held address, and SavePrivateKeyToFile
    // looks the account up in the list, so adding has to come first.
    if (!AddAccount(account))
    {
        return -2;
    }
    SetDefaultAccount(account.GetAddr());
    if (SavePrivateKeyToFile(account.GetAddr()) != 0)
    {
        ERRORLOG("SavePrivateKeyToFile failed! ADDR : {}", account.GetAddr());
        return -1;
    }
    return 0;
}

int AccountManager::handleSingleZipFile(const std::string& name)
{
    std::vector<ZipFileData> entries = read_zip_file(kCertDirectory + name);
    // An archive that yields no account (unreadable, empty, or every entry refused
    // its password) is the node's identity gone missing: never replace it silently
    // by a new one.
    if (entries.empty() || loadZipEntries(entries) == 0)
    {
        ERRORLOG("The key archive {} yielded no account", name);
        std::cerr << "Incorrect password or failed to process zip file: " << name << std::endl;
        EndStartUp(kArchiveYieldedNothingStatus);
    }
    // Runs after all entries are in, so the choice does not depend on their order in the archive.
    setDefaultAccountIfNeeded();
    return 0;
}

// One refused entry does not stop the others. An address that is already held counts as not added,
// so an archive that only repeats known accounts answers 0.
size_t AccountManager::loadZipEntries(std::vector<ZipFileData>& entries)
{
    size_t added = 0;
    for (auto& entry : entries)
    {
        if (entry.valid)
        {
            const int ret = createAccountFromZipData(entry);
            if (ret != 0)
            {
                ERRORLOG("createAccountFromZipData failed! ERROR CODE: {}", ret);
            }
            else
            {
                ++added;
            }
        }
        // Done for refused entries too. An account that was added has its own copy of the seed, so
        // wiping this one does it no harm.
        OPENSSL_cleanse(entry.data.data(), entry.data.size());
    }
    return added;
}

int AccountManager::handleMultipleFiles(const std::vector<std::string>& names)
{
    // An archive whose entries were all refused (a wrong password) must not make
    // the load look empty: that would put a new identity in place of the archive's.
    std::string refusedArchive;
    for (const auto& name : names)
    {
        if (is_zip_file(name))
        {
            std::vector<ZipFileData> entries = read_zip_file(kCertDirectory + name);
            if (!entries.empty() && loadZipEntries(entries) == 0)
            {
                // Only remembered here and judged after the loop. If the archive merely repeats an
                // account loaded from a key file, 0 are added, but the list is not empty and the
                // load goes on.
                refusedArchive = name;
            }
            continue;
        }
        // The key file is the part of the name before its first "." ("<address>.txt"
        // reads "<address>"); only names of at most 40 characters are key files.
        const std::string keyName = name.substr(0, name.find('.'));
        // The length is measured without the extension: a 40-character name with ".txt" has 44
        // characters in all and is kept, while a 44-character name without a dot is passed over
        // without a log line.
        if (name.empty() || keyName.size() > kMaxKeyFileNameLength)
        {
            continue;
        }
        // A hidden name (such as a temporary file left by a rewrite) names no key file.
        if (keyName.empty())
        {
            ERRORLOG("Skipping {}{}: not a key file", kCertDirectory, name);
            continue;
        }
        // Both paths are tested because the listed entry and the file opened can differ: for
        // "abc.txt" the Account constructor below opens "abc".
        if (!IsLoadableEntry(kCertDirectory + name) || !IsLoadableEntry(kCertDirectory + keyName))
        {
            continue;
        }
        Account account(keyName);
        if (account.GetAddr().empty())
        {
            ERRORLOG("GetAddr failed! filename: {}", keyName);
            continue;
        }
        // The result is ignored on purpose of the loop: with "abc" and "abc.txt" both listed, the
        // second pass derives the same address, AddAccount refuses it and the first account stays.
        AddAccount(account);
    }
    {
        std::shared_lock<std::shared_mutex> lock(_mutex);
        if (_accountList.empty())
        {
            // createDefaultAccount takes the same mutex exclusively through AddAccount. Calling it
            // with the shared lock still held would deadlock.
            lock.unlock();
            if (!refusedArchive.empty())
            {
                ERRORLOG("The key archive {} yielded no account", refusedArchive);
                std::cerr << "Incorrect password or failed to process zip file: " << refusedArchive << std::endl;
                EndStartUp(kArchiveYieldedNothingStatus);
            }
            return createDefaultAccount();
        }
    }
    setDefaultAccountIfNeeded();
    return 0;
}

// Answers 0 when added, -1 when OpenSSL cannot build the key, -2 for an entry without a full seed,
// -3 when no address results and -4 when the address is already held. loadZipEntries only tells
// zero from non-zero and logs the rest.
int AccountManager::createAccountFromZipData(const ZipFileData& entry)
{
    if (!entry.valid || entry.data.size() < kSeedSize)
    {
        return -2;
    }
    Account account;
    const int ret = BuildAccountFromSeed(entry.data.data(), account);
    if (ret == -1)
    {
        std::cerr << "Failed to create OpenSSL private key from seed." << std::endl;
        return -1;
    }
    // No address could be derived: such an account would be stored under "".
    if (ret != 0 || account.GetAddr().empty())
    {
        ERRORLOG("No address derived for an archive entry (code {})", ret);
        return -3;
    }
    return AddAccount(account) ? 0 : -4;
}

// Prefers the genesis address when its account is held, otherwise takes the smallest address,
// since the map is sorted: of "1a..." and "9f..." it picks "1a...". A default set earlier is
// replaced; with no accounts it is left alone.
void AccountManager::setDefaultAccountIfNeeded()
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    if (_accountList.count(kGenesisAddress) != 0)
    {
        _defaultAddr = kGenesisAddress;
    }
    else if (!_accountList.empty())
    {
        _defaultAddr = _accountList.begin()->first;
    }
}

std::string AccountManager::GetDefaultAddr() const
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    // Returned as a copy made under the lock, so the text stays valid when another thread changes
    // the default afterwards.
    return _defaultAddr;
}

int AccountManager::GetDefaultAccount(Account& out) const
{
    // One lock covers reading the default address and finding its account, so a change of default
    // cannot fall between the two.
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _accountList.find(_defaultAddr);
    if (it == _accountList.end())
    {
        ERRORLOG("not found DefaultKeyBs58Addr {} in the _accountList ", _defaultAddr);
        return -1;
    }
    out = *it->second;
    return 0;
}

int AccountManager::FindAccount(const std::string& addr, Account& out) const
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _accountList.find(addr);
    if (it == _accountList.end())
    {
        ERRORLOG("not found bs58Addr {} in the _accountList ", addr);
        return -1;
    }
    // The copy, including the duplicated key, is made while the lock is held. The caller can then
    // use it freely even if the account is deleted meanwhile.
    out = *it->second;
    return 0;
}

bool AccountManager::IsExist(const std::string& addr) const
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _accountList.count(addr) != 0;
}

void AccountManager::GetAccountList(std::vector<std::string>& out) const
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    for (const auto& item : _accountList)
    {
        out.push_back(item.first);
    }
}

bool AccountManager::GetAccountPubByBytes(const std::string& der, Account& account)
{
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(der, key))
    {
        return false;
    }
    // SetKey takes the key over and releases the one held before, so nothing is freed here. After
    // a failed parse the account still has its former key.
    account.SetKey(key);
    return true;
}

bool AccountManager::AddAccount(Account& account)
{
    // Held across both the duplicate test and the insertion, so two threads adding the same
    // address cannot both pass the test.
    std::unique_lock<std::shared_mutex> lock(_mutex);
    const std::string addr = account.GetAddr();
    if (addr.empty())
    {
        ERRORLOG("An account without address is not stored");
        return false;
    }
    if (_accountList.count(addr) != 0)
    {
        std::cout << "Duplicate address: " << addr << std::endl;
        return false;
    }
    // Stores a separate copy with its own key object, so later changes to the caller's account do
    // not reach the list.
    _accountList.emplace(addr, std::make_shared<Account>(account));
    return true;
}

void AccountManager::PrintAllAccount() const
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    for (const auto& item : _accountList)
    {
        std::cout << "0x" << item.first << (item.first == _defaultAddr ? " [default]" : "") << std::endl;
    }
}

void AccountManager::DeleteAccount(const std::string& addr, std::ostream& out)
{
    {
        // The default test and the removal share one lock, so the address cannot become the
        // default through another call in between. The block ends before the file is touched,
        // which keeps disk access from holding up readers.
        std::unique_lock<std::shared_mutex> lock(_mutex);
        if (addr == _defaultAddr)
        {
            out << "Default account cannot be deleted " << std::endl;
            return;
        }
        if (_accountList.erase(addr) == 0)
        {
            out << addr << " not found Delete failed" << std::endl;
            return;
        }
    }
    // Only a held address gets here, so the path is always a key file name.
    std::error_code ec;
    // With an error code argument a missing file is no error: remove answers false and leaves ec
    // clear, which leads to the last branch. By then the account has already left the list,
    // whatever happens to the file.
    const bool removed = std::filesystem::remove(kCertDirectory + addr, ec);
    if (ec)
    {
        out << ec.message() << std::endl;
    }
    else if (removed)
    {
        out << addr << " deleted successfully" << std::endl;
    }
    else
    {
        out << "Failed to delete " << addr << std::endl;
    }
}

void AccountManager::SetDefaultAddr(const std::string& addr)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    // An address that is not held is accepted too; GetDefaultAccount then answers -1 until the
    // account is added or the default is changed.
    _defaultAddr = addr;
}

int AccountManager::SetDefaultAccount(const std::string& addr)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    // Tested before the empty-text case, which reads the first map element and would have none to
    // read in an empty list.
    if (_accountList.empty())
    {
        return -1;
    }
    if (addr.empty())
    {
        _defaultAddr = _accountList.begin()->first;
        return 0;
    }
    if (_accountList.count(addr) == 0)
    {
        ERRORLOG("not found bs58Addr {} in the _accountList ", addr);
        return -2;
    }
    _defaultAddr = addr;
    return 0;
}

int AccountManager::SavePrivateKeyToFile(const std::string& addr)
{
    Account account;
    {
        std::shared_lock<std::shared_mutex> lock(_mutex);
        auto it = _accountList.find(addr);
        if (it == _accountList.end())
        {
            ERRORLOG("SavePrivateKeyToFile find account fail: {}", addr);
            return -1;
        }
        // Works from a copy so that the slow synced write runs without the lock.
        account = *it->second;
    }
    // Written beside the old file and renamed over it, so a failed rewrite never
    // destroys the only copy of a seed.
    const std::string path = kCertDirectory + addr;
    const int ret = WriteFileAtomically(path, account.GetSeed(), kSeedSize, kKeyFileMode);
    if (ret == 0)
    {
        return 0;
    }
    ERRORLOG("Key file {} not written: {} ({})", path, WriteFileAtomicallyError(ret), std::strerror(errno));
    // The writer's codes are shifted by one because -1 already means "not held" here: its -1
    // becomes -2, its -2 becomes -3, and every other failure becomes -4.
    if (ret == -1)
    {
        std::cout << "Error: priBioFile err" << std::endl;
        return -2;
    }
    if (ret == -2)
    {
        std::cout << "Error: BIO_write err" << std::endl;
        return -3;
    }
    std::cout << "Error: key file not saved" << std::endl;
    return -4;
}

int AccountManager::GetMnemonic(const std::string& addr, std::string& out) const
{
    // Never another account's phrase: a mistyped address must not show the
    // default account's secret.
    Cleanse(out);
    Account account;
    {
        std::shared_lock<std::shared_mutex> lock(_mutex);
        auto it = _accountList.find(addr);
        if (it == _accountList.end())
        {
            ERRORLOG("not found bs58Addr {} in the _accountList ", addr);
            return -1;
        }
        if (it->second->GetKey() == nullptr)
        {
            ERRORLOG("The account {} has no key", addr);
            return -2;
        }
        // The copy lets the phrase be made outside the lock, and its destructor wipes the seed on
        // every return.
        account = *it->second;
    }
    char phrase[kMnemonicBufferSize];
    // A 16-byte seed is 128 bits; 4 checksum bits make 132, and at 11 bits a word that gives 12
    // words.
    const int words = mnemonic_from_data(account.GetSeed(), kSeedSize, phrase, sizeof(phrase));
    if (words > 0)
    {
        out = phrase;
    }
    // Comes after the copy into the caller's string and before the failure test, so the buffer is
    // wiped on both paths.
    OPENSSL_cleanse(phrase, sizeof(phrase));
    if (words <= 0)
    {
        ERRORLOG("No phrase could be made for {}", addr);
        return -2;
    }
    return words;
}

int AccountManager::ImportMnemonic(const std::string& phrase)
{
    // Sized for the longest phrase, because mnemonic_check fills it before the length can be
    // judged: 24 words carry 32 bytes, which are only then refused.
    uint8_t entropy[kMnemonicMaxEntropy] = {};
    int length = 0;
    if (mnemonic_check(phrase.c_str(), entropy, &length) != 1)
    {
        OPENSSL_cleanse(entropy, sizeof(entropy));
        ERRORLOG("The phrase is not a valid mnemonic");
        return -1;
    }
    // A seed is 16 bytes: a longer phrase is another account's, and importing
    // its first 16 bytes would silently give a different address.
    if (length != static_cast<int>(kSeedSize))
    {
        OPENSSL_cleanse(entropy, sizeof(entropy));
        ERRORLOG("A phrase of {} bytes of entropy is no 16-byte seed", length);
        return -2;
    }
    const int ret = ImportPrivateKeyHex(entropy);
    OPENSSL_cleanse(entropy, sizeof(entropy));
    // Keeps import failures apart from the -1 and -2 of this method: a key that cannot be built
    // gives -11, and a key file that cannot be written gives -13.
    return ret == 0 ? 0 : ret - 10;
}

int AccountManager::ImportPrivateKeyHex(unsigned char* seed)
{
    Account account;
    const int ret = BuildAccountFromSeed(seed, account);
    if (ret != 0)
    {
        return ret;
    }
    // Printed as hex because the DER form is binary and contains a zero byte.
    std::cout << "final pubStr " << Str2Hex(account.GetPubStr()) << std::endl;
    if (account.GetAddr().empty())
    {
        ERRORLOG("No address derived for the imported seed");
        return -2;
    }
    // The result is ignored: when the address is already held the list stays as it is, and the key
    // file is written again from the held account. The default address does not change. Adding
    // must come before saving, which looks the account up.
    AddAccount(account);
    if (SavePrivateKeyToFile(account.GetAddr()) != 0)
    {
        ERRORLOG("SavePrivateKey failed!");
        return -3;
    }
    return 0;
}

std::string prompt_password()
{
    // Echo goes off before the prompt shows, so nothing typed early is echoed.
    termios saved{};
    // Fails when standard input is not a terminal, such as a pipe. The echo steps are then skipped
    // and the password is simply read as a line.
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal)
    {
        // Only a copy is altered, so the saved settings can be put back exactly as they were.
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    }
    std::cout << "Enter the password: " << std::flush;
    std::string password;
    // End of input or a read error gives an empty password rather than a partial one.
    if (!std::getline(std::cin, password))
    {
        password.clear();
    }
    std::cout << std::endl;
    if (terminal)
    {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    return password;
}

bool is_zip_file(const std::string& name)
{
    // The size test must come first: for a 3-character name, size() - 4 would wrap to a huge
    // position and compare would throw. "a.zip" is compared from position 1; "A.ZIP" does not
    // match.
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
}

bool is_encrypted(zip* archive, unsigned long index)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0)
    {
        return false;
    }
    // The valid bit says whether libzip filled the field in, so the method is looked at only when
    // it is known. An entry that cannot be examined counts as not encrypted, and read_zip_file
    // then tries to open it without a password.
    return (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
}

bool validate_password(zip* archive, unsigned long index, const std::string& password)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0)
    {
        return false;
    }
    zip_file_t* file = zip_fopen_index_encrypted(archive, index, 0, password.c_str());
    if (file == nullptr)
    {
        return false;
    }
    // Traditional zip encryption (what `zip -P` writes) tests a password against one
    // byte of the entry's header, so about one wrong password in 256 opens the entry;
    // only the checksum, met at the end of the entry, refuses it. So read it whole.
    unsigned char buffer[256];
    zip_int64_t read = 0;
    // The body is empty because the data itself is not wanted. The loop ends with 0 at a good end
    // of the entry and with -1 on an error, and the return value below tells the two apart.
    while ((read = zip_fread(file, buffer, sizeof(buffer))) > 0)
    {
    }
    OPENSSL_cleanse(buffer, sizeof(buffer));
    zip_fclose(file);
    return read == 0;
}

// An entry that fails still adds an invalid element, so the result has as many elements as the
// archive has entries. An empty result therefore means the archive could not be opened or has no
// entries, while refused passwords show up as invalid elements.
std::vector<ZipFileData> read_zip_file(const std::string& path)
{
    std::vector<ZipFileData> entries;
    int error = 0;
    // The file type is tested before zip_open, since opening a FIFO could block. A refused path
    // then follows the same route as an archive that fails to open.
    zip_t* archive = IsLoadableEntry(path) ? zip_open(path.c_str(), 0, &error) : nullptr;
    if (archive == nullptr)
    {
        std::cerr << "Unable to open compressed file " << path << std::endl;
        ERRORLOG("Failed to open the compressed file: {}", path);
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < count; ++index)
    {
        ZipFileData entry;
        zip_file_t* file = nullptr;
        if (is_encrypted(archive, index))
        {
            std::cout << "The current file is: " << path << std::endl;
            bool accepted = false;
            for (int attempt = 0; attempt < kPasswordAttempts && !accepted; ++attempt)
            {
                std::string password = prompt_password();
                if (validate_password(archive, index, password))
                {
                    // Validation read the entry to its end through a handle it has closed, so the
                    // entry is opened again to read the seed from the start.
                    file = zip_fopen_index_encrypted(archive, index, 0, password.c_str());
                    WipePassword(password);
                    accepted = true;
                    break;
                }
                WipePassword(password);
                std::cerr << "The password was entered incorrectly" << std::endl;
                ERRORLOG("The password was entered incorrectly for an entry of {}", path);
                // With two tries the invitation follows only the first refusal; after the second
                // there is nothing left to try.
                if (attempt == 0)
                {
                    std::cout << "Please try again." << std::endl;
                }
            }
            if (!accepted)
            {
                // Gives up on this entry alone: the next one is still tried and asks for its own
                // password, so entries may be encrypted differently.
                entries.push_back(std::move(entry));
                continue;
            }
        }
        else
        {
            file = zip_fopen_index(archive, index, 0);
        }
        // Catches a failed plain open as well as a failed second open after the password was
        // accepted.
        if (file == nullptr)
        {
            std::cerr << "Unable to open entry filename : " << path << std::endl;
            ERRORLOG("Unable to open entry filename: {}", path);
            entries.push_back(std::move(entry));
            continue;
        }
        unsigned char seed[kSeedSize] = {};
        const zip_int64_t read = zip_fread(file, seed, kSeedSize);
        zip_fclose(file);
        // A 10-byte entry gives read = 10 and stays invalid with no data, so part of a seed is
        // never passed on.
        if (read == static_cast<zip_int64_t>(kSeedSize))
        {
            entry.valid = true;
            entry.data.assign(seed, seed + kSeedSize);
        }
        else
        {
            ERRORLOG("Failed to read entry filename: {}", path);
        }
        // Clears the stack copy only. The bytes in the entry are moved into the list, not copied,
        // and loadZipEntries wipes them there after use.
        OPENSSL_cleanse(seed, sizeof(seed));
        entries.push_back(std::move(entry));
    }
    zip_close(archive);
    return entries;
}
