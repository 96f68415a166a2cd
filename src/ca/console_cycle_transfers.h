#ifndef ZOR_CA_CONSOLE_CYCLE_TRANSFERS_H
#define ZOR_CA_CONSOLE_CYCLE_TRANSFERS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ca/console_tx_generator.h"

// The endless cycling transfer generator of the test console: one small transfer at a
// time from each of the node's accounts to the next, round the list, until the
// console asks it to stop. It runs on a thread of its own; the console thread shares
// only the two flags below with it.

// True while a generator runs; the console starts none while it is set.
extern std::atomic<bool> bIsCreateTx;
// Set by the console to ask the running generator to stop at its next turn.
extern std::atomic<bool> bStopTx;

// What the generator reaches; Default() is the node's own. A test replaces it.
struct CycleTransferServices
{
    // top, build (TxHelper::CreateTxTransaction) and handOn (WrapAndHandOn, not
    // monitored): the hand-over answers kHandOnNoUtxoHeight when the message cannot
    // be completed.
    TransferServices transfer;
    // AccountManager::IsExist.
    std::function<bool(const std::string&)> isOwnAccount;
    // One draw of rand().
    std::function<int()> draw;
    std::function<void(int64_t micros)> sleepMicros;

    static CycleTransferServices Default();
};

// The line drawn before and after each transfer's report.
inline constexpr size_t kCycleTransferRuleWidth = 71;
// A turn that sent nothing (bad sender, zero amount, unreadable top, builder
// failure) still waits at least this long, so that a generator whose every turn
// fails neither spins a core nor floods the log.
inline constexpr int64_t kMinFailedTurnPauseMicros = 100000;
// ThreadStart's pause after each sent transfer.
inline constexpr int kThreadStartPauseMicros = 8;

// The amount text of one turn from its two draws: (whole % 10) + (fraction % 100) /
// 100, six decimals ("3.450000").
std::string CycleTransferAmountText(int wholeDraw, int fractionDraw);

// Runs the generator over `accounts` with `pause` microseconds after each sent
// transfer, reporting to `out`. Returns when bStopTx is seen at the start of a turn
// or when a transfer's message cannot be completed; bIsCreateTx is cleared then.
// With fewer than 2 accounts it only says so and leaves bIsCreateTx as it was.
void TestCreateTx(const std::vector<std::string>& accounts, const int& pause, std::ostream& out,
                  const CycleTransferServices& services);
// The same on std::cout with the node's services.
void TestCreateTx(const std::vector<std::string>& accounts, const int& pause);

// Starts TestCreateTx on a detached thread with all of the node's accounts and a
// pause of kThreadStartPauseMicros; clears bStopTx first. Starts nothing while a
// generator runs or when the thread cannot be started (logged).
void ThreadStart();

#endif
