#include "db/bonus_addr_cache.h"

#include <mutex>
#include <vector>

#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"

int BonusAddrCache::getAmount(const std::string& bonusAddr, uint64_t& amount)
{
    amount = 0;
    std::unique_lock<std::shared_mutex> lock(_mutex);
    BonusAddrInfo& info = _bonusAddrs[bonusAddr];
    if (!info.dirty)
    {
        amount = info.amount;
    }

    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -2;
    }
    const uint64_t threshold = top == 0 ? kGenesisThreshold : kThreshold;
    if (amount >= threshold)
    {
        return 0;
    }

    info.investUtxos.clear();
    std::vector<std::string> investors;
    DBStatus ret = reader.GetInvestAddrsByBonusAddr(bonusAddr, investors);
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

uint64_t BonusAddrCache::getTime(const std::string& bonusAddr)
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    auto it = _bonusAddrs.find(bonusAddr);
    return it == _bonusAddrs.end() ? 0 : it->second.time;
}
