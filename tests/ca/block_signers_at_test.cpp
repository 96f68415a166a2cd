// A block's own seven signers are judged as of the block's height, alike on the
// broadcast acceptance and on the screen of a block a peer handed over: two nodes whose
// stores differ by a stake or release the margin leaves out give the block one verdict.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../feeder/feed_chain.h"
#include "block_helper_fixture.h"
#include "ca/block_broadcast_accept.h"
#include "ca/block_peer_check.h"
#include "ca/block_signer_screen.h"
#include "ca/tx_verify_node.h"

using namespace savetest;
namespace gca = global::ca;

namespace
{
// The fed chain up to its first transfer height - 1, in a store of its own, holding
// one node and investor account beyond the seven signers.
class SignersAt
{
public:
    static constexpr size_t kAccounts = kSigners + 1;

    SignersAt()
    {
        char pattern[] = "/tmp/zor_signers_at_XXXXXX";
        _dir = mkdtemp(pattern);
        _chain = std::make_unique<SaveChain>((_dir / "data.db").string(), kAccounts);
        std::string error;
        EXPECT_EQ(feedchain::QualifySigners(*_chain, error), 0) << error;
    }
    ~SignersAt()
    {
        _chain.reset();
        std::filesystem::remove_all(_dir);
    }
    SaveChain& Chain() { return *_chain; }
    const txtest::DevAccountsHeld& Accounts() const { return _chain->Accounts(); }

    CTransaction Paid(const std::string& from, uint32_t txType, const std::string& payee, int64_t amount,
                      const std::string& data = "")
    {
        txtest::TxDraft d = _chain->Spending(from, txType);
        d.time = txtest::kTxTime + _made++;
        if (!data.empty())
        {
            d.data = data;
        }
        CTransaction tx;
        std::string error;
        EXPECT_TRUE(feedchain::Balanced(d, payee, amount, Accounts(), tx, error)) << error;
        return tx;
    }
    // The stake of the node's stake block (height 1).
    static std::string StakeOf(const std::string& node)
    {
        CBlock block;
        EXPECT_TRUE(SaveChain::StoredBlock(feedchain::kStakeHeight, block));
        for (const auto& tx : block.txs())
        {
            if (tx.identity() == node)
            {
                return tx.hash();
            }
        }
        ADD_FAILURE() << "no stake of " << node;
        return "";
    }
    // Releases the stake `stake` of `owner` (its change and the staked output back).
    static CTransaction Unstake(const std::string& owner, const std::string& stake)
    {
        txtest::TxDraft d;
        d.txType = gca::kTxTypeUnstake;
        d.identity = owner;
        d.data = MakeTxInfoData({{gca::kUnstakeUtxo, stake}});
        d.inputs = {{owner, {{stake, 1}}, ""}, {owner, {{stake, 0}}, ""}};
        d.vouts = {{owner, 100 * static_cast<int64_t>(txtest::kCoin)}, {owner, 6 * static_cast<int64_t>(txtest::kCoin)}};
        return txtest::Finish(d);
    }

private:
    std::filesystem::path _dir;
    std::unique_ptr<SaveChain> _chain;
    uint64_t _made = 0;
};

enum class Road
{
    Broadcast,
    Peer,
};

const char* Name(Road road) { return road == Road::Broadcast ? "broadcast acceptance" : "peer block screen"; }

// The road's verdict on `block` against the node's store: the broadcast handler with
// everything but its store reads faked, or the signer screen of a peer's block.
int Judge(Road road, const CBlock& block)
{
    if (road == Road::Peer)
    {
        return ScreenPeerBlockSigners(block);
    }
    std::set<std::string> registry;
    BroadcastAcceptServices s = BroadcastAcceptServices::Default();
    s.findSender = [](int, Node& out) {
        out.address = "peer";
        return true;
    };
    s.selfId = [] { return std::string("me"); };
    s.seen = [&registry](const std::string& key) { return !registry.insert(key).second; };
    s.forget = [&registry](const std::string& key) { registry.erase(key); };
    s.known = [&registry](const std::string& key) { return registry.count(key) != 0; };
    s.vrf = [](const BuildBlockBroadcastMsg&, const CBlock&) { return 0; };
    s.queue = [](const CBlock&, bool, bool signersJudged) { EXPECT_TRUE(signersJudged); };
    auto msg = std::make_shared<BuildBlockBroadcastMsg>();
    msg->set_version(kNodeVersion);
    msg->set_blockraw(block.SerializeAsString());
    msg->set_type(1);
    msg->add_vrfinfo();
    return HandleBuildBlockBroadcastMsg(msg, MsgData(), s);
}
}  // namespace

// Each case: a block X at the first transfer height on the fed chain, judged on the
// store as fed and again once the store also holds `later`, a block the other checker
// may or may not have.
TEST(BlockSignersAt, TwoStoresThatDifferByARecordTheMarginLeavesOutGiveOneVerdict)
{
    ASSERT_EQ(kQualificationMargin, 2u);
    struct Case
    {
        const char* name;
        // The signers of X: the seven, or the first six and the eighth account.
        bool eighthSigns;
        int expected;  // on both roads: 0 or ScreenPeerBlockSigners's -5
    };
    const std::vector<Case> cases = {
        // A release at X's height still counts there.
        {"one of the seven unstakes in a block beside X", false, 0},
        // A stake and investment saved at X's height - 1 count only two heights on.
        {"the eighth stakes and is invested in a block at X's height - 1", true, -5},
    };
    for (const auto& c : cases)
    {
        for (Road road : {Road::Broadcast, Road::Peer})
        {
            SignersAt fed;
            SaveChain& chain = fed.Chain();
            const auto& held = fed.Accounts();
            const CBlock below = chain.Tip();
            ASSERT_EQ(static_cast<uint64_t>(below.height()) + 1, feedchain::kFirstTransferHeight);

            CBlock x = chain.MakeBlock({fed.Paid(held.Node(0), gca::kTxTypeTx, held.Node(1), 1000)},
                                       feedchain::BlockTime(below.height() + 1));
            x.set_merkleroot(ca_algorithm::CalcBlockMerkle(x));
            chain.Finish(x);
            CBlock later;
            if (c.eighthSigns)
            {
                std::vector<std::string> signers;
                for (size_t i = 0; i + 1 < kSigners; ++i)
                {
                    signers.push_back(held.Node(i));
                }
                signers.push_back(held.Node(kSigners));
                SaveChain::SignWith(x, signers);
                CBlock twoBelow;
                ASSERT_TRUE(SaveChain::StoredBlock(below.height() - 1, twoBelow));
                const std::string node = held.Node(kSigners);
                const CTransaction stake =
                    fed.Paid(node, gca::kTxTypeStake, gca::kVirtualStakeAddr, feedchain::kStakeAmount,
                             MakeTxInfoData({{gca::kStakeType, gca::kNetSign},
                                             {gca::kStakeAmount, static_cast<uint64_t>(feedchain::kStakeAmount)},
                                             {gca::kCommissionRate, 0.1}}));
                const CTransaction invest =
                    fed.Paid(held.Investor(kSigners), gca::kTxTypeInvest, gca::kVirtualInvestAddr,
                             feedchain::kInvestAmount,
                             MakeTxInfoData({{gca::kInvestType, gca::kNormalSign},
                                             {gca::kBonusAddr, node},
                                             {gca::kInvestAmount, static_cast<uint64_t>(feedchain::kInvestAmount)}}));
                later = chain.MakeBlock({stake, invest}, feedchain::BlockTime(below.height()) + 1, &twoBelow);
            }
            else
            {
                const std::string node = held.Node(kSigners - 1);
                later = chain.MakeBlock({SignersAt::Unstake(node, SignersAt::StakeOf(node))},
                                        feedchain::BlockTime(below.height() + 1) + 1, &below);
            }

            const int before = Judge(road, x);
            ASSERT_EQ(chain.Save(later), 0) << c.name;
            const int after = Judge(road, x);
            EXPECT_EQ(before, c.expected) << Name(road) << ", " << c.name << ": the store as fed";
            EXPECT_EQ(after, c.expected) << Name(road) << ", " << c.name << ": the store holding the later block";
        }
    }
}

// A broadcast block the acceptance could not judge (above its top + 1) is judged once
// the chain below it is stored: waiting for its previous block, or at once when that
// block is there already.
TEST_F(BlockHelperSave, SignersTheAcceptanceLeftUnjudgedAreJudgedBeforeTheSave)
{
    std::string error;
    ASSERT_EQ(feedchain::QualifySigners(_chain, error), 0) << error;
    const uint64_t base = Top();
    const std::string unqualified = _chain.Accounts().Investor(0);
    std::vector<std::string> withUnqualified;
    for (size_t i = 0; i + 1 < kSigners; ++i)
    {
        withUnqualified.push_back(Node(i));
    }
    withUnqualified.push_back(unqualified);

    const CBlock previous = Block({Transfer(Node(0), Node(1))});
    CBlock waitingBad = Block({Transfer(Node(2), Node(3))}, &previous);
    SaveChain::SignWith(waitingBad, withUnqualified);
    const CBlock waitingGood = Block({Transfer(Node(4), Node(5))}, &previous);
    _helper.AddBroadcastBlock(waitingBad, false, false);
    _helper.AddBroadcastBlock(waitingGood, false, false);
    EXPECT_EQ(_helper.PendingCountAt(base + 2), 2u);
    _helper.AddBroadcastBlock(previous, false);
    _helper.Process();
    ASSERT_EQ(Top(), base + 2);
    std::string raw;
    EXPECT_EQ(DBReader().GetBlockByBlockHash(waitingGood.hash(), raw), DBStatus::DB_SUCCESS);
    EXPECT_EQ(DBReader().GetBlockByBlockHash(waitingBad.hash(), raw), DBStatus::DB_NOT_FOUND)
        << "a waiting block with an unqualified signer";

    CBlock arrivedBad = Block({Transfer(Node(6), Node(0))}, &waitingGood);
    SaveChain::SignWith(arrivedBad, withUnqualified);
    _helper.AddBroadcastBlock(arrivedBad, false, false);
    _helper.Process();
    EXPECT_EQ(Top(), base + 2) << "a block with an unqualified signer whose previous block is stored";
}

// A block of a fork deeper than the at-height rule reaches (more than
// kQualificationMaxLag below the top), as a sync repairing a long divergence brings
// it, is judged on the live records: honest signers pass, an unqualified one does not.
TEST(BlockSignersAt, AForkBlockDeeperThanTheRuleReachesIsJudgedOnTheLiveRecords)
{
    SignersAt fed;
    SaveChain& chain = fed.Chain();
    const auto& held = fed.Accounts();
    const CBlock forkBase = chain.Tip();
    while (static_cast<uint64_t>(chain.Tip().height()) <= forkBase.height() + kQualificationMaxLag + 1)
    {
        CBlock block;
        std::string error;
        ASSERT_TRUE(feedchain::NextBlock(chain, kSigners, {}, block, error)) << error;
        ASSERT_EQ(chain.Save(block), 0) << block.height();
    }
    CBlock honest = chain.MakeBlock({fed.Paid(held.Node(0), gca::kTxTypeTx, held.Node(1), 1000)},
                                    feedchain::BlockTime(forkBase.height() + 1) + 1, &forkBase);
    Qualifier unused;
    ASSERT_EQ(QualifierAt(honest.height(), unused), kQualificationTooOld);
    EXPECT_EQ(ScreenPeerBlockSigners(honest), 0);

    std::vector<std::string> signers;
    for (size_t i = 0; i + 1 < kSigners; ++i)
    {
        signers.push_back(held.Node(i));
    }
    signers.push_back(held.Investor(0));
    CBlock unqualified = honest;
    SaveChain::SignWith(unqualified, signers);
    EXPECT_EQ(ScreenPeerBlockSigners(unqualified), -5);
}
