// Whether transactions spend the same input.
#include <list>

#include <gtest/gtest.h>

#include "ca/checker.h"
#include "tx_fixture.h"

using namespace txtest;
namespace gca = global::ca;

namespace
{
// Names one earlier output. The cases below change n while keeping prevHash, because the output
// index is no part of the key that decides a conflict.
struct Spent
{
    std::string prevHash;
    uint32_t n;
};

// A transaction whose one input, signed by `pub` (or spending the balance of
// `contract`), names `spent`.
CTransaction Spending(const std::string& pub, const std::vector<Spent>& spent, uint64_t time = kTxTime,
                      uint32_t txType = gca::kTxTypeTx, const std::string& contract = "")
{
    CTransaction tx;
    tx.set_type(gca::kTxSign);
    tx.set_time(time);
    tx.set_txtype(txType);
    // All the listed outputs hang from a single input, so they share one signer or contract: {{_q,
    // 0}, {_p, 2}} gives one vin with two prevouts, not two vins.
    CTxInput* vin = tx.mutable_utxo()->add_vin();
    for (const auto& s : spent)
    {
        CTxPrevOutput* prev = vin->add_prevout();
        prev->set_hash(s.prevHash);
        prev->set_n(s.n);
    }
    // A non-empty contract makes pub irrelevant, since the input then carries no signer. Only the
    // public key is filled in; there is no signature, so these transactions suit conflict checks
    // and not signature checks.
    if (contract.empty())
    {
        vin->mutable_vinsign()->set_pub(pub);
    }
    else
    {
        vin->set_contractaddr(contract);
    }
    // The hash covers the fields set above, so it has to come last. A different n alone is enough
    // to give two transactions different hashes.
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    return tx;
}

// Stands for a pool entry: it hands out a copy of its transaction.
struct Entry
{
    CTransaction tx;
    CTransaction GetTransaction() const { return tx; }
};

// Keeps the given order, which matters to the tests that check that block order has no influence
// on the result.
CBlock BlockOf(const std::vector<CTransaction>& txs)
{
    CBlock block;
    for (const auto& tx : txs)
    {
        *block.add_txs() = tx;
    }
    return block;
}

// Lets a test name its losers by their times. Duplicates and order are kept, so an expected {50,
// 50} really means two entries.
std::vector<uint64_t> TimesOf(const std::vector<CTransaction>& txs)
{
    std::vector<uint64_t> out;
    for (const auto& tx : txs)
    {
        out.push_back(tx.time());
    }
    return out;
}
}  // namespace

class TxConflict : public ::testing::Test
{
protected:
    // Must stay the first member: members are initialised in the order they are declared, and both
    // keys below are read through _accounts.
    DevAccountsHeld _accounts{2};
    const std::string _pubA = DevAccountsHeld::Pub(_accounts.Node(0));
    const std::string _pubB = DevAccountsHeld::Pub(_accounts.Node(1));
    const std::string _p = PrevHash("p");
    const std::string _q = PrevHash("q");
};

// The key pairs the spent transaction's hash with the signer. {_p, 0} and {_p, 1} under _pubA both
// reduce to (_p, _pubA) and conflict; changing either half, to _q or to _pubB, ends the conflict.
TEST_F(TxConflict, TwoTransactionsShareAKeyOfHashAndSigner)
{
    struct Case
    {
        const char* what;
        CTransaction a;
        CTransaction b;
        bool conflict;
    };
    const std::string contract = _accounts.Investor(0);
    const std::vector<Case> cases = {
        {"outputs 0 and 1 of one transaction, one signer", Spending(_pubA, {{_p, 0}}), Spending(_pubA, {{_p, 1}}), true},
        {"one shared output among others", Spending(_pubA, {{_q, 0}, {_p, 2}}), Spending(_pubA, {{_p, 2}}), true},
        {"different transactions", Spending(_pubA, {{_p, 0}}), Spending(_pubA, {{_q, 0}}), false},
        {"one transaction, different signers", Spending(_pubA, {{_p, 0}}), Spending(_pubB, {{_p, 0}}), false},
        {"two contract inputs of one transaction", Spending("", {{_p, 0}}, kTxTime, 8, contract),
         Spending("", {{_p, 3}}, kTxTime, 8, contract), true},
        {"contract input and ordinary input", Spending("", {{_p, 0}}, kTxTime, 8, contract),
         Spending(_pubA, {{_p, 0}}), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Checked both ways round, since the answer must not depend on which transaction is passed
        // first.
        EXPECT_EQ(Checker::CheckConflict(c.a, c.b), c.conflict);
        EXPECT_EQ(Checker::CheckConflict(c.b, c.a), c.conflict);
    }
}

TEST_F(TxConflict, PoolEntriesAreTriedInOrder)
{
    const CTransaction tx = Spending(_pubA, {{_p, 0}});
    EXPECT_FALSE(Checker::CheckConflict(tx, std::list<Entry>{}));
    // The first entry matches tx only in signer and the second only in hash. Half matches from
    // separate entries must not add up to a conflict.
    std::list<Entry> pool = {{Spending(_pubA, {{_q, 0}})}, {Spending(_pubB, {{_p, 0}})}};
    EXPECT_FALSE(Checker::CheckConflict(tx, pool));
    // Matches on both halves, with output 5 against output 0, and sits last, so the scan has to
    // carry on past two entries that do not match.
    pool.push_back({Spending(_pubA, {{_p, 5}})});
    EXPECT_TRUE(Checker::CheckConflict(tx, pool));
}

TEST_F(TxConflict, TwoBlocksCompareOnlyTheirTxTransactions)
{
    CTransaction genesisKind = Spending(_pubA, {{_p, 0}});
    // This transaction shares the key (_p, _pubA) with the one in block b, so its type is the only
    // thing that keeps the two blocks from conflicting.
    genesisKind.set_type(gca::kGenesisSign);
    const CTransaction other = Spending(_pubB, {{_q, 0}});
    const CBlock a = BlockOf({other, genesisKind});
    const CBlock b = BlockOf({Spending(_pubA, {{_p, 1}})});
    // A marker value: without a conflict the output string must be left as it was.
    std::string hash = "untouched";
    EXPECT_FALSE(Checker::CheckConflict(a, b, &hash));
    EXPECT_EQ(hash, "untouched");

    CTransaction spender = Spending(_pubA, {{_p, 0}});
    const std::string trueHash = spender.hash();
    // With a stale hash field and an added verify signature, the reported hash equals trueHash
    // only if it is recomputed from the content, which depends on neither.
    spender.set_hash("stale");
    spender.add_verifysign()->set_pub(_pubB);
    // Putting other first shows that the reported hash belongs to the conflicting transaction of
    // the first block, not simply to its first transaction.
    const CBlock c = BlockOf({other, spender});
    EXPECT_TRUE(Checker::CheckConflict(c, b, &hash));
    EXPECT_EQ(hash, trueHash);
    // The hash pointer may be left out when only the answer is wanted.
    EXPECT_TRUE(Checker::CheckConflict(c, b));
}

TEST_F(TxConflict, InsideABlockTheEarliestWinsEachKey)
{
    std::vector<CTransaction> losers;
    // Times 30, 10 and 20 compete for (_p, _pubA). 10 wins, and the losers come out by rising
    // time, 20 then 30, not in block order. The transaction at 5 is signed by _pubB, so it holds a
    // key of its own and beats nobody.
    Checker::CheckConflict(BlockOf({Spending(_pubA, {{_p, 0}}, 30), Spending(_pubA, {{_p, 1}}, 10),
                                    Spending(_pubA, {{_p, 2}}, 20), Spending(_pubB, {{_p, 0}}, 5)}),
                           losers);
    EXPECT_EQ(TimesOf(losers), (std::vector<uint64_t>{20, 30}));

    // One transaction losing on two keys is listed for each.
    losers.clear();
    // The transaction at 50 loses _p to 10 and _q to 20, hence two entries. Code that removes
    // losers must cope with such repeats.
    Checker::CheckConflict(BlockOf({Spending(_pubA, {{_p, 0}, {_q, 0}}, 50), Spending(_pubA, {{_p, 0}}, 10),
                                    Spending(_pubA, {{_q, 0}}, 20)}),
                           losers);
    EXPECT_EQ(TimesOf(losers), (std::vector<uint64_t>{50, 50}));
}

// Every node must drop the same transaction, whatever the order in its block.
TEST_F(TxConflict, InsideABlockEqualTimesGoToTheSmallerHash)
{
    const CTransaction x = Spending(_pubA, {{_p, 0}}, 10);
    const CTransaction y = Spending(_pubA, {{_p, 1}}, 10);
    const CTransaction z = Spending(_pubA, {{_p, 2}}, 10);
    // Once sorted, hashes[0] is the expected winner, and the other two are the losers in the order
    // they should be listed.
    std::vector<std::string> hashes = {x.hash(), y.hash(), z.hash()};
    std::sort(hashes.begin(), hashes.end());
    const std::vector<std::vector<CTransaction>> orders = {{x, y, z}, {z, y, x}, {y, z, x}, {x, z, y}};
    for (const auto& order : orders)
    {
        std::vector<CTransaction> losers;
        Checker::CheckConflict(BlockOf(order), losers);
        // Has to be an ASSERT, because the lines below index into losers.
        ASSERT_EQ(losers.size(), 2u);
        EXPECT_EQ(losers[0].hash(), hashes[1]);
        EXPECT_EQ(losers[1].hash(), hashes[2]);
    }
}

// A transaction can lose to itself: the transfer at 10 names (_p, _pubA) twice and is listed as
// {10}, while unstake and disinvest are let off. The exemption covers only their own repeats. The
// unstake at 20 loses to the transfer at 10 and is listed once, although it names the key twice.
// In the last case the disinvest stands second in the block but is earlier, 20 against 30, so the
// transfer loses.
TEST_F(TxConflict, InsideABlockOnlyUnstakeAndDisinvestMayRepeatTheirOwnKey)
{
    struct Case
    {
        const char* what;
        std::vector<CTransaction> txs;
        std::vector<uint64_t> losers;
    };
    const std::vector<Case> cases = {
        {"unstake naming its stake transaction twice", {Spending(_pubA, {{_p, 1}, {_p, 2}}, 10, gca::kTxTypeUnstake)}, {}},
        {"disinvest naming its invest transaction twice",
         {Spending(_pubA, {{_p, 1}, {_p, 2}}, 10, gca::kTxTypeDisinvest)}, {}},
        {"transfer naming one key twice", {Spending(_pubA, {{_p, 1}, {_p, 2}}, 10)}, {10}},
        // A key another transaction already holds is contested for every kind.
        {"unstake after a transfer of the same key",
         {Spending(_pubA, {{_p, 0}}, 10), Spending(_pubA, {{_p, 1}, {_p, 2}}, 20, gca::kTxTypeUnstake)}, {20}},
        {"disinvest after a transfer of the same key",
         {Spending(_pubA, {{_p, 0}}, 30), Spending(_pubA, {{_p, 1}}, 20, gca::kTxTypeDisinvest)}, {30}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<CTransaction> losers;
        Checker::CheckConflict(BlockOf(c.txs), losers);
        EXPECT_EQ(TimesOf(losers), c.losers);
    }
}

TEST_F(TxConflict, InsideABlockContractInputsAreKeyedBySigner)
{
    // Both calls use one contract, so the later one loses whether the key holds the contract or an
    // empty signer. The two-contract cases of the next test tell these apart.
    const std::string contract = _accounts.Investor(0);
    std::vector<CTransaction> losers;
    // Both contract inputs have no key: their signer part is the same, so they meet.
    Checker::CheckConflict(BlockOf({Spending("", {{_p, 0}}, 10, 8, contract), Spending("", {{_p, 1}}, 20, 8, contract)}),
                           losers);
    EXPECT_EQ(TimesOf(losers), (std::vector<uint64_t>{20}));
}

// Inside a block an output is keyed by the owner saving takes it from: a contract
// input by its contract, an ordinary input by its signer.
TEST_F(TxConflict, InsideABlockAnOutputIsKeyedByTheOwnerSavingSpendsItFrom)
{
    struct Case
    {
        const char* what;
        std::vector<CTransaction> txs;
        std::vector<uint64_t> losers;
    };
    const std::string c1 = _accounts.Investor(0);
    const std::string c2 = _accounts.Investor(1);
    // Sharing _p is not enough when the contracts differ: with c1 and c2 neither transaction
    // loses. The last case mixes types 7 and 8 with the same outcome.
    const std::vector<Case> cases = {
        {"calls spending one output of one contract", {Spending("", {{_p, 0}}, 10, 8, c1), Spending("", {{_p, 1}}, 20, 8, c1)},
         {20}},
        {"calls spending the outputs of one transaction to two contracts",
         {Spending("", {{_p, 0}}, 10, 8, c1), Spending("", {{_p, 1}}, 20, 8, c2)},
         {}},
        {"a deploy and a call of two contracts", {Spending("", {{_p, 0}}, 10, 7, c1), Spending("", {{_p, 1}}, 20, 8, c2)},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<CTransaction> losers;
        Checker::CheckConflict(BlockOf(c.txs), losers);
        EXPECT_EQ(TimesOf(losers), c.losers);
    }
}
