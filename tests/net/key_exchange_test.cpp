// The connection key exchange: the answering end on a registered connection buffer,
// the asking end against a loopback listener that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/buffer_crol.h"
#include "net/ecdh_key.h"
#include "net/key_exchange.h"
#include "net/key_exchange_manager.h"
#include "net/net_data.h"
#include "net/pack.h"
#include "utils/crypto.h"
#include "utils/magic_singleton.h"

#include "common.pb.h"
#include "key_exchange.pb.h"

namespace
{
// A connection the answering end can send on: a socket pair with a buffer registered
// under a made-up peer address and port, as the listener registers accepted ones. The
// delivery context names a socket number below 0, so that network threads another
// test of this process started never flush the send cache this test reads.
struct FakeConnection
{
    int fds[2] = {-1, -1};
    MsgData from;

    FakeConnection(const char* ip, uint16_t port)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        from.fd = -100 - fds[0];
        from.ip = inet_addr(ip);
        from.port = port;
        EXPECT_TRUE(MagicSingleton<BufferCrol>::GetInstance()->AddBuffer(from.ip, from.port, fds[0]));
    }
    ~FakeConnection()
    {
        MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(from.ip, from.port);
        MagicSingleton<KeyExchangeManager>::GetInstance()->removeKey(from.fd);
        close(fds[0]);
        close(fds[1]);
    }
    // Everything queued for writing on this connection.
    std::string SendCache() const
    {
        return MagicSingleton<BufferCrol>::GetInstance()->GetWriteBufferQueue(
            net_data::DataPackPortAndIp(from.port, from.ip));
    }
};

struct AskerHalf
{
    ownkey_s own;
    AskerHalf()
    {
        EXPECT_TRUE(crypto::generate_ecdh_keys(own.ec_public_key, own.ec_private_key));
        EXPECT_TRUE(crypto::rand_salt(own.salt, sizeof(own.salt)));
    }
    std::shared_ptr<KeyExchangeRequest> Request(const std::string& msgId) const
    {
        auto req = std::make_shared<KeyExchangeRequest>();
        req->set_msg_id(msgId);
        req->mutable_key_info()->set_ec_public_key_65bytes(std::string(
            reinterpret_cast<const char*>(own.ec_public_key), sizeof(own.ec_public_key)));
        req->mutable_key_info()->set_salt_32bytes(std::string(reinterpret_cast<const char*>(own.salt),
                                                              sizeof(own.salt)));
        return req;
    }
};
}  // namespace

TEST(KeyExchangeAnswer, StoresTheKeyAndAnswersInAPlainUrgentEnvelope)
{
    FakeConnection conn("198.51.100.7", 40001);
    AskerHalf asker;
    ASSERT_EQ(key_exchange::HandleKeyExchangeReq(asker.Request("wait-1"), conn.from), 0);

    auto stored = MagicSingleton<KeyExchangeManager>::GetInstance()->getKey(conn.from.fd);
    ASSERT_TRUE(stored);

    // Exactly one frame went out: priority 15, a plain KeyExchangeResponse envelope.
    const std::string frame = conn.SendCache();
    ASSERT_GT(frame.size(), 16u);
    uint32_t len = 0;
    std::memcpy(&len, frame.data(), 4);
    ASSERT_EQ(frame.size(), len + 4u);
    NetPack pack;
    ASSERT_TRUE(Pack::ApartPack(pack, frame.data() + 4, static_cast<int>(len)));
    EXPECT_EQ(pack.flag & 0xF, 15u);
    CommonMsg comm;
    ASSERT_TRUE(comm.ParseFromString(pack.data));
    EXPECT_EQ(comm.type(), "KeyExchangeResponse");
    EXPECT_EQ(comm.encrypt(), 0);
    EXPECT_EQ(comm.version(), "3.4");
    ASSERT_EQ(comm.compress(), 0);  // random key material does not shrink
    KeyExchangeResponse ack;
    ASSERT_TRUE(ack.ParseFromString(comm.data()));
    EXPECT_EQ(ack.msg_id(), "wait-1");
    ASSERT_EQ(ack.key_info().ec_public_key_65bytes().size(), 65u);
    ASSERT_EQ(ack.key_info().salt_32bytes().size(), 32u);

    // The asker derives the same AES key from the answer.
    peerkey_s peer;
    std::memcpy(peer.ec_public_key, ack.key_info().ec_public_key_65bytes().data(), 65);
    std::memcpy(peer.salt, ack.key_info().salt_32bytes().data(), 32);
    ASSERT_TRUE(KeyExchangeManager::key_calculate(asker.own, peer));
    EXPECT_EQ(std::memcmp(peer.aes_key, stored->peerKey.aes_key, sizeof(peer.aes_key)), 0);
    EXPECT_EQ(std::memcmp(stored->peerKey.ec_public_key, asker.own.ec_public_key, 65), 0);
}

TEST(KeyExchangeAnswer, MalformedKeyMaterialIsNeitherStoredNorAnswered)
{
    struct Case
    {
        const char* what;
        size_t pubSize;
        size_t saltSize;
        bool offCurve;
        int code;
    };
    const Case cases[] = {
        {"64-byte public key", 64, 32, false, -1},
        {"66-byte public key", 66, 32, false, -1},
        {"31-byte salt", 65, 31, false, -1},
        {"empty key info", 0, 0, false, -1},
        {"65 bytes that are no curve point", 65, 32, true, -2},
    };
    AskerHalf asker;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FakeConnection conn("198.51.100.8", 40002);
        auto req = asker.Request("wait-2");
        std::string pub(reinterpret_cast<const char*>(asker.own.ec_public_key), 65);
        pub.resize(c.pubSize, '\x01');
        if (c.offCurve)
        {
            pub.assign(65, '\x07');
            pub[0] = '\x04';
        }
        std::string salt(reinterpret_cast<const char*>(asker.own.salt), 32);
        salt.resize(c.saltSize, '\x02');
        req->mutable_key_info()->set_ec_public_key_65bytes(pub);
        req->mutable_key_info()->set_salt_32bytes(salt);

        EXPECT_EQ(key_exchange::HandleKeyExchangeReq(req, conn.from), c.code);
        EXPECT_FALSE(MagicSingleton<KeyExchangeManager>::GetInstance()->hasKey(conn.from.fd));
        EXPECT_TRUE(conn.SendCache().empty());
    }
}

TEST(KeyExchangeAsk, SilentListenerTimesOutAfterFiveSecondsAndTheConnectionIsDropped)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    addr.sin_port = 0;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Node node;
    node.publicIp = addr.sin_addr.s_addr;
    node.listenPort = ntohs(addr.sin_port);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(key_exchange::SendKeyExchangeReq(node), -6);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));

    // The asking end keeps nothing of the failed exchange.
    EXPECT_EQ(node.fd, -1);
    EXPECT_FALSE(MagicSingleton<BufferCrol>::GetInstance()->IsExists(node.publicIp,
                                                                     static_cast<uint16_t>(node.publicPort)));
    // The listener sees the request and then the end of the connection.
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    char buf[4096];
    ssize_t n = 0;
    size_t total = 0;
    while ((n = read(accepted, buf, sizeof(buf))) > 0)
    {
        total += static_cast<size_t>(n);
    }
    EXPECT_EQ(n, 0);
    close(accepted);
    close(listener);
}

TEST(KeyExchangeAsk, ANodeAlreadyInTheMapIsRefusedAtOnceWithoutAConnection)
{
    // The node map answers 0 for a record it holds without opening anything; the
    // exchange must not then wait for an answer on a connection that does not exist.
    Node known("00000000000000000000000000000000000000ab");
    known.publicIp = inet_addr("127.0.0.1");
    known.listenPort = 9;
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    ASSERT_TRUE(peerNode->AddOrUpdate(known));

    Node target = known;
    EXPECT_EQ(key_exchange::SendKeyExchangeReq(target), -1);  // not the time-out's -6
    EXPECT_EQ(target.fd, -1);
    peerNode->DeleteNode(known.address);
}

// The exchange's answer races the close of its connection: a key stored after the
// connection was closed would keep its cipher contexts for a socket that is gone.
TEST(KeyExchangeAnswer, AConnectionClosedBeforeItsKeyIsStoredKeepsNoKey)
{
    FakeConnection conn("198.51.100.9", 40003);
    // What every close path does with the connection's buffer.
    ASSERT_TRUE(MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(conn.from.ip, conn.from.port));
    AskerHalf asker;
    EXPECT_EQ(key_exchange::HandleKeyExchangeReq(asker.Request("wait-3"), conn.from), -3);
    EXPECT_FALSE(MagicSingleton<KeyExchangeManager>::GetInstance()->hasKey(conn.from.fd));
    EXPECT_FALSE(MagicSingleton<KeyExchangeManager>::GetInstance()->getCipher(conn.from.fd));
}
