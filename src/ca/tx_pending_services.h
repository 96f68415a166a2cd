#ifndef ZOR_CA_TX_PENDING_SERVICES_H
#define ZOR_CA_TX_PENDING_SERVICES_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// The calls that the ledger, qualification and reward rules make into other
// services: the verify-node qualification, and those this build does not have yet
// (the missing-block fetch, the daily economic totals). Each one answers its service's refusal or
// "not found" code and logs that the service is missing; none pretends success.
// When a service lands, its call replaces the body here. Any thread.

// The verify-node test of `addr` (CheckVerifyNodeQualification): 0 qualified, else
// its negative code.
int VerifyNodeQualification(const std::string& addr);

// Queues `utxoHash` for the fetch of the block that holds it. Now: logged only.
void QueueMissingUtxo(const std::string& utxoHash);

// The investments in `bonusAddr` that count for the day of `time` (investor ->
// (amount, duration)). Now: -7 (no investor counts).
int InvestmentsOfTheDay(const std::string& bonusAddr, uint64_t time, uint64_t dayStart,
                        std::map<std::string, std::pair<uint64_t, uint64_t>>& investors);

// Yesterday's circulation, investment and burnt totals. Now: -101, -301, -201 (the
// total is unreadable).
int CirculationYesterday(uint64_t time, uint64_t& total);
int InvestmentYesterday(uint64_t time, uint64_t& total);
int BurnYesterday(uint64_t time, uint64_t& total);

#endif
