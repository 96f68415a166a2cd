// A scratch chain holding the Token and this node's funded account, with signed
// Token deploys and calls made by the node's own builders for a contract group's
// runs on one batch cache.
#ifndef ZOR_TESTS_EVM_HOST_CONTRACT_GROUP_FIXTURE_H
#define ZOR_TESTS_EVM_HOST_CONTRACT_GROUP_FIXTURE_H

#include <future>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/block_create.h"
#include "ca/transaction_cache.h"
#include "contract_builder_fixture.h"
#include "mpt/contract_data_cache.h"

namespace evmtest
{
inline constexpr uint64_t kHeight = 4;
// The source block of the builder fixture: the previous block of the first test block.
inline const std::string kSourceBlock = Getsha256hash("source block");
inline constexpr uint64_t kSourceHeight = 3;

inline std::string Word(const std::string& hex)
{
    return std::string(64 - hex.size(), '0') + hex;
}
inline std::string TransferInput(const std::string& toHex, const std::string& amountHex)
{
    return "a9059cbb" + Word(toHex) + Word(amountHex);
}
inline std::string BalanceOfInput(const std::string& whoHex)
{
    return "70a08231" + Word(whoHex);
}

// The transaction with its TxInfo changed by `edit` (the signature covers the input
// only, so the sender stays derivable).
template <typename Edit>
CTransaction WithTxInfo(CTransaction tx, Edit edit)
{
    nlohmann::json data = nlohmann::json::parse(tx.data());
    edit(data["TxInfo"]);
    tx.set_data(data.dump());
    return tx;
}

class ContractGroupTest : public ContractBuilderManagedTest
{
protected:
    void SetUp() override
    {
        ContractBuilderManagedTest::SetUp();
        StoreToken(Me(), _contract);
        DBReader reader;
        ASSERT_EQ(reader.GetLatestUtxoByContractAddr(_contract, _h0), DB_SUCCESS);
    }

    // A signed call of the Token (or `contract`) by `from` (empty: this node's
    // account) tipping its deployer 0b0b `tip`, its declared contracts kept. The
    // builders' hold on the account's outputs is dropped, so that the next
    // transaction of the group can be made.
    CTransaction SignedCall(const std::string& input, const std::string& from = "", uint64_t tip = 0,
                            const std::string& contract = "")
    {
        const std::string sender = from.empty() ? Me() : from;
        TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
        Vrf vrf;
        std::vector<std::string> touched;
        CTransaction tx;
        EXPECT_EQ(TxHelper::CreateEvmCallContractTransaction(sender, Addr("0b0b"), input, "call", kHeight, tx, agent,
                                                             vrf, tip, 0, touched,
                                                             contract.empty() ? _contract : contract, false, false),
                  0);
        EXPECT_FALSE(tx.hash().empty());
        _pending->Release(tx);
        _declared[tx.hash()] = std::set<std::string>(touched.begin(), touched.end());
        return tx;
    }

    // A signed deploy of the Token (or `init`) to `to` by `from` (empty: this node's
    // account); the builders' holds (address, outputs) are dropped as above.
    CTransaction SignedDeploy(const std::string& to, const std::string& init = "", const std::string& from = "")
    {
        const std::string sender = from.empty() ? Me() : from;
        TxHelper::vrfAgentType agent = TxHelper::vrfAgentType::Default;
        Vrf vrf;
        std::vector<std::string> touched;
        std::string code = init.empty() ? _deployCode : init;
        CTransaction tx;
        EXPECT_EQ(TxHelper::CreateEvmDeployContractTransaction(kHeight, tx, touched, agent, vrf, code, sender, to, "d",
                                                               false, false),
                  0);
        MagicSingleton<PendingDeploys>::GetInstance()->Release(sender, to);
        _pending->Release(tx);
        _declared[tx.hash()] = std::set<std::string>(touched.begin(), touched.end());
        return tx;
    }

    // The packager's block over the run transactions at height `below` + 1, on the
    // block `prevHash` as the agreed pre-hash.
    CBlock PackagerBlock(const std::vector<CTransaction>& txs, uint64_t below, const std::string& prevHash)
    {
        std::promise<std::pair<std::string, uint16_t>> seek;
        seek.set_value({prevHash, 3});
        const auto agreed = seek.get_future().share();
        BlockCreateView view;
        view.now = [this] { return _now + 2 * kSecondUs; };
        view.prehash = [agreed](uint64_t) { return agreed; };
        view.stored = [](const std::string&) { return true; };
        view.contractRecord = [this](const std::string& h, nlohmann::json& r) {
            return _cache.GetContractInfoCache(h, r);
        };
        view.declaredContracts = [this](const std::string& h, std::set<std::string>& c) {
            return _cache.GetDirtyContractMap(h, c);
        };
        CBlock block;
        EXPECT_EQ(CreateBlock(std::list<CTransaction>(txs.begin(), txs.end()), below, block, view), 0);
        return block;
    }

    // Accounts of this node; each transaction of a block needs a sender of its own.
    std::string Other(size_t i) const { return _signers.Node(i); }

    // A stored transfer paying `owner` 10 coins, as saving its block would leave it
    // (the transaction record too: deletion, and a ledger below a block that spends
    // it, read it to give the output back).
    std::string Coin(const std::string& owner)
    {
        txtest::TxDraft d = txtest::TransferDraft(Me(), Me(), Me());
        d.inputs[0].prevOuts = {{txtest::PrevHash("coin " + std::to_string(_coins++)), 0}};
        d.vouts = {{owner, 10 * txtest::kCoin}};
        const CTransaction tx = txtest::Finish(d);
        DBReadWriter w("coin");
        int64_t balance = 0;
        w.GetBalanceByAddress(owner, balance);
        EXPECT_EQ(w.SetUtxoHashsByAddress(owner, tx.hash()), DB_SUCCESS);
        EXPECT_EQ(w.SetUtxoValueByUtxoHashs(tx.hash(), owner, std::to_string(10 * txtest::kCoin)), DB_SUCCESS);
        EXPECT_EQ(w.SetBalanceByAddress(owner, balance + 10 * txtest::kCoin), DB_SUCCESS);
        EXPECT_EQ(w.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
        EXPECT_EQ(w.TransactionCommit(), 0);
        return tx.hash();
    }

    // Records the declared contracts as the pipeline does before the runs.
    void Declare(const CTransaction& tx)
    {
        _cache.SetDirtyContractMap(tx.hash(), _declared.at(tx.hash()));
    }

    bool Cached(const std::string& hash, nlohmann::json& record)
    {
        return _cache.GetContractInfoCache(hash, record) == 0;
    }

    // The Token's balance of `whoHex` with the given records' storage applied in order.
    std::string BalanceAfter(const std::vector<nlohmann::json>& records, const std::string& whoHex)
    {
        ContractDataCache batch;
        for (const nlohmann::json& r : records) batch.set(r.at("storage"));
        EvmHost host(&batch);
        EXPECT_EQ(evm_utils::GetContractCode(_contract, host.code), 0);
        zvm::Message m;
        uint64_t amount = 0;
        EXPECT_EQ(ZorEvm::CallContract(Me(), BalanceOfInput(whoHex), host, amount, _contract, m, 1, 1, 5), 0);
        return host.output;
    }

    TransactionCache _cache{TxCacheServices{}, TransactionCache::kMaxPendingTxs,
                            ContractPipelineServices::Default()};
    std::map<std::string, std::set<std::string>> _declared;
    int _coins = 0;
    std::string _h0;  // the Token's stored latest transaction
};

}  // namespace evmtest

#endif
