#include "ca/sync_node_choice.h"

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
        return topReadable ? 0 : -1;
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
    EXPECT_EQ(SyncBlock::GetSyncNodeSimplify(25, {}, out, MakeView(29, 0, 0, 0, false)), -11);
    EXPECT_TRUE(out.empty());
}
