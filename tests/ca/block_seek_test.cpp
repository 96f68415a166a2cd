// Fetching missing outputs and blocks from peers, with the peers' answers played by
// a fake wait registry, and the seek cycle over the missing-block entries.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <thread>

#include <gtest/gtest.h>

#include "../feeder/feed_chain.h"
#include "block_helper_fixture.h"
#include "ca/block_helper.h"
#include "ca/block_seek.h"
#include "ca/sync_block_answers.h"
#include "ca/sync_requests.h"
#include "common/global_data.h"
#include "tx_fixture.h"
#include "utils/hash_util.h"

using savetest::BlockHelperSave;
using savetest::Dump;
using savetest::DescribeDifference;
namespace gca = global::ca;

namespace
{
// The hash depends on the label alone, not on the height or the other fields. Calling this twice
// with the same arguments gives identical bytes and the same hash, which lets tests rebuild a
// block to compare with a fetched one.
CBlock MakeBlock(const std::string& label, uint64_t height = 5)
{
    CBlock block;
    block.set_height(static_cast<int64_t>(height));
    block.set_time(1000 + height);
    block.set_hash(Getsha256hash("block " + label));
    return block;
}

// Sets just the block bytes, because the fake wait hands answers back without looking at a message
// id or sender. The bytes may be empty or garbage to play a faulty peer.
std::string UtxoAck(const std::string& blockRaw)
{
    GetBlockByUtxoAck ack;
    ack.set_block_raw(blockRaw);
    return ack.SerializeAsString();
}

// One answer carrying (sought hash, block bytes) entries.
std::string HashAck(const std::vector<std::pair<std::string, std::string>>& entries)
{
    GetBlockByHashAck ack;
    // Entries are copied as given, so one answer can name a hash several times or carry bytes that
    // belong to another block.
    for (const auto& [hash, raw] : entries)
    {
        HashType* e = ack.add_blocks();
        e->set_hash(hash);
        e->set_block_raw(raw);
    }
    return ack.SerializeAsString();
}

std::vector<std::string> Repeat(const std::string& reply, size_t n) { return std::vector<std::string>(n, reply); }

// The peers and the store as a fetch sees them; what the fetch did is recorded.
struct FakeNet
{
    // Not owned, and it must be set before View() is called, since the view takes a copy of this
    // pointer.
    BlockHelper* helper = nullptr;
    // The defaults let a fetch run through to its answers; each case switches off one step.
    // byzantine is the verdict of the majority test, which matters when too few answers arrive,
    // and stored says whether the fetched block is already in the store.
    bool chainKnown = true, topKnown = true, waitOpens = true, byzantine = false, complete = true, stored = false;
    uint64_t top = 40;
    int chooseRet = 0;
    size_t peers = 25;
    // SIZE_MAX matches no peer, so by default each registration succeeds.
    size_t registerFailsAt = SIZE_MAX;  // index of the first peer that cannot be registered
    int rollbackRet = 0;
    // Handed back whole when the fetch waits, whatever was sent and to whom; the number of answers
    // need not match the number of peers.
    std::vector<std::string> replies;

    // Recorded.
    uint32_t waitTimeout = 0, waitCount = 0;
    // Filled by both kinds of request. Its size also tells addResNode which peer is being
    // registered.
    std::vector<std::string> sentTo;
    std::vector<GetBlockByUtxoReq> utxoReqs;
    std::vector<GetBlockByHashReq> hashReqs;
    std::vector<std::tuple<std::string, uint64_t, std::string>> rollbacks;
    // Pausing, rollback and resuming go into one list so that their order can be checked.
    std::vector<std::string> syncEvents;
    // Holds the blocks of the latest call alone. queueCalls tells a call with no blocks from no
    // call at all.
    std::vector<std::pair<CBlock, std::string>> queued;
    size_t queueCalls = 0;

    // The callbacks capture this object, so it must outlive the view and must not be moved.
    // Settings other than helper are read when a callback runs, so a test may change them after
    // the view is made.
    BlockSeekView View()
    {
        BlockSeekView v;
        v.helper = helper;
        v.chainHeight = [this](uint64_t& h) {
            h = 100;
            return chainKnown;
        };
        v.ownTop = [this](uint64_t& t) {
            t = top;
            return topKnown;
        };
        v.selfId = [] { return std::string("self-node"); };
        v.chooseNodes = [this](uint32_t num, uint64_t, std::vector<std::string>& nodes) {
            EXPECT_EQ(num, kSeekPeers);
            // A failing choice adds no peers, so the fetch sees both the error and an empty list.
            for (size_t i = 0; i < peers && chooseRet == 0; ++i)
            {
                nodes.push_back("peer" + std::to_string(i));
            }
            return chooseRet;
        };
        v.createWait = [this](uint32_t timeout, uint32_t count, std::string& msgId) {
            waitTimeout = timeout;
            waitCount = count;
            msgId = "msg-1";
            return waitOpens;
        };
        // Each peer is registered before its request is sent, so the number already sent to is the
        // index of the peer at hand. With registerFailsAt = 2 two requests go out and the third
        // registration fails.
        v.addResNode = [this](const std::string& msgId, const std::string&) {
            EXPECT_EQ(msgId, "msg-1");
            return sentTo.size() != registerFailsAt;
        };
        v.sendUtxoReq = [this](const std::string& node, const GetBlockByUtxoReq& req) {
            sentTo.push_back(node);
            utxoReqs.push_back(req);
        };
        v.sendHashReq = [this](const std::string& node, const GetBlockByHashReq& req) {
            sentTo.push_back(node);
            hashReqs.push_back(req);
        };
        v.waitData = [this](const std::string&, std::vector<std::string>& out) {
            out = replies;
            return complete;
        };
        v.checkByzantine = [this](size_t, size_t) { return byzantine; };
        v.blockStored = [this](const std::string&) { return stored; };
        v.pauseSync = [this] { syncEvents.push_back("stop"); };
        v.resumeSync = [this] { syncEvents.push_back("start"); };
        v.rollbackPreviousBlocks = [this](const std::string& utxo, uint64_t t, const std::string& hash) {
            rollbacks.emplace_back(utxo, t, hash);
            syncEvents.push_back("rollback");
            return rollbackRet;
        };
        // Keeps a copy for the test and also passes the blocks to the real helper, so the tests
        // can check the helper's pending blocks and their arrival times.
        v.queueSeekBlocks = [this](std::vector<std::pair<CBlock, std::string>> blocks) {
            ++queueCalls;
            queued = blocks;
            helper->AddSeekBlock(blocks);
        };
        return v;
    }
};

class BlockSeek : public ::testing::Test
{
protected:
    // The helper reads this clock through the callback below, so a test moves time by changing the
    // field. It is declared first, so it has its value before the helper is built.
    uint64_t _now = 100ULL * 1000000ULL;
    BlockHelper _helper{[this] { return _now; }};
    FakeNet _net;

    void SetUp() override { _net.helper = &_helper; }
};
}  // namespace

TEST_F(BlockSeek, MissingOutputStackHoldsTenAndTheFetchStartsWithTheNewest)
{
    std::vector<std::string> started;
    auto start = [&](const std::string& utxo) { started.push_back(utxo); };
    _helper.GetMissBlock(start);
    EXPECT_TRUE(started.empty()) << "nothing remembered, nothing fetched";

    for (int i = 1; i <= 10; ++i)
    {
        _helper.PushMissUTXO("utxo" + std::to_string(i));
    }
    // The start callback gets the newest entry. Removing it is left to the fetch, which this
    // callback does not run.
    _helper.GetMissBlock(start);
    EXPECT_EQ(started, std::vector<std::string>{"utxo10"});
    EXPECT_EQ(_helper.TopMissUTXO(), "utxo10") << "the fetch leaves its entry on the stack";

    // The limit does not push out the oldest entry: one push beyond ten discards the whole stack,
    // the new entry included.
    _helper.PushMissUTXO("utxo11");
    EXPECT_TRUE(_helper.MissingUtxosEmpty()) << "the eleventh push empties the stack";

    _helper.PushMissUTXO("a");
    _helper.PushMissUTXO("b");
    _helper.PopMissUTXO();
    EXPECT_EQ(_helper.TopMissUTXO(), "a");
}

TEST_F(BlockSeek, UtxoFetchAsksTwentyFivePeersAndWaitsForTwentyOfThem)
{
    const CBlock block = MakeBlock("holder");
    // Twenty answers are enough although twenty-five peers are asked; five may stay silent.
    _net.replies = Repeat(UtxoAck(block.SerializeAsString()), 20);
    _helper.PushMissUTXO("utxoA");
    EXPECT_EQ(SendBlockByUtxoReq("utxoA", _net.View()), 0);
    EXPECT_EQ(_net.waitTimeout, 30u);
    EXPECT_EQ(_net.waitCount, 20u);
    ASSERT_EQ(_net.utxoReqs.size(), 25u);
    for (const auto& req : _net.utxoReqs)
    {
        EXPECT_EQ(req.addr(), "self-node");
        EXPECT_EQ(req.utxo(), "utxoA");
        EXPECT_EQ(req.msg_id(), "msg-1");
    }
    // Afterwards the block waits in the helper, the output is off the stack, and the running flag
    // is true again, so another fetch may begin.
    EXPECT_EQ(_helper.UtxoMissingCount(), 1u);
    EXPECT_TRUE(_helper.MissingUtxosEmpty());
    EXPECT_TRUE(_helper.GetwhetherRunSendBlockByUtxoReq());
}

TEST_F(BlockSeek, UtxoFetchCodesAndWhatEachLeavesBehind)
{
    const std::string raw = MakeBlock("holder").SerializeAsString();
    const std::string other = MakeBlock("other").SerializeAsString();
    struct Case
    {
        const char* name;
        std::function<void(FakeNet&)> set;
        int expected;
        size_t queued;
    };
    // Unlike the fetch by hash, this one has no share of votes to reach: the parsed answers must
    // agree on the block, and one different block among twenty fails the fetch with -8. Answers
    // that do not parse are left out of that comparison.
    const std::vector<Case> cases = {
        {"all agree", [&](FakeNet& n) { n.replies = Repeat(UtxoAck(raw), 20); }, 0, 1},
        {"an unparsable answer is skipped",
         [&](FakeNet& n) {
             n.replies = Repeat(UtxoAck(raw), 20);
             n.replies.front() = "\xff\xff garbage";
         },
         0, 1},
        {"chain height unknown", [](FakeNet& n) { n.chainKnown = false; }, -1, 0},
        {"own top unreadable", [](FakeNet& n) { n.topKnown = false; }, -2, 0},
        {"no peers chosen", [](FakeNet& n) { n.chooseRet = -2; }, -4, 0},
        {"wait not opened", [](FakeNet& n) { n.waitOpens = false; }, -5, 0},
        {"third peer not registered", [](FakeNet& n) { n.registerFailsAt = 2; }, -6, 0},
        {"too few answers, majority test refuses",
         [&](FakeNet& n) {
             // One answer short of twenty. An incomplete wait goes to the majority test, and its
             // refusal ends the fetch; in the next case six answers are enough because that test
             // accepts them.
             n.complete = false;
             n.replies = Repeat(UtxoAck(raw), 19);
         },
         -7, 0},
        {"too few answers, majority test accepts",
         [&](FakeNet& n) {
             n.complete = false;
             n.byzantine = true;
             n.replies = Repeat(UtxoAck(raw), 6);
         },
         0, 1},
        {"one different block among many",
         [&](FakeNet& n) {
             n.replies = Repeat(UtxoAck(raw), 20);
             n.replies[13] = UtxoAck(other);
         },
         -8, 0},
        {"no block in the answers", [](FakeNet& n) { n.replies = Repeat(UtxoAck(""), 20); }, -9, 0},
        {"the block does not parse", [](FakeNet& n) { n.replies = Repeat(UtxoAck("\xff\xff"), 20); }, -10, 0},
        {"block stored, rollback repairs",
         [&](FakeNet& n) {
             // The block is in the store and yet its output was reported missing, so the blocks
             // are rolled back first and the fetched block is queued afterwards.
             n.replies = Repeat(UtxoAck(raw), 20);
             n.stored = true;
         },
         0, 1},
        {"block stored, rollback fails",
         [&](FakeNet& n) {
             // The rollback's own code is not passed on: -6 from it comes out as -11, and nothing
             // is queued.
             n.replies = Repeat(UtxoAck(raw), 20);
             n.stored = true;
             n.rollbackRet = -6;
         },
         -11, 0},
    };
    for (const auto& c : cases)
    {
        // A helper and a net for each case, so counts and stack start empty and the result does
        // not depend on the order of the cases.
        BlockHelper helper([this] { return _now; });
        FakeNet net;
        net.helper = &helper;
        c.set(net);
        // The entry underneath shows that a fetch pops exactly once: a missed pop would leave
        // utxoA on top, and a second one would remove this entry.
        helper.PushMissUTXO("older");
        helper.PushMissUTXO("utxoA");
        EXPECT_EQ(SendBlockByUtxoReq("utxoA", net.View()), c.expected) << c.name;
        EXPECT_EQ(helper.UtxoMissingCount(), c.queued) << c.name;
        EXPECT_EQ(helper.TopMissUTXO(), "older") << c.name << ": every exit pops the newest entry";
        EXPECT_TRUE(helper.GetwhetherRunSendBlockByUtxoReq()) << c.name;
        if (c.expected == -6)
        {
            EXPECT_EQ(net.sentTo.size(), 2u) << "no peer after the failed registration is asked";
        }
        // The rollback gets the output, the node's own top of 40 and the fetched block's hash.
        // Sync must be paused before it and resumed after it, also when the rollback fails;
        // otherwise syncing would stay stopped.
        if (net.stored)
        {
            ASSERT_EQ(net.rollbacks.size(), 1u) << c.name;
            EXPECT_EQ(net.rollbacks[0], std::make_tuple(std::string("utxoA"), uint64_t{40}, MakeBlock("holder").hash()));
            EXPECT_EQ(net.syncEvents, (std::vector<std::string>{"stop", "rollback", "start"})) << c.name;
        }
    }
}

TEST_F(BlockSeek, UtxoFetchWhileAnotherRunsDoesNothing)
{
    _helper.PushMissUTXO("utxoA");
    // False means a fetch is already running. The second call returns 0 without sending, and
    // leaves both the stack and the flag to the fetch that owns them.
    _helper.SetwhetherRunSendBlockByUtxoReq(false);
    EXPECT_EQ(SendBlockByUtxoReq("utxoA", _net.View()), 0);
    EXPECT_TRUE(_net.sentTo.empty());
    EXPECT_EQ(_helper.TopMissUTXO(), "utxoA");
    EXPECT_FALSE(_helper.GetwhetherRunSendBlockByUtxoReq());
}

TEST(BlockSeekTally, AcceptedWhenMoreThanFourFifthsOfTheAnswersCarryTheBlock)
{
    const std::string a = MakeBlock("a").SerializeAsString();
    // Nobody answers for hb. A sought hash without votes is no error; it just yields no block.
    const std::map<std::string, bool> sought = {{"ha", false}, {"hb", true}};
    struct Case
    {
        const char* name;
        size_t answers;   // parsed answers in all
        size_t carrying;  // of them carrying ha -> a
        bool accepted;
    };
    // The rows fit a limit of answers / 5 * 4 in whole numbers, which the votes must exceed. For
    // 10 answers it is 8, so 9 pass and 8 do not; for 25 it is 20. Dividing first lowers the limit
    // for other counts: 9 answers give 4, so 5 votes pass, and 4 answers give 0, so a single vote
    // passes.
    const std::vector<Case> cases = {
        {"10 answers, 9 carry it", 10, 9, true},   {"10 answers, all carry it", 10, 10, true},
        {"10 answers, 8 carry it", 10, 8, false},  {"9 answers, 5 carry it", 9, 5, true},
        {"9 answers, 4 carry it", 9, 4, false},    {"4 answers, 1 carries it", 4, 1, true},
        {"25 answers, 20 carry it", 25, 20, false}, {"25 answers, 21 carry it", 25, 21, true},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> replies = Repeat(HashAck({{"ha", a}}), c.carrying);
        for (size_t i = c.carrying; i < c.answers; ++i)
        {
            // An empty answer still counts as an answer, so it raises the number of votes needed
            // without adding one.
            replies.push_back(HashAck({}));
        }
        // If it were counted, the row with 4 answers would become 5, its limit would rise from 0
        // to 4, and the single vote would no longer pass.
        replies.push_back("\xff\xff not an answer");  // not counted
        std::vector<std::pair<CBlock, std::string>> out;
        EXPECT_EQ(TallyBlockByHashAnswers(sought, replies, out), 0) << c.name;
        EXPECT_EQ(out.size(), c.accepted ? 1u : 0u) << c.name;
        if (!out.empty())
        {
            EXPECT_EQ(out[0].first.hash(), MakeBlock("a").hash()) << c.name;
            // The second member is the hash that was asked for, which need not be the block's own
            // hash.
            EXPECT_EQ(out[0].second, "ha") << c.name;
        }
    }
}

TEST(BlockSeekTally, OnePeerCannotOutvoteTheOthers)
{
    const std::string good = MakeBlock("good").SerializeAsString();
    const std::string forged = MakeBlock("forged").SerializeAsString();
    const std::map<std::string, bool> sought = {{"ha", false}};
    std::vector<std::pair<CBlock, std::string>> out;

    // The first answer carries other bytes for the hash the others agree on: the
    // block the others carry is taken, not the first one seen.
    std::vector<std::string> replies = {HashAck({{"ha", forged}})};
    // Nine of the ten answers carry the good bytes, above the limit of 8. Votes are counted for
    // each hash together with its bytes, so the forged bytes hold a single vote.
    for (int i = 0; i < 9; ++i)
    {
        replies.push_back(HashAck({{"ha", good}}));
    }
    ASSERT_EQ(TallyBlockByHashAnswers(sought, replies, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first.hash(), MakeBlock("good").hash());

    // One answer naming the hash ten times among ten answers counts once.
    replies = {HashAck(std::vector<std::pair<std::string, std::string>>(10, {"ha", forged}))};
    // Ten answers in all, one of them naming the hash. Counting entries instead of answers would
    // give 10 votes against a limit of 8 and accept the forged block.
    for (int i = 0; i < 9; ++i)
    {
        replies.push_back(HashAck({}));
    }
    // out still holds the good block from the call before, so finding it empty also shows that
    // earlier results are not kept.
    ASSERT_EQ(TallyBlockByHashAnswers(sought, replies, out), 0);
    EXPECT_TRUE(out.empty());

    // Blocks for hashes nobody asked for are not taken, however many.
    std::vector<std::pair<CBlock, std::string>> flood;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 500; ++i)
    {
        entries.emplace_back("unsought" + std::to_string(i), good);
    }
    replies = {HashAck(entries)};
    // With a single answer the limit is 0 and one vote would do, so it is the check against the
    // sought hashes that keeps these 500 entries out.
    ASSERT_EQ(TallyBlockByHashAnswers(sought, replies, flood), 0);
    EXPECT_TRUE(flood.empty());

    // An accepted block that does not parse fails the whole fetch.
    replies = {HashAck({{"ha", good}}), HashAck({{"zz", "\xff\xff"}})};
    // With two answers each hash needs just one vote, so both are accepted. The bytes for zz then
    // fail to parse, and the valid block for ha is not returned either.
    EXPECT_EQ(TallyBlockByHashAnswers({{"ha", false}, {"zz", false}}, replies, out), -8);
    EXPECT_TRUE(out.empty());
}

TEST_F(BlockSeek, HashFetchRequestsEverySoughtHashAndQueuesTheAcceptedBlocks)
{
    const CBlock a = MakeBlock("a", 7);
    const CBlock b = MakeBlock("b", 8);
    // The map sorts its keys, so the request lists ha-block, hb-tx and hc in that order whatever
    // order they are written in here. The flag is true for a transaction hash and false for a
    // block hash.
    const std::map<std::string, bool> sought = {{"hb-tx", true}, {"ha-block", false}, {"hc", false}};
    // No answer mentions hc. It is still requested, and its absence does not hold back the other
    // two.
    _net.replies = Repeat(HashAck({{"ha-block", a.SerializeAsString()}, {"hb-tx", b.SerializeAsString()}}), 20);
    EXPECT_EQ(SendBlockByHashReq(sought, _net.View()), 0);
    EXPECT_EQ(_net.waitCount, 20u);
    ASSERT_EQ(_net.hashReqs.size(), 25u);
    const auto& req = _net.hashReqs[0];
    EXPECT_EQ(req.addr(), "self-node");
    EXPECT_EQ(req.msg_id(), "msg-1");
    ASSERT_EQ(req.missinghashs_size(), 3);
    EXPECT_EQ(req.missinghashs(0).hash(), "ha-block");
    EXPECT_FALSE(req.missinghashs(0).tx_or_block());
    EXPECT_EQ(req.missinghashs(1).hash(), "hb-tx");
    EXPECT_TRUE(req.missinghashs(1).tx_or_block());
    ASSERT_EQ(_net.queued.size(), 2u);
    EXPECT_EQ(_net.queued[0].second, "ha-block");
    EXPECT_EQ(_net.queued[1].second, "hb-tx");
    EXPECT_EQ(_helper.HashPendingCount(), 2u);
    // Waiting blocks are kept under the block's own hash, not under the hash that was sought,
    // together with the time they arrived.
    EXPECT_EQ(_helper.HashPendingTime(a.hash()), _now);

    // A block already waiting keeps its arrival time.
    _now += 2000000;
    EXPECT_EQ(SendBlockByHashReq(sought, _net.View()), 0);
    EXPECT_EQ(_helper.HashPendingTime(a.hash()), _now - 2000000);

    // No accepted block: handed on all the same, empty.
    _net.replies = Repeat(HashAck({}), 20);
    EXPECT_EQ(SendBlockByHashReq(sought, _net.View()), 0);
    // The third successful fetch also reaches the queue step, with an empty list.
    EXPECT_EQ(_net.queueCalls, 3u);
    EXPECT_TRUE(_net.queued.empty());
}

TEST_F(BlockSeek, HashFetchFailureCodes)
{
    struct Case
    {
        const char* name;
        std::function<void(FakeNet&)> set;
        int expected;
    };
    const std::vector<Case> cases = {
        {"chain height unknown", [](FakeNet& n) { n.chainKnown = false; }, -1},
        {"own top unreadable", [](FakeNet& n) { n.topKnown = false; }, -2},
        {"no peers", [](FakeNet& n) { n.chooseRet = -1; }, -4},
        {"wait not opened", [](FakeNet& n) { n.waitOpens = false; }, -5},
        {"first peer not registered", [](FakeNet& n) { n.registerFailsAt = 0; }, -6},
        {"too few answers",
         [](FakeNet& n) {
             // One answer fewer than the twenty waited for, and this net's majority test is left
             // at its default of refusing.
             n.complete = false;
             n.replies = Repeat(HashAck({}), 19);
         },
         -7},
        {"accepted block unparsable", [](FakeNet& n) { n.replies = Repeat(HashAck({{"h", "\xff\xff"}}), 20); }, -8},
    };
    for (const auto& c : cases)
    {
        FakeNet net;
        // The cases share the fixture's helper, so the count after the loop covers them all: no
        // failed fetch may leave a block waiting.
        net.helper = &_helper;
        c.set(net);
        EXPECT_EQ(SendBlockByHashReq({{"h", false}}, net.View()), c.expected) << c.name;
        EXPECT_EQ(net.queueCalls, 0u) << c.name;
    }
    EXPECT_EQ(_helper.HashPendingCount(), 0u);
}

TEST_F(BlockSeek, ContractPreHashLookupTakesTheFirstBlockAnswered)
{
    const std::string raw = MakeBlock("pre").SerializeAsString();
    // The first answer holds no block and is passed over, the second is taken, and the third is
    // not considered although it differs. There is no vote here, unlike in the fetch by hash.
    _net.replies = {HashAck({}), HashAck({{"pre", raw}}), HashAck({{"pre", "later"}})};
    std::string out;
    EXPECT_EQ(SeekBlockByContractPreHashReq("pre", out, _net.View()), 0);
    EXPECT_EQ(out, raw);
    // This lookup waits with its own limits, 60 and 12, not the 30 and 20 of the fetch by output.
    EXPECT_EQ(_net.waitTimeout, 60u);
    EXPECT_EQ(_net.waitCount, 12u);
    ASSERT_FALSE(_net.hashReqs.empty());
    EXPECT_EQ(_net.hashReqs[0].missinghashs(0).hash(), "pre");

    // Answers arrive but none carries a block, which has its own code.
    _net.replies = {HashAck({})};
    EXPECT_EQ(SeekBlockByContractPreHashReq("pre", out, _net.View()), -6);
}

// The seek cycle over an empty store: which entries are asked for, which dropped.
class SeekCycle : public ::testing::Test
{
protected:
    // Declared before the helper so that an empty store is in place while the helper exists. The
    // cycle looks into the store to drop hashes that have arrived meanwhile.
    txtest::ScratchStore _store{0};
    uint64_t _now = 1000ULL * 1000000ULL;
    BlockHelper _helper{[this] { return _now; }};
    // One map for each request the cycle makes; a cycle with nothing to ask for adds none.
    std::vector<std::map<std::string, bool>> _sent;

    void Cycle()
    {
        _helper.SeekBlockThread([this](const std::map<std::string, bool>& hashes) {
            _sent.push_back(hashes);
            return 0;
        });
    }
    // The helper stamps an entry with its own clock, so the clock is set back by the age, the
    // entry added, and the clock restored. The arithmetic is unsigned and wraps, so an age of 0 -
    // 5000000 gives a stamp five seconds ahead.
    void AddAt(const std::string& hash, uint64_t ageUs, bool tx = false)
    {
        const uint64_t now = _now;
        _now = now - ageUs;
        _helper.AddMissing(hash, tx);
        _now = now;
    }
    // Being a set, this hides a hash that is held twice; use MissingBlockCount where copies
    // matter.
    std::set<std::string> Hashes()
    {
        std::set<std::string> out;
        for (const auto& [hash, time, count] : _helper.MissingEntries())
        {
            out.insert(hash);
        }
        return out;
    }
};

TEST_F(SeekCycle, OnlyEntriesBetweenFifteenAndThirtySecondsAreAskedFor)
{
    // Both limits belong to the quieter side: exactly 30 seconds is still asked for and one
    // microsecond more is dropped, while exactly 15 seconds still waits and one microsecond more
    // is asked for.
    AddAt("old", BlockHelper::kSeekMaxAgeUs + 1);
    AddAt("at30", BlockHelper::kSeekMaxAgeUs, true);
    AddAt("mid", 20000000);
    AddAt("just", BlockHelper::kSeekMinAgeUs + 1);
    AddAt("at15", BlockHelper::kSeekMinAgeUs);
    AddAt("young", 1000);
    Cycle();
    ASSERT_EQ(_sent.size(), 1u);
    EXPECT_EQ(_sent[0], (std::map<std::string, bool>{{"at30", true}, {"mid", false}, {"just", false}}));
    // Entries too young to be asked for stay for a later cycle, and entries asked for stay too; of
    // the six just the one past the maximum age is removed.
    EXPECT_EQ(Hashes(), (std::set<std::string>{"at30", "mid", "just", "at15", "young"}));
}

TEST_F(SeekCycle, AnEntryMadeAfterTheCyclesClockCountsAsTooOld)
{
    AddAt("mid", 20000000);
    AddAt("future", 0 - 5000000ULL);  // made 5 s after the cycle's clock
    Cycle();
    ASSERT_EQ(_sent.size(), 1u);
    EXPECT_EQ(_sent[0], (std::map<std::string, bool>{{"mid", false}}));
    // The entry ahead of the clock is removed, not kept until the clock catches up.
    EXPECT_EQ(Hashes(), (std::set<std::string>{"mid"}));
}

TEST_F(SeekCycle, AnEntryIsAskedForFourTimesThenDropped)
{
    // The clock stands still during this test, so the entry keeps an age of 16 seconds and the
    // request count is the one thing that can remove it.
    AddAt("h", 16000000);
    for (int i = 0; i < 4; ++i)
    {
        Cycle();
    }
    EXPECT_EQ(_sent.size(), 4u);
    ASSERT_EQ(_helper.MissingEntries().size(), 1u);
    // The third member counts the requests made so far. At 4 the entry is still held; the next
    // cycle removes it instead of asking again.
    EXPECT_EQ(std::get<2>(_helper.MissingEntries()[0]), 4u);
    Cycle();
    EXPECT_EQ(_sent.size(), 4u) << "dropped without a fifth request";
    EXPECT_EQ(_helper.MissingBlockCount(), 0u);
    Cycle();  // empty: nothing happens
    EXPECT_EQ(_sent.size(), 4u);
}

TEST_F(SeekCycle, LaterCopyOfAHashIsDroppedAndStoredOnesGo)
{
    // Inserted in this order the second "dup" is not compared with the first one and
    // stays in the set beside it.
    AddAt("dup", 25000000);
    AddAt("x", 24000000);
    AddAt("y", 23000000);
    AddAt("dup", 22000000);
    // Four entries for three hashes confirm that the double is really in the set before the cycle
    // has to deal with it.
    ASSERT_EQ(_helper.MissingBlockCount(), 4u);

    // A block and a transaction that are stored by now.
    {
        DBReadWriter db("seek test");
        CBlock block = MakeBlock("stored");
        ASSERT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        // A transaction counts as stored through the entry that leads from its hash to its block;
        // the transaction itself is not written here.
        ASSERT_EQ(db.SetBlockHashByTransactionHash("storedtx", block.hash()), DB_SUCCESS);
        // The commit has to come before the cycle, which looks the hashes up through a reader of
        // its own.
        ASSERT_EQ(db.TransactionCommit(), 0);
        AddAt(block.hash(), 21000000);
        AddAt("storedtx", 20000000, true);
    }
    Cycle();
    ASSERT_EQ(_sent.size(), 1u);
    // Six entries go in and three hashes are asked for: the second dup and the two stored ones are
    // gone, from the request and from the helper alike.
    EXPECT_EQ(_sent[0], (std::map<std::string, bool>{{"dup", false}, {"x", false}, {"y", false}}));
    const auto entries = _helper.MissingEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::get<0>(entries[0]), "dup");
    EXPECT_EQ(std::get<1>(entries[0]), _now - 25000000) << "the older copy stays";
}

// The fetch through the real wait registry: peers answer on their own threads under
// the request's msg_id and their own ids.
TEST_F(BlockSeek, UtxoFetchJoinsAnswersThroughTheWaitRegistry)
{
    const CBlock block = MakeBlock("holder");
    // Starts from the real callbacks and replaces just those that need a network or a filled
    // store. Opening the wait, registering peers, waiting and queueing stay real, and they are
    // what is under test.
    BlockSeekView view = BlockSeekView::Default();
    const BlockSeekView fake = _net.View();
    view.helper = &_helper;
    view.chainHeight = fake.chainHeight;
    view.ownTop = fake.ownTop;
    view.selfId = fake.selfId;
    view.chooseNodes = fake.chooseNodes;
    view.blockStored = fake.blockStored;
    std::vector<std::thread> answering;
    view.sendUtxoReq = [&](const std::string& node, const GetBlockByUtxoReq& req) {
        // The thread may run after the send callback has returned, so the node and the request are
        // copied into it; references would dangle.
        answering.emplace_back([node, req, raw = block.SerializeAsString()] {
            GetBlockByUtxoAck ack;
            ack.set_addr(node);
            ack.set_utxo(req.utxo());
            ack.set_msg_id(req.msg_id());
            ack.set_block_raw(raw);
            // The registry matches an answer by message id and node id. The fetch registered this
            // id for the peer beforehand.
            GlobalDataManager::GetGlobalDataManager().AddWaitData(req.msg_id(), node, ack.SerializeAsString());
        });
    };
    _helper.PushMissUTXO("utxoA");
    EXPECT_EQ(SendBlockByUtxoReq("utxoA", view), 0);
    // The fetch may go on after twenty answers while the last threads are still running. They must
    // be joined here, because destroying a joinable std::thread ends the program.
    for (auto& t : answering)
    {
        t.join();
    }
    EXPECT_EQ(answering.size(), 25u);
    EXPECT_EQ(_helper.UtxoMissingCount(), 1u);
}

// A failed save that found an output missing starts its fetch.
class MissingOutputSave : public BlockHelperSave
{
protected:
    std::vector<std::string> _started;

    void SetUp() override
    {
        // The blocks' signers are qualified verify nodes, as a synced block's must be.
        std::string error;
        ASSERT_EQ(feedchain::QualifySigners(_chain, error), 0) << error;
        // The notice callback is held outside the fixture and captures it. It feeds outputs found
        // missing during a save to the same stack the fetch starter reads; the test clears it
        // again further down.
        ca_algorithm::SetSaveBlockNotices(
            {nullptr, [this](const std::string& hash) { _helper.PushMissUTXO(hash); }});
        _helper.SetUtxoFetchStarter([this](const std::string& utxo) { _started.push_back(utxo); });
    }
    // The input points at output 0 of a transaction hash made from the label, which no saved block
    // holds. Different labels give different missing outputs.
    CBlock SpendingUnknown(const std::string& label)
    {
        txtest::TxDraft d;
        d.identity = Node(0);
        d.inputs = {{Node(0), {{txtest::PrevHash(label), 0}}, ""}};
        d.vouts = {{Node(1), 10}};
        return Block({txtest::Finish(d)});
    }
};

TEST_F(MissingOutputSave, TheFailedRuleStartsTheFetchOfTheNewestMissingOutput)
{
    // Taken before the first save so that the comparison below covers each refused save up to that
    // point.
    const Dump before = _chain.DumpAll();
    // A from-zero block is judged by the block rules before anything is written: one
    // spending an unknown output is refused there, and no output was remembered yet.
    EXPECT_EQ(_helper.SaveBlock(SpendingUnknown("lost"), global::ca::SaveType::FromZeroSync,
                                global::ca::BlockObtainMean::Normal),
              -5);
    EXPECT_TRUE(_started.empty());
    // The block rules of a sync block fail while an output is remembered: the newest
    // one is fetched, for either sync type.
    _helper.PushMissUTXO(txtest::PrevHash("lost"));
    // The block spends the output of "gone" while "lost" is the one remembered. The fetch goes for
    // "lost", so its target comes from the stack and not from the block that failed.
    EXPECT_EQ(_helper.SaveBlock(SpendingUnknown("gone"), global::ca::SaveType::NewSync,
                                global::ca::BlockObtainMean::Normal),
              -5);
    EXPECT_EQ(_started, std::vector<std::string>{txtest::PrevHash("lost")});
    EXPECT_EQ(_helper.SaveBlock(SpendingUnknown("gone"), global::ca::SaveType::FromZeroSync,
                                global::ca::BlockObtainMean::Normal),
              -5);
    // The starter here just records and pops nothing, so "lost" is still on top and the second
    // failure starts the same fetch again.
    EXPECT_EQ(_started, (std::vector<std::string>{txtest::PrevHash("lost"), txtest::PrevHash("lost")}));
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "");

    // Nothing remembered: the same failure starts nothing.
    while (!_helper.MissingUtxosEmpty())
    {
        _helper.PopMissUTXO();
    }
    // Detaches the callback that captures this fixture; from here on a save cannot push a missing
    // output onto the stack.
    ca_algorithm::SetSaveBlockNotices({});
    EXPECT_EQ(_helper.SaveBlock(SpendingUnknown("lost"), global::ca::SaveType::FromZeroSync,
                                global::ca::BlockObtainMean::Normal),
              -5);
    // Still the two earlier fetches: the save fails with the same code, but with an empty stack
    // there is nothing to start.
    EXPECT_EQ(_started.size(), 2u);
}

// Both sides of the lookups in one process: 25 peers answer from the same store with
// the answer builders, the answers travel back through the wait registry.
class SeekRoundTrip : public BlockHelperSave
{
protected:
    // An answer is addressed to the asker and does not show here which peer sent it, so the peer
    // is remembered while its request is being answered.
    std::string _answering;  // the peer whose request is being answered

    void SetUp() override
    {
        // Takes the place of the network for both directions. A request is answered on the spot by
        // the real builder, whose send comes back into this hook as an answer and goes to the wait
        // registry. The answers are therefore there before the fetch begins to wait.
        SetSyncSendHook([this](const std::string& nodeId, const google::protobuf::Message& msg, net_com::Compress) {
            if (const auto* req = dynamic_cast<const GetBlockByUtxoReq*>(&msg))
            {
                // Has to be set before the builder is called, since that call enters the hook
                // again and the answer branch reads it.
                _answering = nodeId;
                EXPECT_EQ(SendBlockByUtxoAck(req->utxo(), req->addr(), req->msg_id()), 0);
            }
            else if (const auto* req = dynamic_cast<const GetBlockByHashReq*>(&msg))
            {
                // Turns the request's list back into the map the builder takes, keeping the flag
                // that tells transaction hashes from block hashes.
                std::map<std::string, bool> wanted;
                for (const auto& entry : req->missinghashs())
                {
                    wanted[entry.hash()] = entry.tx_or_block();
                }
                _answering = nodeId;
                EXPECT_EQ(SendBlockByHashAck(wanted, req->addr(), req->msg_id()), 0);
            }
            else if (const auto* ack = dynamic_cast<const GetBlockByUtxoAck*>(&msg))
            {
                // The answer goes to the address given in the request, which is the id the fake
                // selfId supplied.
                EXPECT_EQ(nodeId, "self-node");
                GlobalDataManager::GetGlobalDataManager().AddWaitData(ack->msg_id(), _answering,
                                                                      ack->SerializeAsString());
            }
            else if (const auto* ack = dynamic_cast<const GetBlockByHashAck*>(&msg))
            {
                EXPECT_EQ(nodeId, "self-node");
                GlobalDataManager::GetGlobalDataManager().AddWaitData(ack->msg_id(), _answering,
                                                                      ack->SerializeAsString());
            }
        });
    }
    // The hook captures this fixture, so it must be removed before the fixture is destroyed.
    void TearDown() override { SetSyncSendHook({}); }

    // The own top, the sending and the wait registry stay real, so requests pass through the hook
    // above. The callbacks taken from net point into it, so net must live as long as the returned
    // view.
    BlockSeekView View(FakeNet& net)
    {
        net.helper = &_helper;
        const BlockSeekView fake = net.View();
        BlockSeekView view = BlockSeekView::Default();
        view.helper = &_helper;
        view.chainHeight = fake.chainHeight;
        view.selfId = fake.selfId;
        view.chooseNodes = fake.chooseNodes;
        view.blockStored = fake.blockStored;  // the asker lacks the block
        view.queueSeekBlocks = fake.queueSeekBlocks;
        return view;
    }
};

TEST_F(SeekRoundTrip, TheAnswersOfTheLookupsAreTakenAsTheStoredBlock)
{
    const CTransaction tx = Transfer(Node(0), Node(1));
    const CBlock block = Block({tx});
    // The block has to be stored first, because the simulated peers look it up in this same store.
    ASSERT_EQ(_helper.SaveBlock(block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);

    FakeNet net;
    _helper.PushMissUTXO(tx.hash());
    // The output is sought by the hash of the transaction that made it; the peers find the block
    // holding that transaction.
    EXPECT_EQ(SendBlockByUtxoReq(tx.hash(), View(net)), 0);
    EXPECT_EQ(_helper.UtxoMissingCount(), 1u);

    // Both hashes lead to the same block, one directly and one through its transaction, so two
    // results are queued, one for each sought hash.
    EXPECT_EQ(SendBlockByHashReq({{block.hash(), false}, {tx.hash(), true}}, View(net)), 0);
    ASSERT_EQ(net.queued.size(), 2u);
    for (const auto& [fetched, sought] : net.queued)
    {
        EXPECT_EQ(fetched.SerializeAsString(), block.SerializeAsString()) << sought;
    }
    // Two results but one waiting block, because the helper keeps waiting blocks under their own
    // hash and the second copy falls on the first.
    EXPECT_EQ(_helper.HashPendingCount(), 1u);
}
