// New sync: the hash vote over a window of heights, the rollback of local blocks too
// few peers hold, and the fetch of the agreed blocks the node lacks.
#include <algorithm>
#include <charconv>
#include <iterator>

#include "ca/algorithm_block.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_block.h"
#include "ca/sync_requests.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/string_util.h"

using namespace sync_state;

namespace
{
// Share of the peers whose answers the hash request waits for; it also sets the least number
// accepted after a timeout.
constexpr double kNewSyncAcceptanceRate = 0.8;
// Share of the voters, the local node included, that must name a block for it to count as agreed.
constexpr double kNewSyncVoteShare = 0.51;
// Number of block answers waited for. Several copies are fetched because one peer may send an
// incomplete or refused answer.
constexpr uint32_t kNewSyncBlockAnswers = 3;
// The voter id that stands for the local node's own blocks.
const std::string kOwnVoter = "temp";

// Accepted 8-character hash prefixes at the checkpoint heights of the deployed chain.
// This deployment's chain has not been recorded at these heights yet: an entry
// without a prefix imposes nothing until its prefixes are entered.
const CheckpointPrefixes& CheckpointTable()
{
    static const CheckpointPrefixes table = {
        {100000, {}}, {200000, {}}, {300000, {}}, {400000, {}},
        {500000, {}}, {600000, {}}, {700000, {}}, {800000, {}},
    };
    return table;
}

// Accepts a text only if all of it is one decimal number that fits 64 bits: "120" passes, "12a",
// "-5" and an overflowing number do not. For "12a" height has already been set to 12, so its value
// counts only when the result is true.
bool ParseHeight(const std::string& text, uint64_t& height)
{
    if (text.empty())
    {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), height);
    return ec == std::errc() && end == text.data() + text.size();
}
}  // namespace

// Decides which blocks must pass checkBlockHash. A height that passes here but has no entry in the
// table is rejected with -1, so the step, the maximum and the table have to be changed together.
bool IsCheckpointHeight(uint64_t height)
{
    return height % kCheckpointStep == 0 && height <= kCheckpointMaxHeight;
}

int checkBlockHash(const CBlock& block) { return checkBlockHash(block, CheckpointTable()); }

// Compares the first 8 characters of the block's hash with the prefixes listed for its height.
// Zero accepts, -1 means the height has no entry and -2 that the prefix is not among those listed.
int checkBlockHash(const CBlock& block, const CheckpointPrefixes& table)
{
    const auto it = table.find(block.height());
    if (it == table.end())
    {
        ERRORLOG("checkBlockHash error, height:{}", block.height());
        return -1;
    }
    if (it->second.empty())
    {
        return 0;
    }
    const std::string prefix = block.hash().substr(0, 8);
    if (std::find(it->second.begin(), it->second.end(), prefix) == it->second.end())
    {
        ERRORLOG("checkBlockHash error, hash:{}", block.hash());
        return -2;
    }
    return 0;
}

// Runs one round: peers, hash vote, block fetch. A peer failure comes back as its code less 1000,
// every vote failure as -2000, and a fetch failure less 3000, so -3 becomes -3003. Zero also
// covers a round in which nothing was missing.
int SyncBlock::_RunNewSyncOnce(const std::vector<std::string>& pledgeAddr, uint64_t chainHeight,
                               uint64_t selfNodeHeight, uint64_t startSyncHeight, uint64_t endSyncHeight,
                               uint32_t newSyncSendNum, const SyncServices& services)
{
    if (startSyncHeight > endSyncHeight)
    {
        return -1;
    }
    std::vector<std::string> sendNodeIds;
    if (const int ret = _GetSyncNode(newSyncSendNum, chainHeight, pledgeAddr, sendNodeIds, services); ret != 0)
    {
        ERRORLOG("get sync node fail");
        return ret - 1000;
    }
    std::vector<std::string> syncNodeIds;
    std::vector<std::string> syncHashes;
    if (_GetSyncBlockHashVerify(sendNodeIds, startSyncHeight, endSyncHeight, selfNodeHeight, chainHeight,
                                syncNodeIds, syncHashes, newSyncSendNum, services) != 0)
    {
        return -2000;
    }
    // The vote may still have handed on a rollback, even though there is nothing to fetch.
    if (syncHashes.empty())
    {
        return 0;
    }
    if (const int ret = _GetSyncBlockData(syncNodeIds, syncHashes, chainHeight, services); ret != 0)
    {
        // With fast sync switched on, a failed fetch is reported as 2 whatever its cause, and the
        // particular code is lost.
        return fastSyncFlag ? 2 : ret - 3000;
    }
    return 0;
}

// Counts the votes of the peers and of the node itself for every block hash and acts on both kinds
// of disagreement: own blocks short of the vote are handed on for rollback, agreed blocks the node
// lacks are listed in reqHashes. Both outputs stay empty when it returns an error.
int SyncBlock::_GetSyncBlockHashVerify(const std::vector<std::string>& sendNodeIds, uint64_t startSyncHeight,
                                       uint64_t endSyncHeight, uint64_t selfNodeHeight, uint64_t chainHeight,
                                       std::vector<std::string>& retNodeIds, std::vector<std::string>& reqHashes,
                                       uint32_t newSyncSendNum, const SyncServices& services)
{
    DEBUGLOG("_GetSyncBlockHashVerify startSyncHeight:{}, endSyncHeight:{}, selfNodeHeight:{}, chainHeight:{}, "
             "newSyncSendNum:{}",
             startSyncHeight, endSyncHeight, selfNodeHeight, chainHeight, newSyncSendNum);
    retNodeIds.clear();
    reqHashes.clear();
    const size_t sendNum = sendNodeIds.size();
    std::vector<std::string> answers;
    const int ret = services.ask(
        kNewSyncWaitSeconds, static_cast<uint32_t>(static_cast<double>(sendNum) * kNewSyncAcceptanceRate),
        sendNodeIds,
        [startSyncHeight, endSyncHeight](const std::string& id, const std::string& msgId) {
            SendSyncGetBlockHeightAndHashReq(id, msgId, startSyncHeight, endSyncHeight);
        },
        answers);
    if (ret == -1)
    {
        return -1;
    }
    if (ret == -2)
    {
        ERRORLOG("_GetSyncBlockHashVerify AddResNode error");
        return -2;
    }
    // One answer fewer than the wait aimed for is tolerated: 10 peers give 8 - 1, so 7 answers
    // pass after a timeout and 6 do not.
    const double bound = static_cast<double>(sendNum) * kNewSyncAcceptanceRate - 1;
    if (ret != 0 && static_cast<double>(answers.size()) < bound)
    {
        ERRORLOG("_GetSyncBlockHashVerify wait sync height time out send:{}\trecv:{}\tsendNum * acceptanceRate - 1{}",
                 sendNum, answers.size(), bound);
        return -3;
    }

    // height -> hash -> voters
    std::map<uint64_t, std::map<std::string, std::set<std::string>>> tally;
    for (const auto& raw : answers)
    {
        SyncGetBlockHeightAndHashAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        if (ack.code() != 0)
        {
            ERRORLOG("_GetSyncBlockHashVerify startSyncHeitght:{}, endSyncHeight:{}, selfNodeHeight:{} ack.code():{}",
                     startSyncHeight, endSyncHeight, selfNodeHeight, ack.code());
            continue;
        }
        for (const auto& item : ack.block_hashes())
        {
            std::vector<std::string> pieces;
            StringUtil::SplitString(item, "_", pieces);
            uint64_t height = 0;
            // An item has the form height_hash, such as 120_ab12. Anything that does not split
            // into exactly two parts with a proper number in front is ignored, and the rest of the
            // answer still counts.
            if (pieces.size() != 2 || !ParseHeight(pieces[0], height))
            {
                continue;
            }
            // The voters form a set, so a peer that names a block repeatedly has one vote.
            tally[height][pieces[1]].insert(ack.self_node_id());
        }
    }

    // The node votes for its own blocks, but only at heights some peer has named. This also brings
    // in own hashes that no peer knows, which the loop below would otherwise not see and could not
    // roll back.
    for (auto& [height, hashes] : tally)
    {
        std::vector<std::string> own;
        const int status = services.hashesAt(height, own);
        // A height the node does not hold yet is normal here and simply adds no vote.
        if (status != DB_SUCCESS && status != DB_NOT_FOUND)
        {
            DEBUGLOG("_GetSyncBlockHashVerify selfBlockHeights GetBlockHashesByBlockHeight failed, dbRet:{}", status);
            return -4;
        }
        for (const auto& hash : own)
        {
            hashes[hash].insert(kOwnVoter);
        }
    }

    // The added 1 is the local node, and the product is cut to a whole number. Nine answers give
    // 10 * 0.51 = 5.1, so 5 votes are needed: five peers for a block the node lacks, four peers
    // besides the node for one it holds. Answers that could not be read are part of the base too.
    const int verifyNum = static_cast<int>(static_cast<double>(answers.size() + 1) * kNewSyncVoteShare);
    const uint64_t now = services.now();
    SyncBlockMap rollback;
    std::set<std::string> common;
    std::vector<std::string> collected;
    for (const auto& [height, hashes] : tally)
    {
        std::vector<std::string> own;
        const int status = services.hashesAt(height, own);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND)
        {
            DEBUGLOG("_GetSyncBlockHashVerify GetBlockHashesByBlockHeight failed, dbRet:{}", status);
            return -5;
        }
        // Whether a block is local is decided by this second read, not by the vote entered above,
        // as the stored blocks may have changed in between.
        const std::set<std::string> local(own.begin(), own.end());
        for (const auto& [hash, voters] : hashes)
        {
            const bool isLocal = local.count(hash) != 0;
            const bool agreed = static_cast<int>(voters.size()) >= verifyNum;
            if (agreed && !isLocal)
            {
                collected.push_back(hash);
                if (common.empty())
                {
                    common = voters;
                }
                else
                {
                    std::set<std::string> narrowed;
                    std::set_intersection(common.begin(), common.end(), voters.begin(), voters.end(),
                                          std::inserter(narrowed, narrowed.end()));
                    common = std::move(narrowed);
                }
            }
            else if (!agreed && isLocal)
            {
                // An own block that cannot be read or parsed is skipped and stays, while a failed
                // query for the hashes of a height ends the vote.
                std::string raw;
                const int readStatus = services.blockByHash(hash, raw);
                CBlock block;
                if (readStatus != DB_SUCCESS)
                {
                    ERRORLOG("_GetSyncBlockHashVerify GetBlockByBlockHash failed, dbRet:{}", readStatus);
                    continue;
                }
                if (!block.ParseFromString(raw))
                {
                    continue;
                }
                // A recent block may just not have reached the peers yet, so it is spared until it
                // is old enough. The first comparison keeps a block dated ahead of the clock from
                // wrapping the difference.
                if (now > block.time() && now - block.time() > kNewSyncMinAgeUs)
                {
                    _AddBlockToMap(block, rollback);
                }
            }
        }
    }
    // Unlike in fast sync the round goes on after this, and the agreed blocks are still fetched.
    // The rollback is handed on first, ahead of the blocks that take the place of what it removes.
    if (!rollback.empty())
    {
        DEBUGLOG("==== new sync rollback first ====");
        services.addRollbackBlock(rollback);
    }
    // The local mark is no node id and must not be asked. It can be among the voters when a block
    // was held at the first read and gone at the second.
    common.erase(kOwnVoter);
    retNodeIds.insert(retNodeIds.end(), common.begin(), common.end());
    reqHashes = std::move(collected);
    return 0;
}

// Requests the agreed blocks from the given peers and merges what passes the checks from all
// answers. Nothing to request, or nobody to request it from, returns 0 without sending anything.
int SyncBlock::_GetSyncBlockData(const std::vector<std::string>& sendNodeIds,
                                 const std::vector<std::string>& reqHashes, uint64_t /*chainHeight*/,
                                 const SyncServices& services)
{
    if (sendNodeIds.empty() || reqHashes.empty())
    {
        return 0;
    }
    std::vector<std::string> answers;
    const int ret = services.ask(kNewSyncWaitSeconds, kNewSyncBlockAnswers, sendNodeIds,
                                 [&reqHashes](const std::string& id, const std::string& msgId) {
                                     SendSyncGetBlockReq(id, msgId, reqHashes);
                                 },
                                 answers);
    if (ret == -1)
    {
        return -1;
    }
    if (ret == -2)
    {
        ERRORLOG("_GetSyncBlockData AddResNode error");
        return -2;
    }
    // A single answer is enough to go on after a timeout.
    if (ret != 0 && answers.empty())
    {
        ERRORLOG("wait sync block data time out send:{} recv:{}", sendNodeIds.size(), answers.size());
        return -3;
    }
    // Blocks nobody asked for are dropped against this set, so a peer cannot add blocks the vote
    // did not agree on.
    const std::set<std::string> requested(reqHashes.begin(), reqHashes.end());
    SyncBlockMap syncBlockData;
    for (const auto& raw : answers)
    {
        SyncGetBlockAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        // The blocks of one answer are held back until all of it has been read. That way an answer
        // refused halfway leaves nothing behind in syncBlockData.
        std::vector<CBlock> kept;
        std::map<uint64_t, size_t> perHeight;
        bool refused = false;
        for (const auto& blockRaw : ack.blocks())
        {
            CBlock block;
            if (!block.ParseFromString(blockRaw) || requested.count(block.hash()) == 0)
            {
                continue;
            }
            // A genuine hash over altered content is no block of the agreed chain.
            if (ca_algorithm::CalcBlockHash(block) != block.hash())
            {
                ERRORLOG("new sync answer carries block {} at height {} whose content does not give its hash: "
                         "dropped",
                         block.hash(), block.height());
                continue;
            }
            if (IsCheckpointHeight(block.height()) && checkBlockHash(block) != 0)
            {
                ERRORLOG("check block hash fail at height {}, hash: {}", block.height(), block.hash());
                // Leaves the function before the hand-over at the end, so blocks already accepted
                // from other answers are dropped as well.
                return -10;
            }
            // The count starts anew for each answer. Exceeding the limit discards this answer
            // only, and the next one is still read.
            if (++perHeight[static_cast<uint64_t>(block.height())] > kSyncMaxBlocksPerHeight)
            {
                ERRORLOG("new sync answer carries more than {} blocks at height {}: refused",
                         kSyncMaxBlocksPerHeight, block.height());
                refused = true;
                break;
            }
            kept.push_back(std::move(block));
        }
        if (refused)
        {
            continue;
        }
        for (const auto& block : kept)
        {
            _AddBlockToMap(block, syncBlockData);
        }
    }
    // One hand-over for all answers, so blocks that one peer left out can come from another.
    services.addSyncBlock(syncBlockData, global::ca::SaveType::NewSync);
    return 0;
}
