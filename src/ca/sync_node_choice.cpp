#include "ca/sync_node_choice.h"

#include <algorithm>
#include <random>
#include <set>

#include "include/logging.h"

namespace
{
// Draws from `pool` until `num` are chosen or it is empty; peers below the baseline
// leave the pool without being chosen.
void Draw(std::vector<Node> pool, uint32_t num, uint64_t heightBaseline, std::mt19937& engine,
          std::set<std::string>& chosen, const char* skippedText, const char* chosenText)
{
    while (chosen.size() < num && !pool.empty())
    {
        std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
        const size_t index = pick(engine);
        const Node& node = pool[index];
        if (node.height < heightBaseline)
        {
            DEBUGLOG(fmt::runtime(skippedText), node.height, heightBaseline, node.address);
        }
        else
        {
            DEBUGLOG(fmt::runtime(chosenText), pool.size(), node.address, index, node.height);
            chosen.insert(node.address);
        }
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(index));
    }
}
}  // namespace

int SyncBlock::_GetSyncNodeBasic(uint32_t num, uint64_t heightBaseline, const std::vector<std::string>& pledgeAddr,
                                 std::vector<std::string>& sendNodeIds, const SyncNodeView& view)
{
    DEBUGLOG("{} Nodes have passed qualification verification, heightBaseline:{}, num:{}", pledgeAddr.size(),
             heightBaseline, num);
    uint64_t selfTop = 0;
    if (view.top(selfTop) != 0)
    {
        ERRORLOG("db get top failed!!");
        return -1;
    }
    const bool young = selfTop <= kSyncYoungChainTop;

    const std::vector<Node> nodes = view.peers();
    std::vector<Node> qualified;
    uint64_t lowest = heightBaseline;
    for (const auto& node : nodes)
    {
        const int ret = view.qualify(node.address);
        DEBUGLOG("CheckVerifyNodeQualification ret:{}, addr:{}", ret, node.address);
        if (ret == 0)
        {
            qualified.push_back(node);
            lowest = std::min<uint64_t>(lowest, node.height);
        }
        else if (young)
        {
            lowest = std::min<uint64_t>(lowest, node.height);
        }
    }
    DEBUGLOG("qualifyingNode size:{}, nodes size:{}", qualified.size(), nodes.size());

    if (num == kSyncWholeNetwork)
    {
        heightBaseline = lowest;
        num = static_cast<uint32_t>(young ? nodes.size() : qualified.size());
        DEBUGLOG("Enable Byzantine consensus across the entire network, num:{}", num);
    }
    else if (num <= kMinSyncQualNodes - 1)
    {
        num = kMinSyncQualNodes;
    }

    std::random_device device;
    std::mt19937 engine(device());
    std::set<std::string> chosen;

    if (!young)
    {
        if (qualified.size() < kMinSyncQualNodes || num < kMinSyncQualNodes)
        {
            if (selfTop >= kSyncStrictQualHeight)
            {
                ERRORLOG("Insufficient qualifying nodes size:{}, global::ca::KMinSyncQualNodes:{}, num:{}",
                         qualified.size(), kMinSyncQualNodes, num);
                return -2;
            }
            ERRORLOG("Insufficient nodes size:{}, global::ca::KMinSyncQualNodes:{}", qualified.size(),
                     kMinSyncQualNodes);
            const std::vector<Node> again = view.peers();
            if (again.size() < kMinSyncQualNodes)
            {
                ERRORLOG("Insufficient nodes size:{}, global::ca::KMinSyncQualNodes:{}", again.size(),
                         kMinSyncQualNodes);
                return -2;
            }
            sendNodeIds.clear();
            for (const auto& node : again)
            {
                sendNodeIds.push_back(node.address);
            }
            std::shuffle(sendNodeIds.begin(), sendNodeIds.end(), engine);
            sendNodeIds.resize(std::max(sendNodeIds.size() / 2, kMinSyncQualNodes));
            return 0;
        }
        Draw(qualified, num, heightBaseline, engine, chosen, "node.height:{}, heightBaseline:{}, addr:{}",
             "qualifyingNode size:{}, addr:{}, index:{}, nodeHeight:{}");
    }
    else
    {
        Draw(qualified, num, heightBaseline, engine, chosen,
             "qualifyingNode.erase, node.height:{}, heightBaseline:{}, addr:{}",
             "qualifyingNode size:{}, addr:{}, index:{}, nodeHeight:{}");
        Draw(nodes, num, heightBaseline, engine, chosen, "node.height:{}, heightBaseline:{}, addr:{}",
             "sendNodeIdsSet size:{}, addr:{}, index:{}, nodeHeight:{}");
    }

    sendNodeIds.insert(sendNodeIds.end(), chosen.begin(), chosen.end());
    if (static_cast<double>(chosen.size()) < static_cast<double>(num) * 0.8)
    {
        for (const auto& node : nodes)
        {
            DEBUGLOG("Node height:{}", node.height);
        }
        ERRORLOG("sendNodeIds size: {}, num:{}", chosen.size(), num);
        sendNodeIds.clear();
        return -3;
    }
    return 0;
}

int SyncBlock::GetSyncNodeSimplify(uint32_t num, const std::vector<std::string>& pledgeAddr,
                                   std::vector<std::string>& sendNodeIds, const SyncNodeView& view)
{
    uint64_t selfTop = 0;
    if (view.top(selfTop) != 0)
    {
        ERRORLOG("get block top fail");
        return -11;
    }
    DEBUGLOG("find node base on self height {}", selfTop);
    return _GetSyncNodeBasic(num, selfTop, pledgeAddr, sendNodeIds, view);
}
