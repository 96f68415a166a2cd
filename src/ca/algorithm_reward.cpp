/*
 * Computes the daily bonus of a bonus address for its investors, and the commission rate that goes
 * with it. CalcBonusValue gathers the figures of one day (sign counts, investments, circulation,
 * total invested, burn) and hands them to CalcBonusFromFigures, which turns the invested share of
 * the circulation into a whole percentage, looks up the inflation rate by year and percentage,
 * divides the two into an earning rate and pays each investor from it. GetCommissionPercentage
 * stands apart and reads the rate from stored stake transactions. Failures come back as negative
 * codes, shifted by stage so that the caller can tell where they arose.
 */
#include "ca/algorithm_reward.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <iostream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <boost/multiprecision/cpp_bin_float.hpp>

#include "ca/algorithm_signers.h"
#include "ca/tx_pending_services.h"
#include "ca/tx_ledger_records.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace ca_algorithm
{
namespace
{
using InflationTable = std::array<std::array<double, kInflationRatioIndexes>, kInflationYears>;

// Rates in millionths: the base falls by 0.0085 a year from 0.085, the rate by
// 0.001275 per ratio index above 24; neither below 0.015.
constexpr int64_t kBaseRateMicros = 85000;
constexpr int64_t kBaseRateYearlyStepMicros = 8500;
constexpr int64_t kRateIndexStepMicros = 1275;
constexpr int64_t kFloorRateMicros = 15000;
constexpr uint64_t kLastFlatIndex = 24;

// Rows are years and columns are ratio indexes. Working in whole millionths keeps the repeated
// steps exact; the only rounding is the final division.
InflationTable MakeInflationTable()
{
    InflationTable table{};
    for (int row = 0; row < kInflationYears; ++row)
    {
        // By this formula row 8 gives 17000, while row 9 would give 8500 and is lifted to the
        // floor of 15000.
        const int64_t base = std::max(kBaseRateMicros - kBaseRateYearlyStepMicros * row, kFloorRateMicros);
        for (uint64_t i = 0; i < kInflationRatioIndexes; ++i)
        {
            int64_t micros = base;
            if (i > kLastFlatIndex)
            {
                // The difference is taken only for an index above 24, so the unsigned subtraction
                // cannot wrap; the cast then keeps the product signed, so that a large step falls
                // below the floor and is caught by max. In row 0, index 26 gives 85000 - 2 * 1275
                // = 82450.
                micros = std::max(base - kRateIndexStepMicros * static_cast<int64_t>(i - kLastFlatIndex), kFloorRateMicros);
            }
            // An exact integer over an exact power of ten: the quotient is the double
            // nearest to the decimal rate.
            table[row][i] = static_cast<double>(micros) / 1000000.0;
        }
    }
    return table;
}

// Built once, on the first call; initialisation of a local static is thread-safe and the table is
// const afterwards, so concurrent callers can share it.
const InflationTable& Inflation()
{
    static const InflationTable table = MakeInflationTable();
    return table;
}

// In the stream's default notation the precision counts significant digits, not decimals, and
// trailing zeros are dropped: 0.25 with 2 digits is "0.25", 1.0 is "1".
std::string FormatSignificant(double value, int digits)
{
    std::ostringstream out;
    out.precision(digits);
    out << value;
    return out.str();
}

}  // namespace

int GetInflationRate(uint64_t time, uint64_t ratioIndex, double& rate)
{
    // The index is the percentage less one. It is unsigned, so a percentage of 0 would wrap to a
    // huge index and be refused here instead of reading outside the table.
    if (ratioIndex >= kMaxInvestPercentage)
    {
        ERRORLOG("no inflation rate at the ratio index {}", ratioIndex);
        return -1;
    }
    // `time` is in microseconds. The year is taken in UTC, so the row does not depend on the time
    // zone of the machine.
    time_t seconds = static_cast<time_t>(time / 1000000);
    tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr)
    {
        ERRORLOG("time {} has no calendar year", time);
        return -2;
    }
    const int row = parts.tm_year + 1900 - kInflationFirstYear;
    if (row < 0 || row >= kInflationYears)
    {
        ERRORLOG("no inflation rate for the year {}", parts.tm_year + 1900);
        return -2;
    }
    rate = Inflation()[row][ratioIndex];
    return 0;
}

// `circulation` must not be 0; CalcBonusFromFigures returns -6 before it gets here with one. The
// rounding term is added to the share before the multiplication, and the cast then drops the
// remaining fraction. Results outside the limits are pulled to the nearest limit, not refused.
uint64_t CalcInvestPercentage(uint64_t investment, uint64_t circulation)
{
    double share = static_cast<double>(investment) / static_cast<double>(circulation) + kInvestRatioRounding;
    uint64_t percentage = static_cast<uint64_t>(share * 100);
    if (percentage <= kMinInvestPercentage)
    {
        return kMinInvestPercentage;
    }
    if (percentage > kMaxInvestPercentage - 1)
    {
        return kMaxInvestPercentage;
    }
    return percentage;
}

// The inflation rate divided by the invested share, so a smaller share earns more: in row 0, 25
// percent gives 0.085 / 0.25 = 0.34, and 50 percent gives 0.053125 / 0.5 = 0.10625. `percentage`
// must not be 0, as it is the divisor.
double CalcEarningRate(double inflationRate, uint64_t percentage)
{
    using boost::multiprecision::cpp_bin_float_50;
    // Both operands pass through short decimal text, so the 50-digit division starts from the
    // decimal figures themselves and not from the binary error of the doubles.
    const std::string rateText = FormatSignificant(inflationRate, 8);
    const std::string ratioText = FormatSignificant(static_cast<double>(percentage) / 100, 2);
    cpp_bin_float_50 scaled = cpp_bin_float_50(std::to_string(kEarningRateScale)) *
                              (cpp_bin_float_50(rateText) / cpp_bin_float_50(ratioText));
    std::ostringstream out;
    out.precision(8);
    out << scaled;
    // The integer the 8-digit text begins with; the fraction a smaller value keeps
    // is dropped.
    const std::string text = out.str();
    // Reading stops at the first character that is no digit, normally the decimal point. The
    // scaled value therefore has to print without an exponent: of a text such as "1.5e+09" only
    // the 1 would be kept.
    uint64_t whole = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
        {
            break;
        }
        whole = whole * 10 + static_cast<uint64_t>(c - '0');
    }
    return static_cast<double>(whole) / static_cast<double>(kEarningRateScale);
}

// One day's part of the yearly earnings, rounded down to a whole unit. A null `abnormalRatio`
// means the full reward; otherwise the reward is multiplied by it before the fraction is dropped.
uint64_t CalcInvestorBonus(uint64_t amount, double earningRate, const double* abnormalRatio)
{
    double reward = static_cast<double>(amount) * earningRate / kDaysPerYear;
    if (abnormalRatio != nullptr)
    {
        reward = reward * *abnormalRatio;
    }
    return static_cast<uint64_t>(reward);
}

uint64_t CalcCommission(double rate, uint64_t amount)
{
    return static_cast<uint64_t>(std::floor(0.5 + rate * static_cast<double>(amount)));
}

// Orders by count, highest first. Addresses with equal counts may come out in either order, which
// matters little as the result is only printed.
bool cmp(const std::pair<std::string, uint64_t>& a, const std::pair<std::string, uint64_t>& b)
{
    return a.second > b.second;
}

int CalcBonusFromFigures(uint64_t time, const BonusDayFigures& figures, std::map<std::string, uint64_t>& rewards,
                         bool display)
{
    uint64_t circulation = figures.circulation;
    if (figures.investment == 0)
    {
        ERRORLOG("the investment total of yesterday is 0");
        return -2;
    }
    // Must come before the subtraction: the totals are unsigned, and a burn above the circulation
    // would wrap to an enormous remainder.
    if (figures.burn > circulation)
    {
        ERRORLOG("the burnt total {} of yesterday exceeds the circulation {}", figures.burn, circulation);
        return -3;
    }
    circulation -= figures.burn;
    if (display)
    {
        std::cout << "OldTotalCirculationYesterday: " << figures.circulation << "\n"
                  << "totalBrunYesterday: " << figures.burn << "\n"
                  << "NewTotalCirculationYesterday: " << circulation << "\n"
                  << "totalinvestYesterday: " << figures.investment << "\n";
    }
    if (circulation == 0)
    {
        // Everything burnt: no share of a circulation can be formed.
        ERRORLOG("the circulation of yesterday is 0 once the burnt total is taken off");
        return -6;
    }

    const uint64_t percentage = CalcInvestPercentage(figures.investment, circulation);
    double inflationRate = 0;
    // Column 0 belongs to 1 percent, hence the minus one: 25 percent reads index 24, the last one
    // at the year's full base rate.
    int ret = GetInflationRate(time, percentage - 1, inflationRate);
    if (ret < 0)
    {
        ERRORLOG("GetInflationRate failed, ret:{}", ret);
        // Yields -601 or -602. CalcBonusValue passes this function's codes on unshifted, so they
        // must stay distinct from its own -1 and -5 and from its shifted ranges.
        return ret - 600;
    }
    if (display)
    {
        std::cout << "interest rate: " << inflationRate << "\n";
    }

    const double earningRate = CalcEarningRate(inflationRate, percentage);
    if (display)
    {
        std::cout << "earningRate2 : " << earningRate << "\n";
        std::cout << "old--------------------------------------------------\n";
        for (const auto& [investor, amountAndDuration] : figures.investors)
        {
            uint64_t reward = CalcInvestorBonus(amountAndDuration.first, earningRate, nullptr);
            std::cout << "InvestAddr: 0x" << investor << "\n"
                      << "InvestAmount: " << amountAndDuration.first << "\n"
                      << "reward: " << reward << "\n";
            rewards[investor] = reward;
        }
        if (figures.abnormalRatio != nullptr && *figures.abnormalRatio != 0)
        {
            std::cout << "new--------------------------------------------------\n"
                      << "dividendRate :" << *figures.abnormalRatio << "\n";
            for (const auto& [investor, amountAndDuration] : figures.investors)
            {
                uint64_t reward = CalcInvestorBonus(amountAndDuration.first, earningRate, figures.abnormalRatio);
                std::cout << "InvestAddr: 0x" << investor << "\n"
                          << "InvestAmount: " << amountAndDuration.first << "\n"
                          << "reward: " << reward << "\n";
                rewards[investor] = reward;
            }
        }
    }
    // The limit is applied to the common earning rate, before any abnormal ratio reduces the
    // single rewards.
    if (earningRate > kMaxEarningRate)
    {
        ERRORLOG("the earning rate {} exceeds {}", earningRate, kMaxEarningRate);
        return -4;
    }

    if (figures.abnormalRatio != nullptr && *figures.abnormalRatio == 0)
    {
        return 0;  // signed nothing at all: no bonus
    }
    for (const auto& [investor, amountAndDuration] : figures.investors)
    {
        rewards[investor] = CalcInvestorBonus(amountAndDuration.first, earningRate, figures.abnormalRatio);
    }
    return 0;
}

// Each helper's negative code is shifted by its own hundred (-100 sign counts, -200 investments,
// -300 circulation, -400 total invested, -500 burn), so a -1 from BurnYesterday is returned as
// -501. Whether the address signed is settled first, before the investment and total figures are
// read.
int CalcBonusValue(uint64_t time, const std::string& bonusAddr, std::map<std::string, uint64_t>& rewards,
                   bool display)
{
    std::map<std::string, double> abnormal;
    std::unordered_map<std::string, uint64_t> signCounts;
    int ret = GetAbnormalSignAddrListByPeriod(time, abnormal, signCounts);
    if (ret < 0)
    {
        return ret - 100;
    }
    if (signCounts.empty())
    {
        std::cout << "No one worked the day before ! \n";
        ERRORLOG("No one worked the day before !");
        return -1;
    }
    if (display)
    {
        std::vector<std::pair<std::string, uint64_t>> ordered(signCounts.begin(), signCounts.end());
        std::sort(ordered.begin(), ordered.end(), cmp);
        std::cout << "SignInfo:\n";
        for (const auto& [addr, count] : ordered)
        {
            std::cout << " addr: 0x" << addr << "\n"
                      << "  count: " << count << "\n";
        }
    }

    BonusDayFigures figures;
    auto abnormalIt = abnormal.find(bonusAddr);
    if (abnormalIt != abnormal.end())
    {
        // Points into the local map `abnormal`, which must stay alive and keep this entry until
        // CalcBonusFromFigures has returned. An address in this list needs no entry in
        // `signCounts` to go on.
        figures.abnormalRatio = &abnormalIt->second;
    }
    else if (signCounts.find(bonusAddr) == signCounts.end())
    {
        std::cout << "Node not qualified ! \n";
        ERRORLOG("Node not qualified ! {}", bonusAddr);
        return -5;
    }

    // GetMorningTime's result is multiplied by 1000000 to bring it to microseconds, the unit of
    // `time`.
    const uint64_t dayStart =
        static_cast<uint64_t>(MagicSingleton<TimeUtil>::GetInstance()->GetMorningTime(static_cast<int64_t>(time))) *
        1000000;
    ret = InvestmentsOfTheDay(bonusAddr, time, dayStart, figures.investors);
    if (ret < 0)
    {
        return ret - 200;
    }
    if (display)
    {
        std::cout << "bonusAddr: 0x" << bonusAddr << "\n";
        for (const auto& [investor, amountAndDuration] : figures.investors)
        {
            std::cout << "investor: " << investor << " amount: " << amountAndDuration.first
                      << " duration: " << amountAndDuration.second << "\n";
        }
        std::cout << "\n";
    }

    ret = CirculationYesterday(time, figures.circulation);
    if (ret < 0)
    {
        return ret - 300;
    }
    ret = InvestmentYesterday(time, figures.investment);
    if (ret < 0)
    {
        return ret - 400;
    }
    ret = BurnYesterday(time, figures.burn);
    if (ret < 0)
    {
        return ret - 500;
    }
    return CalcBonusFromFigures(time, figures, rewards, display);
}

// `rate` is written only on success. An empty list of stakes ends in -3, since the loop then never
// finds a stake output.
int GetCommissionPercentage(const std::string& addr, uint64_t height, double& rate)
{
    DBReader reader;
    std::vector<std::string> hashes;
    if (reader.GetStakeAddressUtxo(addr, hashes) != DB_SUCCESS)
    {
        ERRORLOG("GetCommissionPercentage GetStakeAddressUtxo error:{}", -1);
        return -1;
    }

    // The used transaction is the last one read of the reversed list: the first
    // stored stake.
    std::reverse(hashes.begin(), hashes.end());
    bool stakeFound = false;
    CTransaction used;
    for (const auto& hash : hashes)
    {
        // Each pass overwrites `used`, so after the loop it holds the transaction of the last
        // hash. Every listed transaction has to be readable: a single failure gives -2, even if a
        // stake was found before it.
        if (ReadStoredTx(reader, hash, used) != StoredTxRead::kOk)
        {
            ERRORLOG("GetCommissionPercentage GetTransactionByHash error{} ", -2);
            return -2;
        }
        uint64_t value = 0;
        stakeFound = stakeFound || FirstOutputValue(used, global::ca::kVirtualStakeAddr, value);
    }
    if (!stakeFound)
    {
        ERRORLOG("GetCommissionPercentage Get Stake tx error{} ", -3);
        return -3;
    }

    nlohmann::json txInfo;
    if (!ParseTxInfo(used, txInfo))
    {
        ERRORLOG("GetCommissionPercentage Get TxInfo error{} ", -4);
        return -4;
    }
    // A missing "CommissionRate", or one that is not a JSON number, is no error and leaves the
    // default in place.
    double found = kDefaultCommissionRate;
    auto it = txInfo.find("CommissionRate");
    if (it != txInfo.end() && it->is_number())
    {
        found = it->get<double>();
    }

    const double low = height == 0 ? kMinCommissionRateAtGenesis : kMinCommissionRate;
    const double high = height == 0 ? kMaxCommissionRateAtGenesis : kMaxCommissionRate;
    // A rate outside the limits on either side becomes the upper limit; one that is too low is not
    // raised to the lower limit. The limits themselves differ for height 0.
    rate = (found > high || found < low) ? high : found;
    return 0;
}
}  // namespace ca_algorithm
