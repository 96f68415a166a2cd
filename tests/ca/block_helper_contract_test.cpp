// Contract-block conflicts of the block queues: the pre-hash chain check, the cache of
// competing contract blocks, the retry of waiting blocks after a save, their expiry,
// and the widening of queued rollbacks. The contract records the check reads (the
// latest transaction of a contract, stored blocks and their records) are written
// straight into a scratch store.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_helper_fixture.h"
#include "ca/block_helper.h"
#include "ca/block_push.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "tx_fixture.h"
#include "utils/hash_util.h"

namespace
{
using Pairs = std::vector<std::pair<std::string, std::string>>;  // contract -> pre-hash
using Records = std::map<std::string, Pairs>;                     // tx hash -> its pre-hashes

constexpr uint64_t kTime = txtest::kTxTime;
constexpr uint64_t kTop = 5;

// Contracts.
const std::string kC(40, 'c');
const std::string kD(40, 'd');
const std::string kE(40, 'e');
const std::string kUnknownContract(40, '9');

// Transaction hashes whose order the tests choose: H('1') < H('2') < ...
std::string H(char c) { return std::string(64, c); }
std::string Hash(const std::string& label) { return Getsha256hash(label); }

// The contract-info record of a call naming `pairs` as its pre-hashes.
nlohmann::json Record(const Pairs& pairs)
{
    nlohmann::json preHash = nlohmann::json::object();
    for (const auto& [contract, prev] : pairs)
    {
        preHash[contract] = prev;
    }
    return {{"output", ""}, {"preHash", preHash}, {"dependentCTx", nlohmann::json::array()}};
}

std::string Data(const Records& records)
{
    nlohmann::json data = nlohmann::json::object();
    for (const auto& [tx, pairs] : records)
    {
        data[tx] = Record(pairs);
    }
    return data.dump();
}

CTransaction CallTx(const std::string& hash, const std::string& contract = "")
{
    CTransaction tx;
    tx.set_hash(hash);
    tx.set_txtype(global::ca::kTxTypeCallContract);
    if (!contract.empty())
    {
        tx.set_data(nlohmann::json{{"TxInfo", {{"recipient", contract}}}}.dump());
    }
    return tx;
}

// A contract block with one call per record; its hash from `label`.
CBlock ContractBlock(const std::string& label, int64_t height, uint64_t time, const Records& records,
                     const std::string& prevHash = Hash("no such block"))
{
    CBlock block;
    block.set_hash(Hash(label));
    block.set_height(height);
    block.set_time(time);
    block.set_prevhash(prevHash);
    block.set_data(Data(records));
    for (const auto& [tx, pairs] : records)
    {
        *block.add_txs() = CallTx(tx);
    }
    return block;
}

// The block records of a saved block: the block, its height and hash lists, and the
// block of each transaction.
void StoreBlock(const CBlock& block)
{
    DBReadWriter db("contract test block");
    ASSERT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
    ASSERT_EQ(db.SetBlockHeightByBlockHash(block.hash(), static_cast<unsigned int>(block.height())), DB_SUCCESS);
    ASSERT_EQ(db.SetBlockHashByBlockHeight(static_cast<unsigned int>(block.height()), block.hash()), DB_SUCCESS);
    for (const auto& tx : block.txs())
    {
        ASSERT_EQ(db.SetBlockHashByTransactionHash(tx.hash(), block.hash()), DB_SUCCESS);
    }
    ASSERT_EQ(db.TransactionCommit(), 0);
}

void SetLatest(const std::string& contract, const std::string& tx)
{
    DBReadWriter db("contract test latest");
    ASSERT_EQ(db.SetLatestUtxoByContractAddr(contract, tx), DB_SUCCESS);
    ASSERT_EQ(db.TransactionCommit(), 0);
}

void DeleteKey(const std::string& key)
{
    DBReadWriter db("contract test delete");
    ASSERT_EQ(db.DeleteData(key), DB_SUCCESS);
    ASSERT_EQ(db.TransactionCommit(), 0);
}

bool Stored(const std::string& blockHash)
{
    DBReader reader;
    std::string raw;
    return reader.GetBlockByBlockHash(blockHash, raw) == DB_SUCCESS;
}

// A scratch store at top kTop where contract kC's latest transaction L was made in
// the stored block S (time kTime, height kTop) on the pre-hash P0.
class ContractConflicts : public ::testing::Test
{
protected:
    txtest::ScratchStore _store{kTop};
    uint64_t _now = kTime + 1000000;
    const std::string _l = Hash("latest of c");
    const std::string _p0 = Hash("previous of c");
    const CBlock _s = ContractBlock("stored sibling", kTop, kTime, {{_l, {{kC, _p0}}}});

    void SetUp() override
    {
        StoreBlock(_s);
        SetLatest(kC, _l);
    }
    BlockHelper Helper() { return BlockHelper([this] { return _now; }); }
};
}  // namespace

TEST_F(ContractConflicts, PreHashStatusOutcomes)
{
    // kD's latest is in a block without its record; kE's latest is in no stored block.
    const std::string ld = Hash("latest of d");
    CBlock sd = ContractBlock("block of d", 3, kTime, {{Hash("other"), {{kD, _p0}}}});
    *sd.add_txs() = CallTx(ld);
    StoreBlock(sd);
    SetLatest(kD, ld);
    SetLatest(kE, Hash("latest of e"));
    // A stored latest made by a deploy: its record names no pre-hash.
    const std::string deploy = Hash("deploy");
    CBlock sf = ContractBlock("block of deploy", 4, kTime, {});
    nlohmann::json data = {{deploy, {{"output", ""}, {"dependentCTx", nlohmann::json::array()}}}};
    sf.set_data(data.dump());
    *sf.add_txs() = CallTx(deploy);
    StoreBlock(sf);
    const std::string kF(40, 'f');
    SetLatest(kF, deploy);

    // Against S (height kTop, time kTime): the lower block, at one height the earlier,
    // at one time the lower hash stays.
    const std::string lowHash(64, '0');
    const std::string highHash(64, 'f');
    auto block = [](int64_t height, uint64_t time, const std::string& hash = Hash("new")) {
        CBlock b = ContractBlock("new", height, time, {});
        b.set_hash(hash);
        return b;
    };
    struct Case
    {
        const char* name;
        std::string contract;
        std::string preHash;
        CBlock block;
        int expected;
        std::string dbBlockHash;
    };
    const int loses = BlockHelper::kPreHashStoredLoses;
    const int wins = BlockHelper::kPreHashStoredWins;
    const std::vector<Case> cases = {
        {"empty contract", "", _p0, block(kTop, kTime), BlockHelper::kPreHashUnchecked, ""},
        {"empty pre-hash", kC, "", block(kTop, kTime), BlockHelper::kPreHashUnchecked, ""},
        {"contract without a latest transaction", kUnknownContract, _p0, block(kTop, kTime),
         BlockHelper::kPreHashUnchecked, ""},
        {"pre-hash is the latest", kC, _l, block(kTop, kTime), BlockHelper::kPreHashIsLatest, ""},
        {"same height and time, lower hash", kC, _p0, block(kTop, kTime, lowHash), loses, _s.hash()},
        {"same height and time, higher hash", kC, _p0, block(kTop, kTime, highHash), wins, _s.hash()},
        {"same height, stored later", kC, _p0, block(kTop, kTime - 1, highHash), loses, _s.hash()},
        {"same height, stored earlier", kC, _p0, block(kTop, kTime + 1, lowHash), wins, _s.hash()},
        {"stored above the block, earlier", kC, _p0, block(kTop - 1, kTime + 1, highHash), loses, _s.hash()},
        {"stored below the block, later", kC, _p0, block(kTop + 1, kTime - 1, lowHash), wins, _s.hash()},
        {"the block is the stored sibling", kC, _p0, _s, loses, _s.hash()},
        {"latest builds on another pre-hash", kC, Hash("unknown"), block(kTop, kTime), BlockHelper::kPreHashNotLatest,
         _s.hash()},
        {"latest names no pre-hash", kF, _p0, block(kTop, kTime), BlockHelper::kPreHashNotLatest, sf.hash()},
        {"latest has no record in its block", kD, _p0, block(kTop, kTime), BlockHelper::kPreHashUnchecked, sd.hash()},
        {"latest in no stored block", kE, _p0, block(kTop, kTime), BlockHelper::kPreHashUnchecked, ""},
    };
    for (const auto& c : cases)
    {
        std::string dbBlockHash;
        EXPECT_EQ(BlockHelper::CheckContractPreHashStatus(c.contract, c.preHash, c.block, dbBlockHash), c.expected)
            << c.name;
        EXPECT_EQ(dbBlockHash, c.dbBlockHash) << c.name;
    }

    // Stored data that is not contract records cannot be checked.
    CBlock bad = _s;
    bad.set_data("{\"preHash\":");
    StoreBlock(bad);
    std::string dbBlockHash;
    EXPECT_EQ(BlockHelper::CheckContractPreHashStatus(kC, _p0, block(kTop, kTime), dbBlockHash),
              BlockHelper::kPreHashUnchecked);
}

TEST_F(ContractConflicts, OneBlockAgainstTheStore)
{
    const std::string u = Hash("unknown pre-hash");
    // Checked for kD, L would be its tip too and the entry would be kD's.
    SetLatest(kD, _l);
    struct Case
    {
        const char* name;
        Records records;
        int64_t height;
        uint64_t time;
        int expected;
        std::string waitsFor;
        std::string cachedUnder;  // empty: nothing cached
        bool sought;
    };
    const std::vector<Case> cases = {
        {"every pre-hash inside the block", {{H('1'), {{kC, H('2')}}}, {H('2'), {{kC, H('1')}}}}, kTop + 1, kTime,
         0, "", "", false},
        {"the tip, then a chain inside the block",
         {{H('1'), {{kC, _l}}}, {H('2'), {{kC, H('1')}}}, {H('3'), {{kC, H('2')}}}}, kTop + 1, kTime, 0, "", _l,
         false},
        {"unknown pre-hash three above the top", {{H('1'), {{kC, u}}}}, kTop + 3, kTime, 0, u, u, true},
        {"unknown pre-hash four above the top", {{H('1'), {{kC, u}}}}, kTop + 4, kTime, 0, u, u, false},
        {"the first wait ends the walk", {{H('1'), {{kC, u}}}, {H('2'), {{kC, _l}}}}, kTop + 1, kTime, 0, u, u,
         true},
        {"a pair the store cannot check is passed over", {{H('1'), {{kUnknownContract, u}}}, {H('2'), {{kC, _l}}}},
         kTop + 1, kTime, 0, "", _l, false},
        {"a pre-hash named twice is checked once", {{H('1'), {{kC, _l}}}, {H('2'), {{kD, _l}}}}, kTop + 1, kTime, 0,
         "", _l, false},
        {"stored sibling earlier", {{H('1'), {{kC, _p0}}}}, kTop + 1, kTime + 1, -3, "", "", false},
        {"the block is the stored sibling itself", {{_l, {{kC, _p0}}}}, kTop, kTime, 0, "", "", false},
    };
    for (const auto& c : cases)
    {
        BlockHelper helper = Helper();
        CBlock block = ContractBlock(c.name, c.height, c.time, c.records);
        if (c.records.count(_l) != 0)
        {
            block = _s;
        }
        std::string waitsFor;
        EXPECT_EQ(helper.checkContractBlock(block, waitsFor), c.expected) << c.name;
        EXPECT_EQ(waitsFor, c.waitsFor) << c.name;
        EXPECT_EQ(helper.ContractBlockCount(), c.cachedUnder.empty() ? 0u : 1u) << c.name;
        if (!c.cachedUnder.empty())
        {
            EXPECT_EQ(helper.CachedContractBlock(c.cachedUnder), std::make_pair(kC, block.hash())) << c.name;
        }
        EXPECT_EQ(helper.MissingBlockCount(), c.sought ? 1u : 0u) << c.name;
        EXPECT_EQ(helper.MissingAsTransaction(u), c.sought) << c.name;
        EXPECT_TRUE(Stored(_s.hash())) << c.name;
    }
}

TEST_F(ContractConflicts, TopUnreadableAndBadData)
{
    std::string many = "{\"" + H('1') + "\":{\"output\":\"\",\"dependentCTx\":[],\"preHash\":{";
    auto pairs = [](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
        {
            char address[41];
            std::snprintf(address, sizeof(address), "%040zx", i);
            text += (i == 0 ? "\"" : ",\"") + std::string(address) + "\":\"" + H('a') + "\"";
        }
        return text;
    };
    const std::string record = R"({"output":"","dependentCTx":[],"preHash":)";
    struct Case
    {
        const char* name;
        std::string data;
        int expected;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"" + H('1') + "\":", -6},
        {"an array", "[1,2]", -6},
        {"keyed by a non-hash", R"({"abc":)" + Record({}).dump() + "}", -6},
        {"record not an object", "{\"" + H('1') + "\":5}", -6},
        {"preHash not an object", "{\"" + H('1') + "\":" + record + "[\"" + H('2') + "\"]}}", -6},
        {"preHash a text", "{\"" + H('1') + "\":" + record + "\"" + H('2') + "\"}}", -6},
        {"an address that is no address", "{\"" + H('1') + "\":" + record + "{\"xyz\":\"" + H('2') + "\"}}}", -6},
        {"a pre-hash that is not text", "{\"" + H('1') + "\":" + record + "{\"" + kC + "\":7}}}", -6},
        {"a pre-hash that is null", "{\"" + H('1') + "\":" + record + "{\"" + kC + "\":null}}}", -6},
        {"nested too deep", "{\"" + H('1') + "\":" + record + "{\"" + kC + "\":[[[[[1]]]]]}}}", -6},
        {"at the bound of pre-hash pairs", many + pairs(BlockHelper::kContractBlockMaxPreHashPairs) + "}}}", 0},
        {"above the bound of pre-hash pairs", many + pairs(BlockHelper::kContractBlockMaxPreHashPairs + 1) + "}}}",
         -7},
    };
    for (const auto& c : cases)
    {
        BlockHelper helper = Helper();
        CBlock block = ContractBlock(c.name, kTop + 1, kTime, {{H('1'), {}}});
        block.set_data(c.data);
        std::string waitsFor;
        EXPECT_EQ(helper.checkContractBlock(block, waitsFor), c.expected) << c.name;
        EXPECT_EQ(helper.ContractBlockCount(), 0u) << c.name;
    }

    DeleteKey("blktop_");
    BlockHelper helper = Helper();
    std::string waitsFor;
    EXPECT_EQ(helper.checkContractBlock(ContractBlock("no top", kTop + 1, kTime, {{H('1'), {{kC, _l}}}}), waitsFor),
              -1);
}

// Blocks building on one pre-hash: the lower, at one height the earlier stays cached;
// the loser gets -2 when the pre-hash is the tip, -5 when it is unknown.
TEST_F(ContractConflicts, BlocksOnOnePreHashCompeteInTheCache)
{
    struct Case
    {
        const char* name;
        std::string preHash;
        int loses;
    };
    for (const auto& c : std::vector<Case>{{"the tip", _l, -2}, {"an unknown pre-hash", Hash("unknown"), -5}})
    {
        BlockHelper helper = Helper();
        auto check = [&](const std::string& label, uint64_t time, const std::string& contract = kC,
                         int64_t height = kTop + 1) {
            std::string waitsFor;
            return helper.checkContractBlock(ContractBlock(label, height, time, {{H('1'), {{contract, c.preHash}}}}),
                                             waitsFor);
        };
        EXPECT_EQ(check("first", kTime + 100), 0) << c.name;
        EXPECT_EQ(check("later", kTime + 200), c.loses) << c.name;
        EXPECT_EQ(helper.CachedContractBlock(c.preHash), std::make_pair(kC, Hash("first"))) << c.name;
        EXPECT_EQ(check("earlier", kTime + 50), 0) << c.name;
        EXPECT_EQ(helper.CachedContractBlock(c.preHash), std::make_pair(kC, Hash("earlier"))) << c.name;
        // The lower block wins whatever its time.
        EXPECT_EQ(check("higher", kTime, kC, kTop + 2), c.loses) << c.name;
        EXPECT_EQ(helper.CachedContractBlock(c.preHash), std::make_pair(kC, Hash("earlier"))) << c.name;
        // The same block checked again stays the cached one.
        EXPECT_EQ(check("earlier", kTime + 50), 0) << c.name;
        EXPECT_EQ(helper.ContractBlockCount(), 1u) << c.name;
    }
    // An entry of another contract under the same pre-hash is replaced, whatever its time.
    BlockHelper helper = Helper();
    const std::string u = Hash("unknown");
    EXPECT_EQ(helper.checkContractBlockCache(ContractBlock("of c", kTop + 1, kTime, {}), kC, u), 0);
    EXPECT_EQ(helper.checkContractBlockCache(ContractBlock("of d", kTop + 1, kTime + 9, {}), kD, u), 0);
    EXPECT_EQ(helper.CachedContractBlock(u), std::make_pair(kD, Hash("of d")));
}

// Two blocks on one pre-hash at one height and time, fed in both orders: waiting in
// the cache, or one stored and the other arriving, the lower hash stays, so that
// every node keeps the same block whichever copy reached it first.
TEST_F(ContractConflicts, EqualTimesKeepTheLowerHashWhateverTheArrivalOrder)
{
    const std::string u = Hash("unknown");
    auto pair = [&](const std::string& preHash) {
        return std::make_pair(ContractBlock("one", kTop + 1, kTime + 5, {{H('1'), {{kC, preHash}}}}),
                              ContractBlock("two", kTop + 1, kTime + 5, {{H('2'), {{kC, preHash}}}}));
    };
    const auto [waitingOne, waitingTwo] = pair(u);
    const std::string low = std::min(waitingOne.hash(), waitingTwo.hash());
    for (const auto& [first, second] : {std::make_pair(waitingOne, waitingTwo), std::make_pair(waitingTwo, waitingOne)})
    {
        SCOPED_TRACE(first.hash() == low ? "lower first" : "higher first");
        BlockHelper helper = Helper();
        std::string waitsFor;
        EXPECT_EQ(helper.checkContractBlock(first, waitsFor), 0);
        waitsFor.clear();
        EXPECT_EQ(helper.checkContractBlock(second, waitsFor), second.hash() == low ? 0 : -5);
        EXPECT_EQ(helper.CachedContractBlock(u), std::make_pair(kC, low));
    }

    const auto [one, two] = pair(_p0);
    for (const auto& [stored, arriving] : {std::make_pair(one, two), std::make_pair(two, one)})
    {
        SCOPED_TRACE(stored.hash() == low ? "lower stored" : "higher stored");
        StoreBlock(stored);
        SetLatest(kC, stored.txs(0).hash());
        BlockHelper helper = Helper();
        std::string waitsFor;
        EXPECT_EQ(helper.checkContractBlock(arriving, waitsFor), arriving.hash() == low ? 0 : -3);
        EXPECT_TRUE(Stored(stored.hash()));
        std::vector<std::string> losers;
        const int ret = BlockHelper::StoredContractSiblings(arriving, losers);
        const bool arrivingStays = ret == 0 && losers == std::vector<std::string>{stored.hash()};
        EXPECT_EQ(arrivingStays ? arriving.hash() : stored.hash(), low);
        EXPECT_EQ(ret, arrivingStays ? 0 : -1);
    }
}

// With 999 cached a block is added; with 1000 the check answers as if it were.
TEST_F(ContractConflicts, CacheHoldsAtMostAThousand)
{
    for (size_t held : {BlockHelper::kContractBlocksMax - 1, BlockHelper::kContractBlocksMax})
    {
        BlockHelper helper = Helper();
        for (size_t i = 0; i < held; ++i)
        {
            helper.AddContractBlock(ContractBlock("filler", kTop + 1, kTime, {}), kD, Hash(std::to_string(i)));
        }
        ASSERT_EQ(helper.ContractBlockCount(), held);
        std::string waitsFor;
        const CBlock block = ContractBlock("new", kTop + 1, kTime, {{H('1'), {{kC, _l}}}});
        EXPECT_EQ(helper.checkContractBlock(block, waitsFor), 0) << held;
        const bool room = held < BlockHelper::kContractBlocksMax;
        EXPECT_EQ(helper.ContractBlockCount(), BlockHelper::kContractBlocksMax) << held;
        EXPECT_EQ(helper.CachedContractBlock(_l).second, room ? block.hash() : "") << held;
    }
}

// A stored sibling at height 0 is below every block: it stays, and the block is
// refused on arrival and on its way into the store alike.
TEST_F(ContractConflicts, AStoredSiblingAtHeightZeroStays)
{
    const std::string l0 = Hash("latest at height 0");
    StoreBlock(ContractBlock("sibling at 0", 0, kTime, {{l0, {{kE, _p0}}}}));
    SetLatest(kE, l0);
    BlockHelper helper = Helper();
    const CBlock block = ContractBlock("new", kTop + 1, kTime - 1, {{H('1'), {{kE, _p0}}}});
    std::string waitsFor;
    EXPECT_EQ(helper.checkContractBlock(block, waitsFor), -3);
    std::vector<std::string> losers;
    EXPECT_EQ(BlockHelper::StoredContractSiblings(block, losers), -1);
    EXPECT_TRUE(losers.empty());
    EXPECT_TRUE(Stored(Hash("sibling at 0")));
}

// A stored block S at height 1 whose record builds contract kC on p0, and broadcast
// blocks at its height, earlier than S, that build on p0 too: by the rule of every
// conflict S would go. It goes only for a block that passed every other rule, and
// comes back when the block fails once S is gone.
class ContractSiblingRollback : public savetest::BlockHelperSave
{
protected:
    const std::string _p0 = Hash("previous of c");
    CBlock _stored;
    std::vector<std::string> _rolledBack;
    std::vector<std::string> _added;

    void SetUp() override
    {
        const CTransaction tx = Transfer(Node(3), Node(4));
        _stored = _chain.MakeBlock({tx}, savetest::kBlockTime + 10);
        _stored.set_data(Data({{tx.hash(), {{kC, _p0}}}}));
        _stored.set_merkleroot(ca_algorithm::CalcBlockMerkle(_stored));
        _chain.Finish(_stored);
        ASSERT_EQ(_chain.Save(_stored), 0);
        SetLatest(kC, tx.hash());
        ASSERT_EQ(Top(), 1u);
        BlockPushHooks hooks;
        hooks.isRunning = [] { return true; };
        hooks.addBlock = [this](const CBlock& block) {
            _added.push_back(block.hash());
            return true;
        };
        hooks.rollbackBlock = [this](const CBlock& block) {
            _rolledBack.push_back(block.hash());
            return true;
        };
        SetBlockPushHooks(hooks);
    }
    void TearDown() override { SetBlockPushHooks({}); }

    // A sealed block of `txs` on `prev` whose records build kC on p0.
    CBlock Sibling(const std::vector<CTransaction>& txs, const CBlock& prev)
    {
        CBlock block = _chain.MakeBlock(txs, savetest::kBlockTime, &prev);
        Records records;
        for (const auto& tx : txs)
        {
            records[tx.hash()] = {{kC, _p0}};
        }
        block.set_data(Data(records));
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        _chain.Finish(block);
        return block;
    }
    // A deploy by node 0 that passes the transaction rules; its run cannot match the
    // block's record.
    CTransaction Deploy()
    {
        txtest::TxDraft d = txtest::DeployDraft(Node(0), Node(1));
        d.inputs = _chain.Spending(Node(0), global::ca::kTxTypeDeployContract).inputs;
        CTransaction tx = txtest::Finish(d);
        for (size_t i = 0; tx.verifysign_size() < ca_algorithm::kBlockTxVerifySignCount; ++i)
        {
            EXPECT_EQ(TxHelper::AddVerifySign(i < 6 ? Node(i + 1) : _chain.Accounts().Investor(i - 6), tx), 0);
        }
        return tx;
    }
};

// The check on arrival decides nothing: S stays, the block is in order.
TEST_F(ContractSiblingRollback, TheArrivalCheckLeavesTheStoredSiblingStored)
{
    const CBlock block = Sibling({CallTx(H('1'))}, _chain.Genesis());
    ASSERT_TRUE(BlockHelper::StoredBlockLoses(_stored, block));
    std::string waitsFor;
    EXPECT_EQ(_helper.checkContractBlock(block, waitsFor), 0);
    EXPECT_EQ(waitsFor, "");
    EXPECT_TRUE(Stored(_stored.hash()));
    EXPECT_EQ(Top(), 1u);
}

TEST_F(ContractSiblingRollback, ARefusedOrParkedBlockNeverChangesTheStore)
{
    CBlock nobodysParent;
    nobodysParent.set_hash(Hash("a parent nobody has"));
    nobodysParent.set_height(0);
    // Past the block layout checks, up to the transaction rules.
    CTransaction noCall = CallTx(H('1'));
    noCall.set_type(global::ca::kTxSign);
    struct Case
    {
        const char* name;
        CBlock block;
        size_t parked;
        // S taken off for the decision and given back when the block then fails.
        bool decided;
    };
    const std::vector<Case> cases = {
        {"a contract call that is no real transaction", Sibling({noCall}, _chain.Genesis()), 0, false},
        {"parked for a parent nobody has", Sibling({CallTx(H('2'))}, nobodysParent), 1, false},
        {"sound transactions, a run that fails once S is gone", Sibling({Deploy()}, _chain.Genesis()), 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(BlockHelper::StoredBlockLoses(_stored, c.block));
        _rolledBack.clear();
        _added.clear();
        const savetest::Dump before = _chain.DumpAll();
        BlockHelper helper{[this] { return _now; }};
        helper.AddBroadcastBlock(c.block, false);
        helper.Process();

        EXPECT_TRUE(Stored(_stored.hash()));
        EXPECT_FALSE(Stored(c.block.hash()));
        EXPECT_EQ(Top(), 1u);
        EXPECT_EQ(savetest::DescribeDifference(_chain.DumpAll(), before), "");
        EXPECT_EQ(helper.PendingCountAt(1), c.parked);
        const std::vector<std::string> taken = c.decided ? std::vector<std::string>{_stored.hash()}
                                                         : std::vector<std::string>{};
        EXPECT_EQ(_rolledBack, taken);
        EXPECT_EQ(_added, taken);
    }
}

// A broadcast contract block whose previous block is not stored: one waiting for a
// pre-hash stays cached only, one in order is parked for its previous block, a
// refused one leaves no trace.
TEST_F(ContractConflicts, BroadcastContractBlocks)
{
    struct Case
    {
        const char* name;
        Records records;
        std::string data;  // replaces the records' data when set
        size_t cached;
        size_t parked;
    };
    const std::vector<Case> cases = {
        {"waiting for a pre-hash", {{H('1'), {{kC, Hash("unknown")}}}}, "", 1, 0},
        {"in order", {{H('1'), {{kC, _l}}}}, "", 1, 1},
        {"refused", {{H('1'), {{kC, _l}}}}, "{oops", 0, 0},
    };
    for (const auto& c : cases)
    {
        BlockHelper helper = Helper();
        CBlock block = ContractBlock(c.name, kTop + 1, kTime, c.records);
        if (!c.data.empty())
        {
            block.set_data(c.data);
        }
        helper.AddBroadcastBlock(block, false);
        EXPECT_EQ(helper.ContractBlockCount(), c.cached) << c.name;
        EXPECT_EQ(helper.PendingCountAt(kTop + 1), c.parked) << c.name;
    }
}

// After a save, the blocks waiting for its leading contract transactions are checked
// again: W1 waits for x1, W2 for x2 (in order once x2 is the latest, its previous
// block not stored, so it is parked).
TEST_F(ContractConflicts, WaitingBlocksAreRetriedAfterTheSave)
{
    const std::string x1 = H('1'), x2 = H('2');
    const CBlock prev = ContractBlock("stored previous", kTop, kTime, {});
    StoreBlock(prev);
    // The saved block holding x1 and x2, as its save left it.
    StoreBlock(ContractBlock("saved", kTop, kTime, {{x1, {{kC, Hash("c before")}}}, {x2, {{kD, Hash("d before")}}}}));
    const CBlock w2 = ContractBlock("w2", kTop - 1, kTime, {{H('b'), {{kD, x2}}}});
    CTransaction transfer = CallTx(H('0'));
    transfer.set_txtype(global::ca::kTxTypeTx);

    struct Case
    {
        const char* name;
        std::vector<CTransaction> savedTxs;
        Records w1Records;
        std::string w1Prev;
        std::string latestOfC;  // kC's latest when W1 is retried
        bool goesOn;
        size_t w1Parked;
        size_t w2Parked;
    };
    const std::vector<Case> cases = {
        {"in order, previous stored: saved, the walk goes on", {CallTx(x1), CallTx(x2)}, {{H('a'), {{kC, x1}}}},
         prev.hash(), x1, false, 0, 1},
        {"in order, previous missing: parked, the step ends", {CallTx(x1), CallTx(x2)}, {{H('a'), {{kC, x1}}}},
         Hash("missing"), x1, false, 1, 0},
        {"still waiting for another pre-hash", {CallTx(x1), CallTx(x2)},
         {{H('a'), {{kC, x1}}}, {H('b'), {{kC, Hash("unknown")}}}}, Hash("missing"), x1, true, 0, 0},
        {"refused: an earlier stored sibling", {CallTx(x1), CallTx(x2)}, {{H('a'), {{kC, _p0}}}}, Hash("missing"), _l,
         true, 0, 0},
        {"a transfer first: nothing looked at", {transfer, CallTx(x1), CallTx(x2)}, {{H('a'), {{kC, x1}}}},
         Hash("missing"), x1, true, 0, 0},
        {"no block waits for the first", {CallTx(H('3')), CallTx(x2)}, {{H('a'), {{kC, x1}}}}, Hash("missing"), x1,
         false, 0, 1},
    };
    for (const auto& c : cases)
    {
        BlockHelper helper = Helper();
        const CBlock w1 = ContractBlock("w1", kTop + 1, kTime + 1, c.w1Records, c.w1Prev);
        helper.AddContractBlock(w1, kC, x1);
        helper.AddContractBlock(w2, kD, x2);
        SetLatest(kC, c.latestOfC);
        SetLatest(kD, x2);
        CBlock saved;
        for (const auto& tx : c.savedTxs)
        {
            *saved.add_txs() = tx;
        }
        EXPECT_EQ(helper.RetryWaitingContractBlocks(saved), c.goesOn) << c.name;
        EXPECT_EQ(helper.PendingCountAt(kTop + 1), c.w1Parked) << c.name;
        EXPECT_EQ(helper.PendingCountAt(kTop - 1), c.w2Parked) << c.name;
    }
}

// The cycle drops a cached block once the top is 10 above it or 30 s after its time.
TEST_F(ContractConflicts, CycleExpiresCachedBlocks)
{
    _store.SetTop(20);
    const uint64_t lifetime = BlockHelper::kContractLifetimeUs;
    struct Entry
    {
        const char* name;
        int64_t height;
        uint64_t time;
        bool stays;
    };
    const std::vector<Entry> entries = {
        {"ten below the top", 10, _now, false},
        {"nine below the top", 11, _now, true},
        {"30 s old", 11, _now - lifetime, false},
        {"just under 30 s old", 11, _now - lifetime + 1, true},
    };
    BlockHelper helper = Helper();
    for (const auto& e : entries)
    {
        helper.AddContractBlock(ContractBlock(e.name, e.height, e.time, {}), kC, Hash(e.name));
    }
    helper.Process();
    for (const auto& e : entries)
    {
        EXPECT_EQ(helper.CachedContractBlock(Hash(e.name)).second, e.stays ? Hash(e.name) : "") << e.name;
    }
}

// A queued contract block takes along every stored contract block from the lowest
// queued height up that shares a contract with it.
TEST_F(ContractConflicts, RollbackWidensToStoredBlocksOfTheSameContracts)
{
    using RollbackMap = std::map<uint64_t, std::set<CBlock, CBlockCompare>>;
    // Heights 1..3 stored; the queued block Q at 2 calls kC and names kD's pre-hash.
    auto block = [](const std::string& label, int64_t height, uint64_t time, const Records& records,
                    const std::string& calls) {
        CBlock b = ContractBlock(label, height, time, records);
        *b.add_txs() = CallTx(Hash(label + " call"), calls);
        return b;
    };
    const CBlock q = block("queued", 2, kTime + 2, {{H('1'), {{kD, Hash("d0")}}}}, kC);
    const CBlock callsC = block("calls c", 3, kTime + 3, {}, kC);
    const CBlock chainsD = block("chains from d", 3, kTime + 4, {{H('2'), {{kD, Hash("d1")}}}}, kE);
    const CBlock otherContract = block("other contract", 2, kTime + 5, {{H('3'), {{kE, Hash("e0")}}}}, kE);
    const CBlock belowQueued = block("below the queue", 1, kTime + 6, {}, kC);
    CBlock transfer = ContractBlock("transfer", 3, kTime + 7, {});
    CTransaction tx = CallTx(Hash("transfer tx"), kC);
    tx.set_txtype(global::ca::kTxTypeTx);
    *transfer.add_txs() = tx;
    for (const CBlock* b : std::vector<const CBlock*>{&q, &callsC, &chainsD, &otherContract, &belowQueued, &transfer})
    {
        StoreBlock(*b);
    }
    _store.SetTop(3);

    BlockHelper helper = Helper();
    helper.AddRollbackBlock(RollbackMap{{2, {q}}});
    EXPECT_EQ(helper.RollbackContractBlock(), 0);
    EXPECT_EQ(helper.QueuedRollbackHashes(), (std::vector<std::string>{chainsD.hash(), callsC.hash(), q.hash()}));

    // The queued rollbacks of a cycle are widened before anything is rolled back
    // (these stub blocks cannot be deleted, whatever the answer).
    BlockHelper cycle = Helper();
    cycle.AddRollbackBlock(RollbackMap{{2, {q}}});
    cycle.RollbackBlocks();
    EXPECT_EQ(cycle.QueuedRollbackHashes(), (std::vector<std::string>{chainsD.hash(), callsC.hash(), q.hash()}));

    // A queued block that touches no contract widens nothing.
    BlockHelper plain = Helper();
    plain.AddRollbackBlock(RollbackMap{{3, {transfer}}});
    EXPECT_EQ(plain.RollbackContractBlock(), 0);
    EXPECT_EQ(plain.QueuedRollbackHashes(), std::vector<std::string>{transfer.hash()});

    struct Failure
    {
        const char* name;
        std::string key;  // deleted before the call
        int expected;
    };
    for (const auto& f : std::vector<Failure>{
             {"a stored block unreadable", "blkhs2blkraw_" + callsC.hash(), -3},
             {"a height without hashes", "blkht2blkhs_3", -2},
             {"top unreadable", "blktop_", -1},
         })
    {
        DeleteKey(f.key);
        BlockHelper failing = Helper();
        failing.AddRollbackBlock(RollbackMap{{2, {q}}});
        EXPECT_EQ(failing.RollbackContractBlock(), f.expected) << f.name;
    }
}
