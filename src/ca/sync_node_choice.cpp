/*
 * Chooses the peers a sync request goes to and decides, by asking peers for their chain hash,
 * whether the network looks split at the current height. The entry points read the own top, settle
 * on a height baseline and hand over to _GetSyncNodeBasic, which qualifies the peers and draws at
 * random. The fork check runs as a chain: filter peers by height, collect their hashes into a
 * tally, then reduce the tally to one group of addresses. Between calls _GetSyncNode keeps a
 * repeat counter, the height it belongs to and a flag that switches the baseline, so its result
 * depends on earlier calls.
 */
#include "ca/sync_block.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "ca/sync_requests.h"
#include "include/logging.h"

using namespace sync_state;

namespace
{
// Draws from `pool` until `num` are chosen or it is empty; peers below the baseline
// leave the pool without being chosen.
void Draw(std::vector<Node> pool, uint32_t num, uint64_t heightBaseline, std::mt19937& engine,
          std::set<std::string>& chosen, const char* skippedText, const char* chosenText)
{
    // The size of chosen counts across pools, so a second draw into the same set only fills what
    // the first left open. An address already in the set does not bring the loop nearer to num.
    while (chosen.size() < num && !pool.empty())
    {
        // The loop condition keeps the pool non-empty here, otherwise size() - 1 would wrap. The
        // range is rebuilt each round because the pool shrinks.
        std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
        const size_t index = pick(engine);
        const Node& node = pool[index];
        if (node.height < heightBaseline)
        {
            // The text comes in at run time, so its placeholders must fit these three arguments;
            // the text for a chosen peer gets four.
            DEBUGLOG(fmt::runtime(skippedText), node.height, heightBaseline, node.address);
        }
        else
        {
            DEBUGLOG(fmt::runtime(chosenText), pool.size(), node.address, index, node.height);
            chosen.insert(node.address);
        }
        // Erasing in both cases is what ends the loop. It must come last, since node refers into
        // the pool.
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(index));
    }
}
}  // namespace

// Returns 0 on success, -1 when the own top cannot be read, -2 when there are too few peers to
// draw from and -3 when too few were drawn.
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
    // Starting from the given baseline means the result can only lower it, never raise it.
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
            // On a young chain unqualified peers may be drawn too, so their heights have to count
            // towards the lowest one.
            lowest = std::min<uint64_t>(lowest, node.height);
        }
    }
    DEBUGLOG("qualifyingNode size:{}, nodes size:{}", qualified.size(), nodes.size());

    if (num == kSyncWholeNetwork)
    {
        // Lowering the baseline keeps the draw from skipping a candidate for its height: with
        // baseline 100 and qualified peers at 98 and 120 it becomes 98.
        heightBaseline = lowest;
        num = static_cast<uint32_t>(young ? nodes.size() : qualified.size());
        DEBUGLOG("Enable Byzantine consensus across the entire network, num:{}", num);
    }
    else if (num <= kMinSyncQualNodes - 1)
    {
        // A smaller request is raised to the minimum, so the checks below work with the raised
        // number.
        num = kMinSyncQualNodes;
    }

    std::random_device device;
    std::mt19937 engine(device());
    std::set<std::string> chosen;

    if (!young)
    {
        // After the raise above, num can be below the minimum only in the whole-network case,
        // where it equals the number of qualified peers.
        if (qualified.size() < kMinSyncQualNodes || num < kMinSyncQualNodes)
        {
            // From this height on a shortage of qualified peers is final; below it, the choice
            // falls back to all connected peers.
            if (selfTop >= kSyncStrictQualHeight)
            {
                ERRORLOG("Insufficient qualifying nodes size:{}, global::ca::KMinSyncQualNodes:{}, num:{}",
                         qualified.size(), kMinSyncQualNodes, num);
                return -2;
            }
            ERRORLOG("Insufficient nodes size:{}, global::ca::KMinSyncQualNodes:{}", qualified.size(),
                     kMinSyncQualNodes);
            // The peer list is read afresh, so its size may differ from the one examined above.
            // This fallback applies neither qualification nor the height baseline.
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
            // Shuffling before the cut makes the kept half random instead of the front of the
            // list.
            std::shuffle(sendNodeIds.begin(), sendNodeIds.end(), engine);
            // The size check above guarantees that this only shortens the list. Of 40 peers 20
            // stay, or the minimum if that is larger.
            sendNodeIds.resize(std::max(sendNodeIds.size() / 2, kMinSyncQualNodes));
            return 0;
        }
        Draw(qualified, num, heightBaseline, engine, chosen, "node.height:{}, heightBaseline:{}, addr:{}",
             "qualifyingNode size:{}, addr:{}, index:{}, nodeHeight:{}");
    }
    else
    {
        // Qualified peers get the first chance; the draw from all peers then fills the places
        // still free.
        Draw(qualified, num, heightBaseline, engine, chosen,
             "qualifyingNode.erase, node.height:{}, heightBaseline:{}, addr:{}",
             "qualifyingNode size:{}, addr:{}, index:{}, nodeHeight:{}");
        Draw(nodes, num, heightBaseline, engine, chosen, "node.height:{}, heightBaseline:{}, addr:{}",
             "sendNodeIdsSet size:{}, addr:{}, index:{}, nodeHeight:{}");
    }

    sendNodeIds.insert(sendNodeIds.end(), chosen.begin(), chosen.end());
    // The share is measured against num as adjusted above, not as the caller passed it.
    if (static_cast<double>(chosen.size()) < static_cast<double>(num) * kSyncMinChosenShare)
    {
        for (const auto& node : nodes)
        {
            DEBUGLOG("Node height:{}", node.height);
        }
        ERRORLOG("sendNodeIds size: {}, num:{}", chosen.size(), num);
        // Failure leaves the list empty, including anything the caller had in it before.
        sendNodeIds.clear();
        return -3;
    }
    return 0;
}

int SyncBlock::GetSyncNodeSimplify(uint32_t num, uint64_t /*chainHeight*/, const std::vector<std::string>& pledgeAddr,
                                   std::vector<std::string>& sendNodeIds, const SyncNodeView& view)
{
    uint64_t selfTop = 0;
    if (const int status = view.top(selfTop); status != 0)
    {
        ERRORLOG("get block top fail");
        // The offset carries the status out to the caller: a status of 1 becomes -11.
        return -10 - status;
    }
    DEBUGLOG("find node base on self height {}", selfTop);
    return _GetSyncNodeBasic(num, selfTop, pledgeAddr, sendNodeIds, view);
}

int SyncBlock::_GetSyncNode(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                            std::vector<std::string>& sendNodeIds)
{
    return _GetSyncNode(num, chainHeight, pledgeAddr, sendNodeIds, SyncServices::Default());
}

// While the own top is at or above chainHeight, successive calls alternate the baseline. With top
// 100, chain height 90 and the flag clear, the first call uses 100 and the next 90. A top below
// chainHeight always means chainHeight.
int SyncBlock::_GetSyncNode(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                            std::vector<std::string>& sendNodeIds, const SyncServices& services)
{
    const SyncNodeView& view = services.nodes;
    uint64_t selfTop = 0;
    if (const int status = view.top(selfTop); status != 0)
    {
        ERRORLOG("get block top fail");
        return -10 - status;
    }
    if (selfTop == chainHeight)
    {
        if (selfTop == forkCheckTopHeight)
        {
            // Not reset after a check: every further call at this height checks again.
            if (++forkCheckTopCount > 5)
            {
                // The first call at a new height sets the counter to 0, so the sixth repeat after
                // it is the first to get here.
                std::vector<std::string> selected;
                if (_NeedByzantineAdjustment(chainHeight, pledgeAddr, selected, services))
                {
                    const int ret = _GetSyncNodeBasic(num, chainHeight, selected, sendNodeIds, view);
                    if (ret == 0)
                    {
                        DEBUGLOG("Preparing to solve the forking problem");
                        return 0;
                    }
                    DEBUGLOG("get sync node fail, ret: {}", ret);
                    // Makes the test below fail, so this same call goes on with the chain height.
                    useChainHeightNext = true;
                }
            }
        }
        else
        {
            forkCheckTopCount = 0;
            forkCheckTopHeight = selfTop;
        }
    }
    if (!useChainHeightNext && selfTop >= chainHeight)
    {
        DEBUGLOG("find node base on self height {}", selfTop);
        useChainHeightNext = true;
        return _GetSyncNodeBasic(num, selfTop, pledgeAddr, sendNodeIds, view);
    }
    DEBUGLOG("find node base on chain height {}", chainHeight);
    useChainHeightNext = false;
    return _GetSyncNodeBasic(num, chainHeight, pledgeAddr, sendNodeIds, view);
}

// True only when all three steps succeed; selected is filled only by the last one.
bool SyncBlock::_NeedByzantineAdjustment(uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                                         std::vector<std::string>& selected, const SyncServices& services)
{
    const std::vector<Node> nodes = services.nodes.peers();
    std::vector<std::string> atHeight;
    if (!_CheckRequirementAndFilterQualifyingNodes(chainHeight, pledgeAddr, nodes, atHeight))
    {
        return false;
    }
    SyncForkTally tally;
    if (!_GetSyncNodeSumhashInfo(nodes, atHeight, tally, services))
    {
        return false;
    }
    return _GetSelectedAddr(tally, selected);
}

bool SyncBlock::_CheckRequirementAndFilterQualifyingNodes(uint64_t chainHeight,
                                                          const std::vector<std::string>& pledgeAddr,
                                                          const std::vector<Node>& nodes,
                                                          std::vector<std::string>& atHeight)
{
    const std::set<std::string> pledge(pledgeAddr.begin(), pledgeAddr.end());
    int above = 0;
    for (const auto& node : nodes)
    {
        if (node.height > chainHeight)
        {
            // Up to three peers above the height are tolerated; the fourth ends the check, because
            // the chain is then evidently longer than chainHeight.
            if (++above > 3)
            {
                DEBUGLOG("chain height isn't top hight in the network");
                return false;
            }
        }
        else if (node.height == chainHeight && pledge.count(node.address) != 0)
        {
            atHeight.push_back(node.address);
        }
    }
    DEBUGLOG("qualifyingStakeNodes size: {}", atHeight.size());
    return true;
}

bool SyncBlock::_GetSyncNodeSumhashInfo(const std::vector<Node>& nodes, const std::vector<std::string>& atHeight,
                                        SyncForkTally& tally, const SyncServices& services)
{
    // Unsigned on purpose: with fewer than 5 peers at the height the count wraps and the
    // wait runs its whole time.
    const size_t expected = nodes.size() > 24 ? atHeight.size() - 5 : atHeight.size();
    DEBUGLOG("receiveRequirement size: {}", expected);
    std::vector<std::string> answers;
    const int ret = services.ask(kForkCheckWaitSeconds, static_cast<uint32_t>(expected), atHeight,
                                 [](const std::string& id, const std::string& msgId) {
                                     DEBUGLOG("get sync node hash from {}", id);
                                     SendSyncNodeHashReq(id, msgId);
                                 },
                                 answers);
    if (ret == -1)
    {
        ERRORLOG("Create wait fail");
        return false;
    }
    if (ret == -2)
    {
        ERRORLOG("GetSyncNodeSumhashInfo AddResNode fail");
        return false;
    }
    // Any other failure drops the round, even if some answers have arrived.
    if (ret != 0)
    {
        ERRORLOG("wait sync node hash time out send:{} recv:{}", atHeight.size(), answers.size());
        return false;
    }
    for (const auto& raw : answers)
    {
        SyncNodeHashAck ack;
        if (!ack.ParseFromString(raw))
        {
            ERRORLOG("SyncNodeHashAck parse fail");
            // One unreadable answer is left out of the tally without spoiling the rest.
            continue;
        }
        // A hash seen for the first time gets a new entry counting from zero.
        auto& entry = tally[ack.hash()];
        ++entry.first;
        entry.second.push_back(ack.self_node_id());
    }
    return true;
}

bool SyncBlock::_GetSelectedAddr(SyncForkTally& tally, std::vector<std::string>& selected)
{
    const double receiveNum = static_cast<double>(tally.size());
    DEBUGLOG("receive_num: {}", tally.size());
    for (auto it = tally.begin(); it != tally.end();)
    {
        const double scale = static_cast<double>(it->second.first) / receiveNum;
        if (scale < 0.34)
        {
            DEBUGLOG("erase sum hash {} which scale is {}", it->first.substr(0, 6), scale);
            it = tally.erase(it);
        }
        else
        {
            ++it;
        }
    }
    DEBUGLOG("sumHash size: {}", tally.size());
    // The check goes on only with exactly two hashes left; a single one means there is no split to
    // settle.
    if (tally.size() != 2)
    {
        return false;
    }
    auto& first = *tally.begin();
    auto& last = *std::next(tally.begin());
    DEBUGLOG("first hash {} hits {}; last hash {} hits {}", first.first.substr(0, 6), first.second.first,
             last.first.substr(0, 6), last.second.first);
    // A tie goes to the first hash in tally order. The addresses are moved out, so that tally
    // entry must not be read afterwards.
    selected = std::move(last.second.first > first.second.first ? last.second.second : first.second.second);
    return true;
}

size_t SyncQualifiedPeerCount(const SyncNodeView& view)
{
    size_t count = 0;
    for (const auto& node : view.peers())
    {
        count += view.qualify(node.address) == 0 ? 1 : 0;
    }
    return count;
}

// Tests hits for a strict majority of total, for totals from 1 to 10; any other total fails, as do
// hits above total.
bool SyncBlock::checkByzantine(int total, int hits)
{
    static const std::map<int, std::set<int>> table = [] {
        std::map<int, std::set<int>> quorum;
        for (int n = 1; n <= 10; ++n)
        {
            // Integer division makes this more than half: 3 of 4, 3 of 5, 6 of 10.
            for (int h = n / 2 + 1; h <= n; ++h)
            {
                quorum[n].insert(h);
            }
        }
        return quorum;
    }();
    const auto it = table.find(total);
    if (it != table.end() && it->second.count(hits) != 0)
    {
        DEBUGLOG("byzantine success total {} hit {}", total, hits);
        return true;
    }
    DEBUGLOG("byzantine fail total {} hit {}", total, hits);
    return false;
}
