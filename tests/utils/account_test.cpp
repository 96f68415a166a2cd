/*
 * Tests account keys, Ed25519 signing and checking, and the two process-wide caches behind
 * checking: parsed public keys and signature checks that passed. Accounts come from a seed file,
 * from a raw private key or from fresh random keys, then sign messages whose signatures are
 * checked through the account or through free functions taking an EVP_PKEY. The caches and the
 * verification counter are shared by the whole process, so tests that count clear the pass cache
 * first and compare counter differences, not absolute values. Ownership runs through many cases:
 * copied accounts must hold their own key, and a key handed out by GetEDPubKeyByBytes is freed by
 * its caller.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "temp_cwd.h"
#include "test_hex.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/public_key_cache.h"
#include "utils/verified_signature_cache.h"

namespace
{
// The address of the seed 00 01 .. 0f, fixed once: key files and peers depend on it.
const std::string kStableAddressOfSeed0to15 = "7EbD95Cf4ADeF78BB1FcD829Aa6029c0f9c1C372";
// The explicit length is needed because the last byte is zero: without it the string would end
// after 11 bytes. These 12 bytes plus the 32 raw key bytes make the 44-byte DER public key the
// tests expect.
const std::string kDerPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

// Returns the 16 bytes 0 to 15. The first one is zero, so the result must be handled with its
// length and not as a C string.
std::string SeedBytes()
{
    std::string seed;
    for (int i = 0; i < 16; ++i)
    {
        seed.push_back(static_cast<char>(i));
    }
    return seed;
}

// Writes the seed to cert/key under a temporary working directory and loads it by its bare name;
// the account looks in cert relative to the current directory. The returned account must not need
// the file afterwards, as the directory object ends with this function.
Account FromSeed(const std::string& seed)
{
    TempCwd cwd;
    std::filesystem::create_directory("cert");
    WriteFile("cert/key", seed);
    // The std::string is spelled out because a bare literal is a pointer, which C++ would rather
    // convert to bool than to std::string, and that would select the constructor used as
    // Account(true).
    return Account(std::string("key"));
}
}  // namespace

TEST(Account, FixedSeedGivesFixedKeysAndAddress)
{
    const std::string seed = SeedBytes();
    const Account a = FromSeed(seed);
    ASSERT_NE(a.GetKey(), nullptr);
    // The private key is the SHA-256 of the seed. GetPriStr gives raw bytes while Getsha256hash
    // gives hex text, hence the conversion on one side only.
    EXPECT_EQ(TestToHex(a.GetPriStr()), Getsha256hash(seed));
    const std::string pub = a.GetPubStr();
    ASSERT_EQ(pub.size(), 44u);
    EXPECT_EQ(pub.substr(0, 12), kDerPrefix);
    // The address is derived from the whole 44-byte DER string, prefix included, not from the 32
    // raw key bytes.
    EXPECT_EQ(a.GetAddr(), GenerateAddr(pub));
    EXPECT_TRUE(isValidAddress(a.GetAddr()));
    // The length 16 is passed because the seed starts with a zero byte, at which a plain C string
    // conversion would stop.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.GetSeed()), 16), seed);
    // Key files and peers rely on this exact derivation.
    EXPECT_EQ(a.GetAddr(), kStableAddressOfSeed0to15);
    const Account again = FromSeed(seed);
    EXPECT_EQ(again.GetPubStr(), pub);
    EXPECT_EQ(again.GetAddr(), a.GetAddr());
}

TEST(Account, Rfc8032KeyAndSignature)
{
    // RFC 8032, 7.1, test 1: private key, public key and the signature of no bytes.
    const std::string priv = TestFromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    Account a;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(priv.data()), 32);
    // The account takes over the key here, so the test does not free it. GenerateKeysAndAddress
    // then fills in the strings read below and returns 0 on success.
    a.SetKey(key);
    ASSERT_EQ(a.GenerateKeysAndAddress(key), 0);
    EXPECT_EQ(TestToHex(a.GetPubStr()),
              TestToHex(kDerPrefix) + "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(a.GetPriStr(), priv);
    std::string sig;
    // An empty message is valid input and gets a real signature, unlike a missing key, which makes
    // Sign return false.
    ASSERT_TRUE(a.Sign("", sig));
    EXPECT_EQ(TestToHex(sig), "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Account, SignAndVerify)
{
    Account a(true);
    const std::string msg = Getsha256hash("block");
    std::string sig;
    ASSERT_TRUE(a.Sign(msg, sig));
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(a.Verify(msg, sig));
    EXPECT_FALSE(a.Verify(msg + "0", sig));
    struct Case { const char* what; std::string sig; };
    std::string flipped = sig;
    // One changed bit keeps the length at 64, so this case can only be refused by the signature
    // check itself, not by a length test.
    flipped[10] ^= 0x04;
    const Case bad[] = {{"63 bytes", sig.substr(0, 63)}, {"65 bytes", sig + "x"}, {"flipped bit", flipped}, {"empty", ""}};
    for (const auto& c : bad)
    {
        EXPECT_FALSE(a.Verify(msg, c.sig)) << c.what;
    }
    // A fresh account has another key, so a signature that is good for the first account must fail
    // here.
    EXPECT_FALSE(Account(true).Verify(msg, sig));
}

TEST(Account, MessageWithZeroByteIsRefused)
{
    Account a(true);
    std::string sig = "old";
    // The length 7 keeps the zero byte and the text after it; a plain literal would shrink to
    // "abc" and be signed normally.
    EXPECT_FALSE(a.Sign(std::string("abc\0def", 7), sig));
    // A refused Sign leaves the caller's output string as it was.
    EXPECT_EQ(sig, "old");
    ASSERT_TRUE(a.Sign("abc", sig));
    // The signature is good for "abc". If the message were cut at its zero byte, these longer
    // messages would pass with it, so two different messages would share one signature.
    EXPECT_FALSE(a.Verify(std::string("abc\0", 4), sig));
    EXPECT_FALSE(a.Verify(std::string("abc\0def", 7), sig));
    EXPECT_FALSE(ED25519VerifyMessage(std::string("abc\0", 4), a.GetKey(), sig));
}

TEST(Account, EmptyAccountCannotSign)
{
    Account empty;
    EXPECT_EQ(empty.GetKey(), nullptr);
    EXPECT_EQ(empty.GetAddr(), "");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty.GetSeed()), 16), std::string(16, '\0'));
    std::string sig = "old";
    EXPECT_FALSE(empty.Sign("abc", sig));
    EXPECT_EQ(sig, "old");
    EXPECT_FALSE(empty.Verify("abc", sig));
    // The free function reports a null key as a failure instead of using it.
    EXPECT_FALSE(ED25519SignMessage("abc", nullptr, sig));
}

TEST(Account, NewAccountsAreRandom)
{
    // Both flag values produce an account with a key; only the default constructor leaves it
    // empty.
    Account a(true), b(false);
    ASSERT_NE(a.GetKey(), nullptr);
    ASSERT_NE(b.GetKey(), nullptr);
    EXPECT_EQ(a.GetAddr().size(), 40u);
    EXPECT_NE(a.GetAddr(), b.GetAddr());
    EXPECT_NE(a.GetPriStr(), b.GetPriStr());
}

TEST(Account, CopiesOwnTheirKey)
{
    // Held by pointer so the original can be destroyed while its copies are still in use.
    auto original = std::make_unique<Account>(true);
    Account copy(*original);
    Account assigned;
    assigned = *original;
    const std::string addr = original->GetAddr();
    // Different pointers show that copying makes a second key object. With a shared pointer and no
    // shared ownership, the reset below would leave both copies with a freed key.
    EXPECT_NE(copy.GetKey(), original->GetKey());
    original.reset();
    for (Account* a : {&copy, &assigned})
    {
        std::string sig;
        ASSERT_TRUE(a->Sign("msg", sig));
        EXPECT_TRUE(a->Verify("msg", sig));
        EXPECT_EQ(a->GetAddr(), addr);
    }
    // Assigning an empty account over a full one must drop the old key, not keep it.
    assigned = Account();
    EXPECT_EQ(assigned.GetKey(), nullptr);
    EXPECT_EQ(Account(Account()).GetKey(), nullptr);
}

TEST(Account, KeyFileLengths)
{
    TempCwd cwd;
    std::filesystem::create_directory("cert");
    const std::string seed = SeedBytes();
    // A seed needs 16 bytes: 15 are too few, and the account stays empty just as for a missing
    // file. With 17 bytes the extra one is ignored, so the address equals that of the first 16.
    WriteFile("cert/short", seed.substr(0, 15));
    WriteFile("cert/long", seed + "X");
    EXPECT_EQ(Account(std::string("short")).GetAddr(), "");
    EXPECT_EQ(Account(std::string("missing")).GetAddr(), "");
    const Account longer(std::string("long"));
    EXPECT_EQ(longer.GetAddr(), kStableAddressOfSeed0to15);
}

TEST(Account, PublicKeyFromBytesVerifies)
{
    Account a(true);
    std::string sig;
    ASSERT_TRUE(a.Sign("hash", sig));
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(GetEDPubKeyByBytes(a.GetPubStr(), key));
    EXPECT_TRUE(ED25519VerifyMessage("hash", key, sig));
    std::string other;
    EXPECT_FALSE(ED25519SignMessage("hash", key, other));  // a public key alone cannot sign
    EVP_PKEY_free(key);

    // Stays null through three refused inputs, which shows that a failed call does not write to
    // the output pointer.
    EVP_PKEY* untouched = nullptr;
    EXPECT_FALSE(GetEDPubKeyByBytes("", untouched));
    EXPECT_FALSE(GetEDPubKeyByBytes("not a key", untouched));
    // 44 bytes that are not an Ed25519 key's DER form: a changed prefix byte.
    std::string bent = a.GetPubStr();
    ASSERT_EQ(bent.size(), kEd25519PublicKeyDerSize);
    // Index 6 is the 0x2b of the prefix. Length and key bytes stay right, so only a comparison of
    // the prefix can refuse this input.
    bent[6] = 0x2c;
    EXPECT_FALSE(GetEDPubKeyByBytes(bent, untouched));
    EXPECT_EQ(untouched, nullptr);
}

// A key taken from its DER bytes is the key OpenSSL's own decoder reads from them.
TEST(Account, PublicKeyFromBytesMatchesTheDecoder)
{
    Account a(true);
    const std::string der = a.GetPubStr();
    EVP_PKEY* fast = nullptr;
    ASSERT_TRUE(GetEDPubKeyByBytes(der, fast));
    // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a separate
    // variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* decoded = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(decoded, nullptr);
    // EVP_PKEY_eq can also return 0 or a negative value, so the result is compared with 1 and not
    // merely tested for being nonzero.
    EXPECT_EQ(EVP_PKEY_eq(fast, decoded), 1);
    unsigned char* back = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
    // with OPENSSL_free.
    const int len = i2d_PUBKEY(fast, &back);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(len)), der);
    OPENSSL_free(back);
    EVP_PKEY_free(decoded);
    EVP_PKEY_free(fast);
}

// A key the cache hands out is the caller's to free: freed again and again, the held
// key still checks signatures, and a full cache empties itself instead of growing.
TEST(Account, KeptPublicKeysOutliveTheCopiesHandedOut)
{
    Account a(true);
    std::string sig;
    ASSERT_TRUE(a.Sign("hash", sig));
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        EVP_PKEY* key = nullptr;
        ASSERT_TRUE(GetEDPubKeyByBytes(a.GetPubStr(), key));
        EXPECT_TRUE(ED25519VerifyMessage("hash", key, sig));
        // The second message makes sure that a key from the cache still rejects, and does not just
        // answer true.
        EXPECT_FALSE(ED25519VerifyMessage("other", key, sig));
        EVP_PKEY_free(key);
    }
    // An account keeps the key it was given: its copies free theirs.
    {
        Account held;
        ASSERT_TRUE(MagicSingleton<AccountManager>::GetInstance()->GetAccountPubByBytes(a.GetPubStr(), held));
        EXPECT_TRUE(held.Verify("hash", sig));
    }

    auto cache = MagicSingleton<PublicKeyCache>::GetInstance();
    // Runs once more than the cache has room for. Many of the altered keys do not parse, so the
    // bound is checked after every step instead of expecting an exact size.
    for (size_t i = 0; i <= PublicKeyCache::kPublicKeyCacheEntries; ++i)
    {
        EVP_PKEY* key = nullptr;
        std::string der = a.GetPubStr();
        // Other 32-byte keys: any point's bytes that parse do (most do not, and are refused).
        der[der.size() - 1] = static_cast<char>(i & 0xff);
        // The last two bytes carry the counter: i = 258 gives 0x02 in the last byte and 0x01 in
        // the one before it, so successive keys differ.
        der[der.size() - 2] = static_cast<char>((i >> 8) & 0xff);
        if (GetEDPubKeyByBytes(der, key))
        {
            EVP_PKEY_free(key);
        }
        ASSERT_LE(cache->Size(), PublicKeyCache::kPublicKeyCacheEntries);
    }
    EVP_PKEY* key = nullptr;
    // Whether the account's own key survived the filling or was dropped, asking for it again must
    // give a working key.
    ASSERT_TRUE(GetEDPubKeyByBytes(a.GetPubStr(), key));
    EXPECT_TRUE(ED25519VerifyMessage("hash", key, sig));
    EVP_PKEY_free(key);
}

TEST(Account, CopiesSignOnSeveralThreadsAtOnce)
{
    const Account original(true);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&original, &failures, t] {
            // The copy is made inside the thread, so the shared original is also copied by several
            // threads at once. It outlives them because they are joined before the test ends.
            Account mine(original);
            for (int i = 0; i < 50; ++i)
            {
                // Messages never repeat across threads, since i stays below 50: thread 3 at i = 7
                // signs the hash of "3007". No check can therefore be answered by a pass kept for
                // another thread.
                const std::string msg = Getsha256hash(std::to_string(t * 1000 + i));
                std::string sig;
                if (!mine.Sign(msg, sig) || !mine.Verify(msg, sig) || GenerateAddr(mine.GetPubStr()) != mine.GetAddr() ||
                    !isValidAddress(mine.GetAddr()))
                {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads)
    {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(Account, VerificationCountRisesByEachCheckHandedToOpenSsl)
{
    Account a(true);
    const std::string msg = Getsha256hash("counted");
    std::string sig;
    ASSERT_TRUE(a.Sign(msg, sig));
    std::string flipped = sig;
    flipped[5] ^= 0x01;
    EVP_PKEY* pub = nullptr;
    ASSERT_TRUE(GetEDPubKeyByBytes(a.GetPubStr(), pub));
    // Frees the key when the test ends, including when a later ASSERT returns early.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> held(pub, EVP_PKEY_free);
    struct Case
    {
        const char* what;
        std::function<bool()> verify;
        bool valid;
        uint64_t counted;
    };
    // A bad signature costs a check as a good one does; what is refused before
    // OpenSSL is asked costs none, nor does a pass checked before.
    MagicSingleton<VerifiedSignatureCache>::GetInstance()->Clear();
    // The order matters: the second case costs nothing only because the first one passed and was
    // kept. It uses a separately parsed key, so a kept pass depends on the public key's bytes and
    // not on the key object. Signatures of a wrong length still count as one check, since they do
    // reach OpenSSL.
    const Case cases[] = {
        {"good", [&] { return a.Verify(msg, sig); }, true, 1},
        {"good again, parsed public key", [&] { return ED25519VerifyMessage(msg, pub, sig); }, true, 0},
        {"flipped bit", [&] { return a.Verify(msg, flipped); }, false, 1},
        {"63 bytes", [&] { return a.Verify(msg, sig.substr(0, 63)); }, false, 1},
        {"empty signature", [&] { return a.Verify(msg, ""); }, false, 1},
        {"other message", [&] { return a.Verify(msg + "0", sig); }, false, 1},
        {"null key", [&] { return ED25519VerifyMessage(msg, nullptr, sig); }, false, 0},
        {"account without key", [&] { return Account().Verify(msg, sig); }, false, 0},
        {"zero byte in message", [&] { return a.Verify(std::string("abc\0", 4), sig); }, false, 0},
    };
    for (const auto& c : cases)
    {
        const uint64_t before = Ed25519VerificationCount();
        EXPECT_EQ(c.verify(), c.valid) << c.what;
        EXPECT_EQ(Ed25519VerificationCount() - before, c.counted) << c.what;
    }

    // Checks on several threads at once are each counted once; the good one was
    // checked before.
    constexpr int kThreads = 6;
    constexpr int kEach = 300;
    const uint64_t before = Ed25519VerificationCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            Account mine(a);
            for (int i = 0; i < kEach; ++i)
            {
                // Each thread alternates between the good and the flipped signature, half of its
                // 300 checks each; t only shifts which comes first. Good ones are answered by the
                // kept pass and add nothing.
                mine.Verify(msg, (t + i) % 2 == 0 ? sig : flipped);
            }
        });
    }
    for (auto& th : threads)
    {
        th.join();
    }
    // 6 threads times 300 checks, halved, gives 900 counted failures. A lost update in the counter
    // would make this smaller.
    EXPECT_EQ(Ed25519VerificationCount() - before, static_cast<uint64_t>(kThreads * kEach / 2));
}

// A kept pass answers only the very check that passed: any other key, signature or
// message is checked by OpenSSL again, a failure is never kept, and a full cache
// empties itself instead of growing.
TEST(Account, KeptPassesAnswerOnlyTheCheckThatPassed)
{
    auto passed = MagicSingleton<VerifiedSignatureCache>::GetInstance();
    passed->Clear();
    Account a(true);
    Account b(true);
    const std::string msg = Getsha256hash("kept");
    std::string sig;
    std::string sigB;
    ASSERT_TRUE(a.Sign(msg, sig));
    ASSERT_TRUE(b.Sign(msg, sigB));
    std::string flipped = sig;
    flipped[10] ^= 0x40;
    // The signature's last byte moved into the message: the same bytes in all, split
    // another way.
    const std::string shifted = sig.substr(0, sig.size() - 1);
    // Signature followed by message is 64 + 64 bytes normally and 63 + 65 here, with identical
    // content. A cache key that merely joined the parts would mistake this for the kept pass.
    const std::string longer = std::string(1, sig.back()) + msg;
    ASSERT_TRUE(a.Verify(msg, sig));
    ASSERT_TRUE(b.Verify(msg, sigB));

    struct Case
    {
        const char* what;
        std::function<bool()> verify;
        bool valid;
        uint64_t counted;
    };
    // The flipped signature is tried twice in a row, so the second count of 1 proves that the
    // failure was not remembered.
    const Case cases[] = {
        {"the same check", [&] { return a.Verify(msg, sig); }, true, 0},
        {"other key, same signature", [&] { return b.Verify(msg, sig); }, false, 1},
        {"other signature", [&] { return a.Verify(msg, flipped); }, false, 1},
        {"the failure again", [&] { return a.Verify(msg, flipped); }, false, 1},
        {"other message", [&] { return a.Verify(Getsha256hash("other"), sig); }, false, 1},
        {"parts split another way", [&] { return a.Verify(longer, shifted); }, false, 1},
        {"the other key's own pass", [&] { return b.Verify(msg, sigB); }, true, 0},
    };
    for (const auto& c : cases)
    {
        const uint64_t before = Ed25519VerificationCount();
        EXPECT_EQ(c.verify(), c.valid) << c.what;
        EXPECT_EQ(Ed25519VerificationCount() - before, c.counted) << c.what;
    }
    // Only the two good checks, one for each account, are held; none of the failed cases added an
    // entry.
    EXPECT_EQ(passed->Size(), 2u);

    // Filled past its bound with other passes, it empties once and the first pass is
    // checked again.
    for (size_t i = 0; passed->Size() < VerifiedSignatureCache::kVerifiedSignatureCacheEntries; ++i)
    {
        const unsigned char raw[32] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                                       static_cast<unsigned char>(i >> 16)};
        passed->Keep(VerifiedSignatureCache::Of(raw, sizeof(raw), msg, sig));
    }
    // The fourth byte is zero in every key of the loop above, so this one is certainly new and
    // arrives when the cache is full.
    const unsigned char extra[32] = {0xff, 0xff, 0xff, 0xff};
    passed->Keep(VerifiedSignatureCache::Of(extra, sizeof(extra), msg, sig));
    // The full cache was emptied first and then took the new pass, which leaves exactly one entry.
    EXPECT_EQ(passed->Size(), 1u);
    uint64_t before = Ed25519VerificationCount();
    EXPECT_TRUE(a.Verify(msg, sig));
    EXPECT_EQ(Ed25519VerificationCount() - before, 1u);

    // Kept passes switched off: every check is made.
    passed->SetCapacity(0);
    // With capacity 0 nothing is held, so two identical good checks cost two verifications and the
    // size stays 0.
    before = Ed25519VerificationCount();
    EXPECT_TRUE(a.Verify(msg, sig));
    EXPECT_TRUE(a.Verify(msg, sig));
    EXPECT_EQ(Ed25519VerificationCount() - before, 2u);
    EXPECT_EQ(passed->Size(), 0u);
    // The cache is shared by the whole process, so the normal capacity is put back for whatever
    // runs next.
    passed->SetCapacity(VerifiedSignatureCache::kVerifiedSignatureCacheEntries);
}
