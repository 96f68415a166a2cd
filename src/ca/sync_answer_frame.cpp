/*
 * Verifies the sender of a synchronisation message, counts what an answer carries and hands
 * answers to the registry of waiting requests. PassSyncAnswer joins the sender check and the
 * hand-over. The counting overloads and SyncAnswerWithinBound stand apart from it, so a handler
 * that wants the bound applied calls them before passing the answer on.
 */
#include "ca/sync_answer_frame.h"

#include <algorithm>

#include "common/global_data.h"
#include "include/logging.h"
#include "net/peer_node.h"

bool SyncSenderIs(const MsgData& from, const std::string& claimedId, const char* handlerName)
{
    if (PeerNode::PeerNodeVerifyNodeId(from.fd, claimedId))
    {
        return true;
    }
    if (handlerName != nullptr)
    {
        const std::string name(handlerName);
        ERRORLOG("{}PeerNodeVerifyNodeId error", name.empty() ? name : name + " ");
    }
    return false;
}

void StoreSyncAnswer(const google::protobuf::Message& answer, const std::string& msgId,
                     const std::string& senderId)
{
    GlobalDataManager::GetGlobalDataManager().AddWaitData(msgId, senderId, answer.SerializeAsString());
}

int PassSyncAnswer(const google::protobuf::Message& answer, const std::string& msgId, const std::string& senderId,
                   const MsgData& from, const char* handlerName)
{
    // Has to come before the store: the answer is filed under `senderId`, which until then is only
    // the message's own claim.
    if (!SyncSenderIs(from, senderId, handlerName))
    {
        return -1;
    }
    StoreSyncAnswer(answer, msgId, senderId);
    return 0;
}

// A height entry counts as one besides its hashes, so empty entries use up the bound too: 3
// heights with 2 hashes each give 3 + 6 = 9.
size_t SyncAnswerEntries(const FastSyncGetHashAck& ack)
{
    size_t n = static_cast<size_t>(ack.hashs_size());
    for (const auto& entry : ack.hashs())
    {
        n += static_cast<size_t>(entry.hashs_size());
    }
    return n;
}

size_t SyncAnswerEntries(const SyncGetSumHashAck& ack) { return static_cast<size_t>(ack.sync_sum_hashes_size()); }

size_t SyncAnswerEntries(const SyncGetHeightHashAck& ack) { return static_cast<size_t>(ack.block_hashes_size()); }

size_t SyncAnswerEntries(const SyncGetBlockHeightAndHashAck& ack)
{
    return static_cast<size_t>(ack.block_hashes_size());
}

size_t SyncAnswerEntries(const SyncFromZeroGetSumHashAck& ack) { return static_cast<size_t>(ack.sum_hashes_size()); }

size_t SyncAnswerEntries(const FastSyncGetBlockAck& ack)
{
    size_t n = 0;
    for (const auto& entry : ack.blocks())
    {
        n += static_cast<size_t>(entry.blocks_size());
    }
    // Entries without blocks add nothing to the sum, so their number is the floor: 10 empty
    // entries count as 10, 2 entries of 30 blocks as 60.
    return std::max(n, static_cast<size_t>(ack.blocks_size()));
}

size_t SyncAnswerEntries(const SyncGetBlockAck& ack) { return static_cast<size_t>(ack.blocks_size()); }

size_t SyncAnswerEntries(const SyncFromZeroGetBlockAck& ack) { return static_cast<size_t>(ack.blocks_size()); }

size_t SyncAnswerEntries(const GetBlockByHashAck& ack) { return static_cast<size_t>(ack.blocks_size()); }

bool SyncAnswerWithinBound(const char* what, const std::string& sender, size_t entries, size_t bound)
{
    if (entries <= bound)
    {
        return true;
    }
    ERRORLOG("sync answer {} from {} carries {} entries, over {}: refused", what, sender, entries, bound);
    return false;
}
