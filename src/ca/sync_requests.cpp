/*
 * Builds the request messages of block synchronisation, fills in the own node id and the wait id,
 * and passes them to SendSyncMessage. That function consults the hook slot kept here, so an
 * installed hook receives every request in place of the network. The range requests share one
 * template, and the others fill their own fields.
 */
#include "ca/sync_requests.h"

#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace
{
SyncSendHook& HookSlot()
{
    // A local static is built on first use, so the slot is ready even if another static
    // initialiser asks for it.
    static SyncSendHook hook;
    return hook;
}

std::string SelfId() { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); }

// The three range questions share their shape.
template <typename Req>
void SendRangeReq(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end)
{
    // Req must offer these four setters; a message type without them fails to compile. The range
    // goes out as given, with no check that start is at most end.
    Req req;
    req.set_self_node_id(SelfId());
    req.set_msg_id(msgId);
    req.set_start_height(start);
    req.set_end_height(end);
    SendSyncMessage(nodeId, req, net_com::kCompress_True);
}
}  // namespace

// Installing an empty hook brings back network sending, because SendSyncMessage tests the slot
// before using it.
void SetSyncSendHook(SyncSendHook hook) { HookSlot() = std::move(hook); }

// Gives a reference to the slot itself, so a later SetSyncSendHook shows through it.
const SyncSendHook& GetSyncSendHook() { return HookSlot(); }

void SendSyncNodeHashReq(const std::string& nodeId, const std::string& msgId)
{
    SyncNodeHashReq req;
    req.set_self_node_id(SelfId());
    req.set_msg_id(msgId);
    SendSyncMessage(nodeId, req, net_com::kCompress_False);
}

void SendFastSyncGetHashReq(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end)
{
    SendRangeReq<FastSyncGetHashReq>(nodeId, msgId, start, end);
}

void SendFastSyncGetBlockReq(const std::string& nodeId, const std::string& msgId,
                             const std::vector<FastSyncBlockHashs>& hashes)
{
    FastSyncGetBlockReq req;
    req.set_self_node_id(SelfId());
    req.set_msg_id(msgId);
    // An empty list still sends a request, just without entries.
    for (const auto& entry : hashes)
    {
        *req.add_hashs() = entry;
    }
    SendSyncMessage(nodeId, req, net_com::kCompress_True);
}

void SendSyncGetBlockHeightAndHashReq(const std::string& nodeId, const std::string& msgId, uint64_t start,
                                      uint64_t end)
{
    SendRangeReq<SyncGetBlockHeightAndHashReq>(nodeId, msgId, start, end);
}

void SendSyncGetBlockReq(const std::string& nodeId, const std::string& msgId,
                         const std::vector<std::string>& blockHashes)
{
    SyncGetBlockReq req;
    req.set_self_node_id(SelfId());
    req.set_msg_id(msgId);
    // Hashes are neither deduplicated nor checked; repeats go out as they are.
    for (const auto& hash : blockHashes)
    {
        req.add_block_hashes(hash);
    }
    SendSyncMessage(nodeId, req, net_com::kCompress_True);
}

void SendSyncGetHeightHashReq(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end)
{
    SendRangeReq<SyncGetHeightHashReq>(nodeId, msgId, start, end);
}

void SendFromZeroSyncGetSumHashReq(const std::string& nodeId, const std::string& msgId,
                                   const std::vector<uint64_t>& heights)
{
    SyncFromZeroGetSumHashReq req;
    req.set_self_node_id(SelfId());
    req.set_msg_id(msgId);
    for (uint64_t height : heights)
    {
        req.add_heights(height);
    }
    SendSyncMessage(nodeId, req, net_com::kCompress_True);
}

void SendFromZeroSyncGetBlockReq(const std::string& nodeId, const std::string& msgId, uint64_t height)
{
    SyncFromZeroGetBlockReq req;
    req.set_self_node_id(SelfId());
    req.set_msg_id(msgId);
    req.set_height(height);
    SendSyncMessage(nodeId, req, net_com::kCompress_True);
}
