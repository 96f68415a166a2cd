// New sync: the hash vote over the window with the own votes, the rollback of old
// local blocks too few hold, the fetch and its checks, and the run's codes.
#include <gtest/gtest.h>

#include "sync_mode_fixture.h"

using namespace sync_state;
using synctest::FakeSync;
using synctest::MakeBlock;
using synctest::Ids;
using synctest::PeerId;

namespace
{
using Items = std::vector<std::string>;

std::string HashAck(const std::string& id, const Items& items, int code = 0)
{
    SyncGetBlockHeightAndHashAck ack;
    ack.set_code(code);
    ack.set_self_node_id(id);
    for (const auto& item : items)
    {
        ack.add_block_hashes(item);
    }
    return ack.SerializeAsString();
}

std::string Item(const CBlock& b) { return std::to_string(b.height()) + "_" + b.hash(); }

std::string BlockAck(const std::vector<CBlock>& blocks)
{
    SyncGetBlockAck ack;
    for (const auto& b : blocks)
    {
        ack.add_blocks(b.SerializeAsString());
    }
    return ack.SerializeAsString();
}
}  // namespace

TEST(SyncNew, AnswerShortfallAndVoteThreshold)
{
    const CBlock b = MakeBlock(7, 1000);
    struct Case
    {
        const char* name;
        size_t asked;
        int waitRet;
        size_t answers;
        size_t holders;  // answers naming b
        int ret;
        bool agreed;
    };
    const Case cases[] = {
        // 25 asked: 20 awaited; 19 by the time-out is not below 25 * 0.8 - 1.
        {"19 of 25 go on", 25, 1, 19, 19, 0, true},
        {"18 of 25 fail", 25, 1, 18, 18, -3, false},
        // 20 answers: verifyNum 21 * 0.51 = 10.
        {"10 of 20 hold it", 20, 0, 20, 10, 0, true},
        {"9 of 20 do not", 20, 0, 20, 9, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeSync fake;
        std::vector<std::string> answers;
        for (size_t i = 0; i < c.answers; ++i)
        {
            answers.push_back(HashAck(PeerId(i), i < c.holders ? Items{Item(b)} : Items{"7_other" + std::to_string(i)}));
        }
        fake.replies.push_back({c.waitRet, answers});
        std::vector<std::string> nodes, hashes;
        EXPECT_EQ(SyncBlock::_GetSyncBlockHashVerify(Ids(c.asked), 1, 100, 0, 0, nodes, hashes, 0, fake.Services()),
                  c.ret);
        EXPECT_EQ(fake.exchanges[0].expected, static_cast<uint32_t>(c.asked * 8 / 10));
        EXPECT_EQ(fake.exchanges[0].timeout, 60u);
        EXPECT_EQ(hashes, c.agreed ? Items{b.hash()} : Items{});
        if (c.agreed)
        {
            EXPECT_EQ(nodes, Ids(c.holders));
        }
    }
}

TEST(SyncNew, OwnVotesRollbackAndMalformedItems)
{
    FakeSync fake;
    const CBlock kept = MakeBlock(5, fake.now - 60000000, "kept");       // held by peers
    const CBlock lonely = MakeBlock(5, fake.now - 60000000, "lonely");   // only the own vote, old
    const CBlock young = MakeBlock(5, fake.now - 10000000, "young");     // only the own vote, 10 s old
    const CBlock unjudged = MakeBlock(9, fake.now - 60000000, "none");   // a height no answer names
    for (const auto& b : {kept, lonely, young, unjudged})
    {
        fake.Store(b);
    }
    std::vector<std::string> answers;
    for (size_t i = 0; i < 4; ++i)
    {
        answers.push_back(HashAck(PeerId(i), {Item(kept), Item(kept), "5_x_y", "5", "five_abc", "5_"}));
    }
    // A non-zero code counts as an answer without votes.
    answers.push_back(HashAck(PeerId(4), {Item(lonely)}, -4));
    answers.push_back("garbage");
    fake.replies.push_back({0, answers});
    std::vector<std::string> nodes, hashes;
    // 6 answers: verifyNum 7 * 0.51 = 3.
    ASSERT_EQ(SyncBlock::_GetSyncBlockHashVerify(Ids(6), 1, 100, 9, 9, nodes, hashes, 0, fake.Services()), 0);
    EXPECT_TRUE(hashes.empty());
    EXPECT_TRUE(nodes.empty());
    ASSERT_EQ(fake.rollbacks.size(), 1u);
    EXPECT_EQ(synctest::Listed(fake.rollbacks[0]), (std::vector<std::pair<uint64_t, std::string>>{{5, lonely.hash()}}));

    // A single answer: verifyNum 1, the own vote keeps every local block.
    FakeSync single;
    single.Store(lonely);
    single.replies.push_back({0, {HashAck(PeerId(0), {Item(kept)})}});
    ASSERT_EQ(SyncBlock::_GetSyncBlockHashVerify(Ids(1), 1, 100, 5, 5, nodes, hashes, 0, single.Services()), 0);
    EXPECT_TRUE(single.rollbacks.empty());
    EXPECT_EQ(hashes, Items{kept.hash()});
    EXPECT_EQ(nodes, Items{PeerId(0)});

    // A store failure while deciding hands nothing to rollback.
    FakeSync broken;
    broken.Store(lonely);
    broken.hashesStatus = DB_ERROR;
    broken.replies.push_back({0, {HashAck(PeerId(0), {Item(kept)})}});
    EXPECT_EQ(SyncBlock::_GetSyncBlockHashVerify(Ids(1), 1, 100, 5, 5, nodes, hashes, 0, broken.Services()), -4);
    EXPECT_TRUE(broken.rollbacks.empty());
}

TEST(SyncNew, CommonNodesNarrowAndRefill)
{
    FakeSync fake;
    const CBlock a = MakeBlock(1, 1000, "a");
    const CBlock b = MakeBlock(2, 1000, "b");
    const CBlock c = MakeBlock(3, 1000, "c");
    // a: peers 0,1; b: peers 2,3 (disjoint); c: peers 0,2.
    fake.replies.push_back({0,
                            {HashAck(PeerId(0), {Item(a), Item(c)}), HashAck(PeerId(1), {Item(a)}),
                             HashAck(PeerId(2), {Item(b), Item(c)}), HashAck(PeerId(3), {Item(b)})}});
    std::vector<std::string> nodes, hashes;
    // 4 answers: verifyNum 2.
    ASSERT_EQ(SyncBlock::_GetSyncBlockHashVerify(Ids(4), 1, 100, 0, 0, nodes, hashes, 0, fake.Services()), 0);
    EXPECT_EQ(hashes, (Items{a.hash(), b.hash(), c.hash()}));
    EXPECT_EQ(nodes, (Items{PeerId(0), PeerId(2)}));
}

TEST(SyncNew, FetchChecksAndHandsOnInHeightOrder)
{
    FakeSync fake;
    const CBlock one = MakeBlock(1, 1000);
    const CBlock two = MakeBlock(2, 2000);
    CBlock forged = MakeBlock(3, 3000);
    const CBlock three = MakeBlock(3, 3000, "real");
    forged.set_hash(three.hash());
    const CBlock unasked = MakeBlock(4, 4000);
    // Two nodes send overlapping answers, out of order; the forged copy is dropped.
    fake.replies.push_back({1, {BlockAck({two, forged, unasked}), BlockAck({three, one, two})}});
    ASSERT_EQ(SyncBlock::_GetSyncBlockData(Ids(2), {one.hash(), two.hash(), three.hash()}, 0, fake.Services()), 0);
    EXPECT_EQ(fake.exchanges[0].expected, 3u);
    ASSERT_EQ(fake.synced.size(), 1u);
    EXPECT_EQ(synctest::Listed(fake.synced[0].first),
              (std::vector<std::pair<uint64_t, std::string>>{{1, one.hash()}, {2, two.hash()}, {3, three.hash()}}));
    EXPECT_EQ(fake.synced[0].second, global::ca::SaveType::NewSync);

    // No answer in 60 s.
    FakeSync silent;
    EXPECT_EQ(SyncBlock::_GetSyncBlockData(Ids(2), {one.hash()}, 0, silent.Services()), -3);

    // The chain's table lists no prefix at its checkpoint heights: a fetched block at
    // 100000 or 300000 is handed on, none is refused there.
    FakeSync checkpoint;
    const CBlock cp = MakeBlock(300000, 1000);
    const CBlock cp100 = MakeBlock(100000, 1000);
    checkpoint.replies.push_back({0, {BlockAck({one, cp, cp100})}});
    EXPECT_EQ(
        SyncBlock::_GetSyncBlockData(Ids(1), {one.hash(), cp.hash(), cp100.hash()}, 0, checkpoint.Services()), 0);
    ASSERT_EQ(checkpoint.synced.size(), 1u);
    EXPECT_EQ(synctest::Listed(checkpoint.synced[0].first),
              (std::vector<std::pair<uint64_t, std::string>>{{1, one.hash()}, {100000, cp100.hash()},
                                                             {300000, cp.hash()}}));
    EXPECT_EQ(checkBlockHash(cp100), 0);
    EXPECT_EQ(checkBlockHash(cp), 0);
    // 250000 and 900000 are no checkpoint heights.
    FakeSync plain;
    const CBlock h250 = MakeBlock(250000, 1000);
    const CBlock h900 = MakeBlock(900000, 1000);
    plain.replies.push_back({0, {BlockAck({h250, h900})}});
    EXPECT_EQ(SyncBlock::_GetSyncBlockData(Ids(1), {h250.hash(), h900.hash()}, 0, plain.Services()), 0);
    EXPECT_EQ(checkBlockHash(h250), -1);
    // A height with accepted prefixes refuses every other.
    const CheckpointPrefixes recorded = {{300000, {cp.hash().substr(0, 8)}}, {100000, {"00000000"}}};
    EXPECT_EQ(checkBlockHash(cp, recorded), 0);
    EXPECT_EQ(checkBlockHash(cp100, recorded), -2);
    EXPECT_EQ(checkBlockHash(h250, recorded), -1);
}

TEST(SyncNew, RunCodes)
{
    synctest::SyncStateGuard guard;
    // Start above end.
    FakeSync none;
    EXPECT_EQ(SyncBlock::_RunNewSyncOnce({}, 0, 0, 5, 4, kSyncWholeNetwork, none.Services()), -1);
    EXPECT_TRUE(none.exchanges.empty());
    // Node choice fails: -3 - 1000.
    FakeSync few;
    few.AddPeers(5, 10);
    few.top = 600;
    EXPECT_EQ(SyncBlock::_RunNewSyncOnce(few.Addrs(), 700, 600, 500, 700, 25, few.Services()), -1002);

    // Agreed blocks that do not arrive: -3003, or 2 while a fast sync is requested.
    const CBlock b = MakeBlock(1, 1000);
    for (const bool fast : {false, true})
    {
        FakeSync fake;
        fake.AddPeers(25, 10);
        std::vector<std::string> answers;
        for (size_t i = 0; i < 25; ++i)
        {
            answers.push_back(HashAck(PeerId(i), {Item(b)}));
        }
        fake.replies.push_back({0, answers});
        fastSyncFlag = fast;
        EXPECT_EQ(SyncBlock::_RunNewSyncOnce(fake.Addrs(), 800200, 0, 1, 100, kSyncWholeNetwork, fake.Services()),
                  fast ? 2 : -3003);
        ASSERT_EQ(fake.exchanges.size(), 2u);
        EXPECT_EQ(fake.exchanges[0].ids.size(), 25u);
    }
    // Hash agreement failing: -2000.
    FakeSync shortfall;
    shortfall.AddPeers(25, 10);
    shortfall.replies.push_back({1, {}});
    EXPECT_EQ(SyncBlock::_RunNewSyncOnce(shortfall.Addrs(), 800200, 0, 1, 100, kSyncWholeNetwork,
                                         shortfall.Services()),
              -2000);
}
