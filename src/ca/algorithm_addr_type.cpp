/*
 * Labels an address with four named flags, appended in the order isStaked, isInvested, isBonus,
 * isQualified to whatever the list already holds. The overload without a time passes the current
 * UTC timestamp.
 */
#include "ca/algorithm_addr_type.h"

#include <map>

#include "ca/algorithm_reward.h"
#include "ca/tx_pending_services.h"
#include "ca/tx_qualification.h"
#include "db/db_api.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace ca_algorithm
{
void GetAddrType(const std::string& addr, std::vector<std::pair<std::string, bool>>& addrType, uint64_t now)
{
    DBReader reader;
    std::vector<std::string> list;
    addrType.emplace_back("isStaked", reader.GetStakeAddressUtxo(addr, list) == DB_SUCCESS);
    list.clear();
    addrType.emplace_back("isInvested", reader.GetBonusAddrByInvestAddr(addr, list) == DB_SUCCESS);

    std::map<std::string, uint64_t> rewards;
    // Both remaining flags are false when either call fails, even if the other would succeed. The
    // second call is skipped once the first has failed.
    if (CalcBonusValue(now, addr, rewards, false) != 0 || VerifyNodeQualification(addr) != 0)
    {
        addrType.emplace_back("isBonus", false);
        addrType.emplace_back("isQualified", false);
        return;
    }
    addrType.emplace_back("isBonus", CheckBonusQualification(addr, now, true, now) == 0);
    addrType.emplace_back("isQualified", true);
}

void GetAddrType(const std::string& addr, std::vector<std::pair<std::string, bool>>& addrType)
{
    GetAddrType(addr, addrType, MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
}
}  // namespace ca_algorithm
