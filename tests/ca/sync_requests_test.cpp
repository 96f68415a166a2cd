// The synchronisation requests: fields, receiver and compression, seen through the
// send hook.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/sync_requests.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace
{
struct Sent
{
    std::string to;
    std::string type;
    std::string bytes;
    net_com::Compress compress = net_com::kCompress_True;
};

class SyncRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _oldSelf = MagicSingleton<PeerNode>::GetInstance()->GetSelfId();
        MagicSingleton<PeerNode>::GetInstance()->SetSelfId("selfNode");
        SetSyncSendHook([this](const std::string& id, const google::protobuf::Message& msg, net_com::Compress c) {
            _sent.push_back({id, msg.GetDescriptor()->name(), msg.SerializeAsString(), c});
        });
    }
    void TearDown() override
    {
        SetSyncSendHook({});
        MagicSingleton<PeerNode>::GetInstance()->SetSelfId(_oldSelf);
    }
    template <typename T>
    T Only(const char* type)
    {
        EXPECT_EQ(_sent.size(), 1u);
        T msg;
        if (_sent.size() == 1)
        {
            EXPECT_EQ(_sent[0].to, "peer");
            EXPECT_EQ(_sent[0].type, type);
            EXPECT_TRUE(msg.ParseFromString(_sent[0].bytes));
        }
        return msg;
    }

    std::vector<Sent> _sent;
    std::string _oldSelf;
};
}  // namespace

TEST_F(SyncRequestTest, RangeQuestionsCarryTheOwnIdWaitAndRange)
{
    SendFastSyncGetHashReq("peer", "w1", 10, 100010);
    auto fast = Only<FastSyncGetHashReq>("FastSyncGetHashReq");
    EXPECT_EQ(fast.self_node_id(), "selfNode");
    EXPECT_EQ(fast.msg_id(), "w1");
    EXPECT_EQ(fast.start_height(), 10u);
    EXPECT_EQ(fast.end_height(), 100010u);
    EXPECT_EQ(_sent[0].compress, net_com::kCompress_True);

    _sent.clear();
    SendSyncGetHeightHashReq("peer", "w2", 7, 9);
    auto height = Only<SyncGetHeightHashReq>("SyncGetHeightHashReq");
    EXPECT_EQ(height.self_node_id(), "selfNode");
    EXPECT_EQ(height.msg_id(), "w2");
    EXPECT_EQ(height.start_height(), 7u);
    EXPECT_EQ(height.end_height(), 9u);

    _sent.clear();
    SendSyncGetBlockHeightAndHashReq("peer", "w3", 1, 201);
    auto both = Only<SyncGetBlockHeightAndHashReq>("SyncGetBlockHeightAndHashReq");
    EXPECT_EQ(both.self_node_id(), "selfNode");
    EXPECT_EQ(both.msg_id(), "w3");
    EXPECT_EQ(both.start_height(), 1u);
    EXPECT_EQ(both.end_height(), 201u);
    EXPECT_EQ(_sent[0].compress, net_com::kCompress_True);
}

TEST_F(SyncRequestTest, ListQuestionsKeepTheirOrder)
{
    std::vector<FastSyncBlockHashs> wanted(2);
    wanted[0].set_height(7);
    wanted[0].add_hashs("b");
    wanted[0].add_hashs("a");
    wanted[1].set_height(5);
    SendFastSyncGetBlockReq("peer", "w", wanted);
    auto fast = Only<FastSyncGetBlockReq>("FastSyncGetBlockReq");
    EXPECT_EQ(fast.self_node_id(), "selfNode");
    ASSERT_EQ(fast.hashs_size(), 2);
    EXPECT_EQ(fast.hashs(0).height(), 7u);
    EXPECT_EQ(std::vector<std::string>(fast.hashs(0).hashs().begin(), fast.hashs(0).hashs().end()),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(fast.hashs(1).height(), 5u);

    _sent.clear();
    SendSyncGetBlockReq("peer", "w", {"z", "y", "z"});
    auto blocks = Only<SyncGetBlockReq>("SyncGetBlockReq");
    EXPECT_EQ(std::vector<std::string>(blocks.block_hashes().begin(), blocks.block_hashes().end()),
              (std::vector<std::string>{"z", "y", "z"}));

    _sent.clear();
    SendFromZeroSyncGetSumHashReq("peer", "w", {300, 100, 300});
    auto sums = Only<SyncFromZeroGetSumHashReq>("SyncFromZeroGetSumHashReq");
    EXPECT_EQ(sums.self_node_id(), "selfNode");
    EXPECT_EQ(std::vector<uint64_t>(sums.heights().begin(), sums.heights().end()),
              (std::vector<uint64_t>{300, 100, 300}));
    EXPECT_EQ(_sent[0].compress, net_com::kCompress_True);

    _sent.clear();
    SendFromZeroSyncGetBlockReq("peer", "w", 1200);
    auto range = Only<SyncFromZeroGetBlockReq>("SyncFromZeroGetBlockReq");
    EXPECT_EQ(range.self_node_id(), "selfNode");
    EXPECT_EQ(range.msg_id(), "w");
    EXPECT_EQ(range.height(), 1200u);
}

TEST_F(SyncRequestTest, ChainHashQuestionGoesUncompressed)
{
    SendSyncNodeHashReq("peer", "w9");
    auto req = Only<SyncNodeHashReq>("SyncNodeHashReq");
    EXPECT_EQ(req.self_node_id(), "selfNode");
    EXPECT_EQ(req.msg_id(), "w9");
    EXPECT_EQ(_sent[0].compress, net_com::kCompress_False);
}
