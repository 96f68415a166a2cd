#ifndef ZOR_CA_SYNC_ANSWER_FRAME_H
#define ZOR_CA_SYNC_ANSWER_FRAME_H

// The frame every synchronisation handler shares: the sender check and the hand-over
// of an answer to the wait that asked for it. Any thread.

#include <cstddef>
#include <string>

#include <google/protobuf/message.h>

#include "net/msg_data.h"
#include "net/wire_bound.h"

#include "sync_block.pb.h"

// true when the connection `from` came on belongs to the peer whose address is
// `claimedId` (PeerNode::PeerNodeVerifyNodeId). On false logs at error level
// "<handlerName> PeerNodeVerifyNodeId error", the text alone for an empty name, and
// nothing of its own for a null name.
bool SyncSenderIs(const MsgData& from, const std::string& claimedId, const char* handlerName);

// Hands the serialised answer to GlobalDataManager::AddWaitData(msgId, senderId, …);
// the registry drops it unless a wait `msgId` is open and expects `senderId`.
void StoreSyncAnswer(const google::protobuf::Message& answer, const std::string& msgId,
                     const std::string& senderId);

// The whole answer-handler frame: -1 when SyncSenderIs fails, else the answer is
// stored under `msgId` and `senderId` and 0 returned.
int PassSyncAnswer(const google::protobuf::Message& answer, const std::string& msgId, const std::string& senderId,
                   const MsgData& from, const char* handlerName);

// Bounds of what one peer's answer may carry, checked before the answer reaches the
// wait registry: an answer over its bound is refused whole (logged), so the registry
// holds at most one answer of at most the bound per asked peer. Hash entries are
// about 70 bytes each, so a hash answer keeps at most about 7 MB there.
// Hashes, sum hashes or "height_hash" items of one answer (the answering side lists
// at most 100000 heights).
inline constexpr size_t kSyncMaxAnswerEntries = 100000;
// Blocks of one block answer: a range of 100 heights at kSyncMaxBlocksPerHeight each.
inline constexpr size_t kSyncMaxAnswerBlocks = 5000;
// Blocks one answer may carry for one height; an answer with more is refused whole.
inline constexpr size_t kSyncMaxBlocksPerHeight = 50;

// Bytes of the serialized answers, checked on the frame before it is parsed. A hash
// answer holds at most kSyncMaxAnswerEntries entries of at most kSyncHashEntryMaxBytes
// (a 64-digit hash, a height or two, the field keys) and the ids the request named,
// so every answer its count lets through fits.
inline constexpr size_t kSyncHashEntryMaxBytes = 128;
inline constexpr size_t kSyncHashAnswerMaxBytes = 16u << 20;
static_assert(kSyncMaxAnswerEntries * kSyncHashEntryMaxBytes + kRequestListMaxBytes <= kSyncHashAnswerMaxBytes);
// A block answer's builder takes the stored blocks in order while the answer stays
// within this; the rest are asked for again.
inline constexpr size_t kSyncBlockAnswerMaxBytes = 64u << 20;

// The entries of each answer as its bound counts them (nested lists included).
size_t SyncAnswerEntries(const FastSyncGetHashAck& ack);
size_t SyncAnswerEntries(const SyncGetSumHashAck& ack);
size_t SyncAnswerEntries(const SyncGetHeightHashAck& ack);
size_t SyncAnswerEntries(const SyncGetBlockHeightAndHashAck& ack);
size_t SyncAnswerEntries(const SyncFromZeroGetSumHashAck& ack);
size_t SyncAnswerEntries(const FastSyncGetBlockAck& ack);
size_t SyncAnswerEntries(const SyncGetBlockAck& ack);
size_t SyncAnswerEntries(const SyncFromZeroGetBlockAck& ack);
size_t SyncAnswerEntries(const GetBlockByHashAck& ack);

// true when `entries` is at most `bound`; else logs at error level "sync answer
// <what> from <sender> carries <entries> entries, over <bound>: refused".
bool SyncAnswerWithinBound(const char* what, const std::string& sender, size_t entries, size_t bound);

#endif
