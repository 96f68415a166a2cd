// The bounds of a peer's sync answer: an answer over its bound is refused whole
// before it reaches the wait registry, so the asker keeps at most one answer of at
// most the bound per asked peer.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/sync_answer_frame.h"
#include "ca/sync_answers.h"
#include "ca/sync_block_answers.h"
#include "sync_answer_fixture.h"

using namespace syncanswertest;

namespace
{
// Offers seven kinds of sync answer to their handlers, once exactly at the bound and once one
// entry over it, then looks at what the waiting side collects. A OneWait is opened first, because
// the answer has to carry its message id; an Offer lambda then builds the protobuf answer and
// hands it over as if it came on peer A's connection. The fixture supplies the node map that ties
// kPeerA to kFdA. The last test sends a huge answer and then a small one into the same wait.
class SyncAnswerBounds : public SyncChainTest
{
};

// An answer of `entries` entries from kPeerA for the wait `msgId`, through its handler.
using Offer = std::function<int(size_t entries, const std::string& msgId)>;

// Fills only the message id, which ties the answer to its wait. The sender is left to the caller,
// because the field differs by kind: self_node_id, addr, or none set at all.
template <typename Ack>
std::shared_ptr<Ack> Named(const std::string& msgId)
{
    auto ack = std::make_shared<Ack>();
    ack->set_msg_id(msgId);
    return ack;
}
}  // namespace

TEST_F(SyncAnswerBounds, AnAnswerOverItsBoundIsRefusedWholeAndNeverReachesTheWait)
{
    struct Kind
    {
        const char* name;
        // The largest count that must still give 0; bound + 1 must give -2. Kinds carrying hashes
        // or heights use the entry bound, kinds carrying blocks the block bound.
        size_t bound;
        Offer offer;
    };
    const std::vector<Kind> kinds = {
        {"FastSyncGetHashAck (one height, its hashes)", kSyncMaxAnswerEntries,
         [](size_t n, const std::string& id) {
             auto ack = Named<FastSyncGetHashAck>(id);
             ack->set_self_node_id(kPeerA);
             auto* entry = ack->add_hashs();
             entry->set_height(1);
             // Starts at 1 because the height entry counts towards the bound too: at the bound
             // there is one height and bound - 1 hashes.
             for (size_t i = 1; i < n; ++i)
             {
                 entry->add_hashs("h");
             }
             return HandleFastSyncGetHashAck(ack, From(kFdA));
         }},
        {"SyncGetBlockHeightAndHashAck", kSyncMaxAnswerEntries,
         [](size_t n, const std::string& id) {
             auto ack = Named<SyncGetBlockHeightAndHashAck>(id);
             ack->set_self_node_id(kPeerA);
             for (size_t i = 0; i < n; ++i)
             {
                 ack->add_block_hashes("1_h");
             }
             return HandleSyncGetBlockHeightAndHashAck(ack, From(kFdA));
         }},
        {"SyncFromZeroGetSumHashAck", kSyncMaxAnswerEntries,
         [](size_t n, const std::string& id) {
             auto ack = Named<SyncFromZeroGetSumHashAck>(id);
             ack->set_self_node_id(kPeerA);
             ack->set_code(1);
             for (size_t i = 0; i < n; ++i)
             {
                 ack->add_sum_hashes()->set_height(100);
             }
             return HandleFromZeroSyncGetSumHashAck(ack, From(kFdA));
         }},
        {"SyncFromZeroGetBlockAck", kSyncMaxAnswerBlocks,
         [](size_t n, const std::string& id) {
             auto ack = Named<SyncFromZeroGetBlockAck>(id);
             ack->set_self_node_id(kPeerA);
             for (size_t i = 0; i < n; ++i)
             {
                 ack->add_blocks("b");
             }
             return HandleFromZeroSyncGetBlockAck(ack, From(kFdA));
         }},
        {"FastSyncGetBlockAck", kSyncMaxAnswerBlocks,
         [](size_t n, const std::string& id) {
             auto ack = Named<FastSyncGetBlockAck>(id);
             // All n blocks sit under one height entry, and n equal to the bound must pass, so
             // here the height entry is not counted. No sender id is set either; the connection
             // alone tells who answers.
             auto* entry = ack->add_blocks();
             for (size_t i = 0; i < n; ++i)
             {
                 entry->add_blocks("b");
             }
             return HandleFastSyncGetBlockAck(ack, From(kFdA));
         }},
        {"SyncGetBlockAck", kSyncMaxAnswerBlocks,
         [](size_t n, const std::string& id) {
             auto ack = Named<SyncGetBlockAck>(id);
             for (size_t i = 0; i < n; ++i)
             {
                 ack->add_blocks("b");
             }
             return HandleSyncGetBlockAck(ack, From(kFdA));
         }},
        {"GetBlockByHashAck", kSyncMaxAnswerBlocks,
         [](size_t n, const std::string& id) {
             auto ack = Named<GetBlockByHashAck>(id);
             ack->set_addr(kPeerA);
             for (size_t i = 0; i < n; ++i)
             {
                 ack->add_blocks()->set_hash("h");
             }
             return HandleBlockByHashAck(ack, From(kFdA));
         }},
    };
    for (const auto& kind : kinds)
    {
        {
            // Each offer gets its own wait, so the answer accepted at the bound cannot turn up
            // among those collected for the one over it.
            OneWait wait(kPeerA);
            EXPECT_EQ(kind.offer(kind.bound, wait.Id()), 0) << kind.name << ": at its bound";
            EXPECT_EQ(wait.Collect().size(), 1u) << kind.name;
        }
        {
            OneWait wait(kPeerA);
            // The code is -2, which keeps an oversized answer apart from a failed sender check,
            // for which handlers return -1.
            EXPECT_EQ(kind.offer(kind.bound + 1, wait.Id()), -2) << kind.name << ": one over";
            EXPECT_TRUE(wait.Collect().empty()) << kind.name;
        }
    }
}

TEST_F(SyncAnswerBounds, AThreeMillionEntryAnswerLeavesTheAskerNothingToHold)
{
    constexpr size_t kHostileEntries = 3000000;
    // Serves both answers below. Had the refused one been registered, it would show in the count
    // or the content of what is collected.
    OneWait wait(kPeerA);
    {
        auto ack = Named<SyncGetBlockHeightAndHashAck>(wait.Id());
        ack->set_self_node_id(kPeerA);
        for (size_t i = 0; i < kHostileEntries; ++i)
        {
            ack->add_block_hashes("1_h");
        }
        EXPECT_EQ(HandleSyncGetBlockHeightAndHashAck(ack, From(kFdA)), -2);
    }
    // The peer may still answer within the bound: the registry holds that answer, no
    // more than the bound's entries.
    auto honest = Named<SyncGetBlockHeightAndHashAck>(wait.Id());
    honest->set_self_node_id(kPeerA);
    honest->add_block_hashes("1_h");
    EXPECT_EQ(HandleSyncGetBlockHeightAndHashAck(honest, From(kFdA)), 0);
    const auto held = wait.Collect();
    ASSERT_EQ(held.size(), 1u);
    SyncGetBlockHeightAndHashAck kept;
    ASSERT_TRUE(kept.ParseFromString(held[0]));
    // The first check states the rule, the second shows that the kept answer is the small one with
    // its single entry.
    EXPECT_LE(static_cast<size_t>(kept.block_hashes_size()), kSyncMaxAnswerEntries);
    EXPECT_EQ(kept.block_hashes_size(), 1);
}
