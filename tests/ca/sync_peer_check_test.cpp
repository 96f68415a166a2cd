// A block handed over by a peer on any road other than a broadcast (sync from zero,
// fast sync, new sync, fetch by hash, fetch by output) is screened and judged by the
// full rules before it is stored.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/algorithm_block.h"
#include "ca/block_peer_check.h"
#include "ca/tx_verify_node.h"
#include "peer_block_fixture.h"

using namespace savetest;
using txtest::kCoin;
namespace gca = global::ca;

namespace
{
class PeerRoad : public PeerBlock, public ::testing::WithParamInterface<BlockRoad>
{
protected:
    // Signs the block again with the signing node accounts but the last, and
    // `seventh` in its place.
    void SignWithSeventh(CBlock& block, const std::string& seventh)
    {
        std::vector<std::string> signers;
        for (size_t i = 0; i + 1 < kSigners; ++i)
        {
            signers.push_back(Node(i));
        }
        signers.push_back(seventh);
        SaveChain::SignWith(block, signers);
    }
    int64_t Balance(const std::string& addr)
    {
        DBReader reader;
        int64_t balance = 0;
        EXPECT_EQ(reader.GetBalanceByAddress(addr, balance), DBStatus::DB_SUCCESS);
        return balance;
    }
};
}  // namespace

TEST_P(PeerRoad, AlteredBlocksUnderGenuineHashesAreRefusedAndTheGenuineOneIsStored)
{
    const CTransaction tx = Transfer(Node(0), Node(1));
    const CBlock genuine = Block({tx});

    struct Case
    {
        const char* name;
        CBlock block;
    };
    std::vector<Case> cases;
    // Signed, then the 1-coin payment raised to 1000 coins: every hash field kept.
    CBlock raised = genuine;
    raised.mutable_txs(0)->mutable_utxo()->mutable_vout(0)->set_value(1000 * kCoin);
    cases.push_back({"payment raised after signing", raised});
    // Seven real keys over a transaction that makes coins: hash, merkle root and
    // signatures right, the amounts not.
    CTransaction inflated = tx;
    inflated.mutable_utxo()->mutable_vout(0)->set_value(1000 * kCoin);
    cases.push_back({"seven keys over an inflated payment", Block({inflated})});
    CBlock six = genuine;
    six.mutable_sign()->RemoveLast();
    cases.push_back({"six signers", six});
    CBlock twice = genuine;
    *twice.mutable_sign(6) = genuine.sign(5);
    cases.push_back({"one signer twice", twice});
    CBlock forged = genuine;
    forged.mutable_sign(3)->set_sign(genuine.sign(4).sign());
    cases.push_back({"a signature of another signer", forged});
    // Two transfers of one payer, each valid on the chain alone, spending the same
    // outputs: the rule the signers apply holds on this road too.
    cases.push_back({"one payer's outputs spent by two transfers",
                     Block({tx, Transfer(Node(0), Node(2), txtest::kTxTime + 1)})});

    const int64_t payee = Balance(Node(1));
    for (const auto& c : cases)
    {
        const Dump before = _chain.DumpAll();
        Deliver(c.block, GetParam());
        EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "") << BlockRoadName(GetParam()) << ": " << c.name;
        EXPECT_EQ(Balance(Node(1)), payee) << BlockRoadName(GetParam()) << ": " << c.name;
        _now += BlockHelper::kHashPendingLifetimeUs + 1;  // a fetched block waits no longer
        _helper.Process();
    }
    EXPECT_EQ(Top(), _base);

    Deliver(genuine, GetParam());
    EXPECT_EQ(Top(), _base + 1) << BlockRoadName(GetParam());
    EXPECT_EQ(Balance(Node(1)), payee + static_cast<int64_t>(kCoin)) << BlockRoadName(GetParam());
}

TEST_P(PeerRoad, AnUnqualifiedSignerIsRefusedUnlessEveryTransactionIsABootstrapOne)
{
    // The investor account has no stake: a signer that no verify node screen passes.
    const std::string unqualified = _chain.Accounts().Investor(0);
    CBlock transfer = Block({Transfer(Node(0), Node(1))});
    SignWithSeventh(transfer, unqualified);
    ASSERT_EQ(ScreenPeerBlock(transfer), 0) << "only the signer screen may refuse it";

    const Dump before = _chain.DumpAll();
    Deliver(transfer, GetParam());
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "") << BlockRoadName(GetParam());
    _now += BlockHelper::kHashPendingLifetimeUs + 1;
    _helper.Process();

    // A block of bootstrap transactions only (a stake below height 500) needs no
    // qualified signers.
    txtest::TxDraft d = _chain.Spending(unqualified, gca::kTxTypeStake);
    d.time = txtest::kTxTime + 1;
    d.data = MakeTxInfoData({{gca::kStakeType, gca::kNetSign},
                             {gca::kStakeAmount, static_cast<uint64_t>(feedchain::kStakeAmount)},
                             {gca::kCommissionRate, 0.1}});
    CTransaction stake;
    std::string error;
    ASSERT_TRUE(feedchain::Balanced(d, gca::kVirtualStakeAddr, feedchain::kStakeAmount, _chain.Accounts(), stake,
                                    error))
        << error;
    CBlock bootstrap = Block({stake});
    SignWithSeventh(bootstrap, unqualified);
    Deliver(bootstrap, GetParam());
    EXPECT_EQ(Top(), _base + 1) << BlockRoadName(GetParam());
}

// Two transfers of one payer spending the same outputs, each valid on the chain alone:
// the full rules every road applies refuse the block for it, as its signers would,
// before anything is saved.
TEST_F(PeerBlock, AnOutputSpentTwiceInTheBlockIsRefusedByTheRulesOfEveryRoad)
{
    const CTransaction first = Transfer(Node(0), Node(1));
    struct Case
    {
        const char* name;
        CBlock block;
        int expected;
    };
    const std::vector<Case> cases = {
        {"one transfer", Block({first}), 0},
        {"two transfers of one payer", Block({first, Transfer(Node(0), Node(2), txtest::kTxTime + 1)}),
         ca_algorithm::kVerifyBlockSpentTwice},
        {"two payers", Block({first, Transfer(Node(2), Node(3), txtest::kTxTime + 1)}), 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ca_algorithm::VerifyBlock(c.block, true, false, true, nullptr), c.expected) << c.name;
        int rulesRet = 0;
        const int ret = CheckPeerBlock(c.block, gca::SaveType::NewSync, rulesRet);
        EXPECT_EQ(rulesRet, c.expected) << c.name;
        EXPECT_EQ(ret == 0, c.expected == 0) << c.name << ": " << ret;
    }
    EXPECT_EQ(Top(), _base) << "nothing saved";
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, PeerRoad,
                         ::testing::Values(BlockRoad::FromZeroSync, BlockRoad::NewSync, BlockRoad::FastSyncFromZero,
                                           BlockRoad::FastSyncNew, BlockRoad::FetchByOutput, BlockRoad::FetchByHash),
                         BlockRoadParamName);

// The chain the store feeder writes for the lab: every block passes the whole check of
// a block from a peer at its height, and a salt from a height changes that height and
// those above it only.
TEST(FeederChain, EveryBlockPassesThePeerCheckAndASaltFromHChangesHeightsFromHOn)
{
    constexpr uint64_t kTop = 6;
    constexpr uint64_t kSaltFrom = 4;
    auto feed = [](const feedchain::Salt& salt) {
        std::vector<std::string> hashes;
        SaveChain chain;
        for (uint64_t height = 1; height <= kTop; ++height)
        {
            CBlock block;
            std::string error;
            EXPECT_TRUE(feedchain::NextBlock(chain, kSigners, salt, block, error)) << error;
            int rulesRet = 0;
            EXPECT_EQ(CheckPeerBlock(block, gca::SaveType::NewSync, rulesRet), 0)
                << "height " << height << " salt " << salt.value << ", rules " << rulesRet;
            EXPECT_EQ(chain.Save(block), 0) << "height " << height;
            hashes.push_back(block.hash());
        }
        // The signers of the transfer blocks were judged as qualified verify nodes.
        for (size_t i = 0; i < kSigners; ++i)
        {
            EXPECT_EQ(CheckVerifyNodeQualification(chain.Accounts().Node(i)), 0) << i;
        }
        return hashes;
    };
    const auto plain = feed({});
    const auto salted = feed({1, kSaltFrom});
    ASSERT_EQ(plain.size(), kTop);
    ASSERT_EQ(salted.size(), kTop);
    for (uint64_t height = 1; height <= kTop; ++height)
    {
        EXPECT_EQ(plain[height - 1] == salted[height - 1], height < kSaltFrom) << "height " << height;
    }
}
