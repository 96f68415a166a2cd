// Registration: the answering side's checks of a RegisterNodeReq and the asking side's
// check of the answering node's own entry. Each case comes over a socket pair whose
// buffer is registered under a made-up peer address, as the listener registers it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/global.h"
#include "common/global_data.h"
#include "net/api.h"
#include "net/buffer_crol.h"
#include "net/handle_event.h"
#include "net/key_exchange_manager.h"
#include "net/net_callback.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "net.pb.h"
#include "node_env.h"
#include "sent_frames.h"

namespace
{
// Builds a request around a copy of the entry. The node-list flag is left unset, so the answer
// holds only the own entry; a test that wants the full list sets the flag on the returned request.
std::shared_ptr<RegisterNodeReq> Request(const NodeInfo& info)
{
    auto req = std::make_shared<RegisterNodeReq>();
    *req->mutable_mynode() = info;
    // The answer must echo this id, which the test of a valid request compares against the same
    // literal.
    req->set_msg_id("register-wait");
    return req;
}

// Looks the address up in the node map shared by the process. With `out` given, it is overwritten
// even on a miss, so callers assert the result before they read the record.
bool InMap(const std::string& address, Node* out = nullptr)
{
    Node node;
    const bool found = MagicSingleton<PeerNode>::GetInstance()->FindNode(address, node);
    if (out)
    {
        *out = node;
    }
    return found;
}

class RegisterNode : public NodeEnvTest
{
};
}  // namespace

// Each case starts from a valid entry of the same peer and breaks one thing, so the returned code
// shows which check refused it. One peer can serve all the cases because none of them may leave it
// in the map.
TEST_F(RegisterNode, RefusedRequestsLeaveTheMapAloneAndCloseTheConnection)
{
    Account self;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(self), 0);
    Account peer(true);
    Account other(true);

    struct Case
    {
        const char* what;
        const char* ip;
        // Runs after SignedInfo has signed the entry, so the old signature stays in place unless
        // the case replaces it.
        std::function<void(NodeInfo&)> change;
        int code;
    };
    // The first case leaves the entry untouched: only the private source IP is wrong. The others
    // come from addresses that pass that check, so their refusal must come from the entry itself.
    const Case cases[] = {
        {"from a private network", "192.168.1.20", [](NodeInfo&) {}, -2},
        {"incompatible version", "198.51.100.20", [](NodeInfo& i) { i.set_version("0_0.0.1_p"); }, -3},
        {"claims this node's address", "198.51.100.21",
         [&](NodeInfo& i) {
             // The whole entry is replaced, not just the address, so key, address and signature
             // agree and only the clash with this node's own address is left to refuse.
             i = SignedInfo(self);
         },
         -4},
        {"malformed address", "198.51.100.22", [](NodeInfo& i) { i.set_addr("0x1234"); }, -5},
        {"address of another key", "198.51.100.23", [&](NodeInfo& i) { i.set_addr(other.GetAddr()); }, -6},
        {"empty key", "198.51.100.24",
         [](NodeInfo& i) {
             i.set_identity("");
             // The address is derived again from the identity just set, so the two still match.
             // With the peer's old address kept, the request would stop at -6, the mismatch of
             // address and key, and never reach -7.
             i.set_addr(GenerateAddr(""));
         },
         -7},
        {"signature of another account", "198.51.100.25",
         [&](NodeInfo& i) {
             std::string signature;
             // Right text, wrong key: the hash is of the peer's own address, but the other account
             // signs it. The next case is the reverse, the peer's key over another address, and
             // both must end in -9.
             other.Sign(Getsha256hash(peer.GetAddr()), signature);
             i.set_sign(signature);
         },
         -9},
        {"signature over another text", "198.51.100.26",
         [&](NodeInfo& i) {
             std::string signature;
             peer.Sign(Getsha256hash(other.GetAddr()), signature);
             i.set_sign(signature);
         },
         -9},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        NodeInfo info = SignedInfo(peer);
        c.change(info);
        Connection conn(c.ip, 50000);
        EXPECT_EQ(HandleRegisterNodeReq(Request(info), conn.from), c.code);
        // Both addresses are looked up because several cases change the entry's address: neither
        // the claimed one nor the peer's real one may be stored.
        EXPECT_FALSE(InMap(info.addr()));
        EXPECT_FALSE(InMap(peer.GetAddr()));
        EXPECT_FALSE(conn.IsOpen());
        // Closing the socket is not enough: the buffer registered under this IP and port must go
        // too.
        EXPECT_FALSE(MagicSingleton<BufferCrol>::GetInstance()->IsExists(conn.from.ip, conn.from.port));
    }
}

TEST_F(RegisterNode, AValidRequestAdmitsThePeerOnItsConnectionAndOneNodePerAddress)
{
    Account peer(true);
    Connection conn("198.51.100.30", 50001);
    ASSERT_EQ(HandleRegisterNodeReq(Request(SignedInfo(peer)), conn.from), 0);
    Node stored;
    ASSERT_TRUE(InMap(peer.GetAddr(), &stored));
    EXPECT_EQ(stored.fd, conn.from.fd);
    EXPECT_EQ(stored.publicIp, conn.from.ip);
    EXPECT_EQ(stored.publicPort, conn.from.port);
    // 2 marks a peer that connected to this node and was admitted by the answering side;
    // VerifyRegisterNode, on the asking side, stores 1.
    EXPECT_EQ(static_cast<int>(stored.connKind), 2);
    EXPECT_EQ(stored.name, "peer");
    EXPECT_EQ(stored.height, 7u);
    EXPECT_TRUE(conn.IsOpen());

    // The answer went out on the connection: with is_get_nodelist false exactly the
    // own entry, which shows the asker's address and port as seen here.
    auto answers = SentMessages<RegisterNodeAck>(conn.Sent());
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].nodes_size(), 1);
    EXPECT_EQ(answers[0].msg_id(), "register-wait");
    EXPECT_EQ(answers[0].nodes(0).addr(), MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    EXPECT_EQ(answers[0].nodes(0).public_ip(), conn.from.ip);
    EXPECT_EQ(answers[0].nodes(0).public_port(), conn.from.port);

    // Again over the same connection: answered, the record unchanged.
    ASSERT_EQ(HandleRegisterNodeReq(Request(SignedInfo(peer)), conn.from), 0);
    Node again;
    ASSERT_TRUE(InMap(peer.GetAddr(), &again));
    EXPECT_EQ(again.fd, stored.fd);

    // Another valid node over a second connection from the same IP address: refused.
    Account second(true);
    Connection sameIp("198.51.100.30", 50002);
    // The entry is valid and the port differs (50002 against 50001), so the shared IP alone causes
    // the -1. The refusal must close the new connection and leave the first one open.
    EXPECT_EQ(HandleRegisterNodeReq(Request(SignedInfo(second)), sameIp.from), -1);
    EXPECT_FALSE(InMap(second.GetAddr()));
    EXPECT_FALSE(sameIp.IsOpen());
    EXPECT_TRUE(conn.IsOpen());

    // The node map is a singleton that outlives the test; a record left here would still hold its
    // IP address for later tests.
    MagicSingleton<PeerNode>::GetInstance()->DeleteNode(peer.GetAddr());
}

// The refused calls come first and the same peer is then admitted over the same connection, which
// shows that a refusal leaves nothing behind. The codes are numbered apart from those of
// HandleRegisterNodeReq: an address that does not fit the key is -4 here and -6 there.
TEST_F(RegisterNode, AnsweringNodesOwnEntryIsCheckedBeforeItIsAdmitted)
{
    Account self;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(self), 0);
    Account peer(true);
    Account other(true);
    Connection conn("198.51.100.40", 50003);

    NodeInfo forged = SignedInfo(peer);
    std::string signature;
    other.Sign(Getsha256hash(peer.GetAddr()), signature);
    forged.set_sign(signature);
    NodeInfo foreignKey = SignedInfo(peer);
    // Only the key is swapped; the address remains the peer's, so it no longer derives from the
    // key and the entry fails before its signature matters.
    foreignKey.set_identity(other.GetPubStr());

    EXPECT_EQ(VerifyRegisterNode(SignedInfo(peer), inet_addr("10.1.2.3"), 50003), -1);
    EXPECT_EQ(VerifyRegisterNode(foreignKey, conn.from.ip, conn.from.port), -4);
    EXPECT_EQ(VerifyRegisterNode(forged, conn.from.ip, conn.from.port), -6);
    EXPECT_EQ(VerifyRegisterNode(SignedInfo(self), conn.from.ip, conn.from.port), -7);
    // The entry and IP are good, but no connection is registered under port 50099, so there is no
    // socket to tie the record to.
    EXPECT_EQ(VerifyRegisterNode(SignedInfo(peer), conn.from.ip, 50099), -9);
    EXPECT_FALSE(InMap(peer.GetAddr()));

    ASSERT_EQ(VerifyRegisterNode(SignedInfo(peer), conn.from.ip, conn.from.port), 0);
    Node stored;
    ASSERT_TRUE(InMap(peer.GetAddr(), &stored));
    EXPECT_EQ(stored.fd, conn.from.fd);
    EXPECT_EQ(static_cast<int>(stored.connKind), 1);
    // The listening port comes from this node's own configuration, not from the connection, whose
    // port is 50003.
    EXPECT_EQ(stored.listenPort, MagicSingleton<Config>::GetInstance()->GetServerPort());
    // A second identical answer is refused with -8 because the peer is already in the map.
    EXPECT_EQ(VerifyRegisterNode(SignedInfo(peer), conn.from.ip, conn.from.port), -8);

    MagicSingleton<PeerNode>::GetInstance()->DeleteNode(peer.GetAddr());
}

// Two nodes registering with each other at once: each first admits the other on the
// connection the other opened, then gets its own answer (-8) on the connection it opened.
// Both must end on one connection: the one opened by the smaller address.
TEST_F(RegisterNode, CrossedRegistrationsSettleOnOneConnection)
{
    const std::string self = MagicSingleton<PeerNode>::GetInstance()->GetSelfId();
    Account smaller(true);
    Account larger(true);
    // Accounts are drawn at random until one sorts below this node's address, and the next loop
    // does the same above it. The comparison is the plain string order that decides which
    // connection wins.
    while (!(smaller.GetAddr() < self))
    {
        smaller = Account(true);
    }
    while (!(self < larger.GetAddr()))
    {
        larger = Account(true);
    }
    struct Case
    {
        Account* peer;
        const char* ip;
        // True when the peer's address is the larger one: this node then has the smaller address,
        // so the record must move from the accepted connection (port 50030) to the one this node
        // opened (50031). For the smaller peer it stays on 50030.
        bool movesToOwnConnection;
    };
    const Case cases[] = {
        {&larger, "198.51.100.70", true},
        {&smaller, "198.51.100.71", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.peer->GetAddr());
        Connection accepted(c.ip, 50030);
        Connection opened(c.ip, 50031);
        ASSERT_EQ(HandleRegisterNodeReq(Request(SignedInfo(*c.peer)), accepted.from), 0);
        // The code is -8 in both cases, even when the record moves to the other connection, so the
        // outcome can only be read from the map.
        EXPECT_EQ(VerifyRegisterNode(SignedInfo(*c.peer), opened.from.ip, opened.from.port), -8);
        Node stored;
        ASSERT_TRUE(InMap(c.peer->GetAddr(), &stored));
        const MsgData& used = c.movesToOwnConnection ? opened.from : accepted.from;
        EXPECT_EQ(stored.fd, used.fd);
        EXPECT_EQ(stored.publicPort, used.port);
        Node byFd;
        // Lookup by descriptor has to follow the move as well, not just lookup by address.
        EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(used.fd, byFd));
        // Settling on one connection does not close the other at this point; both sockets are
        // still open after the two calls.
        EXPECT_TRUE(accepted.IsOpen());
        EXPECT_TRUE(opened.IsOpen());

        // A repeated answer on the connection already in use changes nothing.
        EXPECT_EQ(VerifyRegisterNode(SignedInfo(*c.peer), used.ip, used.port), -8);
        ASSERT_TRUE(InMap(c.peer->GetAddr(), &stored));
        EXPECT_EQ(stored.fd, used.fd);
        MagicSingleton<PeerNode>::GetInstance()->DeleteNode(c.peer->GetAddr());
    }
}

namespace
{
TEST_F(RegisterNode, FullAnswerListsOnlyPeersWithASocket)
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Account unconnected(true);
    // No descriptor is set on this record, which is what must keep it out of the answer although
    // it is in the map.
    Node idle(unconnected.GetAddr());
    idle.publicIp = inet_addr("198.51.100.50");
    ASSERT_TRUE(peerNode->AddOrUpdate(idle));

    Account peer(true);
    Connection conn("198.51.100.51", 50010);
    auto req = Request(SignedInfo(peer));
    req->set_is_get_nodelist(true);
    ASSERT_EQ(HandleRegisterNodeReq(req, conn.from), 0);
    auto answers = SentMessages<RegisterNodeAck>(conn.Sent());
    ASSERT_EQ(answers.size(), 1u);
    std::vector<std::string> listed;
    for (const auto& entry : answers[0].nodes()) listed.push_back(entry.addr());
    ASSERT_EQ(listed.size(), 2u);  // the own entry and the asker itself
    // The order is part of the check: the own entry comes first. The asker is listed too, so it is
    // already stored when the answer is built.
    EXPECT_EQ(listed[0], peerNode->GetSelfId());
    EXPECT_EQ(listed[1], peer.GetAddr());

    peerNode->DeleteNode(peer.GetAddr());
    peerNode->DeleteNode(unconnected.GetAddr());
}

TEST_F(RegisterNode, AnAnswerThatCannotBeQueuedIsAFailure)
{
    Account peer(true);
    Connection conn("198.51.100.52", 50011, false);  // no connection key
    EXPECT_EQ(HandleRegisterNodeReq(Request(SignedInfo(peer)), conn.from), -15);
    EXPECT_FALSE(conn.IsOpen());
    // The test does not check whether the peer was stored before the answer failed; the delete
    // clears the map in either case.
    MagicSingleton<PeerNode>::GetInstance()->DeleteNode(peer.GetAddr());

    // A name the node map refuses: the asker is not stored, so nothing is answered.
    Account badName(true);
    Connection second("198.51.100.53", 50012);
    NodeInfo info = SignedInfo(badName);
    // The signature covers the hash of the address, not the name, so changing the name after
    // signing leaves it valid and the request gets as far as being stored, where it fails with
    // -14.
    info.set_name("bad name!");
    EXPECT_EQ(HandleRegisterNodeReq(Request(info), second.from), -14);
    EXPECT_FALSE(InMap(badName.GetAddr()));
    EXPECT_FALSE(second.IsOpen());
}

TEST_F(RegisterNode, AKnownAddressIsNotTakenOverWhileItsConnectionLives)
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Account peer(true);
    Connection first("198.51.100.60", 50020);
    ASSERT_EQ(HandleRegisterNodeReq(Request(SignedInfo(peer)), first.from), 0);

    // The same signed entry replayed from another IP: refused, the live link stays.
    Connection replay("198.51.100.61", 50021);
    // The signed entry is not bound to a connection, so a copy passes the key and signature
    // checks. What refuses it is the live link of the stored node: -13, unlike the -1 for a
    // different node at a held IP.
    EXPECT_EQ(HandleRegisterNodeReq(Request(SignedInfo(peer)), replay.from), -13);
    EXPECT_FALSE(replay.IsOpen());
    EXPECT_TRUE(first.IsOpen());
    Node stored;
    ASSERT_TRUE(InMap(peer.GetAddr(), &stored));
    EXPECT_EQ(stored.fd, first.from.fd);
    EXPECT_EQ(stored.publicIp, first.from.ip);

    // Once the old connection is gone the node may come back from its new address.
    ASSERT_EQ(peerNode->DisconnectNode(stored), 0);
    Connection moved("198.51.100.62", 50022);
    ASSERT_EQ(HandleRegisterNodeReq(Request(SignedInfo(peer)), moved.from), 0);
    ASSERT_TRUE(InMap(peer.GetAddr(), &stored));
    EXPECT_EQ(stored.fd, moved.from.fd);
    // The system may give the new socket the number of a closed one, so the descriptor alone would
    // not prove that the record was renewed; the new IP does.
    EXPECT_EQ(stored.publicIp, moved.from.ip);
    EXPECT_TRUE(moved.IsOpen());
    peerNode->DeleteNode(peer.GetAddr());
}

// Descriptor numbers are reused, so a key that outlived its socket would be found for the next
// connection given that number. Each way of closing must therefore drop the key, whether it starts
// from the record, the descriptor or the address.
TEST_F(RegisterNode, ClosingASocketDropsItsConnectionKey)
{
    auto keys = MagicSingleton<KeyExchangeManager>::GetInstance();
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    struct Path
    {
        const char* what;
        std::function<void(Node&)> close;
    };
    const Path paths[] = {
        {"DisconnectNode", [&](Node& n) { peerNode->DisconnectNode(n); }},
        {"CloseFd", [&](Node& n) { peerNode->CloseFd(n.fd); }},
        {"DeleteNode", [&](Node& n) { peerNode->DeleteNode(n.address); }},
        {"DeleteByFd", [&](Node& n) { peerNode->DeleteByFd(n.fd); }},
    };
    int port = 50030;
    for (const auto& path : paths)
    {
        SCOPED_TRACE(path.what);
        Account peer(true);
        Connection conn("198.51.100.70", static_cast<uint16_t>(port++));
        Node node(peer.GetAddr());
        node.fd = conn.from.fd;
        node.publicIp = conn.from.ip;
        node.publicPort = conn.from.port;
        ASSERT_TRUE(peerNode->AddOrUpdate(node));
        ASSERT_TRUE(keys->hasKey(conn.from.fd));
        // Held weakly on purpose: a shared pointer here would itself keep the contexts alive and
        // the later expiry check could not succeed. The check that follows proves they existed
        // before the close.
        std::weak_ptr<ConnectionCipher> contexts = keys->getCipher(conn.from.fd);
        ASSERT_FALSE(contexts.expired());
        path.close(node);
        EXPECT_FALSE(keys->hasKey(conn.from.fd));
        EXPECT_TRUE(contexts.expired()) << "the cipher contexts are freed with the key";
        EXPECT_FALSE(conn.IsOpen());
        // Closing a connection need not remove its node's record, so the record is deleted here
        // for the paths that only close.
        peerNode->DeleteNode(peer.GetAddr());
    }
}
}  // namespace

// The asking side: a registration whose answer no wait would take, or whose request
// cannot be queued, closes the connection it opened for it. The remote node's end of
// the connection is played by a socket pair standing in for the key exchange.
TEST_F(RegisterNode, ARequestThatCannotBeAnsweredClosesItsNewConnection)
{
    std::unique_ptr<Connection> conn;
    bool keyed = true;
    // Replaces the key exchange: it hands the sender a ready connection by filling in descriptor,
    // IP and port, and returns 0 for success. `conn` lives outside so the test can inspect the
    // connection after the send returns, and `keyed` is read anew on each call.
    net_com::SetRegisterKeyExchange([&](Node& dest) {
        conn = std::make_unique<Connection>("198.51.100.60", 50020, keyed);
        dest.fd = conn->from.fd;
        dest.publicIp = conn->from.ip;
        dest.publicPort = conn->from.port;
        return 0;
    });
    auto& waits = GlobalDataManager::GetGlobalDataManager();
    std::string msgId;
    // The last two cases use this one wait, so a request that could not be queued must leave it
    // usable for the send that succeeds. The first case uses an id for which no wait was created.
    ASSERT_TRUE(waits.CreateWait(1, 1, msgId));
    struct Case
    {
        const char* what;
        std::string msgId;
        bool keyed;
        int code;
        bool open;
    };
    const Case cases[] = {
        {"no such wait", "no-such-wait", true, -6, false},
        {"no connection key: the request cannot be queued", msgId, false, -7, false},
        {"sent", msgId, true, 0, true},
    };
    for (const auto& c : cases)
    {
        keyed = c.keyed;
        Node target;
        target.publicIp = inet_addr("198.51.100.60");
        EXPECT_EQ(net_com::SendRegisterNodeReq(target, c.msgId, false), c.code) << c.what;
        // The hook has run even in the case without a wait: the connection is opened before the
        // missing wait is noticed, which is why the failure has to close it.
        ASSERT_TRUE(conn) << c.what;
        EXPECT_EQ(conn->IsOpen(), c.open) << c.what;
        EXPECT_EQ(MagicSingleton<BufferCrol>::GetInstance()->IsExists(conn->from.ip, conn->from.port), c.open)
            << c.what;
        EXPECT_EQ(SentMessages<RegisterNodeReq>(conn->Sent()).size(), c.open ? 1u : 0u) << c.what;
        // Each round uses the same IP and port. Without this reset, the assignment in the hook
        // would build the new connection while the old one still existed under that address.
        conn.reset();
    }
    // The hook refers to local variables of this test, so it must be removed before they go out of
    // scope.
    net_com::SetRegisterKeyExchange({});
    std::vector<std::string> answers;
    // Finishes the wait created above. No answer was delivered, so the result is not checked.
    waits.WaitData(msgId, answers);
}
