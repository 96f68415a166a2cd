#ifndef ZOR_TESTS_EVM_HOST_CONTRACT_BUILDER_FIXTURE_H
#define ZOR_TESTS_EVM_HOST_CONTRACT_BUILDER_FIXTURE_H

// The contract builders on a scratch chain: the Token of the shared scenarios, this
// node's account funded, the builders' clock in the test's hand. The scratch chain has
// no block to choose a distribution manager from, so a run that succeeds ends at the
// output filler's manager choice (-201), after the filler has written the TxInfo; the
// managed fixture adds the data source so that the builders finish.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/contract_transaction_processor.h"
#include "ca/double_spend_cache.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/pending_deploys.h"
#include "ca/rpc_error.h"
#include "ca/txhelper.h"
#include "evm_store_fixture.h"
#include "utils/magic_singleton.h"

namespace evmtest
{
inline nlohmann::json TxInfoOf(const CTransaction& tx)
{
    if (tx.data().empty()) return nullptr;
    return nlohmann::json::parse(tx.data()).at("TxInfo");
}

// The filler's manager choice failed after the run: the transaction was built up to there.
inline constexpr int kNoManager = -201 - 1000 - 10000;
inline constexpr uint64_t kSecondUs = 1000000;

class ContractBuilderTest : public EvmStoreTest
{
protected:
    void SetUp() override
    {
        EvmStoreTest::SetUp();
        TxHelper::contractClock = [this] { return _now; };
        RpcErrorClear();
        const nlohmann::json steps = ReadShared("contracts/cases.json").at(0).at("steps");
        _deployCode = steps.at(0).at("code").get<std::string>();
        _transferInput = NoPrefix(steps.at(1).at("data").get<std::string>());
        _balanceOfInput = NoPrefix(steps.at(2).at("data").get<std::string>());
        Fund({{Me(), 10 * txtest::kCoin}, {Addr("0a11ce"), 10 * txtest::kCoin}});
    }
    void TearDown() override
    {
        TxHelper::contractClock = nullptr;
        MagicSingleton<PendingDeploys>::DesInstance();
        MagicSingleton<TransactionProcessor>::DesInstance();
    }

    std::string Me() const { return _accounts.Node(0); }  // an account of this node

    // Stores the Token deployed by `deployer` at `contract`.
    void StoreToken(const std::string& deployer, const std::string& contract)
    {
        EvmHost host;
        host.code = evm_utils::StringTobytes(_deployCode);
        zvm::Message m;
        ASSERT_EQ(ZorEvm::DeployContract(deployer, host, m, contract, 1, 1, 1), 0);
        Persist(host, {{contract, host.output}});
    }

    int Call(const std::string& from, const std::string& deployer, const std::string& input, uint64_t tip,
             CTransaction& tx, bool isUnsigned)
    {
        TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
        Vrf vrf;
        std::vector<std::string> touched;
        return TxHelper::CreateEvmCallContractTransaction(from, deployer, input, "call", 4, tx, agent, vrf, tip, 0,
                                                          touched, _contract, false, isUnsigned);
    }

    uint64_t _now = txtest::kTxTime;  // second 0 of a cycle
    std::string _deployCode;
    std::string _transferInput;   // the deployer passes on some of its tokens
    std::string _balanceOfInput;  // anyone reads a balance
    const std::string _contract = Addr("c0de01");
};

// A chain with the data source of the transactions' unit of time (a block more than
// 10 s older whose first transaction carries 13 verify-signatures), so that the
// filler names a distribution manager and the builders finish.
class ContractBuilderManagedTest : public ContractBuilderTest
{
protected:
    void SetUp() override
    {
        ContractBuilderTest::SetUp();
        CBlock source;
        source.set_height(3);
        source.set_time(txtest::kTxTime - 10000001);
        source.set_hash(Getsha256hash("source block"));
        CTransaction* first = source.add_txs();
        first->set_hash(Getsha256hash("source tx"));
        for (size_t i = 0; i < 13; ++i)
        {
            first->add_verifysign()->set_pub(txtest::DevAccountsHeld::Pub(_signers.Node(i)));
        }
        DBReadWriter w("builder source block");
        ASSERT_EQ(w.SetBlockByBlockHash(source.hash(), source.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHashByBlockHeight(3, source.hash(), true), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHeightByBlockHash(source.hash(), 3), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
        MagicSingleton<DoubleSpendCache>::DesInstance();
        _pending = MagicSingleton<DoubleSpendCache>::GetInstance();
    }
    void TearDown() override
    {
        _pending->StopTimer();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        ContractBuilderTest::TearDown();
    }

    // The hash a signed transaction must carry: that of its record without it.
    static std::string HashWithout(CTransaction tx)
    {
        tx.clear_hash();
        return Getsha256hash(tx.SerializeAsString());
    }

    txtest::DevAccountsHeld _signers{13};  // this node holds the signers' accounts too
    std::shared_ptr<DoubleSpendCache> _pending;
};

}  // namespace evmtest

#endif
