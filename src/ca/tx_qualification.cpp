/*
 * Answers whether an address may unstake, invest, withdraw an investment or claim a bonus, and
 * computes an address's balance. Each check reads the store through its own DBReader, goes from
 * index lookups to the stored transactions, and returns 0 or the negative code of the first
 * failure. Store failures are told apart from refusals where an empty index is a normal state.
 * Checks that depend on time take now as a parameter, with overloads that supply the node's clock.
 * The rules here write nothing to the store, so a result holds only for the state that was read.
 */
#include "ca/tx_qualification.h"

#include <algorithm>
#include <vector>

#include "ca/algorithm_signers.h"
#include "ca/tx_ledger_records.h"
#include "ca/tx_pending_services.h"
#include "common/global.h"
#include "db/bonus_addr_cache.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

// Joins adjacent string literals, so the argument must itself be a literal; format placeholders
// inside it still work.
#define RED(text) "\033[31m" text "\033[0m"

namespace
{
uint64_t Now() { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); }

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Unknown transactions: `whenMissing`. A transaction dated after `now` has not
// been held for any time (unsigned subtraction would make it look ancient).
bool HeldAtLeast(const std::string& utxoHash, uint64_t lock, uint64_t now, bool whenMissing)
{
    DBReader reader;
    CTransaction tx;
    if (ReadStoredTx(reader, utxoHash, tx) != StoredTxRead::kOk)
    {
        return whenMissing;
    }
    // With a time of 100 and a lock of 30, a now of 130 passes and 129 does not. At a now of 90
    // the first test fails and the subtraction is not evaluated.
    return tx.time() <= now && now - tx.time() >= lock;
}
}  // namespace

// Sums the address's unspent values into balance. The sum is added to what the caller passes in,
// so balance must start at 0, and it must be ignored unless the result is 0.
int GetBalanceByUtxo(const std::string& address, uint64_t& balance)
{
    if (address.empty())
    {
        ERRORLOG("address is empty");
        return -1;
    }
    DBReader reader;
    std::vector<std::string> hashes;
    DBStatus ret = reader.GetUtxoHashsByAddress(address, hashes);
    if (ret != DB_SUCCESS)
    {
        ERRORLOG("GetUtxoHashsByAddress failed! addr:{}, ret:{}", address, static_cast<int>(ret));
        // An address without any recorded output gives -2, which a caller can treat differently
        // from a store failure, -3.
        return ret == DB_NOT_FOUND ? -2 : -3;
    }
    // A stored value already covers all payments of one transaction to the address, so a repeated
    // hash would count twice. Sorting comes first because unique removes only neighbours. A hash
    // listed twice with the value "3_4" adds 7, not 14.
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    for (const auto& hash : hashes)
    {
        std::string text;
        uint64_t amount = 0;
        // One unreadable value fails the whole balance rather than giving a total that is too low.
        if (reader.GetUtxoValueByUtxoHashs(hash, address, text) != DB_SUCCESS || !ParseUtxoValue(text, amount))
        {
            ERRORLOG("GetUtxoValueByUtxoHashs failed! addr:{}, utxo:{}", address, hash);
            return -4;
        }
        balance += amount;
    }
    return 0;
}

bool IsMoreThan30DaysForUnstake(const std::string& utxoHash, uint64_t now)
{
    // A stake whose transaction cannot be read counts as still locked.
    return HeldAtLeast(utxoHash, kStakeLockTime, now, false);
}
bool IsMoreThan30DaysForUnstake(const std::string& utxoHash) { return IsMoreThan30DaysForUnstake(utxoHash, Now()); }

bool IsMoreThan1DayForDivest(const std::string& utxoHash, uint64_t now)
{
    // An unreadable investment passes the age test, so IsQualifiedToDisinvest goes on to read it
    // and can answer with its more exact codes -6 and -7.
    return HeldAtLeast(utxoHash, kInvestLockTime, now, true);
}
bool IsMoreThan1DayForDivest(const std::string& utxoHash) { return IsMoreThan1DayForDivest(utxoHash, Now()); }

// Narrows step by step: the address has stakes, this output is one of them, its lock has run out,
// and its transaction holds a staked amount. The codes -1 to -8 name the step that failed.
int IsQualifiedToUnstake(const std::string& address, const std::string& utxoHash, uint64_t& stakedAmount,
                         uint64_t now)
{
    DBReader reader;
    std::vector<std::string> stakers;
    if (reader.GetStakeAddress(stakers) != DB_SUCCESS)
    {
        ERRORLOG(RED("Get all stake address failed!"));
        return -1;
    }
    if (!Contains(stakers, address))
    {
        ERRORLOG(RED("The account number has not staked assets!"));
        return -2;
    }
    std::vector<std::string> stakes;
    if (reader.GetStakeAddressUtxo(address, stakes) != DB_SUCCESS)
    {
        ERRORLOG(RED("Get stake utxo from address failed!"));
        return -3;
    }
    if (!Contains(stakes, utxoHash))
    {
        ERRORLOG(RED("The utxo to be de staked is not in the staked utxo!"));
        return -4;
    }
    if (!IsMoreThan30DaysForUnstake(utxoHash, now))
    {
        ERRORLOG(RED("The staked utxo is not more than 30 days"));
        return -5;
    }
    CTransaction tx;
    StoredTxRead read = ReadStoredTx(reader, utxoHash, tx);
    if (read == StoredTxRead::kBadRecord)
    {
        ERRORLOG(RED("Failed to parse transaction body!"));
        return -7;
    }
    if (read != StoredTxRead::kOk)
    {
        ERRORLOG(RED("Stake tx not found!"));
        return -6;
    }
    // The amount is left untouched when no output pays the stake address, so the caller must pass
    // 0 for the test below to catch that case.
    FirstOutputValue(tx, global::ca::kVirtualStakeAddr, stakedAmount);
    if (stakedAmount == 0)
    {
        ERRORLOG(RED("Stake value is zero!"));
        return -8;
    }
    return 0;
}
// Reads the clock once and passes it on; callers that need a fixed or repeatable time use the
// overload with now.
int IsQualifiedToUnstake(const std::string& address, const std::string& utxoHash, uint64_t& stakedAmount)
{
    return IsQualifiedToUnstake(address, utxoHash, stakedAmount, Now());
}

// Checks the investor first, then the amount, then the node's stake, its number of investors and
// its invested total. The total comes last because it reads every investment transaction of the
// node.
int CheckInvestQualification(const std::string& investor, const std::string& node, uint64_t amount)
{
    DBReader reader;
    std::vector<std::string> investedNodes;
    DBStatus ret = reader.GetBonusAddrByInvestAddr(investor, investedNodes);
    // Not found is the normal answer for someone who has not invested yet, so only other failures
    // stop here.
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
    {
        ERRORLOG(RED("GetBonusAddrByInvestAddr failed! addr:{}, ret:{}"), investor, static_cast<int>(ret));
        return -10;
    }
    if (ret == DB_SUCCESS && !investedNodes.empty())
    {
        ERRORLOG(RED("The investor have already invested in a node!"));
        return -1;
    }

    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        // Shares its code with an amount below the minimum; the log message tells them apart.
        return -2;
    }
    // The genesis minimum applies while the chain top is still 0, and the regular one from the
    // first block after it.
    if (top == 0 && amount < kMinInvestAmountAtGenesis)
    {
        ERRORLOG(RED("The investment amount is less than 200"));
        return -2;
    }
    if (top != 0 && amount < kMinInvestAmount)
    {
        ERRORLOG(RED("The investment amount is less than 1500"));
        return -2;
    }

    if (ca_algorithm::GetPledgeTimeByAddr(node, global::ca::StakeType::Net) <= 0)
    {
        ERRORLOG(RED("The account to be invested has not spent 500 to access the Internet!"));
        return -3;
    }

    std::vector<std::string> investors;
    ret = reader.GetInvestAddrsByBonusAddr(node, investors);
    // A node without investors yet is accepted; the loop below then adds nothing and the amount
    // alone is held against the limit.
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
    {
        ERRORLOG(RED("Get invest addrs by node failed!"));
        return -4;
    }
    // The new investor is counted in: with a limit of 10, a node that has 9 investors accepts one
    // more and a node that has 10 refuses.
    if (investors.size() + 1 > kMaxInvestorsPerNode)
    {
        ERRORLOG(RED("The account number to be invested have been invested by 999 people!"));
        return -5;
    }

    uint64_t total = 0;
    for (const auto& other : investors)
    {
        std::vector<std::string> utxos;
        if (reader.GetBonusAddrInvestUtxosByBonusAddr(node, other, utxos) != DB_SUCCESS)
        {
            ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed!");
            return -6;
        }
        for (const auto& hash : utxos)
        {
            CTransaction tx;
            StoredTxRead read = ReadStoredTx(reader, hash, tx);
            if (read == StoredTxRead::kBadRecord)
            {
                ERRORLOG("Failed to parse transaction body!");
                return -8;
            }
            if (read != StoredTxRead::kOk)
            {
                ERRORLOG("GetTransactionByHash failed!");
                return -7;
            }
            // Starts at 0 for each transaction, because FirstOutputValue leaves it alone when no
            // output pays the investment address. Such a transaction adds nothing.
            uint64_t value = 0;
            FirstOutputValue(tx, global::ca::kVirtualInvestAddr, value);
            // The sum stops at the largest 64-bit value instead of wrapping to a small one that
            // would pass the limit.
            total = value > UINT64_MAX - total ? UINT64_MAX : total + value;
        }
    }
    // Compared without forming total + amount, which could wrap.
    if (total > kMaxInvestPerNode || amount > kMaxInvestPerNode - total)
    {
        // With a limit of 100 and a total of 70, an amount of 30 passes and 31 ends here. Testing
        // total first keeps the subtraction from going below zero.
        ERRORLOG("The total amount invested in a single node will be more than {}!", kMaxInvestPerNode);
        return -9;
    }
    return 0;
}

// Confirms that the investor is tied to the node and that the output belongs to that pair, then
// checks its age and the stored transaction itself. Here a missing index entry is a refusal,
// unlike in CheckInvestQualification, since there must be something to withdraw.
int IsQualifiedToDisinvest(const std::string& investor, const std::string& node, const std::string& utxoHash,
                           uint64_t& investedAmount, uint64_t now)
{
    DBReader reader;
    std::vector<std::string> nodes;
    if (reader.GetBonusAddrByInvestAddr(investor, nodes) != DB_SUCCESS)
    {
        ERRORLOG("GetBonusAddrByInvestAddr failed!");
        return -1;
    }
    if (!Contains(nodes, node))
    {
        ERRORLOG(RED("The account has not invested assets to node!"));
        return -2;
    }
    std::vector<std::string> utxos;
    if (reader.GetBonusAddrInvestUtxosByBonusAddr(node, investor, utxos) != DB_SUCCESS)
    {
        ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr failed!");
        return -3;
    }
    if (!Contains(utxos, utxoHash))
    {
        ERRORLOG(RED("The utxo to divest is not in the utxos that have been invested!"));
        return -4;
    }
    if (!IsMoreThan1DayForDivest(utxoHash, now))
    {
        ERRORLOG(RED("The invested utxo is not more than 1 day!"));
        return -5;
    }
    CTransaction tx;
    StoredTxRead read = ReadStoredTx(reader, utxoHash, tx);
    if (read == StoredTxRead::kBadRecord)
    {
        ERRORLOG("Failed to parse transaction body!");
        return -7;
    }
    if (read != StoredTxRead::kOk)
    {
        ERRORLOG("Invest tx not found!");
        return -6;
    }
    nlohmann::json txInfo;
    // Starts at the end iterator so that a failed ParseTxInfo, which leaves txInfo untouched, is
    // refused by the same test as a missing key. After a successful parse it must be set again,
    // because txInfo has been replaced.
    auto named = txInfo.end();
    if (ParseTxInfo(tx, txInfo))
    {
        named = txInfo.find("BonusAddr");
    }
    // The order matters: the iterator is tested before it is used, and the type before get, which
    // throws on a value that is not a string.
    if (named == txInfo.end() || !named->is_string() || named->get<std::string>() != node)
    {
        ERRORLOG(RED("The node to be divested is not invested!"));
        return -8;
    }
    // As with unstaking, the caller must pass 0, since a transaction without an output to the
    // investment address leaves the amount as it was.
    FirstOutputValue(tx, global::ca::kVirtualInvestAddr, investedAmount);
    if (investedAmount == 0)
    {
        ERRORLOG(RED("The invested value is zero!"));
        return -9;
    }
    return 0;
}
int IsQualifiedToDisinvest(const std::string& investor, const std::string& node, const std::string& utxoHash,
                           uint64_t& investedAmount)
{
    return IsQualifiedToDisinvest(investor, node, utxoHash, investedAmount, Now());
}

// Checks the claim time, then looks for an earlier claim by the address in the same period, and
// last asks for the verify-node qualification. Codes -1 and -2 both concern the time; which one is
// used depends on checkClaimTimeWindow.
int CheckBonusQualification(const std::string& address, uint64_t txTime, bool checkClaimTimeWindow, uint64_t now)
{
    auto timeUtil = MagicSingleton<TimeUtil>::GetInstance();
    // The day is that of now, not of txTime. The factor brings the morning time to the unit of now
    // and txTime.
    const uint64_t dayStart = static_cast<uint64_t>(timeUtil->GetMorningTime(static_cast<int64_t>(now))) * 1000000;
    if (checkClaimTimeWindow)
    {
        // Both ends are included. With a day start of 1000, an opening of 10, a now of 1500 and a
        // lead of 5, times from 1010 to 1505 pass.
        if (txTime > now + kBonusWindowLead || txTime < dayStart + kBonusWindowOpening)
        {
            ERRORLOG(RED("The bonus claim time {} is outside the window of the day"), txTime);
            return -1;
        }
    }
    else if (txTime > now + kBonusWindowLead)
    {
        ERRORLOG(RED("The bonus claim time {} lies ahead of now"), txTime);
        return -2;
    }

    DBReader reader;
    std::vector<std::string> claims;
    // The period comes from the claim's own time, so a claim is compared with others of its period
    // even when it is checked later. Not found means that nobody has claimed in it yet.
    DBStatus ret = reader.GetBonusUtxoByPeriod(timeUtil->GetPeriod(txTime), claims);
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
    {
        ERRORLOG("GetBonusUtxoByPeriod failed! ret:{}", static_cast<int>(ret));
        return -3;
    }
    for (auto it = claims.rbegin(); it != claims.rend(); ++it)
    {
        CTransaction claim;
        StoredTxRead read = ReadStoredTx(reader, *it, claim);
        if (read == StoredTxRead::kBadRecord)
        {
            ERRORLOG("Failed to parse transaction body!");
            // A claim that cannot be read ends the check, because it might be the address's own
            // and a second claim could then slip through.
            return -5;
        }
        if (read != StoredTxRead::kOk)
        {
            ERRORLOG("GetTransactionByHash failed! hash:{}", *it);
            // Asks for the block that holds the claim, so that a later check may find it; this
            // call still fails.
            QueueMissingUtxo(*it);
            return -4;
        }
        // The claimant is identified by the public key of the first input. The count is tested
        // first because vin(0) needs at least one input.
        if (claim.utxo().vin_size() > 0 && GenerateAddr(claim.utxo().vin(0).vinsign().pub()) == address)
        {
            ERRORLOG(RED("The address {} has already claimed its bonus in this period"), address);
            return -6;
        }
    }

    int qualification = VerifyNodeQualification(address);
    if (qualification != 0)
    {
        ERRORLOG("CheckVerifyNodeQualification fail, ret {}", qualification);
        // The service's own code is only logged; callers see -7 for each kind of failure.
        return -7;
    }
    return 0;
}
int CheckBonusQualification(const std::string& address, uint64_t txTime, bool checkClaimTimeWindow)
{
    return CheckBonusQualification(address, txTime, checkClaimTimeWindow, Now());
}

// Tests whether enough is invested in the address for it to give a bonus, using the cached total
// rather than adding up transactions. Both a failed cache lookup and a total that is too low
// answer -99, while -1 means the chain top could not be read.
int VerifyBonusAddr(const std::string& address)
{
    uint64_t invested = 0;
    int ret = MagicSingleton<BonusAddrCache>::GetInstance()->getAmount(address, invested);
    if (ret < 0)
    {
        ERRORLOG("invest BonusAddr: {}, ret:{}", address, ret);
        return -99;
    }
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -1;
    }
    // The minimum depends on the chain top, so the same total can pass at height 0 and be judged
    // differently afterwards. A total equal to the minimum passes.
    const uint64_t minimum = top == 0 ? kMinBonusNodeInvestAtGenesis : kMinBonusNodeInvest;
    if (invested < minimum)
    {
        ERRORLOG("The invested total {} of {} is below {}", invested, address, minimum);
        return -99;
    }
    return 0;
}
