/*
 * Reads signing and stake records from the ledger to answer two separate questions about nodes.
 * The first query gathers the counts of one day period, then compares each with their mean, so no
 * ratio exists until the last count is in. The second filters an address's stake transactions down
 * to the matching kind, orders them by time and adds up their amounts until the minimum is met.
 * The two share no state, and a failed read ends either one with a negative code.
 */
#include "ca/algorithm_signers.h"

#include <algorithm>
#include <vector>

#include "ca/tx_ledger_records.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace ca_algorithm
{
int GetAbnormalSignAddrListByPeriod(uint64_t time, std::map<std::string, double>& abnormal,
                                    std::unordered_map<std::string, uint64_t>& signCounts)
{
    const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(time) - 1;
    DBReader reader;
    std::vector<std::string> signers;
    if (reader.GetSignAddrByPeriod(period, signers) != DB_SUCCESS)
    {
        ERRORLOG("GetSignAddrByPeriod error period:{}", period);
        return -1;
    }

    uint64_t total = 0;
    for (const auto& addr : signers)
    {
        uint64_t count = 0;
        if (reader.GetSignNumberByPeriod(period, addr, count) != DB_SUCCESS)
        {
            ERRORLOG("GetSignNumberByPeriod error period:{},addr:{}", period, addr);
            return -2;
        }
        signCounts[addr] = count;
        total += count;
    }
    // Keeps the division below from dividing by zero; signers stored with a count of 0 still stay
    // in signCounts.
    if (total == 0 || signCounts.empty())
    {
        return 0;
    }

    // Integer division: counts 10, 4 and 1 give mean 5 and ratios 0.8 for 4 and 0.2 for 1, while
    // 3, 2 and 2 give mean 2 and nobody is abnormal. A mean truncated to 0 is harmless, as no
    // count lies below it.
    const uint64_t mean = total / signCounts.size();
    for (const auto& [addr, count] : signCounts)
    {
        if (static_cast<double>(count) < static_cast<double>(mean))
        {
            abnormal[addr] = static_cast<double>(count) / static_cast<double>(mean);
        }
    }
    return 0;
}

int64_t GetPledgeTimeByAddr(const std::string& addr, global::ca::StakeType stakeType, DBReader* /*db*/)
{
    if (stakeType != global::ca::StakeType::Net)
    {
        ERRORLOG("unknow pledge type");
        return -1;
    }

    DBReader reader;
    std::vector<std::string> hashes;
    DBStatus ret = reader.GetStakeAddressUtxo(addr, hashes);
    // Having no stake is an ordinary answer, kept apart from the negative failure codes.
    if (ret == DB_NOT_FOUND)
    {
        TRACELOG("DB_NOT_FOUND");
        return 0;
    }
    if (ret != DB_SUCCESS)
    {
        ERRORLOG("fail to query addr pledge");
        return -2;
    }

    std::vector<CTransaction> stakes;
    // One bad transaction fails the whole call, so a partial sum is never reported as a stake age.
    for (const auto& hash : hashes)
    {
        CTransaction tx;
        StoredTxRead read = ReadStoredTx(reader, hash, tx);
        if (read == StoredTxRead::kBadRecord)
        {
            ERRORLOG("trasaction parse fail");
            return -4;
        }
        if (read != StoredTxRead::kOk)
        {
            ERRORLOG("faile to query trasaction");
            return -3;
        }
        // Skipped before its data is looked at, so malformed data here cannot cause -5.
        if (tx.txtype() == 1)
        {
            continue;
        }
        nlohmann::json txInfo;
        bool parsed = ParseTxInfo(tx, txInfo);
        if (tx.txtype() != 2)
        {
            // Any other kind only has to carry JSON data.
            if (!nlohmann::json::accept(tx.data()))
            {
                ERRORLOG("get pledge trasaction fail");
                return -5;
            }
            continue;
        }
        auto kind = parsed ? txInfo.find("StakeType") : txInfo.end();
        if (!parsed || kind == txInfo.end() || !kind->is_string())
        {
            ERRORLOG("get pledge trasaction fail");
            return -5;
        }
        if (kind->get<std::string>() == global::ca::kNetSign)
        {
            stakes.push_back(std::move(tx));
        }
    }
    // The sum below returns the time at which it crosses the threshold, which is only meaningful
    // oldest first.
    std::stable_sort(stakes.begin(), stakes.end(),
                     [](const CTransaction& a, const CTransaction& b) { return a.time() < b.time(); });

    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -6;
    }
    const uint64_t threshold = MinimumStake(top);

    uint64_t sum = 0;
    for (const auto& tx : stakes)
    {
        uint64_t value = 0;
        FirstOutputValue(tx, global::ca::kVirtualStakeAddr, value);
        sum += value;
        // With a threshold of 100 and stakes of 60, 50 and 10, the second stake's time is returned
        // and the third is not read.
        if (sum >= threshold)
        {
            return static_cast<int64_t>(tx.time());
        }
    }
    TRACELOG("node type pledge amount is {}", sum);
    return 0;
}
}  // namespace ca_algorithm
