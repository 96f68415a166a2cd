// The packager's pipeline of one time bucket over signed Token transactions with the
// real group runs on a scratch chain: verification stays the fake node's (it pools
// what passes), the block is made by CreateBlock from the cache's records.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <future>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ca/contract_pipeline_fixture.h"
#include "ca/algorithm_contract_block.h"
#include "ca/block_create.h"
#include "ca/evm/contract_registry.h"
#include "contract_group_fixture.h"

using namespace evmtest;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

class ContractPipelineRunTest : public ContractGroupTest
{
protected:
    void SetUp() override
    {
        ContractGroupTest::SetUp();
        // Senders besides this node's account: two transactions of one account would
        // spend the same outputs and the contract list takes only one of them.
        Fund({{Other(1), 10 * txtest::kCoin}, {Other(2), 10 * txtest::kCoin}});
        _node.top = kHeight;
        std::promise<std::pair<std::string, uint16_t>> seek;
        seek.set_value({std::string(64, 'b'), 3});
        const auto prev = seek.get_future().share();
        _node.build = [this, prev](TransactionCache& cache, const std::list<CTransaction>& txs, uint64_t height) {
            BlockCreateView view;
            view.now = [] { return txtest::kTxTime + 2 * kSecondUs; };
            view.prehash = [prev](uint64_t) { return prev; };
            view.stored = [](const std::string&) { return true; };
            view.contractRecord = [&cache](const std::string& h, Json& r) { return cache.GetContractInfoCache(h, r); };
            view.declaredContracts = [&cache](const std::string& h, std::set<std::string>& c) {
                return cache.GetDirtyContractMap(h, c);
            };
            _blocks.emplace_back();
            return CreateBlock(txs, height, _blocks.back(), view);
        };
        _pipeline = std::make_unique<TransactionCache>(TxCacheServices{}, TransactionCache::kMaxPendingTxs,
                                                       RealRuns());
    }
    void TearDown() override
    {
        _pipeline.reset();
        ContractGroupTest::TearDown();
    }

    // An account of this node other than Me(); funded for 1 and 2.
    std::string Other(size_t i) const { return _signers.Node(i); }

    // The fake node's services with the cache's own group runs, their members recorded.
    ContractPipelineServices RealRuns()
    {
        ContractPipelineServices s = _node.Services();
        s.execute = [this](TransactionCache& cache, const pipetest::Group& group, uint64_t height) {
            {
                std::lock_guard<std::mutex> lock(_node.mutex);
                Strings members;
                for (const auto& [hash, tx] : group) members.push_back(hash);
                _node.runs.emplace_back(members, height);
            }
            return ContractPipelineServices::Default().execute(cache, group, height);
        };
        return s;
    }
    // The address as call data takes it: no prefix, lower case.
    static std::string Hex(std::string address)
    {
        if (address.rfind("0x", 0) == 0) address.erase(0, 2);
        std::transform(address.begin(), address.end(), address.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return address;
    }

    // The manager's request for `tx`, declaring `declared` (default: what its builder
    // touched).
    TxMsgReq Req(const CTransaction& tx, const std::set<std::string>* declared = nullptr)
    {
        TxMsgReq req;
        req.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        req.mutable_txmsginfo()->set_nodeheight(kHeight);
        for (const auto& c : declared != nullptr ? *declared : _declared.at(tx.hash()))
        {
            req.mutable_txmsginfo()->add_contractstoragelist(c);
        }
        return req;
    }

    // The only block built, its data parsed.
    Json OnlyBlockData()
    {
        EXPECT_EQ(_blocks.size(), 1u);
        if (_blocks.size() != 1) return Json::object();
        EXPECT_EQ(_blocks[0].height(), kHeight + 1);
        // A refused creation leaves no data.
        const Json data = Json::parse(_blocks[0].data(), nullptr, false);
        EXPECT_TRUE(data.is_object()) << _blocks[0].data();
        return data.is_object() ? data : Json::object();
    }
    Strings BlockTxs()
    {
        Strings out;
        for (const auto& block : _blocks)
            for (const auto& tx : block.txs()) out.push_back(tx.hash());
        std::sort(out.begin(), out.end());
        return out;
    }
    static Strings Sorted(Strings s)
    {
        std::sort(s.begin(), s.end());
        return s;
    }

    pipetest::FakeNode _node;
    std::vector<CBlock> _blocks;
    std::unique_ptr<TransactionCache> _pipeline;
};

// Three calls of the Token in one group, the middle one in hash order failing
// verification: the first and the last run again on their own, and the last one's
// record names the first as the Token's previous transaction, not the dropped one.
TEST_F(ContractPipelineRunTest, AMemberFailingVerificationLeavesTheReRunsRecordsInTheBlock)
{
    // The others hold no tokens: their transfers of none write the Token all the same.
    std::vector<CTransaction> txs{SignedCall(TransferInput("0b0b", "fa")),
                                  SignedCall(TransferInput("0c0c", "0"), Other(1)),
                                  SignedCall(TransferInput("0d0d", "0"), Other(2))};
    std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) { return a.hash() < b.hash(); });
    const std::string first = txs[0].hash(), dropped = txs[1].hash(), last = txs[2].hash();
    _node.verifyFails = {{dropped, -12}};

    EXPECT_EQ(_pipeline->DealContractTransaction({Req(txs[0]), Req(txs[1]), Req(txs[2])}), 0);

    const auto runs = _node.RunMembers();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), Sorted({first, dropped, last})), 1);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), Sorted({first, last})), 1);
    EXPECT_EQ(BlockTxs(), Sorted({first, last}));
    const Json data = OnlyBlockData();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_FALSE(data.contains(dropped));
    EXPECT_EQ(data.at(first).at("preHash"), Json({{_contract, _h0}}));
    EXPECT_EQ(data.at(last).at("preHash"), Json({{_contract, first}}));
    EXPECT_EQ(_pipeline->ContractPendingSize(), 0u);
}

// A group member whose real run fails keeps the whole group out of the block; an
// independent deploy of the same bucket gets in.
TEST_F(ContractPipelineRunTest, AMemberWhoseRunFailsKeepsItsGroupOutAndTheIndependentIn)
{
    const std::string other = Addr("0d0d");
    struct Case
    {
        const char* name;
        std::string input;      // the second member's call data at the packager (empty: as built)
        bool declaresTheToken;  // the second member declares the Token (else only `other`)
    };
    const Case cases[] = {
        // An unknown selector: the builder would not have made it, so it is changed after.
        {"the call reverts", "deadbeef", true},
        {"the call touches the undeclared Token", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        _blocks.clear();
        _now += kSecondUs;
        const CTransaction transfer = SignedCall(TransferInput("0b0b", "fa"));
        const CTransaction built = SignedCall(TransferInput("0c0c", "0"), Other(1));
        const CTransaction failing =
            c.input.empty() ? built : WithTxInfo(built, [&c](Json& info) { info["input"] = c.input; });
        const std::optional<std::string> next = ZorEvm::GetLatestContractAddress(Other(2));
        ASSERT_TRUE(next.has_value());
        const CTransaction deploy = SignedDeploy(*next, "", Other(2));
        // The transfer declares `other` too, so that the two meet in one group either way.
        std::set<std::string> transferDeclared = _declared.at(transfer.hash());
        transferDeclared.insert(other);
        const std::set<std::string> failingDeclared =
            c.declaresTheToken ? _declared.at(failing.hash()) : std::set<std::string>{other};
        ASSERT_EQ(_declared.at(deploy.hash()).count(_contract), 0u);

        EXPECT_EQ(_pipeline->DealContractTransaction(
                      {Req(transfer, &transferDeclared), Req(failing, &failingDeclared), Req(deploy)}),
                  0);

        const auto runs = _node.RunMembers();
        EXPECT_EQ(std::count(runs.begin(), runs.end(), Sorted({transfer.hash(), failing.hash()})), 1);
        EXPECT_EQ(BlockTxs(), Strings{deploy.hash()});
        const Json data = OnlyBlockData();
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data.at(deploy.hash()).at("preHash"), Json::object());
        EXPECT_EQ(_pipeline->ContractPendingSize(), 0u);
        _node.runs.clear();
    }
}

// This node's account pays another account, which passes some on in a later call of
// the same group: the second run spends what only the first gave (on the stored
// chain it holds nothing and would revert), names the first as the Token's previous
// transaction, and the block's records chain h0 -> first -> second.
TEST_F(ContractPipelineRunTest, TwoCallsOfOneContractChainThroughThePipeline)
{
    const std::string payee = Hex(Other(1));
    const CTransaction pay = SignedCall(TransferInput(payee, "fa"));
    CTransaction passOn;
    // The group runs in hash order: the passing on must come second.
    do
    {
        _now += kSecondUs;
        // Built as a transfer of nothing: the builder runs it on the stored chain.
        passOn = WithTxInfo(SignedCall(TransferInput("0c0c", "0"), Other(1)),
                            [](Json& info) { info["input"] = TransferInput("0c0c", "0a"); });
        // Its run here writes two balances that one of nothing left alone: more than
        // twice the builder's gas, which it pays out of its change as its run's part.
        CTxUtxo* utxo = passOn.mutable_utxo();
        CTxOutput* gas = utxo->mutable_vout(0);
        CTxOutput* change = utxo->mutable_vout(utxo->vout_size() - 2);
        const int64_t more = 3 * gas->value();
        gas->set_value(gas->value() + more);
        change->set_value(change->value() - more);
    } while (passOn.hash() < pay.hash());

    EXPECT_EQ(_pipeline->DealContractTransaction({Req(passOn), Req(pay)}), 0);

    EXPECT_EQ(BlockTxs(), Sorted({pay.hash(), passOn.hash()}));
    const Json data = OnlyBlockData();
    ASSERT_EQ(data.size(), 2u);
    const Json& r1 = data.at(pay.hash());
    const Json& r2 = data.at(passOn.hash());
    EXPECT_EQ(r1.at("preHash"), Json({{_contract, _h0}}));
    EXPECT_EQ(r2.at("preHash"), Json({{_contract, pay.hash()}}));
    EXPECT_EQ(r1.at("output"), Word("1"));
    EXPECT_EQ(r2.at("output"), Word("1"));
    EXPECT_EQ(BalanceAfter({r1, r2}, payee), Word("f0"));
    EXPECT_EQ(BalanceAfter({r1, r2}, "0c0c"), Word("0a"));
    // What the packager built, the signers pass.
    EXPECT_EQ(ca_algorithm::VerifyContractBlock(_blocks.at(0), global::ca::SaveType::Unknown), 0);
}

// A deploy naming an address that is not its deployer's next one is refused before
// the EVM runs and stays out of the block; an independent transfer gets in.
TEST_F(ContractPipelineRunTest, ADeployToAnotherAddressIsOutOfTheBlock)
{
    const CTransaction wrong = SignedDeploy(Addr("c0de99"), "", Other(2));
    const CTransaction transfer = SignedCall(TransferInput("0b0b", "fa"));
    ASSERT_EQ(_declared.at(wrong.hash()).count(_contract), 0u);

    // Alone, the refusal is -100 and nothing ran: no storage, no previous hash.
    _pipeline->SetDirtyContractMap(wrong.hash(), _declared.at(wrong.hash()));
    ContractDataCache batch;
    std::map<std::string, std::string> preHashMap;
    EXPECT_EQ(_pipeline->_AddContractInfoCache(wrong, preHashMap, &batch, kHeight + 1), -100);
    std::string root;
    EXPECT_FALSE(batch.get(Addr("c0de99") + "_rootHash", root));
    EXPECT_TRUE(preHashMap.empty());

    EXPECT_EQ(_pipeline->DealContractTransaction({Req(wrong), Req(transfer)}), 0);
    EXPECT_EQ(BlockTxs(), Strings{transfer.hash()});
    const Json data = OnlyBlockData();
    EXPECT_FALSE(data.contains(wrong.hash()));
    EXPECT_EQ(_pipeline->ContractPendingSize(), 0u);
}

// The block's data holds the record of each transaction as its run cached it, with
// "dependentCTx" the sorted contracts it declared.
TEST_F(ContractPipelineRunTest, TheBlockDataHoldsEachRunsRecordWithItsDeclaredContracts)
{
    const CTransaction transfer = SignedCall(TransferInput("0b0b", "fa"));
    const std::string next = *ZorEvm::GetLatestContractAddress(Other(2));
    const CTransaction deploy = SignedDeploy(next, "", Other(2));
    std::map<std::string, Json> cached;
    // What the runs cached, read just before the build clears it.
    auto create = _node.build;
    _node.build = [&](TransactionCache& cache, const std::list<CTransaction>& txs, uint64_t height) {
        for (const auto& tx : txs)
        {
            Json r;
            EXPECT_EQ(cache.GetContractInfoCache(tx.hash(), r), 0);
            cached[tx.hash()] = r;
        }
        return create(cache, txs, height);
    };

    EXPECT_EQ(_pipeline->DealContractTransaction({Req(transfer), Req(deploy)}), 0);

    ASSERT_EQ(_blocks.size(), 1u);
    EXPECT_EQ(_blocks[0].txs_size(), 2);
    const Json data = OnlyBlockData();
    ASSERT_EQ(data.size(), 2u);
    for (const CTransaction* tx : {&transfer, &deploy})
    {
        const std::set<std::string>& declared = _declared.at(tx->hash());
        Json want = cached.at(tx->hash());
        want["dependentCTx"] = Strings(declared.begin(), declared.end());
        EXPECT_EQ(data.at(tx->hash()), want);
        EXPECT_FALSE(declared.empty());
    }
    std::string stored;
    DBReader reader;
    ASSERT_EQ(reader.GetContractCodeByContractAddr(_contract, stored), DB_SUCCESS);
    EXPECT_EQ(data.at(deploy.hash()).at("output"), stored);
    EXPECT_EQ(data.at(transfer.hash()).at("output"), Word("1"));
    EXPECT_EQ(_blocks[0].data(), data.dump());
}
