#include "ca/tx_pending_services.h"

#include "ca/tx_verify_node.h"
#include "ca/block_economic_totals.h"
#include "ca/block_save.h"
#include "include/logging.h"

int VerifyNodeQualification(const std::string& addr)
{
    return CheckVerifyNodeQualification(addr);
}

// The same notice block saving sends: it reaches the block fetch once block
// acceptance registers it, and is logged as lost until then.
void QueueMissingUtxo(const std::string& utxoHash)
{
    ca_algorithm::NoticeMissingUtxo(utxoHash);
}

int InvestmentsOfTheDay(const std::string& bonusAddr, uint64_t time, uint64_t dayStart,
                        std::map<std::string, std::pair<uint64_t, uint64_t>>& investors)
{
    return GetInvestmentAmountAndDuration(bonusAddr, time, dayStart, investors);
}

int CirculationYesterday(uint64_t time, uint64_t& total)
{
    return GetTotalCirculationYesterday(time, total);
}

int InvestmentYesterday(uint64_t time, uint64_t& total)
{
    return GetTotalInvestmentYesterday(time, total);
}

int BurnYesterday(uint64_t time, uint64_t& total)
{
    return GetTotalBurnYesterday(time, total);
}
