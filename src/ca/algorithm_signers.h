#ifndef ZOR_CA_ALGORITHM_SIGNERS_H
#define ZOR_CA_ALGORITHM_SIGNERS_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "common/global.h"

class DBReader;

// Ledger queries about staked nodes: who signed too little on the previous day, and
// since when a node's stake reaches the minimum. Stateless; any thread, each call
// with its own DBReader.
namespace ca_algorithm
{
// Splits the block signers of the day period before the day of `time` (UTC
// microseconds) into `signCounts` (every signer with its count) and `abnormal` (only
// the signers below the truncated mean count, with count / mean). The caller passes
// both maps empty.
//   0   done (both maps may be empty: no signatures at all that day)
//  -1   the signer list of that period cannot be read (none stored included)
//  -2   a signer's count cannot be read (the maps keep what was filled)
int GetAbnormalSignAddrListByPeriod(uint64_t time, std::map<std::string, double>& abnormal,
                                    std::unordered_map<std::string, uint64_t>& signCounts);

// The stake age of `addr`: the time (UTC microseconds) of the stake transaction with
// which its "Net" stakes, taken oldest first, first reach the minimum stake of the
// current chain top; 0 when they never do or the address has no stake.
//  -1 stake type other than Net; -2 stake list unreadable; -3 a stake transaction
//  unreadable; -4 one does not parse; -5 its data has no TxInfo / StakeType;
//  -6 chain top unreadable.
// `db` is not used: the reads go through a reader made for the call.
int64_t GetPledgeTimeByAddr(const std::string& addr, global::ca::StakeType stakeType, DBReader* db = nullptr);
}  // namespace ca_algorithm

#endif
