// The call-out part of contract transactions: the builder's outputs and inputs after a
// run, and block verification's comparison of a received transaction with its rebuild.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ca/contract.h"
#include "ca/contract_distribution_manager.h"
#include "ca/double_spend_cache.h"
#include "ca/ledger_at_height.h"
#include "ca/transaction.h"
#include "proto/block.pb.h"
#include "tx_fixture.h"

using namespace txtest;
namespace gca = global::ca;

namespace
{
// Stores an unspent output of `addr` as the chain database holds it.
void StoreUtxo(const std::string& addr, const std::string& hash, int64_t value)
{
    // An output needs two records: its hash in the list of the address, and its value, as decimal
    // text, under hash and address. Both go in with one commit. A failed assertion here ends the
    // helper but not the test that called it.
    DBReadWriter writer("call-out test");
    ASSERT_EQ(writer.SetUtxoHashsByAddress(addr, hash), DB_SUCCESS);
    ASSERT_EQ(writer.SetUtxoValueByUtxoHashs(hash, addr, std::to_string(value)), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), 0);
}

// Makes `addr` a deployed contract: it has a latest transaction.
void MarkContract(const std::string& addr)
{
    // The stored hash is made from a text and belongs to no stored transaction. It is the presence
    // of the record that makes the builder treat the address as a contract.
    DBReadWriter writer("call-out test");
    ASSERT_EQ(writer.SetLatestUtxoByContractAddr(addr, Getsha256hash("deploy of " + addr)), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), 0);
}

using Outputs = std::vector<std::pair<std::string, int64_t>>;

// Keeps the order and any repeated address, since one address can receive both a payout and its
// change.
Outputs OutputsOf(const CTransaction& tx)
{
    Outputs out;
    for (const auto& vout : tx.utxo().vout())
    {
        out.emplace_back(vout.addr(), vout.value());
    }
    return out;
}

// A fresh record as the builder and the verifier start it.
CTransaction Blank()
{
    // The time and texts are fixed, so two blanks are equal and a received transaction and its
    // rebuild start from the same record. The type matters as well: a record of another type is
    // refused with -15 when it has no gas.
    CTransaction tx;
    tx.set_time(kTxTime);
    tx.set_type(gca::kTxSign);
    tx.set_data(MakeTxInfoData({{"contractDeployer", "x"}}));
    tx.set_info("call");
    return tx;
}

// Owner k and input k belong together, so the position found among the owners is the index of the
// input. Gives the first match, or -1 if the address owns no input.
int InputOf(const CTransaction& tx, const std::string& owner)
{
    for (int k = 0; k < tx.utxo().owner_size(); ++k)
    {
        if (tx.utxo().owner(k) == owner)
        {
            return k;
        }
    }
    return -1;
}

// Lists the hashes in the order the input names them; an address without an input gives an empty
// list.
std::vector<std::string> Spent(const CTransaction& tx, const std::string& owner)
{
    std::vector<std::string> hashes;
    const int k = InputOf(tx, owner);
    if (k >= 0)
    {
        for (const auto& prevOut : tx.utxo().vin(k).prevout())
        {
            hashes.push_back(prevOut.hash());
        }
    }
    return hashes;
}

// Returns the first output to the address. The contract can have two, a payout and its change, and
// callers then get the earlier one.
int OutputTo(const CTransaction& tx, const std::string& addr)
{
    for (int i = 0; i < tx.utxo().vout_size(); ++i)
    {
        if (tx.utxo().vout(i).addr() == addr)
        {
            return i;
        }
    }
    return -1;
}

// Computes the fee from the finished transaction, so the expected outputs need no fixed fee
// numbers.
uint64_t Fee(const CTransaction& tx)
{
    uint64_t fee = 0;
    EXPECT_EQ(CalculateGas(tx, fee), 0);
    return fee;
}
}  // namespace

class CallOutTest : public ::testing::Test
{
protected:
    DevAccountsHeld _accounts{13};  // the signers of a manager's data source
    ScratchStore _store{3};

    std::string F() const { return _accounts.Node(0); }         // the caller
    std::string C() const { return _accounts.Node(1); }         // a contract
    std::string R() const { return _accounts.Node(2); }         // a receiver
    std::string D() const { return _accounts.Node(3); }         // the deployer
    std::string Attacker() const { return _accounts.Investor(0); }

    // The gas of the run that the tests pass in. It becomes the value of the first output, apart
    // from the fee, which goes to the burn address at the end.
    static constexpr uint64_t kGas = 100000;

    // Runs the generation with the caller and deployer of the fixture and returns its code
    // unchanged. A deploy goes to the virtual deploy address, other types to the deployer. With
    // ordinarySenders true it follows the builder's path, with false that of block verification.
    // The list of spent outputs is emptied first so that it describes the latest call alone.
    int Gen(const std::vector<TransferInfo>& transfers, uint64_t tip, CTransaction& tx, bool ordinarySenders = true,
            uint32_t type = gca::kTxTypeCallContract, uint64_t gas = kGas)
    {
        _spent.clear();
        const std::string to = type == gca::kTxTypeDeployContract ? gca::kVirtualDeployContractAddr : D();
        return ZorEvm::GenCallOutTx(F(), to, type, transfers, gas, tx, tip, _spent, false, ordinarySenders);
    }

    // The ledger as the store holds it now: no block above the top.
    static LedgerAtHeight Now()
    {
        // Built anew for each use, so outputs stored between two checks are seen by the later one.
        LedgerAtHeight ledger(std::numeric_limits<uint64_t>::max());
        EXPECT_EQ(ledger.Load(), 0);
        return ledger;
    }

    std::vector<std::string> _spent;
};

TEST_F(CallOutTest, ACallMovingNoValuePaysGasChangeAndFeeFromTheCallerAlone)
{
    StoreUtxo(F(), PrevHash("f"), 10 * kCoin);
    CTransaction tx = Blank();
    ASSERT_EQ(Gen({{F(), C(), 0}}, 0, tx), 0);  // a zero transfer adds nothing

    const uint64_t fee = Fee(tx);
    // The three outputs add up to what the caller put in: gas, plus 10 coins less gas and fee,
    // plus the fee, gives 10 coins again.
    const Outputs expected = {{gca::kVirtualCallContractAddr, kGas},
                              {F(), static_cast<int64_t>(10 * kCoin - kGas - fee)},
                              {gca::kVirtualBurnGasAddr, static_cast<int64_t>(fee)}};
    EXPECT_EQ(OutputsOf(tx), expected);
    ASSERT_EQ(tx.utxo().owner_size(), 1);
    EXPECT_EQ(tx.utxo().owner(0), F());
    ASSERT_EQ(tx.utxo().vin_size(), 1);
    EXPECT_EQ(tx.utxo().vin(0).sequence(), 0u);
    EXPECT_TRUE(tx.utxo().vin(0).contractaddr().empty());  // the caller signs its own input
    // Names the outputs taken, which the caller of the generation can then hold as pending.
    EXPECT_EQ(_spent, std::vector<std::string>{PrevHash("f")});
    // Generation leaves the signature empty; signing is a separate, later step.
    EXPECT_TRUE(tx.utxo().vin(0).vinsign().sign().empty());
}

// Each layout: the outputs in order, who pays, and which inputs are a contract's.
TEST_F(CallOutTest, OutputsFollowTheRunsTableInOrder)
{
    StoreUtxo(F(), PrevHash("f"), 50 * kCoin);
    StoreUtxo(C(), PrevHash("c"), 5 * kCoin);
    MarkContract(C());
    // Short name for the address that receives the gas of a call; a deploy uses a different one.
    const std::string gasCall = gca::kVirtualCallContractAddr;

    struct Case
    {
        const char* what;
        uint32_t type;
        std::vector<TransferInfo> transfers;
        uint64_t tip;
        // Covers just what the transfers take from the caller. Tip, gas and fee are subtracted
        // separately when the change is worked out.
        uint64_t fromPays;                          // the caller's own table amounts
        std::vector<std::string> owners;            // in order
        // The fee is known only once the transaction has been built, so the expected outputs come
        // from a function that is given the fee and the change.
        std::function<Outputs(int64_t change, int64_t fee)> outputs;
    };
    const int64_t gas = kGas;
    const Case cases[] = {
        {"a deploy: no tip output, the deploy gas address", gca::kTxTypeDeployContract, {}, 0, 0, {F()},
         [&](int64_t change, int64_t fee) {
             return Outputs{{gca::kVirtualDeployContractAddr, gas}, {F(), change}, {gca::kVirtualBurnGasAddr, fee}};
         }},
        {"a tip goes to the deployer after the gas", gca::kTxTypeCallContract, {}, kCoin, 0, {F()},
         [&](int64_t change, int64_t fee) {
             return Outputs{{gasCall, gas}, {D(), kCoin}, {F(), change}, {gca::kVirtualBurnGasAddr, fee}};
         }},
        {"value the contract received and passed on is the caller's: (C, 6), no input of C",
         gca::kTxTypeCallContract, {{F(), C(), 6 * kCoin}, {F(), R(), 4 * kCoin}}, 0, 10 * kCoin, {F()},
         [&](int64_t change, int64_t fee) {
             // The caller's receivers come out in address order, and the addresses depend on the
             // account keys, so the expected pair is sorted here instead of being written in a
             // fixed order.
             Outputs paid = {{C(), 6 * kCoin}, {R(), 4 * kCoin}};
             std::sort(paid.begin(), paid.end());
             Outputs out = {{gasCall, gas}};
             out.insert(out.end(), paid.begin(), paid.end());
             out.insert(out.end(), {{F(), change}, {gca::kVirtualBurnGasAddr, fee}});
             return out;
         }},
        {"a contract paying from its own outputs gets its change right after its receivers",
         gca::kTxTypeCallContract, {{C(), R(), 3 * kCoin}, {C(), R(), 1 * kCoin}}, 0, 0, {C(), F()},
         [&](int64_t change, int64_t fee) {
             // Two transfers to the same receiver, 3 and 1, merge into one output of 4. The
             // contract spends its output of 5 and gets 1 back, ahead of the change of the caller.
             return Outputs{{gasCall, gas}, {R(), 4 * kCoin}, {C(), 1 * kCoin}, {F(), change},
                            {gca::kVirtualBurnGasAddr, fee}};
         }},
        {"a contract paying exactly what it holds keeps a change output of 0", gca::kTxTypeCallContract,
         {{C(), R(), 5 * kCoin}}, 0, 0, {C(), F()},
         [&](int64_t change, int64_t fee) {
             // 5 - 5 = 0, and the change output stays in place with that value, so the layout does
             // not depend on the amounts.
             return Outputs{{gasCall, gas}, {R(), 5 * kCoin}, {C(), 0}, {F(), change},
                            {gca::kVirtualBurnGasAddr, fee}};
         }},
        {"a run paying the caller leaves two outputs to it, the change last", gca::kTxTypeCallContract,
         {{C(), F(), 2 * kCoin}}, 0, 0, {C(), F()},
         [&](int64_t change, int64_t fee) {
             // The payout of 2 to the caller is not merged with its change, so the caller's
             // address appears twice; the contract keeps 5 - 2 = 3.
             return Outputs{{gasCall, gas}, {F(), 2 * kCoin}, {C(), 3 * kCoin}, {F(), change},
                            {gca::kVirtualBurnGasAddr, fee}};
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTransaction tx = Blank();
        // Building does not write to the store, so each case finds the same unspent outputs.
        ASSERT_EQ(Gen(c.transfers, c.tip, tx, true, c.type), 0);
        const int64_t fee = static_cast<int64_t>(Fee(tx));
        // The caller spends its one output of 50 coins, and the change is what the other items
        // leave. For the case passing on 6 and 4, that is 50 - 10 = 40 coins, less gas and fee.
        const int64_t change = static_cast<int64_t>(50 * kCoin - c.fromPays - c.tip - kGas) - fee;
        EXPECT_EQ(OutputsOf(tx), c.outputs(change, fee));
        EXPECT_EQ(std::vector<std::string>(tx.utxo().owner().begin(), tx.utxo().owner().end()), c.owners);
        ASSERT_EQ(tx.utxo().vin_size(), static_cast<int>(c.owners.size()));
        for (int k = 0; k < tx.utxo().vin_size(); ++k)
        {
            const CTxInput& vin = tx.utxo().vin(k);
            // Sequence numbers run over the inputs in owner order, starting at 0.
            EXPECT_EQ(vin.sequence(), static_cast<uint32_t>(k));
            // Only the contract's input is unsigned and names the contract.
            EXPECT_EQ(vin.contractaddr(), tx.utxo().owner(k) == C() ? C() : "");
        }
        // Only the caller's spent outputs are registered as pending.
        EXPECT_EQ(_spent, std::vector<std::string>{PrevHash("f")});
    }
}

TEST_F(CallOutTest, BlockVerificationMarksEveryInputAsAContracts)
{
    StoreUtxo(F(), PrevHash("f"), 50 * kCoin);
    StoreUtxo(C(), PrevHash("c"), 5 * kCoin);
    CTransaction tx = Blank();
    // C has no contract record here: on the builder's path it would be an ordinary
    // sender; the verifier does not tell them apart.
    ASSERT_EQ(Gen({{C(), R(), kCoin}}, 0, tx, false), 0);
    // Two inputs, that of the sending contract first and that of the caller last.
    ASSERT_EQ(tx.utxo().vin_size(), 2);
    EXPECT_EQ(tx.utxo().vin(0).contractaddr(), C());
    // On this path even the caller's input carries its own address, so the mark alone does not
    // show that an input belongs to a contract.
    EXPECT_EQ(tx.utxo().vin(1).contractaddr(), F());
}

TEST_F(CallOutTest, EachFailureAnswersItsStage)
{
    // The caller holds 2 coins, the contract 5 and the receiver nothing; the amounts in the table
    // are chosen against these balances.
    StoreUtxo(F(), PrevHash("f"), 2 * kCoin);
    StoreUtxo(C(), PrevHash("c"), 5 * kCoin);
    MarkContract(C());

    struct Case
    {
        const char* what;
        std::vector<TransferInfo> transfers;
        uint64_t tip;
        uint32_t type;
        uint64_t gas;
        bool txType;  // the record is of type "Tx"
        int code;
    };
    // The amounts sit just past what the payer has. The contract is to pay 6 out of 5 for -14, a
    // tip of a single unit is less than the fee for -16, and gas of 2 coins takes all the caller
    // holds and leaves nothing for the fee, for -17.
    const Case cases[] = {
        {"a sender without outputs", {{R(), C(), kCoin}}, 0, gca::kTxTypeCallContract, kGas, true, -11},
        {"a type neither deploy nor call", {}, 0, 9, kGas, true, -13},
        {"a contract paying more than its outputs", {{C(), R(), 6 * kCoin}}, 0, gca::kTxTypeCallContract, kGas,
         true, -14},
        {"no gas for a record of another type", {}, 0, gca::kTxTypeCallContract, kGas, false, -15},
        {"a tip below the fee", {}, 1, gca::kTxTypeCallContract, kGas, true, -16},
        {"the caller cannot pay the gas", {}, 0, gca::kTxTypeCallContract, 2 * kCoin, true, -17},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTransaction tx = Blank();
        // Must come before the generation, which looks at the type of the record when there is no
        // gas to charge.
        if (!c.txType)
        {
            tx.set_type("Other");
        }
        EXPECT_EQ(Gen(c.transfers, c.tip, tx, true, c.type, c.gas), c.code);
    }

    CTransaction poor = Blank();
    _spent.clear();
    // Called directly because Gen() fixes the caller. The receiver holds no outputs, and as the
    // caller this answers -12, while a mere sender in the transfers without outputs answers -11.
    EXPECT_EQ(ZorEvm::GenCallOutTx(R(), D(), gca::kTxTypeCallContract, {}, kGas, poor, 0, _spent, false, true), -12);
}

TEST_F(CallOutTest, TheBuildersRefuseBeforeAndAfterTheRun)
{
    StoreUtxo(F(), PrevHash("f"), 2 * kCoin);
    StoreUtxo(C(), PrevHash("c"), 5 * kCoin);
    MarkContract(C());
    const nlohmann::json info = {{"contractDeployer", D()}};
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;

    // Uses a new transaction for each attempt, so nothing filled in by a refused one carries over
    // to the next.
    auto call = [&](const std::string& to, const std::vector<TransferInfo>& transfers, uint64_t tip) {
        CTransaction tx;
        tx.set_time(kTxTime);
        return ZorEvm::FillCallOutTx(F(), to, transfers, info, 4, kGas, tx, agent, vrf, tip, "", false);
    };
    EXPECT_EQ(call("not an address", {}, 0), -1);
    EXPECT_EQ(call(F(), {}, kCoin), -3);  // a caller tipping the contract it deployed
    // The generation's own code for a contract paying more than it holds is -14; the filling step
    // passes it on lowered by 100, which keeps it apart from its own small codes.
    EXPECT_EQ(call(D(), {{C(), R(), 6 * kCoin}}, 0), -114);
    // The scratch chain has no block to choose the distribution manager from.
    EXPECT_EQ(call(D(), {}, 0), -201);

    CTransaction deploy;
    deploy.set_time(kTxTime);
    // An empty target is refused before anything is generated, with a different code from the one
    // for a missing manager below.
    EXPECT_EQ(ZorEvm::FillDeployOutTx(F(), "", {}, info, kGas, 4, deploy, agent, vrf, "", false), -2);
    EXPECT_EQ(ZorEvm::FillDeployOutTx(F(), gca::kVirtualDeployContractAddr, {}, info, kGas, 4, deploy, agent, vrf,
                                      "", false),
              -201);
    // Type and data are already written when the choice of the manager fails, so a failed fill
    // does not leave the transaction as it was.
    EXPECT_EQ(deploy.type(), gca::kTxSign);
    EXPECT_EQ(deploy.data(), "{\"TxInfo\":{\"contractDeployer\":\"" + D() + "\"}}");
}

TEST_F(CallOutTest, AFilledCallNamesItsManagerAndHoldsItsSpentOutputs)
{
    StoreUtxo(F(), PrevHash("f"), 10 * kCoin);
    // The data source of the transaction's unit of time: a block more than 10 s
    // older whose first transaction carries 13 verify-signatures.
    CBlock source;
    // The transaction is filled for height 4, so a block at height 3 lies directly below it and
    // can serve as the source.
    source.set_height(3);
    // Times are in microseconds: 10000001 is one microsecond more than 10 s.
    source.set_time(kTxTime - 10000001);
    source.set_hash(Getsha256hash("source block"));
    CTransaction* first = source.add_txs();
    first->set_hash(Getsha256hash("source tx"));
    for (size_t i = 0; i < 13; ++i)
    {
        first->add_verifysign()->set_pub(DevAccountsHeld::Pub(_accounts.Node(i)));
    }
    {
        DBReadWriter writer("call-out test");
        // The block is stored together with both directions of the index between hash and height,
        // so it can be reached from a height as well as from its hash. The writer's scope closes
        // before the call reads the store.
        ASSERT_EQ(writer.SetBlockByBlockHash(source.hash(), source.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(3, source.hash(), true), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHeightByBlockHash(source.hash(), 3), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    // The cache is one object for the whole process. Destroying it first removes outputs that
    // earlier tests left pending, which could make this call look like a double spend.
    MagicSingleton<DoubleSpendCache>::DesInstance();
    auto pending = MagicSingleton<DoubleSpendCache>::GetInstance();

    const nlohmann::json info = {{"contractDeployer", D()}, {"donation", kCoin}};
    TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    CTransaction tx;
    tx.set_time(kTxTime);
    ASSERT_EQ(ZorEvm::FillCallOutTx(F(), D(), {}, info, 4, kGas, tx, agent, vrf, kCoin, "call", false), 0);

    std::string manager;
    Vrf expected;
    // The expected manager comes from the same selection function, given the same time and the
    // height of the top block, so no particular account is written into the test.
    ASSERT_EQ(GetContractDistributionManager(kTxTime, 3, manager, expected), 0);
    EXPECT_EQ(tx.identity(), manager);
    // The VRF data points to the first transaction of the source block, the one carrying the 13
    // signatures.
    EXPECT_EQ(vrf.vrfdata().hash(), first->hash());
    EXPECT_EQ(agent, TxHelper::vrfAgentType::Vrf);
    EXPECT_EQ(tx.version(), 0u);
    EXPECT_EQ(tx.txtype(), static_cast<uint32_t>(gca::kTxTypeCallContract));
    EXPECT_EQ(tx.consensus(), gca::kConsensus);
    EXPECT_EQ(tx.type(), gca::kTxSign);
    EXPECT_EQ(tx.info(), "call");
    EXPECT_EQ(tx.data(), MakeTxInfoData(info));
    // Gas, tip, change and fee. With no transfers in the run, the tip stands directly after the
    // gas, at index 1.
    ASSERT_EQ(tx.utxo().vout_size(), 4);
    EXPECT_EQ(tx.utxo().vout(1).addr(), D());
    EXPECT_EQ(tx.utxo().vout(1).value(), kCoin);

    DoubleSpendCache::doubleSpendsuc held;
    // Filling the transaction has already put the caller's output on hold under its address, along
    // with the transaction time; no separate call is needed.
    ASSERT_TRUE(pending->Find(F(), held));
    EXPECT_EQ(held.time, kTxTime);
    EXPECT_EQ(held.utxoVec, std::vector<std::string>{PrevHash("f")});

    // A second call spending the same output before the first is in a block.
    CTransaction again;
    again.set_time(kTxTime + 1);
    // The caller's single output is held by the first call, so the second has nothing free to
    // spend, although the store still lists that output as unspent.
    EXPECT_EQ(ZorEvm::FillCallOutTx(F(), D(), {}, info, 4, kGas, again, agent, vrf, kCoin, "call", false), -4);

    // The timer is stopped before the instance is destroyed, so it cannot fire on an object that
    // is gone. The next user then starts with an empty cache.
    pending->StopTimer();
    MagicSingleton<DoubleSpendCache>::DesInstance();
}

// A received call and its rebuild from the same run on the verifying node. The caller
// holds three outputs of 5 and spends two; the contract holds two of 5 and spends one.
class VerifyUtxoTest : public CallOutTest
{
protected:
    void SetUp() override
    {
        for (const char* label : {"f1", "f2", "f3"})
        {
            StoreUtxo(F(), PrevHash(label), 5 * kCoin);
        }
        for (const char* label : {"c1", "c2"})
        {
            StoreUtxo(C(), PrevHash(label), 5 * kCoin);
        }
        // An output of an account that takes no part in the run, which lets a forged input name
        // something that exists.
        StoreUtxo(Attacker(), PrevHash("x"), 5 * kCoin);
        MarkContract(C());
        // The caller pays 6 plus a tip of 1 plus gas and fee, more than one output of 5 covers, so
        // it spends two. The contract pays 4 from one output of 5. Each keeps one output unspent,
        // which the forgeries need.
        _transfers = {{F(), C(), 6 * kCoin}, {C(), R(), 4 * kCoin}};
        _received = Blank();
        ASSERT_EQ(Gen(_transfers, kCoin, _received, true), 0);
        _rebuilt = Blank();
        // Same transfers and tip, but on the verification path, so the rebuild marks its inputs
        // differently from the received transaction.
        ASSERT_EQ(Gen(_transfers, kCoin, _rebuilt, false), 0);
        // The forgeries below swap and remove inputs by these numbers, so a different choice of
        // outputs has to fail here and not later with a confusing code.
        ASSERT_EQ(Spent(_received, F()).size(), 2u);
        ASSERT_EQ(Spent(_received, C()).size(), 1u);
    }

    // An output of `owner`'s that the transaction does not spend.
    std::string Unspent(const std::string& owner, const std::vector<std::string>& labels) const
    {
        // Looks at the received transaction and not at the copy being forged, so the answer does
        // not depend on changes already made to that copy. It is empty if all labels are spent.
        const std::vector<std::string> spent = Spent(_received, owner);
        for (const auto& label : labels)
        {
            if (std::find(spent.begin(), spent.end(), PrevHash(label)) == spent.end())
            {
                return PrevHash(label);
            }
        }
        return "";
    }

    CTxInput& Input(CTransaction& tx, const std::string& owner)
    {
        // The address must own an input: InputOf() answers -1 otherwise, and that is not a valid
        // index.
        return *tx.mutable_utxo()->mutable_vin(InputOf(tx, owner));
    }
    CTxOutput& Output(CTransaction& tx, const std::string& addr)
    {
        // Changes the first output to the address, which must exist for the same reason.
        return *tx.mutable_utxo()->mutable_vout(OutputTo(tx, addr));
    }
    // The fee is the last output and the caller's change stands right before it, whatever number
    // of payouts comes earlier.
    CTxOutput& Change(CTransaction& tx) { return *tx.mutable_utxo()->mutable_vout(tx.utxo().vout_size() - 2); }
    CTxOutput& Gas(CTransaction& tx) { return *tx.mutable_utxo()->mutable_vout(0); }

    std::vector<TransferInfo> _transfers;
    CTransaction _received;
    CTransaction _rebuilt;
};

TEST_F(VerifyUtxoTest, TheRunsOwnTransactionAgreesWithItsRebuild)
{
    // Agreement does not require identical records: the rebuild also marks the caller's input with
    // an address, which the received transaction leaves empty.
    EXPECT_EQ(ZorEvm::VerifyUtxo(F(), _received, _rebuilt, Now()), 0);
    EXPECT_TRUE(CheckUtxoOwnership(_received, Now()));
}

TEST_F(VerifyUtxoTest, TheTotalsChecksAnswerTheirCodes)
{
    struct Case
    {
        const char* what;
        std::function<void(CTransaction&)> forge;
        int code;
    };
    const Case cases[] = {
        {"the gas claimed down to 60% of the run's, the rest as change", [&](CTransaction& tx) {
             // Gas may be claimed below that of the run as long as it is at least half. Here 60000
             // of 100000 is claimed and the other 40000 go to the change, so the total stays the
             // same.
             Gas(tx).set_value(kGas * 6 / 10);
             Change(tx).set_value(Change(tx).value() + kGas * 4 / 10);
         }, 0},
        {"one output more", [&](CTransaction& tx) {
             // The added output has the value 0, so the totals still balance and the number of
             // outputs is what differs.
             CTxOutput* extra = tx.mutable_utxo()->add_vout();
             extra->set_addr(Attacker());
         }, -1},
        {"an input spending an output no owner holds", [&](CTransaction& tx) {
             Input(tx, F()).mutable_prevout(0)->set_hash(PrevHash("nobody's"));
         }, -2},
        {"an owner without outputs", [&](CTransaction& tx) { tx.mutable_utxo()->set_owner(0, D()); }, -2},
        {"the gas below half of the run's", [&](CTransaction& tx) {
             // 49999 is one unit below half of 100000. The change takes the other 50001, which
             // keeps the total and leaves the lower limit as the rule that is broken.
             Gas(tx).set_value(kGas / 2 - 1);
             Change(tx).set_value(Change(tx).value() + kGas / 2 + 1);
         }, -3},
        {"the change raised", [&](CTransaction& tx) { Change(tx).set_value(Change(tx).value() + 1); }, -4},
        {"the fee lowered into a payout", [&](CTransaction& tx) {
             // One unit moves from the fee to the receiver. The sum is unchanged, so this has to
             // be found by looking at the fee itself.
             CTxOutput& fee = *tx.mutable_utxo()->mutable_vout(tx.utxo().vout_size() - 1);
             fee.set_value(fee.value() - 1);
             Output(tx, R()).set_value(Output(tx, R()).value() + 1);
         }, -5},
        {"a payout raised", [&](CTransaction& tx) {
             // Here nothing is taken from elsewhere, so the outputs add up to one unit more than
             // they should.
             Output(tx, R()).set_value(Output(tx, R()).value() + 1);
         }, -6},
        {"more owners than one transaction may have", [&](CTransaction& tx) {
             // Adding as many owners as the bound allows to the two already there is sure to go
             // past it, whatever the value of the bound.
             for (size_t i = 0; i < kMaxContractTxOwners; ++i)
             {
                 tx.mutable_utxo()->add_owner(F());
             }
         }, -7},
        {"more spent outputs than one transaction may have", [&](CTransaction& tx) {
             // Repeats an output the input already names, so the ownership is in order and the
             // number of spent outputs is what goes past the bound.
             for (size_t i = 0; i < kMaxContractTxPrevOuts; ++i)
             {
                 *Input(tx, F()).add_prevout() = Input(tx, F()).prevout(0);
             }
         }, -7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each forgery changes a copy, so the cases do not build on one another.
        CTransaction forged = _received;
        c.forge(forged);
        EXPECT_EQ(ZorEvm::VerifyUtxo(F(), forged, _rebuilt, Now()), c.code);
    }
}

// Forgeries whose counts, ownership and totals all agree with the rebuild: each one
// moves value the run did not move.
TEST_F(VerifyUtxoTest, PayoutsInputsAndOwnersMustBeTheRuns)
{
    struct Case
    {
        const char* what;
        std::function<void(CTransaction&)> forge;
        int code;
    };
    const Case cases[] = {
        {"a third party's input added as an owner", [&](CTransaction& tx) {
             // Owner and input are added as a pair to keep their positions matched, and the output
             // named is really held by that owner. What gives it away is an owner the run does not
             // have.
             tx.mutable_utxo()->add_owner(Attacker());
             CTxInput* vin = tx.mutable_utxo()->add_vin();
             vin->add_prevout()->set_hash(PrevHash("x"));
             vin->set_contractaddr(Attacker());
         }, -8},
        {"the caller's costs paid with an output of the contract", [&](CTransaction& tx) {
             // All stored outputs are worth 5 coins, so exchanging one for another leaves the
             // totals as they were. The output is also held by one of the owners, just not by the
             // owner of this input.
             Input(tx, F()).mutable_prevout(0)->set_hash(Unspent(C(), {"c1", "c2"}));
         }, -9},
        {"the caller's input marked as the contract's, so nobody signs it", [&](CTransaction& tx) {
             // Changes no value at all: the inputs, outputs and totals are those of the received
             // transaction.
             Input(tx, F()).set_contractaddr(C());
         }, -9},
        {"one output spent twice", [&](CTransaction& tx) {
             *Input(tx, C()).add_prevout() = Input(tx, C()).prevout(0);
             // The contract's output is named twice and the caller's input gives up one. That is
             // still three times 5 coins on paper, while only two different outputs are spent.
             Input(tx, F()).mutable_prevout()->RemoveLast();
         }, -9},
        {"the contract's payout redirected", [&](CTransaction& tx) { Output(tx, R()).set_addr(Attacker()); }, -10},
        {"the tip redirected", [&](CTransaction& tx) { Output(tx, D()).set_addr(Attacker()); }, -10},
        {"part of the payout moved to another output to the contract", [&](CTransaction& tx) {
             // One unit moves between two addresses that the run does pay, so the set of receivers
             // is right and the amounts have to be compared one by one.
             Output(tx, R()).set_value(Output(tx, R()).value() - 1);
             Output(tx, C()).set_value(Output(tx, C()).value() + 1);
         }, -11},
        {"the tip cut into the payout", [&](CTransaction& tx) {
             // The receivers again match the run; the deployer gets one unit less and the receiver
             // one more.
             Output(tx, D()).set_value(Output(tx, D()).value() - 1);
             Output(tx, R()).set_value(Output(tx, R()).value() + 1);
         }, -11},
        {"the contract spending more so that the caller spends less", [&](CTransaction& tx) {
             // The contract now spends both its outputs and the caller one instead of two. Every
             // output is named by its true holder and the total is still 15 coins, so the sums
             // have to be compared per owner.
             Input(tx, C()).add_prevout()->set_hash(Unspent(C(), {"c1", "c2"}));
             Input(tx, F()).mutable_prevout()->RemoveLast();
         }, -12},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTransaction forged = _received;
        c.forge(forged);
        EXPECT_EQ(ZorEvm::VerifyUtxo(F(), forged, _rebuilt, Now()), c.code);
    }
}

// The part is rebuilt on the inputs the received transaction names, not chosen
// again: outputs stored since for its payers change nothing. Inputs its payers do not
// hold in the ledger, a payer without input, or inputs that cannot pay the run leave
// nothing to rebuild.
TEST_F(VerifyUtxoTest, TheRebuildTakesTheNamedInputs)
{
    // Resets the target first, so one variable can serve all the cases, and reads the ledger at
    // each call so that outputs stored in the meantime are taken into account.
    const auto rebuild = [this](const CTransaction& received, CTransaction& rebuilt) {
        rebuilt = Blank();
        return ZorEvm::RebuildCallOut(F(), D(), gca::kTxTypeCallContract, _transfers, kGas, kCoin, received, Now(),
                                      rebuilt);
    };
    // Adds outputs of one unit each for both payers. If the rebuild chose its inputs afresh, these
    // would be candidates and could change the inputs, and with them the change and the fee.
    for (const char* label : {"f4", "f5", "f6", "f7", "f8"}) StoreUtxo(F(), PrevHash(label), 1);
    for (const char* label : {"c3", "c4"}) StoreUtxo(C(), PrevHash(label), 1);
    CTransaction rebuilt;
    ASSERT_EQ(rebuild(_received, rebuilt), 0);
    // Equal outputs include the change and the fee, the two values that depend on which inputs
    // were used.
    EXPECT_EQ(OutputsOf(rebuilt), OutputsOf(_received));
    EXPECT_EQ(ZorEvm::VerifyUtxo(F(), _received, rebuilt, Now()), 0);

    struct Case
    {
        const char* what;
        std::function<void(CTransaction&)> forge;
        int code;
    };
    const Case cases[] = {
        {"an input no payer holds", [&](CTransaction& tx) {
             Input(tx, F()).mutable_prevout(0)->set_hash(PrevHash("nobody's"));
         }, ZorEvm::kRebuildNotHeld},
        {"the caller's input spending the contract's output", [&](CTransaction& tx) {
             // The output exists and belongs to an owner of this transaction, but not to the owner
             // of this input; the rebuild looks holdings up payer by payer.
             Input(tx, F()).mutable_prevout(0)->set_hash(PrevHash("c1"));
         }, ZorEvm::kRebuildNotHeld},
        {"the contract without input", [&](CTransaction& tx) {
             const int k = InputOf(tx, C());
             // Owner and input are removed at the same position, found once beforehand. Removing
             // just one of them would pair the remaining owner with the wrong input.
             tx.mutable_utxo()->mutable_owner()->DeleteSubrange(k, 1);
             tx.mutable_utxo()->mutable_vin()->DeleteSubrange(k, 1);
         }, ZorEvm::kRebuildPayerWithoutInput},
        {"the caller's inputs short of its payments", [&](CTransaction& tx) {
             // Leaves the caller with 5 coins against the 7 it owes before gas and fee. The code
             // is the one the builder gives when a payer's outputs do not cover its payments.
             Input(tx, F()).mutable_prevout()->RemoveLast();
         }, -14},
        {"more spent outputs than one transaction may have", [&](CTransaction& tx) {
             // As many again as the bound allows, on top of the outputs already named, so the
             // bound is passed whatever its value.
             for (size_t i = 0; i < kMaxContractTxPrevOuts; ++i)
             {
                 *Input(tx, F()).add_prevout() = Input(tx, F()).prevout(0);
             }
         }, ZorEvm::kRebuildPastBounds},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTransaction forged = _received;
        c.forge(forged);
        EXPECT_EQ(rebuild(forged, rebuilt), c.code);
    }
}

TEST_F(VerifyUtxoTest, OwnershipIsCheckedAgainstTheStore)
{
    // The inputs of the rebuild carry different marks from those of the received transaction, but
    // name outputs that the owners hold.
    EXPECT_TRUE(CheckUtxoOwnership(_rebuilt, Now()));
    CTransaction spendsNothingHeld = _received;
    // The first caller output is placed in the contract's input. This check accepts it, so
    // matching an output to its own payer is left to the stricter comparisons with the rebuild.
    Input(spendsNothingHeld, C()).mutable_prevout(0)->set_hash(PrevHash("f1"));
    EXPECT_TRUE(CheckUtxoOwnership(spendsNothingHeld, Now()));  // held by an owner, if not by this one
    // The output is in the store, but its holder is not among the owners of this transaction, and
    // that is enough to fail the check.
    Input(spendsNothingHeld, C()).mutable_prevout(0)->set_hash(PrevHash("x"));
    EXPECT_FALSE(CheckUtxoOwnership(spendsNothingHeld, Now()));
}
