// Fast sync: the repair of one height by a two-thirds hash vote and a fetch from one
// peer that holds every agreed block.
#include <algorithm>
#include <iterator>

#include "ca/algorithm_block.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_block.h"
#include "ca/sync_requests.h"
#include "ca/sync_vote_tally.h"
#include "db/db_api.h"
#include "include/logging.h"

using namespace sync_state;

namespace
{
// Share of the asked peers whose answers end the wait of the hash request. The product is cut to a
// whole number: 9 peers give 7.2, so 7 answers are asked for.
constexpr double kFastSyncAskShare = 0.8;
// Least share of the asked peers that must have answered when the wait ends without success. It is
// compared without rounding: of 9 peers 4 answers are too few for 4.5, and 5 are enough.
constexpr double kFastSyncMinAnswerShare = 0.5;
// Used twice on the same base, the count of parsed answers: for the hashes a height agrees on and
// for the peers that lack an own block.
constexpr double kFastSyncAgreeShare = 0.66;

// The own block hashes of every height start <= h < end, h not above the own top.
bool GetHeightBlockHash(uint64_t start, uint64_t end, std::map<uint64_t, std::vector<std::string>>& ownHashes,
                        const SyncServices& services)
{
    uint64_t top = 0;
    if (services.nodes.top(top) != 0)
    {
        ERRORLOG("(GetHeightBlockHash) GetBlockTop failed !");
        return false;
    }
    // The end is exclusive: start 100, end 103 and top 101 read heights 100 and 101. With start
    // equal to end nothing is read and the map stays empty.
    for (uint64_t height = start; height < end && height <= top; ++height)
    {
        std::vector<std::string> hashes;
        // Every status but 0 fails the whole query, so a gap below the own top is an error here
        // and not an empty height.
        if (services.hashesAt(height, hashes) != 0)
        {
            return false;
        }
        ownHashes[height] = std::move(hashes);
    }
    return true;
}
}  // namespace

// Runs one round: choose peers, let them vote on the window, then ask the peers that named every
// missing block, one after the other. True means that blocks were handed on for saving. A round
// that ends in a rollback returns false, as does one that finds nothing missing, so false is not
// always an error.
bool SyncBlock::_RunFastSyncOnce(const std::vector<std::string>& pledgeAddr, uint64_t chainHeight,
                                 uint64_t startSyncHeight, uint64_t endSyncHeight, uint32_t syncSendFastSyncNum,
                                 const SyncServices& services)
{
    // Equal bounds are a valid window of one height.
    if (startSyncHeight > endSyncHeight)
    {
        return false;
    }
    std::vector<std::string> sendNodeIds;
    if (_GetSyncNode(syncSendFastSyncNum, chainHeight, pledgeAddr, sendNodeIds, services) != 0)
    {
        ERRORLOG("get sync node fail");
        return false;
    }
    INFOLOG("begin _GetFastSyncSumHashNode {} {} ", startSyncHeight, endSyncHeight);
    std::vector<FastSyncBlockHashs> hashes;
    std::vector<std::string> retNodeIds;
    if (!_GetFastSyncSumHashNode(sendNodeIds, startSyncHeight, endSyncHeight, hashes, retNodeIds, chainHeight,
                                 services))
    {
        ERRORLOG("get sync sum hash fail");
        return false;
    }
    // The ids come out of a sorted set, so they are tried in id order. The first peer that
    // delivers ends the run, and the rest are only asked when one before them fails.
    for (const auto& id : retNodeIds)
    {
        DEBUGLOG("fast sync block from {}", id);
        if (_GetFastSyncBlockData(id, hashes, chainHeight, services))
        {
            return true;
        }
    }
    return false;
}

// Turns the peers' answers into two lists: own blocks the majority lacks and agreed blocks the
// node lacks. A rollback takes precedence and ends the call with false. Otherwise hashes receives
// the missing blocks grouped by height, and retNodeIds the peers that named all of them. True
// needs at least one such peer.
bool SyncBlock::_GetFastSyncSumHashNode(const std::vector<std::string>& sendNodeIds, uint64_t startSyncHeight,
                                        uint64_t endSyncHeight, std::vector<FastSyncBlockHashs>& hashes,
                                        std::vector<std::string>& retNodeIds, uint64_t chainHeight,
                                        const SyncServices& services)
{
    DEBUGLOG("fast sync startSyncHeight: {}   tend_sync_height: {}", startSyncHeight, endSyncHeight);
    hashes.clear();
    retNodeIds.clear();
    const size_t n = sendNodeIds.size();
    std::vector<std::string> answers;
    const int ret = services.ask(kFastSyncWaitSeconds, static_cast<uint32_t>(static_cast<double>(n) * kFastSyncAskShare),
                                 sendNodeIds,
                                 [startSyncHeight, endSyncHeight](const std::string& id, const std::string& msgId) {
                                     DEBUGLOG("fast sync get block hash from {}", id);
                                     SendFastSyncGetHashReq(id, msgId, startSyncHeight, endSyncHeight);
                                 },
                                 answers);
    if (ret == -1)
    {
        return false;
    }
    if (ret == -2)
    {
        ERRORLOG("fast sync AddResNode error");
        return false;
    }
    // A wait that ended early is still used when half of the peers answered. The shares below are
    // then taken of the answers that came, not of the peers asked.
    if (ret != 0 && static_cast<double>(answers.size()) < static_cast<double>(n) * kFastSyncMinAnswerShare)
    {
        ERRORLOG("wait sync height time out send:{} recv:{}", n, answers.size());
        return false;
    }

    // height -> block hash -> peers naming it; heights outside the window do not count.
    SyncVoteTally<uint64_t> tally;
    // height -> peers whose answer lists it (with or without blocks).
    std::map<uint64_t, std::set<std::string>> listers;
    // Base of both majorities. An answer that parses counts even if it lists no height in the
    // window, which makes agreement harder; an answer that does not parse is left out altogether.
    size_t answerCount = 0;
    for (const auto& raw : answers)
    {
        FastSyncGetHashAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        ++answerCount;
        for (const auto& entry : ack.hashs())
        {
            if (entry.height() < startSyncHeight || entry.height() > endSyncHeight)
            {
                continue;
            }
            // Entered before the hashes are read, so a peer that lists the height with no blocks
            // still counts as one that lacks the own block. Being a set, it counts a peer once per
            // height however often it is listed.
            listers[entry.height()].insert(ack.self_node_id());
            for (const auto& hash : entry.hashs())
            {
                tally.Add(entry.height(), hash, ack.self_node_id());
            }
        }
    }

    const uint64_t now = services.now();
    std::map<uint64_t, std::vector<std::string>> ownHashes;
    if (!GetHeightBlockHash(startSyncHeight, endSyncHeight, ownHashes, services))
    {
        ERRORLOG("query database fail");
        return false;
    }

    SyncBlockMap rollback;
    uint64_t rollbackHeight = 0;
    std::vector<FastSyncHelper> missing;
    std::vector<std::string> missingHashes;
    // Only heights for which some peer named a hash come up here. Where no peer named one, own
    // blocks are neither judged nor rolled back.
    for (const auto& [height, values] : tally.All())
    {
        std::vector<std::string> own;
        // A height the node does not hold yet (the usual own top + 1) has no own hashes.
        if (const int status = services.hashesAt(height, own); status != DB_SUCCESS && status != DB_NOT_FOUND)
        {
            ERRORLOG("GetBlockHashesByBlockHeight error");
            return false;
        }
        const std::vector<std::string> agreed = tally.Agreed(height, kFastSyncAgreeShare, answerCount);
        // An own block goes back only when the agreed majority at its height lacks it:
        // a block some peers name must be older than a minute, one nobody names must
        // lie deep enough below the chain height, and that only where a majority
        // agreed on the height's blocks.
        for (const auto& ownHash : own)
        {
            if (std::find(agreed.begin(), agreed.end(), ownHash) != agreed.end())
            {
                continue;
            }
            // Lacking it means listing the height without it; a peer silent about the
            // height says nothing about the block.
            const size_t holders = tally.Votes(height, ownHash);
            const size_t listed = listers[height].size();
            // Guards the unsigned subtraction. With 10 answers, 9 peers listing the height and 2
            // of them naming the block, 7 lack it, and these 7 are measured against all 10
            // answers, not against the 9.
            const size_t lacking = listed > holders ? listed - holders : 0;
            if (!SyncVoteTally<uint64_t>::Reaches(lacking, kFastSyncAgreeShare, answerCount))
            {
                continue;
            }
            // Nobody names the block, but the peers have not settled on another one either, so
            // there is nothing to replace it with and it stays.
            if (holders == 0 && agreed.empty())
            {
                continue;
            }
            std::string raw;
            // A failed read ends the whole round, whereas a block that reads but does not parse is
            // only passed over.
            if (services.blockByHash(ownHash, raw) != 0)
            {
                ERRORLOG("GetBlockByBlockHash failed");
                return false;
            }
            CBlock block;
            if (!block.ParseFromString(raw))
            {
                // An own block that does not parse cannot be judged.
                ERRORLOG("block parse fail");
                continue;
            }
            // The first comparison keeps a block dated ahead of the local clock from wrapping the
            // unsigned difference and passing as very old.
            const bool old = now > block.time() && now - block.time() > kFastSyncMinAgeUs;
            // The depth is added to the block's height instead of being taken from chainHeight,
            // which would wrap on a chain shorter than the depth.
            const bool deep = block.height() + kFastSyncRollbackDepth < chainHeight;
            if (holders != 0 ? old : deep)
            {
                _AddBlockToMap(block, rollback);
                // Keeps the lowest height that needs a rollback; 0 stands for none yet. Heights
                // 120 and then 110 leave 110.
                rollbackHeight = rollbackHeight == 0 ? height : std::min(rollbackHeight, height);
            }
        }
        const auto ownAt = ownHashes.find(height);
        for (const auto& hash : agreed)
        {
            // Own hashes were read twice, before the loop and in it, and a hash found in either
            // read counts as held. The earlier read stops short of endSyncHeight, so at that
            // height the read in the loop decides alone.
            const bool held = std::find(own.begin(), own.end(), hash) != own.end() ||
                              (ownAt != ownHashes.end() &&
                               std::find(ownAt->second.begin(), ownAt->second.end(), hash) != ownAt->second.end());
            if (held)
            {
                continue;
            }
            // missing and missingHashes run in parallel: index i in one belongs to index i in the
            // other, so both must grow together.
            FastSyncHelper record;
            record.height = height;
            record.ids = values.at(hash);
            record.hits = static_cast<uint32_t>(record.ids.size());
            missing.push_back(std::move(record));
            missingHashes.push_back(hash);
        }
    }

    // Rollback goes before any fetch. The agreed blocks found missing in this round are dropped,
    // and a later round has to vote on them again.
    if (!rollback.empty())
    {
        const size_t qualified = SyncQualifiedPeerCount(services.nodes);
        // Own blocks are given up only on a vote that reached as many peers as qualify. If 20 were
        // to be asked and 50 qualify, nothing is rolled back; the height is noted, the retry flag
        // set and the next vote widened to the whole network. The name means the shared setting
        // here, not the argument of _RunFastSyncOnce.
        if (qualified > syncSendFastSyncNum)
        {
            ERRORLOG("syncSendFastSyncNum:{} < qualifyingNode.size:{}", syncSendFastSyncNum.load(), qualified);
            fastSyncHeight = rollbackHeight;
            fastSyncRetryFlag = true;
            syncSendFastSyncNum = kSyncWholeNetwork;
        }
        else
        {
            DEBUGLOG("==== fast sync rollback ====");
            services.addRollbackBlock(rollback);
        }
        return false;
    }
    if (missing.empty())
    {
        return false;
    }

    // Cuts the voter sets down to the peers that named every missing block, since one peer has to
    // serve them all. Voters {A, B, C} of one block and {B, C, D} of the next leave {B, C}. The
    // merge relies on the sorted order of the sets.
    std::set<std::string> common = missing.front().ids;
    for (size_t i = 1; i < missing.size(); ++i)
    {
        std::set<std::string> narrowed;
        std::set_intersection(common.begin(), common.end(), missing[i].ids.begin(), missing[i].ids.end(),
                              std::inserter(narrowed, narrowed.end()));
        common = std::move(narrowed);
    }
    retNodeIds.assign(common.begin(), common.end());
    // Collects the hashes under one entry per height: two missing blocks at 120 and one at 121
    // make two entries, the first with two hashes.
    for (size_t i = 0; i < missing.size(); ++i)
    {
        auto entry = std::find_if(hashes.begin(), hashes.end(),
                                  [&](const FastSyncBlockHashs& h) { return h.height() == missing[i].height; });
        if (entry == hashes.end())
        {
            hashes.emplace_back();
            hashes.back().set_height(missing[i].height);
            entry = std::prev(hashes.end());
        }
        entry->add_hashs(missingHashes[i]);
    }
    return !retNodeIds.empty();
}

// Fetches the agreed blocks from a single peer and passes on those that withstand the checks.
// False sends _RunFastSyncOnce to the next voter; nothing from this peer has been handed on by
// then.
bool SyncBlock::_GetFastSyncBlockData(const std::string& nodeId, const std::vector<FastSyncBlockHashs>& hashes,
                                      uint64_t chainHeight, const SyncServices& services)
{
    if (hashes.empty())
    {
        DEBUGLOG("no byzantine data available");
        return true;
    }
    std::vector<std::string> answers;
    const int ret = services.ask(kFastSyncWaitSeconds, 1, {nodeId},
                                 [&hashes](const std::string& id, const std::string& msgId) {
                                     SendFastSyncGetBlockReq(id, msgId, hashes);
                                 },
                                 answers);
    if (ret == -1)
    {
        DEBUGLOG("create wait fail");
        return false;
    }
    if (ret == -2)
    {
        ERRORLOG("_GetFastSyncBlockData AddResNode error");
        return false;
    }
    if (ret != 0)
    {
        ERRORLOG("wait fast sync data for {} fail", nodeId);
        return false;
    }
    // Checked apart from the status because front() on an empty list is undefined.
    if (answers.empty())
    {
        DEBUGLOG("return data empty");
        return false;
    }
    FastSyncGetBlockAck ack;
    if (!ack.ParseFromString(answers.front()))
    {
        DEBUGLOG("FastSyncGetBlockAck parse fail");
        return false;
    }
    // The pointers lead into ack, which therefore has to stay alive and unchanged until the loop
    // below is done.
    std::vector<const FastSyncBlock*> entries;
    for (const auto& entry : ack.blocks())
    {
        entries.push_back(&entry);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FastSyncBlock* a, const FastSyncBlock* b) { return a->height() < b->height(); });
    // Height and hash are matched as a pair, so an agreed hash under another height is refused.
    std::set<std::pair<uint64_t, std::string>> agreedList;
    for (const auto& entry : hashes)
    {
        for (const auto& hash : entry.hashs())
        {
            agreedList.emplace(entry.height(), hash);
        }
    }
    SyncBlockMap fetched;
    std::map<uint64_t, size_t> perHeight;
    for (const auto* entry : entries)
    {
        for (const auto& raw : entry->blocks())
        {
            CBlock block;
            if (!block.ParseFromString(raw))
            {
                continue;
            }
            // The hash field is only the peer's claim. Without recomputing it, altered content
            // could pass the list check below under an agreed hash.
            if (ca_algorithm::CalcBlockHash(block) != block.hash())
            {
                ERRORLOG("fast sync block {} at height {} from {} has content that does not give its hash: dropped",
                         block.hash(), block.height(), nodeId);
                continue;
            }
            // Only what the vote agreed on, at the height it agreed it.
            if (agreedList.count({static_cast<uint64_t>(block.height()), block.hash()}) == 0)
            {
                ERRORLOG("fast sync block {} at height {} from {} is not on the agreed list", block.hash(),
                         block.height(), nodeId);
                continue;
            }
            DEBUGLOG("FastSync  block.height(): {} \tblock.hash(): {}", block.height(), block.hash());
            // Counted after the other checks, so refused blocks do not use up the limit, while a
            // block sent twice counts twice. One block over the limit discards the peer's whole
            // answer.
            if (++perHeight[static_cast<uint64_t>(block.height())] > kSyncMaxBlocksPerHeight)
            {
                ERRORLOG("fast sync answer of {} carries more than {} blocks at height {}: refused", nodeId,
                         kSyncMaxBlocksPerHeight, block.height());
                return false;
            }
            _AddBlockToMap(block, fetched);
        }
    }
    if (fetched.empty())
    {
        // A voter that serves none of the agreed blocks intact (altered ones, say)
        // repairs nothing: the run goes on to the next voter.
        ERRORLOG("fast sync answer of {} carries none of the agreed blocks", nodeId);
        return false;
    }
    // The top is read after the fetch because it decides, together with chainHeight, under which
    // save type the blocks go in. If it cannot be read, the fetched blocks are dropped.
    uint64_t top = 0;
    if (services.nodes.top(top) != 0)
    {
        ERRORLOG("GetBlockTop fail");
        return false;
    }
    // One intact agreed block is enough to get here, so true does not promise that every requested
    // block arrived.
    services.addFastSyncBlock(fetched, NeedFromZeroSync(top, chainHeight) ? global::ca::SaveType::FromZeroSync
                                                                          : global::ca::SaveType::NewSync);
    return true;
}
