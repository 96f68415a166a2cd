/*
 * Checks how a block spreads: how many peers get it first, which ones, and which neighbours each
 * of them relays to. The count and the choice are tested as plain functions of height, peers and
 * stake, then the whole fan-out runs on the process-wide node map, which the fixture fills and
 * empties. The relay tests need no network state, only rings of addresses in ascending order.
 * Where the choice can vary, the tests check size, order and uniqueness instead of exact
 * addresses.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "net/block_broadcast.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

#include "block.pb.h"

namespace
{

// Addresses that sort as their index: "a000", "a001", ...
std::string Addr(int i)
{
    char buf[8];
    // Zero padding keeps text order equal to index order up to 999; "a1000" would sort before
    // "a999".
    snprintf(buf, sizeof(buf), "a%03d", i);
    return buf;
}

std::vector<Node> Peers(int n)
{
    std::vector<Node> peers;
    for (int i = 0; i < n; ++i) peers.emplace_back(Addr(i));
    return peers;
}

TEST(BlockBroadcast, ReceiverCountTable)
{
    struct Case
    {
        uint64_t height;
        size_t peers;
        size_t staked;
        int expected;
    };
    // The unstaked-limited rows from 81 peers fit the largest whole number whose square is below
    // the peer count: 81 gives 8, 100 gives 9, 110 gives 10 and 1000 gives 31 (31 * 31 = 961).
    // Fewer staked peers than that lower the result to their number.
    const Case cases[] = {
        {200, 5, 0, 5},      // small network: everyone
        {200, 9, 0, 9},
        {200, 40, 0, 9},     // threshold
        {499, 1000, 0, 9},   // stake is not asked below 500
        {500, 40, 3, 3},     // staked peers only
        {500, 80, 60, 9},
        {800, 81, 60, 8},    // square-root rule from 81 peers
        {800, 100, 60, 9},
        {800, 100, 5, 5},
        {800, 110, 60, 10},
        {800, 1000, 60, 31},
        {800, 1000, 0, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(net_com::BroadcastReceiverCount(c.height, c.peers, c.staked), c.expected)
            << "height " << c.height << " peers " << c.peers << " staked " << c.staked;
    }
}

TEST(BlockBroadcast, FirstReceiversAreAscendingAndStakedFrom500)
{
    // Stands in for the stake lookup and fails the test if it is called at all. ADD_FAILURE does
    // not return, so the lambda can still answer a bool.
    auto never = [](const std::string&) -> bool {
        ADD_FAILURE() << "stake asked below height 500";
        return false;
    };
    const auto five = net_com::ChooseFirstReceivers(200, Peers(5), never);
    EXPECT_EQ(five, (std::vector<std::string>{Addr(0), Addr(1), Addr(2), Addr(3), Addr(4)}));

    const auto nine = net_com::ChooseFirstReceivers(200, Peers(40), never);
    EXPECT_EQ(nine.size(), 9U);
    EXPECT_TRUE(std::is_sorted(nine.begin(), nine.end()));
    // A set drops duplicates, so nine entries left means nine different peers.
    EXPECT_EQ(std::set<std::string>(nine.begin(), nine.end()).size(), 9U);

    // 100 peers, the even ones below 120 staked (60).
    auto evenStaked = [](const std::string& a) { return std::stoi(a.substr(1)) % 2 == 0; };
    const auto staked = net_com::ChooseFirstReceivers(800, Peers(100), evenStaked);
    ASSERT_EQ(staked.size(), 9U);
    for (const auto& a : staked) EXPECT_TRUE(evenStaked(a)) << a;
    EXPECT_TRUE(std::is_sorted(staked.begin(), staked.end()));

    // The letter is cut off and the rest read as decimal, so "a004" is 4. Five peers qualify,
    // fewer than the nine wanted, and all five are taken.
    auto fewStaked = [](const std::string& a) { return std::stoi(a.substr(1)) < 5; };
    EXPECT_EQ(net_com::ChooseFirstReceivers(800, Peers(100), fewStaked).size(), 5U);
    // Asking for more addresses than there are gives none, not the two available.
    EXPECT_TRUE(net_com::RandomAddresses({"a", "b"}, 3).empty());
}

// The fan-out against the process-wide node map. Connected peers hold descriptors of
// /dev/null, which DeleteNode closes again.
class BroadcastFanout : public ::testing::Test
{
protected:
    void AddPeers(int connected, int unconnected)
    {
        auto peers = MagicSingleton<PeerNode>::GetInstance();
        for (int i = 0; i < connected + unconnected; ++i)
        {
            Node node(Addr(i));
            // The lower indexes are the connected ones; the rest are known to the map but have no
            // socket.
            node.fd = i < connected ? open("/dev/null", O_RDONLY) : Node::kNoSocket;
            peers->AddOrUpdate(node);
            _added.push_back(node.address);
        }
    }
    void TearDown() override
    {
        // The map outlives the test, and peers left in it would shift the unconnected share in the
        // next one.
        for (const auto& a : _added) MagicSingleton<PeerNode>::GetInstance()->DeleteNode(a);
    }
    // The fan-out takes the height from the serialized block inside the message, so a block with
    // nothing but a height is enough.
    static std::string BlockAt(int64_t height)
    {
        CBlock block;
        block.set_height(height);
        return block.SerializeAsString();
    }
    std::vector<std::string> _added;
};

TEST_F(BroadcastFanout, RefusesEmptyMapAndTooManyUnconnected)
{
    BuildBlockBroadcastMsg msg;
    EXPECT_FALSE(net_com::BroadBroadcastMessage(msg));

    AddPeers(59, 21);  // 21 of 80 = 26.25 % unconnected
    msg.set_blockraw(BlockAt(200));
    EXPECT_FALSE(net_com::BroadBroadcastMessage(msg));
    // A refused broadcast leaves the message as it was: no receivers and the default type.
    EXPECT_EQ(msg.castaddrs_size(), 0);
    EXPECT_EQ(msg.type(), 0);
}

TEST_F(BroadcastFanout, QuarterUnconnectedStillBroadcasts)
{
    // 20 of 80 is still accepted while 21 of 80 is refused, so the limit itself is allowed.
    AddPeers(60, 20);  // exactly 25 %
    BuildBlockBroadcastMsg msg;
    msg.set_blockraw(BlockAt(200));
    ASSERT_TRUE(net_com::BroadBroadcastMessage(msg));
    EXPECT_EQ(msg.type(), 1);
    EXPECT_EQ(msg.castaddrs_size(), 9);
    EXPECT_TRUE(std::is_sorted(msg.castaddrs().begin(), msg.castaddrs().end()));
}

TEST_F(BroadcastFanout, NoReceiverChosenIsAFailure)
{
    // From height 500 only staked peers receive; no stake is stored for these.
    AddPeers(10, 0);
    BuildBlockBroadcastMsg msg;
    msg.set_blockraw(BlockAt(800));
    EXPECT_FALSE(net_com::BroadBroadcastMessage(msg));
    EXPECT_EQ(msg.castaddrs_size(), 0);
}

void FillRing(Cycliclist<std::string>& ring, const std::vector<std::string>& addrs)
{
    // The ring keeps the order of insertion, so callers pass the addresses ascending.
    for (const auto& a : addrs) ring.push_back(a);
}

// Both ends are included: Range(2, 18) has 17 addresses.
std::vector<std::string> Range(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(Addr(i));
    return out;
}

TEST(BlockRelay, WindowReachesFourthReceiverEachSideAndWraps)
{
    // First receivers: every second of 30 peers (a000, a002, ... a028).
    std::vector<std::string> receivers;
    for (int i = 0; i < 30; i += 2) receivers.push_back(Addr(i));
    Cycliclist<std::string> targets;
    FillRing(targets, receivers);
    Cycliclist<std::string> nodes;
    FillRing(nodes, Range(0, 29));

    // Middle: a010 relays from a002 to a018, itself left out.
    std::vector<std::string> window;
    // Among the receivers a010 has index 5. Four back is index 1, a002, and four ahead is index 9,
    // a018. The window takes all nodes between these, not just receivers: 17 less itself, 16 in
    // all.
    ASSERT_EQ(RelayWindow(targets, nodes, Addr(10), window), 0);
    std::vector<std::string> expected = Range(2, 18);
    expected.erase(std::find(expected.begin(), expected.end(), Addr(10)));
    EXPECT_EQ(window, expected);

    // Smallest: the window starts among the largest addresses and wraps.
    window.clear();
    // Four receivers back from index 0 wraps to index 11 of 15, a022; four ahead is a008. The
    // result follows the ring and not the sort order: a022 to a029, then a001 to a008.
    ASSERT_EQ(RelayWindow(targets, nodes, Addr(0), window), 0);
    expected = Range(22, 29);
    for (const auto& a : Range(1, 8)) expected.push_back(a);
    EXPECT_EQ(window, expected);
}

TEST(BlockRelay, RefusedWindows)
{
    Cycliclist<std::string> five;
    FillRing(five, Range(0, 4));
    Cycliclist<std::string> nodes;
    FillRing(nodes, Range(0, 29));
    std::vector<std::string> window;
    // Four receivers on each side plus the node itself take nine, so that no receiver is counted
    // on both sides.
    EXPECT_EQ(RelayWindow(five, nodes, Addr(2), window), -2);  // fewer than 9 receivers
    Cycliclist<std::string> nine;
    FillRing(nine, Range(0, 8));
    EXPECT_EQ(RelayWindow(nine, nodes, Addr(20), window), -1);  // not a receiver
    Cycliclist<std::string> partial;  // does not know a005, four after a001
    for (const auto& a : Range(0, 8))
        if (a != Addr(5)) partial.push_back(a);
    // The window of a001 should end at a005, and an end that is not in the node ring cannot be
    // located.
    EXPECT_EQ(RelayWindow(nine, partial, Addr(1), window), -1);
    Cycliclist<std::string> empty;
    EXPECT_EQ(RelayWindow(nine, empty, Addr(1), window), -1);
    // The same vector went through all four refusals, so none of them wrote a partial window.
    EXPECT_TRUE(window.empty());
}

}  // namespace
