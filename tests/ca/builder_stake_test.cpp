// The stake, unstake, invest, disinvest and bonus builders on a development chain.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "builder_fixture.h"
#include "ca/algorithm_ledger.h"
#include "ca/algorithm_reward.h"
#include "ca/tx_qualification.h"
#include "utils/address_util.h"
#include "utils/time_util.h"

using namespace buildtest;
namespace gca = global::ca;

namespace
{
// Stake, investment and signing records are written straight into the temporary store, a TxHelper
// builder is called for the height after the top, and the return code or the built transaction is
// compared. For a built transaction the checks cover outputs, gas, data text and the entry in the
// pending-spend cache, and most go on to signing and both verifications. Order matters throughout:
// the records a builder needs must be committed first, and refusals are tried before a successful
// build, because a success registers its inputs as pending and the next build for that address is
// then refused.
constexpr uint64_t kDayUs = 86400000000ULL;

// Microseconds, the unit of kDayUs, so ages can be subtracted from it directly.
uint64_t Now()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

// Runs the writes in one transaction and commits them. ASSERT macros need a function returning
// void, so the lambdas passed in return nothing, and helpers that must return a hash do so after
// calling this.
void Commit(const std::function<void(DBReadWriter&)>& writes)
{
    DBReadWriter writer("builder test");
    writes(writer);
    ASSERT_EQ(writer.TransactionCommit(), 0);
}

// A stored lock transaction of `owner`: the locked amount and a change output.
CTransaction LockTx(const std::string& owner, const std::string& label, uint64_t time, uint32_t txType,
                    const std::string& virtualAddr, uint64_t amount, const std::string& data)
{
    CTransaction tx;
    // The hash comes from the label and not from the content, so two lock transactions with the
    // same label share one hash. Labels here are built from the addresses involved, which makes
    // one stake per node and one investment per pair distinct.
    tx.set_hash(Getsha256hash(label));
    tx.set_time(time);
    tx.set_txtype(txType);
    tx.set_type(gca::kTxSign);
    tx.set_data(data);
    // The locked amount is output 0 and goes to the virtual address; the owner's change of one
    // unit is output 1.
    auto* out = tx.mutable_utxo()->add_vout();
    out->set_addr(virtualAddr);
    out->set_value(static_cast<int64_t>(amount));
    auto* change = tx.mutable_utxo()->add_vout();
    change->set_addr(owner);
    change->set_value(1);
    return tx;
}
}  // namespace

// The Record helpers store past transactions without going through a builder, the Expect helpers
// check a built one, and the short wrappers at the end fix the builder arguments that the tests do
// not vary. They pass the fixture's _vin, _type and _vrf, which no test here inspects.
class StakeBuilders : public BuilderTest
{
protected:
    // Exactly the smallest stake accepted: the refusal test gets -3 for one unit less.
    static constexpr uint64_t kStake = 2000000000000ULL;
    static constexpr uint64_t kInvest = 500000000000ULL;

    // A stake of `node` made `age` ago, recorded as block saving records it.
    std::string RecordStake(const std::string& node, uint64_t age, uint64_t amount = kStake)
    {
        // The time is set back by `age`, which is what the lock period checks depend on. The
        // commission rate of 0.1 is used again when the bonus claim splits a reward.
        const CTransaction tx = LockTx(node, "stake " + node, Now() - age, gca::kTxTypeStake, gca::kVirtualStakeAddr, amount,
                                       MakeTxInfoData({{gca::kStakeType, gca::kNetSign},
                                                       {gca::kStakeAmount, amount},
                                                       {gca::kCommissionRate, 0.1}}));
        Commit([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
            ASSERT_EQ(w.SetStakeAddresses(node), DB_SUCCESS);
            ASSERT_EQ(w.SetStakeAddressUtxo(node, tx.hash()), DB_SUCCESS);
            // The value is filed under the virtual stake address. No SetUtxoHashsByAddress call is
            // made for the node, unlike in the `fill` lambdas below, so the record does not add a
            // spendable output to it.
            ASSERT_EQ(w.SetUtxoValueByUtxoHashs(tx.hash(), gca::kVirtualStakeAddr, std::to_string(amount)), DB_SUCCESS);
        });
        return tx.hash();
    }

    // An investment of `investor` in `node` made `age` ago.
    std::string RecordInvest(const std::string& investor, const std::string& node, uint64_t age,
                             uint64_t amount = kInvest)
    {
        const CTransaction tx =
            LockTx(investor, "invest " + investor + node, Now() - age, gca::kTxTypeInvest, gca::kVirtualInvestAddr, amount,
                   MakeTxInfoData({{gca::kInvestType, gca::kNormalSign},
                                   {gca::kBonusAddr, node},
                                   {gca::kInvestAmount, amount}}));
        Commit([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
            // The link is stored in both directions, node to investor and investor to node, and
            // the output hash is then filed under the pair. Keep the three together when changing
            // this, so that a lookup from either side finds the same investment.
            ASSERT_EQ(w.SetInvestAddrByBonusAddr(node, investor), DB_SUCCESS);
            ASSERT_EQ(w.SetBonusAddrByInvestAddr(investor, node), DB_SUCCESS);
            ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(node, investor, tx.hash()), DB_SUCCESS);
            ASSERT_EQ(w.SetUtxoValueByUtxoHashs(tx.hash(), gca::kVirtualInvestAddr, std::to_string(amount)),
                      DB_SUCCESS);
        });
        return tx.hash();
    }

    // Checks that the build registered its inputs for `addr` under the transaction's own time. The
    // hashes are compared as a vector, so their order counts: for a release the locked output
    // comes first, then the output that pays the gas.
    void ExpectPending(const std::string& addr, const CTransaction& tx, const std::vector<std::string>& hashes)
    {
        DoubleSpendCache::doubleSpendsuc pending;
        ASSERT_TRUE(MagicSingleton<DoubleSpendCache>::GetInstance()->Find(addr, pending));
        EXPECT_EQ(pending.time, tx.time());
        EXPECT_EQ(pending.utxoVec, hashes);
    }

    // `head` lists the outputs expected before the gas burn, in order. With two entries the
    // transaction must have three outputs, and index 2 is the burn.
    void ExpectVouts(const CTransaction& tx, const std::vector<std::pair<std::string, uint64_t>>& head)
    {
        // Fatal, because the indexes used below would be out of range with fewer outputs.
        ASSERT_EQ(tx.utxo().vout_size(), static_cast<int>(head.size()) + 1);
        for (size_t i = 0; i < head.size(); ++i)
        {
            EXPECT_EQ(tx.utxo().vout(static_cast<int>(i)).addr(), head[i].first) << i;
            EXPECT_EQ(static_cast<uint64_t>(tx.utxo().vout(static_cast<int>(i)).value()), head[i].second) << i;
        }
        // Gas is calculated anew from the finished transaction and must equal the burned value.
        // This gives the check its weight, since callers derive the expected change from the
        // burned value itself.
        uint64_t gas = 0;
        ASSERT_EQ(CalculateGas(tx, gas), 0);
        EXPECT_EQ(tx.utxo().vout(static_cast<int>(head.size())).addr(), gca::kVirtualBurnGasAddr);
        EXPECT_EQ(static_cast<uint64_t>(tx.utxo().vout(static_cast<int>(head.size())).value()), gas);
    }

    // Reads the burn from the last output, so the transaction must have been built successfully
    // before this is called.
    uint64_t Gas(const CTransaction& tx)
    {
        return static_cast<uint64_t>(tx.utxo().vout(tx.utxo().vout_size() - 1).value());
    }

    // Takes a copy, so the signature added here does not reach the caller's transaction. Signing
    // comes first because both verifications are run on the signed form, the second at the same
    // height the builders were given.
    void RoundTrip(CTransaction tx)
    {
        SignAsIssuer(tx);
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
        EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, Top() + 1, false, true), 0);
    }

    int Stake(const std::string& from, uint64_t amount, CTransaction& tx,
              TxHelper::emPledgeType type = TxHelper::kPledgeTypeNet)
    {
        // The rate of 0.25 differs from the 0.1 of recorded stakes and must match the data text
        // expected by the stake test.
        return TxHelper::CreateStakeTransaction(from, amount, "", Top() + 1, type, tx, _vin, _type, _vrf, 0.25, false);
    }
    int Unstake(const std::string& from, const std::string& hash, CTransaction& tx)
    {
        return TxHelper::CreatUnstakeTransaction(from, hash, "", Top() + 1, tx, _vin, _type, _vrf, false);
    }
    int Invest(const std::string& from, const std::string& node, uint64_t amount, CTransaction& tx,
               TxHelper::emInvestType type = TxHelper::kInvestTypeNormal)
    {
        return TxHelper::CreateInvestTransaction(from, node, amount, "", Top() + 1, type, tx, _vin, _type, _vrf, false);
    }
    int Disinvest(const std::string& from, const std::string& node, const std::string& hash, CTransaction& tx)
    {
        return TxHelper::CreateDisinvestTransaction(from, node, hash, "", Top() + 1, tx, _vin, _type, _vrf, false);
    }
};

TEST_F(StakeBuilders, StakeLocksTheAmountAndPaysChangeAndGas)
{
    const uint64_t funds = Funds(Node(0));
    CTransaction tx;
    ASSERT_EQ(Stake(Node(0), kStake, tx), 0);
    EXPECT_EQ(tx.txtype(), gca::kTxTypeStake);
    EXPECT_EQ(tx.identity(), Own());
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"CommissionRate":0.25,"StakeAmount":2000000000000,"StakeType":"Net"}})");
    // Inputs are fully accounted for: the stake, the change and the burned gas add up to the
    // funds.
    ExpectVouts(tx, {{gca::kVirtualStakeAddr, kStake}, {Node(0), funds - kStake - Gas(tx)}});
    ASSERT_EQ(tx.utxo().owner_size(), 1);
    EXPECT_EQ(tx.utxo().vin(0).sequence(), 0u);
    ExpectPending(Node(0), tx, {tx.utxo().vin(0).prevout(0).hash()});
    RoundTrip(tx);
}

TEST_F(StakeBuilders, StakeRefusalCodes)
{
    // Gives Node(1) an earlier stake for the "staked before" row; Node(0) stays without one so
    // that its rows fail for their own reasons.
    RecordStake(Node(1), kDayUs);
    struct Case
    {
        const char* name;
        std::string from;
        uint64_t amount;
        // Held as an int so that a row can carry a value outside the known types; it is cast at
        // the call.
        int type;
        int code;
    };
    // Zero has its own code, -2, apart from -3 for an amount that is merely too small. The
    // shortfall row stakes the whole funds, which leaves nothing for gas, and an amount near the
    // integer limit must end in the same code instead of wrapping round.
    const Case cases[] = {
        {"unknown address", GenerateAddr("nobody"), kStake, 0, -104},
        {"invalid address", "xyz", kStake, 0, -103},
        {"amount 0", Node(0), 0, 0, -2},
        {"one unit below the minimum", Node(0), kStake - 1, 0, -3},
        {"unknown stake type", Node(0), kStake, 1, -4},
        {"staked before", Node(1), kStake, 0, -5},
        {"key not held", Stranger(), kStake, 0, -9},
        {"shortfall", Node(0), Funds(Node(0)), 0, -11},
        {"amount past any output", Node(0), std::numeric_limits<uint64_t>::max(), 0, -11},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction tx;
        EXPECT_EQ(Stake(c.from, c.amount, tx, static_cast<TxHelper::emPledgeType>(c.type)), c.code);
    }

    // Must follow the loop, since this success marks Node(0)'s output as pending. That it succeeds
    // also shows that the refused rows left no such mark.
    CTransaction first;
    ASSERT_EQ(Stake(Node(0), kStake, first), 0);
    CTransaction second;
    EXPECT_EQ(Stake(Node(0), kStake, second), -7);  // the same output within 30 s
}

TEST_F(StakeBuilders, UnstakeHasTwoOwnerEntriesAndReleasesTheStakedOutput)
{
    // One day past the 30 days a stake has to age.
    const std::string stake = RecordStake(Node(0), 31 * kDayUs);
    const uint64_t funds = Funds(Node(0));
    CTransaction tx;
    ASSERT_EQ(Unstake(Node(0), stake, tx), 0);
    EXPECT_EQ(tx.txtype(), gca::kTxTypeUnstake);
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"UnstakeUtxo":")" + stake + R"("}})");
    ASSERT_EQ(tx.utxo().owner_size(), 2);
    EXPECT_EQ(tx.utxo().owner(0), Node(0));
    EXPECT_EQ(tx.utxo().owner(1), Node(0));
    // Input 0 releases the stake and input 1 spends the node's ordinary funds, from which the gas
    // is paid.
    ASSERT_EQ(tx.utxo().vin_size(), 2);
    EXPECT_EQ(tx.utxo().vin(0).sequence(), 0u);
    ASSERT_EQ(tx.utxo().vin(0).prevout_size(), 1);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).hash(), stake);
    // The released input carries n = 1 and the ordinary one n = 0. This is not the position of the
    // locked amount in the recorded transaction, which is 0.
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).n(), 1u);
    EXPECT_EQ(tx.utxo().vin(1).sequence(), 1u);
    EXPECT_EQ(tx.utxo().vin(1).prevout(0).n(), 0u);
    // Both outputs go to the same address but stay separate: the stake comes back whole, and gas
    // reduces the second one alone.
    ExpectVouts(tx, {{Node(0), kStake}, {Node(0), funds - Gas(tx)}});
    ExpectPending(Node(0), tx, {stake, tx.utxo().vin(1).prevout(0).hash()});
    RoundTrip(tx);
}

TEST_F(StakeBuilders, UnstakeRefusalCodes)
{
    // Two stakes of different age on different nodes. Node(0) asking for `old` is staked but names
    // another node's output (-204), while Node(2) has no stake at all (-202).
    const std::string young = RecordStake(Node(0), kDayUs);
    const std::string old = RecordStake(Node(1), 31 * kDayUs);
    struct Case
    {
        const char* name;
        std::string from;
        std::string hash;
        int code;
    };
    const Case cases[] = {
        {"unknown address", GenerateAddr("nobody"), old, -104},
        {"not staked", Node(2), old, -202},
        {"not its stake", Node(0), old, -204},
        {"stake younger than 30 days", Node(0), young, -205},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction tx;
        EXPECT_EQ(Unstake(c.from, c.hash, tx), c.code);
    }
    CTransaction first;
    ASSERT_EQ(Unstake(Node(1), old, first), 0);
    CTransaction second;
    // The inputs are already pending from the first build. The code is the same -7 that the sum
    // test below expects for a shortfall.
    EXPECT_EQ(Unstake(Node(1), old, second), -7);
}

// The released amount and the change are outputs of one transaction: their sum at
// the largest output value builds, one past it is refused (shortfall code), where the
// outputs would otherwise overflow their sum.
TEST_F(StakeBuilders, ReleasedAmountAndChangeFitTheLargestOutputSum)
{
    struct Row
    {
        const char* name;
        uint64_t pastTheBound;  // 0 at the bound, 1 one past it
        int unstakeCode;
        int disinvestCode;
    };
    const Row rows[] = {{"at the largest sum", 0, 0, 0}, {"one past it", 1, -7, -9}};
    // The investments recorded in the loop are made at this node.
    RecordStake(Node(0), 31 * kDayUs);
    for (size_t i = 0; i < 2; ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // Each row uses its own node and investor, so the pending inputs and the recorded hashes
        // of the first row cannot affect the second.
        const std::string node = Node(2 + i);
        // With funds F and largest value M the stake is M - F, so stake and funds together give M
        // in the first row and M + 1 in the second. Gas does not change the total, because the
        // burn is itself an output.
        const std::string stake = RecordStake(node, 31 * kDayUs, kMaxOutputValue - Funds(node) + row.pastTheBound);
        CTransaction unstake;
        EXPECT_EQ(Unstake(node, stake, unstake), row.unstakeCode);

        const std::string investor = Investor(2 + i);
        const std::string invest =
            RecordInvest(investor, Node(0), 2 * kDayUs, kMaxOutputValue - Funds(investor) + row.pastTheBound);
        CTransaction disinvest;
        EXPECT_EQ(Disinvest(investor, Node(0), invest, disinvest), row.disinvestCode);
        // The second row was refused, so there is no finished transaction to add up.
        if (row.pastTheBound == 0)
        {
            for (const CTransaction* tx : {&unstake, &disinvest})
            {
                int64_t sum = 0;
                EXPECT_TRUE(SumVoutValues(tx->utxo(), sum));
                // (M - F) released, F - gas as change and gas burned make M exactly.
                EXPECT_EQ(static_cast<uint64_t>(sum), kMaxOutputValue);
            }
        }
    }
}

// The investor's inputs become the locked amount, the change and the burn: inputs
// worth the largest output value build (the outputs sum to it), one more unit is
// refused (shortfall code) where the outputs would overflow their sum.
TEST_F(StakeBuilders, InvestInputsAtAndPastTheLargestOutputValue)
{
    // Without a stake at the node the build would stop at -203 before the sum matters.
    RecordStake(Node(0), kDayUs);
    const std::string big = Getsha256hash("large output of the investor");
    const uint64_t funds = Funds(Investor(0));
    // Gives the investor a second unspent output. The hash is fixed, so a later call sets a new
    // value for the same output and does not add a third.
    auto fill = [&](uint64_t value) {
        Commit([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetUtxoHashsByAddress(Investor(0), big), DB_SUCCESS);
            ASSERT_EQ(w.SetUtxoValueByUtxoHashs(big, Investor(0), std::to_string(value)), DB_SUCCESS);
        });
    };
    // The refused value goes first: a successful build would leave the inputs pending. The amount
    // invested stays at kInvest; it is the worth of the inputs, F + (M - F + 1) = M + 1, that goes
    // past the bound.
    fill(kMaxOutputValue - funds + 1);
    CTransaction past;
    EXPECT_EQ(Invest(Investor(0), Node(0), kInvest, past), -9);
    fill(kMaxOutputValue - funds);
    CTransaction at;
    ASSERT_EQ(Invest(Investor(0), Node(0), kInvest, at), 0);
    int64_t sum = 0;
    EXPECT_TRUE(SumVoutValues(at.utxo(), sum));
    // The sum reaches the bound only if both of the investor's outputs were spent, with the
    // surplus returned as change.
    EXPECT_EQ(static_cast<uint64_t>(sum), kMaxOutputValue);
}

TEST_F(StakeBuilders, InvestLocksTheAmountAtTheNode)
{
    RecordStake(Node(0), kDayUs);
    const uint64_t funds = Funds(Investor(0));
    // The smallest investment accepted; the refusal test takes one unit less, 149999999999, and
    // expects -3.
    const uint64_t least = 150000000000ULL;
    CTransaction tx;
    ASSERT_EQ(Invest(Investor(0), Node(0), least, tx), 0);
    EXPECT_EQ(tx.txtype(), gca::kTxTypeInvest);
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"BonusAddr":")" + Node(0) +
                             R"(","InvestAmount":150000000000,"InvestType":"Normal"}})");
    ExpectVouts(tx, {{gca::kVirtualInvestAddr, least}, {Investor(0), funds - least - Gas(tx)}});
    ExpectPending(Investor(0), tx, {tx.utxo().vin(0).prevout(0).hash()});
    RoundTrip(tx);
}

TEST_F(StakeBuilders, InvestRefusalCodes)
{
    RecordStake(Node(0), kDayUs);
    // Investor(1) is bound to Node(1). Node(0) is staked as well, so the "a second node" row is
    // refused for the existing investment and not for a missing stake.
    RecordStake(Node(1), kDayUs);
    RecordInvest(Investor(1), Node(1), kDayUs);
    struct Case
    {
        const char* name;
        std::string from;
        std::string node;
        uint64_t amount;
        int type;
        int code;
    };
    const Case cases[] = {
        {"unknown address", GenerateAddr("nobody"), Node(0), kInvest, 0, -104},
        {"invalid node address", Investor(0), "node", kInvest, 0, -2},
        {"one unit below the minimum", Investor(0), Node(0), 149999999999ULL, 0, -3},
        {"a second node", Investor(1), Node(0), kInvest, 0, -201},
        {"node without stake", Investor(0), Node(2), kInvest, 0, -203},
        {"unknown invest type", Investor(0), Node(0), kInvest, 1, -4},
        {"shortfall", Investor(0), Node(0), Funds(Investor(0)), 0, -9},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction tx;
        EXPECT_EQ(Invest(c.from, c.node, c.amount, tx, static_cast<TxHelper::emInvestType>(c.type)), c.code);
    }
}

TEST_F(StakeBuilders, DisinvestReleasesTheInvestedOutput)
{
    RecordStake(Node(0), 31 * kDayUs);
    // Two days is old enough to be released; the half-day investment further down is refused with
    // -3.
    const std::string invest = RecordInvest(Investor(0), Node(0), 2 * kDayUs);
    const uint64_t funds = Funds(Investor(0));
    CTransaction tx;
    ASSERT_EQ(Disinvest(Investor(0), Node(0), invest, tx), 0);
    EXPECT_EQ(tx.txtype(), gca::kTxTypeDisinvest);
    EXPECT_EQ(tx.data(), R"({"TxInfo":{"BonusAddr":")" + Node(0) + R"(","DisinvestUtxo":")" + invest + R"("}})");
    ASSERT_EQ(tx.utxo().owner_size(), 2);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).hash(), invest);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).n(), 1u);
    EXPECT_EQ(tx.utxo().vin(1).sequence(), 1u);
    ExpectVouts(tx, {{Investor(0), kInvest}, {Investor(0), funds - Gas(tx)}});
    ExpectPending(Investor(0), tx, {invest, tx.utxo().vin(1).prevout(0).hash()});
    RoundTrip(tx);

    CTransaction again;
    // A repeat for the same investor finds its inputs pending.
    EXPECT_EQ(Disinvest(Investor(0), Node(0), invest, again), -11);
    CTransaction young;
    // Recorded for another investor, whose funds are not pending, so the young age is what
    // decides.
    const std::string fresh = RecordInvest(Investor(1), Node(0), kDayUs / 2);
    EXPECT_EQ(Disinvest(Investor(1), Node(0), fresh, young), -3);
    EXPECT_EQ(Disinvest(Investor(1), "node", fresh, young), -2);
}

TEST_F(StakeBuilders, BonusClaimRefusals)
{
    CTransaction tx;
    // Placed before the clock check because an unknown address must be refused at any hour.
    EXPECT_EQ(TxHelper::CreateBonusTransaction(GenerateAddr("nobody"), "", Top() + 1, tx, _vin, _type, _vrf, false),
              -104);
    // The claim window opens at 01:00 UTC of the builder's own clock.
    const uint64_t now = Now();
    // One minute is added to the opening, so the test runs from 01:01 UTC. At 00:30 the time of
    // day is 1800000000, below 3660000000, and the test is skipped.
    if (now % kDayUs < kBonusWindowOpening + 60000000ULL)
    {
        GTEST_SKIP() << "the daily claim window is not open yet";
    }
    // A claim needs a verify node: 20 000 coins staked but no investment is below the
    // stake-plus-investment minimum, so not allowed to claim, -7 shifted, nothing
    // registered.
    ASSERT_EQ(Top(), 0u);
    RecordStake(Node(0), 31 * kDayUs);
    EXPECT_EQ(TxHelper::CreateBonusTransaction(Node(0), "", Top() + 1, tx, _vin, _type, _vrf, false), -207);
    DoubleSpendCache::doubleSpendsuc pending;
    EXPECT_FALSE(MagicSingleton<DoubleSpendCache>::GetInstance()->Find(Node(0), pending));
    // With the investment the node qualifies at top 0 (25 000 coins in all); the claim
    // then stops at the bonus value, since no block signers of the day before are
    // stored (-1, shifted twice to -401), and still registers nothing.
    RecordInvest(Investor(0), Node(0), 2 * kDayUs);
    EXPECT_EQ(TxHelper::CreateBonusTransaction(Node(0), "", Top() + 1, tx, _vin, _type, _vrf, false), -401);
    EXPECT_FALSE(MagicSingleton<DoubleSpendCache>::GetInstance()->Find(Node(0), pending));
}

// The claim of a node that signed yesterday and has one investor, with the running
// totals stored: the builder's claim passes both verifications once signed.
TEST_F(StakeBuilders, BonusClaimRoundTrip)
{
    const uint64_t now = Now();
    // The last minute of the day is left out too: `yesterday` is worked out from `now`, and if
    // midnight passed before the build, the builder would look for the signers of a different day.
    if (now % kDayUs < kBonusWindowOpening + 60000000ULL || now % kDayUs > kDayUs - 60000000ULL)
    {
        GTEST_SKIP() << "the daily claim window is not open, or the day ends within a minute";
    }
    ASSERT_EQ(Top(), 0u);
    RecordStake(Node(0), 31 * kDayUs);
    RecordInvest(Investor(0), Node(0), 2 * kDayUs);
    const uint64_t yesterday = MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(now) - 1;
    // The claim needs the signers of the day before, with their counts, and the running totals.
    // The refusal test above leaves these out and stops at -401.
    Commit([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetSignAddrByPeriod(yesterday, Node(0)), DB_SUCCESS);
        ASSERT_EQ(w.SetSignNumberByPeriod(yesterday, Node(0), 10), DB_SUCCESS);
        ASSERT_EQ(w.SetTotalCirculation(100000000 * kCoin), DB_SUCCESS);
        ASSERT_EQ(w.SetTotalInvestAmount(40000000 * kCoin), DB_SUCCESS);
        ASSERT_EQ(w.SetDM(0), DB_SUCCESS);
    });
    const uint64_t funds = Funds(Node(0));

    CTransaction tx;
    ASSERT_EQ(TxHelper::CreateBonusTransaction(Node(0), "", Top() + 1, tx, _vin, _type, _vrf, false), 0);
    EXPECT_EQ(tx.txtype(), gca::kTxTypeBonus);
    std::map<std::string, uint64_t> rewards;
    // Uses the transaction's own time, so the expected reward is calculated for the same moment as
    // the claim.
    ASSERT_EQ(ca_algorithm::CalcBonusValue(tx.time(), Node(0), rewards, false), 0);
    ASSERT_EQ(rewards.size(), 1u);
    const uint64_t bonus = rewards[Investor(0)];
    // Also catches a reward filed under another address, because looking up a missing key in the
    // map yields 0.
    ASSERT_GT(bonus, 0u);
    // The stake's commission rate of 0.1, rounded half up.
    const uint64_t commission = static_cast<uint64_t>(0.5 + 0.1 * static_cast<double>(bonus));
    // Investors are paid first. The node's commission is not an output of its own but is added to
    // its change.
    ExpectVouts(tx, {{Investor(0), bonus - commission}, {Node(0), funds + commission - Gas(tx)}});
    EXPECT_EQ(tx.data(), MakeTxInfoData({{gca::kBonusAmount, bonus}, {gca::kBonusAddrList, 3}}));
    RoundTrip(tx);
}

// The claim's outputs sum to the node's inputs plus the whole bonus: at the largest
// output value the builder claims, one past it it refuses (-6) where the outputs
// would overflow their sum.
TEST_F(StakeBuilders, BonusClaimOutputSumAtAndPastTheLargestValue)
{
    const uint64_t now = Now();
    if (now % kDayUs < kBonusWindowOpening + 60000000ULL || now % kDayUs > kDayUs - 60000000ULL)
    {
        GTEST_SKIP() << "the daily claim window is not open, or the day ends within a minute";
    }
    RecordStake(Node(0), 31 * kDayUs);
    RecordInvest(Investor(0), Node(0), 2 * kDayUs);
    const uint64_t yesterday = MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(now) - 1;
    Commit([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetSignAddrByPeriod(yesterday, Node(0)), DB_SUCCESS);
        ASSERT_EQ(w.SetSignNumberByPeriod(yesterday, Node(0), 10), DB_SUCCESS);
        ASSERT_EQ(w.SetTotalCirculation(100000000 * kCoin), DB_SUCCESS);
        ASSERT_EQ(w.SetTotalInvestAmount(40000000 * kCoin), DB_SUCCESS);
        ASSERT_EQ(w.SetDM(0), DB_SUCCESS);
    });
    std::map<std::string, uint64_t> rewards;
    // The bonus has to be known before the claim is built, since the size of the extra output
    // depends on it. It is calculated for `now`, and the claim made shortly after on the same day
    // is expected to give the same value.
    ASSERT_EQ(ca_algorithm::CalcBonusValue(now, Node(0), rewards, false), 0);
    ASSERT_EQ(rewards.size(), 1u);
    const uint64_t bonus = rewards[Investor(0)];
    // Read before `fill` adds the large output, so it is the genesis value alone.
    const uint64_t funds = Funds(Node(0));
    // One more unspent output of the node that brings its inputs to the bound.
    const std::string big = Getsha256hash("large output of the node");
    auto fill = [&](uint64_t value) {
        Commit([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetUtxoHashsByAddress(Node(0), big), DB_SUCCESS);
            ASSERT_EQ(w.SetUtxoValueByUtxoHashs(big, Node(0), std::to_string(value)), DB_SUCCESS);
        });
    };
    // The inputs become M - bonus + 1, and the bonus on top brings the outputs to M + 1. The
    // commission plays no part, as it just moves value from the investor's output to the node's.
    fill(kMaxOutputValue - bonus - funds + 1);
    CTransaction past;
    EXPECT_EQ(TxHelper::CreateBonusTransaction(Node(0), "", Top() + 1, past, _vin, _type, _vrf, false), -6);
    // Lowers the same output by one unit, which puts the sum at M. The refused claim before it
    // must have left nothing pending for this build to succeed.
    fill(kMaxOutputValue - bonus - funds);
    CTransaction at;
    ASSERT_EQ(TxHelper::CreateBonusTransaction(Node(0), "", Top() + 1, at, _vin, _type, _vrf, false), 0);
    int64_t sum = 0;
    EXPECT_TRUE(SumVoutValues(at.utxo(), sum));
    EXPECT_EQ(static_cast<uint64_t>(sum), kMaxOutputValue);
}
