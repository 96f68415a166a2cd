// Balance by unspent outputs, and the unstake, invest, disinvest and bonus
// qualification rules against a store written through the store layer.
#include "ledger_fixture.h"
#include "ca/algorithm_addr_type.h"
#include "ca/tx_qualification.h"
#include "db/key_schema.h"
#include "utils/address_util.h"

namespace
{
// The addresses differ in their first digit, so a record filed under the wrong one cannot match by
// accident.
const std::string kStaker = "5000000000000000000000000000000000000000";
const std::string kNode = "6000000000000000000000000000000000000000";
const std::string kOtherNode = "7000000000000000000000000000000000000000";
const std::string kInvestor = "8000000000000000000000000000000000000000";
// In microseconds, like the transaction times: 30 * 24 * 3600 * 1,000,000 = 2,592,000,000,000.
constexpr uint64_t kThirtyDays = 30ULL * 24 * kHour;
constexpr uint64_t kStakeTime = kDay20240720;

// A stake with three outputs, of which only VirtualStake holds the locked value. The two outputs
// of 1 unit are there to show up in the amount if the rule summed the wrong ones.
CTransaction StakeTx(const std::string& hash, uint64_t time, int64_t value)
{
    return LedgerTest::MakeTx(hash, time, 2, {{kStaker, 1}, {"VirtualStake", value}, {"VirtualBurnGas", 1}},
                              R"({"TxInfo":{"StakeType":"Net"}})");
}

// An investment whose data text names the node. That name is independent of the node the record is
// filed under, which lets a test make the two disagree.
CTransaction InvestTx(const std::string& hash, uint64_t time, int64_t value, const std::string& node)
{
    return LedgerTest::MakeTx(hash, time, 4, {{"VirtualInvest", value}, {kInvestor, 1}, {"VirtualBurnGas", 1}},
                              R"({"TxInfo":{"BonusAddr":")" + node + R"(","InvestType":"Normal"}})");
}
}  // namespace

class BalanceTest : public LedgerTest
{
};

// Walks the balance from no address, through no listed outputs, to a full sum and then a broken
// entry. An address without outputs is refused with -2 rather than reported as a balance of zero.
TEST_F(BalanceTest, SumsJoinedValuesOncePerOutput)
{
    uint64_t balance = 0;
    EXPECT_EQ(GetBalanceByUtxo("", balance), -1);
    EXPECT_EQ(GetBalanceByUtxo(kStaker, balance), -2);

    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetUtxoHashsByAddress(kStaker, "u1"), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoHashsByAddress(kStaker, "u2"), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoHashsByAddress(kStaker, "u1"), DB_SUCCESS);  // listed twice, counted once
        // One output hash can hold several values for an address, joined by an underscore. The
        // total is 100 + 250 + 5 = 355; counting u1 twice would give 705.
        ASSERT_EQ(w.SetUtxoValueByUtxoHashs("u1", kStaker, "100_250"), DB_SUCCESS);
        ASSERT_EQ(w.SetUtxoValueByUtxoHashs("u2", kStaker, "5"), DB_SUCCESS);
    });
    balance = 0;
    ASSERT_EQ(GetBalanceByUtxo(kStaker, balance), 0);
    EXPECT_EQ(balance, 355u);

    // A listed output without its value: what was added stays added.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetUtxoHashsByAddress(kStaker, "u3"), DB_SUCCESS); });
    balance = 0;
    // A caller has to check the code before using the balance, because a refusal can leave a
    // partial sum in it.
    EXPECT_EQ(GetBalanceByUtxo(kStaker, balance), -4);
    EXPECT_EQ(balance, 355u);
    // A value text that is no amount is no amount.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetUtxoValueByUtxoHashs("u3", kStaker, "7_x"), DB_SUCCESS); });
    // The balance is not reset before this call, so only the code is checked.
    EXPECT_EQ(GetBalanceByUtxo(kStaker, balance), -4);
}

class UnstakeTest : public LedgerTest
{
protected:
    void SetUp() override
    {
        // The base set-up opens the store, so it has to run before the first write.
        LedgerTest::SetUp();
        Write([&](DBReadWriter& w) { RecordStake(w, kStaker, StakeTx("stake1", kStakeTime, 20000 * kCoin)); });
    }
};

// Checks both sides of the limit: one microsecond short is refused with -5, exactly thirty days
// passes.
TEST_F(UnstakeTest, LockEndsAtExactlyThirtyDays)
{
    uint64_t amount = 0;
    EXPECT_EQ(IsQualifiedToUnstake(kStaker, "stake1", amount, kStakeTime + kThirtyDays - 1), -5);
    // Cleared so that the amount checked below can only come from the successful call.
    amount = 0;
    ASSERT_EQ(IsQualifiedToUnstake(kStaker, "stake1", amount, kStakeTime + kThirtyDays), 0);
    // The VirtualStake output alone; including the other two outputs would make it 2 units more.
    EXPECT_EQ(amount, 20000 * kCoin);
    EXPECT_TRUE(IsMoreThan30DaysForUnstake("stake1", kStakeTime + kThirtyDays));
    // A stake whose transaction cannot be found counts as still locked. The one-day test for
    // disinvesting answers the opposite way.
    EXPECT_FALSE(IsMoreThan30DaysForUnstake("absent", kStakeTime + kThirtyDays));
}

TEST_F(UnstakeTest, StakeDatedAfterNowIsNotOld)
{
    // Unsigned "now - time" would make a stake from the future look ancient.
    EXPECT_FALSE(IsMoreThan30DaysForUnstake("stake1", kStakeTime - 1));
    uint64_t amount = 0;
    // One microsecond before the stake, an unsigned difference would be 2^64 - 1, far above thirty
    // days. The refusal must be the same -5 as for a stake that is too young.
    EXPECT_EQ(IsQualifiedToUnstake(kStaker, "stake1", amount, kStakeTime - 1), -5);
}

TEST_F(UnstakeTest, RefusalCodesInOrder)
{
    // Sixty days after the stake, so the lock cannot be the cause of the refusals below.
    const uint64_t late = kStakeTime + 2 * kThirtyDays;
    uint64_t amount = 0;
    // The hash exists, but kNode is not in the list of stakers, and that is tested before its
    // outputs.
    EXPECT_EQ(IsQualifiedToUnstake(kNode, "stake1", amount, late), -2);
    // Here the address is a staker, but the hash is not among its stake outputs.
    EXPECT_EQ(IsQualifiedToUnstake(kStaker, "other", amount, late), -4);
    // Listed as a staker without stake outputs.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetStakeAddresses(kNode), DB_SUCCESS); });
    EXPECT_EQ(IsQualifiedToUnstake(kNode, "stake1", amount, late), -3);
    // A stake that locks nothing.
    Write([&](DBReadWriter& w) {
        // The only output goes back to the staker and there is no VirtualStake, so the record is
        // listed correctly and old enough but has nothing to release.
        RecordStake(w, kStaker, MakeTx("empty", kStakeTime, 2, {{kStaker, 1}}, R"({"TxInfo":{}})"));
    });
    EXPECT_EQ(IsQualifiedToUnstake(kStaker, "empty", amount, late), -8);
}

// A plain TEST without the fixture, so no store is opened for it. It relies on LedgerTest closing
// its store in TearDown when other cases ran earlier in the process.
TEST(UnstakeWithoutStakers, StakingListMissing)
{
    // No store at all behind the reader: every read fails.
    uint64_t amount = 0;
    EXPECT_EQ(IsQualifiedToUnstake(kStaker, "stake1", amount, 1), -1);
}

class InvestTest : public LedgerTest
{
protected:
    // kNode staked; `investors` investors with `each` units apiece.
    void NodeWithInvestors(size_t investors, uint64_t each)
    {
        // Everything goes into one transaction. The names inv0, inv1 and so on make each record a
        // separate investor, and the node's total becomes investors times each; with zero
        // investors only the node's stake is written.
        Write([&](DBReadWriter& w) {
            RecordStake(w, kNode, MakeTx("nodestake", kStakeTime, 2, {{"VirtualStake", 20000 * kCoin}},
                                         R"({"TxInfo":{"StakeType":"Net"}})"));
            for (size_t i = 0; i < investors; ++i)
            {
                const std::string who = "inv" + std::to_string(i);
                RecordInvest(w, who, kNode, MakeTx("invtx" + std::to_string(i), kStakeTime, 4,
                                                   {{"VirtualInvest", static_cast<int64_t>(each)}}));
            }
        });
    }
};

// The minimum depends on the stored top: 200 coins at top 0 and 1500 at top 9. Each limit is tried
// exactly and one unit below.
TEST_F(InvestTest, MinimumSingleInvestmentByTop)
{
    NodeWithInvestors(0, 0);
    SetTop(0);
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 200 * kCoin), 0);
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 200 * kCoin - 1), -2);
    SetTop(9);
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 1500 * kCoin), 0);
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 1500 * kCoin - 1), -2);
    // A node without stake cannot be invested in.
    EXPECT_EQ(CheckInvestQualification(kInvestor, kOtherNode, 1500 * kCoin), -3);
}

TEST_F(InvestTest, InvestorCountLimit)
{
    // Records inv0 to inv997, which leaves room for exactly one more investor.
    NodeWithInvestors(998, 1500 * kCoin);
    SetTop(9);
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 1500 * kCoin), 0);
    Write([&](DBReadWriter& w) { RecordInvest(w, "inv998", kNode, InvestTx("invtx998", 1, 1500 * kCoin, kNode)); });
    // With inv998 the node has 999 investors and a thousandth is refused. The sum would be 1000 *
    // 1500 = 1,500,000 coins, still within the limit per node, so -5 can only come from the count.
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 1500 * kCoin), -5);
}

TEST_F(InvestTest, TotalPerNodeLimit)
{
    // 1 498 500 coins already invested in the node.
    NodeWithInvestors(1, 1498500 * kCoin);
    SetTop(9);
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 1500 * kCoin), 0);
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 1500 * kCoin + 1), -9);
    // An amount that would wrap the sum around is refused too.
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, UINT64_MAX - 1000), -9);
}

// The failures are built up step by step: each write repairs the previous gap and moves the
// refusal to the next code.
TEST_F(InvestTest, OneNodePerInvestorAndReadFailures)
{
    NodeWithInvestors(0, 0);
    Write([&](DBReadWriter& w) { RecordInvest(w, kInvestor, kOtherNode, InvestTx("mine", 1, 1500 * kCoin, kOtherNode)); });
    // Refused before anything else is read: no top is stored yet.
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 1500 * kCoin), -1);
    // This investor has no investment yet, so the check goes on to the top. A missing top gives
    // -2, the same code as an amount below the minimum.
    EXPECT_EQ(CheckInvestQualification("9000000000000000000000000000000000000000", kNode, 1500 * kCoin), -2);

    // An investor's listed investment whose transaction is missing or broken.
    SetTop(9);
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetInvestAddrByBonusAddr(kNode, "ghost"), DB_SUCCESS);
    });
    // The ghost investor is listed at the node without any investment hash. The caller is a new
    // address, so the rule of one node per investor does not get in first.
    EXPECT_EQ(CheckInvestQualification("A000000000000000000000000000000000000000", kNode, 1500 * kCoin), -6);
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(kNode, "ghost", "ghosttx"), DB_SUCCESS);
    });
    EXPECT_EQ(CheckInvestQualification("A000000000000000000000000000000000000000", kNode, 1500 * kCoin), -7);
    // These two bytes are an unfinished protobuf varint, so the record is found but cannot be
    // parsed.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetTransactionByHash("ghosttx", "\xff\xff"), DB_SUCCESS); });
    EXPECT_EQ(CheckInvestQualification("A000000000000000000000000000000000000000", kNode, 1500 * kCoin), -8);
}

// If a failed read were taken for "no earlier investment", an investor could get past the rule of
// one node. A store error therefore has its own code, -10.
TEST_F(InvestTest, StoreFailureNeverCountsAsNotInvested)
{
    NodeWithInvestors(0, 0);
    SetTop(9);
    DBDestory();  // every read now fails with a store error, not "not found"
    EXPECT_EQ(CheckInvestQualification(kInvestor, kNode, 1500 * kCoin), -10);
}

class DisinvestTest : public LedgerTest
{
protected:
    // Files two investments under the same investor and node. They differ in the node named by
    // their data, so inv1 can pass while inv2 is refused.
    void SetUp() override
    {
        LedgerTest::SetUp();
        Write([&](DBReadWriter& w) {
            RecordInvest(w, kInvestor, kNode, InvestTx("inv1", kStakeTime, 5000 * kCoin, kNode));
            // Recorded at kNode, but its data names another node.
            RecordInvest(w, kInvestor, kNode, InvestTx("inv2", kStakeTime, 5000 * kCoin, kOtherNode));
        });
    }
};

TEST_F(DisinvestTest, LockEndsAtExactlyOneDay)
{
    uint64_t amount = 0;
    // One microsecond short of 24 hours; the next call at exactly 24 hours passes.
    EXPECT_EQ(IsQualifiedToDisinvest(kInvestor, kNode, "inv1", amount, kStakeTime + 24 * kHour - 1), -5);
    ASSERT_EQ(IsQualifiedToDisinvest(kInvestor, kNode, "inv1", amount, kStakeTime + 24 * kHour), 0);
    EXPECT_EQ(amount, 5000 * kCoin);
    // Dated after now: not held for any time.
    EXPECT_EQ(IsQualifiedToDisinvest(kInvestor, kNode, "inv1", amount, kStakeTime - 1), -5);
    // Unlike the unstake test, a missing transaction counts as old enough here, so the caller goes
    // on and reports the failed read itself.
    EXPECT_TRUE(IsMoreThan1DayForDivest("absent", kStakeTime));
}

TEST_F(DisinvestTest, RefusalCodes)
{
    // Two days after the investments, so the one-day lock cannot hide the codes checked here.
    const uint64_t late = kStakeTime + 48 * kHour;
    uint64_t amount = 0;
    // kNode receives investments but has made none; the lookup goes by investor, so it fails at
    // the first step.
    EXPECT_EQ(IsQualifiedToDisinvest(kNode, kNode, "inv1", amount, late), -1);
    // The investor is known, but kOtherNode is not among its nodes. The data of inv2 names that
    // node, yet this does not count.
    EXPECT_EQ(IsQualifiedToDisinvest(kInvestor, kOtherNode, "inv1", amount, late), -2);
    EXPECT_EQ(IsQualifiedToDisinvest(kInvestor, kNode, "absent", amount, late), -4);
    // Listed under kNode and old enough, but its data names kOtherNode.
    EXPECT_EQ(IsQualifiedToDisinvest(kInvestor, kNode, "inv2", amount, late), -8);
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetBonusAddrByInvestAddr(kInvestor, kOtherNode), DB_SUCCESS); });
    // The link from investor to node now exists without any investment hash behind it, so the
    // refusal moves from -2 to -3.
    EXPECT_EQ(IsQualifiedToDisinvest(kInvestor, kOtherNode, "inv1", amount, late), -3);
    // Listed, but its transaction is gone: the 1-day test lets it through to the read.
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(kNode, kInvestor, "gone"), DB_SUCCESS);
    });
    EXPECT_EQ(IsQualifiedToDisinvest(kInvestor, kNode, "gone", amount, late), -6);
    Write([&](DBReadWriter& w) {
        // The data names the right node to rule out -8. There is no VirtualInvest output, so the
        // amount would be zero and -9 is expected.
        RecordInvest(w, kInvestor, kNode, MakeTx("zero", kStakeTime, 5, {{kInvestor, 1}},
                                                 R"({"TxInfo":{"BonusAddr":")" + kNode + R"("}})"));
    });
    EXPECT_EQ(IsQualifiedToDisinvest(kInvestor, kNode, "zero", amount, late), -9);
}

class BonusClaimTest : public LedgerTest
{
protected:
    // Late enough in the day that claims on both sides of the 01:00 opening lie in the past.
    static constexpr uint64_t kNow = kDay20240720 + 5 * kHour;  // 05:00 UTC
};

TEST_F(BonusClaimTest, WindowOpensAtOneOClockOfTheCheckingDay)
{
    // Past the window the claim reaches the verify-node test (-7 in this build).
    struct Case
    {
        uint64_t txTime;
        // Whether the opening at 01:00 applies. The limit of ten seconds ahead of now holds either
        // way, but reports -1 with the window and -2 without it.
        bool window;
        // Varies by row because the window belongs to the day of checking: a claim at 23:59:55
        // checked ten seconds later, at 00:00:05, is refused, since the new day opens only at
        // 01:00.
        uint64_t now;
        int code;
    } cases[] = {
        {kDay20240720 + kHour - kSecond, true, kNow, -1},         // 00:59:59
        {kDay20240720 + kHour, true, kNow, -7},                   // 01:00:00
        {kNow + 10 * kSecond, true, kNow, -7},                    // 10 s ahead
        {kNow + 10 * kSecond + 1, true, kNow, -1},
        {kDay20240720 + 24 * kHour - 5 * kSecond, true, kDay20240720 + 24 * kHour + 5 * kSecond, -1},  // 23:59:55
        {kDay20240720 + 30 * 60 * kSecond, false, kNow, -7},      // 00:30, no window asked
        {kNow + 10 * kSecond + 1, false, kNow, -2},
    };
    for (const auto& c : cases)
    {
        // The transaction time is printed on failure to show which row broke.
        EXPECT_EQ(CheckBonusQualification(kNode, c.txTime, c.window, c.now), c.code) << c.txTime;
    }
}

// A second claim by the same address in the same day is refused, while another address gets past
// that test. Broken claim records of the day stop the check with their own codes.
TEST_F(BonusClaimTest, OneClaimPerDayPeriod)
{
    const std::string pub = "bonus claimer key";
    const std::string claimer = GenerateAddr(pub);
    const uint64_t claimTime = kDay20240720 + 2 * kHour;
    // Must be the period that the check works out from the claim time, otherwise the stored claims
    // would not be found.
    const uint64_t period = 4;  // 2024-07-20
    CTransaction claim = MakeTx("claim1", claimTime, 99, {{claimer, 1}});
    // The claimer address is generated from this key, so the input's signature and the output both
    // lead to the same claimer.
    claim.mutable_utxo()->add_vin()->mutable_vinsign()->set_pub(pub);
    Write([&](DBReadWriter& w) {
        StoreTx(w, claim);
        ASSERT_EQ(w.SetBonusUtxoByPeriod(period, "claim1"), DB_SUCCESS);
    });
    EXPECT_EQ(CheckBonusQualification(claimer, claimTime + kHour, true, kNow), -6);
    // The stored claim belongs to someone else, so -7 means that the check went on to the
    // verify-node test.
    EXPECT_EQ(CheckBonusQualification(kNode, claimTime + kHour, true, kNow), -7);

    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetBonusUtxoByPeriod(period, "missing"), DB_SUCCESS); });
    // A claim listed for the day without its transaction refuses even an unrelated address, rather
    // than being skipped.
    EXPECT_EQ(CheckBonusQualification(kNode, claimTime + kHour, true, kNow), -4);
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetTransactionByHash("broken", "\xff\xff"), DB_SUCCESS);
        ASSERT_EQ(w.SetBonusUtxoByPeriod(period, "broken"), DB_SUCCESS);
    });
    EXPECT_EQ(CheckBonusQualification(kNode, claimTime + kHour, true, kNow), -5);
}

// The minimum applies to the sum over the node's investors, not to a single investment, and
// follows the stored top.
TEST_F(BonusClaimTest, BonusNodeNeedsTheMinimumInvestment)
{
    SetTop(0);
    Write([&](DBReadWriter& w) { RecordInvest(w, kInvestor, kNode, InvestTx("i1", 1, 200 * kCoin - 1, kNode)); });
    EXPECT_EQ(VerifyBonusAddr(kNode), -99);
    // One unit from a second investor brings the sum to exactly 200 coins, which is enough at top
    // 0.
    Write([&](DBReadWriter& w) { RecordInvest(w, "B000000000000000000000000000000000000000", kNode, InvestTx("i2", 1, 1, kNode)); });
    EXPECT_EQ(VerifyBonusAddr(kNode), 0);
    SetTop(3);
    // The investments are unchanged; the higher top alone raises the minimum to 1500 coins.
    EXPECT_EQ(VerifyBonusAddr(kNode), -99);
    Write([&](DBReadWriter& w) {
        // 200 + 1300 = 1500 coins, exactly the new minimum.
        RecordInvest(w, "C000000000000000000000000000000000000000", kNode, InvestTx("i3", 1, 1300 * kCoin, kNode));
    });
    EXPECT_EQ(VerifyBonusAddr(kNode), 0);
}

TEST_F(BonusClaimTest, AddressKindFlags)
{
    Write([&](DBReadWriter& w) {
        RecordStake(w, kStaker, StakeTx("stake1", kStakeTime, 20000 * kCoin));
        RecordInvest(w, kInvestor, kNode, InvestTx("i1", 1, 1500 * kCoin, kNode));
    });
    using Flags = std::vector<std::pair<std::string, bool>>;
    // A vector of pairs, so the order of the flags is checked too, and flags that are false must
    // still be present.
    Flags flags;
    ca_algorithm::GetAddrType(kStaker, flags, kNow);
    // Staked but without signatures the day before: no bonus, not qualified.
    EXPECT_EQ(flags, (Flags{{"isStaked", true}, {"isInvested", false}, {"isBonus", false}, {"isQualified", false}}));
    // Emptied so that the comparison sees only the flags from the second call.
    flags.clear();
    ca_algorithm::GetAddrType(kInvestor, flags, kNow);
    EXPECT_EQ(flags, (Flags{{"isStaked", false}, {"isInvested", true}, {"isBonus", false}, {"isQualified", false}}));
}
