#ifndef ZOR_CA_SYNC_REQUESTS_H
#define ZOR_CA_SYNC_REQUESTS_H

// The requests of block synchronisation and the one road every synchronisation
// message (request or answer) takes to a peer.
//
// Every request carries the own node id (PeerNode::GetSelfId) as its sender id and
// the wait id the asker got from GlobalDataManager::CreateWait; the answers come back
// through the answer handlers (sync_answers.h, sync_block_answers.h) into that wait.
// Every sender builds the message and hands it to SendSyncMessage; the send result is
// not examined (a lost request shows as a missing answer in the asker's wait). All
// calls may be made from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "net/api.h"

#include "sync_block.pb.h"

// Priority of every synchronisation message.
inline constexpr int kSyncMessagePriority = 14;

// Where synchronisation messages go instead of the network while one is installed:
// the receiver's node id, the message and its compression flag. For tests that watch
// handlers without a network; install before any handler runs and remove after (the
// slot is not guarded against concurrent replacement).
using SyncSendHook =
    std::function<void(const std::string& nodeId, const google::protobuf::Message& msg, net_com::Compress compress)>;
void SetSyncSendHook(SyncSendHook hook);
const SyncSendHook& GetSyncSendHook();

// Sends `msg` to the peer `nodeId` with the encryption flag off at priority 14 (or
// passes it to the installed hook). true when queued (the hook counts as queued).
template <typename T>
bool SendSyncMessage(const std::string& nodeId, const T& msg, net_com::Compress compress)
{
    if (const auto& hook = GetSyncSendHook())
    {
        hook(nodeId, msg, compress);
        return true;
    }
    return NetSendMessage<T>(nodeId, msg, compress, net_com::kEncrypt_False,
                             static_cast<net_com::Priority>(kSyncMessagePriority));
}

// ---- Chain hash (fork check) ----

// SyncNodeHashReq {own id, msgId} to nodeId, uncompressed.
void SendSyncNodeHashReq(const std::string& nodeId, const std::string& msgId);

// ---- Fast sync ----

// FastSyncGetHashReq {own id, msgId, start, end} to nodeId, compressed.
void SendFastSyncGetHashReq(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end);

// FastSyncGetBlockReq {own id, msgId, a copy of every entry of hashes in order}.
void SendFastSyncGetBlockReq(const std::string& nodeId, const std::string& msgId,
                             const std::vector<FastSyncBlockHashs>& hashes);

// ---- New sync ----

// SyncGetBlockHeightAndHashReq {own id, msgId, start, end}, compressed.
void SendSyncGetBlockHeightAndHashReq(const std::string& nodeId, const std::string& msgId, uint64_t start,
                                      uint64_t end);

// SyncGetBlockReq {own id, msgId, blockHashes in order}, compressed.
void SendSyncGetBlockReq(const std::string& nodeId, const std::string& msgId,
                         const std::vector<std::string>& blockHashes);

// SyncGetHeightHashReq {own id, msgId, start, end}, compressed. Also the question of
// the transaction-height discovery.
void SendSyncGetHeightHashReq(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end);

// ---- Sync from zero ----

// SyncFromZeroGetSumHashReq {own id, msgId, heights in list order}, compressed.
void SendFromZeroSyncGetSumHashReq(const std::string& nodeId, const std::string& msgId,
                                   const std::vector<uint64_t>& heights);

// SyncFromZeroGetBlockReq {own id, msgId, height}, compressed.
void SendFromZeroSyncGetBlockReq(const std::string& nodeId, const std::string& msgId, uint64_t height);

#endif
