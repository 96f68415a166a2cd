#ifndef ZOR_CA_SYNC_ANSWERS_H
#define ZOR_CA_SYNC_ANSWERS_H

// The answers to the hash and height questions of block synchronisation, and the
// handlers that carry questions in and answers back.
//
// Request handlers first bind the sender id the request names to the connection it
// came on (PeerNode::PeerNodeVerifyNodeId); a mismatch is logged ("<handler>
// PeerNodeVerifyNodeId error"), answered with nothing and returns -1. Otherwise they
// call the answer builder, which answers that id only (SendSyncMessage, compressed
// unless said otherwise), and return 0 whether or not an answer went out.
//
// Answer handlers refuse an answer over its bound whole (-2, logged; the bounds are
// in sync_answer_frame.h), bind the answer's sender id the same way (-1 on a
// mismatch), then hand the serialised answer to GlobalDataManager::AddWaitData under
// its msg_id and return 0; the registry keeps it only for an open wait that expects
// that sender.
//
// Every answer is read from the local chain store only (one reader per builder);
// nothing keeps state between messages. Handlers run on the syncBlock pool (the input
// check on the ca pool), any number at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/msg_data.h"

#include "block.pb.h"
#include "sync_block.pb.h"

// Largest end - start of a FastSyncGetHashReq answered.
inline constexpr uint64_t kFastSyncMaxHashRange = 100000;
// A block is listed in a FastSyncGetHashAck only when it is older than this (µs).
inline constexpr uint64_t kFastSyncMinBlockAgeUs = 59999999;
// Largest end - start of a SyncGetSumHashReq answered.
inline constexpr uint64_t kSyncSumHashMaxRange = 1000;
// Largest end - start of a SyncGetHeightHashReq or SyncGetBlockHeightAndHashReq.
inline constexpr uint64_t kSyncHeightHashMaxRange = 500;
// Most heights one SyncFromZeroGetSumHashReq may name; a longer list is refused
// unanswered. The askers name at most eleven (a run) or ten (a checkpoint thousand).
inline constexpr size_t kFromZeroMaxSumHashHeights = 1000;
// Heights below the own top covered by the chain hash of a SyncNodeHashAck.
inline constexpr uint64_t kSyncNodeHashSpan = 100;

// ---- Fast sync hashes ----

// Answers FastSyncGetHashReq: own id, msgId, own top and the old-enough hashes of
// every height start..min(end, top). Sends nothing when start > end, end - start >
// kFastSyncMaxHashRange, the top is unreadable or GetHeightBlockHash fails.
void SendFastSyncGetHashAck(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end);

// One entry per height start..min(end, own top), ascending, each with the hashes (in
// stored order) of the blocks whose time lies more than kFastSyncMinBlockAgeUs before
// `nowUs` (unsigned difference: a block from the future is listed). true when every
// height was read (also when none is in range); false when the top, a height's
// hashes or blocks cannot be read or a block does not parse. Appends to `out`.
bool GetHeightBlockHash(uint64_t start, uint64_t end, std::vector<FastSyncBlockHashs>& out, uint64_t nowUs);
// The same at the current UTC time.
bool GetHeightBlockHash(uint64_t start, uint64_t end, std::vector<FastSyncBlockHashs>& out);

// ---- Per-height hashes of a range ----

// Answers SyncGetSumHashReq: one SyncSumHash (h, h, per-height hash) per height
// start..min(end, top). Sends nothing when start > end, end - start >
// kSyncSumHashMaxRange, the top is unreadable or a height cannot be read (a start
// above the top included).
void SendSyncGetSumHashAck(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end);

// ---- Coded hash answers (the handler sends whatever the code) ----
//  0 hashes in block_hashes (self_node_id, msg_id set)
// -1 end < start             -2 end - start > kSyncHeightHashMaxRange (no ids set)
// -3 own top unreadable (self_node_id only)
// -4 start above the own top  -5 a height's hashes unreadable (both ids set)

// All hashes of start..min(end, top), sorted ascending by byte.
void SendSyncGetHeightHashAck(SyncGetHeightHashAck& ack, const std::string& nodeId, const std::string& msgId,
                              uint64_t start, uint64_t end);
// "<height>_<hash>" for every block of start..min(end, top), sorted ascending by byte
// (so "1000_…" precedes "999_…").
void SendSyncGetBlockHeightAndHashAck(SyncGetBlockHeightAndHashAck& ack, const std::string& nodeId,
                                      const std::string& msgId, uint64_t start, uint64_t end);

// ---- Stored sum hashes ----

// Answers SyncFromZeroGetSumHashReq: the stored sum hash of each listed height in
// request order (heights without one are left out), code 1 when at least one was
// found, else 0; always sent, except when `heights` names more than
// kFromZeroMaxSumHashHeights heights (refused, logged, nothing sent).
void SendFromZeroSyncGetSumHashAck(const std::string& nodeId, const std::string& msgId,
                                   const std::vector<uint64_t>& heights);

// ---- Chain hash (fork check) ----

// Answers SyncNodeHashReq uncompressed with the sum hash of the kSyncNodeHashSpan
// heights below the own top (the top itself excluded; none below top 100, giving the
// digest of the empty list). Sends nothing when the top or a height is unreadable.
void SendSyncNodeHashAck(const std::string& nodeId, const std::string& msgId);

// ---- Handlers ----

int HandleFastSyncGetHashReq(const std::shared_ptr<FastSyncGetHashReq>& req, const MsgData& from);
int HandleFastSyncGetHashAck(const std::shared_ptr<FastSyncGetHashAck>& ack, const MsgData& from);
int HandleSyncGetSumHashReq(const std::shared_ptr<SyncGetSumHashReq>& req, const MsgData& from);
int HandleSyncGetSumHashAck(const std::shared_ptr<SyncGetSumHashAck>& ack, const MsgData& from);
int HandleSyncGetHeightHashReq(const std::shared_ptr<SyncGetHeightHashReq>& req, const MsgData& from);
int HandleSyncGetHeightHashAck(const std::shared_ptr<SyncGetHeightHashAck>& ack, const MsgData& from);
int HandleSyncGetBlockHeightAndHashReq(const std::shared_ptr<SyncGetBlockHeightAndHashReq>& req,
                                       const MsgData& from);
int HandleSyncGetBlockHeightAndHashAck(const std::shared_ptr<SyncGetBlockHeightAndHashAck>& ack,
                                       const MsgData& from);
int HandleFromZeroSyncGetSumHashReq(const std::shared_ptr<SyncFromZeroGetSumHashReq>& req, const MsgData& from);
int HandleFromZeroSyncGetSumHashAck(const std::shared_ptr<SyncFromZeroGetSumHashAck>& ack, const MsgData& from);
int HandleSyncNodeHashReq(const std::shared_ptr<SyncNodeHashReq>& req, const MsgData& from);
int HandleSyncNodeHashAck(const std::shared_ptr<SyncNodeHashAck>& ack, const MsgData& from);

// The input check (ca pool): answers CheckVinAck {own id, msg_id, utxo_ok} to the
// request's sender in every case once the sender check passed; utxo_ok is true when
// every listed hash (duplicates fold; none is true) is among the owner's unspent
// outputs, false otherwise or when they cannot be read. The sender check logs
// "PeerNodeVerifyNodeId error" alone.
int HandleCheckVinReq(const std::shared_ptr<CheckVinReq>& req, const MsgData& from);
int HandleCheckVinAck(const std::shared_ptr<CheckVinAck>& ack, const MsgData& from);

#endif
