// Sync from zero: the list of ranges, the sum-hash quorum, the range checks with the
// rollback of replaced own blocks, and the hand-over once every range has arrived.
#include <gtest/gtest.h>

#include "ca/block_sum_hash.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_requests.h"
#include "sync_mode_fixture.h"

using namespace sync_state;
using synctest::FakeSync;
using synctest::MakeBlock;
using synctest::Ids;
using synctest::PeerId;

namespace
{
// Packs one peer's answer to the sum-hash request. The code is 0 for an empty list and 1
// otherwise, so {} makes an answer that arrives yet names no range. Entries are written as given,
// repeats included, which lets one peer name two values for the same range.
std::string SumAck(const std::string& id, const std::vector<std::pair<uint64_t, std::string>>& sums)
{
    SyncFromZeroGetSumHashAck ack;
    ack.set_code(sums.empty() ? 0 : 1);
    ack.set_self_node_id(id);
    for (const auto& [h, hash] : sums)
    {
        auto* e = ack.add_sum_hashes();
        e->set_height(h);
        e->set_hash(hash);
    }
    return ack.SerializeAsString();
}

// The blocks of heights end-99 .. end (one each), `salt` giving another chain.
std::vector<CBlock> Range(uint64_t end, const std::string& salt = "")
{
    std::vector<CBlock> out;
    // Both ends are included, which makes 100 blocks: end 200 gives heights 101 .. 200, and index
    // i holds height end - 99 + i. The heights are unsigned, so end must be at least 99; below
    // that, end - 99 wraps to a huge value and the loop yields no block.
    for (uint64_t h = end - 99; h <= end; ++h)
    {
        out.push_back(MakeBlock(h, h * 1000, salt));
    }
    return out;
}

// Works from the hash stored in a block, not from its content, so altering a block without giving
// it a new hash leaves this sum as it was. Several blocks at one height are grouped and enter the
// sum together.
std::string SumOf(const std::vector<CBlock>& blocks)
{
    std::map<uint64_t, std::vector<std::string>> m;
    for (const auto& b : blocks)
    {
        m[b.height()].push_back(b.hash());
    }
    std::string out;
    ca_algorithm::SumHeightsHash(m, out);
    return out;
}

// The sender, the range end and the blocks are not compared with each other here, so a test can
// send a wrong block or answer for a range the peer was not asked for.
std::string BlockAck(const std::string& id, uint64_t end, const std::vector<CBlock>& blocks)
{
    SyncFromZeroGetBlockAck ack;
    ack.set_self_node_id(id);
    ack.set_height(end);
    for (const auto& b : blocks)
    {
        ack.add_blocks(b.SerializeAsString());
    }
    return ack.SerializeAsString();
}
}  // namespace

TEST(SyncFromZero, QuorumOfSumHashAnswers)
{
    struct Case
    {
        const char* name;
        bool askAll;
        size_t withHash;  // of 10 asked
        size_t without;
        size_t agreeing;  // of those with a hash
        int ret;
    };
    const Case cases[] = {
        // 10 asked: more than 6 answers with sum hashes; 5 of 7 agree (5 >= 4.62).
        {"7 answers pass, 5 agree", false, 7, 3, 5, 0},
        {"6 answers do not pass", false, 6, 4, 6, -4},
        {"answers without hashes do not count", false, 0, 10, 0, -4},
        // Asking all: every answer counts, 8 of 10 needed, nothing agreed.
        {"ask all, empty answers", true, 0, 8, 0, -5},
        {"ask all, 7 answers short", true, 0, 7, 0, -4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        synctest::SyncStateGuard guard;
        // The quorum rule depends on this global and not on an argument, so it has to be set
        // before the call, and after the guard, whose constructor resets it.
        syncSendZeroSyncNum = c.askAll ? kSyncWholeNetwork : 25;
        FakeSync fake;
        std::vector<std::string> answers;
        for (size_t i = 0; i < c.withHash; ++i)
        {
            // Dissenters name a value of their own, bad5 and bad6 in the first case, so they
            // cannot add up to a second candidate.
            answers.push_back(SumAck(PeerId(i), {{100, i < c.agreeing ? "good" : "bad" + std::to_string(i)}}));
        }
        for (size_t i = 0; i < c.without; ++i)
        {
            // Ids from 50 up keep these peers apart from those answering with a hash, so no id
            // answers twice.
            answers.push_back(SumAck(PeerId(50 + i), {}));
        }
        fake.replies.push_back({0, answers});
        SyncBlock::RangeVoters voters;
        std::map<uint64_t, std::string> sums;
        // Ten ids are asked, so 8 answers are awaited (10 * 0.8), whatever the later count needs:
        // in the first case 10 arrive, but 7 carry hashes. The 5 is the own height, which lies
        // below range 100.
        EXPECT_EQ(SyncBlock::_GetFromZeroSyncSumHashNode(Ids(10), {100}, 5, voters, sums, fake.Services()), c.ret);
        EXPECT_EQ(fake.exchanges[0].expected, 8u);
        EXPECT_EQ(fake.exchanges[0].timeout, 90u);
        if (c.ret == 0)
        {
            EXPECT_EQ(sums, (std::map<uint64_t, std::string>{{100, "good"}}));
            ASSERT_EQ(voters.size(), 1u);
            EXPECT_EQ(voters.at(100).size(), c.agreeing);
        }
    }
}

TEST(SyncFromZero, HeightsListIsCappedAndShortAnswersRefused)
{
    synctest::SyncStateGuard guard;
    FakeSync fake;
    fake.AddPeers(25, 10);
    fake.top = 5;
    // Without this the fake records the exchange but does not call the sender, and the hook below
    // would see no request.
    fake.callSend = true;
    std::vector<uint64_t> asked;
    SetSyncSendHook([&asked](const std::string&, const google::protobuf::Message& msg, net_com::Compress) {
        // The hook takes any message type, so the cast picks out the sum-hash request. The heights
        // are copied because the message belongs to the caller. A further peer's request
        // overwrites the list, which leaves the last one for the checks.
        if (const auto* req = dynamic_cast<const SyncFromZeroGetSumHashReq*>(&msg))
        {
            asked.assign(req->heights().begin(), req->heights().end());
        }
    });
    fake.replies.push_back({1, {SumAck(PeerId(0), {{100, "h"}})}});  // 1 of 25 by the time-out
    SyncBlock sync;
    // One answer of 25 falls short, so the run ends with -2003 after the sum-hash exchange. No
    // block request goes out, which is why a single exchange is expected below.
    EXPECT_EQ(sync._RunFromZeroSyncOnce(fake.Addrs(), 800200, 5, 25, fake.Services()), -2003);
    // The hook captures a local by reference, so it is taken out before that local goes away.
    SetSyncSendHook(nullptr);
    // 100 .. 1100: the span is capped at 1000 above the first range end.
    ASSERT_EQ(asked.size(), 11u);
    EXPECT_EQ(asked.front(), 100u);
    EXPECT_EQ(asked.back(), 1100u);
    ASSERT_EQ(fake.exchanges.size(), 1u);
    EXPECT_EQ(fake.exchanges[0].ids.size(), 25u);
    EXPECT_TRUE(sync.PendingFromZeroHeights().empty());
}

TEST(SyncFromZero, RangesArriveCheckedAndAreHandedOnTogether)
{
    synctest::SyncStateGuard guard;
    FakeSync fake;
    fake.AddPeers(25, 300);
    const auto r100 = Range(100), r200 = Range(200), r300 = Range(300);
    std::vector<std::string> sumAnswers;
    for (size_t i = 0; i < 25; ++i)
    {
        // The 25 peers agree on three ranges. The other ranges asked get no entry, and so no
        // agreement.
        sumAnswers.push_back(SumAck(PeerId(i), {{100, SumOf(r100)}, {200, SumOf(r200)}, {300, SumOf(r300)}}));
    }
    // Run 1: three ranges asked, 200 arrives with a wrong block, 300 intact, 100 missing.
    // Each answer comes from the peer asked for its range.
    std::map<uint64_t, std::string> askedFor;
    fake.callSend = true;
    SetSyncSendHook([&askedFor](const std::string& id, const google::protobuf::Message& msg, net_com::Compress) {
        // Runs while the requests go out, before the answers are made, so the map is filled by the
        // time makeAnswers reads it.
        if (const auto* req = dynamic_cast<const SyncFromZeroGetBlockReq*>(&msg))
        {
            askedFor[req->height()] = id;
        }
    });
    auto bad200 = r200;
    // The replacement has a hash that fits its own content, so a check of single blocks would let
    // it pass; the sum over the range is what differs. Index 5 held height 106, so the answer now
    // has two blocks at 105 and none at 106.
    bad200[5] = MakeBlock(105, 1, "evil");
    fake.replies.push_back({0, sumAnswers});
    // The empty list is not used, since makeAnswers[1] supplies the answers. The code 1 still
    // counts: it reports a wait that ended short, with two answers for three requests.
    fake.replies.push_back({1, {}});
    fake.makeAnswers[1] = [&] {
        return std::vector<std::string>{BlockAck(askedFor.at(200), 200, bad200), BlockAck(askedFor.at(300), 300, r300)};
    };
    SyncBlock sync;
    // This is the -9 that the block fetch gives while ranges are still pending, lowered by 3000.
    // Range 300 is held inside this object, so the second run has to use the same SyncBlock.
    EXPECT_EQ(sync._RunFromZeroSyncOnce(fake.Addrs(), 800200, 0, 3, fake.Services()), -3009);
    // 11 ranges asked (100 .. 1100), three agreed: one node per agreed range.
    EXPECT_EQ(fake.exchanges[1].ids.size(), 3u);
    // The held range is 300: 200 does not give its agreed sum hash and 100 did not come. Holding
    // it is what lets the next run leave it out.
    EXPECT_EQ(sync.FromZeroBlockRanges(), 1u);
    const auto pending = sync.PendingFromZeroHeights();
    EXPECT_EQ(std::count(pending.begin(), pending.end(), 300u), 0);
    EXPECT_EQ(std::count(pending.begin(), pending.end(), 200u), 1);
    // Nothing is handed on while a range is missing. Passing on 300 now would leave a gap at 1 ..
    // 200 below it.
    EXPECT_TRUE(fake.synced.empty());

    // Run 2 asks only what is missing; once all arrived the feeder hands every range on,
    // lowest range first, each in height order.
    sumAnswers.clear();
    // The peers now vouch for exactly the pending ranges, with 200 in its true form. Range 300 is
    // absent, as it needs no second vote.
    for (size_t i = 0; i < 25; ++i)
    {
        std::vector<std::pair<uint64_t, std::string>> sums;
        for (const auto h : pending)
        {
            sums.emplace_back(h, SumOf(Range(h)));
        }
        sumAnswers.push_back(SumAck(PeerId(i), sums));
    }
    // Emptied so that at() below cannot find a peer chosen in the first run.
    askedFor.clear();
    fake.replies.push_back({0, sumAnswers});
    fake.replies.push_back({0, {}});
    // The exchange index runs on over both runs: 0 and 1 belong to the first, 2 is the new
    // sum-hash vote and 3 the block fetch.
    fake.makeAnswers[3] = [&] {
        std::vector<std::string> blockAnswers;
        for (const auto h : pending)
        {
            blockAnswers.push_back(BlockAck(askedFor.at(h), h, Range(h)));
        }
        return blockAnswers;
    };
    EXPECT_EQ(sync._RunFromZeroSyncOnce(fake.Addrs(), 800200, 0, 3, fake.Services()), 0);
    SetSyncSendHook(nullptr);
    // The fake feeder does its work inside the run, so the hand-overs can be checked right away.
    EXPECT_EQ(fake.feeders, 1);
    // The ranges fetched in this run plus range 300 held from the first, one entry per range.
    ASSERT_EQ(fake.synced.size(), pending.size() + 1);
    uint64_t last = 0;
    for (const auto& [blocks, type] : fake.synced)
    {
        EXPECT_EQ(type, global::ca::SaveType::FromZeroSync);
        EXPECT_EQ(blocks.size(), 100u);
        // A range must begin above the last height of the one before it. From last = 0, range 100
        // passes with height 1; had 300 come first, range 100 would fail with 1 > 300.
        EXPECT_GT(blocks.begin()->first, last);
        last = blocks.rbegin()->first;
    }
    // The hand-over releases the held ranges.
    EXPECT_EQ(sync.FromZeroBlockRanges(), 0u);
}

TEST(SyncFromZero, ReplacedOwnBlocksAreRolledBackWhenEveryoneWasAsked)
{
    const auto r100 = Range(100);
    // Time and salt differ from those of r100[49], and so does the hash, at a height that both
    // sides have.
    const CBlock ownOther = MakeBlock(50, 7, "mine");
    // One turn asks the whole network with 25 qualified peers, the other 25 peers out of 40. The
    // spellings 25u and size_t{} give both pairs the same type, which a braced list in a range
    // loop needs.
    for (const auto& [asked, qualified] : {std::pair{kSyncWholeNetwork, size_t{25}}, std::pair{25u, size_t{40}}})
    {
        SCOPED_TRACE(qualified);
        synctest::SyncStateGuard guard;
        syncSendZeroSyncNum = asked;
        FakeSync fake;
        fake.AddPeers(qualified, 300);
        // Heights 1 .. 49 as the peers hold them, another block at 50.
        for (size_t i = 0; i < 49; ++i)
        {
            // r100[i] has height i + 1, so these 49 blocks match the range and 50 is the one
            // height where the store holds another block.
            fake.Store(r100[i]);
        }
        fake.Store(ownOther);
        std::map<uint64_t, std::string> sums{{100, SumOf(r100)}};
        // The vote is given ready-made with peer00 as sole voter. The fetch then has one peer to
        // choose, and the canned answer fits without a hook to learn who was asked.
        const SyncBlock::RangeVoters voters{{100, {PeerId(0)}}};
        std::vector<uint64_t> heights{100};
        fake.replies.push_back({0, {BlockAck(PeerId(0), 100, r100)}});
        SyncBlock sync;
        // The own height 50 lies inside the range 1 .. 100, so accepting the range touches heights
        // the store already has.
        const int got = sync._GetFromZeroSyncBlockData(sums, heights, voters, 50, fake.Services());
        if (qualified == 25)
        {
            // The range is accepted; the own block at 50 goes to rollback.
            EXPECT_EQ(got, 0);
            // Heights 1 .. 49 are equal on both sides and must stay out of the rollback, which
            // would otherwise drop good blocks.
            ASSERT_EQ(fake.rollbacks.size(), 1u);
            EXPECT_EQ(synctest::Listed(fake.rollbacks[0]),
                      (std::vector<std::pair<uint64_t, std::string>>{{50, ownOther.hash()}}));
        }
        else
        {
            // With 25 of 40 peers asked, the own block is not given up: the fetch fails with -7,
            // nothing is rolled back, and the number to ask is raised to the whole network for
            // what follows.
            EXPECT_EQ(got, -7);
            EXPECT_TRUE(fake.rollbacks.empty());
            EXPECT_EQ(syncSendZeroSyncNum.load(), kSyncWholeNetwork);
        }
    }
}

TEST(SyncFromZero, WithoutMajorityJustAboveTheTopTheLargestSideIsFollowed)
{
    // 10 answers: x 4, y 3, z 3 at range 100, none reaching 0.66 of them.
    for (const bool askAll : {true, false})
    {
        SCOPED_TRACE(askAll);
        synctest::SyncStateGuard guard;
        syncSendZeroSyncNum = askAll ? kSyncWholeNetwork : 25;
        FakeSync fake;
        std::vector<std::string> answers;
        for (size_t i = 0; i < 10; ++i)
        {
            // x leads with 4 votes against 3 and 3, so there is one largest side and no tie for
            // first place.
            answers.push_back(SumAck(PeerId(i), {{100, i < 4 ? "x" : (i < 7 ? "y" : "z")}}));
        }
        fake.replies.push_back({0, answers});
        SyncBlock::RangeVoters voters;
        std::map<uint64_t, std::string> sums;
        // The own height 5 makes range 100 the first one ending above the top, which the fallback
        // to the largest side depends on.
        const int ret = SyncBlock::_GetFromZeroSyncSumHashNode(Ids(10), {100}, 5, voters, sums, fake.Services());
        if (askAll)
        {
            // Every peer was asked and range 100 is the own top's: follow the largest side.
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(sums, (std::map<uint64_t, std::string>{{100, "x"}}));
            // Just the four peers of x may appear. With y or z among the voters, the blocks could
            // be fetched from a peer holding another chain.
            EXPECT_EQ(voters, (SyncBlock::RangeVoters{{100, {PeerId(0), PeerId(1), PeerId(2), PeerId(3)}}}));
        }
        else
        {
            // With 25 set as the number to ask, the fallback does not apply: 4 votes stay below
            // 6.6, and the call returns -5 with nothing agreed.
            EXPECT_EQ(ret, -5);
            EXPECT_TRUE(sums.empty());
        }
    }
}

TEST(SyncFromZero, APeerCountsOncePerRangeAndValueHoweverOftenItRepeatsAnEntry)
{
    struct Case
    {
        const char* name;
        size_t repeats;  // the hostile peer's copies of its entry
        bool hostileFirst;
    };
    const Case cases[] = {
        {"ten copies of one entry, answered first", 10, true},
        {"ten copies of one entry, answered last", 10, false},
        {"one entry", 1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        synctest::SyncStateGuard guard;
        FakeSync fake;
        SyncFromZeroGetSumHashAck hostile;
        hostile.set_code(1);
        hostile.set_self_node_id(PeerId(9));
        // Counted by entries, ten copies would give forged 10 votes against 9 honest ones, and
        // both values would pass 10 * 0.66 = 6.6. Counted by peer it is 1 against 9.
        for (size_t i = 0; i < c.repeats; ++i)
        {
            auto* e = hostile.add_sum_hashes();
            e->set_height(100);
            e->set_hash("forged");
        }
        std::vector<std::string> answers;
        // The result must not depend on the order of arrival, so the forged entries are tried both
        // before and after the honest ones.
        if (c.hostileFirst)
        {
            answers.push_back(hostile.SerializeAsString());
        }
        for (size_t i = 0; i < 9; ++i)
        {
            answers.push_back(SumAck(PeerId(i), {{100, "honest"}}));
        }
        if (!c.hostileFirst)
        {
            answers.push_back(hostile.SerializeAsString());
        }
        fake.replies.push_back({0, answers});
        SyncBlock::RangeVoters voters;
        std::map<uint64_t, std::string> sums;
        EXPECT_EQ(SyncBlock::_GetFromZeroSyncSumHashNode(Ids(10), {100}, 5, voters, sums, fake.Services()), 0);
        EXPECT_EQ(sums, (std::map<uint64_t, std::string>{{100, "honest"}}));
        // Peers 0 .. 8. The hostile peer09 was asked as well but must not be listed as a voter for
        // the honest value.
        const auto honest = Ids(9);
        EXPECT_EQ(voters, (SyncBlock::RangeVoters{{100, std::set<std::string>(honest.begin(), honest.end())}}));
    }

    // Ranges nobody asked for are not counted, and a range whose peers name two
    // sum hashes that both reach the share is left undecided.
    synctest::SyncStateGuard guard;
    FakeSync fake;
    std::vector<std::string> answers;
    for (size_t i = 0; i < 10; ++i)
    {
        // The ten peers name both a and b for range 100, so either has 10 of 10 votes and nothing
        // tells which to follow. Range 200 has one value, and 300 is not in the list {100, 200}
        // passed below.
        answers.push_back(SumAck(PeerId(i), {{100, "a"}, {100, "b"}, {200, "c"}, {300, "unasked"}}));
    }
    fake.replies.push_back({0, answers});
    SyncBlock::RangeVoters voters;
    std::map<uint64_t, std::string> sums;
    // An undecided range does not fail the call: 200 is agreed, so the result is 0 with that range
    // alone.
    EXPECT_EQ(SyncBlock::_GetFromZeroSyncSumHashNode(Ids(10), {100, 200}, 5, voters, sums, fake.Services()), 0);
    EXPECT_EQ(sums, (std::map<uint64_t, std::string>{{200, "c"}}));
}

TEST(SyncFromZero, ARangeIsTakenOnlyWithBlocksWhoseContentGivesTheirHash)
{
    struct Case
    {
        const char* name;
        uint64_t end;
        bool alter;
        size_t extraAtOneHeight;  // blocks added at the range's first height
        int ret;
    };
    const Case cases[] = {
        {"genuine range", 100, false, 0, 0},
        {"one block altered under its genuine hash", 100, true, 0, -8},
        {"the range of the checkpoint height 100000", 100000, false, 0, 0},
        {"more blocks at one height than an answer may carry", 100, false, kSyncMaxBlocksPerHeight, -8},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        synctest::SyncStateGuard guard;
        FakeSync fake;
        fake.AddPeers(25, 100100);
        auto blocks = Range(c.end);
        for (size_t i = 0; i < c.extraAtOneHeight; ++i)
        {
            // Range already put one block at this height, so the additions bring it to
            // kSyncMaxBlocksPerHeight + 1, one over the limit. The salts give the added blocks
            // different hashes.
            blocks.push_back(MakeBlock(c.end - 99, 5 + i, "fork" + std::to_string(i)));
        }
        // Computed with the extra blocks included, so the sum hash agrees in every case and a
        // refusal has to come from another check.
        const std::map<uint64_t, std::string> sums{{c.end, SumOf(blocks)}};
        if (c.alter)
        {
            // The stored hash stays as it was, and the sum hash with it. Computing the hash again
            // from the content is what exposes the change.
            blocks[5].set_data("altered after hashing");
        }
        const SyncBlock::RangeVoters voters{{c.end, {PeerId(0)}}};
        std::vector<uint64_t> heights{c.end};
        fake.replies.push_back({0, {BlockAck(PeerId(0), c.end, blocks)}});
        SyncBlock sync;
        EXPECT_EQ(sync._GetFromZeroSyncBlockData(sums, heights, voters, 0, fake.Services()), c.ret);
        // The list holds a single range, so its arrival completes the set and the blocks are
        // handed on within this same call. A refused range hands on nothing.
        EXPECT_EQ(fake.synced.size(), c.ret == 0 ? 1u : 0u);
        if (c.ret == 0)
        {
            EXPECT_EQ(fake.synced[0].first.size(), 100u);
            EXPECT_EQ(fake.synced[0].first.rbegin()->first, c.end);
        }
    }
}

TEST(SyncFromZero, EachRangeIsFetchedFromAVoterOfItsAgreedSumHash)
{
    // Of 22 peers, 0 .. 15 vouch for range 100 and 6 .. 21 for range 200: both agreed,
    // each by its own voters. A range asked of a peer that did not vote for it may be
    // served by anyone.
    const auto r100 = Range(100), r200 = Range(200);
    std::set<std::string> votersOf100, votersOf200;
    std::vector<std::string> sumAnswers;
    for (size_t i = 0; i < 22; ++i)
    {
        std::vector<std::pair<uint64_t, std::string>> sums;
        // Each range gets 16 votes of 22, above 22 * 0.66 = 14.52. Peers 6 .. 15 vote for both, 0
        // .. 5 just for 100 and 16 .. 21 just for 200, so a choice that ignored the voters could
        // go wrong for either range.
        if (i < 16)
        {
            sums.emplace_back(100, SumOf(r100));
            votersOf100.insert(PeerId(i));
        }
        if (i >= 6)
        {
            sums.emplace_back(200, SumOf(r200));
            votersOf200.insert(PeerId(i));
        }
        sumAnswers.push_back(SumAck(PeerId(i), sums));
    }
    // A single good pick could be luck. Twenty repetitions give a choice that varies between runs
    // more chances to hit a peer outside the voters.
    for (int run = 0; run < 20; ++run)
    {
        SCOPED_TRACE(run);
        synctest::SyncStateGuard guard;
        FakeSync fake;
        fake.AddPeers(22, 300);
        fake.replies.push_back({0, sumAnswers});
        SyncBlock::RangeVoters voters;
        std::map<uint64_t, std::string> sums;
        ASSERT_EQ(SyncBlock::_GetFromZeroSyncSumHashNode(Ids(22), {100, 200}, 0, voters, sums, fake.Services()), 0);
        EXPECT_EQ(voters, (SyncBlock::RangeVoters{{100, votersOf100}, {200, votersOf200}}));

        fake.callSend = true;
        std::map<uint64_t, std::string> askedFor;
        SetSyncSendHook([&askedFor](const std::string& id, const google::protobuf::Message& msg, net_com::Compress) {
            if (const auto* req = dynamic_cast<const SyncFromZeroGetBlockReq*>(&msg))
            {
                askedFor[req->height()] = id;
            }
        });
        // A peer answers only for the range it was asked: an answer for another
        // range is refused.
        fake.replies.push_back({0, {}});
        fake.makeAnswers[1] = [&] {
            std::vector<std::string> out;
            for (const auto& [h, id] : askedFor)
            {
                out.push_back(BlockAck(id, h, h == 100 ? r100 : r200));
                // These are the right blocks from the wrong peer, so refusing them rests on who
                // sent them and not on their content. With two ranges asked, four answers come
                // back and two of them count.
                out.push_back(BlockAck(id, h == 100 ? 200 : 100, h == 100 ? r200 : r100));
            }
            return out;
        };
        std::vector<uint64_t> heights{100, 200};
        SyncBlock sync;
        EXPECT_EQ(sync._GetFromZeroSyncBlockData(sums, heights, voters, 0, fake.Services()), 0);
        SetSyncSendHook(nullptr);
        // Ends the test if a range was not asked, since at() below would throw.
        ASSERT_EQ(askedFor.size(), 2u);
        EXPECT_EQ(votersOf100.count(askedFor.at(100)), 1u) << askedFor.at(100);
        EXPECT_EQ(votersOf200.count(askedFor.at(200)), 1u) << askedFor.at(200);
        // One peer serves one range per fetch, although ten peers voted for both.
        EXPECT_NE(askedFor.at(100), askedFor.at(200));
        ASSERT_EQ(fake.synced.size(), 2u);
    }

    // A range whose only voter serves another range in the same run waits.
    synctest::SyncStateGuard guard;
    FakeSync fake;
    fake.AddPeers(1, 300);
    // peer00 is the one voter of both ranges and can serve just one of them in this fetch. Range
    // 100 gets it, so a single answer is queued.
    fake.replies.push_back({0, {BlockAck(PeerId(0), 100, r100)}});
    const SyncBlock::RangeVoters shared{{100, {PeerId(0)}}, {200, {PeerId(0)}}};
    std::vector<uint64_t> heights{100, 200};
    SyncBlock sync;
    // The result is -9 although the blocks of range 100 are good: the code tells that a range is
    // still to come, not that an answer was bad.
    EXPECT_EQ(sync._GetFromZeroSyncBlockData({{100, SumOf(r100)}, {200, SumOf(r200)}}, heights, shared, 0,
                                             fake.Services()),
              -9);
    ASSERT_EQ(fake.exchanges.size(), 1u);
    EXPECT_EQ(fake.exchanges[0].ids, std::vector<std::string>{PeerId(0)});
    // Range 200 stays on the list for a later run and is not asked of a peer that did not vote for
    // it.
    EXPECT_EQ(sync.PendingFromZeroHeights(), std::vector<uint64_t>{200});
}
