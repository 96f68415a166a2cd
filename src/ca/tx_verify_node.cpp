#include "ca/tx_verify_node.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "db/bonus_addr_cache.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"

namespace
{
// The stake kind written in the data of a stake transaction; empty when the data is
// not JSON or holds no text at TxInfo.StakeType.
std::string StakeKindOf(const CTransaction& tx)
{
    const nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
    {
        return {};
    }
    auto info = data.find("TxInfo");
    if (info == data.end() || !info->is_object())
    {
        return {};
    }
    auto kind = info->find("StakeType");
    if (kind == info->end() || !kind->is_string())
    {
        return {};
    }
    return kind->get<std::string>();
}
}  // namespace

int SearchStake(const std::string& address, uint64_t& stake, global::ca::StakeType stakeType)
{
    DBReader reader;
    std::vector<std::string> hashes;
    const DBStatus status = reader.GetStakeAddressUtxo(address, hashes);
    if (status != DB_SUCCESS)
    {
        ERRORLOG("GetStakeAddressUtxo fail dbStatus:{}", static_cast<int>(status));
        return -1;
    }

    uint64_t total = 0;
    for (const auto& hash : hashes)
    {
        std::string raw;
        if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS)
        {
            continue;  // the index names a stake the store no longer holds
        }
        CTransaction tx;
        if (!tx.ParseFromString(raw))
        {
            ERRORLOG("stake transaction {} of {} does not parse, skipped", hash, address);
            continue;
        }
        const std::string kind = StakeKindOf(tx);
        if (kind.empty())
        {
            ERRORLOG("stake transaction {} of {} has no readable StakeType, skipped", hash, address);
            continue;
        }
        if (stakeType == global::ca::StakeType::Net && kind != global::ca::kNetSign)
        {
            continue;
        }
        for (const auto& out : tx.utxo().vout())
        {
            if (out.addr() == global::ca::kVirtualStakeAddr && out.value() > 0)
            {
                total += static_cast<uint64_t>(out.value());
            }
        }
    }
    stake = total;
    return 0;
}

int CheckVerifyNodeQualification(const std::string& address)
{
    uint64_t stake = 0;
    if (SearchStake(address, stake, global::ca::StakeType::Net) != 0)
    {
        ERRORLOG("{} No pledge", address);
        return -1;
    }

    uint64_t top = 0;
    {
        DBReader reader;
        if (reader.GetBlockTop(top) != DB_SUCCESS)
        {
            ERRORLOG("db get top failed!!");
            return -2;
        }
    }
    const uint64_t minStake = top == 0 ? kVerifyNodeMinStakeAtGenesis : kVerifyNodeMinStake;
    const uint64_t minTotal = top == 0 ? kVerifyNodeMinStakeAndInvestAtGenesis : kVerifyNodeMinStakeAndInvest;
    if (stake < minStake)
    {
        ERRORLOG("stake amount less than {}", minStake);
        return -2;
    }

    uint64_t invested = 0;
    const int ret = MagicSingleton<BonusAddrCache>::GetInstance()->getAmount(address, invested);
    if (ret < 0)
    {
        ERRORLOG("invest BonusAddr: {}, ret:{}", address, ret);
        return -3;
    }
    const uint64_t sum = stake + invested;
    if (sum < stake || sum < minTotal)  // a wrapped sum is no qualification
    {
        ERRORLOG("pledgeamount + invest_amount = {} less than {}", sum, minTotal);
        return -4;
    }
    return 0;
}
