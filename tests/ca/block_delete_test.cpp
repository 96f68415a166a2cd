// Deleting one stored block: the refusals that protect the totals and the records,
// the multi-sign address rule, a contract block's records and the checkpoints.
#include <functional>

#include <gtest/gtest.h>

#include "ca/block_delete.h"
#include "ca/block_sum_hash.h"
#include "db/key_schema.h"
#include "rollback_fixture.h"

using namespace savetest;
using namespace rollbacktest;

namespace
{
void Commit(const std::function<void(DBReadWriter&)>& write)
{
    DBReadWriter db("delete test");
    write(db);
    ASSERT_EQ(db.TransactionCommit(), 0);
}

// DeleteBlock in a transaction of its own, committed on 0.
int Delete(const std::string& hash)
{
    DBReadWriter db("delete test");
    const int ret = ca_algorithm::DeleteBlock(db, hash);
    if (ret == 0)
    {
        EXPECT_EQ(db.TransactionCommit(), 0);
    }
    return ret;
}

class BlockDelete : public ::testing::Test
{
protected:
    SaveChain _chain;

    std::string Node(size_t i) const { return _chain.Accounts().Node(i); }
    std::string Inv(size_t i) const { return _chain.Accounts().Investor(i); }

    // A transaction of the kind from `from`, spending all its outputs.
    CTransaction Tx(uint32_t txType, const std::string& from, const std::string& data,
                    std::vector<std::pair<std::string, int64_t>> vouts)
    {
        txtest::TxDraft d = _chain.Spending(from, txType);
        d.data = data;
        d.vouts = std::move(vouts);
        return txtest::Finish(d);
    }
    CTransaction Invest(const std::string& investor, const std::string& node)
    {
        return Tx(gca::kTxTypeInvest, investor,
                  MakeTxInfoData({{gca::kInvestType, gca::kNormalSign},
                                  {gca::kBonusAddr, node},
                                  {gca::kInvestAmount, static_cast<uint64_t>(500 * kCoin)}}),
                  {{gca::kVirtualInvestAddr, 500 * kCoin}, {investor, 100 * kCoin}});
    }
    CTransaction Stake(const std::string& node)
    {
        return Tx(gca::kTxTypeStake, node,
                  MakeTxInfoData({{gca::kStakeType, gca::kNetSign},
                                  {gca::kStakeAmount, static_cast<uint64_t>(1000 * kCoin)},
                                  {gca::kCommissionRate, 0.1}}),
                  {{gca::kVirtualStakeAddr, 1000 * kCoin}, {node, 100 * kCoin}});
    }
    CTransaction Claim(const std::string& node)
    {
        return Tx(gca::kTxTypeBonus, node,
                  MakeTxInfoData({{gca::kBonusAmount, static_cast<uint64_t>(3 * kCoin)}, {gca::kBonusAddrList, 3}}),
                  {{Inv(0), 3 * kCoin}, {node, 100 * kCoin}});
    }
    // A set-up of the address of the key bytes `key`.
    CTransaction MultiSign(const std::string& from, const std::string& key, bool invalidFirst)
    {
        std::vector<std::pair<std::string, int64_t>> vouts = {{GenerateAddr(key), kCoin}, {from, 100 * kCoin}};
        if (invalidFirst)
        {
            vouts.insert(vouts.begin(), {gca::kVirtualStakeAddr, kCoin});
        }
        return Tx(gca::kTxTypeDeclaration, from,
                  MakeTxInfoData({{gca::kMultiSignPub, Base64Encode(key)},
                                  {gca::kSignAddrList, {Inv(0), Inv(1)}},
                                  {gca::kSignThreshold, 2}}),
                  vouts);
    }
    CBlock SaveBlockOf(const std::vector<CTransaction>& txs)
    {
        const CBlock block = _chain.MakeBlock(txs);
        EXPECT_EQ(_chain.Save(block), 0);
        return block;
    }
};
}  // namespace

// No total is lowered below zero in unsigned arithmetic, and no record is removed
// on a read that failed: each answers its code (and the caller drops the writes).
TEST_F(BlockDelete, TotalsBelowTheAmountAndFailedReadsRefuse)
{
    const std::string multiKey = "a multi-sign key";
    const std::string multi = GenerateAddr(multiKey);
    const CTransaction invest = Invest(Inv(0), Node(0));
    const CTransaction stake = Stake(Node(1));
    const CTransaction claim = Claim(Node(2));
    const CTransaction multiSign = MultiSign(Node(3), multiKey, false);
    const CBlock block = SaveBlockOf({invest, stake, claim, multiSign});
    const std::string period = std::to_string(Period(kBlockTime));
    const std::string txPeriod = std::to_string(Period(invest.time()));
    using namespace db_key;

    struct Case
    {
        const char* name;
        std::string key;    // written with `value` before the deletion, or
        std::string value;  // (empty value) made unreadable during it
        int code;
    };
    const std::vector<Case> cases = {
        {"total invested below the amount", kTotalInvestAmount, std::to_string(500 * kCoin - 1), -113},
        {"circulation below the claim", kTotalCirculation, std::to_string(3 * kCoin - 1), -114},
        {"total burned below a burn", kTotalBurn, "1", -92},
        {"day burned below a burn", kBurnAmountByPeriod + txPeriod, "1", -93},
        {"stake list unreadable", kStakeAddr + Node(1), "", -110},
        {"investments at the node unreadable", kBonusAddrInvestAddr2Utxo + Node(0) + "_" + Inv(0), "", -111},
        {"investors of the node unreadable", kBonusAddr2InvestAddr + Node(0), "", -112},
        {"multi-sign list unreadable", kMutliSign + multi, "", -115},
        {"sum hash unreadable", kBlockHeight2SumHash + "100", "", -95},
    };
    for (const auto& c : cases)
    {
        std::string original;
        {
            DBReader reader;
            reader.ReadData(c.key, original);
        }
        if (!c.value.empty())
        {
            Commit([&](DBReadWriter& db) { ASSERT_EQ(db.WriteData(c.key, c.value), DB_SUCCESS); });
        }
        FailingReadWriter db(c.value.empty() ? c.key : "");
        EXPECT_EQ(ca_algorithm::DeleteBlock(db, block.hash()), c.code) << c.name;
        db.TransactionRollBack();
        if (!c.value.empty())
        {
            Commit([&](DBReadWriter& w) {
                ASSERT_EQ(original.empty() ? w.DeleteData(c.key) : w.WriteData(c.key, original), DB_SUCCESS);
            });
        }
    }
    EXPECT_EQ(Delete(block.hash()), 0) << "untouched, the block deletes";
}

// A burn output with a negative value can only be a damaged record: its undo is
// refused instead of raising the burned totals.
TEST_F(BlockDelete, NegativeBurnInAStoredBlockRefuses)
{
    txtest::TxDraft d = _chain.Spending(Node(0), gca::kTxTypeTx);
    d.vouts = {{Node(1), kCoin}, {Node(0), kCoin}};
    const CBlock block = SaveBlockOf({txtest::Finish(d)});
    CBlock damaged = block;
    CTxUtxo* utxo = damaged.mutable_txs(0)->mutable_utxo();
    ASSERT_EQ(utxo->vout(utxo->vout_size() - 1).addr(), gca::kVirtualBurnGasAddr);
    utxo->mutable_vout(utxo->vout_size() - 1)->set_value(-1);
    const std::string key = db_key::kBlockHash2BlockRaw + block.hash();
    Commit([&](DBReadWriter& db) { ASSERT_EQ(db.WriteData(key, damaged.SerializeAsString()), DB_SUCCESS); });
    const Dump before = _chain.DumpAll();
    EXPECT_EQ(Delete(block.hash()), -94);
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "");

    Commit([&](DBReadWriter& db) { ASSERT_EQ(db.WriteData(key, block.SerializeAsString()), DB_SUCCESS); });
    EXPECT_EQ(Delete(block.hash()), 0);
}

// Saving a disinvest that removes the investor's last investment at a node reads the
// node's investor list to decide whether the node leaves the bonus list: a failed read
// refuses the block and never drops the node.
TEST_F(BlockDelete, SaveRefusesADisinvestWhoseInvestorListIsUnreadable)
{
    const CTransaction invest = Invest(Inv(0), Node(0));
    SaveBlockOf({invest});
    txtest::TxDraft d;
    d.txType = gca::kTxTypeDisinvest;
    d.identity = Inv(0);
    d.data = MakeTxInfoData({{gca::kBonusAddr, Node(0)}, {gca::kDisinvestUtxo, invest.hash()}});
    d.inputs = {{Inv(0), {{invest.hash(), 1}}, ""}, {Inv(0), {{invest.hash(), 0}}, ""}};
    d.vouts = {{Inv(0), 500 * kCoin}, {Inv(0), 90 * kCoin}};
    const CBlock block = _chain.MakeBlock({txtest::Finish(d)});
    {
        FailingReadWriter db(db_key::kBonusAddr2InvestAddr + Node(0));
        EXPECT_EQ(ca_algorithm::SaveBlock(db, block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), -87);
        db.TransactionRollBack();
    }
    EXPECT_EQ(_chain.Save(block), 0) << "readable, the same block saves";
}

// The undo removes the address saving registered, the first output that is an
// address, so such a block always deletes and leaves the other address alone.
TEST_F(BlockDelete, MultiSignUndoUsesTheFirstValidOutput)
{
    const Dump before = _chain.DumpAll();
    const std::string multi = GenerateAddr("registered");
    const CBlock block = SaveBlockOf({MultiSign(Node(0), "registered", true)});
    {
        DBReader reader;
        std::vector<std::string> registered;
        ASSERT_EQ(reader.GetMutliSignAddress(registered), DB_SUCCESS);
        EXPECT_EQ(registered, std::vector<std::string>{multi});
    }
    EXPECT_EQ(Delete(block.hash()), 0);
    EXPECT_EQ(DescribeDifference(Folded(_chain.DumpAll()), Folded(before)), "");
}

TEST_F(BlockDelete, SignerCountsAndOwnRecords)
{
    const Dump before = _chain.DumpAll();
    const CBlock first = SaveBlockOf({Stake(Node(0))});
    const Dump afterFirst = _chain.DumpAll();
    // A sibling at height 1 signed by the same seven: counts 2 and 2 blocks.
    const CBlock sibling = _chain.MakeBlock({}, kBlockTime + 5, &_chain.Genesis());
    ASSERT_EQ(_chain.Save(sibling), 0);

    EXPECT_EQ(Delete(Getsha256hash("never stored")), 0);
    EXPECT_EQ(Delete(sibling.hash()), 0) << "one of two at the top: the top stays";
    EXPECT_EQ(DescribeDifference(Folded(_chain.DumpAll()), Folded(afterFirst)), "");
    EXPECT_EQ(Delete(first.hash()), 0) << "the only block of the top: the top falls";
    EXPECT_EQ(DescribeDifference(Folded(_chain.DumpAll()), Folded(before)), "");

    // A signer's missing day count fails the deletion.
    const CBlock again = _chain.MakeBlock({}, kBlockTime, &_chain.Genesis());
    ASSERT_EQ(_chain.Save(again), 0);
    const std::string key = db_key::kSignNumberByPeriod + std::to_string(Period(again.time())) +
                            GenerateAddr(again.sign(3).pub());
    Commit([&](DBReadWriter& db) { ASSERT_EQ(db.DeleteData(key), DB_SUCCESS); });
    EXPECT_EQ(Delete(again.hash()), -10);
}

// A contract block's records go with it: deleting the saved block leaves the store
// as it was before the save.
TEST_F(BlockDelete, ContractBlockIsDeletedWithItsContractRecords)
{
    txtest::TxDraft d = txtest::DeployDraft(Node(0), Node(1));
    d.inputs = _chain.Spending(Node(0), gca::kTxTypeDeployContract).inputs;
    const CTransaction deploy = txtest::Finish(d);
    const std::string contract = GetContractAddr(deploy);
    CBlock block = _chain.MakeBlock({deploy});
    nlohmann::json data;
    data[deploy.hash()] = {{"output", "60ff"}, {"dependentCTx", nlohmann::json::array({contract})}};
    block.set_data(data.dump());
    _chain.Finish(block);
    const Dump before = _chain.DumpAll();

    ASSERT_EQ(_chain.Save(block), 0);
    std::string code;
    EXPECT_EQ(DBReader().GetContractCodeByContractAddr(contract, code), DB_SUCCESS);
    ASSERT_EQ(Delete(block.hash()), 0);

    EXPECT_EQ(DescribeDifference(Folded(_chain.DumpAll()), Folded(before)), "");
}

// Checkpoints on a chain of blocks with one record-only transaction each; heights
// below `from` hold only their hash lists.
class DeleteCheckpoints : public ::testing::Test
{
protected:
    SaveChain _chain;

    // Stub hash lists for heights from..to-1 and a stored block at to-1 to build on.
    void StubHeights(unsigned int from, unsigned int to)
    {
        _stub.set_height(to - 1);
        _stub.set_time(kBlockTime);
        _stub.set_hash(Getsha256hash("stub " + std::to_string(to - 1)));
        Commit([&](DBReadWriter& db) {
            for (unsigned int h = from; h < to; ++h)
            {
                ASSERT_EQ(db.SetBlockHashByBlockHeight(h, Getsha256hash("stub " + std::to_string(h))), DB_SUCCESS);
            }
            ASSERT_EQ(db.SetBlockByBlockHash(_stub.hash(), _stub.SerializeAsString()), DB_SUCCESS);
            ASSERT_EQ(db.SetBlockTop(to - 1), DB_SUCCESS);
        });
        _tip = _stub;
    }
    // Saves blocks up to height `to`, each with one "Genesis"-kind transaction
    // without outputs and no signatures.
    void SaveUpTo(uint64_t to)
    {
        while (static_cast<uint64_t>(_tip.height()) < to)
        {
            CTransaction tx;
            tx.set_type(gca::kGenesisSign);
            tx.set_time(kBlockTime);
            tx.set_hash(Getsha256hash("record " + std::to_string(_tip.height() + 1)));
            CBlock block;
            block.set_time(kBlockTime);
            block.set_prevhash(_tip.hash());
            block.set_height(_tip.height() + 1);
            *block.add_txs() = tx;
            block.set_hash(BlockHash(block));
            ASSERT_EQ(_chain.Save(block), 0) << block.height();
            _tip = block;
        }
    }
    static std::string SumHash(uint64_t height)
    {
        DBReader reader;
        std::string hash;
        return reader.GetSumHashByHeight(height, hash) == DB_SUCCESS ? hash : "absent";
    }
    static std::string Expected(uint64_t start, uint64_t end)
    {
        DBReader reader;
        std::string hash;
        EXPECT_TRUE(ca_algorithm::CalculateHeightSumHash(start, end, reader, hash));
        return hash;
    }

    CBlock _stub;
    CBlock _tip = _chain.Genesis();
};

TEST_F(DeleteCheckpoints, SumHashIsRebuiltBelowTheNewTopAndRemovedWithItsFirstBlock)
{
    SaveUpTo(250);
    const std::string hundred = SumHash(100);
    ASSERT_NE(SumHash(200), "absent");
    ASSERT_EQ(SumHash(300), "absent");

    ASSERT_EQ(ca_algorithm::RollBackToHeight(150), 0);
    EXPECT_EQ(SumHash(200), Expected(101, 150)) << "heights 101..149: the top itself is left out";
    EXPECT_EQ(SumHash(300), "absent");
    EXPECT_EQ(SumHash(100), hundred);

    ASSERT_EQ(ca_algorithm::RollBackToHeight(100), 0);
    EXPECT_EQ(SumHash(200), "absent") << "removed with height 101";
    EXPECT_EQ(SumHash(100), hundred);
}

TEST_F(DeleteCheckpoints, CheckHashAndNewestThousandMarkerLeaveWithTheirTop)
{
    StubHeights(901, 999);
    SaveUpTo(1001);
    Commit([&](DBReadWriter& db) {
        ASSERT_EQ(db.SetCheckBlockHashsByBlockHeight(1000, Getsha256hash("check 1000")), DB_SUCCESS);
        ASSERT_EQ(db.SetTopThousandSumhash(1000), DB_SUCCESS);
    });
    ASSERT_EQ(ca_algorithm::RollBackToHeight(999), 0);
    DBReader reader;
    std::string check;
    uint64_t marker = 0;
    EXPECT_EQ(reader.GetCheckBlockHashsByBlockHeight(1000, check), DB_NOT_FOUND);
    EXPECT_EQ(reader.GetTopThousandSumhash(marker), DB_NOT_FOUND);
    EXPECT_EQ(SumHash(1000), Expected(901, 999));
}

TEST_F(DeleteCheckpoints, MarkerIsLoweredToTheThousandBelowAndMustExist)
{
    StubHeights(1901, 1999);
    SaveUpTo(2000);
    const CBlock top = _tip;
    Commit([&](DBReadWriter& db) {
        ASSERT_EQ(db.SetCheckBlockHashsByBlockHeight(2000, Getsha256hash("check 2000")), DB_SUCCESS);
    });
    // A node that never agreed a checkpoint holds no marker: the deletion goes on and
    // none is invented.
    ASSERT_EQ(ca_algorithm::RollBackToHeight(1999), 0);
    DBReader reader;
    std::string check;
    uint64_t marker = 0;
    EXPECT_EQ(reader.GetCheckBlockHashsByBlockHeight(2000, check), DB_NOT_FOUND);
    EXPECT_EQ(reader.GetTopThousandSumhash(marker), DB_NOT_FOUND);

    ASSERT_EQ(_chain.Save(top), 0);
    Commit([&](DBReadWriter& db) {
        ASSERT_EQ(db.SetCheckBlockHashsByBlockHeight(2000, Getsha256hash("check 2000")), DB_SUCCESS);
        ASSERT_EQ(db.SetTopThousandSumhash(2000), DB_SUCCESS);
    });
    ASSERT_EQ(ca_algorithm::RollBackToHeight(1999), 0);
    DBReader after;
    EXPECT_EQ(after.GetCheckBlockHashsByBlockHeight(2000, check), DB_NOT_FOUND);
    ASSERT_EQ(after.GetTopThousandSumhash(marker), DB_SUCCESS);
    EXPECT_EQ(marker, 1000u);
}

TEST_F(DeleteCheckpoints, UnreadableMarkerStillRefusesTheDeletion)
{
    StubHeights(1901, 1999);
    SaveUpTo(2000);
    Commit([&](DBReadWriter& db) { ASSERT_EQ(db.WriteData(db_key::kTopThousandSumHash, "not a height"), DB_SUCCESS); });
    EXPECT_EQ(ca_algorithm::RollBackToHeight(1999), -86 - 200);
    DBReader reader;
    uint64_t top = 0;
    ASSERT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, 2000u) << "the refused deletion left the block in place";
}
