// A contract as the ledger below a block holds it, on a scratch chain whose store
// already holds later contract blocks: the Token called at heights 4 and 5, a
// contract deployed at 5. Its latest transaction, storage root, existence, code and
// the nonce of its deployer are those of the height; a stored block's runs judged on
// the ledger below it give its own records again.
#include <functional>
#include <future>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/algorithm_contract_block.h"
#include "ca/block_create.h"
#include "ca/block_save.h"
#include "ca/contract_state_at.h"
#include "ca/evm/contract_info.h"
#include "ca/evm/contract_registry.h"
#include "ca/evm/contract_root_hash.h"
#include "ca/ledger_at_height.h"
#include "ca/transaction.h"
#include "contract_group_fixture.h"

using namespace evmtest;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
namespace gca = global::ca;

namespace
{
std::string RootIn(const CBlock& block, const std::string& txHash, const std::string& contract)
{
    return Json::parse(block.data()).at(txHash).at("storage").at(contract + "_rootHash").get<std::string>();
}
}  // namespace

class ContractBlockVerifyStateAt : public ContractGroupTest
{
protected:
    void SetUp() override
    {
        ContractGroupTest::SetUp();
        for (size_t i = 1; i <= 2; ++i) Coin(Other(i));
    }

    // The packager's runs of `txs` as one group for a block above `below`, and that
    // block built on `prev` (the source block) and saved.
    CBlock RunBuildSave(const std::vector<CTransaction>& txs, uint64_t below, const CBlock* prev)
    {
        std::map<std::string, CTransaction> group;
        for (const auto& tx : txs)
        {
            Declare(tx);
            group.emplace(tx.hash(), tx);
        }
        EXPECT_EQ(_cache._ExecuteContracts(group, below), std::make_pair(0, std::string()));
        const CBlock block = PackagerBlock(txs, below, prev ? prev->hash() : kSourceBlock);
        DBReadWriter db("state save");
        EXPECT_EQ(ca_algorithm::SaveBlock(db, block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
        EXPECT_EQ(db.TransactionCommit(), 0);
        return block;
    }

    // The group of `members` of the stored block checked as a peer's block: on the
    // ledger below it, against the block's own records.
    static int Group(const CBlock& block, const std::set<std::string>& members)
    {
        const Json data = Json::parse(block.data());
        std::map<std::string, Strings> declared;
        std::map<std::string, CTransaction> group;
        for (const auto& tx : block.txs())
        {
            declared[tx.hash()] = data.at(tx.hash()).at("dependentCTx").get<Strings>();
            if (members.count(tx.hash()) != 0) group[tx.hash()] = tx;
        }
        return ca_algorithm::verifyContractDependenciesTx(group, declared, block, data,
                                                          gca::SaveType::Unknown);
    }

};

// The Token called at 4 (a) and 5 (b), a contract deployed at 5 (d): each ledger
// reads the contract as it stood at its height, the store as it is now without one.
TEST_F(ContractBlockVerifyStateAt, EachLedgerReadsContractsAsTheyStoodAtItsHeight)
{
    const CTransaction a = SignedCall(TransferInput("0c0c", "fa"));
    const CBlock atFour = RunBuildSave({a}, kSourceHeight, nullptr);
    ASSERT_EQ(atFour.height(), 4);
    _now += kSecondUs;
    const std::string deployer = Other(2);
    const std::string deployed = *ZorEvm::GetLatestContractAddress(deployer);
    const CTransaction b = SignedCall(TransferInput("0d0d", "fa"));
    const CTransaction d = SignedDeploy(deployed, "", deployer);
    const CBlock atFive = RunBuildSave({b, d}, 4, &atFour);
    ASSERT_EQ(atFive.height(), 5);
    const std::string rootA = RootIn(atFour, a.hash(), _contract);
    const std::string rootB = RootIn(atFive, b.hash(), _contract);
    ASSERT_NE(rootA, rootB);
    std::string rootH0;
    ASSERT_EQ(GetContractRootHash(_contract, rootH0, nullptr, nullptr), 0);  // before: b's
    ASSERT_EQ(rootH0, rootB);

    struct Row
    {
        std::optional<uint64_t> height;  // none: no ledger, the store as it is
        std::string tokenLatest;
        std::string tokenRoot;
        bool deployedExists;
    };
    const Row rows[] = {
        {4, a.hash(), rootA, false},
        {5, b.hash(), rootB, true},
        {std::nullopt, b.hash(), rootB, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.height ? "ledger at " + std::to_string(*row.height) : "no ledger");
        std::optional<LedgerAtHeight> loaded;
        if (row.height)
        {
            loaded.emplace(*row.height);
            ASSERT_EQ(loaded->Load(), 0);
        }
        const LedgerAtHeight* ledger = loaded ? &*loaded : nullptr;

        std::string latest;
        EXPECT_EQ(LatestContractTxAt(_contract, ledger, latest), 0);
        EXPECT_EQ(latest, row.tokenLatest);
        std::string root;
        EXPECT_EQ(GetContractRootHash(_contract, root, nullptr, ledger), 0);
        EXPECT_EQ(root, row.tokenRoot);

        latest.clear();
        EXPECT_EQ(LatestContractTxAt(deployed, ledger, latest), row.deployedExists ? 0 : kContractAbsentAtHeight);
        EXPECT_EQ(latest, row.deployedExists ? d.hash() : "");
        std::vector<uint8_t> code;
        EXPECT_EQ(ContractCodeAt(deployed, ledger, code), row.deployedExists ? 0 : 1);
        EXPECT_EQ(code.empty(), !row.deployedExists);

        EvmHost host;
        host.ledger = ledger;
        EXPECT_EQ(host.HoldsCode(evm_utils::StringToEvmAddr(deployed)), row.deployedExists);
        EvmHost nonce;  // the deployer's own address: taken once it has a nonce
        nonce.ledger = ledger;
        EXPECT_EQ(nonce.HoldsCode(evm_utils::StringToEvmAddr(deployer)), row.deployedExists);
    }
}

// A node that stored the block and the Token's next change judges the block's runs as
// one that stored neither: the previous transaction and the storage root the call
// builds on are those below the block, and the deploy's address is free there.
TEST_F(ContractBlockVerifyStateAt, AStoredBlocksRunsGiveItsRecordsOnTheLedgerBelowIt)
{
    const CTransaction a = SignedCall(TransferInput("0c0c", "fa"));
    const CBlock atFour = RunBuildSave({a}, kSourceHeight, nullptr);
    _now += kSecondUs;
    const std::string deployed = *ZorEvm::GetLatestContractAddress(Other(2));
    const CTransaction b = SignedCall(TransferInput("0d0d", "fa"));
    const CTransaction d = SignedDeploy(deployed, "", Other(2));
    const CBlock atFive = RunBuildSave({b, d}, 4, &atFour);
    _now += kSecondUs;
    const CTransaction c = SignedCall(TransferInput("0e0e", "fa"));
    RunBuildSave({c}, 5, &atFive);

    EXPECT_EQ(Group(atFive, {b.hash()}), 0);
    EXPECT_EQ(Group(atFive, {d.hash()}), 0);
}

// Blocks whose records a test writes: a destruction above the height leaves the
// contract's code in the ledger (the destruction's), a contract created and destroyed
// above is absent and counts for no nonce, a trie node stored above is not held there, and a record above naming no transaction at or below leaves the
// stored latest unjudgeable.
TEST_F(ContractBlockVerifyStateAt, DestructionsAndNodesAboveTheHeightAreUndone)
{
    std::string tokenCode;
    ASSERT_EQ(ContractCodeTextAt(_contract, nullptr, tokenCode), 0);
    const std::string node = "n0de", nodeValue = "f00d";
    const std::string created = Addr("c4ea7ed");  // created and destroyed by the call
    txtest::TxDraft draft;
    draft.txType = gca::kTxTypeCallContract;
    draft.identity = Other(1);
    draft.data = MakeTxInfoData(txtest::ContractInfo(Other(1), _contract));
    draft.inputs = {{Other(1), {{Coin(Other(1)), 0}}, ""}};
    draft.vouts = {{gca::kVirtualCallContractAddr, txtest::kCoin}, {Other(1), 8 * txtest::kCoin}};
    const CTransaction call = txtest::Finish(draft);
    Json data;
    data[call.hash()] = {{"output", ""},
                         {"dependentCTx", Strings{_contract}},
                         {"preHash", {{_contract, _h0}}},
                         {"creation", {{created, "6000"}}},
                         {"destruction", {{_contract, tokenCode}, {created, "6000"}}},
                         {"storage", {{_contract + "_" + node, nodeValue}}}};
    CBlock block;
    block.set_time(txtest::kTxTime + 2 * kSecondUs);
    block.set_prevhash(kSourceBlock);
    block.set_height(kSourceHeight + 1);
    *block.add_txs() = call;
    block.set_data(data.dump());
    block.set_hash(Getsha256hash(block.SerializeAsString()));
    {
        DBReadWriter db("state destruction");
        ASSERT_EQ(ca_algorithm::SaveBlock(db, block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal), 0);
        ASSERT_EQ(db.TransactionCommit(), 0);
    }
    std::string text;
    ASSERT_EQ(ContractCodeTextAt(_contract, nullptr, text), 1);  // the store holds no code now

    LedgerAtHeight below(kSourceHeight);
    ASSERT_EQ(below.Load(), 0);
    EXPECT_EQ(ContractCodeTextAt(_contract, &below, text), 0);
    EXPECT_EQ(text, tokenCode);
    std::vector<uint8_t> code;
    EXPECT_EQ(ContractCodeAt(_contract, &below, code), 0);
    EXPECT_FALSE(code.empty());
    EvmHost host;
    host.ledger = &below;
    EXPECT_TRUE(host.HoldsCode(evm_utils::StringToEvmAddr(_contract)));
    std::string latest;
    EXPECT_EQ(LatestContractTxAt(_contract, &below, latest), 0);
    EXPECT_EQ(latest, _h0);

    // Created above: absent below, whatever its destruction removed; its creator
    // had no nonce there.
    EXPECT_EQ(LatestContractTxAt(created, &below, latest), kContractAbsentAtHeight);
    EXPECT_EQ(ContractCodeTextAt(created, &below, text), 1);
    EXPECT_EQ(below.DeployedCount(Other(1)), 0);
    LedgerAtHeight atTop(block.height());
    ASSERT_EQ(atTop.Load(), 0);
    EXPECT_EQ(atTop.DeployedCount(Other(1)), 1);

    std::map<std::string, std::string> added;
    ZorEvm::FillStorageMap({node, nodeValue}, added, _contract, nullptr);
    EXPECT_TRUE(added.empty());  // the store holds it
    ZorEvm::FillStorageMap({node, nodeValue}, added, _contract, &below);
    EXPECT_EQ(added, (std::map<std::string, std::string>{{_contract + "_" + node, nodeValue}}));

    // The store's latest made above with no record there naming an earlier one.
    {
        DBReadWriter w("state latest above");
        ASSERT_EQ(w.SetLatestUtxoByContractAddr(Addr("5e5e"), call.hash()), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    EXPECT_EQ(LatestContractTxAt(Addr("5e5e"), &below, latest), kContractLatestNotBelow);
    EXPECT_EQ(LatestContractTxAt(Addr("5e5e"), nullptr, latest), 0);
}
