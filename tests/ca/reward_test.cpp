// Inflation table, earning rate, investors' bonus, commission rate, abnormal
// signers and stake age.
#include <cmath>

#include "ledger_fixture.h"
#include "ca/algorithm_reward.h"
#include "ca/algorithm_signers.h"
#include "db/key_schema.h"

using namespace ca_algorithm;

namespace
{
// The date is read as UTC whatever the machine's time zone, because timegm is used and not mktime,
// which would shift the result by the local offset. The fields left zero by the initialiser give
// midnight.
uint64_t YearTime(int year)
{
    // 1 May of the year, 00:00 UTC.
    tm parts{};
    // tm_year counts from 1900, so 2024 is stored as 124. tm_mon counts from 0 while tm_mday
    // counts from 1.
    parts.tm_year = year - 1900;
    parts.tm_mon = 4;
    parts.tm_mday = 1;
    return static_cast<uint64_t>(timegm(&parts)) * kSecond;
}

// A claim at 02:00 on 2024-07-20: its day period is 4, the signers read are those
// of period 3.
constexpr uint64_t kClaimTime = kDay20240720 + 2 * kHour;
// Signed() writes under this period and the tests read it back through kClaimTime, so the two
// constants must move together.
constexpr uint64_t kPrevPeriod = 3;
const std::string kNodeA = "A000000000000000000000000000000000000000";
const std::string kNodeB = "B000000000000000000000000000000000000000";
const std::string kNodeC = "C000000000000000000000000000000000000000";
}  // namespace

TEST(InflationRate, TableEntriesFollowTheYearlyAndRatioRule)
{
    struct Case
    {
        int year;
        uint64_t index;
        double rate;
    } cases[] = {
        {2023, 0, 0.085},     {2023, 24, 0.085},    {2023, 25, 0.083725}, {2023, 40, 0.0646},
        {2023, 78, 0.01615},  {2023, 79, 0.015},    {2023, 89, 0.015},    {2024, 29, 0.070125},
        {2024, 30, 0.06885},  {2025, 0, 0.068},     {2026, 50, 0.02635},  {2027, 24, 0.051},
        {2029, 24, 0.034},    {2030, 32, 0.0153},   {2030, 33, 0.015},    {2031, 24, 0.017},
        {2031, 25, 0.015725}, {2042, 0, 0.015},
    };
    for (const auto& c : cases)
    {
        double rate = -1;
        ASSERT_EQ(GetInflationRate(YearTime(c.year), c.index, rate), 0) << c.year << " " << c.index;
        // The doubles are compared exactly, so a rate that differs from the literal in its last
        // bit fails here.
        EXPECT_EQ(rate, c.rate) << c.year << " index " << c.index;
    }
    // By 2032 the yearly steps alone give 0.085 - 9 * 0.0085 = 0.0085, already under the floor, so
    // the whole row of 90 indices holds 0.015.
    for (uint64_t index = 0; index < 90; ++index)
    {
        double rate = -1;
        ASSERT_EQ(GetInflationRate(YearTime(2032), index, rate), 0);
        EXPECT_EQ(rate, 0.015) << index;
    }
}

// An index above 89 gives -1 and a year outside 2023 to 2042 gives -2. The rate starts at 7, a
// value the table does not hold, so that a refusal which wrote to the output would show.
TEST(InflationRate, IndexAndYearOutsideTheTableAreRefusedWithoutReading)
{
    double rate = 7;
    EXPECT_EQ(GetInflationRate(YearTime(2024), 90, rate), -1);
    EXPECT_EQ(GetInflationRate(YearTime(2024), UINT64_MAX, rate), -1);
    EXPECT_EQ(GetInflationRate(1672531199ULL * kSecond, 0, rate), -2);  // 2022-12-31 23:59:59
    EXPECT_EQ(GetInflationRate(2303683200ULL * kSecond, 0, rate), -2);  // 2043-01-01 00:00:00
    EXPECT_EQ(GetInflationRate(UINT64_MAX, 0, rate), -2);
    EXPECT_EQ(rate, 7);
    // The last accepted second together with the last accepted index: one more of either is
    // refused above.
    EXPECT_EQ(GetInflationRate(2303683199ULL * kSecond, 89, rate), 0);  // 2042-12-31 23:59:59
    EXPECT_EQ(rate, 0.015);
}

// The share is rounded to a whole percent first and then held between 25 and 90. So 256 of 1000 is
// 25.6 and gives 26, 244 gives 24 and is raised to 25, and 1000 gives 100 and is lowered to 90.
TEST(InvestPercentage, ShareIsRoundedAndBounded)
{
    struct Case
    {
        uint64_t invest;
        uint64_t circulation;
        uint64_t percentage;
    } cases[] = {{244, 1000, 25}, {254, 1000, 25}, {256, 1000, 26}, {300, 1000, 30},
                 {894, 1000, 89}, {896, 1000, 90}, {1000, 1000, 90}, {1, 1000, 25}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(CalcInvestPercentage(c.invest, c.circulation), c.percentage) << c.invest;
    }
}

// The rate is divided by the percentage taken as a fraction, and digits after the eighth are
// dropped, not rounded: 0.015 / 0.90 = 0.016666666... gives 0.01666666, where rounding would end
// in 7.
TEST(EarningRate, FiftyDigitQuotientCutToEightDigits)
{
    EXPECT_EQ(CalcEarningRate(0.085, 25), 0.34);
    EXPECT_EQ(CalcEarningRate(0.070125, 30), 0.23375);
    EXPECT_EQ(CalcEarningRate(0.015, 90), 0.01666666);
    EXPECT_EQ(CalcEarningRate(0.083725, 26), 0.32201923);
}

// A null ratio pays the full bonus; otherwise the bonus is multiplied by the ratio. Half of
// 96061643.83 is 48030821.9, which is cut to 48030821. The bonus is truncated but the commission
// is rounded to nearest, so the two must not share one conversion.
TEST(InvestorBonus, NormalAndAbnormalAreTruncated)
{
    // 1 500 coins at E 0.23375: 150000000000 * 0.23375 / 365 = 96061643.83...
    EXPECT_EQ(CalcInvestorBonus(150000000000ULL, 0.23375, nullptr), 96061643u);
    const double half = 0.5;
    EXPECT_EQ(CalcInvestorBonus(150000000000ULL, 0.23375, &half), 48030821u);
    EXPECT_EQ(CalcCommission(0.2, 96061643), 19212329u);  // 19212328.6 rounded
    EXPECT_EQ(CalcCommission(0.25, 10), 3u);               // 2.5 rounds up
}

TEST(BonusFromFigures, ExamplesOfTheYearAndShare)
{
    BonusDayFigures figures;
    figures.investors = {{kNodeB, {150000000000ULL, 0}}, {kNodeC, {36500000000ULL, 0}}};
    figures.circulation = 1100 * kCoin;
    figures.burn = 100 * kCoin;
    // 300 of the 1000 coins left is 30 %, which reads the table at index 29, one less than the
    // percentage. For 2024 that is 0.070125, and 0.070125 / 0.30 gives the 0.23375 used below.
    figures.investment = 300 * kCoin;  // 30 % of what is left after the burn

    std::map<std::string, uint64_t> rewards;
    ASSERT_EQ(CalcBonusFromFigures(YearTime(2024), figures, rewards, false), 0);
    EXPECT_EQ(rewards.at(kNodeB), 96061643u);
    EXPECT_EQ(rewards.at(kNodeC), static_cast<uint64_t>(36500000000.0 * 0.23375 / 365));

    const double half = 0.5;
    // The figures hold a pointer, not a copy, so the ratio's variable must live until the
    // calculation has run.
    figures.abnormalRatio = &half;
    // Cleared before each run so that an amount left by the previous one cannot satisfy the next
    // check.
    rewards.clear();
    ASSERT_EQ(CalcBonusFromFigures(YearTime(2024), figures, rewards, false), 0);
    EXPECT_EQ(rewards.at(kNodeB), 48030821u);

    const double zero = 0;
    figures.abnormalRatio = &zero;
    rewards.clear();
    ASSERT_EQ(CalcBonusFromFigures(YearTime(2024), figures, rewards, false), 0);
    // A ratio of zero leaves the investors out of the map altogether; they are not listed with an
    // amount of 0.
    EXPECT_TRUE(rewards.empty());

    // 2032, everything invested: rate 0.015 at P 90.
    figures.abnormalRatio = nullptr;
    // The share is 100 %, held to 90. The bonus of the first investor is then 150000000000 *
    // 0.01666666 / 365 = 6849312.3, cut to 6849312.
    figures.investment = figures.circulation;
    figures.burn = 0;
    rewards.clear();
    ASSERT_EQ(CalcBonusFromFigures(YearTime(2032), figures, rewards, false), 0);
    EXPECT_EQ(rewards.at(kNodeB), static_cast<uint64_t>(150000000000.0 * 0.01666666 / 365));
}

TEST(BonusFromFigures, RefusalCodes)
{
    BonusDayFigures figures;
    figures.investors = {{kNodeB, {150000000000ULL, 0}}};
    figures.circulation = 1000;
    figures.investment = 0;
    std::map<std::string, uint64_t> rewards;
    EXPECT_EQ(CalcBonusFromFigures(YearTime(2024), figures, rewards, false), -2);
    figures.investment = 10;
    figures.burn = 1001;
    // The burn is one more than the circulation. Both are unsigned in effect here, so this must be
    // refused before a subtraction could wrap to a huge remainder.
    EXPECT_EQ(CalcBonusFromFigures(YearTime(2024), figures, rewards, false), -3);
    // Everything burnt: no share can be formed (never a division by zero).
    figures.burn = 1000;
    EXPECT_EQ(CalcBonusFromFigures(YearTime(2024), figures, rewards, false), -6);
    figures.burn = 0;
    // The time is the first second of 2043, for which GetInflationRate answers -2; the caller
    // passes it on lowered by 600, which keeps it apart from its own -2 above.
    EXPECT_EQ(CalcBonusFromFigures(2303683200ULL * kSecond, figures, rewards, false), -602);
    EXPECT_TRUE(rewards.empty());
}

class SignerStatsTest : public LedgerTest
{
protected:
    // Stores both records a signer needs, its place in the period's list and its count. Either one
    // missing makes the statistics fail, as MissingListOrCountFails shows. An ASSERT in the lambda
    // leaves only the lambda, but the test is still marked failed.
    static void Signed(const std::vector<std::pair<std::string, uint64_t>>& counts)
    {
        Write([&](DBReadWriter& w) {
            for (const auto& [addr, count] : counts)
            {
                ASSERT_EQ(w.SetSignAddrByPeriod(kPrevPeriod, addr), DB_SUCCESS);
                ASSERT_EQ(w.SetSignNumberByPeriod(kPrevPeriod, addr, count), DB_SUCCESS);
            }
        });
    }
};

// The mean is 24 / 3 = 8. Only the count of 4 is below it, and its ratio is 4 / 8 = 0.5. The
// counts returned cover every signer, not just the abnormal one.
TEST_F(SignerStatsTest, BelowTheTruncatedMeanIsAbnormal)
{
    Signed({{kNodeA, 10}, {kNodeB, 10}, {kNodeC, 4}});
    std::map<std::string, double> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    ASSERT_EQ(GetAbnormalSignAddrListByPeriod(kClaimTime, abnormal, counts), 0);
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_EQ(abnormal, (std::map<std::string, double>{{kNodeC, 0.5}}));
}

// The mean of 3 and 4 is 3.5, cut to 3, and a count equal to the mean is normal. Without the cut,
// the signer with 3 would be abnormal.
TEST_F(SignerStatsTest, MeanIsTruncatedAndZeroCountsGiveNoAbnormal)
{
    Signed({{kNodeA, 3}, {kNodeB, 4}});
    std::map<std::string, double> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    ASSERT_EQ(GetAbnormalSignAddrListByPeriod(kClaimTime, abnormal, counts), 0);
    EXPECT_TRUE(abnormal.empty());

    // The next day: both signed 0 blocks.
    Write([&](DBReadWriter& w) {
        for (const auto& addr : {kNodeA, kNodeB})
        {
            ASSERT_EQ(w.SetSignAddrByPeriod(kPrevPeriod + 1, addr), DB_SUCCESS);
            ASSERT_EQ(w.SetSignNumberByPeriod(kPrevPeriod + 1, addr, 0), DB_SUCCESS);
        }
    });
    counts.clear();
    // A claim 24 hours later falls in period 5 and so reads period 4, where the zero counts were
    // stored. The mean is 0 and no count is below it, so no ratio has to be divided by zero.
    ASSERT_EQ(GetAbnormalSignAddrListByPeriod(kClaimTime + 24 * kHour, abnormal, counts), 0);
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_TRUE(abnormal.empty());
}

TEST_F(SignerStatsTest, MissingListOrCountFails)
{
    std::map<std::string, double> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    EXPECT_EQ(GetAbnormalSignAddrListByPeriod(kClaimTime, abnormal, counts), -1);
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetSignAddrByPeriod(kPrevPeriod, kNodeA), DB_SUCCESS); });
    EXPECT_EQ(GetAbnormalSignAddrListByPeriod(kClaimTime, abnormal, counts), -2);
}

// Each step stores just enough to pass the check that stopped the step before, so the order of the
// writes matters. The first code is the -1 of a missing signer list, lowered by 100.
TEST_F(SignerStatsTest, BonusValueStopsAtTheSignerRules)
{
    std::map<std::string, uint64_t> rewards;
    EXPECT_EQ(CalcBonusValue(kClaimTime, kNodeA, rewards, false), -101);

    // A stored but empty signer list: nobody worked.
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.WriteData(db_key::kSignAddrByPeriod + std::to_string(kPrevPeriod), "_"), DB_SUCCESS);
    });
    EXPECT_EQ(CalcBonusValue(kClaimTime, kNodeA, rewards, false), -1);

    Signed({{kNodeB, 5}});
    // The list now has a signer, but the claiming node is not in it, which gives its own code,
    // unlike an empty list.
    EXPECT_EQ(CalcBonusValue(kClaimTime, kNodeA, rewards, false), -5);
    // A signer gets as far as the node's investments of the day: without investor
    // records the investor list is unreadable, its code shifted.
    EXPECT_EQ(CalcBonusValue(kClaimTime, kNodeB, rewards, false), -201);
    // One investment made 30 hours before counts; then yesterday's circulation is
    // read, which this store does not hold.
    const CTransaction invest = MakeTx("invest-b", kClaimTime - 30 * kHour, 4, {{"VirtualInvest", 700}}, "");
    // Three records lead to the investment: node to investor, node and investor to transaction
    // hash, and hash to the transaction itself.
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetInvestAddrByBonusAddr(kNodeB, kNodeC), DB_SUCCESS);
        ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(kNodeB, kNodeC, invest.hash()), DB_SUCCESS);
        ASSERT_EQ(w.SetTransactionByHash(invest.hash(), invest.SerializeAsString()), DB_SUCCESS);
    });
    EXPECT_EQ(CalcBonusValue(kClaimTime, kNodeB, rewards, false), -401);
    EXPECT_TRUE(rewards.empty());
}

class StakeRecordTest : public LedgerTest
{
protected:
    // The staked amount is the VirtualStake output alone. The address that owns the stake is the
    // one given to RecordStake, so the fixed kNodeA output does not matter when another address is
    // used.
    static CTransaction Stake(const std::string& hash, uint64_t time, int64_t value, const std::string& data)
    {
        return MakeTx(hash, time, 2, {{kNodeA, 1}, {"VirtualStake", value}, {"VirtualBurnGas", 1}}, data);
    }
    // The extra text is placed before StakeType inside TxInfo, so it must be empty or end with a
    // comma to keep the JSON valid.
    static std::string NetStake(const std::string& extra = "")
    {
        return R"({"TxInfo":{)" + extra + R"("StakeType":"Net"}})";
    }
};

// Stakes are added up in order of time, not of storing. At top 0, 1500 coins at time 1000 are not
// enough and the 1000 coins at time 2000 complete the minimum, so the answer is 2000. At top 7 the
// minimum is higher than the 2500 coins held, and the answer is 0, as for an address with no
// stake.
TEST_F(StakeRecordTest, StakeAgeIsTheStakeThatReachedTheMinimum)
{
    Write([&](DBReadWriter& w) {
        RecordStake(w, kNodeA, Stake("s2", 2000, 1000 * kCoin, NetStake()));
        RecordStake(w, kNodeA, Stake("s1", 1000, 1500 * kCoin, NetStake()));
        // A stake of another kind does not count.
        RecordStake(w, kNodeA, Stake("s0", 500, 5000 * kCoin, R"({"TxInfo":{"StakeType":"Other"}})"));
    });
    SetTop(0);
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeA, global::ca::StakeType::Net), 2000);
    SetTop(7);
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeA, global::ca::StakeType::Net), 0);
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeA, static_cast<global::ca::StakeType>(2)), -1);
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeB, global::ca::StakeType::Net), 0);
}

// The codes tell apart a missing top (-6), a listed hash with no transaction (-3), bytes that do
// not parse (-4) and data without a stake type (-5). One unreadable stake fails the whole query:
// the last step adds s3 to an address whose s1 was enough by itself.
TEST_F(StakeRecordTest, StakeAgeFailureCodes)
{
    // No top stored: the threshold cannot be chosen.
    Write([&](DBReadWriter& w) { RecordStake(w, kNodeA, Stake("s1", 1000, 20000 * kCoin, NetStake())); });
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeA, global::ca::StakeType::Net), -6);
    SetTop(3);
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeA, global::ca::StakeType::Net), 1000);

    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetStakeAddressUtxo(kNodeB, "absent"), DB_SUCCESS); });
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeB, global::ca::StakeType::Net), -3);
    Write([&](DBReadWriter& w) {
        ASSERT_EQ(w.SetTransactionByHash("garbage", "\xff\xff\xff"), DB_SUCCESS);
        ASSERT_EQ(w.SetStakeAddressUtxo(kNodeC, "garbage"), DB_SUCCESS);
    });
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeC, global::ca::StakeType::Net), -4);
    Write([&](DBReadWriter& w) { RecordStake(w, kNodeA, Stake("s3", 3000, 1, R"({"TxInfo":{}})")); });
    EXPECT_EQ(GetPledgeTimeByAddr(kNodeA, global::ca::StakeType::Net), -5);
}

// A missing or non-numeric rate gives 0.2. At height 5 a rate outside 0.01 to 0.5 gives 0.5, even
// when it is too low, as 0.005 is. At height 0 a rate outside the range gives 0.2, and 0.01 is
// already too low there while 0.05 is kept.
TEST_F(StakeRecordTest, CommissionRateOfTheFirstStakeWithinItsRange)
{
    struct Case
    {
        std::string data;
        uint64_t height;
        double rate;
    } cases[] = {
        {NetStake(R"("CommissionRate":0.6,)"), 5, 0.5},  {NetStake(R"("CommissionRate":0.6,)"), 0, 0.2},
        {NetStake(), 5, 0.2},                             {NetStake(R"("CommissionRate":"x",)"), 5, 0.2},
        {NetStake(R"("CommissionRate":0.01,)"), 5, 0.01}, {NetStake(R"("CommissionRate":0.01,)"), 0, 0.2},
        {NetStake(R"("CommissionRate":0.05,)"), 0, 0.05}, {NetStake(R"("CommissionRate":0.005,)"), 5, 0.5},
    };
    int i = 0;
    for (const auto& c : cases)
    {
        // Each case needs its own address, because the first stored stake decides the rate and a
        // shared address would keep answering with the first case.
        const std::string addr = "Case" + std::to_string(i++);
        Write([&](DBReadWriter& w) { RecordStake(w, addr, Stake(addr + "tx", 1, 20000 * kCoin, c.data)); });
        double rate = -1;
        ASSERT_EQ(GetCommissionPercentage(addr, c.height, rate), 0) << c.data;
        EXPECT_EQ(rate, c.rate) << c.data << " at height " << c.height;
    }

    // Two stakes: the first stored one is used.
    Write([&](DBReadWriter& w) {
        RecordStake(w, kNodeA, Stake("first", 1, 20000 * kCoin, NetStake(R"("CommissionRate":0.3,)")));
        RecordStake(w, kNodeA, Stake("second", 2, 20000 * kCoin, NetStake(R"("CommissionRate":0.4,)")));
    });
    double rate = -1;
    ASSERT_EQ(GetCommissionPercentage(kNodeA, 5, rate), 0);
    EXPECT_EQ(rate, 0.3);
}

// In order: no stake listed, a listed transaction that is not stored, a transaction without a
// VirtualStake output, and data that is valid JSON but an array, so it has no TxInfo. The rate
// keeps its starting value through all four.
TEST_F(StakeRecordTest, CommissionRateFailureCodes)
{
    double rate = -1;
    EXPECT_EQ(GetCommissionPercentage(kNodeA, 5, rate), -1);
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetStakeAddressUtxo(kNodeA, "absent"), DB_SUCCESS); });
    EXPECT_EQ(GetCommissionPercentage(kNodeA, 5, rate), -2);
    Write([&](DBReadWriter& w) {
        RecordStake(w, kNodeB, MakeTx("nolock", 1, 2, {{kNodeB, 1}}, NetStake()));
        RecordStake(w, kNodeC, Stake("noinfo", 1, 20000 * kCoin, "[]"));
    });
    EXPECT_EQ(GetCommissionPercentage(kNodeB, 5, rate), -3);
    EXPECT_EQ(GetCommissionPercentage(kNodeC, 5, rate), -4);
    EXPECT_EQ(rate, -1);
}
