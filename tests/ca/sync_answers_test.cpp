// The hash and height answers of block synchronisation over a saved chain: what each
// answer holds, the refused ranges, the sender check and the hand-over of answers to
// the waiting asker; and the transaction-height discovery asking through them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/block_sum_hash.h"
#include "ca/ca.h"
#include "ca/sync_answers.h"
#include "sync_answer_fixture.h"

using namespace syncanswertest;

namespace
{
// Calls the request and answer handlers directly with hand-made messages and compares the results
// with the chain the fixture saved. A request goes in with a connection from From, and its reply
// lands in _sent, where Only checks, parses and removes it; each reply must be taken before the
// next is expected. Answers are tested from the asker's side, through a OneWait whose id they
// carry. Expected hashes come from _heights, which keeps the blocks of a height in the order they
// were saved.
template <typename T>
std::vector<std::string> Texts(const T& repeated)
{
    return std::vector<std::string>(repeated.begin(), repeated.end());
}

// Works for the request types that share these four setters. The range is not checked here, so
// tests can build reversed or overlong ones on purpose.
template <typename Req>
std::shared_ptr<Req> RangeReq(const std::string& sender, const std::string& msgId, uint64_t start, uint64_t end)
{
    auto req = std::make_shared<Req>();
    req->set_self_node_id(sender);
    req->set_msg_id(msgId);
    req->set_start_height(start);
    req->set_end_height(end);
    return req;
}
}  // namespace

// The tests share one chain saved for the whole suite, so they must only read it. The node map is
// built and dropped around each test.
class SyncAnswers : public SyncChainTest
{
};

// Every request handler answers the checked sender only; a request whose claimed id
// is not the peer of its connection gets nothing and -1.
TEST_F(SyncAnswers, RequestsFromAnotherIdThanTheConnectionsAreRefused)
{
    using Call = std::function<int(const std::string& sender, const MsgData&)>;
    // The claimed sender and the connection are separate arguments, so that they can be made to
    // disagree. The rest of each request stays the same between calls.
    const std::vector<std::pair<const char*, Call>> handlers = {
        {"FastSyncGetHashReq",
         [](const std::string& s, const MsgData& f) {
             return HandleFastSyncGetHashReq(RangeReq<FastSyncGetHashReq>(s, "m", 1, 2), f);
         }},
        {"SyncGetSumHashReq",
         [](const std::string& s, const MsgData& f) {
             return HandleSyncGetSumHashReq(RangeReq<SyncGetSumHashReq>(s, "m", 1, 2), f);
         }},
        {"SyncGetHeightHashReq",
         [](const std::string& s, const MsgData& f) {
             return HandleSyncGetHeightHashReq(RangeReq<SyncGetHeightHashReq>(s, "m", 1, 2), f);
         }},
        {"SyncGetBlockHeightAndHashReq",
         [](const std::string& s, const MsgData& f) {
             return HandleSyncGetBlockHeightAndHashReq(RangeReq<SyncGetBlockHeightAndHashReq>(s, "m", 1, 2), f);
         }},
        {"SyncFromZeroGetSumHashReq",
         [](const std::string& s, const MsgData& f) {
             auto req = std::make_shared<SyncFromZeroGetSumHashReq>();
             req->set_self_node_id(s);
             req->add_heights(100);
             return HandleFromZeroSyncGetSumHashReq(req, f);
         }},
        {"SyncNodeHashReq",
         [](const std::string& s, const MsgData& f) {
             auto req = std::make_shared<SyncNodeHashReq>();
             req->set_self_node_id(s);
             return HandleSyncNodeHashReq(req, f);
         }},
        {"CheckVinReq",
         [](const std::string& s, const MsgData& f) {
             auto req = std::make_shared<CheckVinReq>();
             req->set_self_node_id(s);
             return HandleCheckVinReq(req, f);
         }},
    };
    for (const auto& [name, call] : handlers)
    {
        EXPECT_EQ(call(kPeerB, From(kFdA)), -1) << name;   // B's id on A's connection
        EXPECT_EQ(call(kPeerA, From(4711)), -1) << name;   // a connection of no peer
        EXPECT_EQ(call("", From(kFdA)), -1) << name;
        EXPECT_TRUE(_sent.empty()) << name;
        // The same request with a matching id and connection is answered, which shows that the -1
        // results above came from the sender and not from the request's content.
        EXPECT_EQ(call(kPeerA, From(kFdA)), 0) << name;
        ASSERT_EQ(_sent.size(), 1u) << name;
        EXPECT_EQ(_sent[0].to, kPeerA) << name;
        // Only is not used here because the reply type differs per handler, so the list is emptied
        // by hand; otherwise the next handler's check for an empty list would fail.
        _sent.clear();
    }
}

// Answers reach the wait only from the peer they name, on its own connection.
TEST_F(SyncAnswers, AnswersReachTheirWaitOnlyFromTheNamedPeer)
{
    using Call = std::function<int(const std::string& sender, const std::string& msgId, const MsgData&)>;
    // Turns a handler and a sample answer into a Call. Each call copies the sample before setting
    // the ids, so nothing set by one call is left over in the next. The message type is taken from
    // the shared_ptr, which lets one lambda serve all the answer types listed below.
    auto ranged = [](auto handler, auto ack) {
        return Call([handler, ack](const std::string& s, const std::string& m, const MsgData& f) mutable {
            auto msg = std::make_shared<typename decltype(ack)::element_type>(*ack);
            msg->set_self_node_id(s);
            msg->set_msg_id(m);
            return handler(msg, f);
        });
    };
    const std::vector<std::pair<const char*, Call>> handlers = {
        {"FastSyncGetHashAck", ranged(HandleFastSyncGetHashAck, std::make_shared<FastSyncGetHashAck>())},
        {"SyncGetSumHashAck", ranged(HandleSyncGetSumHashAck, std::make_shared<SyncGetSumHashAck>())},
        {"SyncGetHeightHashAck", ranged(HandleSyncGetHeightHashAck, std::make_shared<SyncGetHeightHashAck>())},
        {"SyncGetBlockHeightAndHashAck",
         ranged(HandleSyncGetBlockHeightAndHashAck, std::make_shared<SyncGetBlockHeightAndHashAck>())},
        {"SyncFromZeroGetSumHashAck",
         ranged(HandleFromZeroSyncGetSumHashAck, std::make_shared<SyncFromZeroGetSumHashAck>())},
        {"SyncNodeHashAck", ranged(HandleSyncNodeHashAck, std::make_shared<SyncNodeHashAck>())},
        {"CheckVinAck", ranged(HandleCheckVinAck, std::make_shared<CheckVinAck>())},
    };
    for (const auto& [name, call] : handlers)
    {
        OneWait wait(kPeerA);
        EXPECT_EQ(call(kPeerB, wait.Id(), From(kFdA)), -1) << name;
        EXPECT_EQ(call(kPeerA, wait.Id(), From(kFdB)), -1) << name;
        EXPECT_EQ(call(kPeerB, wait.Id(), From(kFdB)), 0) << name << ": checked, but not expected by the wait";
        EXPECT_EQ(call(kPeerA, wait.Id(), From(kFdA)), 0) << name;
        // Of the four calls only the last may have got through: two failed the sender check, and
        // the third came from a peer this wait does not expect.
        const auto got = wait.Collect();
        ASSERT_EQ(got.size(), 1u) << name;
        // Protobuf stores string fields as plain bytes, so the sender's id can be searched for
        // without parsing each answer type.
        EXPECT_NE(got[0].find(kPeerA), std::string::npos) << name << ": the serialised answer";
    }
    EXPECT_TRUE(_sent.empty());
}

TEST_F(SyncAnswers, FastSyncHashesListOnlyOldEnoughBlocksOfEachHeight)
{
    // The main block of 150 is exactly kFastSyncMinBlockAgeUs old: not yet listed.
    const uint64_t now = BlockTime(kForkHeight) + kFastSyncMinBlockAgeUs;
    std::vector<FastSyncBlockHashs> got;
    // Block times are one second apart, so at this clock 148 is two seconds past the age limit,
    // 149 one second past it, 150 exactly on it and 151 one second short.
    ASSERT_TRUE(GetHeightBlockHash(148, 151, got, now));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].height(), 148u);
    EXPECT_EQ(Texts(got[0].hashs()), _heights.at(148));
    EXPECT_EQ(Texts(got[1].hashs()), _heights.at(149));
    EXPECT_EQ(got[2].height(), 150u);
    EXPECT_EQ(got[2].hashs_size(), 0) << "listed, without its young blocks";
    EXPECT_EQ(got[3].hashs_size(), 0);
    // A microsecond later it is; its younger fork twin is not.
    got.clear();
    // The main block's age is now the limit plus 1, so it is listed. Its twin was made 500
    // microseconds later and is still 499 short of the limit. The main block was saved first, so
    // it is at index 0.
    ASSERT_TRUE(GetHeightBlockHash(kForkHeight, kForkHeight, got, now + 1));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Texts(got[0].hashs()), std::vector<std::string>{_heights.at(kForkHeight)[0]});

    // A block whose time lies ahead of the clock is listed (unsigned difference).
    got.clear();
    // The clock stands 149 seconds before the time of block 150. The unsigned subtraction wraps to
    // 2^64 - 149000000, far above the age limit.
    ASSERT_TRUE(GetHeightBlockHash(150, 150, got, BlockTime(1)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Texts(got[0].hashs()), _heights.at(150));

    // Above the top: nothing read, true.
    got.clear();
    EXPECT_TRUE(GetHeightBlockHash(kTop + 1, kTop + 9, got, now));
    EXPECT_TRUE(got.empty());
}

TEST_F(SyncAnswers, FastSyncHashAnswerCoversTheRangeUpToTheTopWithinItsLimit)
{
    // An end exactly kFastSyncMaxHashRange above the start is the widest range still answered. It
    // is cut at the top, which leaves 240 to 250, that is 11 entries.
    ASSERT_EQ(HandleFastSyncGetHashReq(RangeReq<FastSyncGetHashReq>(kPeerA, "w", 240, 240 + kFastSyncMaxHashRange),
                                       From(kFdA)),
              0);
    auto ack = Only<FastSyncGetHashAck>(kPeerA);
    EXPECT_EQ(ack.self_node_id(), kSelf);
    EXPECT_EQ(ack.msg_id(), "w");
    EXPECT_EQ(ack.node_block_height(), kTop);
    ASSERT_EQ(ack.hashs_size(), 11);
    EXPECT_EQ(ack.hashs(10).height(), kTop);
    EXPECT_EQ(Texts(ack.hashs(10).hashs()), _heights.at(kTop)) << "the saved blocks are long past";
    EXPECT_EQ(_lastCompress, net_com::kCompress_True);

    // The first range is one height too wide, the second runs backwards. Both return 0 like an
    // answered request, so only the empty _sent shows the refusal.
    for (auto [start, end] : std::vector<std::pair<uint64_t, uint64_t>>{{240, 241 + kFastSyncMaxHashRange}, {9, 8}})
    {
        EXPECT_EQ(HandleFastSyncGetHashReq(RangeReq<FastSyncGetHashReq>(kPeerA, "w", start, end), From(kFdA)), 0);
        EXPECT_TRUE(_sent.empty()) << start << ".." << end;
    }

    // A start above the top is not refused: the answer goes out with no entries but still tells
    // the asker this node's height.
    HandleFastSyncGetHashReq(RangeReq<FastSyncGetHashReq>(kPeerA, "w", kTop + 1, kTop + 5), From(kFdA));
    ack = Only<FastSyncGetHashAck>(kPeerA);
    EXPECT_EQ(ack.node_block_height(), kTop);
    EXPECT_EQ(ack.hashs_size(), 0);
}

TEST_F(SyncAnswers, SumHashAnswerGivesEachHeightsOwnHash)
{
    // Asks for 249 to 251; the end is lowered to 250, so two entries come back, each covering a
    // single height.
    HandleSyncGetSumHashReq(RangeReq<SyncGetSumHashReq>(kPeerA, "w", kTop - 1, kTop + 1), From(kFdA));
    auto ack = Only<SyncGetSumHashAck>(kPeerA);
    EXPECT_EQ(ack.self_node_id(), kSelf);
    EXPECT_EQ(ack.msg_id(), "w");
    EXPECT_EQ(ack.node_block_height(), kTop);
    ASSERT_EQ(ack.sync_sum_hashes_size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        const uint64_t h = kTop - 1 + i;
        EXPECT_EQ(ack.sync_sum_hashes(i).start_height(), h);
        EXPECT_EQ(ack.sync_sum_hashes(i).end_height(), h);
        EXPECT_EQ(ack.sync_sum_hashes(i).hash(), Digest(_heights.at(h)));
    }

    // The fork height holds two blocks, and its hash covers both in stored order, not just the
    // main one.
    HandleSyncGetSumHashReq(RangeReq<SyncGetSumHashReq>(kPeerA, "w", kForkHeight, kForkHeight), From(kFdA));
    ack = Only<SyncGetSumHashAck>(kPeerA);
    ASSERT_EQ(ack.sync_sum_hashes_size(), 1);
    ASSERT_EQ(_heights.at(kForkHeight).size(), 2u);
    EXPECT_EQ(ack.sync_sum_hashes(0).hash(), Digest(_heights.at(kForkHeight)));
    std::string viaSum;
    // SumHeightsHash digests each height's hashes and then digests the list of those results. With
    // one height this is one more Digest over the very hash the answer carries.
    ca_algorithm::SumHeightsHash({{kForkHeight, _heights.at(kForkHeight)}}, viaSum);
    EXPECT_EQ(viaSum, Digest({ack.sync_sum_hashes(0).hash()}));

    // Start above the top, one height too many, and a reversed range all go unanswered. The fast
    // sync hash request differs here, as it does answer a start above the top.
    for (auto [start, end] :
         std::vector<std::pair<uint64_t, uint64_t>>{{kTop + 1, kTop + 2}, {1, 2 + kSyncSumHashMaxRange}, {5, 4}})
    {
        HandleSyncGetSumHashReq(RangeReq<SyncGetSumHashReq>(kPeerA, "w", start, end), From(kFdA));
        EXPECT_TRUE(_sent.empty()) << start << ".." << end;
    }
}

TEST_F(SyncAnswers, HeightHashAnswersCarryTheirCode)
{
    struct Case
    {
        uint64_t start, end;
        int code;
        // Whether the answer carries this node's id and the message id. Codes 0 and -4 do; -1 and
        // -2 leave both empty.
        bool ids;
        uint64_t last;  // hashes of start..last expected on code 0
    };
    // The width is judged on the range as asked, before the end is lowered to the top: the third
    // case would shrink to 1..250 and fit, yet it must give -2. A reversed range gives -1, a start
    // above the top -4.
    const std::vector<Case> cases = {
        {200, 300, 0, true, kTop},                            // lowered to the top
        {0, kSyncHeightHashMaxRange, 0, true, kTop},  // the widest range
        {1, 2 + kSyncHeightHashMaxRange, -2, false, 0},
        {7, 6, -1, false, 0},
        {kTop + 1, kTop + 3, -4, true, 0},
    };
    for (const auto& c : cases)
    {
        HandleSyncGetHeightHashReq(RangeReq<SyncGetHeightHashReq>(kPeerA, "w", c.start, c.end), From(kFdA));
        // Every case expects a message, refusals included, since this kind reports its failures by
        // code instead of staying silent.
        auto ack = Only<SyncGetHeightHashAck>(kPeerA);
        EXPECT_EQ(ack.code(), c.code) << c.start << ".." << c.end;
        EXPECT_EQ(ack.self_node_id(), c.ids ? kSelf : "") << c.start;
        EXPECT_EQ(ack.msg_id(), c.ids ? "w" : "") << c.start;
        if (c.code == 0)
        {
            auto want = HashesOf(c.start, c.last);
            // The handler sorts the hashes of the whole range together, so the order by height is
            // lost and the expected list has to be sorted the same way.
            std::sort(want.begin(), want.end());
            EXPECT_EQ(Texts(ack.block_hashes()), want) << c.start;
        }
        else
        {
            EXPECT_EQ(ack.block_hashes_size(), 0);
        }
    }
}

TEST_F(SyncAnswers, HeightAndHashEntriesSortAsText)
{
    HandleSyncGetBlockHeightAndHashReq(RangeReq<SyncGetBlockHeightAndHashReq>(kPeerA, "w", 98, 101), From(kFdA));
    auto ack = Only<SyncGetBlockHeightAndHashAck>(kPeerA);
    ASSERT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.self_node_id(), kSelf);
    // Entries compare character by character, so "100_" comes before "98_" because '1' is less
    // than '9'. An asker cannot rely on the list rising by height.
    const std::vector<std::string> want = {"100_" + _heights.at(100)[0], "101_" + _heights.at(101)[0],
                                           "98_" + _heights.at(98)[0], "99_" + _heights.at(99)[0]};
    EXPECT_EQ(Texts(ack.block_hashes()), want);

    // Refused for its width as asked, although lowering the end to the top would leave 150 to 250,
    // the range that the next request gets answered.
    HandleSyncGetBlockHeightAndHashReq(
        RangeReq<SyncGetBlockHeightAndHashReq>(kPeerA, "w", kForkHeight, kForkHeight + 1000), From(kFdA));
    EXPECT_EQ(Only<SyncGetBlockHeightAndHashAck>(kPeerA).code(), -2);
    HandleSyncGetBlockHeightAndHashReq(RangeReq<SyncGetBlockHeightAndHashReq>(kPeerA, "w", kForkHeight, kTop + 7),
                                       From(kFdA));
    ack = Only<SyncGetBlockHeightAndHashAck>(kPeerA);
    EXPECT_EQ(ack.code(), 0);
    // The end of 257 is lowered to 250. That is 101 heights but 102 entries, because 150 holds two
    // blocks.
    EXPECT_EQ(static_cast<size_t>(ack.block_hashes_size()), HashesOf(kForkHeight, kTop).size());
}

TEST_F(SyncAnswers, FromZeroSumHashesAreTheStoredOnesInRequestOrder)
{
    // Expects 0 each time, even for a list that is refused, so the caller must look at what was
    // sent to tell the outcomes apart.
    auto ask = [this](const std::vector<uint64_t>& heights) {
        auto req = std::make_shared<SyncFromZeroGetSumHashReq>();
        req->set_self_node_id(kPeerA);
        req->set_msg_id("w");
        for (auto h : heights)
        {
            req->add_heights(h);
        }
        EXPECT_EQ(HandleFromZeroSyncGetSumHashReq(req, From(kFdA)), 0);
    };
    // No sum is stored for 250, so it is left out without a gap or an error, while the repeated
    // 200 is answered twice: 200, 100, 200. A stored sum covers the hundred heights ending at its
    // own, so 200 stands for 101 to 200.
    ask({200, 250, 100, 200});
    auto ack = Only<SyncFromZeroGetSumHashAck>(kPeerA);
    EXPECT_EQ(ack.code(), 1);
    EXPECT_EQ(ack.self_node_id(), kSelf);
    EXPECT_EQ(ack.msg_id(), "w");
    ASSERT_EQ(ack.sum_hashes_size(), 3);
    EXPECT_EQ(ack.sum_hashes(0).height(), 200u);
    EXPECT_EQ(ack.sum_hashes(0).hash(), SumOf(101, 200));
    EXPECT_EQ(ack.sum_hashes(1).height(), 100u);
    EXPECT_EQ(ack.sum_hashes(1).hash(), SumOf(1, 100));
    EXPECT_EQ(ack.sum_hashes(2).height(), 200u);

    // Neither height has a stored sum, and code 0 with an empty list says so. In the request above
    // one missing height still gave code 1, because others were found.
    ask({250, 300});
    ack = Only<SyncFromZeroGetSumHashAck>(kPeerA);
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.sum_hashes_size(), 0);

    // A list beyond the bound is refused unanswered; the bound itself is answered.
    ask(std::vector<uint64_t>(kFromZeroMaxSumHashHeights + 1, 100));
    EXPECT_TRUE(_sent.empty());
    // The bound counts listed heights, not different ones, so repeating 100 is enough to fill the
    // list.
    ask(std::vector<uint64_t>(kFromZeroMaxSumHashHeights, 100));
    EXPECT_EQ(Only<SyncFromZeroGetSumHashAck>(kPeerA).sum_hashes_size(),
              static_cast<int>(kFromZeroMaxSumHashHeights));
}

TEST_F(SyncAnswers, ChainHashCoversTheHundredHeightsBelowTheTop)
{
    auto req = std::make_shared<SyncNodeHashReq>();
    req->set_self_node_id(kPeerA);
    req->set_msg_id("w");
    ASSERT_EQ(HandleSyncNodeHashReq(req, From(kFdA)), 0);
    // Read before Only empties the list; at() throws if nothing was sent. This answer goes out
    // uncompressed, unlike the fast sync hash answer.
    EXPECT_EQ(_sent.at(0).compress, net_com::kCompress_False);
    auto ack = Only<SyncNodeHashAck>(kPeerA);
    EXPECT_EQ(ack.self_node_id(), kSelf);
    EXPECT_EQ(ack.msg_id(), "w");
    // The span ends one below the top, so the top block itself has no part in the hash.
    EXPECT_EQ(ack.hash(), SumOf(kTop - kSyncNodeHashSpan, kTop - 1));
}

TEST_F(SyncAnswers, InputCheckWantsEveryListedOutputOfTheOwner)
{
    const CTransaction& genesisTx = _chain->Genesis().txs(0);
    const std::string owner = genesisTx.utxo().vout(0).addr();
    const auto owned = _chain->Utxos(owner);
    ASSERT_FALSE(owned.empty());
    struct Case
    {
        std::vector<std::string> hashes;
        bool ok;
    };
    // An empty list passes, and an output listed twice passes too, as the repeat is not taken for
    // a second output. One hash the owner does not hold fails the whole request, even beside a
    // good one.
    const std::vector<Case> cases = {{{}, true},
                                     {{owned[0], owned[0]}, true},
                                     {{owned[0], std::string(64, 'f')}, false}};
    for (const auto& c : cases)
    {
        auto req = std::make_shared<CheckVinReq>();
        req->set_self_node_id(kPeerA);
        req->set_msg_id("w");
        // Set so that the check for an empty version in the answer shows that the request's
        // version is not copied back.
        req->set_version("ignored");
        req->set_owner(owner);
        for (const auto& h : c.hashes)
        {
            req->add_utxohash(h);
        }
        ASSERT_EQ(HandleCheckVinReq(req, From(kFdA)), 0);
        auto ack = Only<CheckVinAck>(kPeerA);
        EXPECT_EQ(ack.utxo_ok(), c.ok) << c.hashes.size();
        EXPECT_EQ(ack.self_node_id(), kSelf);
        EXPECT_EQ(ack.msg_id(), "w");
        EXPECT_EQ(ack.version(), "");
    }
    // An owner without outputs cannot be read: not ok, still answered.
    auto req = std::make_shared<CheckVinReq>();
    // No outputs are listed, which was fine for the genesis owner above, so a false here comes
    // from the owner and not from the list.
    req->set_self_node_id(kPeerA);
    req->set_owner("nobody");
    ASSERT_EQ(HandleCheckVinReq(req, From(kFdA)), 0);
    EXPECT_FALSE(Only<CheckVinAck>(kPeerA).utxo_ok());
}

// The discovery's own question goes to every qualified peer; the peers' answers,
// built by the same answer builder, come back through the answer handler into its
// wait, and the vote confirms the own top.
TEST_F(SyncAnswers, TransactionHeightDiscoveryAsksThePeersThroughTheWait)
{
    std::vector<std::string> asked;
    // Runs inside the send itself, so a peer's answer reaches the handler before the send returns.
    // The discovery must therefore have opened its wait, with this peer expected in it, before it
    // asks.
    _onSend = [&asked](const Sent& sent) {
        if (sent.type != "SyncGetHeightHashReq")
        {
            return;
        }
        SyncGetHeightHashReq req;
        ASSERT_TRUE(req.ParseFromString(sent.bytes));
        EXPECT_EQ(req.self_node_id(), kSelf);
        asked.push_back(sent.to + " " + std::to_string(req.start_height()) + ".." + std::to_string(req.end_height()));
        auto ack = std::make_shared<SyncGetHeightHashAck>();
        // The answer is built from this node's own chain, so both peers report the same hashes and
        // the vote finds them agreeing.
        SendSyncGetHeightHashAck(*ack, kSelf, req.msg_id(), req.start_height(), req.end_height());
        ack->set_self_node_id(sent.to);  // as the peer itself would answer
        // The connection has to match the id set above, or the sender check would refuse the
        // answer and the vote would miss it.
        HandleSyncGetHeightHashAck(ack, From(sent.to == kPeerA ? kFdA : kFdB));
    };
    HeightDiscoveryView view = HeightDiscoveryView::Default();
    // The network claims 260, ten above the own top. The questions still end at 250, and 250 is
    // the height found.
    view.networkHeight = [](uint64_t& h) {
        h = kTop + 10;
        return true;
    };
    view.qualifiedPeers = [] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(); };
    uint64_t height = 0;
    ASSERT_EQ(discoverTransactionHeight(height, view), 0);
    EXPECT_EQ(height, kTop);
    const std::string range = std::to_string(kTop - kHeightDiscoveryDepth) + ".." + std::to_string(kTop);
    // Pins the order as well as the range: peer A is asked before peer B, and each of them once.
    EXPECT_EQ(asked, (std::vector<std::string>{kPeerA + " " + range, kPeerB + " " + range}));
}

// A chain with only its genesis: the chain hash covers no height.
TEST(SyncAnswersYoungChain, ChainHashOfNoHeightIsTheDigestOfNothing)
{
    // Nothing is saved on top of the genesis, so the height stays 0. This test has no fixture
    // behind it and sets up its own peer and send catcher.
    savetest::SaveChain chain;
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    Node node(kPeerA);
    node.fd = kFdA;
    peers->AddOrUpdate(node);
    // Must exist before the handler is called, since its constructor installs the hook that
    // catches the answer; its destructor takes the hook out again.
    SendCatcher caught;
    auto req = std::make_shared<SyncNodeHashReq>();
    req->set_self_node_id(kPeerA);
    EXPECT_EQ(HandleSyncNodeHashReq(req, From(kFdA)), 0);
    EXPECT_EQ(caught.Only<SyncNodeHashAck>(kPeerA).hash(), Getsha256hash(""));
    // Done by hand because there is no TearDown here; the peer added above would otherwise stay in
    // the node map for later tests.
    MagicSingleton<PeerNode>::DesInstance();
}
