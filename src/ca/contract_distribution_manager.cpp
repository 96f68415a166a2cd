/*
 * Picks the issuing node of a contract transaction from its time and height, and checks such a
 * pick made elsewhere. The choosing side lets CalculateThePackerByTime do the selection and copies
 * its source hash and proof into the Vrf. The checking side reloads the data source, compares its
 * hash with the claimed one and repeats the draw over the node list. The two agree only while both
 * nodes read the same data source for that time and height.
 */
#include "ca/contract_distribution_manager.h"

#include <iostream>
#include <vector>

#include "ca/block_packager.h"
#include "ca/vrf.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

int GetContractDistributionManager(const uint64_t& txTime, const uint64_t& height, std::string& manager, Vrf& vrf)
{
    std::string proof;
    std::string sourceHash;
    std::string chosen;
    const int ret = CalculateThePackerByTime(txTime, height, chosen, proof, sourceHash);
    if (ret != 0)
    {
        ERRORLOG("CalculateThePackerByTime ret : {}", ret);
        return -1;
    }
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
    {
        ERRORLOG("GetContractDistributionManager: the node has no default account");
        return -2;
    }
    // Written only now that both lookups have succeeded, so either error return leaves the
    // caller's `manager` and `vrf` as they were.
    manager = chosen;
    if (manager == account.GetAddr())
    {
        DEBUGLOG("The package address is the same as the default address : {}", manager);
    }
    std::cout << "packager: 0x" << manager << std::endl;
    DEBUGLOG("GetContractDistributionManager : {} , tx time : {}", manager,
             MagicSingleton<TimeUtil>::GetInstance()->FormatUTCTimestamp(txTime));

    VrfData* data = vrf.mutable_vrfdata();
    data->set_hash(sourceHash);
    data->set_range(0);
    data->set_percentage(0);
    SetVrf(vrf, proof, account.GetPubStr());
    std::cout << "**********VRF Generated the number end**********************" << std::endl;
    return 0;
}

int VerifyContractDistributionManager(const CTransaction& tx, const uint64_t& height, const Vrf& vrf)
{
    DEBUGLOG("Issuing transaction verification tx hash = {}", tx.hash());
    const std::string& claimed = vrf.vrfdata().hash();
    std::string sourceHash;
    std::vector<std::string> nodes;
    const int ret = GetVrfDataSourceByTime(tx.time(), height, sourceHash, nodes);
    if (ret != 0)
    {
        ERRORLOG("GetTheVrfDataSourceByTime error ret : {}", ret);
        return -2;
    }
    // The draw below runs on this node's own list, so the hash is compared first: that tells a
    // differing data source (-3) from a wrong issuer (-4).
    if (claimed != sourceHash)
    {
        ERRORLOG("The transaction hash is inconsistent! hash obtained from vrf data: {}, Computational hash: {}",
                 claimed, sourceHash);
        return -3;
    }
    // A data source holds exactly kPackagerDataSourceSize addresses (its reader
    // refuses any other count), so the index is in range.
    const uint64_t unit = MagicSingleton<TimeUtil>::GetInstance()->GetTheTimestampPerUnitOfTime(tx.time());
    // The seed is the hash of the unit's decimal text, not of the exact time, so transactions
    // whose times fall in one unit give the same index.
    const std::string seed = Getsha256hash(std::to_string(unit));
    const std::string& target = nodes[VRF::GetRandNum(seed, kPackagerDataSourceSize)];
    if (tx.identity() != target)
    {
        ERRORLOG("Issuing node = {} not equal target node = {}", tx.identity(), target);
        return -4;
    }
    return 0;
}
