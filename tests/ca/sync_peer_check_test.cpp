// A block handed over by a peer on any road other than a broadcast (sync from zero,
// fast sync, new sync, fetch by hash, fetch by output) is screened and judged by the
// full rules before it is stored.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_helper_fixture.h"
#include "ca/sync_block.h"

using namespace savetest;
using txtest::kCoin;
namespace gca = global::ca;

namespace
{
enum class Road
{
    FromZeroSync,
    NewSync,
    FastSyncFromZero,
    FastSyncNew,
    FetchByOutput,
    FetchByHash,
};

const char* Name(Road road)
{
    switch (road)
    {
        case Road::FromZeroSync:
            return "sync from zero";
        case Road::NewSync:
            return "new sync";
        case Road::FastSyncFromZero:
            return "fast sync (from-zero batch)";
        case Road::FastSyncNew:
            return "fast sync (new-sync batch)";
        case Road::FetchByOutput:
            return "fetch by output";
        case Road::FetchByHash:
            return "fetch by hash";
    }
    return "";
}

class PeerRoad : public BlockHelperSave, public ::testing::WithParamInterface<Road>
{
protected:
    void Deliver(const CBlock& block)
    {
        SyncBlockMap batch;
        SyncBlock::_AddBlockToMap(block, batch);
        switch (GetParam())
        {
            case Road::FromZeroSync:
                _helper.AddSyncBlock(batch, gca::SaveType::FromZeroSync);
                break;
            case Road::NewSync:
                _helper.AddSyncBlock(batch, gca::SaveType::NewSync);
                break;
            case Road::FastSyncFromZero:
                _helper.AddFastSyncBlock(batch, gca::SaveType::FromZeroSync);
                break;
            case Road::FastSyncNew:
                _helper.AddFastSyncBlock(batch, gca::SaveType::NewSync);
                break;
            case Road::FetchByOutput:
                _helper.AddMissingBlock(block);
                break;
            case Road::FetchByHash:
                _helper.AddSeekBlock({{block, block.hash()}});
                break;
        }
        _helper.Process();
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

    const int64_t payee = Balance(Node(1));
    for (const auto& c : cases)
    {
        const Dump before = _chain.DumpAll();
        Deliver(c.block);
        EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "") << Name(GetParam()) << ": " << c.name;
        EXPECT_EQ(Balance(Node(1)), payee) << Name(GetParam()) << ": " << c.name;
        _now += BlockHelper::kHashPendingLifetimeUs + 1;  // a fetched block waits no longer
        _helper.Process();
    }
    EXPECT_EQ(Top(), 0u);

    Deliver(genuine);
    EXPECT_EQ(Top(), 1u) << Name(GetParam());
    EXPECT_EQ(Balance(Node(1)), payee + static_cast<int64_t>(kCoin)) << Name(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, PeerRoad,
                         ::testing::Values(Road::FromZeroSync, Road::NewSync, Road::FastSyncFromZero,
                                           Road::FastSyncNew, Road::FetchByOutput, Road::FetchByHash));
