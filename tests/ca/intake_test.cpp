// Intake at the issuing node and multi-sign forwarding, with the node's services
// replaced by a small fake so every refusal code can be reached in order.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "ca/failed_transaction_cache.h"
#include "ca/transaction_cache.h"
#include "ca/tx_intake.h"
#include "utils/magic_singleton.h"
#include "ca/tx_multi_sign.h"
#include "ca/tx_constants.h"
#include "common/global.h"

namespace
{
// The clock is fixed and counts in microseconds, as kSecond shows, so a message's age is the exact
// difference between kNow and the time it carries.
constexpr uint64_t kNow = 1750000000000000;
constexpr uint64_t kSecond = 1000000;

// Stands in for the node around one intake call. The defaults let the message built by Msg()
// through to the pool, so a test changes only the answer it is about. The lambdas from Services()
// capture this: the Fake must outlive the services, and a field changed later still takes effect,
// except pool.
struct Fake
{
    // A non-zero value makes the top unreadable; readTop still writes top, so the caller has to go
    // by the return code.
    int topRet = 0;
    uint64_t top = 100;
    int mem = 0;
    int ledger = 0;
    int utxoRet = 0;
    // Must equal the input height the message claims, 100 by default. A value of 99 ends in
    // kIntakeUtxoHeightMismatch.
    uint64_t utxoHeight = 100;
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    int vrf = 0;
    // VerifyContractDistributionManager's answer.
    int manager = 0;
    int sign = 0;
    int qualify = 0;
    uint64_t stake = 0;
    int64_t age = 1;
    int bonus = 0;
    // Read once, when Services() runs. False leaves addToPool unset, so it has to be changed
    // before that call.
    bool pool = true;
    int poolRet = 0;
    int parkRet = 0;
    // The heights the fake cache accepted. A refused park leaves no entry, so the size tells a
    // real parking from an attempted one.
    std::vector<uint64_t> parked;

    IntakeServices Services()
    {
        IntakeServices s;
        s.readTop = [this](uint64_t& t) { t = top; return topRet; };
        s.now = [] { return kNow; };
        s.memRules = [this](const CTransaction&) { return mem; };
        s.ledgerRules = [this](const CTransaction&, uint64_t) { return ledger; };
        s.utxoHeight = [this](const CTransaction&, uint64_t& h) { h = utxoHeight; return utxoRet; };
        s.startIdentity = [this](uint64_t, uint64_t) { return agent; };
        s.vrfVerifyNode = [this](const std::string&, const std::shared_ptr<TxMsgReq>&) { return vrf; };
        s.verifyContractManager = [this](const CTransaction&, uint64_t, const Vrf&) { return manager; };
        s.defaultAddr = [] { return std::string("self"); };
        // The signature is added only on success, so a transaction that comes out with "selfpub"
        // proves that the signing step ran and passed.
        s.addVerifySign = [this](const std::string&, CTransaction& tx) {
            if (sign == 0)
            {
                tx.add_verifysign()->set_pub("selfpub");
            }
            return sign;
        };
        s.qualify = [this](const std::string&) { return qualify; };
        s.ownStake = [this](const std::string&, uint64_t& v) { v = stake; return 0; };
        s.stakeAge = [this](const std::string&) { return age; };
        s.bonusAddr = [this](const std::string&) { return bonus; };
        s.seekPreHash = [](uint64_t) {};
        s.park = [this](uint64_t h, const TxMsgReq&) {
            if (parkRet == 0)
            {
                parked.push_back(h);
            }
            return parkRet;
        };
        // Succeeds without adding placeholders, so the signatures on a pooled transaction are
        // those of addVerifySign alone.
        s.designateSigners = [](CTransaction&, const std::shared_ptr<TxMsgReq>&, uint64_t) { return 0; };
        if (pool)
        {
            s.addToPool = [this](const CTransaction&, const std::shared_ptr<TxMsgReq>&) { return poolRet; };
        }
        return s;
    }
};

// Builds a message that passes with an unchanged Fake: two seconds old, with both claimed heights
// equal to the fake top of 100. nodeHeight is the sender's height and utxoHeight that of the
// inputs; the two are checked apart, so tests move one at a time.
std::shared_ptr<TxMsgReq> Msg(uint32_t txType = global::ca::kTxTypeTx, uint64_t time = kNow - 2 * kSecond,
                              uint64_t nodeHeight = 100, uint64_t utxoHeight = 100)
{
    CTransaction tx;
    // Set by hand, not computed from the content. The log test further down expects this exact
    // text.
    tx.set_hash("abcdef0123");
    tx.set_time(time);
    tx.set_txtype(txType);
    tx.set_type("Tx");
    auto msg = std::make_shared<TxMsgReq>();
    msg->set_version(kNodeVersion);
    msg->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
    msg->mutable_txmsginfo()->set_nodeheight(nodeHeight);
    msg->mutable_txmsginfo()->set_txutxoheight(utxoHeight);
    return msg;
}
}  // namespace

// The refusals in the order the checks run: each row breaks one thing of a message
// that otherwise passes every rule (and is then pooled).
TEST(Intake, RefusalCodesInOrder)
{
    struct Row
    {
        const char* what;
        // Takes the message pointer by reference, so a row may edit the message in place or
        // replace it with a new Msg().
        std::function<void(Fake&, std::shared_ptr<TxMsgReq>&)> change;
        int code;
        size_t parked;
    };
    // A rule's own code comes back shifted, so that its origin stays readable: a stateless -5
    // gives -5 - 1000 - 10000 = -11005 and a ledger -3 gives -3 - 2000 - 10000 = -12003. The
    // qualification's -2 is not carried through: any failure there that the tests try becomes -5,
    // hence -10005.
    const std::vector<Row> rows = {
        {"passes, pooled", [](Fake&, auto&) {}, 0, 0},
        {"version", [](Fake&, auto& m) { m->set_version("1_0.0.1_t"); }, kIntakeBadVersion, 0},
        {"body", [](Fake&, auto& m) { m->mutable_txmsginfo()->set_tx("\xff\xff"); }, kIntakeBadTx, 0},
        {"top unreadable", [](Fake& f, auto&) { f.topRet = -1; }, kIntakeNoTop, 0},
        {"inputs two above top: refused, not parked", [](Fake&, auto& m) { m = Msg(1, kNow - 2 * kSecond, 100, 102); },
         kIntakeClaimedHeightAhead, 0},
        {"contract sender two above top: refused, not parked",
         [](Fake&, auto& m) { m = Msg(8, kNow - 2 * kSecond, 102, 100); }, kIntakeClaimedHeightAhead, 0},
        {"inputs above top: parked", [](Fake&, auto& m) { m = Msg(1, kNow - 2 * kSecond, 100, 101); },
         kIntakeParkedByUtxoHeight, 1},
        // Only what passes the stateless rules is parked; a refused park is no park.
        {"inputs above top, stateless rule fails: not parked", [](Fake& f, auto& m) {
             // Inputs at 101 over a top of 100 would be parked, but the stateless failure wins:
             // -76 becomes -11076 and the cache is not asked to hold the message.
             f.mem = -76;
             m = Msg(1, kNow - 2 * kSecond, 100, 101);
         },
         -11076, 0},
        {"inputs above top, the cache refuses", [](Fake& f, auto& m) {
             // The cache's own reason is not passed on. This row, the kFull row and the
             // kFullHeight row all end in kIntakeParkRefused.
             f.parkRet = FailedTransactionCache::kFullBytes;
             m = Msg(1, kNow - 2 * kSecond, 100, 101);
         },
         kIntakeParkRefused, 0},
        {"inputs above top, timed out: not parked", [](Fake& f, auto& m) {
             // The inputs are found at 100 while the message claims 101. At eleven seconds old it
             // is no longer parked, so the heights are compared, and the mismatch is reported
             // before the time-out is.
             f.utxoHeight = 100;
             m = Msg(1, kNow - 11 * kSecond, 100, 101);
         },
         kIntakeUtxoHeightMismatch, 0},
        {"input height differs", [](Fake& f, auto&) { f.utxoHeight = 99; }, kIntakeUtxoHeightMismatch, 0},
        {"timed out", [](Fake&, auto& m) { m = Msg(1, kNow - 11 * kSecond); }, kIntakeTimedOut, 0},
        {"contract above top: parked", [](Fake&, auto& m) { m = Msg(8, kNow - 2 * kSecond, 101, 100); },
         kIntakeParkedBySenderHeight, 1},
        {"contract above top, stateless rule fails: not parked", [](Fake& f, auto& m) {
             // The same rule on the other parking path: here the sender's height is one above the
             // top, while the inputs' height is fine.
             f.mem = -5;
             m = Msg(8, kNow - 2 * kSecond, 101, 100);
         },
         -11005, 0},
        {"contract above top, the cache refuses", [](Fake& f, auto& m) {
             f.parkRet = FailedTransactionCache::kFull;
             m = Msg(8, kNow - 2 * kSecond, 101, 100);
         },
         kIntakeParkRefused, 0},
        {"sender height below window", [](Fake& f, auto& m) { f.utxoHeight = 90; m = Msg(1, kNow - 2 * kSecond, 90, 90); },
         kIntakeSenderHeightOutside, 0},
        {"type 1", [](Fake&, auto& m) { m->mutable_txmsginfo()->set_type(1); }, kIntakeBadType, 0},
        {"stateless -5", [](Fake& f, auto&) { f.mem = -5; }, -11005, 0},
        {"ledger -3", [](Fake& f, auto&) { f.ledger = -3; }, -12003, 0},
        {"not qualified", [](Fake& f, auto&) { f.qualify = -2; }, -10005, 0},
        {"own signature", [](Fake& f, auto&) { f.sign = -3; }, kIntakeVerifySignFailed, 0},
        {"VRF block missing: parked", [](Fake& f, auto&) {
             // The issuing node is checked by VRF only when startIdentity answers Vrf, so the
             // agent has to be set along with the result. Here -5 means the block is not there
             // yet, which a later retry can cure, so the message is parked.
             f.agent = TxHelper::vrfAgentType::Vrf;
             f.vrf = -5;
         },
         kIntakeParkedByVrfBlock, 1},
        {"VRF block missing, the cache refuses", [](Fake& f, auto&) {
             f.agent = TxHelper::vrfAgentType::Vrf;
             f.vrf = -5;
             f.parkRet = FailedTransactionCache::kFullHeight;
         },
         kIntakeParkRefused, 0},
        {"wrong issuing node", [](Fake& f, auto&) {
             // Unlike -5, a result of -8 is final: the message is refused and nothing is parked.
             f.agent = TxHelper::vrfAgentType::Vrf;
             f.vrf = -8;
         },
         kIntakeNotIssuingNode, 0},
        {"contract: its manager, pooled", [](Fake&, auto& m) { m = Msg(7); }, 0, 0},
        {"contract: another manager", [](Fake& f, auto& m) {
             // The manager's own code is dropped: a failed manager check gives the same answer as
             // a wrong issuing node.
             f.manager = -4;
             m = Msg(8);
         },
         kIntakeNotIssuingNode, 0},
        // A contract transaction proves its manager, never the ordinary issuing node.
        {"contract: the ordinary VRF check is not asked", [](Fake& f, auto& m) {
             f.vrf = -8;
             m = Msg(7);
         },
         0, 0},
        {"pool refuses", [](Fake& f, auto&) { f.poolRet = -1; }, kIntakePoolRefused, 0},
        {"pool full", [](Fake& f, auto&) { f.poolRet = TransactionCache::kAddCacheFull; }, kIntakePoolFull, 0},
        {"no pool service: never success", [](Fake& f, auto&) { f.pool = false; }, kIntakePoolRefused, 0},
    };
    // Each row starts from a new Fake and a new message, so no row sees another's changes. The
    // change runs before Services() because pool is read there.
    for (const auto& row : rows)
    {
        Fake fake;
        auto msg = Msg();
        row.change(fake, msg);
        CTransaction out;
        EXPECT_EQ(DoHandleTx(msg, out, fake.Services()), row.code) << row.what;
        EXPECT_EQ(fake.parked.size(), row.parked) << row.what;
    }
}

// A peer's claim of the largest height costs one top read: no rule, no park, no
// manager check (whose data-source walk reads one height after another) runs.
TEST(Intake, AClaimedHeightFarAboveTheTopIsRefusedBeforeAnyWork)
{
    // 2147483647, the largest value a signed 32-bit height can hold. The last message below goes
    // further with UINT64_MAX, which turns into -1 as a signed 64-bit number and would then look
    // as if it were below the top.
    constexpr uint64_t kFar = (uint64_t{1} << 31) - 1;
    for (const auto& msg : {Msg(8, kNow - 2 * kSecond, kFar, 100), Msg(1, kNow - 2 * kSecond, 100, kFar),
                            Msg(8, kNow - 2 * kSecond, 100, kFar), Msg(1, kNow - 2 * kSecond, UINT64_MAX, 100)})
    {
        // One counter is shared by all four replaced services, so a single zero at the end shows
        // that none of them was reached.
        Fake fake;
        int asked = 0;
        IntakeServices s = fake.Services();
        s.memRules = [&asked](const CTransaction&) {
            ++asked;
            return 0;
        };
        s.ledgerRules = [&asked](const CTransaction&, uint64_t) {
            ++asked;
            return 0;
        };
        s.verifyContractManager = [&asked](const CTransaction&, uint64_t, const Vrf&) {
            ++asked;
            return 0;
        };
        s.vrfVerifyNode = [&asked](const std::string&, const std::shared_ptr<TxMsgReq>&) {
            ++asked;
            return 0;
        };
        CTransaction out;
        EXPECT_EQ(DoHandleTx(msg, out, s), kIntakeClaimedHeightAhead);
        EXPECT_EQ(asked, 0);
        EXPECT_TRUE(fake.parked.empty());
    }
}

TEST(Intake, PooledTransactionCarriesOwnSignatureAndOutputIsFilledFromTheWindowCheck)
{
    Fake fake;
    CTransaction out;
    // A single entry, carrying the fake signer's key, shows that the output is the signed working
    // transaction and not the bare one that arrived.
    ASSERT_EQ(DoHandleTx(Msg(), out, fake.Services()), 0);
    ASSERT_EQ(out.verifysign_size(), 1);
    EXPECT_EQ(out.verifysign(0).pub(), "selfpub");

    // A refusal for time comes before the output is written, so whatever the caller had in it is
    // still there. A null message is answered with a code as well and leaves it alone.
    CTransaction untouched;
    untouched.set_hash("keep");
    EXPECT_EQ(DoHandleTx(Msg(1, kNow - 11 * kSecond), untouched, fake.Services()), kIntakeTimedOut);
    EXPECT_EQ(untouched.hash(), "keep");
    EXPECT_EQ(DoHandleTx(nullptr, untouched, fake.Services()), kIntakeBadTx);
}

TEST(Intake, CheckTopWindow)
{
    // With the top at 100, heights 91 to 101 pass: nine below up to one above. Both edges and the
    // first value outside each are tried.
    const std::vector<std::pair<int32_t, bool>> rows = {{91, true}, {101, true}, {90, false}, {102, false}, {100, true}};
    for (const auto& [height, pass] : rows)
    {
        EXPECT_EQ(checkTop(height, 100), pass) << height;
    }
    // Counted the same way, the window at top 0 reaches from -9 to 1. The height is signed, so the
    // lower edge may be negative, and -10 falls just outside.
    EXPECT_TRUE(checkTop(0, 0));
    EXPECT_FALSE(checkTop(-10, 0));
}

TEST(Intake, UnstakeNeedsOwnStakeByTop)
{
    struct Row
    {
        uint64_t top;
        uint64_t stake;
        int64_t age;
        int code;
    };
    // The stake needed depends on the top: 20000 * 100000000 at top 5, but only 2000 * 100000000
    // at top 0, and exactly that much is enough. The last row has enough stake but an age of 0,
    // which has its own code, -5000.
    const std::vector<Row> rows = {
        {5, 19999 * 100000000ULL, 1, -4},  {5, 20000 * 100000000ULL, 1, 0},
        {0, 2000 * 100000000ULL, 1, 0},    {0, 1999 * 100000000ULL, 1, -4},
        {5, 20000 * 100000000ULL, 0, -5000},
    };
    for (const auto& row : rows)
    {
        Fake fake;
        fake.top = row.top;
        fake.stake = row.stake;
        fake.age = row.age;
        fake.qualify = -1;  // the unstake path does not ask for qualification
        // VerifyTxMsgReq is called directly, so the codes come without the -10000 that DoHandleTx
        // adds.
        EXPECT_EQ(VerifyTxMsgReq(*Msg(global::ca::kTxTypeUnstake), fake.Services()), row.code) << row.top;
    }
}

// Qualification fails throughout, and the type decides whether that matters. A disinvestment
// answers with the bonus check's -99 shifted by -4000, a stake passes at the fake top of 100, and
// a plain transfer is refused with -5.
TEST(Intake, DisinvestAndStakeQualificationPaths)
{
    Fake fake;
    fake.qualify = -1;
    fake.bonus = -99;
    EXPECT_EQ(VerifyTxMsgReq(*Msg(global::ca::kTxTypeDisinvest), fake.Services()), -4099);
    EXPECT_EQ(VerifyTxMsgReq(*Msg(global::ca::kTxTypeStake), fake.Services()), 0);
    EXPECT_EQ(VerifyTxMsgReq(*Msg(global::ca::kTxTypeTx), fake.Services()), -5);
}

// A stake gets 1 while the top is below 500 and 0 from 500 on; a transfer gets 0 even at top 10.
// With an unreadable top the height passed is 0, which would otherwise count as below 500, so the
// flag has to be looked at first.
TEST(Intake, ConsensusStatusIsStrictWhenTheTopIsUnreadable)
{
    CTransaction stake;
    stake.set_txtype(global::ca::kTxTypeStake);
    EXPECT_EQ(CheckTxConsensusStatus(stake, true, 499), 1);
    EXPECT_EQ(CheckTxConsensusStatus(stake, true, 500), 0);
    EXPECT_EQ(CheckTxConsensusStatus(stake, false, 0), 0);
    CTransaction transfer;
    transfer.set_txtype(global::ca::kTxTypeTx);
    EXPECT_EQ(CheckTxConsensusStatus(transfer, true, 10), 0);
}

TEST(Intake, SignerDesignationNeedsThirteenCandidatesAndKeepsTheHash)
{
    CTransaction tx;
    tx.set_txtype(global::ca::kTxTypeCallContract);
    tx.set_time(kNow);
    tx.add_verifysign()->set_pub("issuer");
    CTransaction hashed = tx;
    hashed.clear_verifysign();
    std::unordered_set<std::string> twelve, thirteen;
    // Fills twelve with n0 to n11 and thirteen with n0 to n12. The last name is inserted into
    // thirteen twice, which a set ignores.
    for (int i = 0; i < 13; ++i)
    {
        (i < 12 ? twelve : thirteen).insert("n" + std::to_string(i));
        thirteen.insert("n" + std::to_string(i));
    }
    // Two of the candidates cannot be resolved, so the number chosen and the number of
    // placeholders written differ.
    auto lookup = [](const std::string& addr, Node& node) {
        if (addr == "n0" || addr == "n1")
        {
            return false;  // not in the node map
        }
        node.identity = "pub-" + addr;
        return true;
    };
    CTransaction a = tx;
    // Too few candidates give -2 and none at all -1. A failure code handed in is returned shifted
    // by -100, so -3 becomes -103 even with enough candidates.
    EXPECT_EQ(UpdateTxMsg(a, 0, twelve, 10, lookup), -2);
    EXPECT_EQ(UpdateTxMsg(a, -3, thirteen, 10, lookup), -103);
    EXPECT_EQ(UpdateTxMsg(a, 0, {}, 10, lookup), -1);
    CTransaction b = tx;
    ASSERT_EQ(UpdateTxMsg(b, 0, thirteen, 10, lookup), 0);
    // Thirteen candidates less n0 and n1 leave 11, and the issuer's existing entry makes 12. An
    // unresolved candidate is left out and does not fail the call.
    EXPECT_EQ(b.verifysign_size(), 12);  // the issuer and 11 found placeholders
    // Starts at 1 because entry 0 is the issuer. The added entries name a signer but hold no
    // signature yet.
    for (int i = 1; i < b.verifysign_size(); ++i)
    {
        EXPECT_TRUE(b.verifysign(i).sign().empty());
    }
    // With signatures and hash removed, the designated transaction and the original serialize to
    // the same bytes, so a hash taken over that form is not changed by adding signers.
    CTransaction c = b;
    c.clear_verifysign();
    c.clear_hash();
    CTransaction d = tx;
    d.clear_verifysign();
    d.clear_hash();
    EXPECT_EQ(c.SerializeAsString(), d.SerializeAsString());
}

// ---- Multi-sign forwarding ----

namespace
{
// Works like Fake for multi-sign requests: zero answers let a request through, and the lambdas
// read the fields when called, so it must outlive its services.
struct MultiFake
{
    int mem = 0;
    int ledger = 0;
    int cosigners = 0;
    int intake = 0;
    bool forwardOk = true;
    std::vector<MultiSignTxReq> forwarded;

    MultiSignServices Services()
    {
        MultiSignServices s;
        s.memRules = [this](const CTransaction&) { return mem; };
        s.ledgerRules = [this](const CTransaction&, uint64_t) { return ledger; };
        s.cosigners = [this](const CTransaction&) { return cosigners; };
        s.defaultAddr = [] { return std::string("self"); };
        s.readTop = [](uint64_t& t) { t = 7; return 0; };
        s.utxoHeight = [](const CTransaction&, uint64_t& h) { h = 5; return 0; };
        // Checks the message built for the node's own intake: it must carry this node's top of 7
        // and the looked-up input height of 5, not the 42 that came with the request.
        s.intake = [this](const std::shared_ptr<TxMsgReq>& msg, CTransaction&) {
            EXPECT_EQ(msg->txmsginfo().nodeheight(), 7u);
            EXPECT_EQ(msg->txmsginfo().txutxoheight(), 5u);
            return intake;
        };
        // The request is recorded even when the send is made to fail, so forwarded counts
        // attempts.
        s.forward = [this](const std::string&, const MultiSignTxReq& req) {
            forwarded.push_back(req);
            return forwardOk;
        };
        return s;
    }
};

// The identity picks the path: "self" equals the fake default address and goes to the own intake,
// while another address is forwarded. Height 42 differs from the fake's 7 and 5, so a test can
// tell where a height came from.
MultiSignTxReq MultiReq(const std::string& identity)
{
    CTransaction tx;
    tx.set_identity(identity);
    MultiSignTxReq req;
    req.set_height(42);
    req.set_txraw(tx.SerializeAsString());
    return req;
}
}  // namespace

TEST(MultiSign, Codes)
{
    struct Row
    {
        const char* what;
        std::function<void(MultiFake&)> change;
        std::string identity;
        int code;
    };
    // Stateless codes are shifted by -100 (-5 gives -105) and ledger codes by -200 (-3 gives
    // -203), while co-signer and intake codes come back unchanged. These shifts are not those of
    // the intake.
    const std::vector<Row> rows = {
        {"stateless -5", [](MultiFake& f) { f.mem = -5; }, "self", -105},
        {"ledger -3", [](MultiFake& f) { f.ledger = -3; }, "self", -203},
        {"co-signer unlisted", [](MultiFake& f) { f.cosigners = -13; }, "self", -13},
        {"one co-signer twice", [](MultiFake& f) { f.cosigners = -16; }, "self", -16},
        {"threshold met, own intake", [](MultiFake&) {}, "self", 0},
        {"intake code passes through", [](MultiFake& f) { f.intake = -10005; }, "self", -10005},
        {"sent on", [](MultiFake&) {}, "other", kMultiSignForwarded},
        {"onward send fails", [](MultiFake& f) { f.forwardOk = false; }, "other", kMultiSignForwardFailed},
    };
    for (const auto& row : rows)
    {
        MultiFake fake;
        row.change(fake);
        EXPECT_EQ(MultiSignTxReqImpl(MultiReq(row.identity), fake.Services()), row.code) << row.what;
    }
}

TEST(MultiSign, OnwardRequestCarriesTheReceivedHeightAndOversizedBodiesAreRefused)
{
    MultiFake fake;
    ASSERT_EQ(MultiSignTxReqImpl(MultiReq("other"), fake.Services()), kMultiSignForwarded);
    ASSERT_EQ(fake.forwarded.size(), 1u);
    // The next node gets the height as received, not this node's top. The version is filled in on
    // the way, since MultiReq sets none.
    EXPECT_EQ(fake.forwarded[0].height(), 42u);
    EXPECT_EQ(fake.forwarded[0].version(), kNodeVersion);

    MultiSignTxReq big;
    // One byte above the bound, the smallest body that has to be refused.
    big.set_txraw(std::string(kMaxMultiSignTxBytes + 1, 'x'));
    EXPECT_EQ(MultiSignTxReqImpl(big, fake.Services()), kMultiSignTooLarge);
}

// The node's own services hand a verified transaction to the node's pending pool.
TEST(Intake, DefaultServicesHandOverToThePendingPool)
{
    // The pool is one instance for the whole process. Dropping it here keeps transactions left by
    // other tests out of the PendingSize check, and dropping it at the end keeps this one out of
    // theirs.
    MagicSingleton<TransactionCache>::DesInstance();
    const IntakeServices s = IntakeServices::Default();
    ASSERT_TRUE(s.addToPool);
    CTransaction tx;
    tx.set_type("Tx");
    tx.set_txtype(global::ca::kTxTypeTx);
    CTxPrevOutput* prev = tx.mutable_utxo()->add_vin()->add_prevout();
    prev->set_hash(std::string(64, 'c'));
    tx.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->set_pub("pub");
    tx.set_hash("handover");
    auto msg = Msg();
    EXPECT_EQ(s.addToPool(tx, msg), 0);
    EXPECT_EQ(MagicSingleton<TransactionCache>::GetInstance()->PendingSize(), 1u);
    // The same inputs again: a conflict with the pooled one.
    tx.set_hash("handover2");
    // Only the hash differs from the pooled transaction, so -2 shows that the conflict is found by
    // the inputs and their signer, not by the hash.
    EXPECT_EQ(s.addToPool(tx, msg), -2);
    MagicSingleton<TransactionCache>::DesInstance();
}

// Every intake result is counted once: parkings apart from refusals, since a parked
// hand-over is retried later and is neither stored nor refused yet.
TEST(Intake, ResultsAreCountedAsParkedOrRefused)
{
    struct Row
    {
        const char* what;
        int ret;
        uint64_t refused;
        uint64_t parked;
    };
    // Only the three parked codes raise the parked count. A park the cache refused, or one let go
    // later, counts as a refusal because no retry will follow, and a pooled transaction raises
    // neither count.
    const Row rows[] = {
        {"pooled", 0, 0, 0},
        {"parked by the inputs' height", kIntakeParkedByUtxoHeight, 0, 1},
        {"parked by the sender's height", kIntakeParkedBySenderHeight, 0, 1},
        {"parked by its VRF block", kIntakeParkedByVrfBlock, 0, 1},
        {"the retry cache refused to park", kIntakeParkRefused, 1, 0},
        {"not qualified", kIntakeVerifyShift - 5, 1, 0},
        {"pool full", kIntakePoolFull, 1, 0},
        {"parking let go", kIntakeParkExpired, 1, 0},
    };
    for (const Row& row : rows)
    {
        // Both counters run on for the whole process, so each row compares against a reading taken
        // just before its call.
        const uint64_t refused = IntakeRefusedCount();
        const uint64_t parked = IntakeParkedCount();
        CountIntakeResult("abcdef0123", row.ret);
        EXPECT_EQ(IntakeRefusedCount() - refused, row.refused) << row.what;
        EXPECT_EQ(IntakeParkedCount() - parked, row.parked) << row.what;
    }
}

// A refusal before the working transaction is read (here the version) names the
// transaction the message carries, so that a reader of the log can tell which one it
// was; a message without a readable transaction is named by nothing.
TEST(Intake, EarlyRefusalsNameTheCarriedTransaction)
{
    // Has to exist before the first HandleTx call, or that call's line would be missing from the
    // messages compared below.
    LogCapture log;
    auto msg = Msg();
    msg->set_version("0.0.0");
    EXPECT_EQ(HandleTx(msg, MsgData()), kIntakeBadVersion);
    // The version is still the bad one, so the code stays the same although the body is unreadable
    // now too. Only the name in the log line changes.
    msg->mutable_txmsginfo()->set_tx("not a transaction");
    EXPECT_EQ(HandleTx(msg, MsgData()), kIntakeBadVersion);
    std::vector<std::string> refusals;
    for (const auto& line : log.Messages())
    {
        if (line.find("turnover fail") != std::string::npos)
        {
            refusals.push_back(line);
        }
    }
    // The second line has two spaces after "trasaction" because the name between them is empty.
    // The comparison is exact, so rewording the log message breaks this test.
    EXPECT_EQ(refusals, (std::vector<std::string>{"[error]:trasaction abcdef0123 turnover fail -1",
                                                  "[error]:trasaction  turnover fail -1"}));
}
