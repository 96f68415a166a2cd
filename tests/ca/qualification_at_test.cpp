// Verify-node qualification as of a height, on chains saved and rolled back through the
// node's own block saving: what counts at which height, and that a signer-choice
// record gets one verdict whatever the checking store stored after it was drawn.
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_set>

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/block_delete.h"
#include "ca/tx_signer_check.h"
#include "ca/tx_signer_choice.h"
#include "ca/tx_verify_node.h"
#include "db/stake_records_version.h"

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
        _transfers = 0;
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
    // A block of one transfer, of an account that pays itself: no stake or investment
    // record changes.
    void Transfer()
    {
        const std::string from = Inv(kAccounts - 1 - _transfers++);
        txtest::TxDraft d = txtest::TransferDraft(from, from, NodeAddr(0));
        d.inputs = _chain->Spending(from, gca::kTxTypeTx).inputs;
        d.vouts = {{from, 1 * static_cast<int64_t>(kCoin)}};
        Save({txtest::Finish(d)});
    }
    // Closes the store, copies it aside and opens it again; Restart then closes it and
    // opens the copy, as a node restarted on that store would.
    void CopyStore()
    {
        _chain.reset();
        std::filesystem::copy(_dir / "data.db", _dir / "copy.db", std::filesystem::copy_options::recursive);
        _chain = std::make_unique<SaveChain>((_dir / "data.db").string(), kAccounts);
        _copiedBlocks = _blocks;
    }
    void Restart()
    {
        _chain.reset();
        _chain = std::make_unique<SaveChain>((_dir / "copy.db").string(), kAccounts);
        _blocks = _copiedBlocks;
    }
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
    std::vector<CBlock> _copiedBlocks;  // the chain of the copy CopyStore made
    size_t _transfers = 0;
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

// Every answer of the qualification rule for the accounts under test: the live test,
// the node stake the live test reads, and the test as of each height from three
// below the top to the top + 1.
std::map<std::string, int64_t> Answers(const std::vector<std::string>& addresses)
{
    std::map<std::string, int64_t> out;
    DBReader reader;
    uint64_t top = 0;
    EXPECT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
    for (const auto& a : addresses)
    {
        out["live " + a] = CheckVerifyNodeQualification(a);
        uint64_t stake = 0;
        out["stake code " + a] = SearchStake(a, stake, gca::StakeType::Net);
        out["stake " + a] = static_cast<int64_t>(stake);
        for (uint64_t h = top > 3 ? top - 3 : 0; h <= top + 1; ++h)
        {
            out["at " + std::to_string(h) + " " + a] = CheckVerifyNodeQualificationAt(a, h);
        }
    }
    return out;
}

// Every kind of save and its rollback, and a restart: the kept reads are asked for
// every answer, the records change, and every answer (served from what was kept
// where the records are unchanged) is the one the rule gives reading the store
// afresh. On the base chain nodes 1 and 3 qualify, node 0 has only its investment,
// node 2 only its stake. Steps: S node 0 stakes, U node 1 unstakes, I node 2 is
// invested in, W node 3's investment is withdrawn, T a transfer, '<' the top block
// rolled back, C the store copied aside, R a restart on that copy.
TEST_F(QualificationAt, KeptReadsAnswerAsTheStoreAfterEverySaveRollbackAndRestart)
{
    struct Case
    {
        const char* name;
        const char* before;  // steps before the answers are kept
        const char* steps;   // steps after
        bool changes;        // some answer differs from the kept one (false: the records stay)
    };
    const Case cases[] = {
        {"stake saved", "", "S", true},
        {"unstake saved", "", "U", true},
        {"investment saved", "", "I", true},
        {"withdrawal saved", "", "W", true},
        {"transfer saved", "", "T", false},
        {"stake rolled back", "S", "<", true},
        {"unstake rolled back", "U", "<", true},
        {"investment rolled back", "I", "<", true},
        {"withdrawal rolled back", "W", "<", true},
        {"transfer rolled back", "T", "<", false},
        {"stake rolled back, a transfer in its place", "S", "<T", true},
        {"restart on the store as it was before the stake", "CS", "R", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const CTransaction invest1 = Invest(1);
        const CTransaction invest3 = Invest(3);
        Save({Invest(0), invest1, invest3});
        const CTransaction stake1 = Stake(1);
        Save({stake1, Stake(2), Stake(3)});
        Transfer();
        Transfer();
        Transfer();
        std::vector<std::string> addresses;
        for (size_t i = 0; i < 5; ++i)
        {
            addresses.push_back(NodeAddr(i));
            addresses.push_back(Inv(i));
        }
        auto run = [&](const char* steps) {
            for (const char* step = steps; *step != '\0'; ++step)
            {
                switch (*step)
                {
                case 'S':
                    Save({Stake(0)});
                    break;
                case 'U':
                    Save({Release(gca::kTxTypeUnstake, NodeAddr(1), stake1.hash(),
                                  MakeTxInfoData({{gca::kUnstakeUtxo, stake1.hash()}}))});
                    break;
                case 'I':
                    Save({Invest(2)});
                    break;
                case 'W':
                    Save({Release(gca::kTxTypeDisinvest, Inv(3), invest3.hash(),
                                  MakeTxInfoData({{gca::kBonusAddr, NodeAddr(3)}, {gca::kDisinvestUtxo, invest3.hash()}}))});
                    break;
                case 'T':
                    Transfer();
                    break;
                case '<':
                    RollBackTop();
                    break;
                case 'C':
                    CopyStore();
                    break;
                default:
                    Restart();
                }
            }
        };
        run(c.before);
        const auto kept = Answers(addresses);
        ASSERT_EQ(kept, Answers(addresses)) << "asked twice";
        const uint64_t version = StakeRecordsVersion();
        run(c.steps);
        const auto served = Answers(addresses);
        SetQualificationCacheBypass(true);
        const auto read = Answers(addresses);
        SetQualificationCacheBypass(false);
        EXPECT_EQ(served, read);
        if (c.changes)
        {
            // The live answers: the heights asked move with the top.
            auto live = [](std::map<std::string, int64_t> answers) {
                std::erase_if(answers, [](const auto& a) { return a.first.rfind("at ", 0) == 0; });
                return answers;
            };
            EXPECT_NE(live(kept), live(read)) << "the row changes no answer, so it proves nothing";
        }
        else
        {
            EXPECT_EQ(StakeRecordsVersion(), version) << "the records did not change; what was read still serves";
        }
    }
}
}  // namespace
