#include "ca/sync_block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace
{
// `count` peers "peer00".."peerNN" at `height`; the first `qualified` of them qualify.
SyncNodeView MakeView(size_t count, uint32_t height, size_t qualified, uint64_t top, bool topReadable = true)
{
    std::vector<Node> peers;
    for (size_t i = 0; i < count; ++i)
    {
        Node node(fmt::format("peer{:02}", i));
        node.height = height;
        peers.push_back(node);
    }
    SyncNodeView view;
    view.peers = [peers] { return peers; };
    view.qualify = [qualified](const std::string& addr) {
        return std::stoul(addr.substr(4)) < qualified ? 0 : -1;
    };
    view.top = [top, topReadable](uint64_t& out) {
        out = top;
        return topReadable ? 0 : 1;  // the store status DB_ERROR
    };
    return view;
}
}  // namespace

TEST(SyncNodeChoice, OutcomesByChainAgeAndPeerCount)
{
    struct Case
    {
        const char* name;
        size_t peers;
        uint32_t peerHeight;
        size_t qualified;
        uint64_t top;
        uint32_t num;
        uint64_t baseline;
        int ret;
        size_t chosen;
    };
    const Case cases[] = {
        // A young chain counts every peer: 25 of 29 unqualified peers.
        {"young, all peers", 29, 0, 0, 0, 25, 0, 0, 25},
        // A num below 25 asks for 25.
        {"young, small num raised", 29, 0, 0, 0, 7, 0, 0, 25},
        // Only 10 peers: fewer than 80 % of 25.
        {"young, too few", 10, 0, 0, 0, 25, 0, -3, 0},
        // Peers below the baseline are never chosen.
        {"young, peers below baseline", 29, 3, 0, 3, 25, 4, -3, 0},
        // 20 peers are exactly 80 % of 25.
        {"young, exactly 80 percent", 20, 0, 0, 0, 25, 0, 0, 20},
        // An older chain with few qualified peers takes half of all peers, at least 25.
        {"old, few qualified", 30, 600, 10, 600, 25, 0, 0, 25},
        {"old, few qualified, many peers", 60, 600, 10, 600, 25, 0, 0, 30},
        {"old, few qualified and few peers", 20, 600, 10, 600, 25, 0, -2, 0},
        // From 800000 on, too few qualified peers refuses outright.
        {"strict height", 60, 900000, 10, 900000, 25, 0, -2, 0},
        // Enough qualified peers: drawn from them only.
        {"old, qualified draw", 40, 600, 30, 600, 25, 0, 0, 25},
        // The whole network: every peer of a young chain.
        {"whole network", 29, 0, 0, 0, kSyncWholeNetwork, 0, 0, 29},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> out;
        const int ret = SyncBlock::_GetSyncNodeBasic(c.num, c.baseline, {}, out,
                                                     MakeView(c.peers, c.peerHeight, c.qualified, c.top));
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(out.size(), c.chosen);
        EXPECT_EQ(std::set<std::string>(out.begin(), out.end()).size(), out.size());
        if (c.ret == 0 && std::string(c.name) == "old, qualified draw")
        {
            for (const auto& id : out)
            {
                EXPECT_LT(std::stoul(id.substr(4)), 30u) << id;
            }
        }
        if (c.ret == 0 && std::string(c.name).rfind("old, few", 0) != 0)
        {
            EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
        }
    }
}

TEST(SyncNodeChoice, UnreadableTopRefuses)
{
    std::vector<std::string> out;
    EXPECT_EQ(SyncBlock::_GetSyncNodeBasic(25, 0, {}, out, MakeView(29, 0, 0, 0, false)), -1);
    EXPECT_EQ(SyncBlock::GetSyncNodeSimplify(25, 0, {}, out, MakeView(29, 0, 0, 0, false)), -11);
    EXPECT_TRUE(out.empty());
}

#include "sync_mode_fixture.h"

namespace
{
std::string HashAck(const std::string& id, const std::string& hash)
{
    SyncNodeHashAck ack;
    ack.set_self_node_id(id);
    ack.set_hash(hash);
    return ack.SerializeAsString();
}
}  // namespace

TEST(SyncNodeChoice, QuorumTable)
{
    struct Case
    {
        int total, hits;
        bool ok;
    };
    const Case cases[] = {{1, 1, true},  {1, 0, false}, {2, 1, false}, {2, 2, true},   {3, 2, true},
                          {3, 1, false}, {4, 2, false}, {4, 3, true},  {10, 6, true},  {10, 5, false},
                          {10, 11, false}, {0, 0, false}, {-1, 1, false}, {25, 25, false}, {11, 11, false}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(SyncBlock::checkByzantine(c.total, c.hits), c.ok) << c.total << "/" << c.hits;
    }
}

TEST(SyncNodeChoice, ForkTallyKeepsTwoSidesAboveAThird)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, size_t>> sides;  // hash, hits
        bool ok;
        size_t selected;
    };
    const Case cases[] = {
        {"A 20, B 1: both stay, A wins", {{"aaaaaa1", 20}, {"bbbbbb2", 1}}, true, 20},
        {"A 20, B 1, C 1: B and C under 0.34", {{"aaaaaa1", 20}, {"bbbbbb2", 1}, {"cccccc3", 1}}, false, 0},
        {"one side only", {{"aaaaaa1", 20}}, false, 0},
        {"tie: the first in hash order", {{"aaaaaa1", 3}, {"bbbbbb2", 3}}, true, 3},
        {"B larger", {{"aaaaaa1", 2}, {"bbbbbb2", 9}}, true, 9},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SyncForkTally tally;
        for (const auto& [hash, hits] : c.sides)
        {
            for (size_t i = 0; i < hits; ++i)
            {
                ++tally[hash].first;
                tally[hash].second.push_back(hash + "-" + std::to_string(i));
            }
        }
        std::vector<std::string> selected;
        EXPECT_EQ(SyncBlock::_GetSelectedAddr(tally, selected), c.ok);
        EXPECT_EQ(selected.size(), c.selected);
        if (std::string(c.name).rfind("tie", 0) == 0)
        {
            EXPECT_EQ(selected.front().substr(0, 7), "aaaaaa1");
        }
    }
}

TEST(SyncNodeChoice, ForkCheckAsksThePeersAtTheChainHeight)
{
    synctest::FakeSync fake;
    fake.AddPeers(30, 100);
    // A fourth peer above the chain height ends the check before any request.
    for (size_t i = 0; i < 4; ++i)
    {
        fake.peers[i].height = 101;
    }
    std::vector<std::string> selected;
    EXPECT_FALSE(SyncBlock::_NeedByzantineAdjustment(100, fake.Addrs(), selected, fake.Services()));
    EXPECT_TRUE(fake.exchanges.empty());

    // Three above: the 27 at the height are asked, 27 - 5 answers awaited for 60 s.
    fake.peers[3].height = 100;
    std::vector<std::string> answers;
    for (size_t i = 3; i < 30; ++i)
    {
        answers.push_back(HashAck(synctest::PeerId(i), i < 20 ? "hashA" : "hashB"));
    }
    answers.push_back("not a message");
    fake.replies.push_back({0, answers});
    EXPECT_TRUE(SyncBlock::_NeedByzantineAdjustment(100, fake.Addrs(), selected, fake.Services()));
    ASSERT_EQ(fake.exchanges.size(), 1u);
    EXPECT_EQ(fake.exchanges[0].timeout, 60u);
    EXPECT_EQ(fake.exchanges[0].expected, 22u);
    EXPECT_EQ(fake.exchanges[0].ids.size(), 27u);
    EXPECT_EQ(selected.size(), 17u);

    // Too few answers: no adjustment.
    fake.replies.push_back({1, {answers[0]}});
    EXPECT_FALSE(SyncBlock::_NeedByzantineAdjustment(100, fake.Addrs(), selected, fake.Services()));

    // Fewer than 5 at the height with more than 24 peers: the awaited count wraps.
    for (size_t i = 4; i < 30; ++i)
    {
        fake.peers[i].height = 99;
    }
    fake.replies.push_back({1, {}});
    EXPECT_FALSE(SyncBlock::_NeedByzantineAdjustment(100, fake.Addrs(), selected, fake.Services()));
    EXPECT_EQ(fake.exchanges.back().expected, static_cast<uint32_t>(size_t{1} - 5));
}

TEST(SyncNodeChoice, GetSyncNodeAlternatesBaselinesAndChecksForksAfterSixCalls)
{
    synctest::SyncStateGuard guard;
    synctest::FakeSync fake;
    fake.AddPeers(30, 600);
    fake.top = 600;
    // Own top above the chain height: own height, then the chain height (none reaches
    // 700 of the second call's baseline... the own height 600 is reached by all).
    std::vector<std::string> out;
    EXPECT_EQ(SyncBlock::_GetSyncNode(25, 500, {}, out, fake.Services()), 0);
    EXPECT_TRUE(sync_state::useChainHeightNext.load());
    out.clear();
    EXPECT_EQ(SyncBlock::_GetSyncNode(25, 500, {}, out, fake.Services()), 0);
    EXPECT_FALSE(sync_state::useChainHeightNext.load());

    // Own top equal to the chain height: the fork check runs from the seventh call on.
    for (int call = 1; call <= 7; ++call)
    {
        out.clear();
        SyncBlock::_GetSyncNode(25, 600, fake.Addrs(), out, fake.Services());
        EXPECT_EQ(fake.exchanges.size(), call >= 7 ? 1u : 0u) << call;
    }
    fake.topStatus = DB_NOT_FOUND;
    EXPECT_EQ(SyncBlock::_GetSyncNode(25, 600, {}, out, fake.Services()), -13);
}
