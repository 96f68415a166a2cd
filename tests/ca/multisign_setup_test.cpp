// A multi-signature set-up can make only its own key's address multi-sign: a
// stranger's set-up naming another's address is refused by the intake and by
// saving, and the address's owner keeps spending with its own signature alone.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/algorithm_ledger.h"
#include "ca/transaction.h"
#include "ca/tx_intake.h"
#include "ca/tx_ledger_records.h"

using namespace savetest;
using txtest::kCoin;
namespace gca = global::ca;

namespace
{
// Sets the last output (the change) so that the outputs and the gas burn spend
// exactly the stored value of the inputs.
CTransaction Balanced(txtest::TxDraft d)
{
    DBReader reader;
    uint64_t in = 0;
    for (const auto& input : d.inputs)
    {
        for (const auto& [hash, n] : input.prevOuts)
        {
            std::string text;
            uint64_t value = 0;
            EXPECT_EQ(reader.GetUtxoValueByUtxoHashs(hash, input.owner, text), DB_SUCCESS);
            EXPECT_TRUE(ParseUtxoValue(text, value)) << text;
            in += value;
        }
    }
    const CTransaction draft = txtest::Finish(d, false);
    const int64_t gas = draft.utxo().vout(draft.utxo().vout_size() - 1).value();
    int64_t paid = 0;
    for (size_t i = 0; i + 1 < d.vouts.size(); ++i)
    {
        paid += d.vouts[i].second;
    }
    d.vouts.back().second = static_cast<int64_t>(in) - paid - gas;
    return txtest::Finish(d, false);
}
}  // namespace

class MultiSignSetup : public ::testing::Test
{
protected:
    SaveChain _chain;
    std::vector<CTransaction> _pooled;

    std::string A() const { return _chain.Accounts().Node(0); }  // the stranger
    std::string B() const { return _chain.Accounts().Node(1); }  // the address's owner
    std::string Inv(size_t i) const { return _chain.Accounts().Investor(i); }
    std::string Self() const { return _chain.Accounts().Genesis(); }  // the node's default account

    // The node's own intake: its rules, store, account and signature; only the
    // network-facing parts (issuing-node proof, node qualification, the pool) are
    // replaced.
    IntakeServices Services()
    {
        IntakeServices s = IntakeServices::Default();
        s.now = [] { return txtest::kTxTime + 1000000; };
        s.startIdentity = [](uint64_t, uint64_t) { return TxHelper::vrfAgentType::Default; };
        s.qualify = [](const std::string&) { return 0; };
        s.seekPreHash = [](uint64_t) {};
        s.park = [](uint64_t, const TxMsgReq&) { return 0; };
        s.addToPool = [this](const CTransaction& tx, const std::shared_ptr<TxMsgReq>&) {
            _pooled.push_back(tx);
            return 0;
        };
        return s;
    }

    int Intake(const CTransaction& tx)
    {
        auto msg = std::make_shared<TxMsgReq>();
        msg->set_version(kNodeVersion);
        msg->mutable_txmsginfo()->set_type(0);
        msg->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        msg->mutable_txmsginfo()->set_nodeheight(_chain.Tip().height());
        uint64_t utxoHeight = 0;
        EXPECT_EQ(TxHelper::GetTxUtxoHeight(tx, utxoHeight), 0);
        msg->mutable_txmsginfo()->set_txutxoheight(utxoHeight);
        CTransaction out;
        return DoHandleTx(msg, out, Services());
    }

    // A set-up paid by `from` naming `key`'s public key and paying `output0` first.
    CTransaction SetUp(const std::string& from, const std::string& key, const std::string& output0,
                       const std::string& consentBy)
    {
        txtest::TxDraft d = txtest::MultiSignDraft(from, key, {Inv(2), Inv(3)}, 2);
        d.identity = Self();
        d.inputs = _chain.Spending(from, gca::kTxTypeDeclaration).inputs;
        d.vouts = {{output0, 1 * kCoin}, {from, 0}};
        d.setupKey = consentBy;
        return Balanced(d);
    }

    CTransaction TransferOfB()
    {
        txtest::TxDraft d = _chain.Spending(B(), gca::kTxTypeTx);
        d.identity = Self();
        d.vouts = {{Inv(0), 5 * kCoin}, {B(), 0}};
        return Balanced(d);
    }

    bool Registered(const std::string& addr)
    {
        DBReader reader;
        std::vector<std::string> list;
        reader.GetMutliSignAddress(list);
        return std::find(list.begin(), list.end(), addr) != list.end();
    }

    uint64_t Height() const { return _chain.Tip().height() + 1; }
};

TEST_F(MultiSignSetup, StrangersSetUpIsRefusedAndTheOwnerStillSpends)
{
    const int memShift = kIntakeVerifyShift + kIntakeMemRuleShift;
    // A pays B's address first under its own key, which it can sign for: saving
    // would have registered B.
    const CTransaction ownKey = SetUp(A(), A(), B(), A());
    EXPECT_EQ(Intake(ownKey), memShift - 20);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(ownKey), -20);
    // A names B's key: only B could sign the consent, A's signature is not it.
    const CTransaction bKey = SetUp(A(), B(), B(), A());
    EXPECT_EQ(Intake(bKey), memShift - 78);
    EXPECT_EQ(Intake(SetUp(A(), B(), B(), "")), memShift - 78);
    EXPECT_TRUE(_pooled.empty());

    // A block that carries the first set-up all the same is not saved.
    const Dump before = _chain.DumpAll();
    EXPECT_EQ(_chain.Save(_chain.MakeBlock({ownKey})), -24);
    EXPECT_EQ(DescribeDifference(_chain.DumpAll(), before), "");
    EXPECT_FALSE(Registered(B()));

    // B's transfer with B's signature alone passes the ledger rules and the intake.
    const CTransaction pay = TransferOfB();
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(pay, Height(), false, true), 0);
    EXPECT_EQ(Intake(pay), 0);
    ASSERT_EQ(_pooled.size(), 1u);
    EXPECT_EQ(_pooled[0].hash(), pay.hash());
}

TEST_F(MultiSignSetup, TheKeysHolderMakesItsAddressMultiSign)
{
    const CTransaction setup = SetUp(A(), B(), B(), B());
    EXPECT_EQ(Intake(setup), 0);
    ASSERT_EQ(_chain.Save(_chain.MakeBlock({setup})), 0);
    EXPECT_TRUE(Registered(B()));
    EXPECT_FALSE(Registered(A()));
    // From now on B spends with its co-signers only: one signature has none of them.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(TransferOfB(), Height(), false, true),
              -12 + ca_algorithm::kMultiSignCosignerShift);
}
