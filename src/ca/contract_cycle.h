#ifndef ZOR_CA_CONTRACT_CYCLE_H
#define ZOR_CA_CONTRACT_CYCLE_H

#include <cstdint>

// The time grid contract transactions are scheduled on. Times are UTC microseconds
// since the epoch. A contract cycle is 5 s long (TimeUtil::GetDispathContractCycleTime);
// seconds 8 and 9 of every 10 s are the blackout, in which no contract transaction is
// made or accepted, so that the cycle ending on the next 10 s is complete when it is
// dispatched.

inline constexpr uint64_t kContractSecondUs = 1000000;
// A cycle still takes transactions up to this long after its start; the dispatcher
// hands the cycle on at its first pass from then on.
inline constexpr uint64_t kContractCycleCloseUs = 6000000;

// true when `time` lies in the blackout: its whole second modulo 10 is 8 or 9
// (12:00:08.000000 ... 12:00:09.999999). Pure; any thread.
bool isLast3SecondsOfCycle(uint64_t time);

#endif
