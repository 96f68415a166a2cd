#include "ca/tx_pending_services.h"

#include "ca/tx_verify_node.h"
#include "include/logging.h"

int VerifyNodeQualification(const std::string& addr)
{
    return CheckVerifyNodeQualification(addr);
}

// The block fetch of block acceptance is not built yet: the hash is only logged.
void QueueMissingUtxo(const std::string& utxoHash)
{
    ERRORLOG("PushMissUTXO is not available, utxo:{}", utxoHash);
}

// The daily economic totals are not built yet.
int InvestmentsOfTheDay(const std::string& bonusAddr, uint64_t, uint64_t,
                        std::map<std::string, std::pair<uint64_t, uint64_t>>&)
{
    ERRORLOG("GetInvestmentAmountAndDuration is not available, bonusAddr:{}", bonusAddr);
    return -7;
}

int CirculationYesterday(uint64_t, uint64_t&)
{
    ERRORLOG("GetTotalCirculationYesterday is not available");
    return -101;
}

int InvestmentYesterday(uint64_t, uint64_t&)
{
    ERRORLOG("GetTotalInvestmentYesterday is not available");
    return -301;
}

int BurnYesterday(uint64_t, uint64_t&)
{
    ERRORLOG("GetTotalBurnYesterday is not available");
    return -201;
}
