/*
 * Keeps the invested total of each bonus address in a map and rebuilds an entry from committed
 * records when it is new, dirty or below the threshold. getAmount reads the chain top and hands
 * over to AmountAtTop, which looks under a shared lock first and recomputes under the exclusive
 * one. isDirty invalidates an entry, and the next lookup pays for the rebuild.
 */
#include "db/bonus_addr_cache.h"

#include <mutex>
#include <vector>

#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"

int BonusAddrCache::getAmount(const std::string& bonusAddr, uint64_t& amount)
{
    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        std::shared_lock<std::shared_mutex> lock(_mutex);
        // Without the top no threshold can be chosen, so a clean total is given whatever its size.
        auto it = _bonusAddrs.find(bonusAddr);
        amount = it != _bonusAddrs.end() && !it->second.dirty ? it->second.amount : 0;
        return -2;
    }
    return AmountAtTop(bonusAddr, top, amount);
}

int BonusAddrCache::AmountAtTop(const std::string& bonusAddr, uint64_t top, uint64_t& amount)
{
    const uint64_t threshold = top == 0 ? kGenesisThreshold : kThreshold;
    {
        std::shared_lock<std::shared_mutex> lock(_mutex);
        auto it = _bonusAddrs.find(bonusAddr);
        // A clean total below the threshold is not served here: 20000000000 answers from memory at
        // top 0, but at top 1 it is recomputed on each call.
        if (it != _bonusAddrs.end() && !it->second.dirty && it->second.amount >= threshold)
        {
            amount = it->second.amount;
            return 0;
        }
    }
    std::unique_lock<std::shared_mutex> lock(_mutex);
    BonusAddrInfo& info = _bonusAddrs[bonusAddr];
    amount = info.dirty ? 0 : info.amount;
    if (amount >= threshold)
    {
        return 0;  // computed by another caller since the look above
    }

    DBReader reader;
    info.investUtxos.clear();
    std::vector<std::string> investors;
    DBStatus ret = reader.GetInvestAddrsByBonusAddr(bonusAddr, investors);
    // An address without an investor record is no failure: nothing is summed and a clean total of
    // 0 is stored.
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
    {
        DEBUGLOG("DBStatus is {}", static_cast<int>(ret));
        return -1;
    }

    uint64_t total = 0;
    bool timeSet = false;
    for (const auto& investor : investors)
    {
        std::vector<std::string> utxos;
        ret = reader.GetBonusAddrInvestUtxosByBonusAddr(bonusAddr, investor, utxos);
        if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
        {
            DEBUGLOG("DBStatus is {}", static_cast<int>(ret));
            return -2;
        }
        for (const auto& hash : utxos)
        {
            std::string raw;
            ret = reader.GetTransactionByHash(hash, raw);
            // Here an absent record does fail, since a listed hash without its transaction would
            // leave the total short.
            if (ret != DB_SUCCESS)
            {
                DEBUGLOG("DBStatus is {}", static_cast<int>(ret));
                return -3;
            }
            info.investUtxos.insert(hash);
            CTransaction tx;
            if (!tx.ParseFromString(raw))
            {
                DEBUGLOG("parseFromString error");
                return -4;
            }
            for (const auto& out : tx.utxo().vout())
            {
                if (out.addr() == global::ca::kVirtualInvestAddr)
                {
                    total += static_cast<uint64_t>(out.value());
                    break;
                }
            }
            // With invests of 90000000000 and then 70000000000 above top 0, the sum passes
            // 150000000000 at the second, whose time is kept.
            if (!timeSet && total >= threshold)
            {
                info.time = tx.time();
                timeSet = true;
            }
        }
    }

    info.amount = total;
    info.dirty = false;
    amount = total;
    return 0;
}

void BonusAddrCache::isDirty(const std::string& bonusAddr, bool dirty)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    _bonusAddrs[bonusAddr].dirty = dirty;
}

void BonusAddrCache::DropAll()
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    _bonusAddrs.clear();
}

uint64_t BonusAddrCache::getTime(const std::string& bonusAddr)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _bonusAddrs.find(bonusAddr);
    // The dirty flag is not consulted, so an outdated entry still gives its last time.
    return it == _bonusAddrs.end() ? 0 : it->second.time;
}
