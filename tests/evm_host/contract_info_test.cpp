// The contract-info record of real runs on a scratch chain store: a deploy's record,
// a call that reads one contract and writes another, nodes the store already holds,
// the previous-transaction chain of one batch, logs, creations and destructions, and
// the failures that leave the record to be discarded.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/evm/contract_info.h"
#include "ca/evm/contract_record.h"
#include "ca/evm/contract_root_hash.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/hex.h"
#include "evm_store_fixture.h"

using namespace evmtest;
using Json = nlohmann::json;

namespace
{
// Runtime of B: returns its slot 0.
const std::string kReaderRuntime = "5f545f5260205ff3";
// Init code returning kReaderRuntime, without and with writing 7 into slot 0 first.
const std::string kInitNoStorage = "6008600a5f3960085ff3" + kReaderRuntime;
const std::string kInitWrites7 = "60075f55" "6008600e5f3960085ff3" + kReaderRuntime;

// Runtime of A: STATICCALL b for 32 bytes, then stores what came back into slot 0.
std::string ReadBWriteA(const std::string& b)
{
    return "60205f5f5f73" + zvm::Hex(evm_utils::StringToEvmAddr(b)) + "5afa50" "5f515f55" "00";
}

// Runtime that CREATEs a contract from the 15-byte init code given.
std::string Factory(const std::string& init15)
{
    return "6e" + init15 + "5f52" "600f60115ff050" "00";
}
// Init code of 15 bytes: writes 9 into slot 0 and returns the runtime "00".
const std::string kChildInit = "60095f556001600e5f3960015ff300";
// Init code of 15 bytes that destroys what it is creating.
const std::string kSelfDestroyingInit = "5fff" + std::string(26, '0');

std::string TxHash(const std::string& name)
{
    return Getsha256hash(name);
}
}  // namespace

class ContractInfoStore : public EvmStoreTest
{
protected:
    void SetUp() override
    {
        EvmStoreTest::SetUp();
        Fund({{_sender, 10 * txtest::kCoin}});
    }

    int Deploy(EvmHost& host, const std::string& contract, const std::string& init)
    {
        host.code = *zvm::FromHex(init);
        zvm::Message m;
        return ZorEvm::DeployContract(_sender, host, m, contract, 1, 1, 1);
    }

    int Call(EvmHost& host, const std::string& contract, const std::string& input = "00")
    {
        EXPECT_EQ(evm_utils::GetContractCode(contract, host.code), 0);
        zvm::Message m;
        uint64_t amount = 0;
        return ZorEvm::CallContract(_sender, input, host, amount, contract, m, 1, 1, 1);
    }

    // B, deployed with 7 in its slot 0 and stored as its block's saving would.
    std::string StoredReader()
    {
        const std::string b = Addr("0b0b");
        EvmHost host;
        EXPECT_EQ(Deploy(host, b, kInitWrites7), 0);
        Persist(host, {{b, host.output}});
        return b;
    }

    std::string Latest(const std::string& contract)
    {
        DBReader reader;
        std::string hash;
        EXPECT_EQ(reader.GetLatestUtxoByContractAddr(contract, hash), DB_SUCCESS);
        return hash;
    }

    static std::vector<std::string> Keys(const Json& object)
    {
        std::vector<std::string> keys;
        for (const auto& [key, _] : object.items()) keys.push_back(key);
        return keys;
    }

    const std::string _sender = Addr("a11ce");
};

// A deploy never names previous transactions, whatever its constructor wrote; its
// record takes the runtime code as "output" from the packager.
TEST_F(ContractInfoStore, DeployRecordHasNoPreHashAndTheRuntimeAsOutput)
{
    struct Case
    {
        const char* name;
        std::string init;
        bool storage;
    };
    const Case cases[] = {
        {"constructor writes nothing", kInitNoStorage, false},
        {"constructor writes a slot", kInitWrites7, true},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string contract = Addr("de0" + std::to_string(++index));
        EvmHost host;
        ASSERT_EQ(Deploy(host, contract, c.init), 0);
        Json record;
        std::map<std::string, std::string> preHashMap;
        ASSERT_EQ(ZorEvm::ContractInfoAdd(host, TxHash(c.name), 7, 0, record, preHashMap), 0);
        record["output"] = host.output;  // as the packager completes it
        EXPECT_EQ(ZorEvm::CheckContractInfoRecord(record, ZorEvm::RecordPlace::kCached), 0) << record.dump();
        EXPECT_EQ(record["creation"], Json::object());
        EXPECT_EQ(record["preHash"], Json::object());
        EXPECT_EQ(record["destruction"], Json::object());
        EXPECT_FALSE(record.contains("log"));
        EXPECT_EQ(record["output"], kReaderRuntime);
        EXPECT_TRUE(preHashMap.empty());
        if (!c.storage)
        {
            EXPECT_TRUE(record["storage"].is_null()) << record.dump();
            continue;
        }
        ASSERT_TRUE(record["storage"].is_object());
        const std::string root = record["storage"].value(contract + "_rootHash", "");
        ASSERT_FALSE(root.empty()) << record.dump();
        EXPECT_EQ(Keys(record["storage"]).size(), 2u) << record.dump();
        EXPECT_TRUE(record["storage"].contains(contract + "_" + root)) << record.dump();
    }
}

// A call of A that reads B and writes A: A's root with A's new node, B's root alone,
// and a previous transaction for A only. A node the store holds with the same value
// is left out; one it holds with another value is not.
TEST_F(ContractInfoStore, CallRecordsTheWrittenContractsNodesAndEveryRoot)
{
    const std::string b = StoredReader();
    const std::string a = Addr("0a0a");
    StoreContract(a, ReadBWriteA(b), nullptr);
    const std::string aLatest = Latest(a);
    std::string bRoot;
    ASSERT_EQ(GetContractRootHash(b, bRoot, nullptr), 0);
    ASSERT_FALSE(bRoot.empty());

    enum class Held
    {
        kNothing,
        kSameValue,
        kOtherValue,
    };
    struct Case
    {
        const char* name;
        Held held;
        bool nodeListed;
    };
    const Case cases[] = {
        {"store holds no node of A", Held::kNothing, true},
        {"store holds A's node with the same value", Held::kSameValue, false},
        {"store holds another value under A's node key", Held::kOtherValue, true},
    };
    std::string aRoot, aNode;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.held != Held::kNothing)
        {
            DBReadWriter w("held node");
            ASSERT_EQ(w.SetMptValueByMptKey(a + "_" + aRoot, c.held == Held::kSameValue ? aNode : "c0ffee"),
                      DB_SUCCESS);
            ASSERT_EQ(w.TransactionCommit(), 0);
        }
        EvmHost host;
        ASSERT_EQ(Call(host, a), 0) << host.outputError;
        Json record;
        std::map<std::string, std::string> preHashMap;
        const std::string tx = TxHash(std::string("call ") + c.name);
        ASSERT_EQ(ZorEvm::ContractInfoAdd(host, tx, 8, 0, record, preHashMap), 0);
        const Json& storage = record["storage"];
        ASSERT_TRUE(storage.is_object()) << record.dump();
        if (aRoot.empty())
        {
            aRoot = storage.value(a + "_rootHash", "");
            aNode = storage.value(a + "_" + aRoot, "");
            ASSERT_FALSE(aRoot.empty());
            ASSERT_FALSE(aNode.empty());
        }
        std::vector<std::string> want = {a + "_rootHash", b + "_rootHash"};
        if (c.nodeListed) want.push_back(a + "_" + aRoot);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Keys(storage), want) << record.dump();
        EXPECT_EQ(storage.value(a + "_rootHash", ""), aRoot);
        EXPECT_EQ(storage.value(b + "_rootHash", ""), bRoot);
        if (c.nodeListed)
        {
            EXPECT_EQ(storage.value(a + "_" + aRoot, ""), aNode);
        }
        EXPECT_EQ(record["preHash"], Json({{a, aLatest}}));
        EXPECT_EQ(preHashMap, (std::map<std::string, std::string>{{a, tx}}));
        std::vector<std::string> called;
        ZorEvm::GetCalledContract(host, called);
        EXPECT_NE(std::find(called.begin(), called.end(), a), called.end());
        EXPECT_NE(std::find(called.begin(), called.end(), b), called.end());
        EXPECT_TRUE(std::is_sorted(called.begin(), called.end(), [](const std::string& x, const std::string& y) {
            return evm_utils::StringToEvmAddr(x) < evm_utils::StringToEvmAddr(y);
        }));
    }
}

// Within one batch the first change of A names A's stored latest transaction and the
// next names the first; the batch map ends at the last.
TEST_F(ContractInfoStore, PreHashesChainTheChangesOfOneBatch)
{
    const std::string b = StoredReader();
    const std::string a = Addr("0a0b");
    StoreContract(a, ReadBWriteA(b), nullptr);
    const std::string h0 = Latest(a);
    std::map<std::string, std::string> preHashMap;
    const std::string first = TxHash("first"), second = TxHash("second");
    for (const auto& [tx, want] : std::vector<std::pair<std::string, std::string>>{{first, h0}, {second, first}})
    {
        EvmHost host;
        ASSERT_EQ(Call(host, a), 0);
        Json record;
        ASSERT_EQ(ZorEvm::ContractInfoAdd(host, tx, 8, 0, record, preHashMap), 0);
        EXPECT_EQ(record["preHash"], Json({{a, want}}));
    }
    EXPECT_EQ(preHashMap, (std::map<std::string, std::string>{{a, second}}));
}

// Logs keep their order; one without topics has no "topics" key.
TEST_F(ContractInfoStore, LogsInEmissionOrder)
{
    const std::string c = Addr("0c0c");
    // mem[0] = 0xab; LOG0(0, 1); LOG1(0, 1, 5); STOP
    StoreContract(c, "60ab5f53" "60015fa0" "600560015fa1" "00", nullptr);
    EvmHost host;
    ASSERT_EQ(Call(host, c), 0);
    Json record;
    std::map<std::string, std::string> preHashMap;
    ASSERT_EQ(ZorEvm::ContractInfoAdd(host, TxHash("logs"), 8, 0, record, preHashMap), 0);
    const Json want = Json::array({{{"creator", c}, {"data", "ab"}},
                                   {{"creator", c}, {"data", "ab"}, {"topics", {std::string(63, '0') + "5"}}}});
    EXPECT_EQ(record["log"], want);
    EXPECT_EQ(record["preHash"], Json::object());
    EXPECT_TRUE(record["storage"].is_null());
}

// A contract created by the call is listed with its code and its storage, but gets no
// previous transaction; a stored contract that destroys itself is listed with its
// stored code; one created and destroyed in the same run fails the record.
TEST_F(ContractInfoStore, CreationsAndDestructions)
{
    {
        SCOPED_TRACE("CREATE inside a call");
        const std::string factory = Addr("fa01");
        StoreContract(factory, Factory(kChildInit), nullptr);
        EvmHost host;
        ASSERT_EQ(Call(host, factory), 0) << host.outputError;
        ASSERT_EQ(host.createdContracts.size(), 1u);
        const std::string child = host.createdContracts.begin()->first;
        Json record;
        std::map<std::string, std::string> preHashMap;
        ASSERT_EQ(ZorEvm::ContractInfoAdd(host, TxHash("create"), 8, 0, record, preHashMap), 0);
        EXPECT_EQ(record["creation"], Json({{child, "00"}}));
        EXPECT_EQ(record["preHash"], Json::object());
        EXPECT_TRUE(preHashMap.empty());
        const std::string root = record["storage"].value(child + "_rootHash", "");
        ASSERT_FALSE(root.empty()) << record.dump();
        EXPECT_TRUE(record["storage"].contains(child + "_" + root));
    }
    {
        SCOPED_TRACE("a stored contract destroys itself");
        const std::string d = Addr("0d0d");
        StoreContract(d, "5fff", nullptr);
        EvmHost host;
        ASSERT_EQ(Call(host, d), 0);
        Json record;
        std::map<std::string, std::string> preHashMap;
        ASSERT_EQ(ZorEvm::ContractInfoAdd(host, TxHash("destroy"), 8, 0, record, preHashMap), 0);
        EXPECT_EQ(record["destruction"], Json({{d, "5fff"}}));
    }
    {
        SCOPED_TRACE("created and destroyed in one run");
        const std::string factory = Addr("fa02");
        StoreContract(factory, Factory(kSelfDestroyingInit), nullptr);
        EvmHost host;
        ASSERT_EQ(Call(host, factory), 0) << host.outputError;
        ASSERT_EQ(host.selfDestructed.size(), 1u);
        Json record;
        std::map<std::string, std::string> preHashMap;
        EXPECT_EQ(ZorEvm::ContractInfoAdd(host, TxHash("create destroy"), 8, 0, record, preHashMap),
                  ZorEvm::kInfoDestroyedCodeMissing);
        EXPECT_FALSE(record.contains("destruction"));
    }
}

// Hosts whose changed trie names no contract, or a contract without a stored
// transaction, fail the record (and leave the batch map alone); a check flag asking
// the peers is refused.
TEST_F(ContractInfoStore, ChangedContractsWithoutAnAddressOrAPastFail)
{
    const std::string key = std::string(63, '0') + "1", value = std::string(63, '0') + "2";
    struct Case
    {
        const char* name;
        std::string trieAddress;
        uint32_t type;
        int checkFlag;
        int ret;
    };
    const std::string fresh = Addr("0e0e");
    const Case cases[] = {
        {"trie of no contract", "", 8, 0, ZorEvm::kInfoEmptyCallAddress},
        {"contract without a stored transaction", fresh, 8, 0, ZorEvm::kInfoNoPreHash},
        {"the same trie in a deploy", fresh, 7, 0, 0},
        {"check flag set", fresh, 8, 1, ZorEvm::kInfoPeerCheckUnavailable},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EvmHost host;
        ZorAccount& account = host.accounts[evm_utils::StringToEvmAddr(fresh)];
        account.trie = std::make_shared<Trie>(c.trieAddress);
        account.trie->Update(key, value);
        Json record;
        std::map<std::string, std::string> preHashMap;
        EXPECT_EQ(ZorEvm::ContractInfoAdd(host, TxHash(c.name), c.type, 0, record, preHashMap, c.checkFlag), c.ret);
        EXPECT_TRUE(preHashMap.empty());
    }
}
