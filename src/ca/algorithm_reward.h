#ifndef ZOR_CA_ALGORITHM_REWARD_H
#define ZOR_CA_ALGORITHM_REWARD_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// The daily bonus of the chain: inflation by year and invested share, each
// investor's bonus for one bonus (node) address and one day, and the commission
// rate the node keeps. Amounts in units of 10^-8 coin, times in UTC microseconds.
// Stateless; any thread (the display printout goes to standard output).
namespace ca_algorithm
{
// Years covered by the inflation table: one row per year from the first.
inline constexpr int kInflationFirstYear = 2023;
inline constexpr int kInflationYears = 20;
inline constexpr uint64_t kInflationRatioIndexes = 100;

// Investment-ratio bounds (percent), the earning-rate scale and its ceiling.
inline constexpr uint64_t kMinInvestPercentage = 25;
inline constexpr uint64_t kMaxInvestPercentage = 90;
inline constexpr double kInvestRatioRounding = 0.005;
inline constexpr uint64_t kEarningRateScale = 100000000;
inline constexpr double kMaxEarningRate = 0.34;
inline constexpr double kDaysPerYear = 365;

// Commission: the rate of a stake without a readable "CommissionRate", and the
// accepted range at height 0 and at any other height.
inline constexpr double kDefaultCommissionRate = 0.2;
inline constexpr double kMinCommissionRateAtGenesis = 0.05;
inline constexpr double kMaxCommissionRateAtGenesis = 0.2;
inline constexpr double kMinCommissionRate = 0.01;
inline constexpr double kMaxCommissionRate = 0.5;

// The inflation entry of the UTC year of `time` at `ratioIndex` into `rate`.
//  0 done; -1 ratioIndex 90 or more; -2 a year outside the table (nothing read).
int GetInflationRate(uint64_t time, uint64_t ratioIndex, double& rate);

// The investment percentage P (25 to 90) of the invested total I in the circulation
// C: the integer part of 100 * (I / C + 0.005), 25 and below raised to 25, above 89
// set to 90. C must not be 0.
uint64_t CalcInvestPercentage(uint64_t investment, uint64_t circulation);

// The earning rate E of an inflation rate at percentage P, computed in 50-digit
// binary floating point from the 8- and 2-digit texts of the two numbers and cut to
// 8 significant digits (so 0.015 at P 90 gives 0.01666666).
double CalcEarningRate(double inflationRate, uint64_t percentage);

// One investor's bonus of a day: amount * E / 365, times the signer ratio when the
// bonus address signed too little (ratio given), truncated toward zero.
uint64_t CalcInvestorBonus(uint64_t amount, double earningRate, const double* abnormalRatio);

// Every investor's bonus for `bonusAddr` on the day of `time` into `rewards`;
// `display` prints the figures (console menu only).
//   0 done; -1 nobody signed the day before; -2 the day's investment total is 0;
//  -3 its burnt total exceeds the circulation; -4 the earning rate exceeds 0.34;
//  -5 the bonus address did not sign the day before; -6 nothing is left of the
//  circulation once the burnt total is taken off; -101, -102 signer statistics
//  unreadable; c - 200 the node's investors unreadable; c - 300, c - 400, c - 500
//  the circulation, investment or burn total unreadable; c - 600 no inflation entry.
int CalcBonusValue(uint64_t time, const std::string& bonusAddr, std::map<std::string, uint64_t>& rewards,
                   bool display);

// Yesterday's figures of one bonus address that the bonus is computed from.
struct BonusDayFigures
{
    const double* abnormalRatio = nullptr;  // set when the node signed too little
    std::map<std::string, std::pair<uint64_t, uint64_t>> investors;  // address -> (amount, duration)
    uint64_t circulation = 0;
    uint64_t investment = 0;
    uint64_t burn = 0;
};

// The part of CalcBonusValue after the figures are read: codes -2, -3, -4, -6 and
// c - 600 as there.
int CalcBonusFromFigures(uint64_t time, const BonusDayFigures& figures, std::map<std::string, uint64_t>& rewards,
                         bool display);

// The commission rate of the staked address `addr` at `height` into `rate`.
//  0 done; -1 its stake list unreadable; -2 a stake transaction unreadable; -3 none
//  of them locks a stake; -4 the used one has no TxInfo. A rate outside the range
//  of the height is replaced by the range's upper bound.
int GetCommissionPercentage(const std::string& addr, uint64_t height, double& rate);

// The commission a bonus address keeps of an investor's bonus `amount` at `rate`:
// floor(0.5 + rate * amount) in double precision.
uint64_t CalcCommission(double rate, uint64_t amount);

// Orders signers by descending signature count.
bool cmp(const std::pair<std::string, uint64_t>& a, const std::pair<std::string, uint64_t>& b);
}  // namespace ca_algorithm

#endif
