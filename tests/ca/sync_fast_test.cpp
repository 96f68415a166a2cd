// Fast sync: the two-thirds hash vote, the rollback of rejected own blocks and the
// fetch from a peer that holds every agreed block.
#include <gtest/gtest.h>

#include "sync_mode_fixture.h"

using namespace sync_state;
using synctest::FakeSync;
using synctest::MakeBlock;
using synctest::Ids;
using synctest::PeerId;

namespace
{
// A hash answer of `id` listing `hashes` at `height`.
std::string HashAck(const std::string& id, uint64_t height, const std::vector<std::string>& hashes)
{
    // The replies given to the fake are bare strings without a connection, so this id is what
    // tells one voter from another.
    FastSyncGetHashAck ack;
    ack.set_self_node_id(id);
    auto* entry = ack.add_hashs();
    entry->set_height(height);
    for (const auto& h : hashes)
    {
        entry->add_hashs(h);
    }
    return ack.SerializeAsString();
}

// Makes one entry per block, even when several share a height. The hash inside a block is
// serialized as it stands, so a test can pass on a block whose hash was overwritten.
std::string BlockAck(const std::vector<CBlock>& blocks)
{
    FastSyncGetBlockAck ack;
    for (const auto& b : blocks)
    {
        auto* entry = ack.add_blocks();
        entry->set_height(b.height());
        entry->add_blocks(b.SerializeAsString());
    }
    return ack.SerializeAsString();
}
}  // namespace

TEST(SyncFast, VoteNeedsHalfTheAnswersAndTwoThirdsPerHash)
{
    synctest::SyncStateGuard guard;
    const CBlock agreed = MakeBlock(50, 1000);
    struct Case
    {
        const char* name;
        // What the fake exchange returns: 1 stands for a wait that ended by time-out, 0 for one
        // that did not.
        int waitRet;
        size_t answers;  // of 25 asked
        size_t agreeing; // answers listing the hash
        bool ok;
    };
    // Two thresholds are tested. After a time-out, 12 of 25 is below half (12.5) and 13 is above.
    // The hits are then measured against the answers received, not the peers asked: two thirds of
    // 10 is 6.67, so 7 pass and 6 fail, and 2 of 3 meets it exactly. Truncating 6.67 to 6 would
    // wrongly let 6 hits through.
    const Case cases[] = {
        {"12 of 25 by the time-out", 1, 12, 12, false},
        {"13 of 25 by the time-out: vote goes on", 1, 13, 13, true},
        {"10 answers, 7 hits agree", 0, 10, 7, true},
        {"10 answers, 6 hits do not", 0, 10, 6, false},
        {"3 answers, 2 hits agree", 0, 3, 2, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeSync fake;
        // The own chain ends just below the voted height, so no own block takes part and the
        // result depends on the votes alone.
        fake.top = 49;
        std::vector<std::string> answers;
        for (size_t i = 0; i < c.answers; ++i)
        {
            // The peers that disagree still list a hash. They count towards the total of answers
            // without adding a hit for the agreed block.
            answers.push_back(HashAck(PeerId(i), 50, i < c.agreeing ? std::vector<std::string>{agreed.hash()}
                                                                    : std::vector<std::string>{"other"}));
        }
        fake.replies.push_back({c.waitRet, answers});
        std::vector<FastSyncBlockHashs> hashes;
        std::vector<std::string> ret;
        EXPECT_EQ(SyncBlock::_GetFastSyncSumHashNode(Ids(25), 50, 50, hashes, ret, 60, fake.Services()), c.ok);
        // With 25 peers asked, the wait is set up for 20 answers, four fifths of them. This is
        // fixed before any answer arrives and so is the same in every case, failing ones included.
        EXPECT_EQ(fake.exchanges[0].expected, 20u);
        EXPECT_EQ(fake.exchanges[0].timeout, 30u);
        if (c.ok)
        {
            ASSERT_EQ(hashes.size(), 1u);
            EXPECT_EQ(hashes[0].hashs(0), agreed.hash());
            // The returned ids are the peers that listed the agreed hash, not all that answered;
            // the later fetch picks its source among such voters.
            EXPECT_EQ(ret, Ids(c.agreeing));
        }
    }
}

TEST(SyncFast, RejectedOldOwnBlockGoesToRollbackOrAsksEveryone)
{
    struct Case
    {
        const char* name;
        // Counted in microseconds, like the block time it is subtracted from: 120000000 is two
        // minutes.
        uint64_t ageUs;
        size_t qualified;
        bool rollback;
        bool retry;
    };
    // The first two cases differ only in age, the first and third only in the number of qualified
    // peers. Each vote is over the same 10 ids, yet 25 qualified peers allow the rollback and 40
    // do not, so that number is not compared with the length of the id list.
    const Case cases[] = {
        {"2 minutes old, all qualified asked", 120000000, 25, true, false},
        {"30 s old: left alone", 30000000, 25, false, false},
        {"2 minutes old, more qualified than asked", 120000000, 40, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The retry flag, the retry height and the number of peers to ask are globals. With a
        // guard for each case, values set by one case do not decide the checks of the next.
        synctest::SyncStateGuard guard;
        FakeSync fake;
        fake.AddPeers(c.qualified, 50);
        // The time is taken back from the fake's own clock, so the age is exact and doesn't depend
        // on how fast the test runs.
        const CBlock own = MakeBlock(50, fake.now - c.ageUs, "own");
        fake.Store(own);
        // 3 of 10 peers report the own block, the others a different one.
        const CBlock theirs = MakeBlock(50, 1000, "theirs");
        std::vector<std::string> answers;
        for (size_t i = 0; i < 10; ++i)
        {
            // Seven of ten listing the other block clears two thirds (6.67), so the own block is
            // not merely unconfirmed: an agreed majority holds something else.
            answers.push_back(HashAck(PeerId(i), 50, {i < 3 ? own.hash() : theirs.hash()}));
        }
        fake.replies.push_back({0, answers});
        std::vector<FastSyncBlockHashs> hashes;
        std::vector<std::string> ret;
        const bool ok = SyncBlock::_GetFastSyncSumHashNode(Ids(10), 50, 50, hashes, ret, 60, fake.Services());
        // When a rollback or a retry is due, the call must return false, so the caller doesn't go
        // on to fetch on this vote. For the block that is left alone, either result is accepted.
        EXPECT_FALSE(ok && (c.rollback || c.retry));
        ASSERT_EQ(fake.rollbacks.size(), c.rollback ? 1u : 0u);
        if (c.rollback)
        {
            EXPECT_EQ(synctest::Listed(fake.rollbacks[0]),
                      (std::vector<std::pair<uint64_t, std::string>>{{50, own.hash()}}));
        }
        EXPECT_EQ(fastSyncRetryFlag.load(), c.retry);
        // A retry raises the number of peers to ask to the whole network, so the next vote is not
        // a sample again. Otherwise the number stays at 25.
        EXPECT_EQ(syncSendFastSyncNum.load(), c.retry ? kSyncWholeNetwork : 25u);
        if (c.retry)
        {
            // The retry has to know where to resume, so the height of the disputed block is kept
            // along with the flag.
            EXPECT_EQ(fastSyncHeight.load(), 50u);
        }
    }
}

TEST(SyncFast, ExtraOwnBlockBelowTheChainIsRolledBack)
{
    for (const uint64_t chainHeight : {70u, 55u})
    {
        SCOPED_TRACE(chainHeight);
        synctest::SyncStateGuard guard;
        FakeSync fake;
        // 25 qualified peers, as in the rollback case above, keep the retry with the whole network
        // out of play.
        fake.AddPeers(25, 50);
        const CBlock agreed = MakeBlock(50, 1000, "a");
        const CBlock extra = MakeBlock(50, 2000, "extra");
        fake.Store(agreed);
        // The chain holds the agreed block and one more at the same height. Unlike in the test
        // before, nothing is missing here; the second block is simply one that no peer reports.
        fake.Store(extra);
        std::vector<std::string> answers;
        for (size_t i = 0; i < 10; ++i)
        {
            answers.push_back(HashAck(PeerId(i), 50, {agreed.hash()}));
        }
        fake.replies.push_back({0, answers});
        std::vector<FastSyncBlockHashs> hashes;
        std::vector<std::string> ret;
        // The return value is left unchecked, as only the rollback list matters here. The chain
        // height is the one argument that differs between the two runs: 70 - 50 = 20 and 55 - 50 =
        // 5.
        SyncBlock::_GetFastSyncSumHashNode(Ids(10), 50, 50, hashes, ret, chainHeight, fake.Services());
        // 20 heights below the chain height it goes; 5 below it stays.
        ASSERT_EQ(fake.rollbacks.size(), chainHeight == 70 ? 1u : 0u);
        if (chainHeight == 70)
        {
            EXPECT_EQ(fake.rollbacks[0].at(50).begin()->hash(), extra.hash());
        }
    }
}

TEST(SyncFast, FetchFromThePeerHoldingEveryAgreedBlock)
{
    synctest::SyncStateGuard guard;
    FakeSync fake;
    fake.AddPeers(25, 60);
    fake.top = 49;
    const CBlock x = MakeBlock(50, 1000, "x");
    const CBlock y = MakeBlock(50, 2000, "y");
    // A and B report x, B and C report y: only B holds both.
    fake.replies.push_back({0,
                            {HashAck(PeerId(0), 50, {x.hash()}), HashAck(PeerId(1), 50, {x.hash(), y.hash()}),
                             HashAck(PeerId(2), 50, {y.hash()})}});
    // The hash is overwritten after the block is built, so it names y while the content is
    // different. Only recomputing the hash from the content can reveal this.
    CBlock forged = MakeBlock(50, 3000, "forged");
    forged.set_hash(y.hash());
    // The forged block stands before the real y. Code that trusted the stated hash would take it
    // first, and one that gave up at a bad block would lose y.
    fake.replies.push_back({0, {BlockAck({x, forged, y})}});
    EXPECT_TRUE(SyncBlock::_RunFastSyncOnce(fake.Addrs(), 60, 50, 50, 25, fake.Services()));
    ASSERT_EQ(fake.exchanges.size(), 2u);
    // Exchange 0 is the hash vote and exchange 1 the fetch, which goes to a single peer. Each hash
    // has 2 of 3 votes, so both are agreed and only the middle peer can serve them together.
    EXPECT_EQ(fake.exchanges[1].ids, std::vector<std::string>{PeerId(1)});
    ASSERT_EQ(fake.fastSynced.size(), 1u);
    // The block whose content does not give its hash is dropped, the others go on.
    EXPECT_EQ(synctest::Listed(fake.fastSynced[0].first),
              (std::vector<std::pair<uint64_t, std::string>>{{50, y.hash()}, {50, x.hash()}}));
    EXPECT_EQ(fake.fastSynced[0].second, global::ca::SaveType::NewSync);

    // No peer reported both: the run fails without a fetch.
    FakeSync split;
    split.AddPeers(25, 60);
    split.top = 49;
    // With two answers each hash has one vote, which is half and so also short of the two thirds a
    // hash needs.
    split.replies.push_back({0, {HashAck(PeerId(0), 50, {x.hash()}), HashAck(PeerId(1), 50, {y.hash()})}});
    EXPECT_FALSE(SyncBlock::_RunFastSyncOnce(split.Addrs(), 60, 50, 50, 25, split.Services()));
    EXPECT_EQ(split.exchanges.size(), 1u);

    // Start above end: nothing is asked.
    FakeSync none;
    EXPECT_FALSE(SyncBlock::_RunFastSyncOnce({}, 60, 51, 50, 25, none.Services()));
    EXPECT_TRUE(none.exchanges.empty());
}

TEST(SyncFast, SaveTypeFollowsTheFromZeroTest)
{
    // The chain height passed in is 800250 both times. An own top of 600000 is 200250 behind and
    // is saved as a sync from zero; 800150 is only 100 behind and is saved as a new sync.
    for (const auto& [top, type] :
         {std::pair{uint64_t{600000}, global::ca::SaveType::FromZeroSync},
          std::pair{uint64_t{800150}, global::ca::SaveType::NewSync}})
    {
        synctest::SyncStateGuard guard;
        FakeSync fake;
        fake.top = top;
        const CBlock b = MakeBlock(top + 1, 1000);
        FastSyncBlockHashs want;
        want.set_height(b.height());
        want.add_hashs(b.hash());
        // A single reply is enough because this call begins at the fetch: it takes the agreed list
        // as given and holds no vote of its own.
        fake.replies.push_back({0, {BlockAck({b})}});
        EXPECT_TRUE(SyncBlock::_GetFastSyncBlockData(PeerId(0), {want}, 800250, fake.Services()));
        ASSERT_EQ(fake.fastSynced.size(), 1u);
        EXPECT_EQ(fake.fastSynced[0].second, type);
    }
}

TEST(SyncFast, APeerCountsOncePerHeightAndHashHoweverOftenItRepeatsAnEntry)
{
    synctest::SyncStateGuard guard;
    FakeSync fake;
    fake.AddPeers(25, 60);
    fake.top = 49;
    const CBlock honest = MakeBlock(50, 1000, "honest");
    const CBlock forged = MakeBlock(50, 1000, "forged");
    // The hostile peer answers first and lists its block ten times, in ten entries.
    FastSyncGetHashAck hostile;
    hostile.set_self_node_id(PeerId(9));
    for (size_t i = 0; i < 10; ++i)
    {
        auto* entry = hostile.add_hashs();
        entry->set_height(50);
        // The hash is listed twice in each of ten entries, 20 mentions in all. Counted by mention
        // it would beat the 9 honest votes; counted by peer it is 1 of 10.
        entry->add_hashs(forged.hash());
        entry->add_hashs(forged.hash());
    }
    std::vector<std::string> answers{hostile.SerializeAsString()};
    for (size_t i = 0; i < 9; ++i)
    {
        answers.push_back(HashAck(PeerId(i), 50, {honest.hash()}));
    }
    fake.replies.push_back({0, answers});
    std::vector<FastSyncBlockHashs> hashes;
    std::vector<std::string> ret;
    // The vote must still succeed: 9 of 10 is above two thirds, so the repeated entries may
    // neither win nor swell the total and block the honest result.
    ASSERT_TRUE(SyncBlock::_GetFastSyncSumHashNode(Ids(10), 50, 50, hashes, ret, 60, fake.Services()));
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(hashes[0].hashs().begin(), hashes[0].hashs().end()),
              std::vector<std::string>{honest.hash()});
    // The ids run from 0 to 8, so the repeating peer, number 9, is not offered as a source for the
    // fetch.
    EXPECT_EQ(ret, Ids(9));
}

TEST(SyncFast, AMinorityAnswerNeverQueuesAnOwnBlockForRollback)
{
    // The own chain holds the block at 50 the honest peers hold, two minutes old, far
    // below the chain height; one peer answers first that height 50 holds another.
    struct Case
    {
        const char* name;
        size_t honest;  // of 10 answers listing the own block
        bool rollback;
    };
    // With nine honest peers the other block has 1 vote of 10. With five, each block has 5, and
    // neither reaches 6.67. With three, the other block has 7 and is agreed, the only case in
    // which the own block may go.
    const Case cases[] = {
        {"one peer first, nine honest", 9, false},
        {"half the peers lack it: no agreed majority lacks it", 5, false},
        {"seven of ten lack it", 3, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        synctest::SyncStateGuard guard;
        FakeSync fake;
        fake.AddPeers(25, 200);
        // Two minutes of age and 200 - 50 = 150 heights below the chain are both enough for a
        // rollback in the tests above, so here only the vote can hold it back.
        const CBlock own = MakeBlock(50, fake.now - 120000000, "own");
        fake.Store(own);
        const CBlock theirs = MakeBlock(50, 1000, "theirs");
        std::vector<std::string> answers;
        for (size_t i = 0; i < 10; ++i)
        {
            // The peers without the own block come first in the answers: with 9 honest ones that
            // is peer 0 alone. A decision taken from the first answer would fail here.
            answers.push_back(HashAck(PeerId(i), 50, {i < 10 - c.honest ? theirs.hash() : own.hash()}));
        }
        fake.replies.push_back({0, answers});
        std::vector<FastSyncBlockHashs> hashes;
        std::vector<std::string> ret;
        SyncBlock::_GetFastSyncSumHashNode(Ids(10), 50, 50, hashes, ret, 200, fake.Services());
        ASSERT_EQ(fake.rollbacks.size(), c.rollback ? 1u : 0u);
        if (c.rollback)
        {
            EXPECT_EQ(synctest::Listed(fake.rollbacks[0]),
                      (std::vector<std::pair<uint64_t, std::string>>{{50, own.hash()}}));
        }
        // The retry stays off in all three cases, even when no hash is agreed: a split vote is no
        // reason to ask the whole network.
        EXPECT_FALSE(fastSyncRetryFlag.load());
    }
}

TEST(SyncFast, FetchedBlocksOffTheAgreedListAreNotHandedOn)
{
    synctest::SyncStateGuard guard;
    FakeSync fake;
    fake.AddPeers(25, 60);
    fake.top = 49;
    const CBlock agreed = MakeBlock(50, 1000, "agreed");
    const CBlock other = MakeBlock(50, 2000, "other");
    const CBlock above = MakeBlock(51, 3000, "above");
    // The agreed list is given directly, without a vote, so the filter on fetched blocks is tested
    // alone.
    std::vector<FastSyncBlockHashs> hashes(1);
    hashes[0].set_height(50);
    hashes[0].add_hashs(agreed.hash());
    // All three blocks are intact, so a check of content against hash lets them pass. The first
    // has the right height but an unlisted hash, the last a height that isn't on the list; both
    // must be dropped for that reason, and the call still succeeds with the one left.
    fake.replies.push_back({0, {BlockAck({other, agreed, above})}});
    ASSERT_TRUE(SyncBlock::_GetFastSyncBlockData(PeerId(0), hashes, 60, fake.Services()));
    ASSERT_EQ(fake.fastSynced.size(), 1u);
    EXPECT_EQ(synctest::Listed(fake.fastSynced[0].first),
              (std::vector<std::pair<uint64_t, std::string>>{{50, agreed.hash()}}));
}

TEST(SyncFast, AVoterServingOnlyAlteredBlocksLeavesTheFetchToTheNextVoter)
{
    const CBlock x = MakeBlock(50, 1000, "x");
    CBlock altered = MakeBlock(50, 3000, "altered");
    // The block claims the agreed hash over other content, so it matches the agreed list by name
    // and fails only when its hash is recomputed.
    altered.set_hash(x.hash());
    struct Case
    {
        const char* what;
        // What the second voter sends back when the first one's block has been dropped.
        std::vector<CBlock> secondAnswer;
        bool handedOn;
    };
    for (const auto& c : {Case{"the next voter serves it intact", {x}, true},
                          Case{"every voter serves it altered", {altered}, false}})
    {
        SCOPED_TRACE(c.what);
        synctest::SyncStateGuard guard;
        FakeSync fake;
        fake.AddPeers(25, 60);
        fake.top = 49;
        // All three voters list the hash, so each is a possible source and the fetch has somewhere
        // to go after a failure.
        fake.replies.push_back({0, {HashAck(PeerId(0), 50, {x.hash()}), HashAck(PeerId(1), 50, {x.hash()}),
                                    HashAck(PeerId(2), 50, {x.hash()})}});
        // The lowest id is asked first and answers the agreed hash over other content.
        fake.replies.push_back({0, {BlockAck({altered})}});
        fake.replies.push_back({0, {BlockAck(c.secondAnswer)}});
        // Replies are used in order: the vote, then one for each voter asked. If the second voter
        // serves the block intact, this last one is not needed.
        fake.replies.push_back({0, {BlockAck({altered})}});
        EXPECT_EQ(SyncBlock::_RunFastSyncOnce(fake.Addrs(), 60, 50, 50, 25, fake.Services()), c.handedOn);
        ASSERT_GE(fake.exchanges.size(), 3u);
        EXPECT_EQ(fake.exchanges[1].ids, std::vector<std::string>{PeerId(0)});
        EXPECT_EQ(fake.exchanges[2].ids, std::vector<std::string>{PeerId(1)});
        if (c.handedOn)
        {
            ASSERT_EQ(fake.fastSynced.size(), 1u);
            EXPECT_EQ(synctest::Listed(fake.fastSynced[0].first),
                      (std::vector<std::pair<uint64_t, std::string>>{{50, x.hash()}}));
        }
        else
        {
            // One vote and three fetches make four exchanges: each voter is asked once, and after
            // the last the run fails with nothing handed on.
            EXPECT_EQ(fake.exchanges.size(), 4u);
            EXPECT_TRUE(fake.fastSynced.empty());
        }
    }
}
