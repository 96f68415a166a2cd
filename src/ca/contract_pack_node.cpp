/*
 * Draws a packing node from a seed and checks a draw made elsewhere. FindContractPackNode turns
 * the seed into a VRF output and proof, narrows the node list by height and qualification, sorts
 * it by address and lets CalculatePackNode map the output to a ring position.
 * VerifyContractPackNode qualifies and sorts a given list the same way, but also accepts
 * neighbours of the drawn position. Both must sort alike, since the draw is an index into that
 * order.
 */
#include "ca/contract_pack_node.h"

#include <algorithm>
#include <iostream>

#include "ca/tx_verify_node.h"
#include "ca/vrf.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/cycliclist.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

PackNodeView PackNodeView::Default()
{
    PackNodeView view;
    view.defaultAccount = [](Account& out) { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(out); };
    view.nodes = [] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(); };
    view.top = [](uint64_t& out) {
        DBReader reader;
        return reader.GetBlockTop(out) == DB_SUCCESS;
    };
    view.dataSource = [](const std::vector<Node>& nodes, uint64_t top) { return verifyVrfDataSource(nodes, top, false); };
    view.qualify = [](const std::string& address) { return CheckVerifyNodeQualification(address); };
    return view;
}

int CalculatePackNode(const std::vector<Node>& nodes, const double& randNum, const bool& withNeighbours,
                      std::vector<std::string>& targets)
{
    DEBUGLOG("CalculatePackNode nodes size :{} , randNum :{}", nodes.size(), randNum);
    // Truncates toward zero: 10 nodes and randNum 0.37 give index 3. A randNum in [0, 1) keeps the
    // index below the node count.
    const int index = static_cast<int>(static_cast<double>(nodes.size()) * randNum);
    Cycliclist<std::string> ring;
    for (const auto& node : nodes)
    {
        DEBUGLOG("CalculatePackNode node addr : {}", node.address);
        ring.push_back(node.address);
    }
    // Returns before any element is read and leaves `targets` as it came in.
    if (ring.size() < kPackNodeMinRing)
    {
        ERRORLOG("The number of looping linked lists = {} is less than the threshold number = {}", ring.size(),
                 kPackNodeMinRing);
        return -1;
    }
    const std::string chosen = ring[index];
    targets.push_back(chosen);
    if (withNeighbours)
    {
        for (int step = -kPackNodeNeighbourSpan; step <= kPackNodeNeighbourSpan; ++step)
        {
            // index + step can fall below zero or past the last node, so the loop relies on the
            // ring to wrap around.
            const std::string& addr = ring[index + step];
            // Comparing addresses rather than steps drops step 0 and any other place where the
            // chosen address turns up. Other addresses may repeat in a small ring, which does not
            // matter to a caller that only searches the list.
            if (addr != chosen)
            {
                targets.push_back(addr);
            }
        }
    }
    return 0;
}

int FindContractPackNode(const std::string& seed, std::string& packager, Vrf& vrf, std::set<std::string>& nodelist)
{
    return FindContractPackNode(seed, packager, vrf, nodelist, PackNodeView::Default());
}

int FindContractPackNode(const std::string& seed, std::string& packager, Vrf& vrf, std::set<std::string>& nodelist,
                         const PackNodeView& view)
{
    Account account;
    if (view.defaultAccount(account) != 0)
    {
        ERRORLOG("FindContractPackNode: the node has no default account");
        return -1;
    }
    std::string output;
    std::string proof;
    // The output decides the draw below, while the proof goes into `vrf` with the public key, so
    // that others can check the output against the seed.
    const int created = MagicSingleton<VRF>::GetInstance()->CreateVRF(account.GetKey(), seed, output, proof);
    if (created != 0)
    {
        std::cout << "error create:" << created << std::endl;
        ERRORLOG("FindContractPackNode: CreateVRF ret {}", created);
        return -2;
    }
    const std::vector<Node> nodes = view.nodes();
    if (nodes.empty())
    {
        ERRORLOG("nodeList.empty()  fail!!!");
        return -3;
    }
    uint64_t top = 0;
    if (!view.top(top))
    {
        ERRORLOG("GetBlockTop error!");
        return -4;
    }
    const std::string shortSeed = seed.substr(0, 10);
    std::vector<Node> candidates;
    for (const auto& node : nodes)
    {
        // Only nodes that have reached the own top stay: with top 100, a node at 99 is skipped,
        // while 100 and 101 are kept.
        if (node.height < top)
        {
            DEBUGLOG("VVVVVVVXXX item.height < top ({} < {}) nodelist node info nodeId:{}, contractHash:{}", node.height,
                     top, node.address, shortSeed);
            continue;
        }
        DEBUGLOG("VVVVVVV self Top:{} nodelist node info nodeId:{}, contractHash:{}", top, node.address, shortSeed);
        candidates.push_back(node);
        // Collected before the qualification filter, so the set can name nodes that take no part
        // in the draw. It is added to, not cleared, and keeps these entries when a later step
        // fails.
        nodelist.insert(node.address);
    }
    const int source = view.dataSource(candidates, top);
    if (source != 0)
    {
        ERRORLOG("verifyVrfDataSource fail ! ,ret:{}", source);
        return -5;
    }
    std::vector<Node> qualified;
    for (const auto& node : candidates)
    {
        if (view.qualify(node.address) == 0)
        {
            qualified.push_back(node);
        }
    }
    // The draw is a position, so the order must not depend on how the peer list happened to be
    // arranged.
    std::sort(qualified.begin(), qualified.end(),
              [](const Node& a, const Node& b) { return a.address < b.address; });
    std::vector<std::string> targets;
    // The result code is not needed: too few nodes leave `targets` empty, which becomes -6 below.
    // With neighbours off, success yields exactly one address.
    CalculatePackNode(qualified, VRF::GetRandNum(output), false, targets);
    if (targets.empty())
    {
        ERRORLOG("targetAddrs is empty");
        return -6;
    }
    packager = targets.front();
    VrfData* data = vrf.mutable_vrfdata();
    // Carries the seed itself, and the height below records the top the candidates were filtered
    // by.
    data->set_hash(seed);
    data->set_range(0);
    data->set_height(top);
    SetVrf(vrf, proof, account.GetPubStr());
    return 0;
}

int VerifyContractPackNode(const std::string& dispatchNodeAddr, const double& randNum, const std::string& targetAddr,
                           const std::vector<Node>& nodes)
{
    return VerifyContractPackNode(dispatchNodeAddr, randNum, targetAddr, nodes,
                                  [](const std::string& address) { return CheckVerifyNodeQualification(address); });
}

int VerifyContractPackNode(const std::string& /*dispatchNodeAddr*/, const double& randNum,
                           const std::string& targetAddr, const std::vector<Node>& nodes,
                           const std::function<int(const std::string&)>& qualify)
{
    DEBUGLOG("VerifyContractPackNode randNum : {}, targetAddr : {}", randNum, targetAddr);
    if (nodes.empty())
    {
        ERRORLOG("conNodeList.empty()  fail!!!");
        return -1;
    }
    // Heights are not looked at here, so positions match the original draw only if `nodes` already
    // leaves out the nodes that were skipped there.
    std::vector<Node> kept;
    for (const auto& node : nodes)
    {
        if (qualify(node.address) == 0)
        {
            kept.push_back(node);
        }
    }
    std::sort(kept.begin(), kept.end(), [](const Node& a, const Node& b) { return a.address < b.address; });
    std::vector<std::string> targets;
    // Neighbours are included to absorb small differences between two node lists. With randNum
    // 0.5, 10 nodes give index 5; one extra address sorting ahead of the target makes 11 nodes,
    // still index 5, with the target now at 6. It is found as long as the span is at least 1.
    const int ret = CalculatePackNode(kept, randNum, true, targets);
    if (ret != 0)
    {
        ERRORLOG("VerifyContractPackNode, CalculatePackNode ret : {}", ret);
        return -2;
    }
    for (const auto& addr : targets)
    {
        DEBUGLOG("VerifyContractPackNode result addr : {}", addr);
    }
    if (std::find(targets.begin(), targets.end(), targetAddr) == targets.end())
    {
        ERRORLOG("VerifyContractPackNode The current address , not equal contract package address : {} ", targetAddr);
        return -3;
    }
    return 0;
}
