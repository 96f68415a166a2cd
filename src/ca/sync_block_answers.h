#ifndef ZOR_CA_SYNC_BLOCK_ANSWERS_H
#define ZOR_CA_SYNC_BLOCK_ANSWERS_H

// The answers that carry whole blocks: the block fetches of fast sync, new sync and
// sync from zero, and the lookups of a block by transaction or block hash that block
// acceptance makes when it lacks something. Frame as in sync_answers.h: the sender
// check, the answer to the checked id only (compressed, priority 14), answer
// handlers that hand the serialised answer to its wait. Blocks travel as the bytes
// stored in the chain store, never serialised again. A failure sends nothing: a
// partial answer never goes out, but for the blocks its byte bound leaves out. All
// handlers run on the syncBlock pool; each builder reads with its own DBReader and
// keeps no state.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ca/algorithm_block.h"
#include "ca/sync_answer_frame.h"
#include "net/msg_data.h"
#include "net/wire_bound.h"

#include "sync_block.pb.h"

// Most block hashes one SyncGetBlockReq may name.
inline constexpr size_t kSyncGetBlockMaxHashes = 5000;
// Most block hashes one FastSyncGetBlockReq may name over all its entries, and most
// entries it may have; beyond either it is refused unanswered ("… refused" logged).
inline constexpr size_t kFastSyncGetBlockMaxHashes = kSyncGetBlockMaxHashes;
// Most distinct hashes one GetBlockByHashReq may name; beyond it is refused
// unanswered.
inline constexpr size_t kBlockByHashMaxEntries = kSyncGetBlockMaxHashes;
// Heights one SyncFromZeroGetBlockReq covers: the height and the 99 below it.
inline constexpr uint64_t kFromZeroBlockRange = 100;
// Bytes of an answer carrying one block: a stored block (at most the block size
// limit), the transaction hash and wait id echoed from a small request, the own id.
inline constexpr size_t kSingleBlockAnswerMaxBytes = ca_algorithm::kMaxBlockSize + 2 * kSmallMessageMaxBytes;

// FastSyncGetBlockAck {msg_id, one FastSyncBlock per height in the order heights are
// first met, each with the stored bytes of the requested blocks found at the named
// height}. Requested hashes not stored at their height are left out; sends nothing
// when a named height has no record, no requested hash is stored, a block cannot be
// read or parsed, or the request is beyond kFastSyncGetBlockMaxHashes.
//
// Each of the four block answers below carries its blocks in order while the
// serialized answer stays within `maxBytes` (kSyncBlockAnswerMaxBytes, the bound its
// receiver checks on the frame); from the first block that would pass it the rest are
// left out (logged).
void SendFastSyncGetBlockAck(const std::string& nodeId, const std::string& msgId,
                             const std::vector<FastSyncBlockHashs>& wanted,
                             size_t maxBytes = kSyncBlockAnswerMaxBytes);

// SyncGetBlockAck {msg_id, the stored bytes in request order}. Sends nothing for an
// empty list, more than kSyncGetBlockMaxHashes hashes, or any hash not stored.
void SendSyncGetBlockAck(const std::string& nodeId, const std::string& msgId,
                         const std::vector<std::string>& blockHashes, size_t maxBytes = kSyncBlockAnswerMaxBytes);

// SyncFromZeroGetBlockAck {own id, msg_id, height, the stored bytes of every block of
// height - 99 .. height, heights ascending}. Sends nothing for a height below 100 or
// when a height of the range or a block cannot be read.
void SendFromZeroSyncGetBlockAck(const std::string& nodeId, const std::string& msgId, uint64_t height,
                                 size_t maxBytes = kSyncBlockAnswerMaxBytes);

// GetBlockByUtxoAck {own id, utxo, msg_id, block_raw} for the block holding the
// transaction `utxo`, sent to `addr`. 0 sent; -1 no block stored for the transaction;
// -2 the block cannot be read; -3 the stored block is empty (nothing sent on failure).
int SendBlockByUtxoAck(const std::string& utxo, const std::string& addr, const std::string& msgId);

// GetBlockByHashAck {own id, one HashType {hash as asked, flag, block_raw} per entry
// in ascending hash order, msg_id} sent to `addr`. Flag true: `hash` is a transaction
// hash. 0 sent; -1, -2, -3 as for SendBlockByUtxoAck for the first entry that fails,
// -4 more than kBlockByHashMaxEntries entries (nothing sent on failure).
int SendBlockByHashAck(const std::map<std::string, bool>& missingHashs, const std::string& addr,
                       const std::string& msgId, size_t maxBytes = kSyncBlockAnswerMaxBytes);

int HandleFastSyncGetBlockReq(const std::shared_ptr<FastSyncGetBlockReq>& req, const MsgData& from);
// Every answer handler refuses an answer of more than kSyncMaxAnswerBlocks blocks
// whole (-2, logged) before anything else.
// Its answer names no sender: the peer on the connection is the sender (-1 and
// "Invalid message " when none).
int HandleFastSyncGetBlockAck(const std::shared_ptr<FastSyncGetBlockAck>& ack, const MsgData& from);
int HandleSyncGetBlockReq(const std::shared_ptr<SyncGetBlockReq>& req, const MsgData& from);
int HandleSyncGetBlockAck(const std::shared_ptr<SyncGetBlockAck>& ack, const MsgData& from);
int HandleFromZeroSyncGetBlockReq(const std::shared_ptr<SyncFromZeroGetBlockReq>& req, const MsgData& from);
int HandleFromZeroSyncGetBlockAck(const std::shared_ptr<SyncFromZeroGetBlockAck>& ack, const MsgData& from);
// The two lookups check `addr` and log nothing of their own on a mismatch.
int HandleBlockByUtxoReq(const std::shared_ptr<GetBlockByUtxoReq>& req, const MsgData& from);
int HandleBlockByUtxoAck(const std::shared_ptr<GetBlockByUtxoAck>& ack, const MsgData& from);
int HandleBlockByHashReq(const std::shared_ptr<GetBlockByHashReq>& req, const MsgData& from);
int HandleBlockByHashAck(const std::shared_ptr<GetBlockByHashAck>& ack, const MsgData& from);

#endif
