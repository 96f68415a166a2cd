#ifndef ZOR_CA_BLOCK_ECONOMIC_TOTALS_H
#define ZOR_CA_BLOCK_ECONOMIC_TOTALS_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

class CTransaction;

// Yesterday's economic totals, read by the bonus rules and the rates endpoint: each
// total as it stood at the end of the day before the day of a given time, computed
// from the running totals and the per-day records of the chain store.
//
// Times are UTC microseconds; amounts are units of 1e-8 coin. Each call reads
// through a store transaction of its own that it drops uncommitted. Any thread may
// call any of them at once; the three total reads serialise their own callers while
// they read the running total and the day's record. On failure the out value may
// hold a partly computed total: callers treat every negative code as "no value".

// The one-off raise of the total circulation made when the block at kM2RaiseHeight is
// saved; its block time is kept as the M2 flag time.
inline constexpr int64_t kM2RaiseHeight = 30000;
inline constexpr uint64_t kM2RaiseAmount = 3272533700000000ULL;

// The value of the transaction's first output to "VirtualInvest" (the amount an
// invest transaction carries); 0 when there is none. Pure.
uint64_t FirstVirtualInvestValue(const CTransaction& tx);

// The circulation at the end of the day before time's day: the running total, less
// the raise when time lies before the flag time, less the bonus amounts claimed on
// time's day.
//    0  total set
// -101  the running total could not be read (absent included)
// -102  the flag time could not be read (other than absent)
// -103  the day's claim list could not be read (other than absent)
// -104  a listed claim transaction could not be read
// -105  a listed claim transaction does not parse
// -106  the total is smaller than the raise it should be lowered by
// -107  a listed claim's data holds no readable TxInfo "BonusAmount"
// -108  the day's claims exceed the total
// -109  the day's claims overflow their sum
int GetTotalCirculationYesterday(const uint64_t& time, uint64_t& total);

// The amount invested at the end of the day before time's day: the running total
// (absent counts as 0) less the "VirtualInvest" outputs of time's day's investments.
//    0  total set
// -301  the running total could not be read (other than absent)
// -302  the day's investment list could not be read (other than absent)
// -303  a listed investment could not be read
// -304  a listed investment does not parse
// -305  the day's investments exceed the total
// -306  the day's investments overflow their sum
int GetTotalInvestmentYesterday(const uint64_t& time, uint64_t& total);

// The amount burned by the end of the day before time's day: the running total less
// the day's burned amount (absent counts as 0). Logs "burnAmountDay:{}, Totalburn:{}".
//    0  total set
// -201  the running total could not be read (absent included)
// -202  the day's amount could not be read (other than absent)
// -203  the day's amount is larger than the total (nothing subtracted)
int GetTotalBurnYesterday(const uint64_t& time, uint64_t& total);

// Investor address -> (amount, duration). Only the amount is filled; the duration
// stays 0.
using InvestmentAmounts = std::map<std::string, std::pair<uint64_t, uint64_t>>;

// The investments in the node bonusAddr that count for the bonus of time's day:
// each investor's one investment, when it was made more than 24 hours before time
// and not on the day itself (dayStart, the day's 00:00:00 UTC in microseconds, to
// 23:59:59 of time's day). A zero amount is left out.
//  0  result filled (at least one investor counts)
// -1  the node's investor list could not be read
// -2  an investor's investment list at the node could not be read
// -3  an investor holds no or more than one investment at the node
// -4  an investment could not be read      -5  an investment does not parse
// -6  an investment is not before time     -7  no investor counts
int GetInvestmentAmountAndDuration(const std::string& bonusAddr, const uint64_t& time, const uint64_t& dayStart,
                                   InvestmentAmounts& result);

#endif
