// The state trie's stored bytes and hashes, worked out by hand from its encoding
// rules; round trips through the batch cache and the database; refused keys and
// unreadable nodes.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_api.h"
#include "mpt/commondata.h"
#include "mpt/contract_data_cache.h"
#include "mpt/rlp.h"
#include "mpt/trie.h"
#include "utils/hash_util.h"

using namespace dev;

namespace
{
const std::string kAddr = "00000000000000000000000000000000000000c1";

// Hex of a text's characters.
std::string Ascii(const std::string& text)
{
    return toHex(text);
}

// A child reference inside a record: the byte string (b8 42) of the encoded hash
// (b8 40 and its 64 characters).
std::string Ref(const std::string& hash)
{
    return "b842b840" + Ascii(hash);
}

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
    {
        out += s;
    }
    return out;
}

struct Storage
{
    std::pair<std::string, std::string> root;
    std::map<std::string, std::string> nodes;
};

Storage SaveAndTake(Trie& trie)
{
    trie.Save();
    Storage out;
    trie.GetBlockStorage(out.root, out.nodes);
    return out;
}

// Every record of a saved trie, root included.
std::map<std::string, std::string> AllRecords(const Storage& s)
{
    std::map<std::string, std::string> all = s.nodes;
    if (!s.root.second.empty())
    {
        all[s.root.first] = s.root.second;
    }
    return all;
}

// The block's "storage" object of the records.
nlohmann::json StorageJson(const Storage& s)
{
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [hash, record] : AllRecords(s))
    {
        json[kAddr + "_" + hash] = record;
    }
    json[kAddr + "_rootHash"] = s.root.first;
    return json;
}

std::string RandomHex(std::mt19937_64& rng, size_t digits)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < digits; ++i)
    {
        out.push_back(kDigits[rng() % 16]);
    }
    return out;
}

// A fresh store in a temporary directory for each test.
class TrieStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _dir = std::filesystem::temp_directory_path() /
               ("zor_mpt_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(_dir);
        ASSERT_TRUE(DBInit(_dir.string()));
    }

    void TearDown() override
    {
        DBDestory();
        std::filesystem::remove_all(_dir);
    }

    static void WriteRecords(const Storage& s)
    {
        DBReadWriter writer("trie test");
        for (const auto& [hash, record] : AllRecords(s))
        {
            ASSERT_EQ(writer.SetMptValueByMptKey(kAddr + "_" + hash, record), DB_SUCCESS);
        }
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    std::filesystem::path _dir;
};

// Two keys sharing their first three digits "abc", then 1 and 2.
const std::string kA = "abc1" + std::string(60, '1');
const std::string kB = "abc2" + std::string(60, '2');
const std::string kVA = std::string(64, 'a');
const std::string kVB = std::string(64, 'b');
const std::string kVC = std::string(64, 'c');

// The leaves of kA and kB below the branch at digit 3: the 62 characters after the
// branch digit (61 digits and "z"), then the value wrapped twice; 132 bytes of payload.
const std::string kLeafA = "f884b83e" + Ascii(std::string(61, '1') + "z") + "b842b840" + Ascii(kVA);
const std::string kLeafB = "f884b83e" + Ascii(std::string(61, '2') + "z") + "b842b840" + Ascii(kVB);
}  // namespace

TEST(Trie, OneKeyIsALeafRecord)
{
    const std::string key = Repeat("0123456789abcdef", 4);
    const std::string value = std::string(63, '0') + "7";
    Trie trie(kAddr);
    trie.Update(key, value);
    EXPECT_EQ(trie.Get(key), value);

    Storage s = SaveAndTake(trie);
    // f8 88: 136 bytes of payload; the 66-character path; the value's own
    // encoding (b8 40 ...) as a byte string (b8 42).
    const std::string record = "f888" "b842" + Ascii(key + "fz") + "b842" "b840" + Ascii(value);
    EXPECT_EQ(record.size(), 276u);
    EXPECT_EQ(s.root.second, record);
    EXPECT_EQ(s.root.first, Getsha256hash(record));
    EXPECT_TRUE(s.nodes.empty());
}

TEST(Trie, KeysFirstDifferingAtDigitZeroBranchAtTheRoot)
{
    const std::string a = std::string(64, '1');
    const std::string b = "2" + std::string(63, '1');
    Trie trie(kAddr);
    trie.Update(a, kVA);
    trie.Update(b, kVB);
    Storage s = SaveAndTake(trie);

    // Each leaf keeps the 65 characters after its branch digit.
    const std::string leafA = "f887b841" + Ascii(std::string(64, '1') + "z") + Ref(kVA);
    const std::string leafB = "f887b841" + Ascii(std::string(64, '1') + "z") + Ref(kVB);
    // 17 items: slots 1 and 2 refer to the leaves, the rest (slot 16 included) 80.
    const std::string full =
        "f897" "80" + Ref(Getsha256hash(leafA)) + Ref(Getsha256hash(leafB)) + Repeat("80", 14);
    EXPECT_EQ(s.root.second, full);
    EXPECT_EQ(s.root.first, Getsha256hash(full));
    const std::map<std::string, std::string> leaves = {{Getsha256hash(leafA), leafA}, {Getsha256hash(leafB), leafB}};
    EXPECT_EQ(s.nodes, leaves);

    const bytes fullBytes = fromHex(full);
    RLP item(fullBytes, RLP::VeryStrict);
    EXPECT_EQ(item.itemCount(), 17u);
    EXPECT_EQ(toHex(item[16].data()), "80");
    EXPECT_EQ(item[1].data().size(), 68u);
}

TEST(Trie, KeysFirstDifferingLaterGiveAnExtensionHashedOverItsChildInFull)
{
    Trie trie(kAddr);
    trie.Update(kA, kVA);
    trie.Update(kB, kVB);
    EXPECT_EQ(trie.Get(kA), kVA);
    EXPECT_EQ(trie.Get(kB), kVB);
    Storage s = SaveAndTake(trie);

    const std::string full = "f897" "80" + Ref(Getsha256hash(kLeafA)) + Ref(Getsha256hash(kLeafB)) + Repeat("80", 14);
    // Stored: the three digits and a reference to the full node.
    const std::string ext = "f848" "83" + Ascii("abc") + Ref(Getsha256hash(full));
    // Hashed: the full node as held, each leaf's record as a byte string (b8 86) in
    // its slot: 287 bytes of payload, 290 in all, wrapped in b9 01 22.
    const std::string extHashed = "f90129" "83" + Ascii("abc") + "b90122" "f9011f" "80" + "b886" + kLeafA + "b886" +
                                  kLeafB + Repeat("80", 14);
    EXPECT_EQ(s.root.second, ext);
    EXPECT_EQ(s.root.first, Getsha256hash(extHashed));
    EXPECT_NE(s.root.first, Getsha256hash(ext));
    const std::map<std::string, std::string> others = {{Getsha256hash(full), full},
                                                       {Getsha256hash(kLeafA), kLeafA},
                                                       {Getsha256hash(kLeafB), kLeafB}};
    EXPECT_EQ(s.nodes, others);
}

TEST(Trie, AKeyLeavingTheExtensionEarlyPutsAnEmptyKeyedShortNodeOverTheOldBranch)
{
    // Leaves "abc" after "ab": digit 2 is 5 instead of c.
    const std::string c = "ab5" + std::string(61, '3');
    Trie trie(kAddr);
    trie.Update(kA, kVA);
    trie.Update(kB, kVB);
    trie.Update(c, kVC);
    EXPECT_EQ(trie.Get(kA), kVA);
    EXPECT_EQ(trie.Get(c), kVC);
    Storage s = SaveAndTake(trie);

    const std::string full = "f897" "80" + Ref(Getsha256hash(kLeafA)) + Ref(Getsha256hash(kLeafB)) + Repeat("80", 14);
    // In slot c (12): an empty key (80) over the old full node.
    const std::string emptyKeyed = "f845" "80" + Ref(Getsha256hash(full));
    // C branches at digit 2 and keeps the 63 characters after it.
    const std::string leafC = "f885b83f" + Ascii(std::string(62, '3') + "z") + Ref(kVC);
    ASSERT_EQ(s.nodes.count(Getsha256hash(full)), 1u);
    ASSERT_EQ(s.nodes.count(Getsha256hash(leafC)), 1u);

    // The empty-keyed node's record is stored under its hash, which covers the old
    // full node in full.
    const std::string emptyKeyedHashed = "f90126" "80" "b90122" "f9011f" "80" "b886" + kLeafA + "b886" + kLeafB +
                                         Repeat("80", 14);
    const std::string emptyKeyedHash = Getsha256hash(emptyKeyedHashed);
    ASSERT_EQ(s.nodes.count(emptyKeyedHash), 1u);
    EXPECT_EQ(s.nodes.at(emptyKeyedHash), emptyKeyed);

    const std::string newFull =
        "f897" + Repeat("80", 5) + Ref(Getsha256hash(leafC)) + Repeat("80", 6) + Ref(emptyKeyedHash) + Repeat("80", 4);
    ASSERT_EQ(s.nodes.count(Getsha256hash(newFull)), 1u);
    EXPECT_EQ(s.nodes.at(Getsha256hash(newFull)), newFull);
    EXPECT_EQ(s.root.second, "f847" "82" + Ascii("ab") + Ref(Getsha256hash(newFull)));
    EXPECT_EQ(s.nodes.size(), 6u);  // two full nodes, three leaves, the empty-keyed node
}

TEST_F(TrieStoreTest, SplitRunsGiveTheRootOfWhatWasLoaded)
{
    // Joins the full node below "abc" in slot 5.
    const std::string c = "abc5" + std::string(60, '5');
    const std::string leafC = "f884b83e" + Ascii(std::string(61, '5') + "z") + Ref(kVC);

    Trie oneRun(kAddr);
    oneRun.Update(kA, kVA);
    oneRun.Update(kB, kVB);
    oneRun.Update(c, kVC);
    Storage one = SaveAndTake(oneRun);

    Trie first(kAddr);
    first.Update(kA, kVA);
    first.Update(kB, kVB);
    Storage before = SaveAndTake(first);
    WriteRecords(before);

    // The second run inserts without reading: the leaves of A and B stay references.
    Trie second(before.root.first, kAddr);
    second.Update(c, kVC);
    Storage split = SaveAndTake(second);

    // Reading A and B first loads their leaves into the full node.
    Trie secondAfterReads(before.root.first, kAddr);
    EXPECT_EQ(secondAfterReads.Get(kA), kVA);
    EXPECT_EQ(secondAfterReads.Get(kB), kVB);
    secondAfterReads.Update(c, kVC);
    Storage splitRead = SaveAndTake(secondAfterReads);

    const std::string full = "f8da" "80" + Ref(Getsha256hash(kLeafA)) + Ref(Getsha256hash(kLeafB)) + "8080" +
                             Ref(Getsha256hash(leafC)) + Repeat("80", 11);
    const std::string ext = "f848" "83" + Ascii("abc") + Ref(Getsha256hash(full));
    // The same stored records every way.
    for (const Storage* s : {&one, &split, &splitRead})
    {
        EXPECT_EQ(s->root.second, ext);
        ASSERT_EQ(s->nodes.count(Getsha256hash(full)), 1u);
        EXPECT_EQ(s->nodes.at(Getsha256hash(full)), full);
        ASSERT_EQ(s->nodes.count(Getsha256hash(leafC)), 1u);
    }
    EXPECT_EQ(one.nodes.size(), 4u);
    EXPECT_EQ(split.nodes.size(), 2u);  // the full node and C's leaf
    EXPECT_EQ(splitRead.nodes.size(), 2u);

    // The extension's hash covers its full node as held: all three leaves in full
    // (422 bytes of payload) ...
    const std::string heldAll = "f901a6" "80" "b886" + kLeafA + "b886" + kLeafB + "8080" "b886" + leafC + Repeat("80", 11);
    EXPECT_EQ(one.root.first, Getsha256hash("f901b0" "83" + Ascii("abc") + "b901a9" + heldAll));
    // ... or, with A and B not loaded, their references (286 bytes of payload).
    const std::string heldRefs = "f9011e" "80" + Ref(Getsha256hash(kLeafA)) + Ref(Getsha256hash(kLeafB)) + "8080" "b886" +
                                 leafC + Repeat("80", 11);
    EXPECT_EQ(split.root.first, Getsha256hash("f90128" "83" + Ascii("abc") + "b90121" + heldRefs));
    EXPECT_NE(split.root.first, one.root.first);
    EXPECT_EQ(splitRead.root.first, one.root.first);
}

TEST_F(TrieStoreTest, RandomSetsRoundTripThroughTheCacheAndTheDatabase)
{
    std::mt19937_64 rng(20261216);
    std::map<std::string, std::string> values;
    while (values.size() < 300)
    {
        values[RandomHex(rng, 64)] = RandomHex(rng, 64);
    }
    Trie original(kAddr);
    for (const auto& [k, v] : values)
    {
        original.Update(k, v);
    }
    for (const auto& [k, v] : values)
    {
        ASSERT_EQ(original.Get(k), v);
    }
    Storage saved = SaveAndTake(original);
    ASSERT_FALSE(saved.root.second.empty());
    EXPECT_EQ(saved.nodes.count(saved.root.first), 0u);

    // The store is still empty: every node comes from the cache.
    ContractDataCache cache;
    cache.set(StorageJson(saved));
    std::string cachedRoot;
    ASSERT_TRUE(cache.get(kAddr + "_rootHash", cachedRoot));
    EXPECT_EQ(cachedRoot, saved.root.first);
    Trie viaCache(cachedRoot, kAddr, &cache);
    for (const auto& [k, v] : values)
    {
        ASSERT_EQ(viaCache.Get(k), v) << k;
    }
    EXPECT_EQ(viaCache.Get(RandomHex(rng, 64)), "");

    WriteRecords(saved);
    std::string raw;
    ASSERT_EQ(DBReader().ReadData("contractmpt_" + kAddr + "_" + saved.root.first, raw), DB_SUCCESS);
    EXPECT_EQ(raw, saved.root.second);
    Trie viaDb(saved.root.first, kAddr);
    for (const auto& [k, v] : values)
    {
        ASSERT_EQ(viaDb.Get(k), v) << k;
    }

    // The same further changes give the same root and records either way.
    std::map<std::string, std::string> changes;
    auto it = values.begin();
    for (int i = 0; i < 40; ++i, std::advance(it, 7))
    {
        changes[it->first] = RandomHex(rng, 64);
    }
    for (int i = 0; i < 40; ++i)
    {
        changes[RandomHex(rng, 64)] = RandomHex(rng, 64);
    }
    for (const auto& [k, v] : changes)
    {
        viaCache.Update(k, v);
        viaDb.Update(k, v);
        values[k] = v;
    }
    Storage fromCache = SaveAndTake(viaCache);
    Storage fromDb = SaveAndTake(viaDb);
    EXPECT_EQ(fromCache.root, fromDb.root);
    EXPECT_EQ(fromCache.nodes, fromDb.nodes);
    EXPECT_NE(fromCache.root.first, saved.root.first);

    // The new records, stored, serve a later run.
    WriteRecords(fromDb);
    Trie reloaded(fromDb.root.first, kAddr);
    for (const auto& [k, v] : values)
    {
        ASSERT_EQ(reloaded.Get(k), v) << k;
    }
}

TEST_F(TrieStoreTest, AMissingNodeIsAnErrorNotAnEmptySubtree)
{
    Trie first(kAddr);
    first.Update(kA, kVA);
    first.Update(kB, kVB);
    Storage saved = SaveAndTake(first);
    WriteRecords(saved);
    {
        DBReadWriter writer("trie test");
        ASSERT_EQ(writer.RemoveMptValueByMptKey(kAddr + "_" + Getsha256hash(kLeafB)), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    Trie reader(saved.root.first, kAddr);
    EXPECT_EQ(reader.Get(kA), kVA);
    EXPECT_THROW(reader.Get(kB), MissingTrieNode);

    // Writing through the lost node must not build a new leaf in its place.
    Trie writer(saved.root.first, kAddr);
    EXPECT_THROW(writer.Update(kB, kVC), MissingTrieNode);
    const std::string sameSlot = "abc2" + std::string(60, '7');
    EXPECT_THROW(writer.Update(sameSlot, kVC), MissingTrieNode);
    // Elsewhere the trie still works.
    writer.Update("abc9" + std::string(60, '9'), kVC);
    EXPECT_EQ(writer.Get("abc9" + std::string(60, '9')), kVC);

    // A root that is not stored; an empty root hash is an empty trie.
    EXPECT_THROW(Trie(Getsha256hash("not stored"), kAddr), MissingTrieNode);
    ContractDataCache cache;
    EXPECT_THROW(Trie(Getsha256hash("not stored"), kAddr, &cache), MissingTrieNode);
    Trie empty("", kAddr);
    EXPECT_EQ(empty.Get(kA), "");
}

TEST_F(TrieStoreTest, UnreadableRecordsAreErrors)
{
    struct Case
    {
        std::string record;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"zz", "BadTrieRecord"},  // not hex
        {"c0", "BadTrieRecord"},  // a list of no items is no node
        {"83616263", "BadTrieRecord"},
        {"c3808080", "BadTrieRecord"},  // three items
        {"8000", "RLP"},                // bytes after the item
        {"c5", "RLP"},                  // truncated
        {"8105", "RLP"},
    };
    for (const auto& c : cases)
    {
        const std::string hash = Getsha256hash(c.record);
        ContractDataCache cache;
        cache.set(nlohmann::json{{kAddr + "_" + hash, c.record}});
        std::string got = "<none>";
        try
        {
            Trie trie(hash, kAddr, &cache);
        }
        catch (const BadTrieRecord&)
        {
            got = "BadTrieRecord";
        }
        catch (const RLPException&)
        {
            got = "RLP";
        }
        EXPECT_EQ(got, c.error) << c.record;
    }
}

TEST_F(TrieStoreTest, KeysOutsideTheModelAreRefused)
{
    Trie trie(kAddr);
    trie.Update(kA, kVA);
    for (const std::string& key : {std::string(), "ABC" + std::string(61, '0'), "g" + std::string(63, '0'),
                                  std::string(63, '0') + "z", std::string(63, '0'), std::string(65, '0')})
    {
        EXPECT_THROW(trie.Update(key, kVB), BadTrieKey) << key;
        EXPECT_THROW(trie.Get(key), BadTrieKey) << key;
    }
    EXPECT_EQ(trie.Get(kA), kVA);

    // A loaded trie takes the length of its stored keys.
    Trie first(kAddr);
    first.Update(kA, kVA);
    first.Update(kB, kVB);
    Storage saved = SaveAndTake(first);
    WriteRecords(saved);
    for (const std::string& key : {std::string("abc1"), std::string("abc"), "abc1" + std::string(70, '1'),
                                  std::string("ab")})
    {
        Trie loaded(saved.root.first, kAddr);
        EXPECT_THROW(loaded.Update(key, kVC), BadTrieKey) << key;
        loaded.Save();
        EXPECT_TRUE(loaded.DirtyNodes().empty()) << key;
    }
    Trie loaded(saved.root.first, kAddr);
    EXPECT_THROW(loaded.Get("abc1" + std::string(70, '1')), BadTrieKey);
}

TEST_F(TrieStoreTest, UnchangedTriesWriteNothing)
{
    // Empty: nothing found, nothing saved, both outputs untouched.
    Trie empty(kAddr);
    EXPECT_EQ(empty.Get(kA), "");
    empty.Save();
    std::pair<std::string, std::string> rootOut{"x", "y"};
    std::map<std::string, std::string> nodesOut{{"k", "v"}};
    empty.GetBlockStorage(rootOut, nodesOut);
    EXPECT_EQ(rootOut, (std::pair<std::string, std::string>{"x", "y"}));
    EXPECT_EQ(nodesOut.size(), 1u);

    Trie first(kAddr);
    first.Update(kA, kVA);
    first.Update(kB, kVB);
    first.Update(kA, "");  // no deletion
    EXPECT_EQ(first.Get(kA), kVA);
    Storage saved = SaveAndTake(first);
    WriteRecords(saved);

    // The value a key already has, and an empty value: nothing becomes dirty.
    Trie loaded(saved.root.first, kAddr);
    loaded.Update(kA, kVA);
    loaded.Update(kB, "");
    EXPECT_EQ(loaded.Get(kB), kVB);
    loaded.Save();
    EXPECT_TRUE(loaded.DirtyNodes().empty());
    rootOut = {"x", "y"};
    loaded.GetBlockStorage(rootOut, nodesOut);
    EXPECT_EQ(rootOut.first, saved.root.first);
    EXPECT_EQ(rootOut.second, "");
    EXPECT_EQ(nodesOut.size(), 1u);
    EXPECT_EQ(nodesOut.count("k"), 1u);

    // Reading loads the extension's child, but the extension keeps the hash it was
    // stored under.
    Trie read(saved.root.first, kAddr);
    EXPECT_EQ(read.Get(kA), kVA);
    EXPECT_EQ(read.Get(kB), kVB);
    read.Save();
    EXPECT_TRUE(read.DirtyNodes().empty());
    read.GetBlockStorage(rootOut, nodesOut);
    EXPECT_EQ(rootOut.first, saved.root.first);
}

TEST(Trie, KeyHelpers)
{
    EXPECT_EQ(Trie::WapperKey("ab"), "abbz");
    EXPECT_EQ(Trie::WapperKey(std::string(64, '0')).size(), 66u);
    EXPECT_EQ(Trie::Toint('0'), 0);
    EXPECT_EQ(Trie::Toint('9'), 9);
    EXPECT_EQ(Trie::Toint('a'), 10);
    EXPECT_EQ(Trie::Toint('f'), 15);
    EXPECT_TRUE(Trie::HasTerm("abz"));
    EXPECT_FALSE(Trie::HasTerm(""));
    EXPECT_FALSE(Trie::HasTerm("za"));
    EXPECT_EQ(Trie::PrefixLen("abcd", "abxy"), 2u);
    EXPECT_EQ(Trie::PrefixLen("ab", "abc"), 2u);
    EXPECT_EQ(Trie::PrefixLen("", "abc"), 0u);
}

TEST(Trie, CacheKeepsAndReplacesText)
{
    ContractDataCache cache;
    std::string out = "unchanged";
    EXPECT_FALSE(cache.get("absent", out));
    EXPECT_EQ(out, "unchanged");

    cache.set(nlohmann::json{{"a", "1"}, {"b", "2"}});
    cache.set(nlohmann::json{{"b", "3"}});
    ASSERT_TRUE(cache.get("a", out));
    EXPECT_EQ(out, "1");
    ASSERT_TRUE(cache.get("b", out));
    EXPECT_EQ(out, "3");

    // Members are copied in the object's order until one is not text.
    EXPECT_THROW(cache.set(nlohmann::json{{"c", "4"}, {"d", 5}, {"e", "6"}}), nlohmann::json::type_error);
    EXPECT_TRUE(cache.get("c", out));
    EXPECT_FALSE(cache.get("d", out));
    EXPECT_FALSE(cache.get("e", out));
}

TEST(Trie, OverlongRecordsAreRefusedBeforeDecoding)
{
    const std::string hash = Getsha256hash("long");
    ContractDataCache cache;
    cache.set(nlohmann::json{{kAddr + "_" + hash, std::string(Trie::kMaxRecordText + 2, '8')}});
    EXPECT_THROW(Trie(hash, kAddr, &cache), BadTrieRecord);
}
