#ifndef ZOR_CA_TX_PENDING_SERVICES_H
#define ZOR_CA_TX_PENDING_SERVICES_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// The calls that the ledger, qualification and reward rules make into services of
// other subsystems: the verify-node qualification, the missing-block fetch and the
// daily economic totals. Each one answers its service's own codes. Any thread.

// The verify-node test of `addr` (CheckVerifyNodeQualification): 0 qualified, else
// its negative code.
int VerifyNodeQualification(const std::string& addr);

// Queues `utxoHash` for the fetch of the block that holds it: the missing-UTXO
// notice of block saving (ca_algorithm::NoticeMissingUtxo); logged only while block
// acceptance has not registered it.
void QueueMissingUtxo(const std::string& utxoHash);

// The investments in `bonusAddr` that count for the day of `time` (investor ->
// (amount, duration)): GetInvestmentAmountAndDuration and its codes.
int InvestmentsOfTheDay(const std::string& bonusAddr, uint64_t time, uint64_t dayStart,
                        std::map<std::string, std::pair<uint64_t, uint64_t>>& investors);

// Yesterday's circulation, investment and burnt totals: GetTotalCirculationYesterday,
// GetTotalInvestmentYesterday, GetTotalBurnYesterday and their codes.
int CirculationYesterday(uint64_t time, uint64_t& total);
int InvestmentYesterday(uint64_t time, uint64_t& total);
int BurnYesterday(uint64_t time, uint64_t& total);

#endif
