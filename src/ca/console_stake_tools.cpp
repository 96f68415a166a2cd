/*
 * Console tools that create stake and investment transactions from the node's own accounts, report
 * bonus payouts from stored blocks, switch the log and try out signing. Both kinds of transaction
 * follow one path: find the current height, build for the height after it, then pass the result to
 * WrapAndHandOn. The bulk tools take the accounts other than the default one and give each its own
 * detached thread, so they can return while work is still running. The bonus report reads blocks
 * height by height and passes their transactions to WriteBonusLines.
 */
#include "ca/console_stake_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/ca.h"
#include "ca/console_tx_generator.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "common/config.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace
{
// One coin is 100,000,000 units; typed amounts are in coins, transactions in units.
constexpr double kUnitsPerCoin = 100000000.0;
// Half a unit expressed in coins (5e-9 * 1e8 = 0.5). Added before the scaling, it makes the
// truncating cast round to the nearest unit.
constexpr double kDecimalTextRound = 5e-9;
// As a double this literal becomes 2^63, so values below it fit a signed 64-bit integer as well as
// the unsigned result.
constexpr double kUnitsLimit = 9223372036854775807.0;
constexpr int kSeparatorWidth = 71;
constexpr const char* kSelfInvestAmount = "500000";
constexpr unsigned kInvestPauseSeconds = 1;
// Added to a non-zero hand-over code before it is logged: -3 appears as -103, while 0 stays 0.
constexpr int kStakeResultShift = -100;

void PrintSummary(const std::string& from, const std::string& to, const std::string& amount)
{
    std::cout << "=====Transaction initiator:" << addHexPrefix(from) << std::endl;
    std::cout << "=====Transaction recipient:" << addHexPrefix(to) << std::endl;
    std::cout << "=====Transaction amount:" << amount << std::endl;
    std::cout << std::string(kSeparatorWidth, '=') << std::endl << std::endl << std::endl << std::endl;
}

// The hand-over's code, with `handedOn` set; else the build's code, or -1 for no
// height or an unreadable amount.
int BuildAndHandOnInvestment(const std::string& from, const std::string& to, const std::string& amount,
                             bool& handedOn)
{
    // Cleared first, so that the early returns below all report that nothing was handed on.
    handedOn = false;
    uint64_t units = 0;
    if (!InvestAmountTextToUnits(amount, units))
    {
        ERRORLOG("Failed to create investment transaction! The error code is:{}", "amount text unreadable");
        return -1;
    }
    uint64_t height = 0;
    if (const int ret = discoverTransactionHeight(height); ret != 0)
    {
        ERRORLOG("discoverTransactionHeight error {}", ret);
        return -1;
    }
    CTransaction tx;
    std::vector<TxHelper::Utxo> vin;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    Vrf information;
    // The transaction is built for the height after the current one, while WrapAndHandOn below
    // receives the current height itself.
    const int built = TxHelper::CreateInvestTransaction(from, to, units, "", height + 1, TxHelper::kInvestTypeNormal,
                                                        tx, vin, type, information, false);
    if (built != 0)
    {
        ERRORLOG("Failed to create investment transaction! The error code is:{}", built);
        return built;
    }
    const int ret = WrapAndHandOn(tx, height, type, information, false);
    // Only kHandOnNoUtxoHeight counts as not handed on. Other non-zero codes still set the flag,
    // so a caller that wants to know about success has to look at the returned code too.
    handedOn = ret != kHandOnNoUtxoHeight;
    return ret;
}

// Prints the full account list as a side effect, default account included, and returns the others
// in their listed order. The result is empty when the default is the only account.
std::vector<std::string> AccountsButDefault()
{
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    accounts->PrintAllAccount();
    std::vector<std::string> list;
    accounts->GetAccountList(list);
    const std::string self = accounts->GetDefaultAddr();
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
    return list;
}

// Nobody joins the thread, so the work must own what it uses; the callers capture by value for
// this reason.
template <typename Work>
void StartDetached(Work&& work)
{
    try
    {
        // The std::thread constructor throws when the system cannot start another thread. Catching
        // it here lets the caller's loop go on to the next account. The handler covers the start
        // only, not what the work does later in its own thread.
        std::thread(std::forward<Work>(work)).detach();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("tool thread not started: {}", e.what());
    }
}
}  // namespace

// Accepts plain digits with at most one dot that has a digit on both sides: "12" and "1.5" pass,
// while ".5", "5.", "1.2.3", "-1" and "1e5" do not. `units` is written only on success.
bool InvestAmountTextToUnits(const std::string& text, uint64_t& units)
{
    if (text.empty() || text.size() > kMaxInvestAmountText)
    {
        return false;
    }
    size_t dot = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A dot that is first, last or a second one falls through to the digit test, which refuses
        // it.
        if (text[i] == '.' && dot == std::string::npos && i > 0 && i + 1 < text.size())
        {
            dot = i;
        }
        else if (text[i] < '0' || text[i] > '9')
        {
            return false;
        }
    }
    // "1.5" becomes 150000000.5 and is cut to 150000000 units. Digits finer than a unit are
    // rounded: "0.000000009" becomes 1.4 and gives 1, "0.000000004" becomes 0.9 and gives 0.
    const double value = (std::strtod(text.c_str(), nullptr) + kDecimalTextRound) * kUnitsPerCoin;
    // Tested before the cast, because converting a double that is too large for the integer type
    // is undefined. "92233720369" coins is already refused.
    if (!(value < kUnitsLimit))
    {
        return false;
    }
    units = static_cast<uint64_t>(value);
    return true;
}

// Stakes the fixed generator amount and commission for one account. It returns nothing, since it
// runs as thread work: the outcome can be seen only on the console and in the log.
void TestCreateStake_2(const std::string& from)
{
    uint64_t height = 0;
    if (const int ret = discoverTransactionHeight(height); ret != 0)
    {
        ERRORLOG("discoverTransactionHeight error {}", ret);
        return;
    }
    CTransaction tx;
    std::vector<TxHelper::Utxo> vin;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    Vrf information;
    if (TxHelper::CreateStakeTransaction(from, kGeneratorStakeAmount, "", height + 1, TxHelper::kPledgeTypeNet, tx, vin,
                                         type, information, kGeneratorStakeCommission, false) != 0)
    {
        return;
    }
    // Printed once the transaction is built, before it is handed on, so this line alone does not
    // mean that the hand-over succeeded.
    std::cout << " from: " << addHexPrefix(from) << " amout: " << kGeneratorStakeAmount << std::endl;
    int ret = WrapAndHandOn(tx, height, type, information, false);
    if (ret == kHandOnNoUtxoHeight)
    {
        return;
    }
    if (ret != 0)
    {
        ret += kStakeResultShift;
    }
    DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, tx.hash());
}

// Prints the summary only after a hand-over; the reasons for earlier failures are in the log.
void TestCreateInvestment(const std::string& from, const std::string& to, const std::string& amount)
{
    bool handedOn = false;
    BuildAndHandOnInvestment(from, to, amount, handedOn);
    if (handedOn)
    {
        PrintSummary(from, to, amount);
    }
}

void TestHandleInvestMoreToOne(std::string from, std::string to, std::string amount)
{
    bool handedOn = false;
    const int ret = BuildAndHandOnInvestment(from, to, amount, handedOn);
    if (!handedOn)
    {
        return;
    }
    DEBUGLOG("Transaction result,ret:{}  from:{} to:{}", ret != 0 ? ret + kStakeResultShift : 0, from, to);
}

// Starts the threads one after another without a pause, unlike AutoInvestment, and returns without
// waiting for them.
void CreateMultiThreadAutomaticStakeTransaction()
{
    for (const auto& address : AccountsButDefault())
    {
        StartDetached([address] { TestCreateStake_2(address); });
    }
}

void AutoInvestment()
{
    std::string amount;
    std::string target;
    std::cout << "input aummot: ";
    std::cin >> amount;
    std::cout << "to addr: ";
    std::cin >> target;
    // Addresses are handled without "0x" inside; addHexPrefix puts it back for display.
    target = remove0xPrefix(target);

    const auto list = AccountsButDefault();
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    for (size_t i = 0; i < list.size(); ++i)
    {
        const std::string& address = list[i];
        // An empty or unknown account ends the whole run, not just its own turn: later accounts
        // are not started, while threads already running carry on.
        if (address.empty())
        {
            DEBUGLOG("Illegal account. from addr is null !");
            return;
        }
        if (!accounts->IsExist(address))
        {
            DEBUGLOG("Illegal account.");
            return;
        }
        // Copies are captured because this function may return before the thread has finished.
        StartDetached([address, target, amount] { TestCreateInvestment(address, target, amount); });
        // Pauses between two starts but not after the last one: three accounts mean two pauses.
        if (i + 1 < list.size())
        {
            std::this_thread::sleep_for(std::chrono::seconds(kInvestPauseSeconds));
        }
    }
}

// Reads no input: the prompts are printed together with their fixed answers. The default account
// invests in itself, so sender and recipient are the same address.
void TestsHandleInvest()
{
    std::cout << std::endl << std::endl << "AddrList:" << std::endl;
    MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount();
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    std::cout << "Please enter your addr:" << std::endl << addHexPrefix(self) << std::endl;
    if (!isValidAddress(self))
    {
        ERRORLOG("Input addr error!");
        std::cout << "Input addr error!" << std::endl;
        return;
    }
    std::cout << "Please enter the addr you want to delegate to:" << std::endl << addHexPrefix(self) << std::endl;
    std::cout << "Please enter the amount to delegate:" << std::endl << kSelfInvestAmount << std::endl;
    TestHandleInvestMoreToOne(self, self, kSelfInvestAmount);
}

// Splits a bonus transaction into what others received and what `addr` kept. With a bonus of 1000
// and outputs of 300 and 200 to A and 100 to B, it reports A 500, B 100, own share 400 and total
// 1000. Other transaction types print nothing.
void WriteBonusLines(const CTransaction& tx, const std::string& addr, std::ostream& out)
{
    if (tx.txtype() != global::ca::kTxTypeBonus)
    {
        return;
    }
    uint64_t bonus = 0;
    // parse, at and get all throw on malformed text, a missing key or a wrong type. The
    // transaction is then skipped and the report goes on with the next one.
    try
    {
        const nlohmann::json data = nlohmann::json::parse(tx.data());
        bonus = data.at(global::ca::kTxInfo).at(global::ca::kBonusAmount).get<uint64_t>();
    }
    catch (const std::exception&)
    {
        ERRORLOG("\033[31mJSON failed to parse data field!\033[0m");
        return;
    }
    // Sums several outputs to the same payee into one line; the map also lists the payees in
    // address order.
    std::map<std::string, uint64_t> payouts;
    uint64_t paid = 0;
    for (const auto& vout : tx.utxo().vout())
    {
        // Outputs to `addr` itself are left out of `paid` because its share is worked out as the
        // remainder below. Dropping values of zero or less also keeps the casts to unsigned
        // correct.
        if (vout.addr() == addr || vout.addr() == global::ca::kVirtualBurnGasAddr || vout.value() <= 0)
        {
            continue;
        }
        payouts[vout.addr()] += static_cast<uint64_t>(vout.value());
        paid += static_cast<uint64_t>(vout.value());
    }
    for (const auto& [payee, amount] : payouts)
    {
        out << "reward addr:" << addHexPrefix(payee) << "reward amount" << amount << std::endl;
    }
    if (bonus != 0)
    {
        out << "self node reward addr:" << addHexPrefix(addr) << "self node reward amount:"
            << (bonus > paid ? bonus - paid : 0) << "total reward amount" << bonus;
    }
}

void GetRewardAmount()
{
    int64_t start = 0;
    int64_t end = 0;
    std::cout << "Please input start height:";
    std::cin >> start;
    std::cout << "Please input end height:";
    std::cin >> end;
    // A word that is not a number puts std::cin in a failed state, which is caught here along with
    // a reversed or negative range. Equal heights are allowed and report one height.
    if (!std::cin || end < start || start < 0)
    {
        std::cout << "input invalid" << std::endl;
        return;
    }
    std::string addr;
    std::cout << "Please input the address：";
    std::cin >> addr;
    addr = remove0xPrefix(addr);
    if (!isValidAddress(addr))
    {
        std::cout << "Input addr error!" << std::endl;
        return;
    }
    DBReader reader;
    for (int64_t height = start; height <= end; ++height)
    {
        std::vector<std::string> hashes;
        // A failed read ends the whole report, not just this height; what was printed for lower
        // heights stays on the console.
        if (reader.GetBlockHashsByBlockHeight(static_cast<uint64_t>(height), hashes) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("(GetTxHashByHeight) GETBlockHashsByBlockHeight  Failed!!");
            return;
        }
        // The blocks of a height are gathered before anything is printed, so they can be put in
        // time order and a failed read leaves no half-printed height.
        std::vector<CBlock> blocks;
        for (const auto& hash : hashes)
        {
            std::string raw;
            CBlock block;
            if (reader.GetBlockByBlockHash(hash, raw) != DBStatus::DB_SUCCESS || !block.ParseFromString(raw))
            {
                ERRORLOG("(GetBlockByBlockHash) GetBlockByBlockHash Failed!!");
                return;
            }
            blocks.push_back(std::move(block));
        }
        std::sort(blocks.begin(), blocks.end(), [](const CBlock& a, const CBlock& b) { return a.time() < b.time(); });
        for (const auto& block : blocks)
        {
            // Block times are in microseconds, and localtime_r needs whole seconds.
            const time_t seconds = static_cast<time_t>(block.time() / 1000000);
            struct tm parts{};
            localtime_r(&seconds, &parts);
            // tm_year counts from 1900 and tm_mon from 0, hence the additions. Fields are not
            // padded: 5 January 2025, 08:03:09 prints as "2025-1-5 8:3:9(1)". The line appears for
            // each block, with or without a bonus in it.
            std::cout << parts.tm_year + 1900 << "-" << parts.tm_mon + 1 << "-" << parts.tm_mday << " " << parts.tm_hour
                      << ":" << parts.tm_min << ":" << parts.tm_sec << "(1)" << std::endl;
            for (const auto& tx : block.txs())
            {
                WriteBonusLines(tx, addr, std::cout);
            }
        }
    }
}

// Path and console switch come from the configuration, but the level is fixed at "debug" whatever
// is configured.
void OpenLog()
{
    Config::Log log;
    MagicSingleton<Config>::GetInstance()->GetLog(log);
    MagicSingleton<Log>::GetInstance()->LogInit(log.path, log.console, "debug");
}

void CloseLog()
{
    // The log files are the operator's: closing the logger leaves them in place.
    MagicSingleton<Log>::GetInstance()->LogDeinit();
    std::cout << "Log closed" << std::endl;
}

// Signs the hash of a fixed text with the default account and verifies the signature with the same
// account. Success prints a line for each step, so a missing line is what shows a failed one.
void TestSign()
{
    Account account(true);
    const std::string text = Getsha256hash("1231231asdfasdf");
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
    {
        std::cout << "get account error";
    }
    std::string signature;
    if (account.Sign(text, signature))
    {
        std::cout << "tx sign true !" << std::endl;
    }
    if (account.Verify(text, signature))
    {
        std::cout << "tx verify true" << std::endl;
    }
}
