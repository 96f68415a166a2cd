// The one reader of block contract data: records of the wrong JSON form are refused
// with their codes, never raised; and the contract root hash read back through it
// from a stored block answers a code for every malformed record or transaction.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/evm/contract_record.h"
#include "ca/evm/contract_root_hash.h"
#include "evm_store_fixture.h"

using namespace evmtest;
using Json = nlohmann::json;
using ZorEvm::RecordPlace;

namespace
{
// Shared by the tests below: kA is the contract whose record is checked and whose root is read
// back, and kRoot is 64 characters long, the length a storage key needs after the address to pass
// as a node's key.
const std::string kA = Addr("0a0a");
const std::string kRoot = std::string(64, 'e');

// A record that passes in a block as it stands. The refused cases start from it and spoil one
// place, so a change here that broke the form would make those rows report the wrong code.
Json SoundRecord()
{
    // Storage shows both accepted key forms: the address with "_rootHash", whose value is the
    // root, and the address with that root, whose value is the node. The first log entry has no
    // topics and the second has one, since topics may be left out. Braces around a single text
    // make a one-element array, which is what the paths /log/1/topics/0 and /dependentCTx/0 point
    // into.
    return Json{{"storage", {{kA + "_rootHash", kRoot}, {kA + "_" + kRoot, "c0"}}},
                {"creation", {{kA, "6000"}}},
                {"preHash", {{kA, std::string(64, '1')}}},
                {"log", Json::array({{{"creator", kA}, {"data", ""}}, {{"creator", kA}, {"data", "ab"}, {"topics", {kRoot}}}})},
                {"destruction", Json::object()},
                {"output", "00"},
                {"dependentCTx", {kA}}};
}

// Takes the record by value, so the caller's copy stays as it was.
Json With(Json record, const Json::json_pointer& at, const Json& value)
{
    // Assigning through a JSON pointer replaces what is there or creates a missing member. That is
    // how "/extra" adds an unknown member and "/destruction/" plus kA adds an entry to an empty
    // object.
    record[at] = value;
    return record;
}

Json Without(Json record, const std::string& key)
{
    // Erasing a key that the object lacks does nothing, so a misspelt key would hand back the
    // sound record and the row would fail on its code.
    record.erase(key);
    return record;
}
}  // namespace

TEST(ContractRecordForm, EveryMemberHasTheFormOfTheRecord)
{
    using P = Json::json_pointer;
    // The same record can pass in one place and fail in the other, so a row gives both:
    // dependentCTx is required in a block and refused in a cached record.
    struct Case
    {
        const char* name;
        Json record;
        RecordPlace place;
        int ret;
    };
    // The run not on the EVM passes with just output and dependentCTx, so the other members may be
    // absent, while a missing output is refused. A refused row differs from the sound record in
    // one place, apart from the array and the unchanged record marked kCached, so its code points
    // at a single member. The key ending in "_abc" fails because that is neither "rootHash" nor a
    // 64-character hash.
    const Case cases[] = {
        {"sound record in a block", SoundRecord(), RecordPlace::kBlock, 0},
        {"sound cached record", Without(SoundRecord(), "dependentCTx"), RecordPlace::kCached, 0},
        {"run not on the EVM", Json{{"output", ""}, {"dependentCTx", Json::array()}}, RecordPlace::kBlock, 0},
        {"null storage", With(SoundRecord(), P("/storage"), nullptr), RecordPlace::kBlock, 0},
        {"not an object", Json::array({1}), RecordPlace::kBlock, ZorEvm::kRecordNotObject},
        {"storage a text", With(SoundRecord(), P("/storage"), "x"), RecordPlace::kBlock, ZorEvm::kRecordBadStorage},
        {"storage value a number", With(SoundRecord(), P("/storage/" + kA + "_rootHash"), 5), RecordPlace::kBlock,
         ZorEvm::kRecordBadStorage},
        {"storage key without address", With(SoundRecord(), P("/storage/x_rootHash"), kRoot), RecordPlace::kBlock,
         ZorEvm::kRecordBadStorage},
        {"storage key of no node", With(SoundRecord(), P("/storage/" + kA + "_abc"), "c0"), RecordPlace::kBlock,
         ZorEvm::kRecordBadStorage},
        {"creation code a number", With(SoundRecord(), P("/creation/" + kA), 7), RecordPlace::kBlock,
         ZorEvm::kRecordBadCreation},
        {"creation keyed by a non-address", With(SoundRecord(), P("/creation/zz"), "00"), RecordPlace::kBlock,
         ZorEvm::kRecordBadCreation},
        {"preHash a list", With(SoundRecord(), P("/preHash"), Json::array()), RecordPlace::kBlock,
         ZorEvm::kRecordBadPreHash},
        {"log creator a number", With(SoundRecord(), P("/log/0/creator"), 1), RecordPlace::kBlock,
         ZorEvm::kRecordBadLog},
        {"log without data", With(SoundRecord(), P("/log/0"), Json{{"creator", kA}}), RecordPlace::kBlock,
         ZorEvm::kRecordBadLog},
        {"log topic a number", With(SoundRecord(), P("/log/1/topics/0"), 3), RecordPlace::kBlock,
         ZorEvm::kRecordBadLog},
        {"log an object", With(SoundRecord(), P("/log"), Json::object()), RecordPlace::kBlock, ZorEvm::kRecordBadLog},
        {"destruction code null", With(SoundRecord(), P("/destruction/" + kA), nullptr), RecordPlace::kBlock,
         ZorEvm::kRecordBadDestruction},
        {"no output", Without(SoundRecord(), "output"), RecordPlace::kBlock, ZorEvm::kRecordBadOutput},
        {"output a number", With(SoundRecord(), P("/output"), 0), RecordPlace::kBlock, ZorEvm::kRecordBadOutput},
        {"block record without dependentCTx", Without(SoundRecord(), "dependentCTx"), RecordPlace::kBlock,
         ZorEvm::kRecordBadDependentCTx},
        {"cached record with dependentCTx", SoundRecord(), RecordPlace::kCached, ZorEvm::kRecordBadDependentCTx},
        {"dependentCTx element a number", With(SoundRecord(), P("/dependentCTx/0"), 4), RecordPlace::kBlock,
         ZorEvm::kRecordBadDependentCTx},
        {"unknown member", With(SoundRecord(), P("/extra"), 1), RecordPlace::kBlock, ZorEvm::kRecordUnknownMember},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZorEvm::CheckContractInfoRecord(c.record, c.place), c.ret) << c.record.dump();
    }
}

TEST(ContractRecordForm, BlockDataIsAnObjectOfRecordsByTransactionHash)
{
    const std::string tx = std::string(64, 'a');
    // Spoils the creation code with a number where a text belongs, so the expected error inside
    // block data is the record's own code plus kDataRecordShift.
    Json bad = SoundRecord();
    bad["creation"][kA] = 1;
    struct Case
    {
        const char* name;
        std::string data;
        int ret;
        size_t records;
    };
    // "null" and empty data both count as no records and give an empty object. Six nested brackets
    // are valid JSON but are refused as not JSON: a sound record in block data reaches five levels
    // (data, record, log, log entry, topics), so six is one too deep. "[1]" is shallow enough to
    // parse and fails later, for not being an object.
    const Case cases[] = {
        {"no contract transactions", "null", 0, 0},
        {"empty data", "", 0, 0},
        {"one record", Json{{tx, SoundRecord()}}.dump(), 0, 1},
        {"not JSON", "{\"", ZorEvm::kDataNotJson, 0},
        {"nested deeper than any record", std::string(6, '[') + std::string(6, ']'), ZorEvm::kDataNotJson, 0},
        {"a list", "[1]", ZorEvm::kDataNotObject, 0},
        {"keyed by a non-hash", Json{{"abc", SoundRecord()}}.dump(), ZorEvm::kDataBadTxHash, 0},
        {"a record of another form", Json{{tx, bad}}.dump(), ZorEvm::kDataRecordShift + ZorEvm::kRecordBadCreation,
         0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A marker that is neither an object nor null: success must replace it with an object,
        // even for no records, and a refusal must leave it in place.
        Json records = "untouched";
        EXPECT_EQ(ZorEvm::ReadBlockContractData(c.data, records), c.ret);
        if (c.ret == 0)
        {
            EXPECT_TRUE(records.is_object());
            EXPECT_EQ(records.size(), c.records);
        }
        else
        {
            EXPECT_EQ(records, "untouched");
        }
    }
    // Starts as null, so the lookup of an absent hash can be seen to leave it alone before the
    // lookup of the stored hash fills it with the whole record.
    Json record;
    EXPECT_EQ(ZorEvm::FindContractInfoRecord(Json{{tx, SoundRecord()}}.dump(), std::string(64, 'b'), record),
              ZorEvm::kDataNoRecord);
    EXPECT_TRUE(record.is_null());
    EXPECT_EQ(ZorEvm::FindContractInfoRecord(Json{{tx, SoundRecord()}}.dump(), tx, record), 0);
    EXPECT_EQ(record, SoundRecord());
}

// The root hash read back from the latest transaction's record: every malformed
// record, data or deploy transaction answers a code and leaves the root untouched.
class ContractRecordStore : public EvmStoreTest
{
protected:
    // Stores a block with the transaction (of type `type`, data `txData`) as kA's
    // latest, carrying `blockData`.
    void StoreLatest(const std::string& blockData, uint32_t type, const std::string& txData)
    {
        // Both hashes use the same number, which is raised only in the second line. A later call
        // therefore stores a new transaction and block ("latest 1", "block 1" after "latest 0",
        // "block 0"), and just kA's latest entry is overwritten.
        const std::string hash = Getsha256hash("latest " + std::to_string(_n));
        const std::string blockHash = Getsha256hash("block " + std::to_string(_n++));
        CBlock block;
        block.set_hash(blockHash);
        // The transaction belongs to the block, so the fields set through this pointer are in the
        // block's bytes as well as in the transaction's own entry below.
        CTransaction* tx = block.add_txs();
        tx->set_hash(hash);
        tx->set_txtype(type);
        tx->set_data(txData);
        std::string data = blockData;
        // The case tables cannot know the hash made above, so they write "$TX" in its place. The
        // search restarts from the front after a replacement and ends because the hash does not
        // contain "$TX". Data without the mark, such as "null" or "{", is stored unchanged.
        for (size_t at = data.find("$TX"); at != std::string::npos; at = data.find("$TX")) data.replace(at, 3, hash);
        block.set_data(data);
        // The entries link kA to its latest transaction and that transaction to its block, and are
        // committed together. A failed ASSERT leaves only this function, so the caller's loop
        // would still go on to read the root.
        DBReadWriter w("latest");
        ASSERT_EQ(w.SetBlockByBlockHash(blockHash, block.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHashByTransactionHash(hash, blockHash), DB_SUCCESS);
        ASSERT_EQ(w.SetTransactionByHash(hash, tx->SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(w.SetLatestUtxoByContractAddr(kA, hash), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }
    int _n = 0;
};

TEST_F(ContractRecordStore, RootHashReaderRefusesWhatIsNotOfTheRecordsForm)
{
    // Differs from kA, so the rows can tell whose root was taken: type 7 takes the root of the
    // recipient named in the transaction's data, type 8 that of the contract asked for.
    const std::string recipient = Addr("0d0d");
    // Builds block data with one record that is sound apart from the storage passed in, so a
    // refusal comes from the storage or from the transaction.
    auto record = [](const Json& storage) {
        return Json{{"$TX", {{"storage", storage}, {"output", ""}, {"dependentCTx", {kA}}}}}.dump();
    };
    const std::string deployInfo = Json{{"TxInfo", {{"recipient", recipient}}}}.dump();
    struct Case
    {
        const char* name;
        std::string data;
        uint32_t type;
        std::string txData;
        int ret;
        std::string root;
    };
    // A missing record answers -5, while malformed data, records or deploy transactions answer -6.
    // The recipient's root alone serves the deploy row but gives -6 for the call. The row with the
    // creation key "12" has a correct root and is still refused, because the whole record is
    // checked and not just its storage.
    const Case cases[] = {
        {"call record with the root", record({{kA + "_rootHash", kRoot}}), 8, "", 0, kRoot},
        {"null storage: no storage yet", record(nullptr), 8, "", 0, ""},
        {"deploy: the recipient's root", record({{recipient + "_rootHash", kRoot}}), 7, deployInfo, 0, kRoot},
        {"record lacks the contract's root", record({{recipient + "_rootHash", kRoot}}), 8, "", -6, "untouched"},
        {"root a number", record({{kA + "_rootHash", 5}}), 8, "", -6, "untouched"},
        {"a creation keyed by a number-like text", Json{{"$TX", {{"storage", {{kA + "_rootHash", kRoot}}},
                                                                {"creation", {{"12", "00"}}},
                                                                {"output", ""},
                                                                {"dependentCTx", {kA}}}}}
                                                       .dump(),
         8, "", -6, "untouched"},
        {"no record of the transaction", "null", 8, "", -5, "untouched"},
        {"data not JSON", "{", 8, "", -6, "untouched"},
        {"deploy without TxInfo", record({{recipient + "_rootHash", kRoot}}), 7, "{}", -6, "untouched"},
        {"deploy whose recipient is a number", record({{recipient + "_rootHash", kRoot}}), 7,
         Json{{"TxInfo", {{"recipient", 12}}}}.dump(), -6, "untouched"},
        {"deploy whose data is not JSON", record({{recipient + "_rootHash", kRoot}}), 7, "[", -6, "untouched"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Makes this row's transaction kA's latest, so the read below does not see the row before
        // it.
        StoreLatest(c.data, c.type, c.txData);
        // The row expecting an empty root starts from an empty one. The others start from the
        // marker, which a refusal must leave in place and a success must overwrite with kRoot.
        std::string root = c.root.empty() ? "" : "untouched";
        EXPECT_EQ(GetContractRootHash(kA, root, nullptr), c.ret);
        EXPECT_EQ(root, c.root);
    }
}
