#ifndef ZOR_CA_TX_QUALIFICATION_H
#define ZOR_CA_TX_QUALIFICATION_H

#include <cstdint>
#include <string>

// Whether an address may release a stake, invest in a node, withdraw an investment
// or claim the daily bonus, and whether a node has enough investment to be a bonus
// node; beside them the balance summed from an address's unspent outputs. Each call
// reads committed data through its own DBReader and keeps no state: any thread.
// Amounts in units of 10^-8 coin, times in UTC microseconds. The overloads taking
// `now` judge at that time; the others at the current time.

inline constexpr uint64_t kStakeLockTime = 2592000000000ULL;    // 30 days
inline constexpr uint64_t kInvestLockTime = 86400000000ULL;     // 1 day
inline constexpr uint64_t kMinInvestAmount = 150000000000ULL;   // 1 500 coins
inline constexpr uint64_t kMinInvestAmountAtGenesis = 20000000000ULL;  // 200 coins at top 0
inline constexpr uint64_t kMaxInvestorsPerNode = 999;           // the new investor included
inline constexpr uint64_t kMaxInvestPerNode = 150000000000000ULL;  // 1 500 000 coins, new one included
inline constexpr uint64_t kMinBonusNodeInvest = 150000000000ULL;   // 1 500 coins
inline constexpr uint64_t kMinBonusNodeInvestAtGenesis = 20000000000ULL;  // 200 coins at top 0
inline constexpr uint64_t kBonusWindowOpening = 3600000000ULL;  // 01:00 UTC of the day
inline constexpr uint64_t kBonusWindowLead = 10000000ULL;       // claims up to 10 s ahead of now

// Adds the unspent value of `address` to `balance` (the caller starts it at 0).
//  0 done; -1 empty address; -2 no UTXO list stored; -3 the list unreadable;
//  -4 a value unreadable (what was added so far stays added).
int GetBalanceByUtxo(const std::string& address, uint64_t& balance);

// May `address` release the stake `utxoHash`? On 0 `stakedAmount` is its amount.
//  -1 staking list unreadable; -2 the address has not staked; -3 its stakes
//  unreadable; -4 the UTXO is not one of them; -5 staked less than 30 days ago;
//  -6 stake transaction missing; -7 it does not parse; -8 it locks nothing.
int IsQualifiedToUnstake(const std::string& address, const std::string& utxoHash, uint64_t& stakedAmount);
int IsQualifiedToUnstake(const std::string& address, const std::string& utxoHash, uint64_t& stakedAmount,
                         uint64_t now);

// May `investor` invest `amount` in `node`?
//  -1 it has invested before (in any node); -2 chain top unreadable or the amount
//  below the minimum; -3 the node has no stake age; -4 its investors unreadable;
//  -5 it has 999 investors; -6 an investor's UTXOs unreadable; -7 an invest
//  transaction missing; -8 one does not parse; -9 the node's total would exceed
//  1 500 000 coins; -10 the investor's own investments unreadable (a store failure
//  never counts as "not invested yet").
int CheckInvestQualification(const std::string& investor, const std::string& node, uint64_t amount);

// May `investor` withdraw the investment `utxoHash` from `node`? On 0
// `investedAmount` is its amount.
//  -1 its nodes unreadable; -2 it has not invested in `node`; -3 its UTXOs there
//  unreadable; -4 the UTXO is not one of them; -5 invested less than a day ago;
//  -6 invest transaction missing; -7 it does not parse; -8 it does not name `node`;
//  -9 it locks nothing.
int IsQualifiedToDisinvest(const std::string& investor, const std::string& node, const std::string& utxoHash,
                           uint64_t& investedAmount);
int IsQualifiedToDisinvest(const std::string& investor, const std::string& node, const std::string& utxoHash,
                           uint64_t& investedAmount, uint64_t now);

// May `address` claim the bonus with a claim dated `txTime`? The claim must not be
// dated more than 10 s ahead of now and, with `checkClaimTimeWindow`, not before
// 01:00 UTC of the current day.
//  -1 outside the window (flag set); -2 too far ahead (flag clear); -3 the day's
//  claims unreadable; -4 a listed claim missing (queued for fetching); -5 one does
//  not parse; -6 the address has claimed in that day period; -7 not a verify node.
int CheckBonusQualification(const std::string& address, uint64_t txTime, bool checkClaimTimeWindow);
int CheckBonusQualification(const std::string& address, uint64_t txTime, bool checkClaimTimeWindow, uint64_t now);

// Has the node `address` enough investment to be a bonus node?
//  0 yes; -1 chain top unreadable; -99 not enough, or the total unreadable.
int VerifyBonusAddr(const std::string& address);

// Was the transaction `utxoHash` made at least 30 days (1 day) before `now`? A
// transaction dated after `now` is not. When it cannot be read the 30-day test
// answers false and the 1-day test true (the disinvest rule then fails at its own
// read).
bool IsMoreThan30DaysForUnstake(const std::string& utxoHash);
bool IsMoreThan30DaysForUnstake(const std::string& utxoHash, uint64_t now);
bool IsMoreThan1DayForDivest(const std::string& utxoHash);
bool IsMoreThan1DayForDivest(const std::string& utxoHash, uint64_t now);

#endif
