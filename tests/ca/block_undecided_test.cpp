// A block whose full rules give no verdict yet (a contract run outlasted its wait) is
// neither refused nor stored, on every road a block reaches the store by and in the
// check of a block under signing: it waits and is judged again.
#include <string>

#include <gtest/gtest.h>

#include "peer_block_fixture.h"

using namespace savetest;
namespace gca = global::ca;

namespace
{
// The block rules of the store, or no verdict while `decided` is false.
class Undecided : public PeerBlock
{
protected:
    void SetUp() override
    {
        PeerBlock::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        _helper.SetBlockRules(Rules());
        _helper.SetConflictNotice([](const CBlock&, const CBlock&) {});
    }
    ca_algorithm::BlockRules Rules()
    {
        return [this](const CBlock& block, bool missing, bool claimWindow, bool verifyTxs, BlockStatus* status,
                      gca::SaveType type) {
            ++_checks;
            return _decided ? ca_algorithm::VerifyBlock(block, missing, claimWindow, verifyTxs, status, type)
                            : ca_algorithm::kVerifyBlockNotDecided;
        };
    }
    bool _decided = false;
    int _checks = 0;
};

class UndecidedRoad : public Undecided, public ::testing::WithParamInterface<BlockRoad>
{
};
}  // namespace

TEST_P(UndecidedRoad, TheBlockWaitsWithoutAVerdictAndIsStoredOnceALaterCheckDecidesIt)
{
    const CBlock block = Block({Transfer(Node(0), Node(1))});
    Deliver(block, GetParam());
    EXPECT_GE(_checks, 1) << "the rules were asked";
    EXPECT_EQ(Top(), _base);
    EXPECT_EQ(_helper.HashPendingCount(), 1u) << "the block waits";

    // Still no verdict: it keeps waiting, checked again on each pass.
    const int asked = _checks;
    _helper.Process();
    EXPECT_GT(_checks, asked);
    EXPECT_EQ(Top(), _base);
    EXPECT_EQ(_helper.HashPendingCount(), 1u);

    _decided = true;
    _helper.Process();
    EXPECT_EQ(Top(), _base + 1);
    EXPECT_EQ(_helper.HashPendingCount(), 0u);
    DBReader reader;
    std::string raw;
    EXPECT_EQ(reader.GetBlockByBlockHash(block.hash(), raw), DBStatus::DB_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, UndecidedRoad,
                         ::testing::Values(BlockRoad::Broadcast, BlockRoad::FromZeroSync, BlockRoad::NewSync,
                                           BlockRoad::FastSyncNew, BlockRoad::FetchByOutput, BlockRoad::FetchByHash),
                         BlockRoadParamName);

// The check of a block under signing tells "not decided" from a refusal.
TEST_F(Undecided, TheFlowedCheckAnswersNotDecidedApartFromARefusal)
{
    const CBlock block = Block({Transfer(Node(0), Node(1))});
    BlockStatus status;
    EXPECT_EQ(BlockHelper::VerifyFlowedBlock(block, &status, nullptr, Rules()), BlockHelper::kFlowedNotDecided);
    const ca_algorithm::BlockRules refusing = [](const CBlock&, bool, bool, bool, BlockStatus*, gca::SaveType) {
        return ca_algorithm::kVerifyBlockContractFailed;
    };
    EXPECT_EQ(BlockHelper::VerifyFlowedBlock(block, &status, nullptr, refusing), -13);
    _decided = true;
    EXPECT_EQ(BlockHelper::VerifyFlowedBlock(block, &status, nullptr, Rules()), 0);
}

// A broadcast block that would take a stored block's place in a conflict but has no
// verdict yet takes nothing off: the stored block stays, the new one waits, and the
// decision is made once its check decides.
TEST_F(Undecided, AConflictingBlockWithoutAVerdictTakesNothingOffAndWaits)
{
    const CBlock tip = _chain.Tip();
    const CTransaction txP = Transfer(Node(0), Node(1), txtest::kTxTime);
    const CTransaction txB = Transfer(Node(0), Node(2), txtest::kTxTime + 1);
    const CBlock B = Block({txB}, &tip, feedchain::BlockTime(tip.height() + 1));
    const CBlock P = Block({txP}, &tip, B.time() + 1);
    _decided = true;
    ASSERT_EQ(_helper.SaveBlock(P, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
    ASSERT_EQ(Top(), _base + 1);

    _decided = false;
    _helper.AddBroadcastBlock(B, false);
    _helper.Process();
    DBReader reader;
    std::string raw;
    EXPECT_EQ(reader.GetBlockByBlockHash(P.hash(), raw), DBStatus::DB_SUCCESS) << "the stored block stays";
    EXPECT_NE(reader.GetBlockByBlockHash(B.hash(), raw), DBStatus::DB_SUCCESS);
    EXPECT_EQ(_helper.HashPendingCount(), 1u) << "the new block waits";
    EXPECT_FALSE(_helper.DoubleSpendParked(B.hash())) << "no decision was taken";

    _decided = true;
    _helper.Process();
    DBReader after;
    EXPECT_EQ(after.GetBlockByBlockHash(B.hash(), raw), DBStatus::DB_SUCCESS) << "the earlier block wins";
    EXPECT_NE(after.GetBlockByBlockHash(P.hash(), raw), DBStatus::DB_SUCCESS);
    EXPECT_EQ(Top(), _base + 1);
}
