#ifndef ZOR_CA_CONTRACT_TX_REQUEST_H
#define ZOR_CA_CONTRACT_TX_REQUEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "proto/ca_protomsg.pb.h"

// The request that carries a contract transaction to its distribution manager: the
// node's version at both levels, type 0, the serialised transaction (empty for one the
// client signs later), the base height, the contracts whose storage the run touched
// in the builder's order, and the VRF record when there is one.
ContractTxMsgReq MakeContractTxMsgReq(const std::string& txBytes, uint64_t height,
                                      const std::vector<std::string>& touched, const Vrf* vrf);

#endif
