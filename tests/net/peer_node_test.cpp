/*
 * Tests the peer map: how records are added, replaced, listed and removed, and what happens to the
 * socket a record names. Most tests use the fixture's own PeerNode, while those for static
 * functions go through the shared instance. Sockets are real where closing matters and plain
 * numbers where only the lookup does. Closing a connection touches three things, the descriptor,
 * its buffer in the shared BufferCrol and the records holding its number, so the removal tests
 * register a buffer under the record's public address and port before they start.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/config.h"
#include "net/buffer_crol.h"
#include "net/net_callback.h"
#include "net/peer_node.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{

bool IsOpen(int fd)
{
    // F_GETFD fails for a number that is not open. The answer is about the number only: once it is
    // reused for another socket, it counts as open again.
    return fcntl(fd, F_GETFD) != -1;
}

// A connected pair of local sockets; the test owns both ends until it hands one over.
struct SocketPair
{
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair()
    {
        // An end that the code under test has already closed is skipped.
        for (int fd : fds)
            if (fd > 0 && IsOpen(fd)) close(fd);
    }
    int fds[2] = {-1, -1};
};

// The `port` argument is the public port, which together with the public address forms the key of
// the connection's buffer. With the default fd of -1 the record counts as not connected.
Node MakeNode(const std::string& address, int fd = -1, uint16_t port = 41516)
{
    Node node(address);
    node.publicIp = inet_addr("127.0.0.1");
    node.publicPort = port;
    node.listenPort = 41516;
    node.fd = fd;
    return node;
}

// Each test gets an empty `_peers`, but the callbacks, the buffers and the configuration belong to
// the process and carry over from test to test.
class PeerNodeTest : public ::testing::Test
{
protected:
    // The name and logo checks come from the configuration, which reads and writes
    // "config.json" in the working directory: build it once in a directory of its own.
    static void SetUpTestSuite()
    {
        const auto old = std::filesystem::current_path();
        // mkdtemp writes the final name over the X characters, so it needs a modifiable string,
        // and `tmpl` holds the real path afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zor_peer_node_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        _configDir = tmpl;
        std::filesystem::current_path(_configDir);
        testing::internal::CaptureStdout();
        MagicSingleton<Config>::GetInstance();
        testing::internal::GetCapturedStdout();
        // The configuration object lives on after the directory is left. A test that makes it
        // write its file again has to change back into `_configDir` first.
        std::filesystem::current_path(old);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(_configDir); }
    static inline std::filesystem::path _configDir;

    void TearDown() override
    {
        // A height callback that reports failure makes Add and Update refuse records, so one left
        // installed would break the tests that follow.
        net_callback::chainHeightCallback = nullptr;
        net_callback::calculateChainHeightCallback = nullptr;
    }
    PeerNode _peers;
};

TEST(NodeRecord, DefaultsEqualityAndInfoLine)
{
    Node node;
    EXPECT_EQ(node.fd, -1);
    EXPECT_EQ(node.pulse, 3);
    EXPECT_EQ(node.connKind, kConnKindNone);
    EXPECT_FALSE(node.IsConnected());
    EXPECT_EQ(node.InfoStr(),
              "  ip(0.0.0.0)  port(0)  ip_l(0.0.0.0)  port_l(0)  kind(0)  fd(-1)  addr(0x)  pulse(3)"
              "  height( 0 )  name()  version()  logo()\n");

    Node a("aa");
    a.fd = 7;
    a.name = "x";
    Node b("aa");
    // The two records differ in fd and name and still compare equal, because they share an
    // address.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Node("bb"));

    Node full = MakeNode("ab12", 9);
    full.listenIp = inet_addr("10.1.2.3");
    full.connKind = kConnKindIncoming;
    full.pulse = 1;
    full.height = 42;
    full.name = "n1";
    full.version = "1_3.4.1_p";
    full.logo = "http://l";
    EXPECT_EQ(full.InfoStr(),
              "  ip(127.0.0.1)  port(41516)  ip_l(10.1.2.3)  port_l(41516)  kind(2)  fd(9)  addr(0xab12)  pulse(1)"
              "  height( 42 )  name(n1)  version(1_3.4.1_p)  logo(http://l)\n");
    full.ResetHeart();
    EXPECT_EQ(full.pulse, 3);
    // No socket was opened for number 9 here: being connected is judged by the stored number.
    EXPECT_TRUE(full.IsConnected());
}

TEST_F(PeerNodeTest, AddRefusesEmptyDuplicateAndUnknownHeight)
{
    EXPECT_FALSE(_peers.Add(Node()));
    struct BadRecord { std::string name; std::string logo; };
    const BadRecord refused[] = {
        {std::string(46, 'n'), ""},           // name longer than 45 bytes
        {"bad name!", ""},                    // name outside the allowed characters
        {"", std::string(513, 'l')},          // logo longer than 512 bytes
    };
    // The bad records all use address "a0". The empty map afterwards, and the later success of
    // "a0" with a name of exactly 45 bytes, show that a refusal leaves nothing behind.
    for (const auto& bad : refused)
    {
        Node node = MakeNode("a0");
        node.name = bad.name;
        node.logo = bad.logo;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(_peers.Add(node)) << bad.name << bad.logo;
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(_peers.GetNodelistSize(), 0u);
    Node fortyFive = MakeNode("a0");
    fortyFive.name = std::string(45, 'n');
    EXPECT_TRUE(_peers.Add(fortyFive));

    Node first = MakeNode("a1");
    first.name = "first";
    ASSERT_TRUE(_peers.Add(first));
    Node second = MakeNode("a1");
    second.name = "second";
    // Add keeps the first record for an address. Replacing it takes Update or AddOrUpdate.
    EXPECT_FALSE(_peers.Add(second));
    Node stored;
    ASSERT_TRUE(_peers.FindNode("a1", stored));
    EXPECT_EQ(stored.name, "first");

    // Until now no callback was set and Add worked, so a missing callback is no obstacle, but one
    // that answers false is. Update is refused as well, although "a1" is in the map.
    net_callback::calculateChainHeightCallback = [](uint64_t&) { return false; };
    EXPECT_FALSE(_peers.Add(MakeNode("a2")));
    EXPECT_FALSE(_peers.Update(second));
    EXPECT_EQ(_peers.GetNodelistSize(), 2u);
    net_callback::calculateChainHeightCallback = [](uint64_t& h) { h = 5; return true; };
    EXPECT_TRUE(_peers.Add(MakeNode("a2")));
}

TEST_F(PeerNodeTest, UpdateReplacesKnownOnlyAndAddOrUpdateAlwaysStores)
{
    // Update on an unknown address fails and must not create the record as a side effect.
    EXPECT_FALSE(_peers.Update(MakeNode("u1")));
    EXPECT_EQ(_peers.GetNodelistSize(), 0u);

    ASSERT_TRUE(_peers.Add(MakeNode("u1")));
    Node changed = MakeNode("u1");
    changed.height = 77;
    EXPECT_TRUE(_peers.Update(changed));
    Node stored;
    ASSERT_TRUE(_peers.FindNode("u1", stored));
    EXPECT_EQ(stored.height, 77u);

    Node other = MakeNode("u2");
    other.height = 3;
    EXPECT_TRUE(_peers.AddOrUpdate(other));
    other.height = 4;
    // The first call inserted the record with height 3; the second finds it there and replaces it
    // with height 4.
    EXPECT_TRUE(_peers.AddOrUpdate(other));
    ASSERT_TRUE(_peers.FindNode("u2", stored));
    EXPECT_EQ(stored.height, 4u);
    EXPECT_FALSE(_peers.FindNode("nobody", stored));
}

TEST_F(PeerNodeTest, NodelistSelectsByTypeAndLiveness)
{
    SocketPair pair;
    ASSERT_TRUE(_peers.Add(MakeNode("c3")));
    ASSERT_TRUE(_peers.Add(MakeNode("a1", pair.fds[0])));
    ASSERT_TRUE(_peers.Add(MakeNode("b2")));

    std::vector<std::string> order;
    for (const Node& n : _peers.GetNodelist(kNodeTypeAll, false)) order.push_back(n.address);
    // The records went in as c3, a1, b2 and come back sorted by address.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b2", "c3"}));
    EXPECT_EQ(_peers.GetNodelist(kNodeTypeAny, false).size(), 3u);
    // A type value that is neither of the two named ones selects nothing, and the call does not
    // fail.
    EXPECT_TRUE(_peers.GetNodelist(NodeType(2), false).empty());

    // Only "a1" was given a socket, so it alone passes the liveness filter.
    const auto alive = _peers.GetNodelist(kNodeTypeAll, true);
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive[0].address, "a1");

    // This overload adds to the caller's map: listed addresses arrive marked false, and the
    // unrelated entry "zz" keeps its true.
    std::map<std::string, bool> marks{{"zz", true}};
    _peers.GetNodelist(marks, kNodeTypeAll, false);
    EXPECT_EQ(marks, (std::map<std::string, bool>{{"a1", false}, {"b2", false}, {"c3", false}, {"zz", true}}));
}

TEST_F(PeerNodeTest, ConnectNodeRefusesHeldSocketAndKnownAddress)
{
    // A record that already holds a socket number is turned away with -1, so a caller cannot
    // overwrite a connection it still owns.
    Node connected = MakeNode("k1", 12);
    EXPECT_EQ(_peers.ConnectNode(connected), -1);

    ASSERT_TRUE(_peers.Add(MakeNode("k2")));
    Node known = MakeNode("k2");
    // An address already in the map gives -3, and the caller's record is left without a socket.
    EXPECT_EQ(_peers.ConnectNode(known), -3);
    EXPECT_EQ(known.fd, -1);
}

// A loopback listener on a port the system chooses.
struct Listener
{
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Nothing ever calls accept. The backlog is enough for the kernel to complete a connection
        // made to this port.
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

TEST_F(PeerNodeTest, ConnectNodeOpensALoopbackConnection)
{
    Listener listener;
    Node seed = MakeNode("");  // seed records carry no address
    // listenPort is the port to dial. publicPort starts at 0 to show that ConnectNode fills it in,
    // with the local port the system gave the new socket.
    seed.listenPort = listener.port;
    seed.publicPort = 0;
    ASSERT_EQ(_peers.ConnectNode(seed), 0);
    ASSERT_GT(seed.fd, 0);
    EXPECT_EQ(seed.connKind, kConnKindOutgoing);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(seed.fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(seed.publicPort, ntohs(local.sin_port));
    EXPECT_EQ(_peers.GetNodelistSize(), 0u);  // the caller's copy holds the socket
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    // The buffer is registered under the dialled address and that local port, so both fields must
    // stay unchanged until the disconnect.
    EXPECT_TRUE(buffers->IsExists(seed.publicIp, static_cast<uint16_t>(seed.publicPort)));

    // The record was never put in the map, so disconnecting has to work from the passed copy
    // alone.
    EXPECT_EQ(_peers.DisconnectNode(seed), 0);
    EXPECT_FALSE(IsOpen(seed.fd));
    EXPECT_FALSE(buffers->IsExists(seed.publicIp, static_cast<uint16_t>(seed.publicPort)));
}

TEST_F(PeerNodeTest, ConnectNodeToAClosedPortAnswersMinusTwo)
{
    uint16_t port = 0;
    {
        // The listener closes at the end of this block. That leaves a port number which was valid
        // a moment ago and on which nobody listens now.
        Listener gone;
        port = gone.port;
    }
    Node peer = MakeNode("p9");
    peer.listenPort = port;
    EXPECT_EQ(_peers.ConnectNode(peer), -2);
    EXPECT_EQ(peer.fd, -1);
}

TEST_F(PeerNodeTest, DeleteByFdErasesTheRecordAndClosesTheSocket)
{
    SocketPair pair;
    const int fd = pair.fds[0];
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const Node d1 = MakeNode("d1", fd, 50001);
    // The buffer uses the same address and port as the record, so the last check can tell that
    // both went together.
    ASSERT_TRUE(buffers->AddBuffer(d1.publicIp, 50001, fd));
    ASSERT_TRUE(_peers.Add(d1));
    ASSERT_TRUE(_peers.Add(MakeNode("d2")));
    _peers.DeleteByFd(fd);
    Node out;
    EXPECT_FALSE(_peers.FindNode("d1", out));
    // "d2" has no socket and must survive, since only records holding the deleted number may go.
    EXPECT_TRUE(_peers.FindNode("d2", out));
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_FALSE(buffers->IsExists(d1.publicIp, 50001));
}

TEST_F(PeerNodeTest, DeleteByFdOfAnUnheldSocketStillClosesIt)
{
    SocketPair pair;
    const int fd = pair.fds[1];
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const uint32_t ip = inet_addr("127.0.0.2");
    // No record in the map has this address, port or socket. The buffer can therefore be found
    // only through the descriptor itself.
    ASSERT_TRUE(buffers->AddBuffer(ip, 50002, fd));
    ASSERT_TRUE(_peers.Add(MakeNode("e1")));
    _peers.DeleteByFd(fd);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_FALSE(buffers->IsExists(ip, 50002));
    EXPECT_EQ(_peers.GetNodelistSize(), 1u);
}

TEST_F(PeerNodeTest, DeleteNodeClosesAndErasesAndIgnoresUnknown)
{
    SocketPair pair;
    const int fd = pair.fds[0];
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const Node f1 = MakeNode("f1", fd, 50003);
    ASSERT_TRUE(buffers->AddBuffer(f1.publicIp, 50003, fd));
    ASSERT_TRUE(_peers.Add(f1));
    // An unknown address is ignored: the map size, the socket and the buffer are checked to be as
    // before.
    _peers.DeleteNode("nobody");
    EXPECT_EQ(_peers.GetNodelistSize(), 1u);
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_TRUE(buffers->IsExists(f1.publicIp, 50003));
    // Unlike a disconnect, which keeps the record, this removes the record, the descriptor and the
    // buffer in one call.
    _peers.DeleteNode("f1");
    EXPECT_EQ(_peers.GetNodelistSize(), 0u);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_FALSE(buffers->IsExists(f1.publicIp, 50003));
}

// A socket closed by CloseFd or DisconnectNode leaves its record in the map; the number
// must not keep naming that peer once the system hands it to a new connection.
TEST_F(PeerNodeTest, ClosedSocketNumberIsClearedFromEveryRecord)
{
    // The ways to close a socket without deleting its peer: by number, by record, and by address,
    // port and number. Each has to leave the same state behind.
    enum class Close { kCloseFd, kDisconnectRecord, kDisconnectKey };
    uint16_t port = 50010;
    for (Close how : {Close::kCloseFd, Close::kDisconnectRecord, Close::kDisconnectKey})
    {
        PeerNode peers;
        SocketPair first;
        const int fd = first.fds[0];
        // The rounds use ports 50011, 50012 and 50013, so a buffer left over from one round cannot
        // satisfy or disturb the next.
        ++port;
        auto buffers = MagicSingleton<BufferCrol>::GetInstance();
        ASSERT_TRUE(buffers->AddBuffer(inet_addr("127.0.0.1"), port, fd));
        ASSERT_TRUE(peers.Add(MakeNode("g1", fd, port)));
        // With two records on one number, clearing just the first match would leave "g2" pointing
        // at whatever connection gets the number next.
        ASSERT_TRUE(peers.AddOrUpdate(MakeNode("g2", fd)));  // a stale copy on the same number

        Node held;
        ASSERT_TRUE(peers.FindNode("g1", held));
        switch (how)
        {
            case Close::kCloseFd: peers.CloseFd(fd); break;
            case Close::kDisconnectRecord: EXPECT_EQ(peers.DisconnectNode(held), 0); break;
            case Close::kDisconnectKey:
                EXPECT_EQ(peers.DisconnectNode(held.publicIp, static_cast<uint16_t>(held.publicPort), fd), 0);
                break;
        }
        EXPECT_FALSE(IsOpen(fd));
        EXPECT_FALSE(buffers->IsExists(inet_addr("127.0.0.1"), port));

        Node g1, g2;
        ASSERT_TRUE(peers.FindNode("g1", g1));
        ASSERT_TRUE(peers.FindNode("g2", g2));
        EXPECT_EQ(g1.fd, -1);
        EXPECT_EQ(g2.fd, -1);

        // The lowest free number is the one just closed: a new connection gets it.
        const int reused = dup(first.fds[1]);
        // The check below proves something only if the number really was reused, so the test stops
        // here if it was not.
        ASSERT_EQ(reused, fd);
        Node byFd;
        // The number is open again but belongs to a new connection, so no old peer may be found
        // under it.
        EXPECT_FALSE(peers.FindNodeByFd(reused, byFd));
        close(reused);
    }
}

TEST_F(PeerNodeTest, DisconnectWithoutSocketAnswersMinusOne)
{
    EXPECT_EQ(_peers.DisconnectNode(MakeNode("h1")), -1);
    // Socket number 0 is treated like -1, as no connection at all.
    EXPECT_EQ(_peers.DisconnectNode(inet_addr("127.0.0.1"), 1, 0), -1);
}

TEST_F(PeerNodeTest, FindNodeByFdIgnoresRecordsWithoutSocket)
{
    ASSERT_TRUE(_peers.Add(MakeNode("i1")));
    ASSERT_TRUE(_peers.Add(MakeNode("i2", 50)));
    ASSERT_TRUE(_peers.Add(MakeNode("i3", 50)));
    Node out;
    // "i1" stores -1, so a plain comparison would match it. Values that mean "no socket" have to
    // be rejected before the search.
    EXPECT_FALSE(_peers.FindNodeByFd(-1, out));
    EXPECT_FALSE(_peers.FindNodeByFd(0, out));
    ASSERT_TRUE(_peers.FindNodeByFd(50, out));
    // Both "i2" and "i3" hold 50, and the lower address is the one returned.
    EXPECT_EQ(out.address, "i2");
}

TEST_F(PeerNodeTest, VerifyNodeIdBindsTheSenderToItsConnection)
{
    // The function checked here is static and looks in the shared instance, so a record in
    // `_peers` would not be seen.
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    ASSERT_TRUE(peers->AddOrUpdate(MakeNode("v1", 61)));
    EXPECT_TRUE(PeerNode::PeerNodeVerifyNodeId(61, "v1"));
    // Both parts have to match: socket 61 belongs to "v1" and not "v2", and no record holds socket
    // 62.
    EXPECT_FALSE(PeerNode::PeerNodeVerifyNodeId(61, "v2"));
    EXPECT_FALSE(PeerNode::PeerNodeVerifyNodeId(62, "v1"));
    MagicSingleton<PeerNode>::DesInstance();
}

TEST_F(PeerNodeTest, UpdateAddressReKeysOnItsOpenConnection)
{
    const std::string oldKey = "old-public-key";
    const std::string newKey = "new-public-key";
    // A peer's address is derived from its public key, so a new key means a new address and the
    // record has to move to another place in the map.
    const std::string oldAddr = GenerateAddr(oldKey);
    const std::string newAddr = GenerateAddr(newKey);
    SocketPair pair;
    const int fd = pair.fds[0];
    Node peer = MakeNode(oldAddr, fd);
    peer.identity = oldKey;
    peer.name = "kept";
    ASSERT_TRUE(_peers.Add(peer));

    // An empty key on either side gives -1 and an unknown old key gives -2. The checks that follow
    // show that these failures leave the record and its socket alone.
    EXPECT_EQ(_peers.UpdateAddress(oldKey, ""), -1);
    EXPECT_EQ(_peers.UpdateAddress("", newKey), -1);
    EXPECT_EQ(_peers.UpdateAddress("unknown-key", newKey), -2);
    Node out;
    ASSERT_TRUE(_peers.FindNode(oldAddr, out));
    EXPECT_EQ(out.fd, fd);
    EXPECT_TRUE(IsOpen(fd));

    // The move must not go through a path that closes the socket, because the peer goes on using
    // this connection. Only the address and the identity change; the name and the fd are carried
    // over.
    EXPECT_EQ(_peers.UpdateAddress(oldKey, newKey), 0);
    EXPECT_FALSE(_peers.FindNode(oldAddr, out));
    ASSERT_TRUE(_peers.FindNode(newAddr, out));
    EXPECT_EQ(out.identity, newKey);
    EXPECT_EQ(out.name, "kept");
    // The peer stays reachable on the connection it re-keyed on, under its new id only.
    EXPECT_EQ(out.fd, fd);
    EXPECT_TRUE(IsOpen(fd));
    Node byFd;
    ASSERT_TRUE(_peers.FindNodeByFd(fd, byFd));
    EXPECT_EQ(byFd.address, newAddr);
}

TEST_F(PeerNodeTest, UpdateAddressOntoAKnownAddressIsRefusedAfterTheDelete)
{
    const std::string oldAddr = GenerateAddr("k-old");
    const std::string newAddr = GenerateAddr("k-new");
    ASSERT_TRUE(_peers.Add(MakeNode(oldAddr)));
    ASSERT_TRUE(_peers.Add(MakeNode(newAddr)));
    // Here failure does change the map. The old record is gone by the time the new address turns
    // out to be taken, so after -3 a caller cannot count on finding the peer under its old
    // address.
    EXPECT_EQ(_peers.UpdateAddress("k-old", "k-new"), -3);
    Node out;
    EXPECT_FALSE(_peers.FindNode(oldAddr, out));
    EXPECT_TRUE(_peers.FindNode(newAddr, out));
}

TEST_F(PeerNodeTest, SeedRefreshReadsTheNodeMap)
{
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    Node peer = MakeNode("s1");
    peer.publicIp = inet_addr("10.20.30.40");
    ASSERT_TRUE(peers->Add(peer));
    // Has to run before GetAllServerAddress below, which picks up the peer's public address from
    // the node map and writes it to the file.
    PeerNode::ServeSeedListRefresh();

    const auto old = std::filesystem::current_path();
    // The configuration file is named relative to the working directory, so both the write and the
    // read have to happen inside `_configDir`.
    std::filesystem::current_path(_configDir);
    MagicSingleton<Config>::GetInstance()->GetAllServerAddress();
    std::ifstream in("config.json");
    const auto doc = nlohmann::json::parse(in);
    std::filesystem::current_path(old);
    // The configuration outlives this test, so its node source is removed before the shared node
    // map is given up.
    Config::SetNodelistSource(nullptr);
    MagicSingleton<PeerNode>::DesInstance();

    const auto& servers = doc.at("server");
    EXPECT_NE(std::find(servers.begin(), servers.end(), "10.20.30.40"), servers.end()) << servers.dump();
}

TEST_F(PeerNodeTest, NodelistInfoLayout)
{
    const std::string dashes(108, '-');
    // With no nodes the two dashed lines follow each other directly. InfoStr ends in its own line
    // break, which is why none is added after a record in the second case.
    EXPECT_EQ(_peers.NodelistInfo({}), "\n" + dashes + "\n" + dashes + "\nPeerNode size is: 0\n");
    const Node one = MakeNode("j1");
    EXPECT_EQ(_peers.NodelistInfo({one}),
              "\n" + dashes + "\n" + one.InfoStr() + dashes + "\nPeerNode size is: 1\n");
}

TEST_F(PeerNodeTest, SelfRecordSettersAndHeight)
{
    _peers.SetSelfId("self");
    _peers.SetSelfIdentity("key");
    _peers.SetSelfName("name");
    _peers.SetSelfLogo("logo");
    _peers.SetSelfVer("1_3.4.1_p");
    // The two addresses differ, as do the two ports, so a setter that wrote to the wrong field
    // would be noticed.
    _peers.SetSelfIpListen(inet_addr("10.0.0.1"));
    _peers.SetSelfIpPublic(inet_addr("10.0.0.2"));
    _peers.SetSelfPortListen(41516);
    _peers.SetSelfPortPublic(41517);
    const Node self = _peers.GetSelfNode();
    EXPECT_EQ(_peers.GetSelfId(), "self");
    EXPECT_EQ(_peers.GetAddress(), "self");
    EXPECT_EQ(self.identity, "key");
    EXPECT_EQ(self.name, "name");
    EXPECT_EQ(self.logo, "logo");
    EXPECT_EQ(self.version, "1_3.4.1_p");
    EXPECT_EQ(self.listenIp, inet_addr("10.0.0.1"));
    EXPECT_EQ(self.publicIp, inet_addr("10.0.0.2"));
    EXPECT_EQ(self.listenPort, 41516u);
    EXPECT_EQ(self.publicPort, 41517u);
    // The identity was set to "key" above and this is still empty, so the two are separate values.
    EXPECT_TRUE(_peers.GetSelfPub().empty());
    EXPECT_EQ(_peers.GetNodelistSize(), 0u);  // the own record is not in the map

    EXPECT_EQ(_peers.SetSelfHeight(), 0);  // no callback: nothing changes
    EXPECT_EQ(_peers.GetSelfNode().height, 0u);
    net_callback::chainHeightCallback = [](uint32_t& h) { h = 120; return 0; };
    // Asking for the newest height calls the callback and stores its answer, so 120 is also what
    // the failure case below has to preserve.
    EXPECT_EQ(_peers.GetSelfChainHeightNewest(), 120u);
    // This callback writes 999 before it reports failure. The stored height must stay 120, so the
    // value may be taken over only when the callback returns 0.
    net_callback::chainHeightCallback = [](uint32_t& h) { h = 999; return -1; };
    EXPECT_EQ(_peers.SetSelfHeight(), -1);
    EXPECT_EQ(_peers.GetSelfNode().height, 120u);
}

}  // namespace
