// The packager's runs of a contract group on a scratch chain: signed Token
// transactions made by the node's own builders, run again one after the other on
// one batch cache, each record cached for block creation (fixtures in
// contract_group_fixture.h).
#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/evm/contract_registry.h"
#include "contract_group_fixture.h"

using namespace evmtest;
using Json = nlohmann::json;

namespace
{
// Init code returning a runtime of 8 bytes, writing no storage.
const std::string kInitNoStorage = "6008600a5f3960085ff3" "5f545f5260205ff3";

// Every letter in the other case.
std::string FlipCase(std::string text)
{
    for (char& c : text) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                        : static_cast<char>(std::toupper(c));
    return text;
}
}  // namespace

// Two transfers of the same contract in one group: the later run starts from the
// storage the earlier one left in the batch cache, and names it as its previous
// transaction.
TEST_F(ContractGroupTest, TwoCallsOfOneContractChainThroughTheBatchCache)
{
    const CTransaction a = SignedCall(TransferInput("0b0b", "fa"));
    _now += kSecondUs;
    const CTransaction b = SignedCall(TransferInput("0c0c", "fa"));
    ASSERT_NE(a.hash(), b.hash());
    Declare(a);
    Declare(b);
    const std::map<std::string, CTransaction> group{{a.hash(), a}, {b.hash(), b}};
    const std::string first = group.begin()->first, second = std::next(group.begin())->first;

    EXPECT_EQ(_cache._ExecuteContracts(group, kHeight), std::make_pair(0, std::string()));

    Json r1, r2;
    ASSERT_TRUE(Cached(first, r1));
    ASSERT_TRUE(Cached(second, r2));
    EXPECT_EQ(r1.at("preHash"), Json({{_contract, _h0}}));
    EXPECT_EQ(r2.at("preHash"), Json({{_contract, first}}));
    // Each returns true: one word ending in 1.
    EXPECT_EQ(r1.at("output"), Word("1"));
    EXPECT_EQ(r2.at("output"), Word("1"));
    // The later root holds both transfers: it was written over the earlier one.
    const std::string later = r2.at("storage").at(_contract + "_rootHash");
    EXPECT_NE(later, r1.at("storage").at(_contract + "_rootHash").get<std::string>());
    EXPECT_EQ(BalanceAfter({r1, r2}, "0b0b"), Word("fa"));
    EXPECT_EQ(BalanceAfter({r1, r2}, "0c0c"), Word("fa"));
    // Nothing of the group reached the store.
    std::string latest;
    DBReader reader;
    ASSERT_EQ(reader.GetLatestUtxoByContractAddr(_contract, latest), DB_SUCCESS);
    EXPECT_EQ(latest, _h0);
}

// The first transaction in hash order fails (it has no declared-contract entry): the
// result names it and the others are not run, so no record of them is cached.
TEST_F(ContractGroupTest, AFailingFirstMemberStopsTheGroup)
{
    const CTransaction a = SignedCall(TransferInput("0b0b", "fa"));
    _now += kSecondUs;
    const CTransaction b = SignedCall(TransferInput("0c0c", "fa"));
    const std::map<std::string, CTransaction> group{{a.hash(), a}, {b.hash(), b}};
    const CTransaction& first = group.begin()->second;
    const CTransaction& second = std::next(group.begin())->second;
    Declare(second);

    EXPECT_EQ(_cache._ExecuteContracts(group, kHeight), std::make_pair(-1, first.hash()));
    Json record;
    EXPECT_FALSE(Cached(first.hash(), record));
    EXPECT_FALSE(Cached(second.hash(), record));

    // A member of another type fails the group the same way.
    CTransaction transfer = second;
    transfer.set_txtype(global::ca::kTxTypeTx);
    EXPECT_EQ(_cache._ExecuteContracts({{transfer.hash(), transfer}}, kHeight), std::make_pair(-1, transfer.hash()));
    EXPECT_FALSE(Cached(second.hash(), record));
    // A height whose next block number passes int64 (or wraps) fails the group's
    // first member.
    for (const uint64_t height : {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                                  std::numeric_limits<uint64_t>::max()})
    {
        EXPECT_EQ(_cache._ExecuteContracts({{second.hash(), second}}, height), std::make_pair(-1, second.hash()));
        EXPECT_FALSE(Cached(second.hash(), record));
    }
    // An empty group has nothing to fail.
    EXPECT_EQ(_cache._ExecuteContracts({}, kHeight), std::make_pair(0, std::string()));
}

// Each check of one run and the code it answers; none caches a record.
TEST_F(ContractGroupTest, ARunRefusedByItsChecksCachesNothing)
{
    const CTransaction call = SignedCall(TransferInput("0b0b", "fa"));
    Declare(call);
    CTransaction unsigned_ = call;
    unsigned_.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->clear_pub();
    CTransaction notJson = call;
    notJson.set_data("{\"TxInfo\":");
    CTransaction noTxInfo = call;
    noTxInfo.set_data("{\"other\":{}}");
    CTransaction feeChanged = call;
    CTxOutput* fee = feeChanged.mutable_utxo()->mutable_vout(feeChanged.utxo().vout_size() - 1);
    fee->set_value(fee->value() + 1);
    struct Case
    {
        const char* name;
        CTransaction tx;
        uint64_t blockHeight;
        int want;
    };
    const Case cases[] = {
        {"unsigned input", unsigned_, kHeight + 1, -1},
        {"data not JSON", notJson, kHeight + 1, -2},
        {"no TxInfo", noTxInfo, kHeight + 1, -2},
        {"virtualMachine as text", WithTxInfo(call, [](Json& i) { i["virtualMachine"] = "0"; }), kHeight + 1, -2},
        {"input not text", WithTxInfo(call, [](Json& i) { i["input"] = 5; }), kHeight + 1, -2},
        {"transfer negative", WithTxInfo(call, [](Json& i) { i["transfer"] = -1; }), kHeight + 1, -2},
        {"no recipient", WithTxInfo(call, [](Json& i) { i.erase("recipient"); }), kHeight + 1, -2},
        {"sender not text", WithTxInfo(call, [](Json& i) { i["sender"] = 1; }), kHeight + 1, -2},
        {"no sender", WithTxInfo(call, [](Json& i) { i.erase("sender"); }), kHeight + 1, -3},
        {"another sender", WithTxInfo(call, [](Json& i) { i["sender"] = Addr("0a11ce"); }), kHeight + 1, -3},
        {"recipient holds no code", WithTxInfo(call, [](Json& i) { i["recipient"] = Addr("dead"); }), kHeight + 1,
         -2},
        {"no block timestamp", WithTxInfo(call, [](Json& i) { i.erase("blockTimestamp"); }), kHeight + 1, -5},
        {"no prevRandao", WithTxInfo(call, [](Json& i) { i.erase("blockPrevRandao"); }), kHeight + 1, -6},
        {"block number past int64", call, uint64_t{1} << 63, TransactionCache::kRunBlockNumberTooLarge},
        // An unknown selector reverts: the runner's -34.
        {"call reverts", WithTxInfo(call, [](Json& i) { i["input"] = "deadbeef"; }), kHeight + 1, -34 - 200},
        {"no contractDeployer", WithTxInfo(call, [](Json& i) { i.erase("contractDeployer"); }), kHeight + 1,
         TransactionCache::kRunNoCallPayment},
        {"donation a text", WithTxInfo(call, [](Json& i) { i["donation"] = "0"; }), kHeight + 1,
         TransactionCache::kRunNoCallPayment},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ContractDataCache batch;
        std::map<std::string, std::string> preHashMap;
        EXPECT_EQ(_cache._AddContractInfoCache(c.tx, preHashMap, &batch, c.blockHeight), c.want);
        Json record;
        EXPECT_FALSE(Cached(call.hash(), record));
        EXPECT_TRUE(preHashMap.empty());
    }
    // After the run, with its call-out part rebuilt: the fee is not the one it makes.
    {
        ContractDataCache batch;
        std::map<std::string, std::string> preHashMap;
        EXPECT_EQ(_cache._AddContractInfoCache(feeChanged, preHashMap, &batch, kHeight + 1),
                  TransactionCache::kRunCallOutDiffers);
        Json record;
        EXPECT_FALSE(Cached(call.hash(), record));
    }
    // Through a group, the same refusal names the transaction.
    const CTransaction noSender = WithTxInfo(call, [](Json& i) { i.erase("sender"); });
    EXPECT_EQ(_cache._ExecuteContracts({{noSender.hash(), noSender}}, kHeight), std::make_pair(-1, noSender.hash()));
}

// Another machine runs nothing here and every signer refuses a block holding it: the
// packager refuses it alone, declared or not, and caches nothing for it.
TEST_F(ContractGroupTest, AnotherMachineIsRefusedAloneAndCachesNothing)
{
    const CTransaction call = SignedCall(TransferInput("0b0b", "fa"));
    // A sender and a recipient that would refuse an EVM run.
    const CTransaction other = WithTxInfo(call, [](Json& i) {
        i["virtualMachine"] = static_cast<int>(global::ca::VmType::WASM);
        i["sender"] = Addr("0a11ce");
        i["recipient"] = Addr("dead");
    });
    ContractDataCache batch;
    std::map<std::string, std::string> preHashMap;
    Json record;
    for (const bool declared : {false, true})
    {
        SCOPED_TRACE(declared ? "declared" : "not declared");
        if (declared) Declare(call);
        EXPECT_EQ(_cache._AddContractInfoCache(other, preHashMap, &batch, kHeight + 1),
                  TransactionCache::kRunOtherMachine);
        EXPECT_FALSE(Cached(call.hash(), record));
        EXPECT_TRUE(preHashMap.empty());
        std::string root;
        EXPECT_FALSE(batch.get(_contract + "_rootHash", root));
    }
}

// The packager judges each call-out part as the signers do: on the inputs it names,
// in the ledger below the block, asking no peer. A node without any passes the run
// and caches its record.
TEST_F(ContractGroupTest, TheCallOutPartIsJudgedAsTheSignersJudgeItWithoutPeers)
{
    const CTransaction call = SignedCall(TransferInput("0b0b", "fa"));
    TransactionCache signersView{TxCacheServices{}};
    signersView.SetDirtyContractMap(call.hash(), _declared.at(call.hash()));
    ContractDataCache batch;
    std::map<std::string, std::string> preHashMap;
    EXPECT_EQ(signersView._AddContractInfoCache(call, preHashMap, &batch, kHeight + 1), 0);
    Json record;
    EXPECT_EQ(signersView.GetContractInfoCache(call.hash(), record), 0);
}

// A run that touches a contract its transaction did not declare fails after the
// run and leaves no record.
TEST_F(ContractGroupTest, ACallTouchingAnUndeclaredContractFails)
{
    const CTransaction call = SignedCall(TransferInput("0b0b", "fa"));
    ASSERT_EQ(_declared.at(call.hash()).count(_contract), 1u);
    _cache.SetDirtyContractMap(call.hash(), {Addr("0d0d")});
    ContractDataCache batch;
    std::map<std::string, std::string> preHashMap;
    EXPECT_EQ(_cache._AddContractInfoCache(call, preHashMap, &batch, kHeight + 1), -7);
    Json record;
    EXPECT_FALSE(Cached(call.hash(), record));
    // The run took place: its storage is in the batch cache and its change in the map.
    std::string root;
    EXPECT_TRUE(batch.get(_contract + "_rootHash", root));
    EXPECT_EQ(preHashMap, (std::map<std::string, std::string>{{_contract, call.hash()}}));

    // Without a batch cache the run has nowhere to leave its storage.
    Declare(call);
    preHashMap.clear();
    EXPECT_EQ(_cache._AddContractInfoCache(call, preHashMap, nullptr, kHeight + 1), -7);
    EXPECT_FALSE(Cached(call.hash(), record));
}

// A deploy to the deployer's next address runs and caches the runtime as output; to
// any other address it is refused before anything else is looked at.
TEST_F(ContractGroupTest, ADeployMustNameTheDeployersNextAddress)
{
    const std::optional<std::string> next = ZorEvm::GetLatestContractAddress(Me());
    ASSERT_TRUE(next.has_value());
    ASSERT_NE(*next, _contract);

    const CTransaction wrong = SignedDeploy(Addr("c0de99"));
    Declare(wrong);
    // With no code at all: the address is judged first.
    const CTransaction wrongNoCode = WithTxInfo(wrong, [](Json& i) { i["input"] = ""; });
    ContractDataCache batch;
    std::map<std::string, std::string> preHashMap;
    EXPECT_EQ(_cache._AddContractInfoCache(wrongNoCode, preHashMap, &batch, kHeight + 1), -100);
    EXPECT_EQ(_cache._AddContractInfoCache(wrong, preHashMap, &batch, kHeight + 1), -100);
    Json record;
    EXPECT_FALSE(Cached(wrong.hash(), record));

    _now += kSecondUs;
    const CTransaction right = SignedDeploy(*next);
    Declare(right);
    const CTransaction rightNoCode = WithTxInfo(right, [](Json& i) { i["input"] = ""; });
    EXPECT_EQ(_cache._AddContractInfoCache(rightNoCode, preHashMap, &batch, kHeight + 1), -21);
    // Code that is no hex gives no bytes either.
    const CTransaction rightNoHex = WithTxInfo(right, [](Json& i) { i["input"] = "zz"; });
    EXPECT_EQ(_cache._AddContractInfoCache(rightNoHex, preHashMap, &batch, kHeight + 1), -21);
    EXPECT_EQ(_cache._ExecuteContracts({{right.hash(), right}}, kHeight), std::make_pair(0, std::string()));
    ASSERT_TRUE(Cached(right.hash(), record));
    std::string stored;
    DBReader reader;
    ASSERT_EQ(reader.GetContractCodeByContractAddr(_contract, stored), DB_SUCCESS);
    EXPECT_EQ(record.at("output"), stored);  // the Token's runtime, as deployed before
    EXPECT_EQ(record.at("preHash"), Json::object());
}

// A creation where code already is: stored under the next address, or made by an
// earlier deploy of the same group, whether or not its constructor left storage in
// the batch cache. The runner refuses it (-6) before it runs.
TEST_F(ContractGroupTest, ADeployWhereCodeAlreadyIsFails)
{
    const std::string next = *ZorEvm::GetLatestContractAddress(Me());
    struct Case
    {
        const char* name;
        std::string init;
    };
    const Case cases[] = {
        {"constructor writes storage", _deployCode},
        {"constructor writes nothing", kInitNoStorage},
    };
    CTransaction alone;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        _now += kSecondUs;
        const CTransaction a = SignedDeploy(next, c.init);
        _now += kSecondUs;
        const CTransaction b = SignedDeploy(next, c.init);
        ASSERT_NE(a.hash(), b.hash());
        Declare(a);
        Declare(b);
        const std::map<std::string, CTransaction> group{{a.hash(), a}, {b.hash(), b}};
        const std::string first = group.begin()->first, second = std::next(group.begin())->first;

        EXPECT_EQ(_cache._ExecuteContracts(group, kHeight), std::make_pair(-1, second));
        Json record;
        EXPECT_TRUE(Cached(first, record));
        EXPECT_FALSE(Cached(second, record));
        // Alone it runs.
        EXPECT_EQ(_cache._ExecuteContracts({{second, group.at(second)}}, kHeight), std::make_pair(0, std::string()));
        alone = a;
    }
    // With code stored at the address it does not.
    StoreContract(next, "00", nullptr);
    ContractDataCache batch;
    std::map<std::string, std::string> preHashMap;
    EXPECT_EQ(_cache._AddContractInfoCache(alone, preHashMap, &batch, kHeight + 1), -6 - 100);
}

// The declared contracts against the touched ones.
TEST_F(ContractGroupTest, TouchedContractsMustBeDeclared)
{
    const std::string x = Addr("0a0b"), y = Addr("0a02"), z = Addr("0a03");
    _cache.SetDirtyContractMap("declared", {x, y});
    _cache.SetDirtyContractMap("nothing declared", {});
    struct Case
    {
        const char* name;
        std::string hash;
        std::vector<std::string> touched;
        bool want;
    };
    const Case cases[] = {
        {"no entry", "unknown", {}, false},
        {"touched all declared", "declared", {y, x}, true},
        {"declared more than touched", "declared", {x}, true},
        {"touched nothing", "declared", {}, true},
        {"touched one more", "declared", {x, z}, false},
        {"letter case differs", "declared", {FlipCase(x)}, false},
        {"nothing declared, one touched", "nothing declared", {x}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_cache._VerifyDirtyContract(c.hash, c.touched), c.want);
    }
}
