/*
 * Two operator tools that reach the node only through the service struct they are given. The
 * delegation tool alternates prompts and checks, and spends nothing until the count, target,
 * amount and stake list have all been accepted; then it walks the accounts once. The listing tool
 * filters the node map by the same qualification check and writes the survivors to a file. The
 * short forms bind both to the standard streams and the default services, and drop the result
 * code.
 */
#include "ca/console_delegate_tools.h"

#include <fstream>
#include <iostream>
#include <set>

#include "ca/console_input.h"
#include "ca/console_stake_tools.h"
#include "ca/tx_verify_node.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
constexpr size_t kRuleWidth = 108;
}  // namespace

DelegateToolServices DelegateToolServices::Default()
{
    DelegateToolServices services;
    services.accounts = [](std::vector<std::string>& list) {
        MagicSingleton<AccountManager>::GetInstance()->GetAccountList(list);
    };
    services.stakeAddresses = [](std::vector<std::string>& list) {
        DBReader reader;
        return reader.GetStakeAddress(list);
    };
    services.qualification = CheckVerifyNodeQualification;
    services.invest = [](const std::string& from, const std::string& to, const std::string& amount) {
        TestHandleInvestMoreToOne(from, to, amount);
    };
    services.nodes = [] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false); };
    return services;
}

int TestManToOneDelegate(std::istream& in, std::ostream& out, const DelegateToolServices& services)
{
    out << "plase inter delegate num: ";
    const auto countWord = ReadConsoleWord(in);
    if (!countWord)
    {
        return kDelegateInputEnded;
    }
    // The parser accepts a leading '-', so "-3" gets this far and needs the sign test. Without it
    // the casts to uint64_t below would turn -3 into a huge count.
    const auto count = ParseConsoleInteger(*countWord);
    if (!count || *count < 0)
    {
        ERRORLOG("delegate num unreadable");
        out << "Input delegate num error!" << std::endl;
        return kDelegateBadCount;
    }
    std::vector<std::string> accounts;
    services.accounts(accounts);
    // Compared before any account is skipped, so n is an upper bound: with 5 accounts, a count of
    // 5 and one qualified account, 4 investments are made and the result is still 0. A count of 0
    // passes too; the other prompts follow and the walk stops at once.
    if (accounts.size() < static_cast<uint64_t>(*count))
    {
        out << "error: Account num < " << *count << std::endl;
        return kDelegateTooFewAccounts;
    }

    out << "Please enter the addr you want to delegate to:" << std::endl;
    const auto targetWord = ReadConsoleWord(in);
    if (!targetWord)
    {
        return kDelegateInputEnded;
    }
    const std::string target = remove0xPrefix(*targetWord);
    if (!isValidAddress(target))
    {
        ERRORLOG("Input addr error!");
        out << "Input addr error!" << std::endl;
        return kDelegateBadAddress;
    }

    out << "Please enter the amount to delegate:" << std::endl;
    const auto amount = ReadConsoleWord(in);
    if (!amount)
    {
        return kDelegateInputEnded;
    }
    // The units serve only to judge the text; the investment is handed the text as typed.
    uint64_t units = 0;
    if (!InvestAmountTextToUnits(*amount, units))
    {
        ERRORLOG("Input invest fee error!");
        out << "Input delegate fee error!" << std::endl;
        return kDelegateBadAmount;
    }

    std::vector<std::string> stakeList;
    const DBStatus status = services.stakeAddresses(stakeList);
    // DB_NOT_FOUND goes on like success: with an empty list no account is skipped as qualified.
    // Other failures stop here, before any coins are spent.
    if (status != DBStatus::DB_SUCCESS && status != DBStatus::DB_NOT_FOUND)
    {
        ERRORLOG("GetStakeAddress error {}", static_cast<int>(status));
        out << "GetStakeAddress error" << std::endl;
        return kDelegateNoStakeList;
    }
    // Only the node's own accounts are asked about: a staker that is not one of them
    // is never walked.
    const std::set<std::string> stakers(stakeList.begin(), stakeList.end());

    uint64_t made = 0;
    uint64_t qualifiedSkipped = 0;
    for (const auto& address : accounts)
    {
        // Tested before the account is looked at, so the printed number covers only the accounts
        // walked. With a count of 2 and accounts A (qualified), B, C, D, A is skipped, B and C
        // invest, D is never examined and "testNum: 1" is printed.
        if (made >= static_cast<uint64_t>(*count))
        {
            break;
        }
        if (!isValidAddress(address))
        {
            ERRORLOG("fromAddr addr error!");
            out << "fromAddr addr error! : " << addHexPrefix(address) << std::endl;
            continue;
        }
        // The qualification is asked only for stakers; a staker that does not qualify invests like
        // the others.
        if (stakers.count(address) != 0 && services.qualification(address) == 0)
        {
            ++qualifiedSkipped;
            continue;
        }
        // The service returns nothing, so each call uses up one of the n, whatever its outcome.
        services.invest(address, target, *amount);
        ++made;
    }
    out << "testNum: " << qualifiedSkipped << std::endl;
    return 0;
}

void TestManToOneDelegate()
{
    TestManToOneDelegate(std::cin, std::cout, DelegateToolServices::Default());
}

int PrintVerifyNode(const std::string& path, std::ostream& out, const DelegateToolServices& services)
{
    // Gathered before the file is opened, so an earlier file keeps its content until all nodes
    // have been judged.
    std::vector<std::string> kept;
    for (const auto& node : services.nodes())
    {
        if (services.qualification(node.address) == 0)
        {
            kept.push_back(node.address);
        }
    }
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file)
    {
        ERRORLOG("{} not opened", path);
        out << "Open file failed!" << std::endl;
        return kVerifyNodeFileFailed;
    }
    const std::string rule(kRuleWidth, '-');
    file << rule << std::endl;
    for (const auto& address : kept)
    {
        file << "  addr(" << addHexPrefix(address) << ")" << std::endl;
    }
    file << rule << std::endl;
    file << "PeerNode size is: " << kept.size() << std::endl;
    return 0;
}

void PrintVerifyNode()
{
    PrintVerifyNode(kVerifyNodeFile, std::cout, DelegateToolServices::Default());
}
