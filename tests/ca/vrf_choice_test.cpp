// The VRF choice of a transaction's signer nodes and its check: ring windows, the
// thresholds, the issuing node's proof, and the same answer on every run and process.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "ca/algorithm.h"
#include "ca/failed_transaction_cache.h"
#include "ca/tx_signer_check.h"
#include "ca/tx_signer_choice.h"
#include "ca/vrf.h"
#include "utils/address_util.h"

#include "ring_fixture.h"
#include "tx_fixture.h"

namespace
{
// Pinned from an earlier run of the fixed dev-account inputs below.
const std::string kGoldenFirstCentre = "14E86f39D3Fe7826fd3B5959C6265D610170a4c6";

using ringtest::Addr;
using ringtest::Ring;

std::set<std::string> Positions(int n, std::initializer_list<std::pair<int, int>> ranges)
{
    std::set<std::string> out;
    for (const auto& [from, to] : ranges)
    {
        for (int p = from; p <= to; ++p)
        {
            out.insert(Addr(((p % n) + n) % n));
        }
    }
    return out;
}

std::set<std::string> Sorted(const std::unordered_set<std::string>& s)
{
    return {s.begin(), s.end()};
}

TEST(SignerRing, WindowsCentresAndWrapAround)
{
    struct Case
    {
        const char* name;
        int n;
        double r;
        int c;  // expected centre
    };
    const Case cases[] = {
        {"middle", 100, 0.50, 50},
        {"forward window wraps", 100, 0.99, 99},
        {"truncated double product 28.999...", 100, 0.29, 28},
        {"backward windows wrap", 30, 0.0, 0},
        {"smallest ring", 25, 0.40, 10},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unordered_set<std::string> out;
        std::string record;
        RandomSelectTxNode(Ring(c.n), c.r, out, record, false, "");
        const int n = c.n;
        const auto expected =
            Positions(n, {{c.c - 14, c.c - 10}, {c.c - 8, c.c - 4}, {c.c - 2, c.c + 2}, {c.c + 4, c.c + 8}});
        EXPECT_EQ(Sorted(out), expected);
        EXPECT_EQ(out.size(), 20u);
        const auto at = [&](int p) { return Addr(((p % n) + n) % n); };
        EXPECT_EQ(record, at(c.c) + "_" + at(c.c - 6) + "_" + at(c.c + 6) + "_" + at(c.c - 12));
    }
    // 0.99 of 100: the forward window holds positions 3 to 7.
    std::unordered_set<std::string> out;
    std::string record;
    RandomSelectTxNode(Ring(100), 0.99, out, record, false, "");
    for (int p = 3; p <= 7; ++p)
    {
        EXPECT_EQ(out.count(Addr(p)), 1u) << p;
    }
    EXPECT_EQ(out.count(Addr(2)), 0u);
    EXPECT_EQ(out.count(Addr(8)), 0u);
}

TEST(SignerRing, TwentyFourNodesChooseNothingAndTwentyFiveChoose)
{
    for (int n : {1, 24})
    {
        std::unordered_set<std::string> out;
        std::string record;
        RandomSelectTxNode(Ring(n), 0.5, out, record, false, "");
        EXPECT_TRUE(out.empty()) << n;
        EXPECT_TRUE(record.empty()) << n;
    }
    std::unordered_set<std::string> out;
    std::string record;
    RandomSelectTxNode(Ring(25), 0.5, out, record, false, "");
    EXPECT_EQ(out.size(), 20u);
}

TEST(SignerRing, OwnNodeSkippedByTheChooserIncludedByTheChecker)
{
    const auto nodes = Ring(40);
    std::unordered_set<std::string> chosen;
    std::string record;
    RandomSelectTxNode(nodes, 0.5, chosen, record, false, Addr(20));  // centre 20
    EXPECT_EQ(chosen.size(), 19u);
    EXPECT_EQ(chosen.count(Addr(20)), 0u);
    EXPECT_EQ(chosen.count(Addr(14 - 8)), 1u);  // still 20 positions: c - 14 .. c + 8

    std::unordered_set<std::string> checked;
    std::string given = record;
    RandomSelectTxNode(nodes, 0.5, checked, given, true, "");
    EXPECT_EQ(checked.size(), 20u);
    EXPECT_EQ(checked.count(Addr(20)), 1u);
    EXPECT_EQ(given, Addr(20));  // the record is replaced by the computed first centre
}

TEST(SignerRing, CheckerReCentresOnlyWithinTheWindow)
{
    const int n = 100;
    const auto nodes = Ring(n);
    const auto at = [&](int p) { return Addr(((p % n) + n) % n); };
    struct Case
    {
        const char* name;
        int shift;  // of the recorded first centre against the computed one
        int centre; // where the checker's first window ends up
    };
    const Case cases[] = {{"same", 0, 50}, {"one off", 1, 51}, {"two off", -2, 48}, {"three off", 3, 50}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string record = at(50 + c.shift) + "_" + at(44) + "_" + at(56) + "_" + at(38);
        std::unordered_set<std::string> out;
        RandomSelectTxNode(nodes, 0.50, out, record, true, "");
        for (int p = c.centre - 2; p <= c.centre + 2; ++p)
        {
            EXPECT_EQ(out.count(at(p)), 1u) << p;
        }
    }
    for (int pieces : {3, 5})
    {
        std::string record;
        for (int i = 0; i < pieces; ++i)
        {
            record += (i ? "_" : "") + at(50);
        }
        std::unordered_set<std::string> out;
        RandomSelectTxNode(nodes, 0.50, out, record, true, "");
        EXPECT_TRUE(out.empty()) << pieces;
    }
}

TEST(SignerRing, FilterDropsSendersRecipientsAndIssuingNode)
{
    CTransaction tx;
    tx.set_identity(Addr(3));
    tx.mutable_utxo()->add_owner(Addr(1));
    for (int i : {2, 4, 5})
    {
        tx.mutable_utxo()->add_vout()->set_addr(Addr(i));
    }
    const auto nodes = Ring(8);
    std::vector<Node> out;
    FilterConsensusNodeList(nodes, tx, out);
    std::vector<std::string> kept;
    for (const auto& node : out)
    {
        kept.push_back(node.address);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{Addr(0), Addr(6), Addr(7)}));

    // A bonus transaction drops only its last output's address.
    tx.set_txtype(global::ca::kTxTypeBonus);
    out.clear();
    FilterConsensusNodeList(nodes, tx, out);
    EXPECT_EQ(out.size(), 5u);  // 0, 2, 4, 6, 7
    // An empty input leaves the output as it was.
    FilterConsensusNodeList({}, tx, out);
    EXPECT_EQ(out.size(), 5u);
}

// The issuing node's choice over dev-account peers.
class SignerChoiceTest : public ::testing::Test
{
protected:
    static constexpr size_t kPeers = 30;
    void SetUp() override
    {
        _store = std::make_unique<txtest::ScratchStore>(10);
        _accounts = std::make_unique<txtest::DevAccountsHeld>(kPeers);
        _tx = txtest::Finish(
            txtest::TransferDraft(_accounts->Investor(0), _accounts->Investor(1), _accounts->Genesis()));
        for (size_t i = 0; i < kPeers; ++i)
        {
            Node node(_accounts->Node(i));
            node.height = 10;
            _peers.push_back(node);
        }
        std::sort(_peers.begin(), _peers.end(), [](const Node& a, const Node& b) { return a.address < b.address; });
        _view = SignerChoiceView::Default();
        _view.peers = [this] { return _peers; };
        _view.qualifierAt = [this](uint64_t, Qualifier& out) {
            out = [this](const std::string& a) { return _unqualified.count(a) ? -1 : 0; };
            return 0;
        };
        _view.selfId = [this] { return _accounts->Genesis(); };
        _view.dataSource = [this](const std::vector<Node>&, uint64_t, bool) { return _sourceRet; };
    }
    void TearDown() override
    {
        _accounts.reset();
        _store.reset();
    }

    int Choose(std::unordered_set<std::string>& out, const std::shared_ptr<TxMsgReq>& msg, bool bootstrap = false)
    {
        return filterVrfSignatureNodes(_tx, msg, bootstrap, out, 10, _view);
    }

    std::unique_ptr<txtest::ScratchStore> _store;
    std::unique_ptr<txtest::DevAccountsHeld> _accounts;
    CTransaction _tx;
    std::vector<Node> _peers;
    std::set<std::string> _unqualified;
    int _sourceRet = 0;
    SignerChoiceView _view;
};

TEST_F(SignerChoiceTest, ChoiceRecordCachesAndCheckerAgree)
{
    auto msg = std::make_shared<TxMsgReq>();
    msg->mutable_vrfinfo()->mutable_vrfdata()->set_hash("issuing-node record");
    msg->mutable_txmsginfo()->set_nodeheight(10);
    std::unordered_set<std::string> chosen;
    ASSERT_EQ(Choose(chosen, msg), 0);
    EXPECT_EQ(chosen.size(), 20u);
    // Issued by an agent (identity no owner) inside its window: the issuing-node
    // record is kept for the block.
    std::pair<std::string, Vrf> agent;
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getTxVrfInfo(ca_algorithm::CalcTransactionHash(_tx), agent));
    EXPECT_EQ(agent.second.vrfdata().hash(), "issuing-node record");

    const std::string digest = ca_algorithm::CalcTransactionHash(_tx);
    const Vrf& rec = msg->txvrfinfo();
    EXPECT_EQ(rec.vrfdata().hash(), digest);
    EXPECT_EQ(rec.vrfdata().height(), 10u);
    EXPECT_EQ(rec.vrfdata().vrflist_size(), static_cast<int>(kPeers));
    EXPECT_EQ(std::count(rec.vrfdata().targetaddr().begin(), rec.vrfdata().targetaddr().end(), '_'), 3);
    EXPECT_EQ(GenerateAddr(rec.vrfsign().pub()), _accounts->Genesis());

    std::pair<std::string, Vrf> cached;
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getVrfInfo(digest, cached));
    EXPECT_EQ(cached.second.SerializeAsString(), rec.SerializeAsString());
    std::pair<std::string, std::vector<std::string>> nodes;
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getVerifyNodes(digest, nodes));
    EXPECT_EQ(std::set<std::string>(nodes.second.begin(), nodes.second.end()), Sorted(chosen));

    // The checker recomputes the fraction from the proof and accepts chosen signers.
    double r = -1;
    ASSERT_EQ(CheckTxSignerVrf(_tx, rec, r), 0);
    std::vector<Node> candidates;
    for (const auto& a : rec.vrfdata().vrflist())
    {
        candidates.emplace_back(a);
    }
    std::reverse(candidates.begin(), candidates.end());  // record order does not matter
    CTransaction signedTx = _tx;
    for (const auto& a : chosen)
    {
        if (signedTx.verifysign_size() < 7)
        {
            signedTx.add_verifysign()->set_pub(txtest::DevAccountsHeld::Pub(a));
        }
    }
    std::string target = rec.vrfdata().targetaddr();
    EXPECT_EQ(VerifyTxFlowSignNode(candidates, 10, signedTx, r, target, false, _view), 0);

    // A qualified candidate outside the chosen set is refused.
    std::string outsider;
    for (const auto& node : _peers)
    {
        if (chosen.count(node.address) == 0)
        {
            outsider = node.address;
        }
    }
    ASSERT_FALSE(outsider.empty());
    CTransaction badTx = signedTx;
    badTx.add_verifysign()->set_pub(txtest::DevAccountsHeld::Pub(outsider));
    target = rec.vrfdata().targetaddr();
    EXPECT_EQ(VerifyTxFlowSignNode(candidates, 10, badTx, r, target, false, _view), -4);

    // Only the issuing node's signature: passes whatever was chosen.
    target = "a_b_c";  // a record without 4 centres chooses nothing
    EXPECT_EQ(VerifyTxFlowSignNode(candidates, 10, _tx, r, target, false, _view), 0);
    target = "a_b_c";
    EXPECT_EQ(VerifyTxFlowSignNode(candidates, 10, signedTx, r, target, false, _view), -4);

    _sourceRet = -4;
    target = rec.vrfdata().targetaddr();
    EXPECT_EQ(VerifyTxFlowSignNode(candidates, 10, signedTx, r, target, false, _view), -1);
}

TEST_F(SignerChoiceTest, ProofMustBeTheIssuingNodes)
{
    auto msg = std::make_shared<TxMsgReq>();
    std::unordered_set<std::string> chosen;
    ASSERT_EQ(Choose(chosen, msg), 0);
    const Vrf rec = msg->txvrfinfo();
    double r = 0;

    // The chooser refuses to prove with a key that is not the transaction's identity.
    CTransaction other = _tx;
    other.set_identity(_accounts->Node(0));
    std::unordered_set<std::string> none;
    EXPECT_EQ(filterVrfSignatureNodes(other, msg, false, none, 10, _view), -8);
    EXPECT_TRUE(none.empty());

    // A proof made with another key: refused by key, and by signature when the key
    // bytes are swapped for the identity's.
    Account grinder;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->FindAccount(_accounts->Node(1), grinder), 0);
    std::string output, proof;
    ASSERT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(grinder.GetKey(), rec.vrfdata().hash(), output, proof), 0);
    Vrf forged = rec;
    SetVrf(forged, proof, grinder.GetPubStr());
    EXPECT_EQ(CheckTxSignerVrf(_tx, forged, r), -2);
    SetVrf(forged, proof, rec.vrfsign().pub());
    EXPECT_EQ(CheckTxSignerVrf(_tx, forged, r), -4);
    // A record of another transaction.
    Vrf elsewhere = rec;
    elsewhere.mutable_vrfdata()->set_hash(std::string(64, 'a'));
    EXPECT_EQ(CheckTxSignerVrf(_tx, elsewhere, r), -1);
}

TEST_F(SignerChoiceTest, AContractsChoiceIsProvenByThePackagerThatSignedItFirst)
{
    // A call names its distribution manager as identity; the packager verifies it as
    // issuing node, signs first and draws the signers with its own key.
    Account self;
    Account other;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->FindAccount(_accounts->Genesis(), self), 0);
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->FindAccount(_accounts->Node(1), other), 0);
    CTransaction call = _tx;
    call.set_txtype(global::ca::kTxTypeCallContract);
    call.set_identity(_accounts->Node(0));
    call.clear_verifysign();
    call.add_verifysign()->set_pub(self.GetPubStr());
    EXPECT_EQ(SignerChoiceIssuer(call), self.GetAddr());
    auto msg = std::make_shared<TxMsgReq>();
    std::unordered_set<std::string> chosen;
    ASSERT_EQ(filterVrfSignatureNodes(call, msg, false, chosen, 10, _view), 0);
    double r = 0;
    EXPECT_EQ(CheckTxSignerVrf(call, msg->txvrfinfo(), r), 0);

    // First signed by another node, or by nobody: the chooser does not prove and the
    // checker refuses the record; the manager named as identity is no issuer of it.
    CTransaction foreign = call;
    foreign.mutable_verifysign(0)->set_pub(other.GetPubStr());
    CTransaction unsignedCall = call;
    unsignedCall.clear_verifysign();
    for (const CTransaction* tx : {&foreign, &unsignedCall})
    {
        std::unordered_set<std::string> none;
        EXPECT_EQ(filterVrfSignatureNodes(*tx, std::make_shared<TxMsgReq>(), false, none, 10, _view), -8);
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(CheckTxSignerVrf(*tx, msg->txvrfinfo(), r), -2);
    }
    // An ordinary transaction stays bound to its identity whoever signed it first.
    CTransaction transfer = _tx;
    transfer.clear_verifysign();
    transfer.add_verifysign()->set_pub(other.GetPubStr());
    EXPECT_EQ(SignerChoiceIssuer(transfer), _tx.identity());
}

TEST_F(SignerChoiceTest, ThresholdsAndRefusals)
{
    std::unordered_set<std::string> out;
    // 25 qualified peers choose among them; 24 only in the bootstrap case.
    for (size_t i = 0; i < 5; ++i)
    {
        _unqualified.insert(_peers[i].address);
    }
    ASSERT_EQ(Choose(out, nullptr), 0);
    for (const auto& a : _unqualified)
    {
        EXPECT_EQ(out.count(a), 0u);
    }
    _unqualified.insert(_peers[5].address);
    out.clear();
    EXPECT_EQ(Choose(out, nullptr), -5);
    out.clear();
    EXPECT_EQ(Choose(out, nullptr, true), 0);  // bootstrap: all 30 eligible
    EXPECT_EQ(out.size(), 20u);

    // A bootstrap ring of 24 chooses nothing: -7, or -6 with 6 or fewer peers at the height.
    _peers.resize(24);
    out.clear();
    EXPECT_EQ(Choose(out, nullptr, true), -7);
    std::pair<std::string, std::vector<std::string>> cached;
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getVerifyNodes(ca_algorithm::CalcTransactionHash(_tx), cached));
    EXPECT_TRUE(cached.second.empty());  // the empty list is stored all the same
    _peers.resize(6);
    EXPECT_EQ(Choose(out, nullptr, true), -6);
    for (auto& node : _peers)
    {
        node.height = 9;  // below the build height: nobody left
    }
    EXPECT_EQ(Choose(out, nullptr, true), -4);
    _sourceRet = -1;
    EXPECT_EQ(Choose(out, nullptr, true), -3);
}

std::string ChoiceFingerprint(const CTransaction& tx, const std::vector<Node>& peers)
{
    Account genesis;
    EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(genesis), 0);
    std::string output, proof;
    EXPECT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(genesis.GetKey(), ca_algorithm::CalcTransactionHash(tx),
                                                              output, proof),
              0);
    std::unordered_set<std::string> out;
    std::string record;
    RandomSelectTxNode(peers, VRF::GetRandNum(output), out, record, false, "");
    std::string fp = record;
    for (const auto& a : Sorted(out))
    {
        fp += "," + a;
    }
    return fp;
}

TEST_F(SignerChoiceTest, SameInputsSameChoiceOnEveryRunAndProcess)
{
    const std::string here = ChoiceFingerprint(_tx, _peers);
    EXPECT_EQ(ChoiceFingerprint(_tx, _peers), here);

    std::unordered_set<std::string> a, b;
    ASSERT_EQ(Choose(a, std::make_shared<TxMsgReq>()), 0);
    ASSERT_EQ(Choose(b, std::make_shared<TxMsgReq>()), 0);
    EXPECT_EQ(Sorted(a), Sorted(b));

    // Another process computes it on its own and hands back its answer.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        close(fds[0]);
        const std::string fp = ChoiceFingerprint(_tx, _peers);
        ssize_t written = write(fds[1], fp.data(), fp.size());
        _exit(written == static_cast<ssize_t>(fp.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string there;
    char buf[512];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof(buf))) > 0)
    {
        there.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(there, here);

    // And it is the answer of earlier runs: the first centre of the fixed dev inputs.
    EXPECT_EQ(here.substr(0, here.find('_')), kGoldenFirstCentre) << here;
}
}  // namespace

// A shortage parks the message for a retry; a park the retry cache refuses is the
// caller's to know (the message would otherwise be lost unseen), and a caller that
// retries itself parks nothing.
TEST_F(SignerChoiceTest, RefusedParkReachesTheCaller)
{
    auto msg = std::make_shared<TxMsgReq>();
    msg->mutable_txmsginfo()->set_tx("body");
    int parkRet = 0;
    int parks = 0;
    const std::vector<Node> allPeers = _peers;
    struct Shortage
    {
        const char* name;
        std::function<void()> setup;
        bool bootstrap;
        int code;
    };
    const std::vector<Shortage> shortages = {
        {"no data source", [this] { _sourceRet = -1; }, true, kSignerChoiceNoDataSource},
        {"too few qualified",
         [this] {
             for (size_t i = 0; i < 6; ++i) _unqualified.insert(_peers[i].address);
         },
         false, kSignerChoiceFewQualified},
        {"too few peers at the height", [this] { _peers.resize(6); }, true, kSignerChoiceFewPeersAtHeight},
    };
    for (const auto& s : shortages)
    {
        _peers = allPeers;
        _unqualified.clear();
        _sourceRet = 0;
        _view.park = [&](uint64_t height, const TxMsgReq& parked) {
            EXPECT_EQ(height, 10u);
            EXPECT_EQ(parked.txmsginfo().tx(), "body");
            ++parks;
            return parkRet;
        };
        s.setup();
        std::unordered_set<std::string> out;
        parks = 0;
        parkRet = 0;
        EXPECT_EQ(Choose(out, msg, s.bootstrap), s.code) << s.name;
        EXPECT_EQ(parks, 1) << s.name;
        parkRet = FailedTransactionCache::kFullBytes;
        EXPECT_EQ(Choose(out, msg, s.bootstrap), kSignerChoiceParkRefused) << s.name;
        // No park service: the caller keeps the transaction itself.
        _view.park = nullptr;
        EXPECT_EQ(Choose(out, msg, s.bootstrap), s.code) << s.name;
        EXPECT_EQ(parks, 2) << s.name;
    }
}
