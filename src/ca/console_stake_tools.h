#ifndef ZOR_CA_CONSOLE_STAKE_TOOLS_H
#define ZOR_CA_CONSOLE_STAKE_TOOLS_H

#include <cstdint>
#include <ostream>
#include <string>

#include "proto/transaction.pb.h"

// Test-console tools that stake and invest from the node's own accounts, report the
// bonus paid out in a range of blocks and switch the log. They spend the node's
// coins and are reached only from the console. Each builder hands its transaction
// on as an ordinary one is (WrapAndHandOn).

// Amount of one stake of the stake generator, in units.
inline constexpr uint64_t kGeneratorStakeAmount = 1000000000;
inline constexpr double kGeneratorStakeCommission = 0.2;
// The longest investment amount text read.
inline constexpr size_t kMaxInvestAmountText = 32;

// An amount text in coins to units by the decimal-text rule (+ 5e-9, × 1e8,
// truncated), so "0.29" is 29000000. false (units unchanged) for a text that is not
// digits with at most one "." between digits, is longer than kMaxInvestAmountText,
// or whose units are not below 2^63.
bool InvestAmountTextToUnits(const std::string& text, uint64_t& units);

// One stake of kGeneratorStakeAmount from `from`; on its own thread.
void TestCreateStake_2(const std::string& from);
// One investment of `amount` (coin text) from `from` in `to`, with console summary.
void TestCreateInvestment(const std::string& from, const std::string& to, const std::string& amount);
// The same without console summary, on the caller's thread.
void TestHandleInvestMoreToOne(std::string from, std::string to, std::string amount);

// Stakes from every account but the default one, one thread each.
void CreateMultiThreadAutomaticStakeTransaction();
// Asks an amount and a target; invests from every account but the default one,
// one thread each, one second apart.
void AutoInvestment();
// The default account invests 500000 coins in itself.
void TestsHandleInvest();

// The bonus lines of one block transaction for the report on `addr`: nothing for a
// transaction that is not a bonus (txType 99) or whose data does not parse (logged);
// else one "reward addr:" line per paid address other than `addr` and
// "VirtualBurnGas", summed over that transaction alone, and, for a non-zero bonus,
// the self-node line with the bonus less those payouts.
void WriteBonusLines(const CTransaction& tx, const std::string& addr, std::ostream& out);
// The console dialogue of the bonus report over a height range.
void GetRewardAmount();

// Re-initialises the logger from the "log" settings at level debug.
void OpenLog();
// Shuts the logger down; deletes nothing.
void CloseLog();
// Signs and verifies a fixed text with the default account.
void TestSign();

#endif
