// The connection cipher: frames sealed with a connection's contexts are the bytes
// the former sealing wrote and open with its rules, and the other way round, over
// every size up to the frame maximum and across a key change; a tampered byte is
// refused as before; many threads on many connections give the frames of one.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_cipher.h"
#include "net/key_exchange_manager.h"
#include "net/pack.h"
#include "reference_seal.h"
#include "utils/crypto.h"

namespace
{
const std::string kType = "TestNetReq";

struct Ends
{
    EcdhKey sender;
    EcdhKey receiver;
};

// Both ends of one connection with the key derived as the exchange derives it.
Ends MakeEnds()
{
    Ends ends;
    EcdhKey& a = ends.sender;
    EcdhKey& b = ends.receiver;
    EXPECT_TRUE(crypto::generate_ecdh_keys(a.ownKey.ec_public_key, a.ownKey.ec_private_key));
    EXPECT_TRUE(crypto::generate_ecdh_keys(b.ownKey.ec_public_key, b.ownKey.ec_private_key));
    EXPECT_TRUE(crypto::rand_salt(a.ownKey.salt, kKeySaltSize));
    EXPECT_TRUE(crypto::rand_salt(b.ownKey.salt, kKeySaltSize));
    std::memcpy(a.peerKey.ec_public_key, b.ownKey.ec_public_key, kEcPublicKeySize);
    std::memcpy(a.peerKey.salt, b.ownKey.salt, kKeySaltSize);
    std::memcpy(b.peerKey.ec_public_key, a.ownKey.ec_public_key, kEcPublicKeySize);
    std::memcpy(b.peerKey.salt, a.ownKey.salt, kKeySaltSize);
    EXPECT_TRUE(KeyExchangeManager::key_calculate(a.ownKey, a.peerKey));
    EXPECT_TRUE(KeyExchangeManager::key_calculate(b.ownKey, b.peerKey));
    return ends;
}

std::string Bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out)
    {
        c = static_cast<char>(rng());
    }
    return out;
}

// The largest plaintext whose sealed frame keeps its length field within kFrameMaxLen.
size_t FrameMaximumPlaintext(ConnectionCipher& cipher)
{
    uint8_t iv[kAesIvSize] = {0};
    uint8_t salt[kTokenSize] = {0};
    std::string frame;
    EXPECT_TRUE(Pack::SealFrameWith(kType, std::string(1000, 'x'), cipher, 1, 0, iv, salt, frame));
    // At 1000 bytes the ciphertext's and the data's length prefixes take 2 bytes
    // each; near the maximum they take 4.
    const size_t fixed = frame.size() - 4 - 1000;
    return kFrameMaxLen - fixed - 4;
}

// The IV and token salt a sealed frame carries.
bool RandomOf(const std::string& frame, std::string& iv, std::string& salt)
{
    CommonMsg comm;
    Ciphertext ciphertext;
    if (!comm.ParseFromString(refseal::Payload(frame)) || !ciphertext.ParseFromString(comm.data()))
    {
        return false;
    }
    iv = ciphertext.aes_iv_12bytes();
    salt = ciphertext.token().salt_3bytes();
    return iv.size() == kAesIvSize && salt.size() == kTokenSize;
}

const uint8_t* U8(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}
}  // namespace

// Over a table of sizes up to the frame maximum: the former sealing's frame, given
// its IV and salt to the new sealing, comes out byte for byte; each side's frame
// opens with the other side's rules to the plaintext.
TEST(ConnectionCipher, FramesAreTheFormerBytesAndOpenBothWays)
{
    const Ends ends = MakeEnds();
    ConnectionCipher sealer(ends.sender);
    ConnectionCipher opener(ends.receiver);
    ASSERT_TRUE(sealer.Ready());
    ASSERT_TRUE(opener.Ready());
    const size_t maximum = FrameMaximumPlaintext(sealer);
    const std::vector<size_t> sizes = {0, 1, 63, 64, 1024, 16 * 1024, 1024 * 1024, maximum};
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        const size_t n = sizes[i];
        SCOPED_TRACE("size " + std::to_string(n));
        const std::string plain = Bytes(n, static_cast<uint32_t>(i));
        const auto priority = static_cast<signed char>(i == 0 ? -1 : i);

        const std::string former = refseal::OldSeal(ends.sender, kType, plain, priority);
        ASSERT_FALSE(former.empty());
        std::string iv;
        std::string salt;
        ASSERT_TRUE(RandomOf(former, iv, salt));
        std::string frame;
        ASSERT_TRUE(Pack::SealFrameWith(kType, plain, sealer, 1, priority, U8(iv), U8(salt), frame));
        EXPECT_TRUE(frame == former) << "the same bytes as the former sealing";
        if (n == maximum)
        {
            uint32_t len = 0;
            std::memcpy(&len, frame.data(), 4);
            EXPECT_EQ(len, kFrameMaxLen) << "the largest frame a peer takes";
        }

        std::string opened;
        ASSERT_EQ(refseal::NewOpen(opener, refseal::Payload(former), opened), 0);
        EXPECT_TRUE(opened == plain);
        std::string fresh;
        ASSERT_TRUE(Pack::SealFrame(kType, plain, sealer, 1, priority, fresh));
        opened.clear();
        ASSERT_EQ(refseal::OldOpen(ends.receiver, refseal::Payload(fresh), opened), 0);
        EXPECT_TRUE(opened == plain);
        EXPECT_FALSE(fresh == frame) << "every frame draws its own IV";
    }
}

// A connection whose key changes: frames sealed after the change carry the new key
// (the former rules open them with it, not with the old one), frames sealed before
// are refused by the new contexts, and a holder of the old contexts keeps them.
TEST(ConnectionCipher, AKeyChangeRekeysTheConnection)
{
    KeyExchangeManager store;
    const Ends first = MakeEnds();
    const Ends second = MakeEnds();
    constexpr int kFd = 41;
    store.addKey(kFd, first.sender);
    std::shared_ptr<ConnectionCipher> before = store.getCipher(kFd);
    ASSERT_TRUE(before);
    const std::string plain = Bytes(300, 7);
    std::string early;
    ASSERT_TRUE(Pack::SealFrame(kType, plain, *before, 1, 0, early));

    store.addKey(kFd, second.sender);
    std::shared_ptr<ConnectionCipher> after = store.getCipher(kFd);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    std::string late;
    ASSERT_TRUE(Pack::SealFrame(kType, plain, *after, 1, 0, late));

    std::string opened;
    EXPECT_EQ(refseal::OldOpen(second.receiver, refseal::Payload(late), opened), 0);
    EXPECT_EQ(opened, plain);
    EXPECT_NE(refseal::OldOpen(first.receiver, refseal::Payload(late), opened), 0);
    EXPECT_EQ(refseal::OldOpen(first.receiver, refseal::Payload(early), opened), 0);

    ConnectionCipher newReceiver(second.receiver);
    EXPECT_NE(refseal::NewOpen(newReceiver, refseal::Payload(early), opened), 0);
    std::string again;
    EXPECT_TRUE(Pack::SealFrame(kType, plain, *before, 1, 0, again)) << "the old holder's contexts still work";

    std::weak_ptr<ConnectionCipher> replaced = before;
    before.reset();
    EXPECT_TRUE(replaced.expired()) << "replaced contexts are freed with their key";
    std::weak_ptr<ConnectionCipher> current = after;
    after.reset();
    store.removeKey(kFd);
    EXPECT_TRUE(current.expired()) << "removed contexts are freed with their key";
    EXPECT_FALSE(store.getCipher(kFd));
}

// Every byte of the envelope flipped, one at a time (the socket layer's checksum
// put right, as a forger would): the new opening answers exactly what the former
// answered, and no flip inside the sealed part opens.
TEST(ConnectionCipher, ATamperedByteIsRefusedAsBefore)
{
    const Ends ends = MakeEnds();
    ConnectionCipher sealer(ends.sender);
    ConnectionCipher opener(ends.receiver);
    for (size_t n : {0, 1, 64})
    {
        std::string frame;
        const std::string plain = Bytes(n, 3);
        uint8_t iv[kAesIvSize] = {9};
        uint8_t salt[kTokenSize] = {4, 5, 6};
        ASSERT_TRUE(Pack::SealFrameWith(kType, plain, sealer, 1, 0, iv, salt, frame));
        const std::string payload = refseal::Payload(frame);
        CommonMsg comm;
        ASSERT_TRUE(comm.ParseFromString(payload));
        const size_t sealedStart = payload.size() - comm.data().size();
        for (size_t at = 0; at < payload.size(); ++at)
        {
            for (uint8_t flip : {0x01, 0x80})
            {
                SCOPED_TRACE("size " + std::to_string(n) + " byte " + std::to_string(at) + " flip " +
                             std::to_string(flip));
                std::string tampered = payload;
                tampered[at] = static_cast<char>(tampered[at] ^ flip);
                std::string former;
                std::string now;
                const int old = refseal::OldOpen(ends.receiver, tampered, former);
                EXPECT_EQ(refseal::NewOpen(opener, tampered, now), old);
                EXPECT_EQ(now, former);
                // The version byte is not checked by either; every other sealed byte is.
                if (at >= sealedStart + 2)
                {
                    EXPECT_NE(old, 0);
                }
            }
        }
    }
}

// Any valid encoding of a Ciphertext is read as the protobuf parser reads it, not
// only the form sealers write: fields out of order, repeated, unknown.
TEST(ConnectionCipher, OtherEncodingsOfTheSealedPartAreReadAsTheParserReadsThem)
{
    const Ends ends = MakeEnds();
    ConnectionCipher sealer(ends.sender);
    ConnectionCipher opener(ends.receiver);
    const std::string plain = Bytes(100, 5);
    std::string frame;
    ASSERT_TRUE(Pack::SealFrame(kType, plain, sealer, 1, 0, frame));
    CommonMsg comm;
    ASSERT_TRUE(comm.ParseFromString(refseal::Payload(frame)));
    Ciphertext parsed;
    ASSERT_TRUE(parsed.ParseFromString(comm.data()));

    auto reencoded = [&](std::string body) {
        CommonMsg other = comm;
        other.set_data(std::move(body));
        return other.SerializeAsString();
    };
    Ciphertext noVersion = parsed;
    noVersion.set_cipher_version(0);
    Ciphertext longSalt = parsed;
    longSalt.mutable_token()->set_salt_3bytes("four");
    const struct
    {
        const char* name;
        std::string body;
    } cases[] = {
        {"token first", parsed.token().SerializeAsString().insert(0, "\x2a\x0a", 2) + comm.data()},
        {"unknown field after", comm.data() + std::string("\x30\x07", 2)},
        {"tag given twice", comm.data() + std::string("\x22\x10", 2) + std::string(16, '\0')},
        {"version absent", noVersion.SerializeAsString()},
        {"salt of four bytes", longSalt.SerializeAsString()},
        {"truncated", comm.data().substr(0, comm.data().size() - 1)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string former;
        std::string now;
        const int old = refseal::OldOpen(ends.receiver, reencoded(c.body), former);
        EXPECT_EQ(refseal::NewOpen(opener, reencoded(c.body), now), old);
        EXPECT_EQ(now, former);
    }
}

// 64 connections sealed and opened from 8 threads at once, every thread on every
// connection: the same frames as one thread sealing them in turn, and every frame
// opens to its message.
TEST(ConnectionCipher, EightThreadsOnSixtyFourConnectionsGiveTheFramesOfOne)
{
    constexpr size_t kConnections = 64;
    constexpr size_t kThreads = 8;
    constexpr size_t kMessages = 32;
    std::vector<std::unique_ptr<ConnectionCipher>> sealers;
    std::vector<std::unique_ptr<ConnectionCipher>> openers;
    for (size_t c = 0; c < kConnections; ++c)
    {
        const Ends ends = MakeEnds();
        sealers.push_back(std::make_unique<ConnectionCipher>(ends.sender));
        openers.push_back(std::make_unique<ConnectionCipher>(ends.receiver));
    }
    auto sealOne = [&](size_t c, size_t m, std::string& frame) {
        const std::string plain = Bytes(1 + (m * 37) % 2000, static_cast<uint32_t>(c * 1000 + m));
        uint8_t iv[kAesIvSize] = {static_cast<uint8_t>(c), static_cast<uint8_t>(m)};
        uint8_t salt[kTokenSize] = {static_cast<uint8_t>(m), static_cast<uint8_t>(c), 1};
        return Pack::SealFrameWith(kType, plain, *sealers[c], 1, 0, iv, salt, frame);
    };
    std::vector<std::vector<std::string>> single(kConnections, std::vector<std::string>(kMessages));
    for (size_t c = 0; c < kConnections; ++c)
    {
        for (size_t m = 0; m < kMessages; ++m)
        {
            ASSERT_TRUE(sealOne(c, m, single[c][m]));
        }
    }

    std::vector<std::vector<std::string>> many(kConnections, std::vector<std::string>(kMessages));
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (size_t m = t; m < kMessages; m += kThreads)
            {
                for (size_t c = 0; c < kConnections; ++c)
                {
                    std::string plain;
                    if (!sealOne(c, m, many[c][m]) ||
                        refseal::NewOpen(*openers[c], refseal::Payload(many[c][m]), plain) != 0 ||
                        plain != Bytes(1 + (m * 37) % 2000, static_cast<uint32_t>(c * 1000 + m)))
                    {
                        ++failures[t];
                    }
                }
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    for (size_t t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    EXPECT_TRUE(many == single);
}
