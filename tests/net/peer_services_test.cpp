// Liveness, node-list sync and agreement, and the query and test services, driven
// through their handlers over keyed connections; answers are read off the send caches.
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/algorithm_block.h"
#include "ca/block_sign.h"
#include "common/global_data.h"
#include "db/db_api.h"
#include "net/block_broadcast.h"
#include "net/liveness.h"
#include "net/ip_port.h"
#include "net/net_services.h"
#include "net/unregister_node.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"

#include "block.pb.h"
#include "transaction.pb.h"
#include "net.pb.h"
#include "node_env.h"
#include "sent_frames.h"

namespace
{
// A peer of the node map on a keyed connection; erased again at the end of its scope.
struct Peer
{
    Account account{true};
    Connection conn;
    Peer(const char* ip, uint16_t port) : conn(ip, port)
    {
        // The handlers look up the sender by its connection, so the record takes its descriptor,
        // IP and port from `conn.from`. A `Connection` built without such a record stands for a
        // stranger, which the tests below expect to be refused with -1.
        Node node(account.GetAddr());
        node.fd = conn.from.fd;
        node.publicIp = conn.from.ip;
        node.publicPort = conn.from.port;
        // The identity is the public key of the same account that gives the address; the sync
        // answer is later checked to list this key.
        node.identity = account.GetPubStr();
        MagicSingleton<PeerNode>::GetInstance()->AddOrUpdate(node);
    }
    // Deletes by the original address, also when a test has already removed or renamed the record.
    // The destructor body runs before the members are destroyed, so the record leaves the map
    // while `conn` still exists.
    ~Peer() { MagicSingleton<PeerNode>::GetInstance()->DeleteNode(account.GetAddr()); }
    std::string Addr() const { return account.GetAddr(); }
    // Returns a copy of the current record, so it has to be called again after each handler. If
    // the peer is gone the lookup result is ignored and a default `Node` comes back; use `InMap`
    // to test for presence.
    Node Record() const
    {
        Node node;
        MagicSingleton<PeerNode>::GetInstance()->FindNode(account.GetAddr(), node);
        return node;
    }
    bool InMap() const
    {
        Node node;
        return MagicSingleton<PeerNode>::GetInstance()->FindNode(account.GetAddr(), node);
    }
    // Reading does not consume anything: the result holds all messages of type T sent on this
    // connection so far, so a test that sends several requests compares against a running total.
    template <typename T>
    std::vector<T> Sent()
    {
        return SentMessages<T>(conn.Sent());
    }
};

// T cannot be deduced from a lambda, so callers name it. The message is filled in before the
// handler sees it, and the shared pointer lets a test alter and resend the same message.
template <typename T>
std::shared_ptr<T> Msg(std::function<void(T&)> fill)
{
    auto msg = std::make_shared<T>();
    fill(*msg);
    return msg;
}

// Adds nothing to the base fixture. The node map is a process-wide singleton, so records that a
// test adds without a `Peer` must be deleted by that test or they would show up in later ones.
class PeerServices : public NodeEnvTest
{
};

// A pass takes one credit from a peer, and a pong restores the full credit. The silent peer goes
// 3, 2, 1 and is removed when the third pass brings it to 0; the answering one goes from 3 to 2
// and back to 3 each time.
TEST_F(PeerServices, HeartbeatDeletesASilentPeerInTheThirdPass)
{
    Peer silent("198.51.100.101", 51001);
    Peer answering("198.51.100.102", 51002);
    const int expected[] = {2, 1};
    for (int pass = 0; pass < 2; ++pass)
    {
        net_com::DealHeart();
        EXPECT_EQ(silent.Record().pulse, expected[pass]);
        EXPECT_EQ(answering.Record().pulse, 2);
        EXPECT_EQ(HandlePongReq(Msg<PongReq>([&](PongReq& p) { p.set_id(answering.Addr()); }), answering.conn.from), 0);
        EXPECT_EQ(answering.Record().pulse, Node::kFullPulse);
    }
    // Counted before the third pass, because that pass closes the socket. Two passes that left the
    // peer some credit have sent it two pings.
    EXPECT_EQ(silent.Sent<PingReq>().size(), 2u);
    net_com::DealHeart();
    EXPECT_FALSE(silent.InMap());
    // A closed descriptor makes `fcntl` fail. The check comes straight after the pass because the
    // system may hand the same number to the next descriptor opened, which would make it look open
    // again.
    EXPECT_EQ(fcntl(silent.conn.from.fd, F_GETFD), -1);  // its socket is closed
    EXPECT_TRUE(answering.InMap());
}

// The tick must work on the record held in the map. Counting down from a copy taken earlier would
// undo whatever arrived between the copy and the tick.
TEST_F(PeerServices, HeartbeatCountsDownTheLiveRecordNotASnapshot)
{
    Peer peer("198.51.100.103", 51003);
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Node snapshot = peer.Record();
    snapshot.pulse = 1;  // stale copy taken before a ping restored the credit
    ASSERT_TRUE(peerNode->Update(snapshot));
    // This copy holds pulse 1 and the old height. Had the tick used it, 1 would become 0 and the
    // peer would be dropped although it has just been heard from.
    const std::vector<Node> before = peerNode->GetNodelist();
    ASSERT_TRUE(peerNode->ResetHeart(peer.Addr()));  // a ping arrives meanwhile
    ASSERT_TRUE(peerNode->SetHeight(peer.Addr(), 9));
    Node after;
    // The live credit is 3 after the reset, so the tick returns 2, and the height of 9 set in
    // between survives. Using `before[0]` requires that no other record is left in the map.
    EXPECT_EQ(peerNode->HeartbeatTick(before[0].address, after), 2);
    EXPECT_EQ(peer.Record().pulse, 2);
    EXPECT_EQ(peer.Record().height, 9u);
    // An address that is not in the map gives -1, which cannot be mistaken for a remaining credit.
    EXPECT_EQ(peerNode->HeartbeatTick("unknown", after), -1);
}

// A message counts for a peer when it arrives on that peer's own connection and carries that
// peer's id. A connection without a record gives -1; a known connection naming another peer gives
// -2.
TEST_F(PeerServices, PingAndPongAreBoundToTheirConnection)
{
    Peer peer("198.51.100.104", 51004);
    Peer other("198.51.100.105", 51005);
    Connection stranger("198.51.100.106", 51006);
    Node worn = peer.Record();
    // The credit is lowered to 1 first so that a refused message which restored it anyway would be
    // noticed; at full credit the mistake would be invisible.
    worn.pulse = 1;
    MagicSingleton<PeerNode>::GetInstance()->Update(worn);

    auto ping = [](const std::string& id) { return Msg<PingReq>([&](PingReq& p) { p.set_id(id); }); };
    auto pong = [](const std::string& id) { return Msg<PongReq>([&](PongReq& p) { p.set_id(id); }); };
    EXPECT_EQ(HandlePingReq(ping(peer.Addr()), stranger.from), -1);
    EXPECT_EQ(HandlePongReq(pong(peer.Addr()), stranger.from), -1);
    EXPECT_EQ(HandlePingReq(ping(other.Addr()), peer.conn.from), -2);
    EXPECT_EQ(HandlePongReq(pong(other.Addr()), peer.conn.from), -2);
    EXPECT_EQ(peer.Record().pulse, 1);
    // The refused pings must not be answered either, so no pong has been written to the real peer
    // up to this point.
    EXPECT_TRUE(peer.Sent<PongReq>().empty());

    EXPECT_EQ(HandlePingReq(ping(peer.Addr()), peer.conn.from), 0);
    EXPECT_EQ(peer.Record().pulse, Node::kFullPulse);
    auto pongs = peer.Sent<PongReq>();
    ASSERT_EQ(pongs.size(), 1u);
    // The pong carries this node's default account address, not the id of the peer that asked.
    EXPECT_EQ(pongs[0].id(), MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr());
}

// The height in a notice replaces the stored one without comparing them, as a peer may have rolled
// blocks back: 1234 is followed by 3 and 3 is kept. The notice must come over the sender's own
// connection and carry its own id.
TEST_F(PeerServices, HeightNoticeSetsTheSendersHeightEvenLower)
{
    Peer peer("198.51.100.107", 51007);
    Connection stranger("198.51.100.108", 51008);
    auto notice = [](const std::string& id, uint32_t h) {
        return Msg<NodeHeightChangedReq>([&](NodeHeightChangedReq& r) {
            r.set_id(id);
            r.set_height(h);
        });
    };
    EXPECT_EQ(HandleNodeHeightChangedReq(notice(peer.Addr(), 5), stranger.from), -1);
    EXPECT_EQ(HandleNodeHeightChangedReq(notice("someone", 5), peer.conn.from), -2);
    EXPECT_EQ(HandleNodeHeightChangedReq(notice(peer.Addr(), 1234), peer.conn.from), 0);
    EXPECT_EQ(peer.Record().height, 1234u);
    EXPECT_EQ(HandleNodeHeightChangedReq(notice(peer.Addr(), 3), peer.conn.from), 0);
    EXPECT_EQ(peer.Record().height, 3u);
}

// Both keys sign the hash of the new address: the old one to show that the holder agrees to the
// move, the new one to show that it is really held. If either signature does not fit, the old
// record stays.
TEST_F(PeerServices, AddressNoticeNeedsBothKeysOverTheNewAddress)
{
    Peer peer("198.51.100.109", 51009);
    Peer other("198.51.100.110", 51010);
    Account next(true);
    // The new key is always next's; `newSigner` signs for it.
    auto notice = [&](Account& oldAcc, const std::string& oldText, Account& newSigner) {
        return Msg<NodeAddrChangedReq>([&](NodeAddrChangedReq& r) {
            std::string s1, s2;
            oldAcc.Sign(Getsha256hash(oldText), s1);
            newSigner.Sign(Getsha256hash(next.GetAddr()), s2);
            r.mutable_oldsign()->set_sign(s1);
            // The public keys stated are the claimed ones whoever signed, so a signature by the
            // wrong key or over the wrong text fails verification instead of simply naming another
            // key.
            r.mutable_oldsign()->set_pub(oldAcc.GetPubStr());
            r.mutable_newsign()->set_sign(s2);
            r.mutable_newsign()->set_pub(next.GetPubStr());
        });
    };
    // The notice itself is valid here, but it arrives on the connection of another peer, so it is
    // turned down with -1.
    EXPECT_EQ(HandleNodeAddrChangedReq(notice(peer.account, next.GetAddr(), next), other.conn.from), -1);
    EXPECT_EQ(HandleNodeAddrChangedReq(notice(peer.account, "something else", next), peer.conn.from), -3);
    // The old signature is good, but the one for the new key was made with the old account.
    // Without this refusal a peer could move its record to an address whose key it does not hold.
    EXPECT_EQ(HandleNodeAddrChangedReq(notice(peer.account, next.GetAddr(), peer.account), peer.conn.from), -5);
    EXPECT_TRUE(peer.InMap());
    EXPECT_EQ(HandleNodeAddrChangedReq(notice(peer.account, next.GetAddr(), next), peer.conn.from), 0);
    EXPECT_FALSE(peer.InMap());
    Node moved;
    EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->FindNode(next.GetAddr(), moved));
    // The destructor of `Peer` deletes the old address, so the renamed record has to be removed by
    // hand.
    MagicSingleton<PeerNode>::GetInstance()->DeleteNode(next.GetAddr());
}

TEST_F(PeerServices, SyncAnswerListsConnectedPeersSignedAndCounts)
{
    Peer asker("198.51.100.111", 51011);
    // This record has no descriptor set, which is what keeps it out of the answer below.
    Node idle("idle-peer");
    MagicSingleton<PeerNode>::GetInstance()->AddOrUpdate(idle);
    auto req = Msg<SyncNodeReq>([&](SyncNodeReq& r) {
        r.set_ids(asker.Addr());
        r.set_msg_id("sync-wait");
    });
    // This connection has a private-range IP and no record of its own. The request is refused
    // although it names a known peer, and nothing is written back.
    Connection lan("192.168.7.7", 51012);
    EXPECT_EQ(HandleSyncNodeReq(req, lan.from), -1);
    EXPECT_TRUE(SentMessages<SyncNodeAck>(lan.Sent()).empty());

    ASSERT_EQ(HandleSyncNodeReq(req, asker.conn.from), 0);
    auto answers = asker.Sent<SyncNodeAck>();
    ASSERT_EQ(answers.size(), 1u);
    const SyncNodeAck& ack = answers[0];
    EXPECT_EQ(ack.msg_id(), "sync-wait");
    EXPECT_EQ(ack.ids(), MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    ASSERT_EQ(ack.nodes_size(), 1);  // the peer without a socket is not listed
    EXPECT_EQ(ack.nodes(0).addr(), asker.Addr());
    EXPECT_EQ(ack.nodes(0).identity(), asker.account.GetPubStr());
    // The answer built by this node must pass the same check that it applies to answers from
    // others: a valid signature by the key that belongs to `ids`.
    EXPECT_EQ(UnregisterNode::CheckSyncNodeAck(ack), 0);
    MagicSingleton<PeerNode>::GetInstance()->DeleteNode("idle-peer");
}

// A signed SyncNodeAck of `signer` for `ids` listing `addrs`.
std::string SyncAnswer(Account& signer, const std::string& ids, const std::vector<std::string>& addrs,
                       uint32_t ipBase = 0x0a000000)
{
    SyncNodeAck ack;
    ack.set_ids(ids);
    ack.set_msg_id("m");
    uint32_t i = 0;
    for (const auto& a : addrs)
    {
        NodeInfo* info = ack.add_nodes();
        info->set_addr(a);
        // IPs are numbered by position from `ipBase` + 1, so the first address in the default
        // range gets 0x0a000001 and the second 0x0a000002. Two answers with the same base
        // therefore claim the same IPs.
        info->set_public_ip(ipBase + (++i));
    }
    std::string signature;
    // The signature covers the answer serialized without its sign field, so that field must be
    // filled in afterwards and the check has to leave it out of the hash again.
    EXPECT_TRUE(signer.Sign(Getsha256hash(ack.SerializeAsString()), signature));
    ack.mutable_sign()->set_sign(signature);
    ack.mutable_sign()->set_pub(signer.GetPubStr());
    return ack.SerializeAsString();
}

// An answer gets a vote if its signature is valid and the signing key is the one behind the
// address in `ids`. Otherwise one node could vote under many names.
TEST_F(PeerServices, SyncAnswersCountOnlyWhenSignedByTheAnswerersOwnKey)
{
    Account a(true), b(true), c(true), impostor(true);
    const std::string self = MagicSingleton<PeerNode>::GetInstance()->GetSelfId();

    SyncNodeAck tampered;
    ASSERT_TRUE(tampered.ParseFromString(SyncAnswer(c, c.GetAddr(), {"x"})));
    tampered.mutable_nodes(0)->set_addr("y");
    SyncNodeAck unsignedAck;
    ASSERT_TRUE(unsignedAck.ParseFromString(SyncAnswer(c, c.GetAddr(), {"x"})));
    unsignedAck.clear_sign();
    SyncNodeAck foreign;
    // The signature is correct in itself, but the address of its key differs from the claimed
    // `ids`. This gets -4, distinct from the -3 of a signature that does not match the content.
    ASSERT_TRUE(foreign.ParseFromString(SyncAnswer(impostor, c.GetAddr(), {"x"})));
    struct Case
    {
        const char* what;
        // Held by reference, so the answers must outlive the table; they are locals declared
        // before it.
        const SyncNodeAck& ack;
        int code;
    };
    const Case cases[] = {{"content changed after signing", tampered, -3},
                          {"no signature", unsignedAck, -1},
                          {"valid signature of another key", foreign, -4}};
    for (const auto& k : cases) EXPECT_EQ(UnregisterNode::CheckSyncNodeAck(k.ack), k.code) << k.what;

    std::map<uint32_t, Node> learned;
    const std::vector<std::string> answers = {
        SyncAnswer(a, a.GetAddr(), {"p1", "p2", "p2", self}),  // p2 twice: one vote
        SyncAnswer(b, b.GetAddr(), {"p1", "p3"}),
        SyncAnswer(c, c.GetAddr(), {"p1"}, 0x0b000000),
        SyncAnswer(impostor, c.GetAddr(), {"p1", "forged"}),  // not counted
        tampered.SerializeAsString(),
        "not a message",
    };
    // Trace: a votes for p1 and p2, b for p1 and p3, c for p1, giving 3, 1 and 1. The repeated p2
    // counts once and this node's own address is left out. The last three entries add nothing, so
    // "forged" and "y" do not appear.
    const auto counts = UnregisterNode::CountSyncAnswers(answers, self, 7, 41516, learned);
    const std::map<std::string, int> expected = {{"p1", 3}, {"p2", 1}, {"p3", 1}};
    EXPECT_EQ(counts, expected);
    // Presence is checked before indexing, because `operator[]` on a map would insert a default
    // record for a missing IP.
    EXPECT_EQ(learned.count(0x0a000001), 1u);
    EXPECT_EQ(learned[0x0a000001].address, "p1");  // first record per IP
    // The answers carry no listen port here; the learned record takes the port passed to the call.
    EXPECT_EQ(learned[0x0a000001].listenPort, 41516u);
    // The third answer lists p1 under another base, so the same address is learned a second time
    // under a different IP.
    EXPECT_EQ(learned.count(0x0b000001), 1u);
}

// Checks the amounts exactly at the bound and one unit below it, with the bound depending on the
// chain top.
TEST(NodeListAgreement, StakeListThresholdBoundaries)
{
    constexpr uint64_t kCoin = 100000000ULL;
    struct Case
    {
        uint64_t top;
        uint64_t staked;
        uint64_t invested;
        bool stake;
    };
    // At top 5 the stake and investment together must reach 520000 coins: 20000 + 500000 passes,
    // one unit less fails, and the investment alone may supply it. At top 0 the bound is 25000
    // coins, which already fails at top 1.
    const Case cases[] = {
        {5, 20000 * kCoin, 500000 * kCoin, true},
        {5, 20000 * kCoin, 500000 * kCoin - 1, false},
        {5, 0, 520000 * kCoin, true},
        {0, 25000 * kCoin, 0, true},
        {0, 20000 * kCoin, 5000 * kCoin - 1, false},
        {1, 25000 * kCoin, 0, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(UnregisterNode::QualifiesForStakeList(c.top, c.staked, c.invested), c.stake)
            << c.top << " " << c.staked << " " << c.invested;
    }
}

// Covers how snapshots age, how the readers merge the newest pair into a caller's map, and how an
// address is taken out of the lists.
TEST(NodeListAgreement, SnapshotsReadersAndDeparture)
{
    UnregisterNode lists;
    std::map<std::string, int> out = {{"keep", 7}};
    // With no snapshot held, the readers leave the map as it was instead of clearing it.
    lists.GetConsensusStakeNodelist(out);
    lists.GetConsensusNodelist(out);
    EXPECT_EQ(out, (std::map<std::string, int>{{"keep", 7}}));

    // Three passes, each dropping the older pair once two are held: one pair left.
    for (uint64_t t = 1; t <= 3; ++t)
    {
        lists.InsertSnapshots(t, {{"s" + std::to_string(t), 1}, {"both", 2}}, {{"u", 3}, {"both", 4}});
        // Trace: t=1 leaves one pair; t=2 makes two, and the older is dropped; t=3 makes two again
        // and t=2 is dropped. The snapshot of t=3 is what remains.
        const auto [stake, unstake] = lists.SnapshotCounts();
        if (stake == 2 || unstake == 2) lists.ClearSplitNodeListData();
    }
    EXPECT_EQ(lists.SnapshotCounts(), (std::pair<size_t, size_t>{1, 1}));
    out = {{"keep", 7}, {"s3", 9}};
    lists.GetConsensusStakeNodelist(out);
    // Entries already in the map win: s3 keeps its 9 although the snapshot says 1. Missing ones
    // are added and unrelated ones stay, so a caller wanting the plain list must pass an empty
    // map.
    EXPECT_EQ(out, (std::map<std::string, int>{{"keep", 7}, {"s3", 9}, {"both", 2}}));
    out.clear();
    lists.GetConsensusNodelist(out);
    // "both" has 2 in the stake list and 4 in the unstake list; the merged reading gives the
    // unstake value.
    EXPECT_EQ(out, (std::map<std::string, int>{{"s3", 1}, {"both", 4}, {"u", 3}}));

    // The address has to leave both lists. Taken from the unstake list alone, it would come back
    // here with its stake value of 2.
    lists.DeleteSpiltNodeList("both");
    out.clear();
    lists.GetConsensusNodelist(out);
    EXPECT_EQ(out, (std::map<std::string, int>{{"s3", 1}, {"u", 3}}));
}

// Unlike the two consensus readers, this one returns every snapshot with its key and replaces the
// content of the maps passed in, so the stale entry at key 9 disappears even when nothing is held.
TEST(NodeListAgreement, IpMapCopiesBothListsWhole)
{
    UnregisterNode lists;
    UnregisterNode::SnapshotList stake = {{9, {{"stale", 1}}}};
    UnregisterNode::SnapshotList unstake = stake;
    lists.GetIpMap(stake, unstake);
    EXPECT_TRUE(stake.empty() && unstake.empty());

    lists.InsertSnapshots(1, {{"a", 1}}, {{"b", 2}});
    lists.InsertSnapshots(2, {{"a", 3}, {"c", 1}}, {});
    lists.GetIpMap(stake, unstake);
    EXPECT_EQ(stake, (UnregisterNode::SnapshotList{{1, {{"a", 1}}}, {2, {{"a", 3}, {"c", 1}}}}));
    // A snapshot with no addresses is still kept under its key, so the stake and unstake lists
    // have the same keys.
    EXPECT_EQ(unstake, (UnregisterNode::SnapshotList{{1, {{"b", 2}}}, {2, {}}}));
    // Copies: changing them leaves the lists alone.
    stake.clear();
    std::map<std::string, int> newest;
    lists.GetConsensusStakeNodelist(newest);
    // The reader takes the newest snapshot and does not add up older ones: "a" is 3, not 1 or 4.
    EXPECT_EQ(newest, (std::map<std::string, int>{{"a", 3}, {"c", 1}}));
}

// The key is the pair of IP and port, not the address. The bound limits new keys, so peers already
// registered can still be refreshed when the map is full.
TEST(NodeListAgreement, AddKeepsOneRecordPerIpAndPortUpToItsBound)
{
    UnregisterNode lists;
    Node node;
    node.publicIp = IpPort::IpNum("198.51.100.7");
    node.publicPort = 41516;
    node.address = "first";
    EXPECT_EQ(lists.Add(node), 0);
    node.address = "second";  // the same IP and port: replaced
    EXPECT_EQ(lists.Add(node), 0);
    node.publicPort = 41517;
    EXPECT_EQ(lists.Add(node), 0);
    // Three additions leave two records: port 41516, whose address was replaced, and port 41517.
    EXPECT_EQ(lists.RegistrationRecordCount(), 2u);

    // The condition looks at the record count, so a port already held would just replace its
    // record and the loop would go on to the next one.
    for (uint32_t port = 1; lists.RegistrationRecordCount() < UnregisterNode::kMaxRegistrationRecords; ++port)
    {
        node.publicPort = port;
        ASSERT_EQ(lists.Add(node), 0);
    }
    // The port must be one that the loop has not used; otherwise the addition would replace a
    // record and succeed.
    node.publicPort = 60000;
    EXPECT_EQ(lists.Add(node), -1);
    node.publicPort = 41516;  // a key already held is still replaced at the bound
    EXPECT_EQ(lists.Add(node), 0);
    EXPECT_EQ(lists.RegistrationRecordCount(), UnregisterNode::kMaxRegistrationRecords);
}

// The mean drops the fraction towards zero, and an empty list gives 0 plus a message on standard
// output.
TEST(NodeListAgreement, IntegerMeanTruncatesAndNamesAnEmptyList)
{
    struct Case
    {
        std::vector<int> counts;
        int mean;
    };
    // 24 / 3 is 8, 7 / 2 is 3 and 5 / 3 is 1. The negative pair shows the direction: -7 / 2 gives
    // -3, where rounding down would give -4. The limit values would overflow if added up as int.
    const Case cases[] = {
        {{5}, 5},
        {{10, 10, 4}, 8},
        {{3, 4}, 3},
        {{1, 2, 2}, 1},
        {{-3, -4}, -3},
        {{INT_MAX, INT_MAX, INT_MAX}, INT_MAX},  // summed wider than int
        {{INT_MIN, INT_MIN}, INT_MIN},
    };
    for (const auto& c : cases)
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(UnregisterNode::IntegerMean(c.counts), c.mean) << c.counts.size();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    testing::internal::CaptureStdout();
    // A returned 0 could also be a real mean, so the message is what tells an empty list apart.
    EXPECT_EQ(UnregisterNode::IntegerMean({}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Vector is empty.\n");
}

// Transactions stored in a database of the suite's own directory.
class QueryServices : public NodeEnvTest
{
protected:
    static void SetUpTestSuite()
    {
        // This function hides the one of the base class, so the base must be called explicitly,
        // and first, because `_dir` is used in the next line.
        NodeEnvTest::SetUpTestSuite();
        ASSERT_TRUE(DBInit((_dir / "query.db").string()));
        DBReadWriter writer;
        ASSERT_EQ(writer.SetTransactionByHash("tx-one", "raw-one"), DB_SUCCESS);
        ASSERT_EQ(writer.SetTransactionByHash("tx-two", "raw-two"), DB_SUCCESS);
        // The tests read through other database objects, so the two transactions must be committed
        // before this writer goes out of scope.
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    static void TearDownTestSuite()
    {
        // The database is closed before the base class tears down the environment that it lives
        // in.
        DBDestory();
        NodeEnvTest::TearDownTestSuite();
    }
};

// Each requested hash gets a flag, 1 if stored and 0 if not, in the order of the request. When
// `isresponse` is 1 the answer also carries the raw text of the first hash that was found.
TEST_F(QueryServices, CheckTxCarriesTheFirstStoredTransaction)
{
    Peer asker("198.51.100.120", 51020);
    struct Case
    {
        std::vector<std::string> hashes;
        uint32_t isresponse;
        std::vector<uint32_t> flags;
        std::string tx;
    };
    const Case cases[] = {
        {{"tx-one", "missing"}, 1, {1, 0}, "raw-one"},  // a later miss keeps it
        {{"missing", "tx-two"}, 1, {0, 1}, "raw-two"},
        {{"tx-one", "tx-two"}, 1, {1, 1}, "raw-one"},
        {{"tx-one", "tx-two"}, 0, {1, 1}, ""},
    };
    // The send cache keeps the earlier answers, so the total must grow by exactly one per case and
    // the newest is at the back.
    size_t sent = 0;
    for (const auto& c : cases)
    {
        auto req = Msg<CheckTxReq>([&](CheckTxReq& r) {
            r.set_version(kNodeVersion);
            r.set_msg_id("check");
            r.set_isresponse(c.isresponse);
            for (const auto& h : c.hashes) r.add_txhash(h);
        });
        ASSERT_EQ(HandleCheckTxReq(req, asker.conn.from), 0);
        auto answers = asker.Sent<CheckTxAck>();
        ASSERT_EQ(answers.size(), ++sent);
        const CheckTxAck& ack = answers.back();
        std::vector<uint32_t> flags;
        for (const auto& f : ack.flaghash()) flags.push_back(f.flag());
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(ack.tx(), c.tx) << c.hashes[0] << " " << c.hashes[1];
        EXPECT_EQ(ack.addr(), MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr());
    }
    auto bad = Msg<CheckTxReq>([](CheckTxReq& r) {
        r.set_version(kNodeVersion);
        r.set_isresponse(2);
    });
    // An `isresponse` other than 0 or 1 is refused with -2, and the total shows that no answer was
    // sent.
    EXPECT_EQ(HandleCheckTxReq(bad, asker.conn.from), -2);
    EXPECT_EQ(asker.Sent<CheckTxAck>().size(), sent);

    auto utxo = Msg<GetUtxoHashReq>([](GetUtxoHashReq& r) { r.set_version(kNodeVersion); });
    // A request without hashes is not an error: it is answered with an empty flag list.
    ASSERT_EQ(HandleGetTxUtxoHashReq(utxo, asker.conn.from), 0);
    // Adds to the message already sent once, so the second request holds exactly these two hashes.
    utxo->add_utxohash("tx-two");
    utxo->add_utxohash("nope");
    ASSERT_EQ(HandleGetTxUtxoHashReq(utxo, asker.conn.from), 0);
    auto utxoAnswers = asker.Sent<GetUtxoHashAck>();
    ASSERT_EQ(utxoAnswers.size(), 2u);
    EXPECT_EQ(utxoAnswers[0].flaghash_size(), 0);
    ASSERT_EQ(utxoAnswers[1].flaghash_size(), 2);
    EXPECT_EQ(utxoAnswers[1].flaghash(0).flag(), 1u);
    EXPECT_EQ(utxoAnswers[1].flaghash(1).flag(), 0u);
}

// Covers both directions: echo requests from a known peer are answered with their text, and echo
// answers are recorded by text within a fixed bound.
TEST_F(PeerServices, EchoIsAnsweredRecordedAndBounded)
{
    Peer peer("198.51.100.121", 51021);
    Connection stranger("198.51.100.122", 51022);
    auto req = Msg<EchoReq>([&](EchoReq& r) {
        r.set_id(peer.Addr());
        r.set_message("hello");
    });
    EXPECT_EQ(HandleEchoReq(req, stranger.from), -1);
    ASSERT_EQ(HandleEchoReq(req, peer.conn.from), 0);
    auto echoes = peer.Sent<EchoAck>();
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].message(), "hello");
    EXPECT_EQ(echoes[0].id(), MagicSingleton<PeerNode>::GetInstance()->GetSelfId());

    auto echoTests = MagicSingleton<echoTest>::GetInstance();
    // The record is shared by the whole process, so it is emptied here and again at the end to
    // keep the size checks exact.
    echoTests->Clear();
    auto ack = [&](const std::string& text) {
        return Msg<EchoAck>([&](EchoAck& a) {
            a.set_id(peer.Addr());
            a.set_message(text);
        });
    };
    EXPECT_EQ(HandleEchoAck(ack("plain"), stranger.from), -1);
    EXPECT_EQ(echoTests->Size(), 0u);
    // However often one peer echoes a text, its address is recorded once for it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(HandleEchoAck(ack("plain"), peer.conn.from), 0);
    EXPECT_EQ(echoTests->Addresses("plain"), (std::vector<std::string>{peer.Addr()}));
    echoTests->AddEchoCatch("plain", "second-peer");  // another address is added
    EXPECT_EQ(echoTests->Addresses("plain"), (std::vector<std::string>{peer.Addr(), "second-peer"}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(HandleEchoAck(ack("x_1\x1b[2Jy"), peer.conn.from), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The escape byte is dropped while the printable rest, "[2J", stays. A peer's text can thus
    // not drive the terminal, and this text is printed instead of being recorded.
    EXPECT_EQ(printed, "echo from id:" + peer.Addr() + "\tmessage:x_1[2Jy\n");
    EXPECT_TRUE(echoTests->Addresses("x_1\x1b[2Jy").empty());
    // One byte above the limit is enough for a refusal.
    EXPECT_EQ(HandleEchoAck(ack(std::string(kMaxEchoMessageBytes + 1, 'a')), peer.conn.from), -2);

    // "plain" is still recorded, so these additions go six over the bound: "plain" and m0 to m4
    // leave, oldest first.
    for (size_t i = 0; i < echoTest::kMaxMessages + 5; ++i) echoTests->AddEchoCatch("m" + std::to_string(i), "a");
    EXPECT_EQ(echoTests->Size(), echoTest::kMaxMessages);
    EXPECT_TRUE(echoTests->Addresses("m0").empty());  // the oldest left first
    echoTests->Clear();
}

TEST_F(PeerServices, NetTestAnswersTheDataOnceWithItsDigestOrMinusOne)
{
    Peer peer("198.51.100.123", 51023);
    // Small enough for the socket pair's buffer: a write thread of the process may
    // flush the answer while holding the socket's lock.
    const std::string payload(64 * 1024, 'p');
    auto req = Msg<TestNetReq>([&](TestNetReq& r) {
        r.set_id(peer.Addr());
        r.set_data(payload);
        // The first request carries the digest of other data; the same message is sent again below
        // with the right one.
        r.set_hash(Getsha256hash("other"));
        r.set_time(42);
    });
    ASSERT_EQ(HandleNetTestReq(req, peer.conn.from), 0);
    req->set_hash(Getsha256hash(payload));
    ASSERT_EQ(HandleNetTestReq(req, peer.conn.from), 0);
    auto answers = peer.Sent<TestNetAck>();
    ASSERT_EQ(answers.size(), 2u);
    // A mismatch is still answered and the handler still returns 0. The sender learns of it from
    // the data "-1" and the empty digest.
    EXPECT_EQ(answers[0].data(), "-1");
    EXPECT_EQ(answers[0].hash(), "");
    EXPECT_EQ(answers[1].data(), payload);
    EXPECT_EQ(answers[1].hash(), Getsha256hash(payload));
    EXPECT_EQ(answers[1].time(), 42u);
    // The answer is the size of the data once, not of two copies.
    EXPECT_LT(answers[1].ByteSizeLong(), payload.size() + 256);
    // All frames on this connection together, the "-1" answer included, stay near 65536 bytes; a
    // second copy of the data would take them past 131072.
    EXPECT_LT(peer.conn.Sent().size(), payload.size() + 1024);
}

// Type 0 prints the data and type 1 writes it to a file in the working directory. Both need a
// known peer.
TEST_F(PeerServices, PrintMessagesOnlyFromPeersCappedAndCleaned)
{
    Peer peer("198.51.100.124", 51024);
    Connection stranger("198.51.100.125", 51025);
    auto print = [](int type, const std::string& data) {
        return Msg<PrintMsgReq>([&](PrintMsgReq& r) {
            r.set_type(type);
            r.set_data(data);
        });
    };
    EXPECT_EQ(HandlePrintMsgReq(print(1, "from nobody"), stranger.from), -1);
    // The refusal must come before the file is touched. This relies on no such file being left in
    // the working directory by an earlier run.
    EXPECT_FALSE(fs::exists("bigdata.txt"));
    EXPECT_EQ(HandlePrintMsgReq(print(0, std::string(kMaxPrintDataBytes + 1, 'a')), peer.conn.from), -2);

    testing::internal::CaptureStdout();
    EXPECT_EQ(HandlePrintMsgReq(print(0, "ab\x07\r\ncd"), peer.conn.from), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The bell, carriage return and line feed are removed, so the two halves join to "abcd" and
    // the line ends with the printer's own newline.
    EXPECT_NE(printed.find(" times data:abcd\n"), std::string::npos) << printed;

    testing::internal::CaptureStdout();
    EXPECT_EQ(HandlePrintMsgReq(print(1, "first, longer"), peer.conn.from), 0);
    // The second text is shorter on purpose: without truncation the file would read "second
    // longer".
    EXPECT_EQ(HandlePrintMsgReq(print(1, "second"), peer.conn.from), 0);
    testing::internal::GetCapturedStdout();
    std::ifstream file("bigdata.txt");
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "second");
    fs::remove("bigdata.txt");
}

// A block at height 10 whose first signature is `signer`'s over it, under the key of
// `builder`; `forgedHash`, when given, replaces its hash after signing, and the
// signature is then made over the forged block, as a forger would.
std::string BlockBy(Account& builder, const std::string& memo, Account* signer = nullptr,
                    const std::string& forgedHash = "")
{
    CBlock block;
    block.set_height(10);
    block.set_data(memo);
    // The hash is computed over height and data, before any signature is added, so it has to be
    // set before signing.
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    if (!forgedHash.empty()) block.set_hash(forgedHash);
    std::string signature;
    EXPECT_TRUE((signer ? *signer : builder).Sign(CalcBlockSignText(block), signature));
    CSign* sign = block.add_sign();
    // The key is the builder's even if someone else signed, which yields a block that claims a
    // builder who did not sign it.
    sign->set_pub(builder.GetPubStr());
    sign->set_sign(signature);
    return block.SerializeAsString();
}

// A type 1 block is passed on to the window peer if it comes from its builder, its hash fits its
// content and its first signature is the builder's. It goes on as type 2 and a single time.
TEST_F(PeerServices, RelayOnlyWhatTheBuilderSignedAndOncePerBlock)
{
    Peer builder("198.51.100.130", 51030);
    Peer other("198.51.100.131", 51031);
    Peer window("198.51.100.132", 51032);
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    // Nine first receivers: this node, the window peer and seven unknown ones; every
    // address is known, so the window covers the whole ring.
    std::vector<std::string> cast = {self, window.Addr()};
    for (int i = 0; i < 7; ++i)
    {
        // These records have no connection; they fill the receiver list so that the window peer is
        // the one place where relayed copies can be read.
        cast.push_back("cast" + std::to_string(i));
        Node node(cast.back());
        MagicSingleton<PeerNode>::GetInstance()->AddOrUpdate(node);
    }
    auto msg = [&](const std::string& raw, int type) {
        return Msg<BuildBlockBroadcastMsg>([&](BuildBlockBroadcastMsg& m) {
            m.set_version(kNodeVersion);
            m.set_blockraw(raw);
            m.set_type(type);
            for (const auto& a : cast) m.add_castaddrs(a);
        });
    };
    // Relaying runs on other threads, so this polls for up to 2 seconds until `want` copies are
    // there, then waits another 50 ms to catch surplus ones. With 0 it skips the polling and just
    // gives an unwanted copy time to appear.
    auto relayed = [&](size_t want) {
        for (int i = 0; i < 200 && window.Sent<BuildBlockBroadcastMsg>().size() < want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return window.Sent<BuildBlockBroadcastMsg>().size();
    };
    const std::string block = BlockBy(builder.account, "b1");
    CBlock unsignedBlock;
    ASSERT_TRUE(unsignedBlock.ParseFromString(block));
    unsignedBlock.clear_sign();
    struct Refused
    {
        const char* what;
        std::string raw;
        const Peer& from;
        int code;
    };
    // In the forged case the signature is valid over the forged hash, so recomputing the hash is
    // what catches it, hence -5. A missing signature gives the same -6 as one made with the wrong
    // key.
    const Refused refused[] = {
        {"sent by another than the builder", block, other, -1},
        {"first signature made by another key", BlockBy(builder.account, "b2", &other.account), builder, -6},
        {"hash field forged, signed over the forgery", BlockBy(builder.account, "b4", nullptr, std::string(64, 'f')),
         builder, -5},
        {"no signature", unsignedBlock.SerializeAsString(), builder, -6},
    };
    for (const auto& r : refused)
    {
        EXPECT_EQ(HandleBroadcastMsg(msg(r.raw, 1), r.from.conn.from), r.code) << r.what;
    }
    // The builder's signature taken from another of its blocks does not carry over.
    CBlock swapped;
    ASSERT_TRUE(swapped.ParseFromString(BlockBy(builder.account, "b5")));
    CBlock donor;
    ASSERT_TRUE(donor.ParseFromString(block));
    *swapped.mutable_sign(0) = donor.sign(0);
    // Key and hash are both right here; the signature alone belongs to block b1 instead of b5.
    EXPECT_EQ(HandleBroadcastMsg(msg(swapped.SerializeAsString(), 1), builder.conn.from), -6);
    EXPECT_EQ(relayed(0), 0u);

    EXPECT_EQ(HandleBroadcastMsg(msg(block, 2), builder.conn.from), 0);  // type 2 is never relayed
    // nor read: the acceptance checks every copy on its own
    EXPECT_EQ(HandleBroadcastMsg(msg("not a block", 2), builder.conn.from), 0);
    EXPECT_EQ(relayed(0), 0u);
    EXPECT_EQ(HandleBroadcastMsg(msg(block, 1), builder.conn.from), 0);
    EXPECT_EQ(relayed(1), 1u);
    // The copy goes out as type 2, which receivers do not relay, so a block makes one hop and does
    // not circulate.
    EXPECT_EQ(window.Sent<BuildBlockBroadcastMsg>()[0].type(), 2);
    // This node, the window peer and seven more make nine: the receiver list is handed on
    // unchanged.
    EXPECT_EQ(window.Sent<BuildBlockBroadcastMsg>()[0].castaddrs_size(), 9);
    EXPECT_EQ(window.Sent<BuildBlockBroadcastMsg>()[0].blockraw(), block);
    EXPECT_EQ(HandleBroadcastMsg(msg(block, 1), builder.conn.from), 0);  // the same block again
    // Asks for 2 so that the polling runs to its end; the count staying at 1 shows that the repeat
    // was accepted but not relayed.
    EXPECT_EQ(relayed(2), 1u);
    for (int i = 0; i < 7; ++i) MagicSingleton<PeerNode>::GetInstance()->DeleteNode("cast" + std::to_string(i));
}

// A place is reserved before a send is queued and released once it has run, so a slow peer can
// hold up no more than its own bound of blocks.
TEST_F(PeerServices, BlockSendsQueuedPerPeerAreBounded)
{
    net_com::BlockSendQueue queue(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.TryReserve("slow"));
    EXPECT_FALSE(queue.TryReserve("slow"));
    // The bound is per peer: a full queue for "slow" does not hold back "fast".
    EXPECT_TRUE(queue.TryReserve("fast"));
    queue.Release("slow");
    EXPECT_EQ(queue.Pending("slow"), 2u);
    EXPECT_TRUE(queue.TryReserve("slow"));
    queue.Release("nobody");  // nothing to release: no underflow
    EXPECT_EQ(queue.Pending("nobody"), 0u);

    // The process-wide queue refuses a peer that already has its bound of sends queued.
    auto& sends = net_com::BlockSends();
    const std::string stuck = "stuck-peer";
    for (size_t i = 0; i < net_com::kMaxQueuedBlockSendsPerPeer; ++i) ASSERT_TRUE(sends.TryReserve(stuck));
    EXPECT_FALSE(net_com::SendMessageTask(stuck, std::make_shared<const std::string>("block")));
    // The refused send must not have taken a place, or each refusal would push the count further
    // past the bound.
    EXPECT_EQ(sends.Pending(stuck), net_com::kMaxQueuedBlockSendsPerPeer);
    // The places were reserved by hand with no send behind them, so they have to be given back by
    // hand too.
    for (size_t i = 0; i < net_com::kMaxQueuedBlockSendsPerPeer; ++i) sends.Release(stuck);
    // Once run (here: not sent, the peer is unknown), a queued send frees its place.
    EXPECT_TRUE(net_com::SendMessageTask(stuck, std::make_shared<const std::string>("block")));
    // The queued send runs on another thread; this waits for up to one second for its place to be
    // freed.
    for (int i = 0; i < 200 && sends.Pending(stuck) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sends.Pending(stuck), 0u);
}

}  // namespace

namespace
{
// The 7 units of change go to an ordinary address and must not count as stake. With a stake of the
// threshold minus 1, adding them would wrongly reach the threshold.
std::string StakeTx(int64_t staked)
{
    CTransaction tx;
    CTxOutput* change = tx.mutable_utxo()->add_vout();
    change->set_addr("someone");
    change->set_value(7);
    CTxOutput* stake = tx.mutable_utxo()->add_vout();
    stake->set_addr(global::ca::kVirtualStakeAddr);
    stake->set_value(staked);
    return tx.SerializeAsString();
}

// Splits counted addresses into the stake and unstake lists by the stake found in the database.
// The first part relies on no other test of the suite having stored a chain top, since they share
// one database.
TEST_F(QueryServices, SplitByStakeAtTheThresholdAndOnlyWithAReadableTop)
{
    UnregisterNode lists;
    const std::map<std::string, int> counts = {{"at", 3}, {"below", 2}, {"none", 1}, {"both", 4}};
    lists.splitAndInsertData(counts);  // no chain top stored yet
    // Without a readable top the threshold cannot be chosen, so no snapshot is inserted, not even
    // an empty one.
    EXPECT_EQ(lists.SnapshotCounts(), (std::pair<size_t, size_t>{0, 0}));

    constexpr int64_t kThreshold = static_cast<int64_t>(UnregisterNode::kGenesisStakeListThreshold);
    {
        DBReadWriter writer;
        // Top 0 selects the genesis threshold, which the stakes below are built around.
        ASSERT_EQ(writer.SetBlockTop(0), DB_SUCCESS);
        // "both" gets two separate stakes, one at the threshold and one a unit below it; "none"
        // gets no stake at all.
        const std::pair<const char*, int64_t> stakes[] = {
            {"at", kThreshold}, {"below", kThreshold - 1}, {"both", kThreshold}, {"both", kThreshold - 1}};
        int i = 0;
        for (const auto& [addr, value] : stakes)
        {
            const std::string hash = "stake-" + std::to_string(i++);
            ASSERT_EQ(writer.SetTransactionByHash(hash, StakeTx(value)), DB_SUCCESS);
            ASSERT_EQ(writer.SetStakeAddressUtxo(addr, hash), DB_SUCCESS);
        }
        // Committed, and the writer closed with the block, before the second split reads the
        // stakes.
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    lists.splitAndInsertData(counts);
    std::map<std::string, int> stake;
    lists.GetConsensusStakeNodelist(stake);
    EXPECT_EQ(stake, (std::map<std::string, int>{{"at", 3}, {"both", 4}}));
    std::map<std::string, int> all;
    lists.GetConsensusNodelist(all);
    // The merged reading equals the input, so the split loses no address and changes no count,
    // including the one without a stake.
    EXPECT_EQ(all, counts);  // below, none and both also in the unstake list
}
}  // namespace
