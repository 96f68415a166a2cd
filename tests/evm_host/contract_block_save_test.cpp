// Saving and undoing the contract records of a contract block on a scratch chain
// holding the Token: blocks made by CreateBlock from the runs' cached records, or
// blocks whose records a test writes, saved with SaveBlock and deleted with
// DeleteBlock, the whole store compared before and after.
#include <algorithm>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ca/rollback_fixture.h"
#include "ca/block_contract_data.h"
#include "ca/block_create.h"
#include "ca/block_delete.h"
#include "ca/block_save.h"
#include "ca/evm/contract_registry.h"
#include "ca/transaction.h"
#include "contract_group_fixture.h"
#include "db/key_schema.h"
#include "db/rocksdb.h"

using namespace evmtest;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using savetest::DescribeDifference;
using savetest::Dump;
namespace gca = global::ca;

namespace
{
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Only the records of the contract registry and the contract tries.
Dump ContractRecords(const Dump& all)
{
    static const Strings prefixes = {db_key::kAllEvmDeployerAddr, db_key::kDeployerAddr2ContractAddr,
                                     db_key::kContractAddr2ContractCode, db_key::kContractAddr2DeployUtxo,
                                     db_key::kContractAddr2LatestUtxo, db_key::kContractMpt};
    Dump out;
    for (const auto& [key, value] : all)
    {
        if (std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return StartsWith(key, p); }))
        {
            out.emplace(key, value);
        }
    }
    return out;
}

std::string Read(const std::string& key)
{
    DBReader reader;
    std::string value;
    reader.ReadData(key, value);
    return value;
}

Strings Lines(const std::string& text, const std::string& prefix)
{
    Strings out;
    size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos)
    {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
        at = end;
    }
    return out;
}
}  // namespace

class ContractBlockSave : public ContractGroupTest
{
protected:
    void SetUp() override
    {
        ContractGroupTest::SetUp();
        ca_algorithm::SaveBlockNotices notices;
        notices.pushMissUtxo = [this](const std::string& hash) { _missing.push_back(hash); };
        ca_algorithm::SetSaveBlockNotices(std::move(notices));
        for (size_t i = 1; i <= 3; ++i) Coin(Other(i));
    }
    void TearDown() override
    {
        ca_algorithm::SetSaveBlockNotices({});
        ContractGroupTest::TearDown();
    }

    // A signed deploy (txType 7) or call (8) by `from` naming `recipient`, spending a
    // fresh coin; its record is the test's to write.
    CTransaction Contract(uint32_t txType, const std::string& from, const std::string& recipient)
    {
        txtest::TxDraft d;
        d.txType = txType;
        d.identity = from;
        d.data = MakeTxInfoData(txtest::ContractInfo(from, recipient));
        d.inputs = {{from, {{Coin(from), 0}}, ""}};
        const std::string burn =
            txType == gca::kTxTypeDeployContract ? gca::kVirtualDeployContractAddr : gca::kVirtualCallContractAddr;
        d.vouts = {{burn, txtest::kCoin}, {from, 8 * txtest::kCoin}};
        return txtest::Finish(d);
    }

    // Runs the transactions as one group of the packager.
    void Run(const std::vector<CTransaction>& txs)
    {
        std::map<std::string, CTransaction> group;
        for (const auto& tx : txs)
        {
            Declare(tx);
            group.emplace(tx.hash(), tx);
        }
        ASSERT_EQ(_cache._ExecuteContracts(group, kHeight), std::make_pair(0, std::string()));
    }

    // The packager's block over the run transactions, on `prev` (the source block).
    CBlock Build(const std::vector<CTransaction>& txs, const CBlock* prev = nullptr)
    {
        return PackagerBlock(txs, prev ? static_cast<uint64_t>(prev->height()) : kSourceHeight,
                             prev ? prev->hash() : kSourceBlock);
    }

    // A block over the transactions with the given data, on `prev` (the source block).
    static CBlock Crafted(const std::vector<CTransaction>& txs, const Json& data, const CBlock* prev = nullptr,
                          uint32_t version = 0)
    {
        return CraftedText(txs, data.dump(), prev, version);
    }
    static CBlock CraftedText(const std::vector<CTransaction>& txs, const std::string& data,
                              const CBlock* prev = nullptr, uint32_t version = 0)
    {
        CBlock block;
        block.set_version(version);
        block.set_time(txtest::kTxTime + 2 * kSecondUs);
        block.set_prevhash(prev ? prev->hash() : kSourceBlock);
        block.set_height(prev ? prev->height() + 1 : kSourceHeight + 1);
        for (const auto& tx : txs) *block.add_txs() = tx;
        block.set_data(data);
        block.set_hash(Getsha256hash(block.SerializeAsString()));
        return block;
    }

    // A record as the packager's block holds it (a code as output unless given).
    static Json Record(const Strings& dependents, Json members = Json::object())
    {
        if (!members.contains("output")) members["output"] = "60ff";
        members["dependentCTx"] = dependents;
        return members;
    }

    // SaveBlock in a transaction of its own, committed on 0.
    static int Save(const CBlock& block)
    {
        DBReadWriter db("contract save test");
        const int ret = ca_algorithm::SaveBlock(db, block, gca::SaveType::Broadcast, gca::BlockObtainMean::Normal);
        if (ret == 0)
        {
            EXPECT_EQ(db.TransactionCommit(), 0);
        }
        return ret;
    }
    // SaveBlock with standard output captured into `out`.
    static int Save(const CBlock& block, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int ret = Save(block);
        out = testing::internal::GetCapturedStdout();
        return ret;
    }
    static int Delete(const CBlock& block)
    {
        DBReadWriter db("contract delete test");
        const int ret = ca_algorithm::DeleteBlock(db, block.hash());
        if (ret == 0)
        {
            EXPECT_EQ(db.TransactionCommit(), 0);
        }
        return ret;
    }
    // The contract undo alone, in a transaction that is dropped.
    static int Undo(const CBlock& block, const std::function<void(DBReadWriter&)>& inspect = nullptr)
    {
        DBReadWriter db("contract undo test");
        const int ret = ca_algorithm::UndoContractBlock(db, block);
        if (inspect) inspect(db);
        return ret;
    }

    // Every record of the store (closed for the read and opened again).
    static Dump DumpAll()
    {
        const std::string path = MagicSingleton<RocksDB>::GetInstance()->GetDBPath();
        DBDestory();
        Dump all = DumpClosedStore(path);
        EXPECT_TRUE(DBInit(path));
        return all;
    }
    // Compares as deletion documents it (rollback_fixture.h).
    static std::string Difference(const Dump& actual, const Dump& expected)
    {
        return DescribeDifference(rollbacktest::Folded(actual), rollbacktest::Folded(expected));
    }

    static std::string Latest(const std::string& contract)
    {
        return Read(db_key::kContractAddr2LatestUtxo + contract);
    }

    Strings _missing;  // hashes handed to the missing-UTXO notice
};

// A deploy run by the packager, saved: the registry holds the contract (code,
// deploy transaction, latest transaction, the deployer's list, the EVM deployers),
// its trie nodes are stored under its address without the root, and the address is
// printed.
TEST_F(ContractBlockSave, ARealDeployBlockRegistersTheContract)
{
    const std::string deployer = Other(2);
    const std::string next = *ZorEvm::GetLatestContractAddress(deployer);
    const CTransaction deploy = SignedDeploy(next, "", deployer);
    Run({deploy});
    const CBlock block = Build({deploy});
    const Json record = Json::parse(block.data()).at(deploy.hash());
    const Dump before = ContractRecords(DumpAll());

    std::string out;
    ASSERT_EQ(Save(block, out), 0);

    EXPECT_EQ(Lines(out, "contractAddress: "), Strings{next});
    Dump want = before;
    want[db_key::kContractAddr2ContractCode + next] = record.at("output");
    want[db_key::kContractAddr2DeployUtxo + next] = deploy.hash();
    want[db_key::kContractAddr2LatestUtxo + next] = deploy.hash();
    want[db_key::kDeployerAddr2ContractAddr + deployer] = next;
    want[db_key::kAllEvmDeployerAddr] = deployer;
    size_t nodes = 0;
    for (const auto& [key, value] : record.at("storage").items())
    {
        if (!contract_block::IsRootHashKey(key))
        {
            want[db_key::kContractMpt + contract_block::DeployNodeKey(key, next)] = value;
            ++nodes;
        }
    }
    EXPECT_GT(nodes, 0u);
    EXPECT_EQ(DescribeDifference(ContractRecords(DumpAll()), want), "");
    EXPECT_NE(*ZorEvm::GetLatestContractAddress(deployer), next);
}

// Two calls of the Token run in one group and saved: the Token's latest transaction
// is the later one, each node of both runs is stored under its own key, no root is.
TEST_F(ContractBlockSave, ARealCallBlockMovesTheLatestTransactionAndStoresItsNodes)
{
    const CTransaction a = SignedCall(TransferInput("0c0c", "0"), Other(1));
    const CTransaction b = SignedCall(TransferInput("0d0d", "0"), Other(3));
    Run({a, b});
    const CBlock block = Build({a, b});
    const Json data = Json::parse(block.data());
    const std::string later = std::max(a.hash(), b.hash());
    const Dump before = ContractRecords(DumpAll());

    ASSERT_EQ(Save(block), 0);

    Dump want = before;
    want[db_key::kContractAddr2LatestUtxo + _contract] = later;
    for (const CTransaction* tx : {&a, &b})
    {
        for (const auto& [key, value] : data.at(tx->hash()).at("storage").items())
        {
            if (!contract_block::IsRootHashKey(key)) want[db_key::kContractMpt + key] = value;
        }
    }
    EXPECT_EQ(DescribeDifference(ContractRecords(DumpAll()), want), "");
}

// Storage keys: a deploy's are put under its contract, a call's stored as they
// came, roots and empty keys never; a deploy's and a destruction's empty addresses
// are passed over. Deleting the block removes what was stored.
TEST_F(ContractBlockSave, StorageKeysAndEmptyAddresses)
{
    const std::string contract = Addr("d001");
    const CTransaction deploy = Contract(gca::kTxTypeDeployContract, Other(1), contract);
    const CTransaction call = Contract(gca::kTxTypeCallContract, Other(2), _contract);
    Json data;
    data[deploy.hash()] = Record({contract}, {{"output", "60aa"},
                                              {"preHash", {{"", "any"}}},
                                              {"destruction", {{"", "00"}}},
                                              {"storage",
                                               {{"beef_node1", "v1"},
                                                {"plain", "v2"},
                                                {"beef_rootHash", "r1"},
                                                {"", "v0"}}}});
    data[call.hash()] = Record({_contract}, {{"storage", {{"cafe_node2", "v3"}, {"cafe_rootHash", "r2"}}}});
    const CBlock block = Crafted({deploy, call}, data);
    const Dump all = DumpAll();
    const Dump before = ContractRecords(all);

    ASSERT_EQ(Save(block), 0);

    Dump want = before;
    want[db_key::kContractAddr2ContractCode + contract] = "60aa";
    want[db_key::kContractAddr2DeployUtxo + contract] = deploy.hash();
    want[db_key::kContractAddr2LatestUtxo + contract] = deploy.hash();
    want[db_key::kDeployerAddr2ContractAddr + Other(1)] = contract;
    want[db_key::kAllEvmDeployerAddr] = Other(1);
    want[db_key::kContractMpt + contract + "_node1"] = "v1";
    want[db_key::kContractMpt + "plain"] = "v2";
    want[db_key::kContractMpt + "cafe_node2"] = "v3";
    EXPECT_EQ(DescribeDifference(ContractRecords(DumpAll()), want), "");
    // The undo finds the nodes under the same keys.
    ASSERT_EQ(Delete(block), 0);
    EXPECT_EQ(Difference(DumpAll(), all), "");
}

// A deploy without input writes no contract record and prints nothing; the rest of
// its block is saved.
TEST_F(ContractBlockSave, ADeployWithoutInputWritesNoContractRecord)
{
    CTransaction deploy = Contract(gca::kTxTypeDeployContract, Other(1), Addr("d002"));
    deploy.mutable_utxo()->clear_vin();
    Json data;
    data[deploy.hash()] = Record({Addr("d002")}, {{"output", "60aa"}, {"storage", {{"beef_node1", "v1"}}}});
    const Dump before = DumpAll();

    std::string out;
    ASSERT_EQ(Save(Crafted({deploy}, data), out), 0);

    EXPECT_EQ(out, "");
    const Dump after = DumpAll();
    EXPECT_EQ(DescribeDifference(ContractRecords(after), ContractRecords(before)), "");
    EXPECT_NE(DescribeDifference(after, before), "");
}

// Every refusal of the contract records ends the save with its code and leaves the
// store as it was, also where the registry was written before the failing step; a
// previous hash that is not the stored latest transaction is queued for retrieval.
TEST_F(ContractBlockSave, ARefusedRecordLeavesTheStoreAsItWas)
{
    const std::string fresh = Addr("d003");
    const CTransaction deploy = Contract(gca::kTxTypeDeployContract, Other(1), fresh);
    const CTransaction call = Contract(gca::kTxTypeCallContract, Other(2), _contract);
    const CTransaction toTheToken = Contract(gca::kTxTypeDeployContract, Other(3), _contract);
    const CTransaction vmAsText = WithTxInfo(deploy, [](Json& i) { i["virtualMachine"] = "0"; });
    const CTransaction recipientANumber = WithTxInfo(call, [](Json& i) { i["recipient"] = 5; });
    const std::string unknown = std::string(64, 'e');
    struct Case
    {
        const char* name;
        CTransaction tx;
        std::string data;  // the block data; "" takes `record` as the transaction's entry
        Json record;
        int code;
        Strings missing;
    };
    const Case cases[] = {
        {"data not JSON", deploy, "{\"a\":", nullptr, -82, {}},
        {"data nested too deep", deploy, std::string(40, '[') + std::string(40, ']'), nullptr, -82, {}},
        {"data null", deploy, "null", nullptr, -2, {}},
        {"no entry for the transaction", deploy, "{}", nullptr, -2, {}},
        {"entry without dependentCTx", deploy, "", Json({{"output", ""}}), -2, {}},
        {"dependentCTx of numbers", deploy, "", Json({{"output", ""}, {"dependentCTx", Json::array({1})}}),
         ca_algorithm::kContractSaveBadDependents, {}},
        {"recipient a number", recipientANumber, "", Record({_contract}), -83, {}},
        {"virtualMachine as text", vmAsText, "", Record({fresh}), -83, {}},
        {"output not text", deploy, "", Record({fresh}, {{"output", 5}}), ca_algorithm::kContractSaveBadOutput, {}},
        {"creation an array", deploy, "", Record({fresh}, {{"creation", Json::array()}}),
         ca_algorithm::kContractSaveBadCreation, {}},
        {"preHash value a number", call, "", Record({_contract}, {{"preHash", {{_contract, 1}}}}),
         ca_algorithm::kContractSaveBadPreHash, {}},
        {"destruction an array", call, "", Record({_contract}, {{"destruction", Json::array({"x"})}}),
         ca_algorithm::kContractSaveBadDestruction, {}},
        {"storage value an object", call, "", Record({_contract}, {{"storage", {{"k_1", Json::object()}}}}),
         ca_algorithm::kContractSaveBadStorage, {}},
        {"deploy to a registered address", toTheToken, "", Record({_contract}), ZorEvm::kSaveAddressTaken, {}},
        {"deploy creating a contract without address", deploy, "",
         Record({fresh}, {{"creation", {{"", "00"}}}}), -99999, {}},
        {"call creating a contract without address", call, "", Record({_contract}, {{"creation", {{"", "00"}}}}),
         -99999, {}},
        {"deploy naming a contract without latest transaction", deploy, "",
         Record({fresh}, {{"preHash", {{Addr("dead"), _h0}}}}), -85, {}},
        {"deploy naming another previous transaction", deploy, "",
         Record({fresh}, {{"preHash", {{_contract, unknown}}}}), -86, {unknown}},
        {"call with an empty preHash address", call, "", Record({_contract}, {{"preHash", {{"", _h0}}}}), -95, {}},
        {"call naming another previous transaction", call, "",
         Record({_contract}, {{"preHash", {{_contract, unknown}}}}), -96, {unknown}},
    };
    const Dump before = DumpAll();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        _missing.clear();
        Json data;
        data[c.tx.hash()] = c.record;
        std::string out;
        EXPECT_EQ(Save(CraftedText({c.tx}, c.data.empty() ? data.dump() : c.data), out), c.code);
        EXPECT_EQ(_missing, c.missing);
        EXPECT_EQ(DescribeDifference(DumpAll(), before), "");
    }
}

// Transactions sharing a contract are saved as one group before the independent
// ones, each set in ascending hash order, whatever the block order.
TEST_F(ContractBlockSave, GroupsAreSavedBeforeIndependentsInAscendingHash)
{
    std::vector<CTransaction> txs;
    for (size_t i = 1; i <= 3; ++i)
    {
        txs.push_back(Contract(gca::kTxTypeDeployContract, Other(i), Addr("d10" + std::to_string(i))));
    }
    std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) { return a.hash() < b.hash(); });
    // The smallest hash stands alone; the two others share a contract.
    Json data;
    data[txs[0].hash()] = Record({Addr("aaa1")});
    data[txs[1].hash()] = Record({Addr("bbb1"), Addr("ccc1")});
    data[txs[2].hash()] = Record({Addr("ccc1")});
    const auto recipient = [](const CTransaction& tx) { return GetContractAddr(tx); };

    std::string out;
    ASSERT_EQ(Save(Crafted({txs[2], txs[0], txs[1]}, data), out), 0);

    EXPECT_EQ(Lines(out, "contractAddress: "), Strings({recipient(txs[1]), recipient(txs[2]), recipient(txs[0])}));
}

// Saving a real block of a deploy and two chained calls of the Token, then deleting
// it, leaves the store as before; saving it again gives the store of one save.
TEST_F(ContractBlockSave, SaveDeleteSaveAgainEqualsOneSave)
{
    const std::string next = *ZorEvm::GetLatestContractAddress(Other(2));
    const CTransaction deploy = SignedDeploy(next, "", Other(2));
    const CTransaction a = SignedCall(TransferInput("0c0c", "0"), Other(1));
    const CTransaction b = SignedCall(TransferInput("0d0d", "0"), Other(3));
    Run({deploy});
    Run({a, b});
    const CBlock block = Build({a, deploy, b});
    const Dump before = DumpAll();

    ASSERT_EQ(Save(block), 0);
    const Dump saved = DumpAll();
    ASSERT_EQ(Delete(block), 0);
    EXPECT_EQ(Difference(DumpAll(), before), "");
    EXPECT_EQ(Latest(_contract), _h0);
    ASSERT_EQ(Save(block), 0);
    EXPECT_EQ(Difference(DumpAll(), saved), "");
}

// Where several transactions of one group name the same contract's previous
// transaction, the undo leaves the one the smallest hash named; an independent
// call's contract gets its own back.
TEST_F(ContractBlockSave, UndoLeavesThePreviousTransactionTheSmallestHashNamed)
{
    std::vector<CTransaction> calls;
    for (size_t i = 1; i <= 3; ++i) calls.push_back(Contract(gca::kTxTypeCallContract, Other(i), _contract));
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.hash() < b.hash(); });
    const std::string shared = Addr("5a5a"), alone = Addr("a1a1");
    Json data;
    data[calls[0].hash()] = Record({shared}, {{"preHash", {{shared, "named by the smallest"}}}});
    data[calls[2].hash()] = Record({shared}, {{"preHash", {{shared, "named by the largest"}}}});
    data[calls[1].hash()] = Record({alone}, {{"preHash", {{alone, "its own"}}}});

    EXPECT_EQ(Undo(Crafted({calls[0], calls[2], calls[1]}, data),
                   [&](DBReadWriter& db) {
                       std::string latest;
                       EXPECT_EQ(db.GetLatestUtxoByContractAddr(shared, latest), DB_SUCCESS);
                       EXPECT_EQ(latest, "named by the smallest");
                       EXPECT_EQ(db.GetLatestUtxoByContractAddr(alone, latest), DB_SUCCESS);
                       EXPECT_EQ(latest, "its own");
                   }),
              0);
}

// The undo's refusals, each with its code.
TEST_F(ContractBlockSave, UndoRefusalsAnswerTheirCodes)
{
    const CTransaction deploy = Contract(gca::kTxTypeDeployContract, Other(1), Addr("d004"));
    const CTransaction call = Contract(gca::kTxTypeCallContract, Other(2), _contract);
    CTransaction noTxInfo = call;
    noTxInfo.set_data("[]");
    struct Case
    {
        const char* name;
        CTransaction tx;
        std::string data;  // "" takes `record` as the transaction's entry
        Json record;
        int code;
    };
    const Case cases[] = {
        {"data not JSON", call, "{", nullptr, ca_algorithm::kContractUndoDataNotJson},
        {"no entry for the transaction", call, "{}", nullptr, -2},
        {"entry without dependentCTx", call, "", Json({{"output", ""}}), -2},
        {"dependentCTx a text", call, "", Json({{"dependentCTx", "x"}}), ca_algorithm::kContractUndoBadDependents},
        {"TxInfo unreadable", noTxInfo, "", Record({_contract}), -88},
        {"call creating a contract without address", call, "", Record({_contract}, {{"creation", {{"", "00"}}}}),
         -999999},
        {"deploy creating a contract without address", deploy, "", Record({}, {{"creation", {{"", "00"}}}}),
         -999999},
        {"creation an array", call, "", Record({_contract}, {{"creation", Json::array()}}),
         ca_algorithm::kContractUndoBadCreation},
        {"preHash an array", call, "", Record({_contract}, {{"preHash", Json::array()}}),
         ca_algorithm::kContractUndoBadPreHash},
        {"destruction value a number", call, "", Record({_contract}, {{"destruction", {{_contract, 1}}}}),
         ca_algorithm::kContractUndoBadDestruction},
        {"storage a text", call, "", Record({_contract}, {{"storage", "x"}}), ca_algorithm::kContractUndoBadStorage},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Json data;
        data[c.tx.hash()] = c.record;
        EXPECT_EQ(Undo(CraftedText({c.tx}, c.data.empty() ? data.dump() : c.data)), c.code);
    }
}

// Deleting the block of a destruction gives the contract back its code and its deploy
// record, found back along the contract's previous transactions; a contract its own
// deploy destroyed leaves nothing behind. Where the chain of previous transactions is
// broken, the code alone comes back.
TEST_F(ContractBlockSave, DeletingADestructionGivesTheContractBack)
{
    const std::string code = "60016002";
    struct Case
    {
        const char* name;
        bool changedSince;  // a call changed the contract in a block between
        bool sameBlock;     // deployed in the destroying block, by a smaller hash
        bool brokenChain;   // its latest transaction names nothing stored
    };
    const Case cases[] = {
        {"deployed in an earlier block", false, false, false},
        {"changed since by a call", true, false, false},
        {"deployed earlier in the destroying block", false, true, false},
        {"chain of previous transactions broken", false, false, true},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string x = Addr("de5" + std::to_string(n++));
        CTransaction deploy = Contract(gca::kTxTypeDeployContract, Other(1), x);
        CTransaction destroy = Contract(gca::kTxTypeCallContract, Other(2), x);
        while (c.sameBlock && destroy.hash() < deploy.hash())
        {
            destroy = Contract(gca::kTxTypeCallContract, Other(2), x);
        }
        const Json deployRecord = Record({x}, {{"output", code}});
        Json destroyRecord = Record({x}, {{"destruction", {{x, code}}}});
        CBlock top = Crafted({}, Json::object());
        top.set_height(kSourceHeight);
        top.set_hash(kSourceBlock);
        if (!c.sameBlock)
        {
            top = Crafted({deploy}, Json({{deploy.hash(), deployRecord}}), nullptr);
            ASSERT_EQ(Save(top), 0);
        }
        if (c.changedSince)
        {
            const CTransaction change = Contract(gca::kTxTypeCallContract, Other(3), x);
            top = Crafted({change}, Json({{change.hash(), Record({x}, {{"preHash", {{x, deploy.hash()}}}})}}), &top);
            ASSERT_EQ(Save(top), 0);
            destroyRecord["preHash"] = {{x, change.hash()}};
        }
        if (c.brokenChain)
        {
            DBReadWriter w("break");
            ASSERT_EQ(w.SetLatestUtxoByContractAddr(x, std::string(64, 'b')), DB_SUCCESS);
            ASSERT_EQ(w.TransactionCommit(), 0);
        }
        Json data({{destroy.hash(), destroyRecord}});
        std::vector<CTransaction> txs{destroy};
        if (c.sameBlock)
        {
            data[deploy.hash()] = deployRecord;
            txs.push_back(deploy);
        }
        const CBlock block = Crafted(txs, data, &top);
        const Dump before = DumpAll();

        ASSERT_EQ(Save(block), 0);
        EXPECT_EQ(Read(db_key::kContractAddr2ContractCode + x), "");
        ASSERT_EQ(Delete(block), 0);

        Dump want = before;
        if (c.brokenChain) want.erase(db_key::kContractAddr2DeployUtxo + x);
        EXPECT_EQ(Difference(DumpAll(), want), "");
        if (!c.sameBlock)
        {
            EXPECT_EQ(Read(db_key::kContractAddr2ContractCode + x), code);
        }
    }
}

// A contract destroyed by its own deploy: save and delete leave the store as before.
TEST_F(ContractBlockSave, DeletingADeployThatDestroyedItsContractLeavesNothing)
{
    const std::string x = Addr("de60");
    const CTransaction deploy = Contract(gca::kTxTypeDeployContract, Other(1), x);
    const CBlock block =
        Crafted({deploy}, Json({{deploy.hash(), Record({x}, {{"output", "60"}, {"destruction", {{x, "60"}}}})}}));
    const Dump before = DumpAll();

    ASSERT_EQ(Save(block), 0);
    ASSERT_EQ(Delete(block), 0);

    EXPECT_EQ(Difference(DumpAll(), before), "");
}

// Only a contract block of version 0 has its contract records undone.
TEST_F(ContractBlockSave, OnlyVersionZeroBlocksHaveTheirContractRecordsUndone)
{
    for (const uint32_t version : {0u, 1u})
    {
        SCOPED_TRACE(version);
        const std::string x = Addr("d07" + std::to_string(version));
        const CTransaction deploy = Contract(gca::kTxTypeDeployContract, Other(1), x);
        const CBlock block =
            Crafted({deploy}, Json({{deploy.hash(), Record({x}, {{"output", "60"}})}}), nullptr, version);
        ASSERT_EQ(Save(block), 0);
        ASSERT_EQ(Delete(block), 0);
        EXPECT_EQ(Read(db_key::kContractAddr2ContractCode + x), version == 0 ? "" : "60");
    }
}
