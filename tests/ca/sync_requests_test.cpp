// The synchronisation requests: fields, receiver and compression, seen through the
// send hook.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/sync_requests.h"
#include "sync_answer_fixture.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

// The own id for the test; what is sent is caught.
class SyncRequestTest : public ::testing::Test, public syncanswertest::SendCatcher
{
protected:
    // The requests fill self_node_id from the PeerNode singleton, so the id must be in place
    // before the first send.
    void SetUp() override { MagicSingleton<PeerNode>::GetInstance()->SetSelfId("selfNode"); }
    // Destroying the singleton keeps "selfNode" from leaking into tests that run later in the same
    // process.
    void TearDown() override { MagicSingleton<PeerNode>::DesInstance(); }
};

// Start and end differ in every call, and each wait id is used once, so a swapped field or an
// answer left from the previous send would show up in the comparison.
TEST_F(SyncRequestTest, RangeQuestionsCarryTheOwnIdWaitAndRange)
{
    SendFastSyncGetHashReq("peer", "w1", 10, 100010);
    auto fast = Only<FastSyncGetHashReq>("peer");
    EXPECT_EQ(fast.self_node_id(), "selfNode");
    EXPECT_EQ(fast.msg_id(), "w1");
    EXPECT_EQ(fast.start_height(), 10u);
    EXPECT_EQ(fast.end_height(), 100010u);
    // _lastCompress describes the latest send only, so it has to be read before the next request
    // goes out.
    EXPECT_EQ(_lastCompress, net_com::kCompress_True);

    SendSyncGetHeightHashReq("peer", "w2", 7, 9);
    auto height = Only<SyncGetHeightHashReq>("peer");
    EXPECT_EQ(height.self_node_id(), "selfNode");
    EXPECT_EQ(height.msg_id(), "w2");
    EXPECT_EQ(height.start_height(), 7u);
    EXPECT_EQ(height.end_height(), 9u);

    SendSyncGetBlockHeightAndHashReq("peer", "w3", 1, 201);
    auto both = Only<SyncGetBlockHeightAndHashReq>("peer");
    EXPECT_EQ(both.self_node_id(), "selfNode");
    EXPECT_EQ(both.msg_id(), "w3");
    EXPECT_EQ(both.start_height(), 1u);
    EXPECT_EQ(both.end_height(), 201u);
    EXPECT_EQ(_lastCompress, net_com::kCompress_True);
}

TEST_F(SyncRequestTest, ListQuestionsKeepTheirOrder)
{
    // The heights descend and the hashes stand as "b", "a", so a sender that sorted either list
    // would fail here. The second entry has a height but no hashes and must still be sent.
    std::vector<FastSyncBlockHashs> wanted(2);
    wanted[0].set_height(7);
    wanted[0].add_hashs("b");
    wanted[0].add_hashs("a");
    wanted[1].set_height(5);
    SendFastSyncGetBlockReq("peer", "w", wanted);
    auto fast = Only<FastSyncGetBlockReq>("peer");
    EXPECT_EQ(fast.self_node_id(), "selfNode");
    ASSERT_EQ(fast.hashs_size(), 2);
    EXPECT_EQ(fast.hashs(0).height(), 7u);
    EXPECT_EQ(std::vector<std::string>(fast.hashs(0).hashs().begin(), fast.hashs(0).hashs().end()),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(fast.hashs(1).height(), 5u);

    // The repeated "z" shows that the list is neither sorted nor stripped of duplicates.
    SendSyncGetBlockReq("peer", "w", {"z", "y", "z"});
    auto blocks = Only<SyncGetBlockReq>("peer");
    EXPECT_EQ(std::vector<std::string>(blocks.block_hashes().begin(), blocks.block_hashes().end()),
              (std::vector<std::string>{"z", "y", "z"}));

    // Repeated and unsorted heights must arrive as given too: 300, 100, 300.
    SendFromZeroSyncGetSumHashReq("peer", "w", {300, 100, 300});
    auto sums = Only<SyncFromZeroGetSumHashReq>("peer");
    EXPECT_EQ(sums.self_node_id(), "selfNode");
    EXPECT_EQ(std::vector<uint64_t>(sums.heights().begin(), sums.heights().end()),
              (std::vector<uint64_t>{300, 100, 300}));
    EXPECT_EQ(_lastCompress, net_com::kCompress_True);

    SendFromZeroSyncGetBlockReq("peer", "w", 1200);
    auto range = Only<SyncFromZeroGetBlockReq>("peer");
    EXPECT_EQ(range.self_node_id(), "selfNode");
    EXPECT_EQ(range.msg_id(), "w");
    EXPECT_EQ(range.height(), 1200u);
}

TEST_F(SyncRequestTest, ChainHashQuestionGoesUncompressed)
{
    // Here the flag must be kCompress_False, in contrast to the range and sum hash requests
    // checked above.
    SendSyncNodeHashReq("peer", "w9");
    auto req = Only<SyncNodeHashReq>("peer");
    EXPECT_EQ(req.self_node_id(), "selfNode");
    EXPECT_EQ(req.msg_id(), "w9");
    EXPECT_EQ(_lastCompress, net_com::kCompress_False);
}
