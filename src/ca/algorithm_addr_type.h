#ifndef ZOR_CA_ALGORITHM_ADDR_TYPE_H
#define ZOR_CA_ALGORITHM_ADDR_TYPE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ca_algorithm
{
// Appends the four kind flags of `addr`, in this order: "isStaked" (it has stake
// UTXOs), "isInvested" (it has invested in a node), "isBonus" (it may claim the
// daily bonus now) and "isQualified" (it is a verify node with a bonus for today).
// Never fails: a failed read or check gives false. Any thread; the overload with
// `now` judges at that time (UTC microseconds).
void GetAddrType(const std::string& addr, std::vector<std::pair<std::string, bool>>& addrType);
void GetAddrType(const std::string& addr, std::vector<std::pair<std::string, bool>>& addrType, uint64_t now);
}  // namespace ca_algorithm

#endif
