/*
 * Deploys the default contract code from one account or, with a pause after each, from all of
 * them. The one-account function runs a fixed chain (address check, height, code, contract
 * address, build, hand-over) in which each step needs the one before, and the first failure
 * returns its own code. The generator calls it once per account and keeps nothing between calls,
 * so height and code are fetched anew each time.
 */
#include "ca/console_deploy_generator.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "ca/console_input.h"
#include "ca/contract_tx_request.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
// The pause as typed: digits only, no sign, within the bound.
bool ParsePauseSeconds(const std::string& word, uint64_t& seconds)
{
    // Stricter than ParseConsoleInteger, which would take "-0" as 0. Leading zeros pass, so "007"
    // is 7.
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return false;
    }
    // Refuses more than 18 digits, so the comparison works on a value that has not overflowed.
    // "86400" is accepted and "86401" refused; `seconds` is untouched on refusal.
    const auto value = ParseConsoleInteger(word);
    if (!value || *value < 0 || static_cast<uint64_t>(*value) > kMaxDeployPauseSeconds)
    {
        return false;
    }
    seconds = static_cast<uint64_t>(*value);
    return true;
}
}  // namespace

DeployGeneratorServices DeployGeneratorServices::Default()
{
    DeployGeneratorServices s;
    s.contract = ConsoleContractServices::Default();
    // The leading :: is needed: inside this member function the bare name would find the struct's
    // own field of that name, not the global function.
    s.isValidAddress = [](const std::string& addr) { return ::isValidAddress(addr); };
    s.readCode = [](std::string& code, std::ostream& out) {
        // The default file is never asked for again, so no input is read.
        std::istringstream none;
        return readContractFile("0", code, kDefaultContractFile, none, out);
    };
    s.accounts = [] {
        std::vector<std::string> list;
        MagicSingleton<AccountManager>::GetInstance()->GetAccountList(list);
        return list;
    };
    s.sleepSeconds = [](uint64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
    return s;
}

int HandleMultiDeployContract(const std::string& deployer, std::ostream& out, const DeployGeneratorServices& services)
{
    if (!services.isValidAddress(deployer))
    {
        out << "Input addr error!" << std::endl;
        return kMultiDeployBadAddress;
    }
    uint64_t top = 0;
    if (const int ret = services.contract.discoverHeight(top); ret != 0)
    {
        ERRORLOG("discoverTransactionHeight error {}", ret);
        return kMultiDeployNoHeight;
    }
    std::string code;
    // An empty code counts as a failure even when the read reports success.
    if (services.readCode(code, out) != 0 || code.empty())
    {
        return kMultiDeployNoCode;
    }
    const auto contractAddress = services.contract.latestContractAddress(deployer);
    if (!contractAddress)
    {
        return kMultiDeployNoContractAddress;
    }
    CTransaction tx;
    std::vector<std::string> touched;
    // Stays Default unless the builder changes it, and this value decides below whether anything
    // is handed over.
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    Vrf vrf;
    // The transaction is built for the height after the discovered one, while the request below
    // carries the discovered height itself: with top = 100 the builder gets 101 and the request
    // 100.
    const int built = services.contract.createDeploy(top + 1, tx, touched, type, vrf, code, deployer,
                                                     *contractAddress, "", false, false);
    if (built != 0)
    {
        ERRORLOG("Failed to create DeployContract transaction! The error code is:{}", built);
        return kMultiDeployNotBuilt;
    }
    // Remains 0 for agent types other than Vrf: the transaction is built, nothing is shipped, and
    // the printed result is 0.
    int ret = 0;
    if (type == TxHelper::vrfAgentType::Vrf)
    {
        ret = services.contract.ship(
            std::make_shared<ContractTxMsgReq>(MakeContractTxMsgReq(tx.SerializeAsString(), top, touched, &vrf)), tx);
    }
    DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, tx.hash());
    out << "Transaction result : " << ret << std::endl;
    return ret;
}

void HandleMultiDeployContract(const std::string& deployer)
{
    HandleMultiDeployContract(deployer, std::cout, DeployGeneratorServices::Default());
}

int CreateAutomaticDeployContract(std::istream& in, std::ostream& out, const DeployGeneratorServices& services)
{
    // The list is taken before the prompt, so it is the set of accounts at that moment that gets
    // deployed from.
    std::vector<std::string> accounts = services.accounts();
    std::sort(accounts.begin(), accounts.end());
    out << "please input time seconds >:" << std::endl;
    const auto word = ReadConsoleWord(in);
    uint64_t seconds = 0;
    if (!word || !ParsePauseSeconds(*word, seconds))
    {
        out << "Invalid time: nothing deployed" << std::endl;
        return kDeployGeneratorBadPause;
    }
    for (const auto& account : accounts)
    {
        // The result is ignored on purpose of the walk: a failing account does not stop the ones
        // after it. The pause follows failures and the last account too, so 3 accounts with a
        // pause of 10 sleep 30 seconds in all.
        HandleMultiDeployContract(account, out, services);
        services.sleepSeconds(seconds);
    }
    return 0;
}

void CreateAutomaticDeployContract()
{
    CreateAutomaticDeployContract(std::cin, std::cout, DeployGeneratorServices::Default());
}
