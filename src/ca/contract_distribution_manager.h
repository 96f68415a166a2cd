#ifndef ZOR_CA_CONTRACT_DISTRIBUTION_MANAGER_H
#define ZOR_CA_CONTRACT_DISTRIBUTION_MANAGER_H

#include <cstdint>
#include <string>

#include "proto/ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// The node that issues a contract transaction: the packager of the transaction's
// 10-second unit of time, chosen among the verify-signers of the unit's data source
// at the chain height the transaction was built on. Every node recomputes it from
// the transaction's time and that height, so all contract transactions of one unit
// meet at the same node.

// Chooses the manager for a transaction of time `txTime` built on `height`. 0 with
// its address in `manager` and `vrf` naming the data source (vrfdata.hash, range and
// percentage 0, Vrfsign.pub the default account's key, an empty sign); -1 no data
// source (nothing is written); -2 the node has no default account.
int GetContractDistributionManager(const uint64_t& txTime, const uint64_t& height, std::string& manager, Vrf& vrf);

// 0 when tx.identity is the manager of tx.time at `height` and vrf.vrfdata.hash names
// that data source. -2 no data source; -3 `vrf` names another source; -4 another
// node is the manager. Vrfsign is not examined.
int VerifyContractDistributionManager(const CTransaction& tx, const uint64_t& height, const Vrf& vrf);

#endif
