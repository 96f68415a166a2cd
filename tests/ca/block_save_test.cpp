// Saving a block: the exact records each transaction kind leaves, and the refusals
// that leave the store untouched.
#include <functional>

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/transaction.h"

using namespace savetest;
using txtest::kCoin;
namespace gca = global::ca;

// Tests of a successful save follow one pattern: SaveOne returns the store as it was before, a
// Model built from that dump receives the expected changes by hand, and ExpectStore compares it
// with the entire store. A record that is written but not modelled therefore fails the test just
// like a missing one.
class BlockSave : public ::testing::Test
{
protected:
    SaveChain _chain;

    std::string Node(size_t i) const { return _chain.Accounts().Node(i); }
    std::string Inv(size_t i) const { return _chain.Accounts().Investor(i); }
    std::string G() const { return _chain.GenesisTxHash(); }

    // Saves a block of the transactions and answers the full dump before the save.
    Dump SaveOne(const std::vector<CTransaction>& txs, CBlock& block)
    {
        // The block goes back to the caller because the expected block and transaction records are
        // derived from it.
        block = _chain.MakeBlock(txs);
        Dump before = _chain.DumpAll();
        EXPECT_EQ(_chain.Save(block), 0);
        return before;
    }

    // Compares all records and not just the touched ones; an empty description means that both
    // sides are equal.
    void ExpectStore(const Model& model) { EXPECT_EQ(DescribeDifference(_chain.DumpAll(), model.Records()), ""); }

    // A save that must fail with `code` and leave every record as it was.
    void ExpectRefused(const CBlock& block, int code)
    {
        const Dump before = _chain.DumpAll();
        EXPECT_EQ(_chain.Save(block), code);
        EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "");
    }

    // The inputs come from what the address holds in the store at this moment, so an earlier
    // transaction of the same address must be saved before this is called. The draft's outputs are
    // replaced by the stake and 7 coins back to the staker.
    CTransaction Stake(const std::string& from, int64_t amount)
    {
        txtest::TxDraft d = txtest::StakeDraft(from, amount);
        d.inputs = _chain.Spending(from, gca::kTxTypeStake).inputs;
        d.vouts = {{gca::kVirtualStakeAddr, amount}, {from, 7 * kCoin}};
        return txtest::Finish(d);
    }

    // Keeps the draft's outputs, which the tests expect to be 5000 coins for the virtual invest
    // address and 10 coins back to the investor. Only the inputs are replaced, by the investor's
    // current holdings.
    CTransaction Invest(const std::string& investor, const std::string& node)
    {
        txtest::TxDraft d = txtest::InvestDraft(investor, node);
        d.inputs = _chain.Spending(investor, gca::kTxTypeInvest).inputs;
        return txtest::Finish(d);
    }

    // Releases the stake or investment `released` (its output 1) and pays the fee from
    // the owner's output of the same transaction; two outputs back to the owner.
    CTransaction Release(uint32_t txType, const std::string& owner, const std::string& released,
                         const std::string& data, int64_t first, int64_t second)
    {
        txtest::TxDraft d;
        d.txType = txType;
        d.identity = owner;
        d.data = data;
        // Both inputs name the same transaction but different outputs, one for the released amount
        // and one for the fee.
        d.inputs = {{owner, {{released, 1}}, ""}, {owner, {{released, 0}}, ""}};
        // Two outputs to one address end up in a single value record, first amount first, which
        // the callers model with one Credit of two values.
        d.vouts = {{owner, first}, {owner, second}};
        return txtest::Finish(d);
    }
};

TEST_F(BlockSave, TransferJoinsTwoOutputsToOneAddressAndDeletesAZeroBalance)
{
    // A pays B twice, keeps change, burns twice (one burn beside the gas) and pays the
    // contract burn addresses, which leave no trace; C spends everything to B.
    const std::string a = Node(0), b = Node(1), c = Node(2);
    txtest::TxDraft d = _chain.Spending(a, gca::kTxTypeTx);
    // The two outputs to B are deliberately not adjacent, so joining has to work by address over
    // the whole output list.
    d.vouts = {{b, 300},
               {gca::kVirtualDeployContractAddr, 7},
               {b, 200},
               {gca::kVirtualBurnGasAddr, 11},
               {gca::kVirtualCallContractAddr, 8},
               {a, 1000}};
    const CTransaction pay = txtest::Finish(d);
    txtest::TxDraft all = _chain.Spending(c, gca::kTxTypeTx);
    all.vouts = {{b, 42}};
    const CTransaction spendAll = txtest::Finish(all);

    CBlock block;
    // The model starts from the dump taken before the save. Changes are then applied in block
    // order: the block's own records, then the spends, credits, burn and records of each
    // transaction in turn.
    Model model(SaveOne({pay, spendAll}, block));
    model.BlockRecords(block);
    model.Spend(a, G());
    model.Credit(b, pay.hash(), {300, 200});
    model.Credit(a, pay.hash(), {1000});
    model.Burn(pay);
    model.TxRecords(pay, block);
    model.Spend(c, G());
    model.Credit(b, spendAll.hash(), {42});
    model.Burn(spendAll);
    model.TxRecords(spendAll, block);
    ExpectStore(model);

    // A balance that reaches zero loses its record; it is not stored as "0".
    EXPECT_FALSE(model.Get(BalanceKey(c)));
    // The joined value keeps the order of the outputs, 300 before 200.
    EXPECT_EQ(model.Get(UtxoValueKey(pay.hash(), b)), "300_200");

    // The unspent set and the balance agree, and the joined record is spent whole.
    txtest::TxDraft back = _chain.Spending(b, gca::kTxTypeTx);
    back.vouts = {{a, 1}};
    int64_t held = 0;
    for (const auto& [hash, n] : back.inputs[0].prevOuts)
    {
        // A joined record counts with each of its pieces: "300_200" adds 300 and 200, so 500 in
        // total.
        for (const auto& piece : SplitListValue(*model.Get(UtxoValueKey(hash, b))))
        {
            held += std::stoll(piece);
        }
    }
    EXPECT_EQ(held, model.Balance(b));
    const CTransaction spendJoined = txtest::Finish(back);
    CBlock next;
    Model after(SaveOne({spendJoined}, next));
    after.BlockRecords(next);
    // Spending takes the complete record of a hash, so one Spend per hash clears joined values as
    // well.
    for (const auto& [hash, n] : back.inputs[0].prevOuts)
    {
        after.Spend(b, hash);
    }
    after.Credit(a, spendJoined.hash(), {1});
    after.Burn(spendJoined);
    after.TxRecords(spendJoined, next);
    ExpectStore(after);
    EXPECT_FALSE(after.Get(BalanceKey(b)));
}

TEST_F(BlockSave, StakeThenUnstakeKeepTheStakingIndexesAndJoinTheReleasedOutputs)
{
    const std::string a = Node(0);
    const CTransaction stake = Stake(a, 20000 * kCoin);
    CBlock first;
    Model model(SaveOne({stake}, first));
    model.BlockRecords(first);
    // Two indexes belong together: the first lists the stake hashes of one address, the second
    // lists the addresses that have a stake.
    model.ListAdd("stakeaddr_" + a, stake.hash());
    model.ListAdd("stakeaddr_", a);
    model.Spend(a, G());
    // The virtual stake address is credited like an ordinary one, with its own value record and
    // balance.
    model.Credit(gca::kVirtualStakeAddr, stake.hash(), {20000 * kCoin});
    model.Credit(a, stake.hash(), {7 * kCoin});
    model.Burn(stake);
    model.TxRecords(stake, first);
    ExpectStore(model);

    const CTransaction unstake =
        Release(gca::kTxTypeUnstake, a, stake.hash(), MakeTxInfoData({{gca::kUnstakeUtxo, stake.hash()}}),
                20000 * kCoin, 6 * kCoin);
    CBlock second;
    Model next(SaveOne({unstake}, second));
    next.BlockRecords(second);
    // This was the address's only stake, so its own list disappears and the address also leaves
    // the common list. With another stake left, neither would be expected to go.
    next.Erase("stakeaddr_" + a);
    next.ListRemove("stakeaddr_", a);
    // The released stake output (index 1) is not spent: only A's own output of the
    // stake transaction leaves; the stake stays with "VirtualStake".
    next.Spend(a, stake.hash());
    next.Credit(a, unstake.hash(), {20000 * kCoin, 6 * kCoin});
    next.Burn(unstake);
    next.TxRecords(unstake, second);
    ExpectStore(next);
    // Checked once more by itself, because the unstake leaves the value record of the virtual
    // address at the full staked amount.
    EXPECT_EQ(next.Get(UtxoValueKey(stake.hash(), gca::kVirtualStakeAddr)), std::to_string(20000 * kCoin));
}

TEST_F(BlockSave, InvestThenDisinvestKeepTheInvestmentIndexesAndTotals)
{
    const std::string node = Node(0), inv = Inv(0);
    const CTransaction invest = Invest(inv, node);
    CBlock first;
    Model model(SaveOne({invest}, first));
    model.BlockRecords(first);
    // An investment is indexed from both sides: nodes with investors, hashes per node and
    // investor, investors per node and nodes per investor. The total and the list of the period
    // come on top, and a disinvest has to undo all of them.
    model.ListAdd("bonusaddr_", node);
    model.ListAdd("invest_nodeaddr2investaddrutxo_" + node + "_" + inv, invest.hash());
    model.ListAdd("bonusaddr2investaddr_" + node, inv);
    model.ListAdd("investaddr2bonusaddr_" + inv, node);
    model.AddNumber("totalinvestamount_", 5000 * kCoin);
    // The list is keyed by the period of the transaction's own time, so later removal needs that
    // same time.
    model.ListAdd("investutxo_" + std::to_string(Period(invest.time())), invest.hash());
    model.Spend(inv, G());
    model.Credit(gca::kVirtualInvestAddr, invest.hash(), {5000 * kCoin});
    model.Credit(inv, invest.hash(), {10 * kCoin});
    model.Burn(invest);
    model.TxRecords(invest, first);
    ExpectStore(model);

    const CTransaction disinvest = Release(
        gca::kTxTypeDisinvest, inv, invest.hash(),
        MakeTxInfoData({{gca::kBonusAddr, node}, {gca::kDisinvestUtxo, invest.hash()}}), 5000 * kCoin, 9 * kCoin);
    CBlock second;
    Model next(SaveOne({disinvest}, second));
    next.BlockRecords(second);
    // The investor's last investment at the node: every link goes, and the node
    // leaves the bonus list; the total falls back and the day's list forgets it.
    next.Erase("invest_nodeaddr2investaddrutxo_" + node + "_" + inv);
    next.Erase("bonusaddr2investaddr_" + node);
    next.ListRemove("bonusaddr_", node);
    next.Erase("investaddr2bonusaddr_" + inv);
    // Unlike a balance, the total keeps its record when it falls to zero and reads "0".
    next.Set("totalinvestamount_", "0");
    // The period comes from the investment's time and not from the disinvest's, since the hash was
    // listed under the former.
    next.Erase("investutxo_" + std::to_string(Period(invest.time())));
    // Only the investor's own record of the invest transaction is spent; no change to the virtual
    // invest address is modelled.
    next.Spend(inv, invest.hash());
    next.Credit(inv, disinvest.hash(), {5000 * kCoin, 9 * kCoin});
    next.Burn(disinvest);
    next.TxRecords(disinvest, second);
    ExpectStore(next);
}

TEST_F(BlockSave, SecondInvestmentInOneNodeAddsOnlyItsHashAndAmount)
{
    const std::string node = Node(0), inv = Inv(0);
    CBlock block;
    const CTransaction first = Invest(inv, node);
    SaveOne({first}, block);
    const CTransaction second = Invest(inv, node);
    // The model starts after the first investment, so the node and investor links are already
    // there. Only the hash lists and the total may change; an index that stored the same address
    // twice would show up as a difference.
    Model model(SaveOne({second}, block));
    model.BlockRecords(block);
    model.ListAdd("invest_nodeaddr2investaddrutxo_" + node + "_" + inv, second.hash());
    model.AddNumber("totalinvestamount_", 5000 * kCoin);
    model.ListAdd("investutxo_" + std::to_string(Period(second.time())), second.hash());
    // The first investment consumed the genesis output, so the second one is paid from the change
    // the first one returned.
    model.Spend(inv, first.hash());
    model.Credit(gca::kVirtualInvestAddr, second.hash(), {5000 * kCoin});
    model.Credit(inv, second.hash(), {10 * kCoin});
    model.Burn(second);
    model.TxRecords(second, block);
    ExpectStore(model);
}

TEST_F(BlockSave, BonusClaimRaisesTheCirculationAndJoinsTheClaimantsOutputs)
{
    const std::string node = Node(0);
    txtest::TxDraft d = txtest::BonusDraft(node, {Inv(0), Inv(1)});
    d.inputs = _chain.Spending(node, gca::kTxTypeBonus).inputs;
    // The node's 4 and 5 coins are separated by an investor's output, so they are joined across it
    // into one record.
    d.vouts = {{Inv(0), 3 * kCoin}, {node, 4 * kCoin}, {Inv(1), 3 * kCoin}, {node, 5 * kCoin}};
    const CTransaction claim = txtest::Finish(d);
    CBlock block;
    Model model(SaveOne({claim}, block));
    model.BlockRecords(block);
    // The expected growth of 6 coins equals the two investors' 3 coins each; the node's 4 and 5
    // coins are not part of it.
    model.AddNumber("M2_", 6 * kCoin);
    model.ListAdd("bonusutxo_" + std::to_string(Period(claim.time())), claim.hash());
    model.Spend(node, G());
    model.Credit(Inv(0), claim.hash(), {3 * kCoin});
    model.Credit(node, claim.hash(), {4 * kCoin, 5 * kCoin});
    model.Credit(Inv(1), claim.hash(), {3 * kCoin});
    model.Burn(claim);
    model.TxRecords(claim, block);
    ExpectStore(model);
}

TEST_F(BlockSave, MultiSignRegistersItsAddressOnce)
{
    const std::string a = Node(0), multi = Inv(1);
    // Builds a new declaration on each call from the current holdings of A. The second call
    // therefore spends outputs that exist.
    auto make = [&] {
        txtest::TxDraft d = txtest::MultiSignDraft(a, multi, {Inv(2), Inv(3)}, 2);
        d.inputs = _chain.Spending(a, gca::kTxTypeDeclaration).inputs;
        return txtest::Finish(d);
    };
    const CTransaction declare = make();
    CBlock block;
    Model model(SaveOne({declare}, block));
    model.BlockRecords(block);
    model.ListAdd("mutlisign_", multi);
    model.ListAdd("mutlisign_" + multi, declare.hash());
    model.Spend(a, G());
    model.Credit(multi, declare.hash(), {1 * kCoin});
    model.Credit(a, declare.hash(), {10 * kCoin});
    model.Burn(declare);
    model.TxRecords(declare, block);
    ExpectStore(model);

    // The inputs are available this time, so the refusal with -26 is due to the multi-sign address
    // being registered already.
    ExpectRefused(_chain.MakeBlock({make()}), -26);
}

// A repeated save answers 0 exactly like a first one, so only the comparison of the dumps shows
// that nothing was written twice.
TEST_F(BlockSave, BlockAlreadyStoredAnswersZeroAndWritesNothing)
{
    CBlock block;
    SaveOne({}, block);
    const Dump before = _chain.DumpAll();
    EXPECT_EQ(_chain.Save(block), 0);
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "");
}

TEST_F(BlockSave, MissingPreviousBlockAnswersMinus2AndRaisesTheFlag)
{
    int raised = 0;
    // The first callback signals a missing previous block and the second receives the hash of a
    // missing transaction. Either may be null, as the tests here pass just the one they observe.
    ca_algorithm::SetSaveBlockNotices({[&] { ++raised; }, nullptr});
    CBlock orphan = _chain.MakeBlock({});
    orphan.set_prevhash(std::string(64, 'a'));
    // Changing the previous hash alters the block's content, so the block has to be finished again
    // before it is saved.
    _chain.Finish(orphan);
    ExpectRefused(orphan, -2);
    // One refused save raises the flag exactly once.
    EXPECT_EQ(raised, 1);
}

// The previous block counts as stored when its height record or, failing that, its
// block record is found; with neither a decimal height nor the block the save is
// refused as before.
TEST_F(BlockSave, PreviousBlockIsFoundByItsHeightRecordOrElseItsBlockRecord)
{
    struct Case
    {
        const char* name;
        const char* height;  // nullptr: no height record
        bool blockRecord;
        int expected;
    };
    // A height text that is not a number, such as "zero", counts as no height record, and the
    // block record decides: 0 when it is present and -2 when it is not.
    const std::vector<Case> cases = {
        {"height record alone", "0", false, 0},
        {"block record alone", nullptr, true, 0},
        {"height not a decimal, block record present", "zero", true, 0},
        {"height not a decimal, no block record", "zero", false, -2},
        {"neither", nullptr, false, -2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CBlock prev;
        prev.set_height(0);
        prev.set_time(kBlockTime - 1);
        // The case name goes into the hash, so records left by an earlier case cannot make a later
        // one succeed; all cases share one chain.
        prev.set_hash(Getsha256hash(std::string("previous ") + c.name));
        {
            DBReadWriter db("previous block");
            if (c.height != nullptr)
            {
                ASSERT_EQ(db.WriteData("blkhs2blkht_" + prev.hash(), c.height), DB_SUCCESS);
            }
            if (c.blockRecord)
            {
                ASSERT_EQ(db.SetBlockByBlockHash(prev.hash(), prev.SerializeAsString()), DB_SUCCESS);
            }
            // Committed before the block is saved, so that the save and the dumps can see these
            // records.
            ASSERT_EQ(db.TransactionCommit(), 0);
        }
        const CBlock block = _chain.MakeBlock({}, kBlockTime, &prev);
        if (c.expected != 0)
        {
            ExpectRefused(block, c.expected);
            continue;
        }
        EXPECT_EQ(_chain.Save(block), 0);
        DBReader reader;
        std::string raw;
        EXPECT_EQ(reader.GetBlockByBlockHash(block.hash(), raw), DB_SUCCESS);
    }
}

TEST_F(BlockSave, ForkBlockAppendsItsHashAndLeavesTheTop)
{
    CBlock first;
    SaveOne({}, first);
    CBlock second;
    SaveOne({}, second);
    // Genesis as parent puts the sibling at height 1, below the current top of 2.
    const CBlock sibling = _chain.MakeBlock({}, kBlockTime + 2, &_chain.Genesis());
    Model model(_chain.DumpAll());
    ASSERT_EQ(_chain.Save(sibling), 0);
    // The false tells the model not to move the top, so "blktop_" stays at 2 while the hash list
    // of height 1 grows.
    model.BlockRecords(sibling, false);
    ExpectStore(model);
    EXPECT_EQ(model.Get("blktop_"), "2");
    // The list keeps the order of saving, with the fork block behind the block that was there
    // first.
    EXPECT_EQ(model.Get("blkht2blkhs_1"), ListText({first.hash(), sibling.hash()}));
}

TEST_F(BlockSave, RepeatedPrevoutIsSpentOnce)
{
    const std::string a = Node(0), b = Node(1);
    txtest::TxDraft d;
    d.identity = a;
    // The same output is named twice within one input. Counting it twice would subtract A's
    // genesis amount twice from the balance, whereas the model expects one Spend.
    d.inputs = {{a, {{G(), 0}, {G(), 0}}, ""}};
    d.vouts = {{b, 10}};
    const CTransaction tx = txtest::Finish(d);
    CBlock block;
    Model model(SaveOne({tx}, block));
    model.BlockRecords(block);
    model.Spend(a, G());
    model.Credit(b, tx.hash(), {10});
    model.Burn(tx);
    model.TxRecords(tx, block);
    ExpectStore(model);
}

TEST_F(BlockSave, MissingUtxoAnswersMinus60AndQueuesItsHash)
{
    std::vector<std::string> queued;
    ca_algorithm::SetSaveBlockNotices({nullptr, [&](const std::string& hash) { queued.push_back(hash); }});
    txtest::TxDraft d;
    d.identity = Node(0);
    const std::string unknown = txtest::PrevHash("never stored");
    d.inputs = {{Node(0), {{unknown, 0}}, ""}};
    d.vouts = {{Node(1), 10}};
    ExpectRefused(_chain.MakeBlock({txtest::Finish(d)}), -60);
    // The hash reported is that of the transaction the input refers to, not of the one being
    // saved, and it is reported once.
    EXPECT_EQ(queued, std::vector<std::string>{unknown});
}

// A block whose last transaction is bad fails half-way: everything the earlier
// transactions and the block records wrote is discarded with the transaction.
TEST_F(BlockSave, FailureHalfWayLeavesTheStoreUnchanged)
{
    // The valid transaction spends from A and the drafts of the bad ones from C, so the expected
    // code comes from the bad one and not from a clash over inputs.
    const std::string a = Node(0), b = Node(1), c = Node(2);
    txtest::TxDraft good = _chain.Spending(a, gca::kTxTypeTx);
    good.vouts = {{b, 300}, {a, 1000}};
    const CTransaction valid = txtest::Finish(good);

    struct Case
    {
        const char* name;
        // A function and not a finished transaction, so each bad transaction is built when its
        // case runs.
        std::function<CTransaction()> bad;
        int code;
    };
    const std::vector<Case> cases = {
        {"unknown utxo",
         [&] {
             txtest::TxDraft d;
             d.identity = c;
             d.inputs = {{c, {{txtest::PrevHash("none"), 0}}, ""}};
             d.vouts = {{b, 1}};
             return txtest::Finish(d);
         },
         -60},
        // Neither "Genesis" nor "Tx": it would spend nothing yet record its outputs.
        {"unknown type",
         [&] {
             txtest::TxDraft d = _chain.Spending(c, gca::kTxTypeTx);
             d.vouts = {{b, 1}};
             CTransaction tx = txtest::Finish(d);
             // The type is changed after finishing, so everything else about the transaction is
             // well formed.
             tx.set_type("Gift");
             return tx;
         },
         -83},
        {"stake data not JSON",
         [&] {
             txtest::TxDraft d = _chain.Spending(c, gca::kTxTypeStake);
             d.data = "{not json";
             d.vouts = {{gca::kVirtualStakeAddr, 1}};
             return txtest::Finish(d);
         },
         -56},
        {"invest amount of the wrong type",
         [&] {
             txtest::TxDraft d = _chain.Spending(c, gca::kTxTypeInvest);
             // The amount is given as the JSON string "5" where a number is expected; it must be
             // refused and not converted.
             d.data = MakeTxInfoData({{gca::kBonusAddr, a}, {gca::kInvestAmount, "5"}});
             d.vouts = {{gca::kVirtualInvestAddr, 5}};
             return txtest::Finish(d);
         },
         -56},
        // Added in unsigned arithmetic a negative burn would lower the totals.
        {"negative burn",
         [&] {
             txtest::TxDraft d = _chain.Spending(c, gca::kTxTypeTx);
             d.vouts = {{b, 1}};
             CTransaction tx = txtest::Finish(d);
             // The draft has one output, at index 0, so index 1 is the burn output that finishing
             // appends. Its value can only be made negative afterwards.
             tx.mutable_utxo()->mutable_vout(1)->set_value(-5);
             return tx;
         },
         -88},
        {"output that makes a balance negative",
         [&] {
             txtest::TxDraft d = _chain.Spending(c, gca::kTxTypeTx);
             // No stake has been saved in this test, so the virtual address has no balance, and 0
             // - 1 falls below zero.
             d.vouts = {{gca::kVirtualStakeAddr, -1}};
             return txtest::Finish(d);
         },
         -75},
        {"output that overflows a balance",
         [&] {
             txtest::TxDraft d = _chain.Spending(c, gca::kTxTypeTx);
             // B has already received 300 from the valid transaction of this block, so adding
             // INT64_MAX no longer fits. The check has to see amounts that are not committed yet.
             d.vouts = {{b, INT64_MAX}};
             return txtest::Finish(d);
         },
         -75},
        {"vin without public key",
         [&] {
             txtest::TxDraft d = _chain.Spending(c, gca::kTxTypeTx);
             d.vouts = {{b, 1}};
             CTransaction tx = txtest::Finish(d);
             tx.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->clear_pub();
             return tx;
         },
         -57},
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.name);
        // The valid transaction goes first, so there are pending writes to discard. Because each
        // refusal restores the store, the same valid transaction can be used in the next case.
        ExpectRefused(_chain.MakeBlock({valid, testCase.bad()}), testCase.code);
    }
}

// A contract block whose data holds no contract records is refused after its
// transactions were gathered: none of them reaches the store.
TEST_F(BlockSave, ContractBlockWithoutRecordsIsRefusedWithoutWriting)
{
    txtest::TxDraft d = txtest::DeployDraft(Node(0), Node(1));
    // The inputs really exist in the store, so the spend is not what stops this block.
    d.inputs = _chain.Spending(Node(0), gca::kTxTypeDeployContract).inputs;
    ExpectRefused(_chain.MakeBlock({txtest::Finish(d)}), -82);
}

TEST_F(BlockSave, StoredRecordsThatDoNotParseAnswerCodes)
{
    const std::string a = Node(0), inv = Inv(0);
    // A value record that holds no decimal amount.
    {
        DBReadWriter db;
        // Begins with digits but is not a decimal as a whole, so reading just the leading 12 would
        // be wrong.
        ASSERT_EQ(db.SetUtxoValueByUtxoHashs(G(), a, "12x"), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), 0);
    }
    txtest::TxDraft d = _chain.Spending(a, gca::kTxTypeTx);
    d.vouts = {{Node(1), 1}};
    ExpectRefused(_chain.MakeBlock({txtest::Finish(d)}), -86);

    // A disinvest whose invest transaction record does not parse.
    const std::string investHash = txtest::PrevHash("garbled invest");
    {
        DBReadWriter db;
        // The hash and value records stored with it make the input itself available. That leaves
        // the unreadable transaction record as the reason for -48.
        ASSERT_EQ(db.SetTransactionByHash(investHash, "\xff\xff\xff"), DB_SUCCESS);
        ASSERT_EQ(db.SetUtxoHashsByAddress(inv, investHash), DB_SUCCESS);
        ASSERT_EQ(db.SetUtxoValueByUtxoHashs(investHash, inv, "100"), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), 0);
    }
    const CTransaction disinvest =
        Release(gca::kTxTypeDisinvest, inv, investHash,
                MakeTxInfoData({{gca::kBonusAddr, a}, {gca::kDisinvestUtxo, investHash}}), 50, 40);
    ExpectRefused(_chain.MakeBlock({disinvest}), -48);
}

TEST_F(BlockSave, DisinvestNeverLowersTheTotalBelowZero)
{
    const std::string node = Node(0), inv = Inv(0);
    CBlock block;
    const CTransaction invest = Invest(inv, node);
    SaveOne({invest}, block);
    {
        DBReadWriter db;
        // The total is forced down to 10, far below the 5000 coins to be released, so subtracting
        // them would go below zero.
        ASSERT_EQ(db.SetTotalInvestAmount(10), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), 0);
    }
    const CTransaction disinvest = Release(
        gca::kTxTypeDisinvest, inv, invest.hash(),
        MakeTxInfoData({{gca::kBonusAddr, node}, {gca::kDisinvestUtxo, invest.hash()}}), 5000 * kCoin, 9 * kCoin);
    ExpectRefused(_chain.MakeBlock({disinvest}), -85);
}

TEST_F(BlockSave, DisinvestOfAnUnstoredInvestmentQueuesItsHash)
{
    std::vector<std::string> queued;
    ca_algorithm::SetSaveBlockNotices({nullptr, [&](const std::string& hash) { queued.push_back(hash); }});
    const std::string missing = txtest::PrevHash("missing invest");
    txtest::TxDraft d;
    d.txType = gca::kTxTypeDisinvest;
    d.identity = Inv(0);
    d.data = MakeTxInfoData({{gca::kBonusAddr, Node(0)}, {gca::kDisinvestUtxo, missing}});
    // The input refers to the missing transaction too, yet the answer is -47 and not the -60 of an
    // unknown input, and the hash is queued a single time.
    d.inputs = {{Inv(0), {{missing, 1}}, ""}};
    d.vouts = {{Inv(0), 1}, {Inv(0), 2}};
    ExpectRefused(_chain.MakeBlock({txtest::Finish(d)}), -47);
    EXPECT_EQ(queued, std::vector<std::string>{missing});
}

TEST_F(BlockSave, ClaimWithoutOwnersStoresItsOutputsOneByOne)
{
    const std::string node = Node(0);
    txtest::TxDraft d = txtest::BonusDraft(node, {Inv(0)});
    d.inputs = _chain.Spending(node, gca::kTxTypeBonus).inputs;
    d.vouts = {{Inv(0), 3 * kCoin}, {node, 4 * kCoin}};
    CTransaction claim = txtest::Finish(d);
    // Cleared after finishing, since the draft fills in the owners and the outputs are normally
    // grouped by them.
    claim.mutable_utxo()->clear_owner();
    CBlock block;
    Model model(SaveOne({claim}, block));
    // The model holds the dump from before the save, so this confirms that the record read below
    // was written by the save.
    EXPECT_EQ(model.Get(UtxoValueKey(claim.hash(), node)), std::nullopt);
    const Dump after = _chain.DumpAll();
    EXPECT_EQ(after.at(UtxoValueKey(claim.hash(), node)), std::to_string(4 * kCoin));
    EXPECT_EQ(after.at(UtxoValueKey(claim.hash(), Inv(0))), std::to_string(3 * kCoin));
}

TEST_F(BlockSave, SumHashStepFailureIsShiftedAndDiscardsTheSave)
{
    // A stored block at height 99 without the hash lists of the heights below it.
    CBlock prev;
    // The next block gets height 100 and completes the first range, which makes the save compute
    // its sum hash. That needs the hash lists of heights 1 to 99, and they do not exist.
    prev.set_height(99);
    prev.set_time(kBlockTime);
    prev.set_hash(std::string(64, 'e'));
    {
        DBReadWriter db;
        // The block record alone is enough for the previous block to be found, so the save gets as
        // far as the sum step.
        ASSERT_EQ(db.SetBlockByBlockHash(prev.hash(), prev.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(db.SetBlockTop(99), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), 0);
    }
    // The code reads as the step's own -2 moved down by 10000, which keeps it apart from the codes
    // of the save itself.
    ExpectRefused(_chain.MakeBlock({}, kBlockTime, &prev), -10002);
}

// A save that fails part way leaves nothing of itself behind, not even in the
// transaction it ran in: a later save through the same transaction, committed,
// stores exactly what that save alone stores.
TEST(BlockSaveOverlay, AFailedSaveLeavesNothingForTheNextSaveOfItsTransaction)
{
    struct Case
    {
        const char* name;
        int64_t badValue;  // the value of the failing transaction's one output
        int code;
    };
    const std::vector<Case> cases = {
        {"output that makes a balance negative", -1, -75},
        {"output that overflows a balance", INT64_MAX, -75},
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.name);
        CBlock failing;
        CBlock good;
        // Outlives the inner scope: the first chain is gone before the second one is built, and
        // only its dump remains for comparison.
        Dump reused;
        {
            SaveChain chain;
            const std::string a = chain.Accounts().Node(0), b = chain.Accounts().Node(1), c = chain.Accounts().Node(2);
            txtest::TxDraft first = chain.Spending(a, gca::kTxTypeTx);
            first.vouts = {{b, 300}, {a, 1000}};
            txtest::TxDraft bad = chain.Spending(c, gca::kTxTypeTx);
            // A negative value goes to the virtual stake address, which has no balance to absorb
            // it. The huge one goes to B, who already holds coins.
            bad.vouts = {{testCase.badValue < 0 ? gca::kVirtualStakeAddr : b, testCase.badValue}};
            failing = chain.MakeBlock({txtest::Finish(first), txtest::Finish(bad)});
            txtest::TxDraft other = chain.Spending(c, gca::kTxTypeTx);
            other.vouts = {{b, 500}, {c, 2000}};
            // Spends the same output of C as the failing block and pays B as well, so a spend or
            // balance left over from the failure would change the result. The later time makes it
            // a different block at the same height.
            good = chain.MakeBlock({txtest::Finish(other)}, kBlockTime + 1000);

            {
                DBReadWriter db("failed then good");
                // Called directly on the shared transaction, with no rollback by the test before
                // the next save. The failed save itself must take back what it wrote.
                ASSERT_EQ(ca_algorithm::SaveBlock(db, failing, gca::SaveType::Broadcast,
                                                  gca::BlockObtainMean::Normal),
                          testCase.code);
                ASSERT_EQ(ca_algorithm::SaveBlock(db, good, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal),
                          0);
                ASSERT_EQ(db.TransactionCommit(), 0);
            }
            reused = chain.DumpAll();
        }
        SaveChain chain;
        // The block was built on the first chain and fits here because both chains start from the
        // same genesis.
        ASSERT_EQ(chain.Save(good), 0);
        EXPECT_EQ(DescribeDifference(reused, chain.DumpAll()), "");
    }
}
