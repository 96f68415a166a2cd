// Group execution of the packager's contract batches.
#include "ca/transaction_cache.h"
#include "include/logging.h"

// Execution is not wired yet: every run is refused, never reported as done.
std::pair<int, std::string> TransactionCache::_ExecuteContracts(const std::map<std::string, CTransaction>& group,
                                                                uint64_t /*height*/)
{
    if (group.empty())
    {
        return {0, ""};
    }
    ERRORLOG("contract group of {} not executed: no executor, txHash:{}", group.size(), group.begin()->first);
    return {-1, group.begin()->first};
}

int TransactionCache::_AddContractInfoCache(const CTransaction& tx, std::map<std::string, std::string>& /*preHashMap*/,
                                            ContractDataCache* /*cache*/, uint64_t /*blockHeight*/)
{
    ERRORLOG("contract transaction not executed: no executor, txHash:{}", tx.hash());
    return -1;
}

bool TransactionCache::_VerifyDirtyContract(const std::string& txHash, const std::vector<std::string>& /*touched*/)
{
    ERRORLOG("dirty contract not found hash: {}", txHash);
    return false;
}
