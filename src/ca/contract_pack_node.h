#ifndef ZOR_CA_CONTRACT_PACK_NODE_H
#define ZOR_CA_CONTRACT_PACK_NODE_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "net/node.h"
#include "utils/account_manager.h"

#include "ca_protomsg.pb.h"

// The packager of a batch of contract transactions: the dispatcher's VRF over the
// batch seed picks a position on the ring of qualified candidates (ascending address,
// wrapping at the ends); the receiver accepts when it is that node or one of its four
// nearest ring neighbours, which absorbs a node or two of difference in the two views.
//
// Stateless; any thread. The node map and the VRF guard themselves.

// Fewer candidates on the ring than this choose nothing.
inline constexpr int kPackNodeMinRing = 25;
// Ring positions on each side of the chosen node that the check also accepts.
inline constexpr int kPackNodeNeighbourSpan = 2;

// What the choice reads of the node; Default() reads the node's own services.
struct PackNodeView
{
    // 0 with a copy of the default account (its key makes the proof).
    std::function<int(Account&)> defaultAccount;
    // Every node of the node map, connected or not, in ascending address order.
    std::function<std::vector<Node>()> nodes;
    // true with the own chain top.
    std::function<bool(uint64_t&)> top;
    // verifyVrfDataSource over the candidates at the top (small networks not allowed).
    std::function<int(const std::vector<Node>&, uint64_t)> dataSource;
    // 0 when the address qualifies as a verify node.
    std::function<int(const std::string&)> qualify;

    static PackNodeView Default();
};

// The ring rule over `nodes` (taken in the order given): appends the node at position
// trunc(size * randNum), and with `withNeighbours` the ones 2 and 1 before and 1 and 2
// after it (wrapping), to `targets`. 0; -1 when the ring holds fewer than
// kPackNodeMinRing nodes (`targets` untouched).
int CalculatePackNode(const std::vector<Node>& nodes, const double& randNum, const bool& withNeighbours,
                      std::vector<std::string>& targets);

// Chooses the packager for `seed`: 0 with `packager`, `vrf` (vrfdata hash = seed,
// range 0, height = top; Vrfsign = proof and the default key) and `nodelist` (every
// node at or above the top, qualified or not). -1 no default account; -2 the proof
// cannot be made; -3 empty node map; -4 no top; -5 the candidates are no acceptable
// data source; -6 the ring gave no packager.
int FindContractPackNode(const std::string& seed, std::string& packager, Vrf& vrf, std::set<std::string>& nodelist);
int FindContractPackNode(const std::string& seed, std::string& packager, Vrf& vrf, std::set<std::string>& nodelist,
                         const PackNodeView& view);

// 0 when `targetAddr` is the node chosen from the qualified `nodes` with `randNum`, or
// one of its four ring neighbours. -1 empty `nodes`; -2 ring too small; -3 not among
// them. `dispatchNodeAddr` is not used. The form without `qualify` reads
// CheckVerifyNodeQualification.
int VerifyContractPackNode(const std::string& dispatchNodeAddr, const double& randNum, const std::string& targetAddr,
                           const std::vector<Node>& nodes);
int VerifyContractPackNode(const std::string& dispatchNodeAddr, const double& randNum, const std::string& targetAddr,
                           const std::vector<Node>& nodes, const std::function<int(const std::string&)>& qualify);

#endif
