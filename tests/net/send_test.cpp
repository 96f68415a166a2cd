// The send calls and the outgoing connection: what is queued on which connection, in
// which envelope, and what is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/api.h"
#include "net/buffer_crol.h"
#include "net/key_exchange_manager.h"
#include "net/net_data.h"
#include "net/pack.h"
#include "net/peer_node.h"
#include "utils/crypto.h"
#include "utils/magic_singleton.h"

#include "common.pb.h"
#include "key_exchange.pb.h"
#include "net.pb.h"

namespace
{
// A connection: a socket pair with a buffer under a made-up peer address and port.
// The record and the delivery context name a socket number below 0, so that network
// threads another test of this process started never flush the send cache read here.
struct Link
{
    // fds[0] is the end the buffer is registered with; fds[1] is held open only so the pair stays
    // connected. Both start at -1, so a failed socketpair leaves no stray descriptor number for
    // the destructor to close.
    int fds[2] = {-1, -1};
    Node node;
    MsgData from;

    // With withBuffer false the address has no send cache, which sets up the refusal cases.
    Link(const char* ip, uint16_t port, bool withBuffer = true)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The number is unique per open link and below 0: fds[0] = 7 gives -107. Keys are filed
        // under this number, while the buffer gets the real descriptor.
        node.fd = from.fd = -100 - fds[0];
        node.publicIp = from.ip = inet_addr(ip);
        node.publicPort = from.port = port;
        if (withBuffer)
        {
            EXPECT_TRUE(MagicSingleton<BufferCrol>::GetInstance()->AddBuffer(from.ip, from.port, fds[0]));
        }
    }
    ~Link()
    {
        // Both registries are process-wide, so the entries go before the sockets close; otherwise
        // a later link that reuses the descriptor number could meet this link's key.
        MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(from.ip, from.port);
        MagicSingleton<KeyExchangeManager>::GetInstance()->removeKey(from.fd);
        close(fds[0]);
        close(fds[1]);
    }
    // A failed ASSERT here leaves only this helper, not the calling test. The peer's private key
    // is dropped, since the test examines just the shape of the ciphertext.
    void GiveKey()
    {
        EcdhKey key;
        ASSERT_TRUE(crypto::generate_ecdh_keys(key.ownKey.ec_public_key, key.ownKey.ec_private_key));
        unsigned char peerPrivate[kEcPrivateKeySize];
        ASSERT_TRUE(crypto::generate_ecdh_keys(key.peerKey.ec_public_key, peerPrivate));
        ASSERT_TRUE(crypto::rand_salt(key.peerKey.aes_key, sizeof(key.peerKey.aes_key)));
        MagicSingleton<KeyExchangeManager>::GetInstance()->addKey(from.fd, key);
    }
    // The envelopes queued on this connection, in order.
    std::vector<std::pair<CommonMsg, uint32_t>> Queued() const
    {
        // This is a copy, so taking frames off it below leaves the connection's cache as it was.
        std::string cache = MagicSingleton<BufferCrol>::GetInstance()->GetWriteBufferQueue(
            net_data::DataPackPortAndIp(from.port, from.ip));
        std::vector<std::pair<CommonMsg, uint32_t>> out;
        // Each frame is a 4-byte length, which does not count itself, followed by that many bytes:
        // a length of 40 removes 44 bytes.
        while (cache.size() >= 4)
        {
            uint32_t len = 0;
            std::memcpy(&len, cache.data(), 4);
            NetPack pack;
            EXPECT_TRUE(Pack::ApartPack(pack, cache.data() + 4, static_cast<int>(len)));
            CommonMsg comm;
            EXPECT_TRUE(comm.ParseFromString(pack.data));
            // The priority sits in the low four bits of the flag, so it ranges from 0 to 15.
            out.emplace_back(comm, pack.flag & 0xF);
            cache.erase(0, len + 4);
        }
        return out;
    }
};

PrintMsgReq Message()
{
    PrintMsgReq msg;
    msg.set_data("a test text");
    return msg;
}
}  // namespace

TEST(SendMessage, NodeFormEncryptsWithTheConnectionKeyAndRefusesWhatItCannotQueue)
{
    // A buffer but no key: the encrypted form must fail and leave nothing queued.
    Link noKey("198.51.100.50", 40100);
    EXPECT_FALSE(net_com::SendMessage(noKey.node, Message()));
    EXPECT_TRUE(noKey.Queued().empty());

    // The reverse case, a key but no buffer; the raw frame call reports it as -1 instead of false.
    Link noBuffer("198.51.100.51", 40101, false);
    noBuffer.GiveKey();
    EXPECT_FALSE(net_com::SendMessage(noBuffer.node, Message()));
    EXPECT_EQ(net_com::SendOneMessage(noBuffer.node, std::string("frame")), -1);

    Link keyed("198.51.100.52", 40102);
    keyed.GiveKey();
    // Compression is off so that the envelope's data parses directly as a Ciphertext, and the
    // search for the plain text below means something.
    ASSERT_TRUE(net_com::SendMessage(keyed.node, Message(), net_com::kCompress_False, net_com::kPriority_High_15));
    const auto queued = keyed.Queued();
    ASSERT_EQ(queued.size(), 1u);
    const CommonMsg& comm = queued[0].first;
    EXPECT_EQ(queued[0].second, 15u);
    EXPECT_EQ(comm.type(), "PrintMsgReq");
    EXPECT_EQ(comm.encrypt(), 1);
    Ciphertext cipher;
    ASSERT_TRUE(cipher.ParseFromString(comm.data()));
    EXPECT_EQ(cipher.aes_iv_12bytes().size(), 12u);
    EXPECT_EQ(comm.data().find("a test text"), std::string::npos);
}

TEST(SendMessage, ConnectionFormAnswersALightClientInAPlainEnvelope)
{
    // No key is given to this link, so a send that tried to encrypt could not pass.
    Link client("198.51.100.53", 40103);
    ASSERT_TRUE(net_com::SendMessage(client.from, Message(), net_com::kCompress_False, net_com::kEncrypt_False,
                                     net_com::kPriority_Low_0));
    // This call names neither compression nor encryption; the loop below checks that its envelope
    // is as plain as the first.
    ASSERT_TRUE(NetSendMessage(client.from, Message(), net_com::kPriority_Middle_8));
    const auto queued = client.Queued();
    ASSERT_EQ(queued.size(), 2u);
    for (const auto& [comm, priority] : queued)
    {
        EXPECT_EQ(comm.encrypt(), 0);
        EXPECT_EQ(comm.compress(), 0);
        PrintMsgReq back;
        ASSERT_TRUE(back.ParseFromString(comm.data()));
        EXPECT_EQ(back.data(), "a test text");
    }
    // The cache keeps send order, so index 1 is the second call.
    EXPECT_EQ(queued[1].second, 8u);

    // Even without encryption, a send needs a buffer under the context's address and port.
    Link gone("198.51.100.54", 40104, false);
    EXPECT_FALSE(net_com::SendMessage(gone.from, Message()));
}

TEST(SendMessage, IdFormRefusesTheOwnIdSilentlyAndUnknownIds)
{
    EXPECT_FALSE(net_com::SendMessage(MagicSingleton<PeerNode>::GetInstance()->GetSelfId(), Message()));
    EXPECT_FALSE(net_com::SendMessage(std::string("00000000000000000000000000000000000000aa"), Message()));
}
