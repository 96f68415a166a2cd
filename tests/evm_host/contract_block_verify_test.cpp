// The contract step of the block checks against blocks the packager's real pipeline
// builds on a scratch chain (signed Token transactions, the real group runs, the
// block made by CreateBlock): such a block passes, and every change a peer could
// make to its data or its transactions fails with its own code.
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ca/contract_pipeline_fixture.h"
#include "ca/algorithm_block.h"
#include "ca/algorithm_contract_block.h"
#include "ca/algorithm_ledger.h"
#include "ca/block_create.h"
#include "ca/contract_intake.h"
#include "ca/contract_tx_run.h"
#include "ca/evm/created_in_batch.h"
#include "ca/evm/contract_registry.h"
#include "ca/ledger_at_height.h"
#include "common/task_pool.h"
#include "net/peer_node.h"
#include "contract_group_fixture.h"

using namespace evmtest;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

namespace
{
constexpr auto kSaveType = global::ca::SaveType::Unknown;

int CheckBlock(const CBlock& block)
{
    return ca_algorithm::VerifyContractBlock(block, kSaveType);
}

CBlock WithData(CBlock block, const std::function<void(Json&)>& edit)
{
    Json data = Json::parse(block.data());
    edit(data);
    block.set_data(data.dump());
    return block;
}

// Every letter in the other case.
std::string FlipCase(std::string text)
{
    for (char& c : text)
        c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                        : static_cast<char>(std::toupper(c));
    return text;
}

// The block with its transaction of the same hash replaced by `tx`.
CBlock WithTx(CBlock block, const CTransaction& tx)
{
    for (auto& own : *block.mutable_txs())
    {
        if (own.hash() == tx.hash()) own = tx;
    }
    return block;
}
}  // namespace

class ContractBlockVerifyTest : public ContractGroupTest
{
protected:
    void SetUp() override
    {
        ContractGroupTest::SetUp();
        // Senders besides this node's account: the contract list takes one
        // transaction per account.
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
        ContractPipelineServices services = _node.Services();
        services.execute = ContractPipelineServices::Default().execute;
        _pipeline = std::make_unique<TransactionCache>(TxCacheServices{}, TransactionCache::kMaxPendingTxs,
                                                       services);
    }
    void TearDown() override
    {
        _pipeline.reset();
        ContractGroupTest::TearDown();
    }

    std::string Other(size_t i) const { return _signers.Node(i); }

    TxMsgReq Req(const CTransaction& tx)
    {
        TxMsgReq req;
        req.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        req.mutable_txmsginfo()->set_nodeheight(kHeight);
        for (const auto& c : _declared.at(tx.hash())) req.mutable_txmsginfo()->add_contractstoragelist(c);
        return req;
    }

    // The one block the packager builds over `txs`, each of which gets in.
    CBlock Packed(const std::vector<CTransaction>& txs)
    {
        _blocks.clear();
        std::vector<TxMsgReq> reqs;
        for (const auto& tx : txs) reqs.push_back(Req(tx));
        EXPECT_EQ(_pipeline->DealContractTransaction(reqs), 0);
        EXPECT_EQ(_blocks.size(), 1u);
        if (_blocks.size() != 1) return CBlock();
        EXPECT_EQ(_blocks[0].txs_size(), static_cast<int>(txs.size()));
        return _blocks[0];
    }

    // The group of `members` checked on its own against the block's data; the
    // declared lists are the data's unless `dependencies` is given.
    static int Group(const CBlock& block, const std::set<std::string>& members,
                     const std::map<std::string, Strings>* dependencies = nullptr)
    {
        const Json data = Json::parse(block.data(), nullptr, false);
        std::map<std::string, Strings> declared;
        if (data.is_object())
        {
            for (const auto& [hash, member] : data.items())
            {
                if (member.is_object() && member.contains("dependentCTx") && member["dependentCTx"].is_array())
                {
                    Strings& list = declared[hash];
                    for (const auto& c : member["dependentCTx"])
                        if (c.is_string()) list.push_back(c.get<std::string>());
                }
            }
        }
        std::map<std::string, CTransaction> group;
        for (const auto& tx : block.txs())
            if (members.count(tx.hash()) != 0) group[tx.hash()] = tx;
        return ca_algorithm::verifyContractDependenciesTx(group, dependencies ? *dependencies : declared, block, data,
                                                          kSaveType);
    }

    // A Token transfer by this node's account and a deploy by another account, in
    // two groups.
    void MakeCallAndDeploy()
    {
        _call = SignedCall(TransferInput("0b0b", "fa"));
        _next = *ZorEvm::GetLatestContractAddress(Other(2));
        _deploy = SignedDeploy(_next, "", Other(2));
        _block = Packed({_call, _deploy});
    }

    pipetest::FakeNode _node;
    std::vector<CBlock> _blocks;
    std::unique_ptr<TransactionCache> _pipeline;
    CTransaction _call;
    CTransaction _deploy;
    std::string _next;
    CBlock _block;
};

// The packager's block passes; each change of one record fails its group with the
// group's code and the block with -11. A declared contract the run leaves alone is
// allowed.
TEST_F(ContractBlockVerifyTest, ThePackagersBlockPassesAndEachChangedRecordFails)
{
    MakeCallAndDeploy();
    ASSERT_EQ(CheckBlock(_block), 0);
    EXPECT_EQ(Group(_block, {_call.hash()}), 0);
    EXPECT_EQ(Group(_block, {_deploy.hash()}), 0);
    const Json data = Json::parse(_block.data());
    ASSERT_TRUE(data.at(_call.hash()).contains("log"));  // the Token's Transfer event
    const std::string other = Addr("0d0d");

    struct Case
    {
        const char* name;
        std::string hash;  // the member changed
        std::function<void(Json&)> edit;
        int group;
    };
    const std::string call = _call.hash(), deploy = _deploy.hash();
    const Case cases[] = {
        {"call output", call, [](Json& m) { m["output"] = Word("0"); }, -18},
        {"deploy output", deploy, [](Json& m) { m["output"] = "00"; }, -18},
        {"storage root", call, [this](Json& m) { m["storage"][_contract + "_rootHash"] = std::string(64, 'e'); },
         -19},
        {"storage dropped", call, [](Json& m) { m.erase("storage"); }, -19},
        {"previous hash", call, [this](Json& m) { m["preHash"][_contract] = std::string(64, 'c'); }, -19},
        {"log emptied", call, [](Json& m) { m["log"] = Json::array(); }, -19},
        {"log dropped", call, [](Json& m) { m.erase("log"); }, -19},
        {"destruction", call, [this](Json& m) { m["destruction"][_contract] = "00"; }, -19},
        {"creation", call, [other](Json& m) { m["creation"][other] = "00"; }, -19},
        {"deploy creation", deploy, [this](Json& m) { m["creation"][_next] = "00"; }, -19},
        {"called contract undeclared", call, [other](Json& m) { m["dependentCTx"] = Strings{other}; }, -14},
        {"nothing declared", call, [](Json& m) { m["dependentCTx"] = Json::array(); }, -14},
        {"one more declared", call, [other](Json& m) { m["dependentCTx"].push_back(other); }, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CBlock changed = WithData(_block, [&c](Json& d) { c.edit(d[c.hash]); });
        EXPECT_EQ(Group(changed, {c.hash}), c.group);
        EXPECT_EQ(CheckBlock(changed), c.group == 0 ? 0 : ca_algorithm::kContractBlockGroupFailed);
    }
}

// Block data of every wrong shape is refused at the block level with a code, before
// any group runs; the bounds on a declared list are those of contract intake.
TEST_F(ContractBlockVerifyTest, BlockDataOfAnyShapeIsACode)
{
    MakeCallAndDeploy();
    const std::string call = _call.hash();
    Strings atBound{_contract};
    for (size_t i = 1; i < kMaxContractStorageEntries; ++i) atBound.push_back(Addr("a0" + std::to_string(1000 + i)));
    Strings pastBound = atBound;
    pastBound.push_back(Addr("0e0e"));
    // Sound JSON, but the library would copy and write it one stack frame per level.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');

    struct Case
    {
        const char* name;
        std::function<void(CBlock&)> change;
        int want;
    };
    const auto data = [](std::function<void(Json&)> edit) {
        return [edit](CBlock& b) { b = WithData(b, edit); };
    };
    const auto text = [](const std::string& t) { return [t](CBlock& b) { b.set_data(t); }; };
    const auto member = [call, data](std::function<void(Json&)> edit) {
        return data([call, edit](Json& d) { edit(d[call]); });
    };
    const Case cases[] = {
        {"not JSON", text("not json"), -1},
        {"empty", text(""), -1},
        {"cut short", text("{\"" + call + "\":"), -1},
        {"nested past the record's form", text(deep), -1},
        {"a member one level too deep",
         member([](Json& m) { m["log"] = {{{"creator", Addr("0b0b")}, {"data", ""}, {"topics", {Json::array()}}}}; }),
         -1},
        {"null", text("null"), -2},
        {"an array", text("[]"), -2},
        {"a number", text("5"), -2},
        {"member missing", data([call](Json& d) { d.erase(call); }), -2},
        {"member a number", member([](Json& m) { m = 7; }), -2},
        {"member an array", member([](Json& m) { m = Json::array(); }), -2},
        {"no dependentCTx", member([](Json& m) { m.erase("dependentCTx"); }), -2},
        {"dependentCTx a text", member([this](Json& m) { m["dependentCTx"] = _contract; }), -3},
        {"dependentCTx an object", member([](Json& m) { m["dependentCTx"] = {{"a", 1}}; }), -3},
        {"dependentCTx holds a number", member([](Json& m) { m["dependentCTx"] = {5}; }), -3},
        {"dependentCTx holds null", member([](Json& m) { m["dependentCTx"] = {nullptr}; }), -3},
        {"dependentCTx past the bound", member([pastBound](Json& m) { m["dependentCTx"] = pastBound; }), -4},
        {"dependentCTx at the bound", member([atBound](Json& m) { m["dependentCTx"] = atBound; }), 0},
        {"an address past its length",
         member([](Json& m) { m["dependentCTx"] = {std::string(kMaxContractAddressLength + 1, 'a')}; }), -4},
        {"an entry no address", member([](Json& m) { m["dependentCTx"] = {"xyz"}; }), -5},
        {"output a number", member([](Json& m) { m["output"] = 5; }), -5},
        {"output missing", member([](Json& m) { m.erase("output"); }), -5},
        {"storage a list", member([](Json& m) { m["storage"] = Json::array(); }), -5},
        {"an unknown member", member([](Json& m) { m["extra"] = 1; }), -5},
        {"a record of no transaction of the block",
         data([call](Json& d) { d[std::string(64, 'f')] = d[call]; }), -5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CBlock changed = _block;
        c.change(changed);
        EXPECT_EQ(CheckBlock(changed), c.want);
    }
    EXPECT_EQ(ca_algorithm::kContractBlockBadDependencies, -3);
    EXPECT_EQ(ca_algorithm::kContractBlockTooManyDependencies, -4);
    EXPECT_EQ(ca_algorithm::kContractBlockBadRecord, -5);
}

// A group reads its members and the transactions' TxInfo without raising: a missing
// key or a wrong type is -20; the sender, the declared list and the call-out part
// are checked against the run.
TEST_F(ContractBlockVerifyTest, AGroupReadsMembersAndTxInfoAsCodes)
{
    MakeCallAndDeploy();
    const std::string call = _call.hash();
    struct Case
    {
        const char* name;
        CBlock block;
        int want;
        // The block level refuses a member of the wrong form before any group runs.
        int blockWant = ca_algorithm::kContractBlockGroupFailed;
    };
    const auto member = [&](std::function<void(Json&)> edit) {
        return WithData(_block, [&call, edit](Json& d) { edit(d[call]); });
    };
    const auto txInfo = [&](std::function<void(Json&)> edit) { return WithTx(_block, WithTxInfo(_call, edit)); };
    const auto withTx = [&](std::function<void(CTransaction&)> edit) {
        CTransaction tx = _call;
        edit(tx);
        return WithTx(_block, tx);
    };
    const int vm = static_cast<int>(global::ca::VmType::WASM);
    const Case cases[] = {
        {"member missing", WithData(_block, [&call](Json& d) { d.erase(call); }), -1, -2},
        {"data not an object", [&] { CBlock b = _block; b.set_data("[]"); return b; }(), -1, -2},
        {"member a number", member([](Json& m) { m = 5; }), -20, -2},
        {"output missing", member([](Json& m) { m.erase("output"); }), -20, ca_algorithm::kContractBlockBadRecord},
        {"output a number", member([](Json& m) { m["output"] = 5; }), -20, ca_algorithm::kContractBlockBadRecord},
        {"data not JSON", withTx([](CTransaction& t) { t.set_data("{\"TxInfo\":"); }), -20},
        {"no TxInfo", withTx([](CTransaction& t) { t.set_data("{\"other\":{}}"); }), -20},
        {"virtualMachine a text", txInfo([](Json& i) { i["virtualMachine"] = "0"; }), -20},
        {"input a number", txInfo([](Json& i) { i["input"] = 5; }), -20},
        {"transfer negative", txInfo([](Json& i) { i["transfer"] = -1; }), -20},
        {"no recipient", txInfo([](Json& i) { i.erase("recipient"); }), -20},
        {"no contractDeployer", txInfo([](Json& i) { i.erase("contractDeployer"); }), -20},
        {"donation a text", txInfo([](Json& i) { i["donation"] = "0"; }), -20},
        {"another machine, an output recorded", txInfo([vm](Json& i) { i["virtualMachine"] = vm; }), -18},
        {"another machine, no output recorded",
         WithTx(member([](Json& m) { m["output"] = ""; }),
                WithTxInfo(_call, [vm](Json& i) { i["virtualMachine"] = vm; })),
         -20},
        {"no sender", txInfo([](Json& i) { i.erase("sender"); }), -3},
        {"another sender", txInfo([](Json& i) { i["sender"] = Addr("0a11ce"); }), -3},
        {"unsigned input",
         withTx([](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->clear_pub(); }), -2},
        {"called contract without code", txInfo([](Json& i) { i["recipient"] = Addr("dead"); }), -9},
        {"no block timestamp", txInfo([](Json& i) { i.erase("blockTimestamp"); }), -10},
        {"no prevRandao", txInfo([](Json& i) { i.erase("blockPrevRandao"); }), -11},
        {"the call reverts", txInfo([](Json& i) { i["input"] = "deadbeef"; }), -34 - 200},
        // The call-out part is rebuilt from the run and compared strictly.
        {"the fee output changed", withTx([](CTransaction& t) {
             auto* out = t.mutable_utxo()->mutable_vout(t.utxo().vout_size() - 1);
             out->set_value(out->value() + 1);
         }),
         -16},
        {"a tip the outputs do not pay", txInfo([](Json& i) { i["donation"] = txtest::kCoin; }), -16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Group(c.block, {call}), c.want);
        EXPECT_EQ(CheckBlock(c.block), c.blockWant);
    }
    // A declared list for every member, but none for this transaction.
    const std::map<std::string, Strings> none{{_deploy.hash(), {_next}}};
    EXPECT_EQ(Group(_block, {call}, &none), -13);
}

// A deploy to an address that already holds code fails before the EVM runs: code
// created earlier in the same group (two deploys to one address declare it both, so
// they meet in one group), or code stored there. An address other than the
// deployer's next one fails the same way.
TEST_F(ContractBlockVerifyTest, ADeployWhereCodeAlreadyIsFailsBeforeItRuns)
{
    MakeCallAndDeploy();
    _now += kSecondUs;
    const CTransaction again = SignedDeploy(_next, "", Other(2));
    ASSERT_NE(again.hash(), _deploy.hash());
    CBlock twice = _block;
    *twice.add_txs() = again;
    twice = WithData(twice, [this, &again](Json& d) { d[again.hash()] = d[_deploy.hash()]; });
    // Whichever runs second in hash order finds the address taken; the block itself
    // spends the deployer's output twice.
    EXPECT_EQ(Group(twice, {_deploy.hash(), again.hash()}), ca_algorithm::kContractTxAddressTaken);
    EXPECT_EQ(CheckBlock(twice), ca_algorithm::kContractBlockSpentTwice);

    const CTransaction elsewhere = SignedDeploy(Addr("c0de99"), "", Other(1));
    CBlock wrong = _block;
    *wrong.add_txs() = elsewhere;
    wrong = WithData(wrong, [this, &elsewhere](Json& d) {
        d[elsewhere.hash()] = d[_deploy.hash()];
        d[elsewhere.hash()]["dependentCTx"] = Strings{Addr("c0de99")};
    });
    EXPECT_EQ(Group(wrong, {elsewhere.hash()}), ca_algorithm::kContractTxDeployNotNext);

    StoreContract(_next, "00", nullptr);
    EXPECT_EQ(Group(_block, {_deploy.hash()}), ca_algorithm::kContractTxAddressTaken);
    EXPECT_EQ(CheckBlock(_block), ca_algorithm::kContractBlockGroupFailed);
}

// Two calls of the Token in one block run in one group in ascending hash order: the
// second reads the balance the first wrote, so its recorded output holds only after
// the first, whatever the block's own order of its transactions.
TEST_F(ContractBlockVerifyTest, TwoCallsOfOneContractSeeEachOthersStorageInHashOrder)
{
    const CTransaction pay = SignedCall(TransferInput("0b0b", "fa"));
    CTransaction read;
    do
    {
        _now += kSecondUs;
        // Its builder read the stored chain, where 0b0b holds nothing; the read costs
        // the same gas either way, so its call-out part fits both runs.
        read = SignedCall(BalanceOfInput("0b0b"), Other(1));
    } while (read.hash() < pay.hash());

    const CBlock block = Packed({read, pay});
    ASSERT_EQ(Json::parse(block.data()).at(read.hash()).at("output"), Word("fa"));
    EXPECT_EQ(CheckBlock(block), 0);
    CBlock reordered = block;
    reordered.mutable_txs()->SwapElements(0, 1);
    EXPECT_EQ(CheckBlock(reordered), 0);
    // Alone, the read finds the stored balance: not the output the block records.
    EXPECT_EQ(Group(block, {read.hash()}), -18);
}

// A call whose call-out part is not the one its run makes: a block holding it is
// refused whole by every signer (-11; the call's group -16, the honest group passes).
// The packager rebuilds the part as the signers do and refuses the call itself
// (kRunCallOutDiffers), so the honest call of another contract in the same bucket is
// built into a block that passes.
TEST_F(ContractBlockVerifyTest, ThePackagerRefusesACallWhoseCallOutPartIsNotItsRun)
{
    const std::string second = Addr("c0de02");
    StoreToken(Other(1), second);
    // A tip gives the call a payout of its own: outputs gas, tip, change, fee.
    const uint64_t tip = txtest::kCoin;
    struct Case
    {
        const char* name;
        std::function<void(CTxUtxo&)> tamper;
        int verifyUtxo;  // what VerifyUtxo finds
        // An input repeated spends its outputs twice: the block is refused before any
        // group runs.
        int block = ca_algorithm::kContractBlockGroupFailed;
    };
    const auto change = [](CTxUtxo& u) { return u.mutable_vout(u.vout_size() - 2); };
    const Case cases[] = {
        {"the tip of another value", [](CTxUtxo& u) { u.mutable_vout(1)->set_value(u.vout(1).value() + 1); }, -6},
        {"the tip paid to another address", [this](CTxUtxo& u) { u.mutable_vout(1)->set_addr(Other(2)); }, -10},
        {"the change moved to another address", [change](CTxUtxo& u) { change(u)->set_addr(Addr("0e0e")); }, -4},
        {"the gas below half, the rest as change",
         [change](CTxUtxo& u) {
             CTxOutput* gas = u.mutable_vout(0);
             const int64_t kept = gas->value() / 2 - 1;
             change(u)->set_value(change(u)->value() + gas->value() - kept);
             gas->set_value(kept);
         },
         -3},
        {"an extra input", [](CTxUtxo& u) {
             *u.add_vin() = u.vin(0);
             u.add_owner(u.owner(0));
         },
         -9, ca_algorithm::kContractBlockSpentTwice},
        {"the tip left out", [](CTxUtxo& u) { u.mutable_vout()->DeleteSubrange(1, 1); }, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        _now += kSecondUs;
        const CTransaction honest = SignedCall(TransferInput("0b0b", "fa"), Other(1), 0, second);
        const CTransaction built = SignedCall(TransferInput("0c0c", "fa"), "", tip);
        ASSERT_EQ(built.utxo().vout_size(), 4);
        ASSERT_GE(built.utxo().vout(0).value(), 2);
        CTransaction tampered = built;
        c.tamper(*tampered.mutable_utxo());
        ASSERT_EQ(_declared.at(honest.hash()).count(_contract), 0u);  // two groups

        // The block a packager that keeps the call builds: its run and record are
        // those of the call as built.
        const CBlock both = WithTx(Packed({honest, built}), tampered);
        EXPECT_EQ(Group(both, {tampered.hash()}), -16);
        EXPECT_EQ(Group(both, {honest.hash()}), 0);
        EXPECT_EQ(CheckBlock(both), c.block);

        // The shared run names the step and VerifyUtxo's code.
        const std::set<std::string>& declaredSet = _declared.at(tampered.hash());
        const Strings declared(declaredSet.begin(), declaredSet.end());
        ContractDataCache batch;
        CreatedInBatch created;
        std::map<std::string, std::string> preHashMap;
        LedgerAtHeight ledger(kHeight);
        ASSERT_EQ(ledger.Load(), 0);
        const ContractRunResult run =
            RunContractTx(tampered, kHeight + 1, &batch, &created, preHashMap, &declared, ledger);
        EXPECT_EQ(run.step, ContractRunStep::kCallOutDiffers);
        EXPECT_EQ(run.code, c.verifyUtxo);

        _blocks.clear();
        EXPECT_EQ(_pipeline->DealContractTransaction({Req(honest), Req(tampered)}), 0);
        ASSERT_EQ(_blocks.size(), 1u);
        ASSERT_EQ(_blocks[0].txs_size(), 1);
        EXPECT_EQ(_blocks[0].txs(0).hash(), honest.hash());
        EXPECT_FALSE(Json::parse(_blocks[0].data()).contains(tampered.hash()));
        EXPECT_EQ(CheckBlock(_blocks[0]), 0);
        EXPECT_EQ(_pipeline->ContractPendingSize(), 0u);

        // Alone, the packager's run answers its own code and caches nothing.
        ContractDataCache alone;
        preHashMap.clear();
        _pipeline->SetDirtyContractMap(tampered.hash(), declaredSet);
        EXPECT_EQ(_pipeline->_AddContractInfoCache(tampered, preHashMap, &alone, kHeight + 1),
                  TransactionCache::kRunCallOutDiffers);
        Json record;
        EXPECT_NE(_pipeline->GetContractInfoCache(tampered.hash(), record), 0);
    }
}

// A call for another machine than the EVM: every signer refuses a block holding it,
// whatever its record says. The packager refuses it alone, so the honest call of
// another contract in the same bucket is built into a block that passes.
TEST_F(ContractBlockVerifyTest, ThePackagerRefusesAnotherMachinesCallAlone)
{
    const std::string second = Addr("c0de02");
    StoreToken(Other(1), second);
    const CTransaction honest = SignedCall(TransferInput("0b0b", "fa"), Other(1), 0, second);
    const CTransaction call = SignedCall(TransferInput("0c0c", "fa"));
    const CTransaction other = WithTxInfo(
        call, [](Json& i) { i["virtualMachine"] = static_cast<int>(global::ca::VmType::WASM); });
    _declared[other.hash()] = _declared.at(call.hash());

    // What a packager that kept it would build: refused whole, empty output or not.
    const CBlock kept = WithTx(Packed({honest, call}), other);
    EXPECT_NE(CheckBlock(kept), 0);
    EXPECT_NE(CheckBlock(WithData(kept, [&other](Json& d) { d[other.hash()]["output"] = ""; })), 0);

    _blocks.clear();
    EXPECT_EQ(_pipeline->DealContractTransaction({Req(honest), Req(other)}), 0);
    ASSERT_EQ(_blocks.size(), 1u);
    ASSERT_EQ(_blocks[0].txs_size(), 1);
    EXPECT_EQ(_blocks[0].txs(0).hash(), honest.hash());
    EXPECT_FALSE(Json::parse(_blocks[0].data()).contains(other.hash()));
    EXPECT_EQ(CheckBlock(_blocks[0]), 0);
    EXPECT_EQ(_pipeline->ContractPendingSize(), 0u);
}

// Blocks the check does not read: one of transfers only (its data is not looked at)
// and one stored already.
TEST_F(ContractBlockVerifyTest, TransferBlocksAndStoredBlocksAreNotRead)
{
    CBlock transfers;
    transfers.set_hash(Getsha256hash("transfers"));
    transfers.add_txs()->set_txtype(global::ca::kTxTypeTx);
    transfers.set_data("not json");
    EXPECT_EQ(CheckBlock(transfers), 0);
    transfers.add_txs()->set_txtype(global::ca::kTxTypeCallContract);
    EXPECT_EQ(CheckBlock(transfers), -1);

    MakeCallAndDeploy();
    CBlock stored = _block;
    stored.set_data("not json");
    EXPECT_EQ(CheckBlock(stored), -1);
    DBReadWriter w("stored contract block");
    ASSERT_EQ(w.SetBlockByBlockHash(stored.hash(), stored.SerializeAsString()), DB_SUCCESS);
    ASSERT_EQ(w.TransactionCommit(), 0);
    EXPECT_EQ(CheckBlock(stored), 0);
}

// A block of more deploys and calls than the block's contract gas pays for is refused
// before its data is read or anything runs; one at the bound goes on to its data.
TEST_F(ContractBlockVerifyTest, ContractGasOfTheBlockIsBoundedBeforeAnyRun)
{
    for (const int64_t count : {ca_algorithm::kMaxBlockContractRuns, ca_algorithm::kMaxBlockContractRuns + 1})
    {
        SCOPED_TRACE(count);
        CBlock block;
        block.set_hash(Getsha256hash("many calls " + std::to_string(count)));
        for (int64_t i = 0; i < count; ++i)
        {
            CTransaction* tx = block.add_txs();
            tx->set_txtype(global::ca::kTxTypeCallContract);
            tx->set_hash(Getsha256hash("call " + std::to_string(i)));
        }
        block.add_txs()->set_txtype(global::ca::kTxTypeTx);
        block.set_data("not json");
        const bool over = ca_algorithm::ContractGasOf(static_cast<size_t>(count)) > ca_algorithm::kMaxBlockContractGas;
        EXPECT_EQ(CheckBlock(block), over ? ca_algorithm::kContractBlockGasTooHigh : -1);
    }
}

// Payments to the caller stored after its block was made change nothing of the
// verdict: the check judges the inputs the call names, in the ledger below the block,
// and chooses none again. Stored as outputs alone, or in a block at the block's own
// height (one its check undoes).
TEST_F(ContractBlockVerifyTest, PaymentsToTheCallerStoredSinceLeaveTheVerdict)
{
    MakeCallAndDeploy();
    ASSERT_EQ(CheckBlock(_block), 0);
    for (int i = 0; i < 5; ++i) Fund({{Me(), 1}});
    EXPECT_EQ(CheckBlock(_block), 0);
    EXPECT_EQ(Group(_block, {_call.hash()}), 0);
    for (int i = 0; i < 5; ++i) FundAt(_block.height(), {{Me(), 1}, {Other(2), 1}});
    EXPECT_EQ(CheckBlock(_block), 0);
    EXPECT_EQ(Group(_block, {_call.hash()}), 0);
    EXPECT_EQ(Group(_block, {_deploy.hash()}), 0);
}

// The block names the inputs its calls spend: an input its caller does not hold
// below the block, or one output spent by two of its calls, is refused.
TEST_F(ContractBlockVerifyTest, InputsAreJudgedInTheLedgerBelowTheBlock)
{
    MakeCallAndDeploy();
    // A second call by the same caller spending the first one's outputs.
    _now += kSecondUs;
    CTransaction again = SignedCall(TransferInput("0c0c", "fa"));
    *again.mutable_utxo()->mutable_vin(0)->mutable_prevout() = _call.utxo().vin(0).prevout();
    CBlock twice = _block;
    *twice.add_txs() = again;
    twice = WithData(twice, [this, &again](Json& d) { d[again.hash()] = d[_call.hash()]; });
    EXPECT_EQ(CheckBlock(twice), ca_algorithm::kContractBlockSpentTwice);

    // The output the call spends made, for all the store tells, by a block at the
    // block's own height: the caller does not hold it below the block, where it
    // holds another that pays the run's gas.
    Fund({{Me(), 10 * txtest::kCoin}});
    CTransaction maker;
    maker.set_hash(_call.utxo().vin(0).prevout(0).hash());
    StoreInBlock(_block.height(), maker);
    EXPECT_EQ(Group(_block, {_call.hash()}), -15);
    EXPECT_EQ(Group(_block, {_deploy.hash()}), 0);
    EXPECT_EQ(CheckBlock(_block), ca_algorithm::kContractBlockGroupFailed);
}

// Validity comes from the block and the node's own store: with no peer to answer
// (the scratch chain has none), a valid block passes, its groups too.
TEST_F(ContractBlockVerifyTest, AValidBlockPassesWithEveryPeerSilent)
{
    MakeCallAndDeploy();
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->GetNodelist().empty());
    EXPECT_EQ(ca_algorithm::VerifyContractBlock(_block, kSaveType), 0);
    const Json data = Json::parse(_block.data());
    const std::map<std::string, Strings> declared{
        {_call.hash(), data.at(_call.hash()).at("dependentCTx").get<Strings>()}};
    EXPECT_EQ(ca_algorithm::verifyContractDependenciesTx({{_call.hash(), _call}}, declared, _block, data, kSaveType),
              0);
}

// A check made on a thread of the block pool runs its groups itself: with every
// thread of the pool making one at once, none waits for a worker that never comes.
TEST_F(ContractBlockVerifyTest, ChecksOnEveryBlockPoolThreadAtOnceFinish)
{
    MakeCallAndDeploy();
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    std::vector<std::shared_ptr<std::packaged_task<int()>>> checks;
    std::vector<std::future<int>> results;
    for (size_t i = 0; i < TaskPool::kBlockThreads; ++i)
    {
        const CBlock block = _block;
        checks.push_back(std::make_shared<std::packaged_task<int()>>([block] {
            if (!MagicSingleton<TaskPool>::GetInstance()->OnBlockPool()) return -100;
            return CheckBlock(block);
        }));
        results.push_back(checks.back()->get_future());
    }
    for (const auto& check : checks) pool->CommitBlockTask([check] { (*check)(); });
    for (auto& result : results)
    {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
}

TEST(ContractBlockVerifyDirty, EveryExecutedContractMustBeDeclared)
{
    const std::string a = Addr("0a01"), b = Addr("0a02"), c = Addr("0a03");
    struct Case
    {
        const char* name;
        Strings declared;
        Strings executed;
        bool want;
    };
    const Case cases[] = {
        {"all declared", {a, b}, {b, a}, true},
        {"declared, not touched", {a, b}, {a}, true},
        {"nothing touched", {a}, {}, true},
        {"nothing either", {}, {}, true},
        {"one undeclared", {a}, {a, c}, false},
        {"nothing declared", {}, {a}, false},
        {"touched twice", {a}, {a, a}, true},
        {"another letter case", {a}, {FlipCase(a)}, false},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(ca_algorithm::VerifyDirtyContract(k.declared, k.executed), k.want);
    }
}

TEST(ContractBlockVerifyStorage, RecordsCompareKeyByKeyInOrder)
{
    const Json computed = {{"preHash", {{"c1", "h0"}}},
                           {"storage", {{"c1_rootHash", "r1"}}},
                           {"log", {{{"creator", "c1"}, {"data", "00"}}}},
                           {"destruction", Json::object()},
                           {"creation", Json::object()}};
    const auto with = [&computed](std::function<void(Json&)> edit) {
        Json r = computed;
        r["output"] = "01";
        r["dependentCTx"] = {"c1"};
        edit(r);
        return r;
    };
    Json noLog = computed;
    noLog.erase("log");
    struct Case
    {
        const char* name;
        Json recorded;
        Json computed;
        int want;
    };
    const Case cases[] = {
        {"equal, output and declared list not compared", with([](Json&) {}), computed, 0},
        {"previous hash", with([](Json& r) { r["preHash"]["c1"] = "h9"; }), computed, -1},
        {"storage", with([](Json& r) { r["storage"]["c1_rootHash"] = "r9"; }), computed, -2},
        {"log", with([](Json& r) { r["log"] = Json::array(); }), computed, -3},
        {"log recorded, none computed", with([](Json&) {}), noLog, -3},
        {"neither has a log", with([](Json& r) { r.erase("log"); }), noLog, 0},
        {"an absent log is null", with([](Json& r) { r["log"] = nullptr; }), noLog, 0},
        {"destruction", with([](Json& r) { r["destruction"]["c1"] = "00"; }), computed, -4},
        {"creation", with([](Json& r) { r["creation"]["c2"] = "00"; }), computed, -5},
        {"creation missing", with([](Json& r) { r.erase("creation"); }), computed, -5},
        {"the first difference counts", with([](Json& r) {
             r["creation"]["c2"] = "00";
             r["storage"] = nullptr;
         }),
         computed, -2},
        {"recorded not an object", Json::array(), computed, ca_algorithm::kContractStorageNotRecord},
        {"computed null", with([](Json&) {}), Json(), ca_algorithm::kContractStorageNotRecord},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(ca_algorithm::VerifyContractStorage(k.recorded, k.computed), k.want);
    }
}

// The ledger rules of a block's deploys and calls judge their inputs in the ledger
// below the block, as the contract step does: a checker that stored, at the block's
// own height, a spend of the call's input gets the verdict one without it gets, and an
// input that only a block at that height made is not held.
TEST_F(ContractBlockVerifyTest, TheLedgerRulesJudgeACallsInputsBelowTheBlock)
{
    MakeCallAndDeploy();
    // The transactions that paid the inputs, stored as saving keeps them (the funds of
    // the fixture are outputs alone).
    for (const auto& [tx, owner] : {std::pair{_call, Me()}, std::pair{_deploy, Other(2)}})
    {
        DBReadWriter w("paid the inputs");
        for (const auto& prev : tx.utxo().vin(0).prevout())
        {
            std::string value;
            ASSERT_EQ(w.GetUtxoValueByUtxoHashs(prev.hash(), owner, value), DB_SUCCESS);
            CTransaction paid;
            paid.set_hash(prev.hash());
            CTxOutput* out = paid.mutable_utxo()->add_vout();
            out->set_addr(owner);
            out->set_value(std::stoll(value));
            ASSERT_EQ(w.SetTransactionByHash(paid.hash(), paid.SerializeAsString()), DB_SUCCESS);
        }
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    const auto rule = [this](const CTransaction& tx) {
        std::shared_ptr<const LedgerAtHeight> below;
        EXPECT_EQ(ca_algorithm::LoadLedgerBelow(_block, below), 0);
        return ca_algorithm::LedgerTxRule(tx, _block.height(), false, true, below.get());
    };
    EXPECT_EQ(rule(_call), 0);
    EXPECT_EQ(rule(_deploy), 0);

    // The caller's other transaction, spending the call's input, in a block at the
    // call's height that this checker stored: the store no longer holds the input.
    txtest::TxDraft spendDraft = txtest::TransferDraft(Me(), Other(1), Me());
    spendDraft.inputs[0].prevOuts.clear();
    for (const auto& prev : _call.utxo().vin(0).prevout())
        spendDraft.inputs[0].prevOuts.push_back({prev.hash(), prev.n()});
    StoreInBlock(_block.height(), txtest::Finish(spendDraft));
    {
        DBReadWriter w("spent since");
        for (const auto& prev : _call.utxo().vin(0).prevout())
        {
            std::string value;
            ASSERT_EQ(w.GetUtxoValueByUtxoHashs(prev.hash(), Me(), value), DB_SUCCESS);
            ASSERT_EQ(w.RemoveUtxoHashsByAddress(Me(), prev.hash()), DB_SUCCESS);
            ASSERT_EQ(w.RemoveUtxoValueByUtxoHashs(prev.hash(), Me(), value), DB_SUCCESS);
        }
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    EXPECT_EQ(rule(_call), 0);
    EXPECT_EQ(CheckBlock(_block), 0);
    // Judged in the store as it is now, the call's input is gone.
    EXPECT_NE(ca_algorithm::LedgerTxRule(_call, _block.height(), false, true, nullptr), 0);

    // The deployer's input made, for all the store tells, by a block at the block's
    // own height: not held below the block, though the store holds it.
    CTransaction maker;
    maker.set_hash(_deploy.utxo().vin(0).prevout(0).hash());
    StoreInBlock(_block.height(), maker);
    EXPECT_EQ(rule(_deploy), -8 + ca_algorithm::kSpentInStoredBlockShift);
}
