/*
 * Works backwards from the running totals: each total is read together with the day's record under
 * a mutex, and the day's part is subtracted afterwards. For claims and investments the record
 * lists only hashes, so the stored transactions are loaded and their amounts summed after the lock
 * is released; the day's burn is stored as one number. The bonus query instead goes from a node to
 * its investors and to the investment of each, and filters by age and day. FirstVirtualInvestValue
 * supplies the invested amount on both paths.
 */
#include "ca/block_economic_totals.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "ca/block_save_db.h"
#include "ca/block_tx_info.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
constexpr uint64_t kMicrosecondsPerSecond = 1000000;
// The uint64_t factor keeps the product in 64 bits; 3,600,000,000 would not fit a signed 32-bit
// int.
constexpr uint64_t kMicrosecondsPerHour = 3600 * kMicrosecondsPerSecond;
// 86,400,000,000 microseconds.
constexpr uint64_t kInvestmentWaitUs = 24 * kMicrosecondsPerHour;

// One mutex per total, so that reading one of them does not hold up readers of the others.
std::mutex g_circulationYesterdayMutex;
std::mutex g_investmentYesterdayMutex;
std::mutex g_burnYesterdayMutex;

uint64_t Period(uint64_t time)
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(time);
}

// 23:59:59 UTC of the day of time, in microseconds.
uint64_t DayEnd(uint64_t time)
{
    // The division drops the fraction of a second. For 90,000,000,000 this gives 90000 seconds,
    // 01:00:00 on 2 January 1970, and the function returns 172,799,000,000.
    time_t seconds = static_cast<time_t>(time / kMicrosecondsPerSecond);
    tm parts{};
    // gmtime_r and timegm both work in UTC, so the time zone of the host has no influence on the
    // result.
    gmtime_r(&seconds, &parts);
    parts.tm_hour = 23;
    parts.tm_min = 59;
    parts.tm_sec = 59;
    return static_cast<uint64_t>(timegm(&parts)) * kMicrosecondsPerSecond;
}
}  // namespace

uint64_t FirstVirtualInvestValue(const CTransaction& tx)
{
    for (const auto& out : tx.utxo().vout())
    {
        if (out.addr() == global::ca::kVirtualInvestAddr)
        {
            return static_cast<uint64_t>(out.value());
        }
    }
    return 0;
}

int GetTotalCirculationYesterday(const uint64_t& time, uint64_t& total)
{
    DBReadWriter db("GetTotalCirculationYesterday");
    std::vector<std::string> claims;
    {
        std::lock_guard<std::mutex> lock(g_circulationYesterdayMutex);
        DBStatus ret = db.GetM2(total);
        if (ret != DB_SUCCESS)
        {
            ERRORLOG("GetM2 error! dbRet:{}", static_cast<int>(ret));
            return -101;
        }
        uint64_t flagTime = 0;
        ret = db.GetKM2FlagTime(flagTime);
        if (!FoundOrAbsent(ret))
        {
            ERRORLOG("GetKM2FlagTime error! dbRet:{}", static_cast<int>(ret));
            return -102;
        }
        // The running total contains the raise once the flag time is set, so an earlier time must
        // have it taken out. With a flag time of 1000, a time of 900 subtracts it and a time of
        // 1000 keeps it. An absent flag means there is no raise to remove.
        if (ret == DB_SUCCESS && time < flagTime)
        {
            if (total < kM2RaiseAmount)
            {
                ERRORLOG("total circulation {} is below the raise {}", total, kM2RaiseAmount);
                return -106;
            }
            total -= kM2RaiseAmount;
        }
        ret = db.GetBonusUtxoByPeriod(Period(time), claims);
        if (!FoundOrAbsent(ret))
        {
            ERRORLOG("GetBonusUtxoByPeriod error! dbRet:{}", static_cast<int>(ret));
            return -103;
        }
    }

    uint64_t daySum = 0;
    // The claims were copied out under the lock, so the slow transaction reads run without it. The
    // order does not affect the sum, only which bad claim is reported first.
    for (auto it = claims.rbegin(); it != claims.rend(); ++it)
    {
        CTransaction tx;
        int ret = ReadStoredTransaction(db, *it, tx);
        if (ret != 0)
        {
            return ret == -1 ? -104 : -105;
        }
        // A listed transaction of this type adds nothing to the day's sum and is not asked for a
        // BonusAmount.
        if (tx.txtype() == global::ca::kTxTypeTx)
        {
            continue;
        }
        nlohmann::json txInfo;
        uint64_t amount = 0;
        if (!ReadTxInfo(tx, txInfo) || !ReadTxInfoAmount(txInfo, global::ca::kBonusAmount, amount))
        {
            ERRORLOG("claim transaction {} holds no readable BonusAmount", *it);
            return -107;
        }
        // Tested before the addition, as an unsigned sum would wrap unnoticed. With daySum at
        // UINT64_MAX - 5, an amount of 5 still passes and 6 is refused.
        if (amount > UINT64_MAX - daySum)
        {
            ERRORLOG("day claims overflow at {} ({} + {})", *it, daySum, amount);
            return -109;
        }
        daySum += amount;
    }
    if (total < daySum)
    {
        ERRORLOG("day claims {} exceed the total circulation {}", daySum, total);
        return -108;
    }
    // A running total of 1000 with claims of 30 and 20 on the day gives 950.
    total -= daySum;
    return 0;
}

int GetTotalInvestmentYesterday(const uint64_t& time, uint64_t& total)
{
    DBReadWriter db("GetTotalInvestmentYesterday");
    std::vector<std::string> investments;
    {
        std::lock_guard<std::mutex> lock(g_investmentYesterdayMutex);
        DBStatus ret = db.GetTotalInvestAmount(total);
        // An absent total counts as 0, so if the day then lists any investment with a value, the
        // call ends in -305.
        if (!ReadOrZero(ret, total))
        {
            ERRORLOG("GetTotalInvestAmount error! dbRet:{}", static_cast<int>(ret));
            return -301;
        }
        ret = db.GetInvestUtxoByPeriod(Period(time), investments);
        if (!FoundOrAbsent(ret))
        {
            ERRORLOG("GetInvestUtxoByPeriod error! dbRet:{}", static_cast<int>(ret));
            return -302;
        }
    }

    uint64_t daySum = 0;
    for (auto it = investments.rbegin(); it != investments.rend(); ++it)
    {
        CTransaction tx;
        int ret = ReadStoredTransaction(db, *it, tx);
        if (ret != 0)
        {
            return ret == -1 ? -303 : -304;
        }
        // An investment without such an output adds 0 and does not fail the call, whereas a claim
        // without a readable amount does.
        const uint64_t amount = FirstVirtualInvestValue(tx);
        if (amount > UINT64_MAX - daySum)
        {
            ERRORLOG("day investments overflow at {} ({} + {})", *it, daySum, amount);
            return -306;
        }
        daySum += amount;
    }
    if (total < daySum)
    {
        ERRORLOG("day investments {} exceed the total invested {}", daySum, total);
        return -305;
    }
    total -= daySum;
    return 0;
}

int GetTotalBurnYesterday(const uint64_t& time, uint64_t& total)
{
    DBReadWriter db("GetTotalBurnYesterday");
    uint64_t dayBurn = 0;
    {
        std::lock_guard<std::mutex> lock(g_burnYesterdayMutex);
        DBStatus ret = db.GetDM(total);
        // An absent burn total is an error here, while an absent amount for the day below simply
        // means nothing was burned.
        if (ret != DB_SUCCESS)
        {
            ERRORLOG("GetDM error! dbRet:{}", static_cast<int>(ret));
            return -201;
        }
        ret = db.GetburnAmountByPeriod(Period(time), dayBurn);
        if (!ReadOrZero(ret, dayBurn))
        {
            ERRORLOG("GetburnAmountByPeriod error! dbRet:{}", static_cast<int>(ret));
            return -202;
        }
    }
    DEBUGLOG("burnAmountDay:{}, Totalburn:{}", dayBurn, total);
    if (total < dayBurn)
    {
        ERRORLOG("day burn {} exceeds the total burn {}", dayBurn, total);
        return -203;
    }
    total -= dayBurn;
    return 0;
}

int GetInvestmentAmountAndDuration(const std::string& bonusAddr, const uint64_t& time, const uint64_t& dayStart,
                                   InvestmentAmounts& result)
{
    const uint64_t dayEnd = DayEnd(time);
    DBReadWriter db("GetInvestmentAmountAndDuration");
    std::vector<std::string> investors;
    // Only success is accepted, so a node without an investor list fails here instead of giving an
    // empty result.
    if (db.GetInvestAddrsByBonusAddr(bonusAddr, investors) != DB_SUCCESS)
    {
        ERRORLOG("GetInvestAddrsByBonusAddr error! bonusAddr:{}", bonusAddr);
        return -1;
    }
    for (const auto& investor : investors)
    {
        std::vector<std::string> utxos;
        if (db.GetBonusAddrInvestUtxosByBonusAddr(bonusAddr, investor, utxos) != DB_SUCCESS)
        {
            ERRORLOG("GetBonusAddrInvestUtxosByBonusAddr error! bonusAddr:{} investor:{}", bonusAddr, investor);
            return -2;
        }
        // Exactly one investment is expected per investor. The first investor who breaks this, or
        // whose investment cannot be read, ends the whole call, and result may already hold
        // earlier investors.
        if (utxos.size() != 1)
        {
            ERRORLOG("investor {} holds {} investments at {}", investor, utxos.size(), bonusAddr);
            return -3;
        }
        CTransaction tx;
        int ret = ReadStoredTransaction(db, utxos.front(), tx);
        if (ret != 0)
        {
            return ret == -1 ? -4 : -5;
        }
        // Has to come before the subtraction below, which is unsigned and would wrap for a later
        // investment. Equal times are refused as well.
        if (time <= tx.time())
        {
            ERRORLOG("investment {} is not before the time {}", utxos.front(), time);
            return -6;
        }
        // An investment exactly 24 hours old still waits; one microsecond more and it passes.
        if (time - tx.time() <= kInvestmentWaitUs)
        {
            DEBUGLOG("Investment time is less than 24 hours, waiting time:{}", (time - tx.time()) / kMicrosecondsPerHour);
            continue;
        }
        if (dayStart <= tx.time() && tx.time() <= dayEnd)
        {
            continue;
        }
        const uint64_t amount = FirstVirtualInvestValue(tx);
        if (amount != 0)
        {
            // Creating the map entry sets both halves of the pair to 0, so the duration needs no
            // assignment.
            result[investor].first = amount;
        }
    }
    // Looks at the whole map, so the caller has to pass it empty; entries from an earlier call
    // would hide that no investor counts.
    if (result.empty())
    {
        ERRORLOG("no investment of {} counts", bonusAddr);
        return -7;
    }
    return 0;
}
