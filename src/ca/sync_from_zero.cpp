// Sync from zero: a node far behind agrees the sum hashes of 100-height ranges above
// its top with its peers, fetches each range from one peer that reported the agreed
// hash, checks it against that hash and hands every range on once all have arrived.
#include <algorithm>
#include <random>

#include "ca/algorithm_block.h"
#include "ca/block_sum_hash.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_block.h"
#include "ca/sync_requests.h"
#include "ca/sync_vote_tally.h"
#include "include/logging.h"

using namespace sync_state;

namespace
{
// Share of the peers whose answers the sum hash request waits for, and also the quorum when the
// whole network is asked.
constexpr double kFromZeroAcceptanceRate = 0.8;
// Share of the counted answers a sum hash needs to be agreed, and the base of the quorum when
// fewer peers than the whole network are asked.
constexpr double kFromZeroAgreeShare = 0.66;
constexpr uint64_t kSumHashRange = 100;
}  // namespace

// Runs one round in three steps: peers, vote on sum hashes, fetch of the ranges. The offsets 1000,
// 2000 and 3000 tell the caller which step failed: -4 from the vote becomes -2004, -9 from the
// fetch -3009. Zero comes back only when no range of the round is left open.
int SyncBlock::_RunFromZeroSyncOnce(const std::vector<std::string>& pledgeAddr, uint64_t chainHeight,
                                    uint64_t selfNodeHeight, uint32_t syncSendZeroSyncNum,
                                    const SyncServices& services)
{
    std::vector<std::string> sendNodeIds;
    if (const int ret = GetSyncNodeSimplify(syncSendZeroSyncNum, chainHeight, pledgeAddr, sendNodeIds, services.nodes);
        ret != 0)
    {
        return ret - 1000;
    }

    std::vector<uint64_t> heights;
    // Ranges left open by the last round go first. The swap also empties the stored list, and only
    // the end of the fetch step fills it again, so a round that fails before that point makes the
    // next one work out a fresh window.
    if (!_fromZeroPendingHeights.empty())
    {
        heights.swap(_fromZeroPendingHeights);
    }
    else
    {
        uint64_t last = ca_algorithm::GetSumHashFloorHeight(chainHeight) - kSumHashRange;
        const uint64_t first = ca_algorithm::GetSumHashCeilingHeight(selfNodeHeight);
        DEBUGLOG("chainHeight:{}, syncHeight:{}, heightCeiling:{}", chainHeight, first, last);
        if (last - first > kFromZeroMaxSpan)
        {
            last = first + kFromZeroMaxSpan;
        }
        // No more ranges than peers, because the fetch gives each peer at most one range. With
        // first 500, last 1200 and three peers the round takes 500, 600 and 700.
        for (uint64_t h = first; h <= last && heights.size() < sendNodeIds.size(); h += kSumHashRange)
        {
            heights.push_back(h);
        }
    }
    std::string listed;
    for (const auto h : heights)
    {
        listed += " " + std::to_string(h);
    }
    DEBUGLOG("_GetFromZeroSyncSumHashNode begin{}", listed);

    // The vote fills both maps under the same heights: the agreed sum hash of a range and the
    // peers that named it. The fetch needs the second to know whom it may ask.
    RangeVoters voters;
    std::map<uint64_t, std::string> sumHashes;
    if (const int ret = _GetFromZeroSyncSumHashNode(sendNodeIds, heights, selfNodeHeight, voters, sumHashes, services);
        ret < 0)
    {
        ERRORLOG("get sync sum hash fail");
        return ret - 2000;
    }
    DEBUGLOG("_GetFromZeroSyncSumHashNode success");
    DEBUGLOG("_GetFromZeroSyncBlockData begin");
    // heights goes in by reference and comes back holding only the ranges that did not arrive.
    if (const int ret = _GetFromZeroSyncBlockData(sumHashes, heights, voters, selfNodeHeight, services); ret != 0)
    {
        return ret - 3000;
    }
    DEBUGLOG("_GetSyncBlockData success");
    return 0;
}

// Asks the peers for the sum hashes of the given ranges and keeps, per range, the one hash that a
// majority agrees on. Zero means at least one range was settled, not that all were; an unsettled
// range is simply absent from sumHashes and so stays open after the fetch.
int SyncBlock::_GetFromZeroSyncSumHashNode(const std::vector<std::string>& sendNodeIds,
                                           const std::vector<uint64_t>& sendHeights, uint64_t selfNodeHeight,
                                           RangeVoters& voters, std::map<uint64_t, std::string>& sumHashes,
                                           const SyncServices& services)
{
    voters.clear();
    const size_t n = sendNodeIds.size();
    std::vector<std::string> answers;
    const int ret = services.ask(
        kFromZeroWaitSeconds, static_cast<uint32_t>(static_cast<double>(n) * kFromZeroAcceptanceRate), sendNodeIds,
        [&sendHeights](const std::string& id, const std::string& msgId) {
            DEBUGLOG("get from zero sync sum hash from {}", id);
            SendFromZeroSyncGetSumHashReq(id, msgId, sendHeights);
        },
        answers);
    if (ret == -1)
    {
        return -1;
    }
    if (ret == -2)
    {
        ERRORLOG("_GetFromZeroSyncSumHashNode AddResNode error");
        return -2;
    }
    // The half is a whole-number division: of 9 peers 4 answers suffice. For a single peer it
    // gives 0, which is why an empty list is tested separately.
    if (ret != 0 && (answers.size() < n / 2 || answers.empty()))
    {
        ERRORLOG("wait sync height time out send:{} recv:{}", n, answers.size());
        return -3;
    }

    // Reads the shared setting, which the fetch step raises when a rollback needs a wider vote,
    // and not the argument passed to _RunFromZeroSyncOnce.
    const bool askAll = syncSendZeroSyncNum == kSyncWholeNetwork;
    // range end -> sum hash -> peers naming it; only the ranges asked count.
    const std::set<uint64_t> asked(sendHeights.begin(), sendHeights.end());
    SyncVoteTally<uint64_t> tally;
    size_t success = 0;
    for (const auto& raw : answers)
    {
        SyncFromZeroGetSumHashAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        if (ack.code() == 0)
        {
            // An answer without sum hashes counts only when every qualified peer was asked.
            success += askAll ? 1 : 0;
            continue;
        }
        ++success;
        for (const auto& entry : ack.sum_hashes())
        {
            if (asked.count(entry.height()) != 0)
            {
                tally.Add(entry.height(), entry.hash(), ack.self_node_id());
            }
        }
    }

    // Both thresholds are cut to whole numbers, and the comparison below differs. For 10 peers the
    // whole-network case needs at least 8 successes; the other one needs more than 6, thus 7.
    const size_t threshold = askAll ? static_cast<size_t>(static_cast<double>(n) * kFromZeroAcceptanceRate)
                                    : static_cast<size_t>(static_cast<double>(n) * kFromZeroAgreeShare);
    const bool quorum = askAll ? success >= threshold : success > threshold;
    DEBUGLOG("backNum = {} ,sendNum:{}, byzantineSuccess = {}, sendNum * acceptanceRate:{}", threshold, n, quorum,
             static_cast<double>(n) * kFromZeroAcceptanceRate);
    if (!quorum)
    {
        ERRORLOG("checkByzantine error, sendNum = {} , success_count = {}", n, success);
        return -4;
    }

    // End of the first range above the own top: a top of 1234 gives 1300. Only up to here may a
    // range be settled without a majority.
    const uint64_t fallbackCeiling = selfNodeHeight / kSumHashRange * kSumHashRange + kSumHashRange;
    for (const auto& [height, values] : tally.All())
    {
        // The share is taken of the successful answers, not of the peers asked, so silent peers
        // weigh on the quorum but not on this vote.
        const std::vector<std::string> agreed = tally.Agreed(height, kFromZeroAgreeShare, success);
        if (agreed.size() == 1)
        {
            sumHashes[height] = agreed.front();
            voters[height] = values.at(agreed.front());
            continue;
        }
        if (agreed.size() > 1)
        {
            // Peers that name two sum hashes for one range leave it undecided.
            ERRORLOG("{} sum hashes agreed for range {}, none taken", agreed.size(), height);
            continue;
        }
        if (askAll && height <= fallbackCeiling)
        {
            // No majority just above the own top: follow the largest side of that range.
            std::vector<std::pair<std::string, size_t>> sides;
            // The loop variable voters hides the output parameter of that name inside this loop
            // only; the clear() further down acts on the parameter.
            for (const auto& [hash, voters] : values)
            {
                sides.emplace_back(hash, voters.size());
            }
            // Largest side first. The sort is stable, so sides of equal size keep the order in
            // which the tally lists them.
            std::stable_sort(sides.begin(), sides.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            // Following a mere plurality is confined to this one range: ranges already agreed in
            // this loop are discarded and the loop ends, so the fetch handles nothing else in this
            // round.
            sumHashes.clear();
            voters.clear();
            sumHashes[height] = sides.front().first;
            voters[height] = values.at(sides.front().first);
            break;
        }
    }
    return sumHashes.empty() ? -5 : 0;
}

// Fetches each agreed range from one of its voters, checks it, rolls back own blocks that
// contradict it and stores it. Ranges pile up in _fromZeroSyncBlocks over several rounds, and the
// feeder starts only when none is open any more. Returning -9 therefore reports progress with
// ranges still to come, while -8 means that no range passed.
int SyncBlock::_GetFromZeroSyncBlockData(const std::map<uint64_t, std::string>& sumHashes,
                                         std::vector<uint64_t>& sendHeights, const RangeVoters& voters,
                                         uint64_t selfNodeHeight, const SyncServices& services)
{
    // A range's blocks come from a peer that vouched for its agreed sum hash: any other
    // peer may not hold them, or may be the one that tried to outvote the others.
    // Ranges with the fewest voters choose first, each a voter of its own at random.
    std::vector<std::pair<uint64_t, std::vector<std::string>>> ranges;
    for (const auto& [height, hash] : sumHashes)
    {
        const auto it = voters.find(height);
        std::vector<std::string> own;
        if (it != voters.end())
        {
            own.assign(it->second.begin(), it->second.end());
        }
        ranges.emplace_back(height, std::move(own));
    }
    // Scarce ranges must choose first. If only A vouches for 500 but A and B for 600, then 500
    // takes A and 600 is left with B; the other way round 600 could take A and leave 500 without
    // anyone.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    std::random_device device;
    std::mt19937 engine(device());
    // Maps a peer to the one range it is asked for. It serves to keep peers from being chosen
    // twice and later to check who answers for what.
    std::map<std::string, uint64_t> heightOf;
    for (auto& [height, candidates] : ranges)
    {
        std::shuffle(candidates.begin(), candidates.end(), engine);
        const auto free = std::find_if(candidates.begin(), candidates.end(),
                                       [&heightOf](const std::string& id) { return heightOf.count(id) == 0; });
        // The range is not lost: it stays in sendHeights and so goes into the pending list for the
        // next round.
        if (free == candidates.end())
        {
            DEBUGLOG("range {} has no voter left to ask in this run", height);
            continue;
        }
        heightOf[*free] = height;
    }
    if (heightOf.empty())
    {
        ERRORLOG("none of {} agreed ranges has a voter to ask", sumHashes.size());
        return -1;
    }
    std::vector<std::string> nodes;
    for (const auto& [id, height] : heightOf)
    {
        nodes.push_back(id);
    }

    std::vector<std::string> answers;
    // An answer is wanted from every peer, as each holds a different range. When time runs out,
    // the ranges that did come are still processed.
    const int ret = services.ask(kFromZeroWaitSeconds, static_cast<uint32_t>(nodes.size()), nodes,
                                 [&heightOf](const std::string& id, const std::string& msgId) {
                                     const uint64_t height = heightOf.at(id);
                                     SendFromZeroSyncGetBlockReq(id, msgId, height);
                                     DEBUGLOG("from zero sync get block at height {} from {}", height, id);
                                 },
                                 answers);
    if (ret == -1)
    {
        return -3;
    }
    if (ret == -2)
    {
        ERRORLOG("_GetFromZeroSyncBlockData AddResNode error");
        return -4;
    }
    if (ret != 0)
    {
        DEBUGLOG("wait sync block data time out send:{} recv:{}", nodes.size(), answers.size());
    }

    std::set<uint64_t> arrived;
    for (const auto& raw : answers)
    {
        SyncFromZeroGetBlockAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        // Sender and range must both match the request. Otherwise a peer could answer in place of
        // another, or for a range it did not vouch for.
        if (const auto asked = heightOf.find(ack.self_node_id());
            asked == heightOf.end() || asked->second != ack.height())
        {
            ERRORLOG("range {} answered by {}, who was not asked for it: refused", ack.height(), ack.self_node_id());
            continue;
        }
        // Tested before any block is parsed, so that an oversized answer costs no hashing.
        if (ack.blocks_size() > static_cast<int>(kSyncMaxAnswerBlocks))
        {
            ERRORLOG("range {} answer carries {} blocks, over {}: refused", ack.height(), ack.blocks_size(),
                     kSyncMaxAnswerBlocks);
            continue;
        }
        std::vector<CBlock> kept;
        std::map<uint64_t, std::vector<std::string>> heightHashes;
        bool refused = false;
        for (const auto& blockRaw : ack.blocks())
        {
            CBlock block;
            // The loop stops here without marking the answer as refused. The blocks kept so far
            // still have to give the agreed sum hash below.
            if (!block.ParseFromString(blockRaw))
            {
                ERRORLOG("block parse fail");
                break;
            }
            // The sum hash covers the hash fields only: each must be the hash of its
            // block, or genuine hashes could carry altered content.
            if (ca_algorithm::CalcBlockHash(block) != block.hash())
            {
                ERRORLOG("range {} answer carries block {} at height {} whose content does not give its hash: "
                         "refused",
                         ack.height(), block.hash(), block.height());
                refused = true;
                break;
            }
            // A block that fails at a checkpoint height ends the entire fetch, not just this
            // answer. The remaining answers are not looked at, and the pending list is not
            // written.
            if (IsCheckpointHeight(block.height()) && checkBlockHash(block) != 0)
            {
                ERRORLOG("check block hash fail at height {}, hash: {}", block.height(), block.hash());
                return -10;
            }
            auto& atHeight = heightHashes[block.height()];
            // Looked at before the block is added, so a height may hold exactly the limit and the
            // next block refuses the whole answer.
            if (atHeight.size() >= kSyncMaxBlocksPerHeight)
            {
                ERRORLOG("range {} answer carries more than {} blocks at height {}: refused", ack.height(),
                         kSyncMaxBlocksPerHeight, block.height());
                refused = true;
                break;
            }
            atHeight.push_back(block.hash());
            kept.push_back(std::move(block));
        }
        if (refused)
        {
            continue;
        }
        std::string calcSumHash;
        // The sum hash is recomputed from the block hashes received. Together with the check of
        // each block's own hash it ties the full content of the range to the value the peers
        // agreed on.
        ca_algorithm::SumHeightsHash(heightHashes, calcSumHash);
        const auto agreed = sumHashes.find(ack.height());
        if (agreed == sumHashes.end())
        {
            DEBUGLOG("fail to get sum hash at height {}", ack.height());
            continue;
        }
        if (agreed->second != calcSumHash)
        {
            ERRORLOG("check sum hash at height {} fail, calSumHash:{}, sumHash:{}", ack.height(), calcSumHash,
                     agreed->second);
            continue;
        }

        // Compares the part of the range that the node already holds. The heights ascend, so the
        // first one above the own top ends the comparison.
        for (const auto& [height, received] : heightHashes)
        {
            if (height > selfNodeHeight)
            {
                break;
            }
            std::vector<std::string> own;
            if (services.hashesAt(height, own) != 0)
            {
                return -5;
            }
            if (ca_algorithm::ListDigest(own) == ca_algorithm::ListDigest(received))
            {
                continue;
            }
            SyncBlockMap rollback;
            for (const auto& hash : own)
            {
                // Only own blocks the range does not contain are rolled back. If the node merely
                // lacks some of the received blocks, rollback stays empty and nothing is undone.
                if (std::find(received.begin(), received.end(), hash) != received.end())
                {
                    continue;
                }
                std::string ownRaw;
                CBlock ownBlock;
                if (services.blockByHash(hash, ownRaw) != 0 || !ownBlock.ParseFromString(ownRaw))
                {
                    DEBUGLOG("GetBlockByBlockHash failed");
                    return -6;
                }
                _AddBlockToMap(ownBlock, rollback);
            }
            if (rollback.empty())
            {
                continue;
            }
            const size_t qualified = SyncQualifiedPeerCount(services.nodes);
            // As long as more peers qualify than the setting asks for, own blocks are not given
            // up. The setting is raised to the whole network and the call ends, so that a wider
            // vote decides.
            if (qualified > syncSendZeroSyncNum)
            {
                DEBUGLOG("syncSendZeroSyncNum:{} < qualifyingNode.size:{}", syncSendZeroSyncNum.load(), qualified);
                syncSendZeroSyncNum = kSyncWholeNetwork;
                return -7;
            }
            DEBUGLOG("==== _GetFromZeroSyncBlockData rollback ====");
            services.addRollbackBlock(rollback);
        }

        // Reached only after the sum hash matched and the rollbacks for the range were handed on.
        arrived.insert(ack.height());
        SyncBlockMap range;
        for (const auto& block : kept)
        {
            _AddBlockToMap(block, range);
        }
        // The feeder reads and clears the same map under this mutex, so every access to it has to
        // take the lock.
        std::lock_guard lock(_fromZeroSyncMutex);
        _fromZeroSyncBlocks[ack.height()] = std::move(range);
    }

    if (arrived.empty())
    {
        return -8;
    }
    // With 500, 600 and 700 asked and 600 not arrived, the pending list becomes {600} and the call
    // returns -9. The next round asks for 600 alone, while 500 and 700 wait in the store.
    std::erase_if(sendHeights, [&arrived](uint64_t h) { return arrived.count(h) != 0; });
    _fromZeroPendingHeights = sendHeights;
    if (!sendHeights.empty())
    {
        return -9;
    }
    // services is copied into the task, so the task does not depend on the caller's reference;
    // this is a plain pointer, and the object must outlive the task. The lock is held for the
    // whole feed, so a new range cannot slip in and be wiped by clear(). The ranges go out in
    // ascending order.
    services.startFeeder([this, services] {
        std::lock_guard lock(_fromZeroSyncMutex);
        INFOLOG("from_zero_sync_add_thread start");
        for (const auto& [rangeEnd, blocks] : _fromZeroSyncBlocks)
        {
            services.addSyncBlock(blocks, global::ca::SaveType::FromZeroSync);
        }
        _fromZeroSyncBlocks.clear();
    });
    return 0;
}
