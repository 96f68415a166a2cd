/*
 * Runs the interactive console: prints a status block, then repeats a numbered menu and hands each
 * choice to the matching operation. RunMenu gets its streams, action and pause from the caller, so
 * the loop itself knows nothing of what a number does; Menu supplies the standard streams and
 * RunItem. Choice 0 ends the process inside RunItem, so Menu returns only when input has ended.
 */
#include "main/menu.h"

#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ca/algorithm_addr_type.h"
#include "ca/ca.h"
#include "ca/console_account.h"
#include "ca/console_advanced_menu.h"
#include "ca/console_contract.h"
#include "ca/console_input.h"
#include "ca/console_tx.h"
#include "ca/tx_qualification.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

namespace
{
// Belongs with the divisor below: eight decimals show a single unit as 0.00000001.
constexpr int kBalanceDecimals = 8;
constexpr double kUnitsPerCoinShown = 100000000.0;
const std::string kStars(81, '*');

const char* const kBanner[] = {
    "  ________   ______   _______                                                ",
    " |        \\ /      \\ |       \\                                               ",
    "  \\$$$$$$$$|  $$$$$$\\| $$$$$$$\\                                              ",
    "     /  $$ | $$  | $$| $$__| $$                                              ",
    "    /  $$  | $$  | $$| $$    $$                                              ",
    "   /  $$___| $$__/ $$| $$$$$$$\\                                              ",
    "  |  $$    \\\\$$    $$| $$  | $$                                              ",
};
constexpr size_t kBannerBlankWidth = 76;

// Display text only. The numbers must agree with the cases in RunItem and with kMenuLastItem,
// which bounds the accepted choices.
const char* const kMenuLabels[] = {
    "1.Transaction",      "2.Stake",          "3.Unstake",         "4.Invest",
    "5.Disinvest",        "6.Get Rewards",    "7.PrintAccountInfo", "8.Deploy contract",
    "9.Call contract",    "10.Account Manager", "0.Exit",
};

// Shared by all callers of PrintBasicInfo: the banner goes once per process, to whichever stream
// comes first.
std::once_flag g_bannerOnce;

void RunItem(int choice)
{
    switch (choice)
    {
        case 1:
            HandleTransaction();
            break;
        case 2:
            HandleStake();
            break;
        case 3:
            HandleUnstake();
            break;
        case 4:
            HandleInvest();
            break;
        case 5:
            HandleDisinvest();
            break;
        case 6:
            HandleBonus();
            break;
        case 7:
            PrintBasicInfo();
            break;
        case 8:
            HandleDeployContract();
            break;
        case 9:
            HandleCallContract();
            break;
        case 10:
            HandleAccountManger();
            break;
        case 0:
            std::cout << "Exiting, bye!" << std::endl;
            // Cleanup has to be called explicitly because _exit runs no destructors or atexit
            // handlers. The goodbye line is already flushed by endl, and the logger flushes each
            // record itself.
            CaCleanup();
            DEBUGLOG("*** Program exits normally *** ");
            _exit(0);
        default:
            break;
    }
}
}  // namespace

void PrintBasicInfo(std::ostream& out)
{
    std::call_once(g_bannerOnce, [&out] {
        for (const char* line : kBanner)
        {
            out << line << std::endl;
        }
        out << std::string(kBannerBlankWidth, ' ') << std::endl;
    });
    const std::string addr = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    uint64_t balance = 0;
    if (GetBalanceByUtxo(addr, balance) != 0)
    {
        // A failed lookup is shown as 0, whatever the call left in the variable; the block top
        // below is treated alike.
        balance = 0;
    }
    uint64_t top = 0;
    DBReader reader;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        top = 0;
    }
    std::vector<std::pair<std::string, bool>> flags;
    ca_algorithm::GetAddrType(addr, flags);

    out << kStars << std::endl;
    out << "Version: " << kNodeVersion << std::endl;
    out << "addr: " << "0x" << addr << std::endl;
    // 150000000 units print as 1.50000000. A double holds whole units exactly up to 2^53, so
    // larger balances may be rounded, in this display only. The fixed format and precision stay
    // set on the stream.
    out << "Balance: " << std::fixed << std::setprecision(kBalanceDecimals)
        << static_cast<double>(balance) / kUnitsPerCoinShown << std::endl;
    out << "Block top: " << top << std::endl;
    for (const auto& [name, value] : flags)
    {
        out << name << ": " << (value ? "yes" : "no") << std::endl;
    }
    out << kStars << std::endl;
}

void PrintBasicInfo()
{
    PrintBasicInfo(std::cout);
}

void RunMenu(std::istream& in, std::ostream& out, const std::function<void(int)>& run,
             const std::function<void()>& pause)
{
    for (;;)
    {
        out << std::endl << std::endl;
        for (const char* label : kMenuLabels)
        {
            out << label << std::endl;
        }
        out << "Please input your choice: " << std::endl;
        const auto word = ReadConsoleWord(in);
        // No word means the input has ended, which leads to the closing message rather than
        // another prompt.
        if (!word)
        {
            break;
        }
        const int choice = ParseMenuChoice(*word, kMenuLastItem);
        // A negative result marks a refused word; the menu is shown again at once, without running
        // anything or pausing.
        if (choice < 0)
        {
            out << "Invalid input." << std::endl;
            continue;
        }
        run(choice);
        // RunItem does not come back from 0, but another run function may; the loop then ends
        // without the end-of-input message.
        if (choice == 0)
        {
            return;
        }
        // Checked before the pause, so that ended input is reported without waiting.
        if (!in.good())
        {
            // The operation met the end of the input.
            break;
        }
        pause();
    }
    INFOLOG("console input ended; the console stops reading");
    out << kConsoleInputEndedLine << std::endl;
}

void Menu()
{
    PrintBasicInfo();
    RunMenu(std::cin, std::cout, RunItem, [] { sleep(kMenuPauseSeconds); });
}

void MenuAdvancedThenMain()
{
    // PrintBasicInfo is overloaded, so the cast selects the form that takes a stream. It is handed
    // over before MenuAdvanced starts, and the ordinary menu follows once that returns.
    SetAdvancedMenuBasicInfo(static_cast<void (*)(std::ostream&)>(PrintBasicInfo));
    MenuAdvanced();
    Menu();
}
