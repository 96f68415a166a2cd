// Creation of a new block over pooled transactions.
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "ca/algorithm_block.h"
#include "ca/block_create.h"
#include "utils/hash_util.h"

namespace
{
using Seek = std::pair<std::string, uint16_t>;

// The lambdas capture by value, so the view stays usable after the arguments are gone. The two
// contract callbacks are not set here; a test whose contract transactions must succeed assigns
// them itself.
BlockCreateView ViewWith(std::shared_future<Seek> future, bool prevStored = true)
{
    BlockCreateView view;
    view.now = [] { return uint64_t{1750000000000000}; };
    view.prehash = [future](uint64_t) { return future; };
    view.stored = [prevStored](const std::string&) { return prevStored; };
    return view;
}

// The value is set before the promise is destroyed, so the shared state outlives it and get()
// returns at once instead of blocking or throwing broken_promise.
std::shared_future<Seek> Ready(const std::string& hash)
{
    std::promise<Seek> p;
    p.set_value({hash, 7});
    return p.get_future().share();
}

CTransaction Tx(const std::string& hash, uint32_t txType = 0)
{
    CTransaction tx;
    tx.set_hash(hash);
    tx.set_txtype(txType);
    tx.set_type("Tx");
    return tx;
}
}  // namespace

TEST(BlockCreate, OrdinaryBlockContentAndHash)
{
    CBlock block;
    const std::string prev(64, 'b');
    // The height passed in is the one below the new block: 41 gives a block at 42.
    ASSERT_EQ(CreateBlock({Tx("t1"), Tx("t2")}, 41, block, ViewWith(Ready(prev))), 0);
    EXPECT_EQ(block.version(), 0u);
    EXPECT_EQ(block.height(), 42u);
    EXPECT_EQ(block.data(), "null");
    EXPECT_EQ(block.prevhash(), prev);
    ASSERT_EQ(block.txs_size(), 2);
    EXPECT_EQ(block.txs(0).hash(), "t1");
    EXPECT_EQ(block.merkleroot(), ca_algorithm::CalcBlockMerkle(block));
    EXPECT_EQ(block.hash(), ca_algorithm::CalcBlockHash(block));
    // Recomputes the hash by hand from a copy without hash and signatures, so a change to what
    // CalcBlockHash covers fails here even if CreateBlock follows it.
    CBlock bare = block;
    bare.clear_hash();
    bare.clear_sign();
    EXPECT_EQ(block.hash(), Getsha256hash(bare.SerializeAsString()));
}

TEST(BlockCreate, Failures)
{
    struct Case
    {
        const char* name;
        std::list<CTransaction> txs;
        std::shared_future<Seek> future;
        bool prevStored;
        int expected;
    };
    // A default-constructed shared_future has no state, so valid() is false and calling get() on
    // it would be undefined; that case expects -2.
    const std::vector<Case> cases = {
        {"contract transaction without its record", {Tx("t1"), Tx("c1", 7)}, Ready("x"), true, -1},
        {"no seek for the height", {Tx("t1")}, std::shared_future<Seek>(), true, -2},
        {"seek without a hash", {Tx("t1")}, Ready(""), true, -4},
        {"agreed previous block not stored here", {Tx("t1")}, Ready(std::string(64, 'b')), false, -5},
    };
    for (const auto& c : cases)
    {
        CBlock block;
        EXPECT_EQ(CreateBlock(c.txs, 3, block, ViewWith(c.future, c.prevStored)), c.expected) << c.name;
    }
}

TEST(BlockCreate, ContractDataHoldsEachRecordWithItsDeclaredContracts)
{
    BlockCreateView view = ViewWith(Ready(std::string(64, 'b')));
    std::map<std::string, std::set<std::string>> declared = {{"c1", {"y", "x"}}, {"c2", {"z"}}};
    view.contractRecord = [](const std::string& hash, nlohmann::json& record) {
        record = {{"output", "out " + hash}};
        return 0;
    };
    // Captured by reference so that the erase further down is seen through the same view.
    view.declaredContracts = [&declared](const std::string& hash, std::set<std::string>& contracts) {
        const auto found = declared.find(hash);
        if (found == declared.end()) return false;
        contracts = found->second;
        return true;
    };
    CBlock block;
    // The contract transactions go in as c2, c1, yet the data lists c1 first because JSON object
    // keys are sorted; t1, an ordinary transaction, adds no entry.
    ASSERT_EQ(CreateBlock({Tx("c2", 8), Tx("t1"), Tx("c1", 7)}, 41, block, view), 0);
    EXPECT_EQ(block.data(), R"({"c1":{"dependentCTx":["x","y"],"output":"out c1"},)"
                            R"("c2":{"dependentCTx":["z"],"output":"out c2"}})");
    EXPECT_EQ(block.hash(), ca_algorithm::CalcBlockHash(block));

    // Now the lookup for c2 returns false while c1 still resolves, so one undeclared contract
    // transaction fails the whole block.
    declared.erase("c2");
    EXPECT_EQ(CreateBlock({Tx("c1", 7), Tx("c2", 8)}, 41, block, view), -2);
}
