// The ledger a contract run is judged on: the chain as it stood at a height, made
// from a store that holds blocks above it; and the gas and balances a run reads from
// it, whatever was stored since.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ca/evm/evm_runner.h"
#include "ca/evm/hex.h"
#include "ca/ledger_at_height.h"
#include "db/key_schema.h"
#include "evm_store_fixture.h"

using namespace evmtest;
using Utxos = std::map<std::string, uint64_t>;

namespace
{
LedgerAtHeight Loaded(uint64_t height)
{
    LedgerAtHeight ledger(height);
    EXPECT_EQ(ledger.Load(), 0) << height;
    return ledger;
}

Utxos UtxosAt(uint64_t height, const std::string& address)
{
    Utxos utxos;
    EXPECT_EQ(Loaded(height).Utxos(address, utxos), 0);
    return utxos;
}
}  // namespace

class EvmEnvLedgerAtHeight : public EvmStoreTest
{
protected:
    // Stores `tx` and spends its output of `owner` in a block of its own at
    // `height`, paying `owner` `change` back, as saving would leave it.
    CTransaction SpendAt(uint64_t height, const CTransaction& funding, const std::string& owner, int64_t change)
    {
        {
            DBReadWriter w("ledger spend");
            EXPECT_EQ(w.SetTransactionByHash(funding.hash(), funding.SerializeAsString()), DB_SUCCESS);
            EXPECT_EQ(w.RemoveUtxoHashsByAddress(owner, funding.hash()), DB_SUCCESS);
            EXPECT_EQ(w.RemoveUtxoValueByUtxoHashs(funding.hash(), owner, ""), DB_SUCCESS);
            EXPECT_EQ(w.TransactionCommit(), 0);
        }
        // The spender: a transfer signed by `owner` (node 0 of the fixtures) naming
        // the funding output, in its block.
        txtest::TxDraft d = txtest::TransferDraft(owner, owner, owner);
        d.inputs[0].prevOuts = {{funding.hash(), 0}};
        d.vouts = {{owner, change}};
        const CTransaction spender = txtest::Finish(d);
        Credit(spender);
        StoreInBlock(height, spender);
        return spender;
    }
};

// Outputs made above the height are not in its ledger; outputs spent above it are,
// with their transaction's value; the store's top and above read as the store.
TEST_F(EvmEnvLedgerAtHeight, BlocksAboveTheHeightAreUndone)
{
    const std::string a = _accounts.Node(0), b = Addr("0b0b");
    const CTransaction funding = Payment({{a, 5000}});
    Credit(funding);                                         // below: the store's top is 3
    const CTransaction spender = SpendAt(4, funding, a, 2000);  // spends it at 4
    const CTransaction paid = FundAt(5, {{a, 1}, {b, 3}});     // pays a and b at 5

    struct Case
    {
        uint64_t height;
        std::string address;
        Utxos want;
    };
    const Case cases[] = {
        {3, a, {{funding.hash(), 5000}}},
        {3, b, {}},
        {4, a, {{spender.hash(), 2000}}},
        {4, b, {}},
        {5, a, {{spender.hash(), 2000}, {paid.hash(), 1}}},
        {5, b, {{paid.hash(), 3}}},
        {900, a, {{spender.hash(), 2000}, {paid.hash(), 1}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.height) + " " + c.address);
        EXPECT_EQ(UtxosAt(c.height, c.address), c.want);
        uint64_t sum = 0;
        for (const auto& [hash, value] : c.want) sum += value;
        uint64_t balance = 1;
        EXPECT_EQ(Loaded(c.height).Balance(c.address, balance), 0);
        EXPECT_EQ(balance, sum);
    }
}

// A deployer's contracts whose deploy lies above the height are not counted; a
// ledger deeper below the top than the bound is not made.
TEST_F(EvmEnvLedgerAtHeight, DeploysAboveAreNotCountedAndDepthIsBounded)
{
    const std::string deployer = _accounts.Node(0);
    const CTransaction above = FundAt(6, {{Addr("0c0c"), 1}});
    {
        DBReadWriter w("ledger deploys");
        ASSERT_EQ(w.SetContractAddrByDeployerAddr(deployer, Addr("c001")), DB_SUCCESS);
        ASSERT_EQ(w.SetContractAddrByDeployerAddr(deployer, Addr("c002")), DB_SUCCESS);
        ASSERT_EQ(w.SetContractDeployUtxoByContractAddr(Addr("c001"), Getsha256hash("an old deploy")), DB_SUCCESS);
        ASSERT_EQ(w.SetContractDeployUtxoByContractAddr(Addr("c002"), above.hash()), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    EXPECT_EQ(Loaded(5).DeployedCount(deployer), 1);
    EXPECT_EQ(Loaded(6).DeployedCount(deployer), 2);
    EXPECT_EQ(Loaded(5).DeployedCount(Addr("0d0d")), 0);

    _store.SetTop(6 + LedgerAtHeight::kMaxUndoHeights);
    LedgerAtHeight atBound(6);
    EXPECT_EQ(atBound.Load(), 0);
    LedgerAtHeight deeper(5);
    EXPECT_EQ(deeper.Load(), LedgerAtHeight::kTooDeep);
}

// The GAS a run is given is its sender's balance in the ledger below the block: a
// payment stored after that height moves it only for a ledger that holds it.
TEST_F(EvmEnvLedgerAtHeight, APaymentStoredSinceDoesNotChangeTheGasARunSees)
{
    const std::string poor = Addr("0b0b"), contract = Addr("c0de");
    Fund({{poor, 50000000}});  // half the run limit: the balance is the gas
    const std::string code = "5a5f5260205ff3";  // returns GAS
    StoreContract(contract, code, nullptr);
    const auto gasSeen = [&](const LedgerAtHeight* ledger) {
        EvmHost host;
        host.ledger = ledger;
        host.code = *zvm::FromHex(code);
        zvm::Message m;
        uint64_t amount = 0;
        EXPECT_EQ(ZorEvm::CallContract(poor, "00", host, amount, contract, m, 1, 1, 4), 0);
        return host.output;
    };
    const LedgerAtHeight before = Loaded(3);
    const std::string seen = gasSeen(&before);
    EXPECT_EQ(seen, zvm::Hex(evm_utils::Uint32ToEvmcUint256be(50000000 - 2)));

    FundAt(4, {{poor, 1}});  // one more unit, in a block the run's block builds beside
    const LedgerAtHeight below = Loaded(3);
    EXPECT_EQ(gasSeen(&below), seen);
    const LedgerAtHeight holding = Loaded(4);
    EXPECT_EQ(gasSeen(&holding), zvm::Hex(evm_utils::Uint32ToEvmcUint256be(50000000 - 1)));
}
