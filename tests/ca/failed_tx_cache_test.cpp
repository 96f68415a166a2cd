// The retry cache's release and drop rules, its bounds and its de-duplication, and
// the vote of the height discovery at its thresholds.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "ca/ca.h"
#include "ca/failed_transaction_cache.h"
#include "ca/tx_intake.h"
#include "common/global.h"
#include "tx_fixture.h"

namespace
{
TxMsgReq Parked(const std::string& body)
{
    TxMsgReq msg;
    msg.mutable_txmsginfo()->set_tx(body);
    return msg;
}

std::vector<Node> PeersAt(size_t n, uint32_t height)
{
    std::vector<Node> peers(n);
    for (auto& p : peers)
    {
        p.height = height;
    }
    return peers;
}
}  // namespace

TEST(FailedTxCache, ReleasesAtFourteenPeersNotThirteen)
{
    FailedTransactionCache cache(false);
    ASSERT_EQ(cache.Add(101, Parked("a")), 0);
    std::vector<std::string> retried;
    auto retry = [&](const TxMsgReq& m) { retried.push_back(m.txmsginfo().tx()); };

    cache.CheckAt(100, PeersAt(20, 101), retry);  // own top not there yet
    EXPECT_TRUE(retried.empty());
    cache.CheckAt(101, PeersAt(13, 101), retry);
    EXPECT_TRUE(retried.empty());
    EXPECT_EQ(cache.SizeAt(101), 1u);
    auto peers = PeersAt(13, 101);
    peers.push_back(Node());  // a peer below the height does not count
    cache.CheckAt(101, peers, retry);
    EXPECT_TRUE(retried.empty());
    cache.CheckAt(101, PeersAt(14, 120), retry);
    EXPECT_EQ(retried, std::vector<std::string>{"a"});
    EXPECT_TRUE(cache._IsEmpty());
    // Released, the same transaction may be parked again.
    EXPECT_EQ(cache.Add(101, Parked("a")), 0);
    EXPECT_EQ(cache.Size(), 1u);
}

TEST(FailedTxCache, DropsMoreThanTwoAheadKeepsTwoAhead)
{
    FailedTransactionCache cache(false);
    ASSERT_EQ(cache.Add(102, Parked("keep")), 0);
    ASSERT_EQ(cache.Add(103, Parked("drop")), 0);
    ASSERT_EQ(cache.Add(104, Parked("drop too")), 0);
    int retries = 0;
    // Nobody retries what is let go: each is counted refused, so that a hand-over
    // parked here is never lost without a count.
    const uint64_t refused = IntakeRefusedCount();
    cache.CheckAt(100, {}, [&](const TxMsgReq&) { ++retries; });
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(IntakeRefusedCount() - refused, 2u);
    EXPECT_EQ(cache.SizeAt(102), 1u);
    EXPECT_EQ(cache.SizeAt(103), 0u);
    EXPECT_EQ(cache.Size(), 1u);
    // Released for a retry, a message is not counted yet: its retry decides.
    cache.CheckAt(102, PeersAt(14, 102), [&](const TxMsgReq&) { ++retries; });
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(IntakeRefusedCount() - refused, 2u);
}

TEST(FailedTxCache, OneCopyPerTransactionAndBounded)
{
    FailedTransactionCache cache(false);
    EXPECT_EQ(cache.Add(5, Parked("same")), 0);
    EXPECT_EQ(cache.Add(6, Parked("same")), 0);  // parked already: kept once
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Add(5, Parked("")), FailedTransactionCache::kBadBody);

    for (size_t i = 1; i < FailedTransactionCache::kMaxPerHeight; ++i)
    {
        ASSERT_EQ(cache.Add(5, Parked("h5-" + std::to_string(i))), 0);
    }
    EXPECT_EQ(cache.Add(5, Parked("one more")), FailedTransactionCache::kFullHeight);
    for (size_t i = cache.Size(); i < FailedTransactionCache::kMaxTotal; ++i)
    {
        ASSERT_EQ(cache.Add(1000 + i / 500, Parked("t-" + std::to_string(i))), 0);
    }
    EXPECT_EQ(cache.Add(9, Parked("over")), FailedTransactionCache::kFull);
    EXPECT_EQ(cache.Size(), FailedTransactionCache::kMaxTotal);
}

// 10,000 arrivals of messages of a quarter MiB: the count bound alone would let 2.5 GB
// in; the byte bound holds the cache below its bytes, and released messages free them.
TEST(FailedTxCache, ByteBoundHoldsUnderTenThousandArrivals)
{
    FailedTransactionCache cache(false);
    TxMsgReq msg = Parked(std::string(256 << 10, 'b'));
    const size_t each = msg.ByteSizeLong();
    size_t parked = 0;
    size_t refused = 0;
    for (size_t i = 0; i < 10000; ++i)
    {
        std::string* body = msg.mutable_txmsginfo()->mutable_tx();
        body->replace(0, 8, std::to_string(10000000 + i));
        const int ret = cache.Add(100 + i % 3, msg);
        ASSERT_TRUE(ret == 0 || ret == FailedTransactionCache::kFullBytes) << ret;
        (ret == 0 ? parked : refused)++;
        ASSERT_LE(cache.Bytes(), FailedTransactionCache::kMaxTotalBytes);
    }
    EXPECT_EQ(parked, FailedTransactionCache::kMaxTotalBytes / each);
    EXPECT_EQ(refused, 10000 - parked);
    EXPECT_EQ(cache.Size(), parked);
    EXPECT_EQ(cache.Bytes(), parked * each);

    // One message above its own bound is refused even into an empty cache.
    FailedTransactionCache empty(false);
    EXPECT_EQ(empty.Add(5, Parked(std::string(FailedTransactionCache::kMaxMessageBytes, 'x'))),
              FailedTransactionCache::kTooLarge);
    EXPECT_EQ(empty.Bytes(), 0u);

    // Released heights give their bytes back.
    cache.CheckAt(102, PeersAt(14, 102), [](const TxMsgReq&) {});
    EXPECT_TRUE(cache._IsEmpty());
    EXPECT_EQ(cache.Bytes(), 0u);
    EXPECT_EQ(cache.Add(100, msg), 0);
}

// The intake with its own rules: an early arrival is parked only after the stateless
// rules, and a park the cache refuses is answered with its own code.
TEST(FailedTxCache, EarlyArrivalPassesTheStatelessRulesBeforeItIsParked)
{
    txtest::DevAccountsHeld accounts(4);
    txtest::ScratchStore store(100);
    FailedTransactionCache cache(false);
    IntakeServices s = IntakeServices::Default();
    s.now = [] { return txtest::kTxTime + 1000000; };
    s.park = [&cache](uint64_t height, const TxMsgReq& m) { return cache.Add(height, m); };
    auto arrive = [&](const CTransaction& tx) {
        auto msg = std::make_shared<TxMsgReq>();
        msg->set_version(kNodeVersion);
        msg->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        msg->mutable_txmsginfo()->set_nodeheight(100);
        msg->mutable_txmsginfo()->set_txutxoheight(101);  // inputs the node has not got yet
        CTransaction out;
        return DoHandleTx(msg, out, s);
    };
    txtest::TxDraft d = txtest::TransferDraft(accounts.Node(0), accounts.Node(1), accounts.Node(2));

    EXPECT_EQ(arrive(txtest::Finish(d)), kIntakeParkedByUtxoHeight);
    EXPECT_EQ(cache.Size(), 1u);

    // 20 MiB of info: refused by the stateless rules, nothing parked.
    d.info = std::string(20 << 20, 'i');
    EXPECT_EQ(arrive(txtest::Finish(d)), -76 + kIntakeMemRuleShift + kIntakeVerifyShift);
    EXPECT_EQ(cache.Size(), 1u);

    // A transfer's data is not read by the rules: 2 MiB of it pass them, and the cache
    // refuses to park them.
    d.info.clear();
    d.data = std::string(2 << 20, 'd');
    EXPECT_EQ(arrive(txtest::Finish(d)), kIntakeParkRefused);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_LE(cache.Bytes(), FailedTransactionCache::kMaxMessageBytes);
}

// ---- Height discovery: the vote ----

namespace
{
std::string Answer(int code, const std::string& peer, const std::vector<std::string>& hashes)
{
    SyncGetHeightHashAck ack;
    ack.set_code(code);
    ack.set_self_node_id(peer);
    for (const auto& h : hashes)
    {
        ack.add_block_hashes(h);
    }
    return ack.SerializeAsString();
}

bool Stored(const std::string& hash, uint64_t& height, bool& parsed)
{
    parsed = true;
    if (hash.rfind("h", 0) != 0)
    {
        return false;
    }
    height = std::stoull(hash.substr(1));
    return true;
}
}  // namespace

TEST(HeightDiscovery, TimeOutNeedsHalfTheAskedPeers)
{
    uint64_t height = 0;
    std::vector<std::string> four(4, Answer(0, "p", {}));
    EXPECT_EQ(TallyHeightAnswers(std::vector<std::string>(4, Answer(0, "p", {})), 10, false, Stored, height), -5);
    EXPECT_EQ(TallyHeightAnswers(std::vector<std::string>(5, Answer(0, "p", {})), 10, false, Stored, height), 0);
}

TEST(HeightDiscovery, ErrorAnswersGiveMinusSixFromTwoAnswers)
{
    uint64_t height = 0;
    EXPECT_EQ(TallyHeightAnswers({Answer(-1, "a", {})}, 1, true, Stored, height), 0);
    EXPECT_EQ(TallyHeightAnswers({Answer(-1, "a", {}), Answer(-1, "b", {})}, 2, true, Stored, height), -6);
    EXPECT_EQ(TallyHeightAnswers({Answer(0, "a", {}), Answer(0, "b", {}), Answer(-1, "c", {})}, 3, true, Stored,
                                 height),
              0);  // 2 >= (uint32)(3 * 0.66) = 1
}

TEST(HeightDiscovery, ReportersNeededFollowTheSuccessCount)
{
    // Ten successes: a hash needs 8 reporters; nine successes: 4.
    auto run = [](int successes, int reporters) {
        std::vector<std::string> answers;
        for (int i = 0; i < successes; ++i)
        {
            std::vector<std::string> hashes = {"h50"};
            if (i < reporters)
            {
                hashes.push_back("h52");
            }
            answers.push_back(Answer(0, "p" + std::to_string(i), hashes));
        }
        uint64_t height = 0;
        EXPECT_EQ(TallyHeightAnswers(answers, answers.size(), true, Stored, height), 0);
        return height;
    };
    EXPECT_EQ(run(10, 8), 52u);
    EXPECT_EQ(run(10, 7), 50u);
    EXPECT_EQ(run(9, 4), 52u);
    EXPECT_EQ(run(9, 3), 50u);
}

TEST(HeightDiscovery, UpToDateNodeAsksNobody)
{
    HeightDiscoveryView view;
    view.networkHeight = [](uint64_t& h) { h = 77; return true; };
    view.ownTop = [](uint64_t& t) { t = 77; return 0; };
    view.qualifiedPeers = [] {
        ADD_FAILURE() << "asked for peers";
        return std::vector<Node>{};
    };
    uint64_t height = 0;
    EXPECT_EQ(discoverTransactionHeight(height, view), 0);
    EXPECT_EQ(height, 77u);

    view.networkHeight = [](uint64_t&) { return false; };
    EXPECT_EQ(discoverTransactionHeight(height, view), -1);
    view.networkHeight = [](uint64_t& h) { h = 90; return true; };
    view.qualifiedPeers = [] { return std::vector<Node>{}; };
    EXPECT_EQ(discoverTransactionHeight(height, view), -8);  // no sync service to ask
}

// A retry that fails is the parked hand-over's refusal: counted once, and named by the
// transaction the message carries.
TEST(FailedTxCache, AFailedRetryCountsAsARefusal)
{
    CTransaction tx;
    tx.set_hash("retried");
    TxMsgReq msg = Parked(tx.SerializeAsString());
    msg.set_version("0.0.0");  // refused by the intake before any store read
    LogCapture log;
    const uint64_t refused = IntakeRefusedCount();
    const uint64_t parked = IntakeParkedCount();
    RetryParkedTx(msg);
    EXPECT_EQ(IntakeRefusedCount() - refused, 1u);
    EXPECT_EQ(IntakeParkedCount() - parked, 0u);
    const auto lines = log.Messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[error]:trasaction retried turnover fail -1"), 1);
}
