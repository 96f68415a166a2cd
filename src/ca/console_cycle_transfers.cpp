/*
 * Sends small transfers round a list of accounts, one per turn, until the stop flag is seen or a
 * message cannot be completed. ThreadStart clears the stop flag and launches a detached thread;
 * its loop draws an amount, picks sender and recipient, and has RunTurn build the transaction and
 * hand it on. The turn's outcome decides whether the loop ends and how long it pauses. The running
 * flag is cleared however the loop is left, which lets the console start another generator.
 */
#include "ca/console_cycle_transfers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <thread>

#include "db/db_api.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

std::atomic<bool> bIsCreateTx{false};
std::atomic<bool> bStopTx{false};

namespace
{
constexpr int kWholeDraws = 10;
constexpr int kFractionDraws = 100;
constexpr double kUnitsPerCoin = 100000000.0;
// Half of one unit: 5e-9 times 100000000 is 0.5, so the truncating cast in RunTurn rounds to the
// nearest unit and a decimal held slightly low as a double does not lose one.
constexpr double kDecimalTextRound = 5e-9;

enum class Turn
{
    Sent,    // handed over (whatever the hand-over answered)
    Failed,  // nothing sent; the generator goes on
    End,     // the message could not be completed; the generator ends
};

Turn RunTurn(const std::string& from, const std::string& to, const std::string& amountText, std::ostream& out,
             const CycleTransferServices& services)
{
    if (from.empty())
    {
        DEBUGLOG("Illegal account. from addr is null !");
        return Turn::Failed;
    }
    if (!services.isOwnAccount(from))
    {
        DEBUGLOG("Illegal account.");
        return Turn::Failed;
    }
    const std::string rule(kCycleTransferRuleWidth, '=');
    out << "\n\n\n" << rule << std::endl;

    // The amount is read back from the text that is also reported, so the console shows the figure
    // the units were made from.
    const double value = std::strtod(amountText.c_str(), nullptr);
    const auto units = static_cast<uint64_t>((value + kDecimalTextRound) * kUnitsPerCoin);
    // Reached when both draws reduce to zero, for example 20 and 300: 20 % 10 and 300 % 100 are 0.
    if (units == 0)
    {
        out << "aomunt = 0" << std::endl;
        DEBUGLOG("aomunt = 0");
        return Turn::Failed;
    }
    uint64_t top = 0;
    if (services.transfer.top(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return Turn::Failed;
    }
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    Vrf information;
    // The build gets the height after the top, while the hand-over below gets the top itself; both
    // come from the single read above.
    if (services.transfer.build(from, to, static_cast<int64_t>(units), top + 1, tx, type, information) != 0)
    {
        ERRORLOG("CreateTxTransaction error!!");
        return Turn::Failed;
    }
    // The hand-over logs "GetTxUtxoHeight fail!!!" itself when it cannot fill the
    // message.
    const int ret = services.transfer.handOn(tx, top, type, information);
    if (ret == kHandOnNoUtxoHeight)
    {
        return Turn::End;
    }
    DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, tx.hash());
    out << "=====Transaction initiator:" << from << "\n"
        << "=====Transaction recipient:" << to << "\n"
        << "=====Transaction amount:" << amountText << "\n"
        << rule << "\n\n\n"
        << std::endl;
    return Turn::Sent;
}
}  // namespace

CycleTransferServices CycleTransferServices::Default()
{
    CycleTransferServices s;
    s.transfer = TransferServices::Default();
    // Only the hand-over is replaced; the other transfer services stay the node's defaults.
    s.transfer.handOn = [](const CTransaction& tx, uint64_t top, TxHelper::vrfAgentType type, const Vrf& information) {
        return WrapAndHandOn(tx, top, type, information, false);
    };
    s.isOwnAccount = [](const std::string& addr) {
        return MagicSingleton<AccountManager>::GetInstance()->IsExist(addr);
    };
    s.draw = [] { return std::rand(); };
    s.sleepMicros = [](int64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); };
    return s;
}

std::string CycleTransferAmountText(int wholeDraw, int fractionDraw)
{
    // Draws of 13 and 245 give 3 + 0.45, written "3.450000". Draws that are not negative, as from
    // rand(), keep the amount between 0.00 and 9.99.
    const double amount = (wholeDraw % kWholeDraws) + (fractionDraw % kFractionDraws) / 100.0;
    return std::to_string(amount);
}

void TestCreateTx(const std::vector<std::string>& accounts, const int& pause, std::ostream& out,
                  const CycleTransferServices& services)
{
    if (accounts.size() < 2)
    {
        out << "Insufficient number of accounts" << std::endl;
        return;
    }
    bIsCreateTx = true;
    struct ClearOnExit
    {
        // Runs on every return and also when an exception leaves the function; a flag left set
        // would make ThreadStart refuse each later start.
        ~ClearOnExit() { bIsCreateTx = false; }
    } clearOnExit;

    const size_t last = accounts.size() - 1;
    for (size_t i = 0;; ++i)
    {
        // Looked at once per turn, so a stop request never cuts a transfer short and may wait out
        // the current pause.
        if (bStopTx.load())
        {
            out << "Close the deal!" << std::endl;
            return;
        }
        // Two separate statements fix which draw is the whole part; as call arguments their order
        // would be unspecified.
        const int whole = services.draw();
        const int fraction = services.draw();
        const std::string amountText = CycleTransferAmountText(whole, fraction);
        std::string from;
        std::string to;
        // With accounts A, B, C the turns run A to B, B to C, C to A, then B to C, C to A, so A to
        // B occurs only in the first pass.
        if (i < last)
        {
            from = accounts[i];
            to = accounts[i + 1];
        }
        else
        {
            // After the wrap the index moves on as usual: later passes start at 1.
            from = accounts[last];
            to = accounts[0];
            i = 0;
        }
        // Stays Failed when RunTurn throws, so the loop carries on after the longer pause.
        Turn turn = Turn::Failed;
        try
        {
            turn = RunTurn(from, to, amountText, out, services);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("transfer {} -> {} failed: {}", from, to, e.what());
        }
        if (turn == Turn::End)
        {
            return;
        }
        // With a pause of 8, a sent transfer waits 8 microseconds and a failed turn 100000. The
        // template argument is spelled out because the two operands differ in type.
        services.sleepMicros(turn == Turn::Sent ? pause : std::max<int64_t>(pause, kMinFailedTurnPauseMicros));
    }
}

void TestCreateTx(const std::vector<std::string>& accounts, const int& pause)
{
    TestCreateTx(accounts, pause, std::cout, CycleTransferServices::Default());
}

void ThreadStart()
{
    if (bIsCreateTx.load())
    {
        DEBUGLOG("a transfer generator runs already");
        return;
    }
    std::vector<std::string> accounts;
    MagicSingleton<AccountManager>::GetInstance()->GetAccountList(accounts);
    // Cleared before the thread exists; clearing it inside the thread could wipe out a stop asked
    // for in the meantime.
    bStopTx = false;
    try
    {
        // The list is moved into the closure because the detached thread outlives this call.
        std::thread([accounts = std::move(accounts)] {
            static const int pause = kThreadStartPauseMicros;
            // An exception leaving a thread's function would terminate the process, so it is
            // caught inside; the outer handler sees only a failure to start.
            try
            {
                TestCreateTx(accounts, pause);
            }
            catch (const std::exception& e)
            {
                ERRORLOG("transfer generator ended: {}", e.what());
            }
        }).detach();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("transfer generator thread not started: {}", e.what());
    }
}
