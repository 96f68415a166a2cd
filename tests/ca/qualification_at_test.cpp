// Verify-node qualification as of a height, on chains saved and rolled back through the
// node's own block saving: what counts at which height, and that a signer-choice
// record gets one verdict whatever the checking store stored after it was drawn.
#include <filesystem>
#include <memory>
#include <unordered_set>

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/block_delete.h"
#include "ca/tx_signer_check.h"
#include "ca/tx_signer_choice.h"
#include "ca/tx_verify_node.h"

using namespace savetest;
using txtest::kCoin;
namespace gca = global::ca;

namespace
{
constexpr int64_t kStake = 20000 * static_cast<int64_t>(kCoin);
constexpr int64_t kInvest = 500000 * static_cast<int64_t>(kCoin);

class QualificationAt : public ::testing::Test
{
protected:
    static constexpr size_t kAccounts = 32;

    void SetUp() override
    {
        char pattern[] = "/tmp/zor_qualification_XXXXXX";
        _dir = mkdtemp(pattern);
        _chain = std::make_unique<SaveChain>((_dir / "data.db").string(), kAccounts);
        _blocks = {_chain->Genesis()};
    }
    void TearDown() override
    {
        _chain.reset();
        std::filesystem::remove_all(_dir);
    }

    std::string NodeAddr(size_t i) const { return _chain->Accounts().Node(i); }
    std::string Inv(size_t i) const { return _chain->Accounts().Investor(i); }

    CTransaction Stake(size_t node)
    {
        txtest::TxDraft d = txtest::StakeDraft(NodeAddr(node), kStake);
        d.inputs = _chain->Spending(NodeAddr(node), gca::kTxTypeStake).inputs;
        d.vouts = {{gca::kVirtualStakeAddr, kStake}, {NodeAddr(node), 7 * static_cast<int64_t>(kCoin)}};
        return txtest::Finish(d);
    }
    CTransaction Invest(size_t node)
    {
        txtest::TxDraft d = txtest::InvestDraft(Inv(node), NodeAddr(node));
        d.data = MakeTxInfoData({{gca::kInvestType, gca::kNormalSign},
                                         {gca::kBonusAddr, NodeAddr(node)},
                                         {gca::kInvestAmount, static_cast<uint64_t>(kInvest)}});
        d.inputs = _chain->Spending(Inv(node), gca::kTxTypeInvest).inputs;
        d.vouts = {{gca::kVirtualInvestAddr, kInvest}, {Inv(node), 10 * static_cast<int64_t>(kCoin)}};
        return txtest::Finish(d);
    }
    // Releases the stake or investment `released` (its output 1 back to the owner).
    static CTransaction Release(uint32_t txType, const std::string& owner, const std::string& released,
                                const std::string& data)
    {
        txtest::TxDraft d;
        d.txType = txType;
        d.identity = owner;
        d.data = data;
        d.inputs = {{owner, {{released, 1}}, ""}, {owner, {{released, 0}}, ""}};
        d.vouts = {{owner, 100 * static_cast<int64_t>(kCoin)}, {owner, 6 * static_cast<int64_t>(kCoin)}};
        return txtest::Finish(d);
    }

    // Saves a block of the transactions on the top block.
    void Save(const std::vector<CTransaction>& txs)
    {
        const CBlock block = _chain->MakeBlock(txs, kBlockTime + _blocks.size() * 1000000, &_blocks.back());
        ASSERT_EQ(_chain->Save(block), 0) << "height " << block.height();
        _blocks.push_back(block);
    }
    // A block that touches nobody under test.
    void Filler() { Save({Stake(kAccounts - 1)}); }
    // Deletes the top block as a rollback does.
    void RollBackTop()
    {
        DBReadWriter db("rollback test");
        ASSERT_EQ(ca_algorithm::DeleteBlock(db, _blocks.back().hash()), 0);
        ASSERT_EQ(db.TransactionCommit(), 0);
        _blocks.pop_back();
    }

    std::filesystem::path _dir;
    std::unique_ptr<SaveChain> _chain;
    std::vector<CBlock> _blocks;  // the chain from the genesis block to the top
};

// One block per step: I node 0's investment, S its stake, U the unstake of that stake,
// W the withdrawal of that investment, '.' a block of others; '<' rolls the top block
// back. Then node 0 is judged as of `height`.
TEST_F(QualificationAt, WhatCountsAsOfAHeight)
{
    ASSERT_EQ(kQualificationMargin, 2u);
    struct Case
    {
        const char* name;
        const char* steps;
        uint64_t height;
        int expected;
    };
    const Case cases[] = {
        {"stake and investment below the cut count", "IS...", 5, 0},
        {"a stake at the cut does not count", "IS...", 4, -2},
        {"an investment at the cut does not count", "S.I..", 5, -4},
        {"a stake after the height does not count", "I...S", 4, -2},
        {"the stake's block rolled back", "I.S<...", 5, -1},
        {"the stake's block rolled back and stored again", "I.S<S..", 6, 0},
        {"unstaked just below the height: still counts", "IS..U.", 6, 0},
        {"unstaked at the cut: still counts", "IS..U..", 7, 0},
        {"unstaked below the cut: gone", "IS..U...", 8, -1},
        {"the unstake rolled back: counts again", "IS..U<...", 8, 0},
        {"withdrawn at the cut: still counts", "IS..W..", 7, 0},
        {"withdrawn below the cut: gone", "IS..W...", 8, -4},
        {"a height above the top + 1 is not judged", "IS...", 7, kQualificationAboveTop},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string stake;
        std::string invest;
        for (const char* step = c.steps; *step != '\0'; ++step)
        {
            switch (*step)
            {
            case 'I':
            {
                const CTransaction tx = Invest(0);
                invest = tx.hash();
                Save({tx});
                break;
            }
            case 'S':
            {
                const CTransaction tx = Stake(0);
                stake = tx.hash();
                Save({tx});
                break;
            }
            case 'U':
                Save({Release(gca::kTxTypeUnstake, NodeAddr(0), stake, MakeTxInfoData({{gca::kUnstakeUtxo, stake}}))});
                break;
            case 'W':
                Save({Release(gca::kTxTypeDisinvest, Inv(0), invest,
                              MakeTxInfoData({{gca::kBonusAddr, NodeAddr(0)}, {gca::kDisinvestUtxo, invest}}))});
                break;
            case '<':
                RollBackTop();
                break;
            default:
                Filler();
            }
        }
        EXPECT_EQ(CheckVerifyNodeQualificationAt(NodeAddr(0), c.height), c.expected);
    }
}

TEST_F(QualificationAt, BootstrapStatusIsThatOfTheRecordsHeight)
{
    const CTransaction stake = Stake(0);
    CTransaction transfer = stake;
    transfer.set_txtype(gca::kTxTypeTx);
    struct Case
    {
        const CTransaction* tx;
        uint64_t height;
        bool bootstrap;
    };
    const Case cases[] = {
        {&stake, 0, true}, {&stake, 499, true}, {&stake, 500, false}, {&transfer, 499, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.height);
        // The store's own top (here 0) plays no part.
        EXPECT_EQ(TxConsensusStatusAt(*c.tx, c.height), c.bootstrap);
    }
}

// A transfer drawn at height 5 over 30 candidates, 25 of them qualified then; five
// more nodes stake in the block at height 5, after the draw. The chooser and two
// checkers, one before and one after that block, reach one verdict.
TEST_F(QualificationAt, ALaterStakeLeavesTheVerdictOnARecordAlone)
{
    constexpr size_t kPeers = 30;
    constexpr uint64_t kHeight = 5;
    std::vector<CTransaction> invests;
    std::vector<CTransaction> stakes;
    for (size_t i = 0; i < kPeers; ++i)
    {
        invests.push_back(Invest(i));
    }
    Save(invests);
    for (size_t i = 0; i < 25; ++i)
    {
        stakes.push_back(Stake(i));
    }
    Save(stakes);
    Filler();
    Filler();
    ASSERT_EQ(_blocks.back().height(), kHeight - 1);

    std::vector<Node> peers;
    for (size_t i = 0; i < kPeers; ++i)
    {
        Node node(NodeAddr(i));
        node.height = kHeight;
        peers.push_back(node);
    }
    std::sort(peers.begin(), peers.end(), [](const Node& a, const Node& b) { return a.address < b.address; });
    const std::string genesis = _chain->Accounts().Genesis();
    const CTransaction tx = txtest::Finish(txtest::TransferDraft(Inv(kPeers), Inv(kPeers + 1), genesis));
    auto view = [&] {
        SignerChoiceView v = SignerChoiceView::Default();
        v.peers = [&peers] { return peers; };
        v.selfId = [genesis] { return genesis; };
        v.dataSource = [](const std::vector<Node>&, uint64_t, bool) { return 0; };  // the network's lists
        v.park = nullptr;
        return v;
    };
    auto choose = [&](std::unordered_set<std::string>& chosen, Vrf& record) {
        auto msg = std::make_shared<TxMsgReq>();
        msg->mutable_txmsginfo()->set_nodeheight(kHeight);
        ASSERT_EQ(FindSignNode(tx, msg, chosen, kHeight, view()), 0);
        record = msg->txvrfinfo();
    };
    std::unordered_set<std::string> chosen;
    Vrf record;
    choose(chosen, record);
    CTransaction signedTx = tx;
    for (const auto& a : chosen)
    {
        if (signedTx.verifysign_size() <= 12)
        {
            signedTx.add_verifysign()->set_pub(txtest::DevAccountsHeld::Pub(a));
        }
    }
    double r = -1;
    ASSERT_EQ(CheckTxSignerVrf(signedTx, record, r), 0);
    std::vector<Node> candidates;
    for (const auto& a : record.vrfdata().vrflist())
    {
        candidates.emplace_back(a);
    }
    auto check = [&] {
        std::string target = record.vrfdata().targetaddr();
        return VerifyTxFlowSignNode(candidates, record.vrfdata().height(), signedTx, r, target, view());
    };
    EXPECT_EQ(check(), 0);

    stakes.clear();
    for (size_t i = 25; i < kPeers; ++i)
    {
        stakes.push_back(Stake(i));
    }
    Save(stakes);
    Filler();
    Filler();
    Filler();
    for (size_t i = 25; i < kPeers; ++i)
    {
        ASSERT_EQ(CheckVerifyNodeQualification(NodeAddr(i)), 0) << "qualified now";
    }
    EXPECT_EQ(check(), 0);
    std::unordered_set<std::string> again;
    Vrf againRecord;
    choose(again, againRecord);
    EXPECT_EQ(again, chosen);
    EXPECT_EQ(againRecord.vrfdata().targetaddr(), record.vrfdata().targetaddr());

    // A record naming a height above the checker's top + 1 is refused before anything.
    std::string target = record.vrfdata().targetaddr();
    EXPECT_EQ(VerifyTxFlowSignNode(candidates, _blocks.back().height() + 2, signedTx, r, target, view()), -5);
}
}  // namespace
