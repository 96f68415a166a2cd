/*
 * Serves peers' requests for whole blocks out of the local chain store and passes the block
 * answers that come back to the requests waiting for them. A request handler first checks the id
 * named in the message against the connection, then unpacks the message and calls the matching
 * builder. The builder resolves heights or transaction hashes to block hashes, reads the raw
 * blocks, adds them under a byte budget and sends the message. Answer handlers work the other way:
 * where an answer can hold several blocks they check the count first, then settle the sender and
 * store the answer under its message id. Nothing is shared between calls here, and each message is
 * built locally, so an early return simply drops it.
 */
#include "ca/sync_block_answers.h"

#include <algorithm>
#include <set>

#include "ca/query_bounds.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_requests.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "proto/block.pb.h"
#include "utils/magic_singleton.h"

namespace
{
std::string SelfId() { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); }

// Bytes an answer spends around a block beyond what AnswerBudget counts for its field:
// a new height entry of a fast sync answer (its key, length and height), or the hash,
// flag and keys of a lookup entry besides its hash.
constexpr size_t kHeightEntryBytes = 17;
constexpr size_t kLookupEntryBytes = 16;

void LogCut(const char* what, const std::string& to, int carried, size_t found, size_t maxBytes)
{
    ERRORLOG("{} to {} carries {} of {} blocks: the rest would pass {} bytes", what, to, carried, found, maxBytes);
}

// The stored bytes of the block that holds `hash` (a transaction hash when isTx): 0,
// or -1 the transaction's block unknown, -2 the block unreadable, -3 empty bytes.
int StoredBlockOf(DBReader& reader, const std::string& hash, bool isTx, std::string& raw)
{
    // Starts as the given hash, so a block hash goes straight to the block read; only a
    // transaction hash is replaced by the hash of its block first.
    std::string blockHash = hash;
    if (isTx && reader.GetBlockHashByTransactionHash(hash, blockHash) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockHashByTransactionHash fail!");
        return -1;
    }
    if (reader.GetBlockByBlockHash(blockHash, raw) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockByBlockHash fail!");
        return -2;
    }
    // A read can succeed and still yield no bytes; without this test an entry with an empty block
    // would go out as if it were found.
    if (raw.empty())
    {
        ERRORLOG("blockstr is empty fail!");
        return -3;
    }
    return 0;
}

// An answer that names no sender: the peer on its connection is the sender.
int PassAnswerOfConnection(const google::protobuf::Message& ack, const std::string& msgId, const MsgData& from)
{
    // The id is taken from the node registered for this connection, because the message itself has
    // none to compare.
    Node node;
    if (!MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(from.fd, node))
    {
        ERRORLOG("Invalid message ");
        return -1;
    }
    StoreSyncAnswer(ack, msgId, node.address);
    return 0;
}
}  // namespace

// ---------------------------------------------------------------- fast sync blocks

void SendFastSyncGetBlockAck(const std::string& nodeId, const std::string& msgId,
                             const std::vector<FastSyncBlockHashs>& wanted, size_t maxBytes)
{
    // Adds up the hashes over all heights before the store is touched. Both counts are needed:
    // 5001 heights without a single hash give a sum of 0, yet each would cost a store read.
    size_t named = 0;
    for (const auto& entry : wanted)
    {
        named += static_cast<size_t>(entry.hashs_size());
    }
    if (wanted.size() > kFastSyncGetBlockMaxHashes || named > kFastSyncGetBlockMaxHashes)
    {
        ERRORLOG("FastSyncGetBlockReq from {} with {} heights and {} hashes refused, at most {}", nodeId,
                 wanted.size(), named, kFastSyncGetBlockMaxHashes);
        return;
    }
    DBReader reader;
    std::vector<std::string> kept;
    for (const auto& entry : wanted)
    {
        std::vector<std::string> stored;
        if (reader.GetBlockHashsByBlockHeight(entry.height(), stored) != DB_SUCCESS)
        {
            return;
        }
        // Filtering the stored list, not the asked one, ties each hash to its height and drops
        // repeats within an entry. If a height stores a and b and the entry asks for a, a and x,
        // only a is kept, once.
        const std::set<std::string> asked(entry.hashs().begin(), entry.hashs().end());
        std::copy_if(stored.begin(), stored.end(), std::back_inserter(kept),
                     [&](const std::string& hash) { return asked.count(hash) != 0; });
    }
    std::vector<std::string> blocks;
    if (reader.GetBlocksByBlockHash(kept, blocks) != DB_SUCCESS)
    {
        return;  // also when nothing was kept
    }
    FastSyncGetBlockAck ack;
    ack.set_msg_id(msgId);
    // The budget starts from the size of the message as it stands, so the fixed fields must be set
    // before this line; one set later would not be counted.
    AnswerBudget budget(maxBytes, ack.ByteSizeLong());
    std::map<uint64_t, FastSyncBlock*> byHeight;
    int carried = 0;
    for (auto& raw : blocks)
    {
        CBlock block;
        // The store returns bare bytes, so the block is parsed just to learn its height; the bytes
        // sent on are still the stored ones.
        if (!block.ParseFromString(raw))
        {
            return;
        }
        // A reference into the map: null means this height has no entry yet, and the assignment
        // below records the new one for later blocks. The pointers stay valid as entries are
        // added, since protobuf keeps repeated messages at fixed addresses.
        FastSyncBlock*& slot = byHeight[block.height()];
        // The first block of a height also pays for the height entry. A block of 1000 bytes is
        // charged as 1017 when it opens a height and as 1000 when it joins one. The entry is
        // created only after the charge succeeds, so a cut leaves no empty height behind.
        if (!budget.Take(raw.size() + (slot == nullptr ? kHeightEntryBytes : 0)))
        {
            break;
        }
        if (slot == nullptr)
        {
            slot = ack.add_blocks();
            slot->set_height(block.height());
        }
        // Moving empties the element but not the vector, so the block count logged after the loop
        // is still the full one.
        slot->add_blocks(std::move(raw));
        ++carried;
    }
    // Blocks are counted separately because the message's own entry count is in heights here, not
    // blocks.
    if (budget.Exceeded())
    {
        LogCut("FastSyncGetBlockAck", nodeId, carried, blocks.size(), maxBytes);
    }
    SendSyncMessage(nodeId, ack, net_com::kCompress_True);
}

// ---------------------------------------------------------------- new sync blocks

void SendSyncGetBlockAck(const std::string& nodeId, const std::string& msgId,
                         const std::vector<std::string>& blockHashes, size_t maxBytes)
{
    if (blockHashes.size() > kSyncGetBlockMaxHashes)
    {
        return;
    }
    DBReader reader;
    std::vector<std::string> blocks;
    if (reader.GetBlocksByBlockHash(blockHashes, blocks) != DB_SUCCESS)
    {
        return;  // an empty list or any hash not stored
    }
    SyncGetBlockAck ack;
    ack.set_msg_id(msgId);
    AnswerBudget budget(maxBytes, ack.ByteSizeLong());
    for (auto& raw : blocks)
    {
        // Stops at the first block that does not fit and does not try smaller ones after it, so
        // the answer is an unbroken front part of the request. Leaving overhead aside, a bound of
        // 1000 with blocks of 600, 500 and 100 bytes carries just the first. If even the first is
        // too large, the answer goes out without blocks.
        if (!budget.Take(raw.size()))
        {
            LogCut("SyncGetBlockAck", nodeId, ack.blocks_size(), blocks.size(), maxBytes);
            break;
        }
        ack.add_blocks(std::move(raw));
    }
    SendSyncMessage(nodeId, ack, net_com::kCompress_True);
}

// ---------------------------------------------------------------- from-zero blocks

void SendFromZeroSyncGetBlockAck(const std::string& nodeId, const std::string& msgId, uint64_t height,
                                 size_t maxBytes)
{
    // Also keeps the unsigned subtraction below from wrapping round for small heights.
    if (height < kFromZeroBlockRange)
    {
        DEBUGLOG("sum height {} less than sum hash range", height);
        return;
    }
    // Both ends are included: height 100 gives 1 to 100 and height 200 gives 101 to 200, so
    // neighbouring ranges do not overlap.
    const uint64_t first = height - (kFromZeroBlockRange - 1);
    DBReader reader;
    std::vector<std::string> hashes;
    if (reader.GetBlockHashesByBlockHeight(first, height, hashes) != DB_SUCCESS)
    {
        DEBUGLOG("GetBlockHashesByBlockHeight at height {}:{} fail", first, height);
        return;
    }
    std::vector<std::string> blocks;
    if (reader.GetBlocksByBlockHash(hashes, blocks) != DB_SUCCESS)
    {
        DEBUGLOG("GetBlocksByBlockHash fail");
        return;
    }
    SyncFromZeroGetBlockAck ack;
    ack.set_height(height);
    ack.set_msg_id(msgId);
    ack.set_self_node_id(SelfId());
    // Height, message id and own id are already set, so all three count against the bound.
    AnswerBudget budget(maxBytes, ack.ByteSizeLong());
    for (auto& raw : blocks)
    {
        if (!budget.Take(raw.size()))
        {
            LogCut("SyncFromZeroGetBlockAck", nodeId, ack.blocks_size(), blocks.size(), maxBytes);
            break;
        }
        ack.add_blocks(std::move(raw));
    }
    DEBUGLOG("response sum hash blocks at height {} to {}", height, nodeId);
    SendSyncMessage(nodeId, ack, net_com::kCompress_True);
}

// ---------------------------------------------------------------- single blocks

int SendBlockByUtxoAck(const std::string& utxo, const std::string& addr, const std::string& msgId)
{
    DEBUGLOG("handle get missing block utxo {}", utxo);
    DBReader reader;
    std::string raw;
    // The flag true makes the lookup treat `utxo` as a transaction hash. No budget is needed, as
    // the answer carries exactly one block.
    if (int ret = StoredBlockOf(reader, utxo, true, raw); ret != 0)
    {
        return ret;
    }
    GetBlockByUtxoAck ack;
    ack.set_addr(SelfId());
    ack.set_utxo(utxo);
    ack.set_msg_id(msgId);
    ack.set_block_raw(std::move(raw));
    SendSyncMessage(addr, ack, net_com::kCompress_True);
    return 0;
}

// Builds one answer for a mix of transaction and block hashes, resolving each entry by its flag.
// One failing entry discards those already added, whereas reaching the byte bound keeps them and
// sends them.
int SendBlockByHashAck(const std::map<std::string, bool>& missingHashs, const std::string& addr,
                       const std::string& msgId, size_t maxBytes)
{
    if (missingHashs.size() > kBlockByHashMaxEntries)
    {
        ERRORLOG("GetBlockByHashReq from {} with {} hashes refused, at most {}", addr, missingHashs.size(),
                 kBlockByHashMaxEntries);
        return -4;
    }
    DBReader reader;
    GetBlockByHashAck ack;
    ack.set_addr(SelfId());
    ack.set_msg_id(msgId);
    AnswerBudget budget(maxBytes, ack.ByteSizeLong());
    for (const auto& [hash, isTx] : missingHashs)
    {
        std::string raw;
        if (int ret = StoredBlockOf(reader, hash, isTx, raw); ret != 0)
        {
            return ret;
        }
        // The entry is read before it is charged, so a failed lookup returns its code even if the
        // block would not have fitted. The hash is charged too because it is echoed beside the
        // block; entries after a cut are never looked up.
        if (!budget.Take(raw.size() + hash.size() + kLookupEntryBytes))
        {
            LogCut("GetBlockByHashAck", addr, ack.blocks_size(), missingHashs.size(), maxBytes);
            break;
        }
        HashType* entry = ack.add_blocks();
        entry->set_hash(hash);
        entry->set_tx_or_block(isTx);
        entry->set_block_raw(std::move(raw));
    }
    SendSyncMessage(addr, ack, net_com::kCompress_True);
    return 0;
}

// ---------------------------------------------------------------- handlers

int HandleFastSyncGetBlockReq(const std::shared_ptr<FastSyncGetBlockReq>& req, const MsgData& from)
{
    // The answer goes to the id named in the request, so that id has to match the connection
    // first; otherwise a node that asked for nothing could receive the blocks.
    if (!SyncSenderIs(from, req->self_node_id(), "HandleFastSyncGetBlockReq"))
    {
        return -1;
    }
    const std::vector<FastSyncBlockHashs> wanted(req->hashs().begin(), req->hashs().end());
    SendFastSyncGetBlockAck(req->self_node_id(), req->msg_id(), wanted);
    return 0;
}

// The log names the connection number because the sender is not known until the count has passed.
int HandleFastSyncGetBlockAck(const std::shared_ptr<FastSyncGetBlockAck>& ack, const MsgData& from)
{
    if (!SyncAnswerWithinBound("FastSyncGetBlockAck", std::to_string(from.fd), SyncAnswerEntries(*ack), kSyncMaxAnswerBlocks))
    {
        return -2;
    }
    return PassAnswerOfConnection(*ack, ack->msg_id(), from);
}

// Returns 0 once the sender check passes, even if the builder then refuses the list or finds a
// hash missing and sends nothing.
int HandleSyncGetBlockReq(const std::shared_ptr<SyncGetBlockReq>& req, const MsgData& from)
{
    if (!SyncSenderIs(from, req->self_node_id(), "HandleSyncGetBlockReq"))
    {
        return -1;
    }
    const std::vector<std::string> hashes(req->block_hashes().begin(), req->block_hashes().end());
    SendSyncGetBlockAck(req->self_node_id(), req->msg_id(), hashes);
    return 0;
}

int HandleSyncGetBlockAck(const std::shared_ptr<SyncGetBlockAck>& ack, const MsgData& from)
{
    if (!SyncAnswerWithinBound("SyncGetBlockAck", std::to_string(from.fd), SyncAnswerEntries(*ack), kSyncMaxAnswerBlocks))
    {
        return -2;
    }
    return PassAnswerOfConnection(*ack, ack->msg_id(), from);
}

// The height is passed on as received; the builder does the range check.
int HandleFromZeroSyncGetBlockReq(const std::shared_ptr<SyncFromZeroGetBlockReq>& req, const MsgData& from)
{
    if (!SyncSenderIs(from, req->self_node_id(), "HandleFromZeroSyncGetBlockReq"))
    {
        return -1;
    }
    SendFromZeroSyncGetBlockAck(req->self_node_id(), req->msg_id(), req->height());
    return 0;
}

// The id logged for an oversized answer is the one the message claims, as the count is tested
// before the sender.
int HandleFromZeroSyncGetBlockAck(const std::shared_ptr<SyncFromZeroGetBlockAck>& ack, const MsgData& from)
{
    if (!SyncAnswerWithinBound("SyncFromZeroGetBlockAck", ack->self_node_id(), SyncAnswerEntries(*ack), kSyncMaxAnswerBlocks))
    {
        return -2;
    }
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "HandleFromZeroSyncGetBlockAck");
}

// The builder's code is dropped: 0 means the request came from the sender it names, not that a
// block was found and sent.
int HandleBlockByUtxoReq(const std::shared_ptr<GetBlockByUtxoReq>& req, const MsgData& from)
{
    if (!SyncSenderIs(from, req->addr(), nullptr))
    {
        return -1;
    }
    SendBlockByUtxoAck(req->utxo(), req->addr(), req->msg_id());
    return 0;
}

// No count check here, since this answer has a single block field.
int HandleBlockByUtxoAck(const std::shared_ptr<GetBlockByUtxoAck>& ack, const MsgData& from)
{
    return PassSyncAnswer(*ack, ack->msg_id(), ack->addr(), from, nullptr);
}

int HandleBlockByHashReq(const std::shared_ptr<GetBlockByHashReq>& req, const MsgData& from)
{
    if (!SyncSenderIs(from, req->addr(), nullptr))
    {
        return -1;
    }
    // Repeats are merged before the builder applies its limit, which therefore counts distinct
    // hashes: 6000 entries naming 4000 different hashes pass the limit of 5000.
    std::map<std::string, bool> missing;
    for (const auto& entry : req->missinghashs())
    {
        missing[entry.hash()] = entry.tx_or_block();  // a repeated hash keeps its last flag
    }
    SendBlockByHashAck(missing, req->addr(), req->msg_id());
    return 0;
}

// Counts the entries before handing on the answer, so one over the limit never reaches its wait.
int HandleBlockByHashAck(const std::shared_ptr<GetBlockByHashAck>& ack, const MsgData& from)
{
    if (!SyncAnswerWithinBound("GetBlockByHashAck", ack->addr(), SyncAnswerEntries(*ack), kSyncMaxAnswerBlocks))
    {
        return -2;
    }
    return PassSyncAnswer(*ack, ack->msg_id(), ack->addr(), from, nullptr);
}
