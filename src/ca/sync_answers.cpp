/*
 * Answers peers' requests about block hashes, sum hashes and owned outputs from the database, and
 * passes peers' answers on to the waits open on this node. A request handler first checks that the
 * connection belongs to the id named in the message, then has the answer built and sent to that
 * id. Some builders send nothing when a read fails, while the coded answers and the output check
 * go out either way and carry the outcome. The handlers of list answers test the entry bound
 * first, then verify the sender and store the answer.
 */
#include "ca/sync_answers.h"

#include <algorithm>
#include <set>

#include "ca/block_sum_hash.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_requests.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
std::string SelfId() { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); }

// Steps shared by the two coded answers: the range check, the own id, the top and
// the wait id. true with `end` lowered to the top; false with the code set.
template <typename Ack>
bool OpenCodedRange(Ack& ack, const std::string& msgId, uint64_t start, uint64_t& end, DBReader& reader)
{
    // Has to precede the subtraction below, which would wrap for an unsigned `end` smaller than
    // `start`.
    if (end < start)
    {
        ack.set_code(-1);
        return false;
    }
    // The limit is on the difference, so a request may cover kSyncHeightHashMaxRange + 1 heights,
    // both ends included.
    if (end - start > kSyncHeightHashMaxRange)
    {
        ack.set_code(-2);
        return false;
    }
    ack.set_self_node_id(SelfId());
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ack.set_code(-3);
        ERRORLOG("GetBlockTop(txn, top)");
        return false;
    }
    ack.set_msg_id(msgId);
    end = std::min(end, top);
    // Lowering `end` can put it below `start`: with start 120, end 150 and top 100, `end` becomes
    // 100 and the code is -4.
    if (end < start)
    {
        ack.set_code(-4);
        return false;
    }
    return true;
}
}  // namespace

// ---------------------------------------------------------------- fast sync hashes

bool GetHeightBlockHash(uint64_t start, uint64_t end, std::vector<FastSyncBlockHashs>& out, uint64_t nowUs)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("(GetHeightBlockHash) GetBlockTop failed !");
        return false;
    }
    // Heights above the top are no error: a start beyond it returns true with nothing added. When
    // a later height fails, `out` keeps the entries already pushed, so a caller must not use it
    // after false.
    for (uint64_t height = start; height <= end && height <= top; ++height)
    {
        std::vector<std::string> hashes;
        std::vector<std::string> blocks;
        if (reader.GetBlockHashsByBlockHeight(height, hashes) != DB_SUCCESS ||
            reader.GetBlocksByBlockHash(hashes, blocks) != DB_SUCCESS)
        {
            return false;
        }
        FastSyncBlockHashs entry;
        entry.set_height(height);
        for (const auto& raw : blocks)
        {
            CBlock block;
            if (!block.ParseFromString(raw))
            {
                return false;
            }
            // A block exactly kFastSyncMinBlockAgeUs old is still left out. Its height gets an
            // entry all the same, with an empty list when no block there qualifies.
            if (nowUs - block.time() > kFastSyncMinBlockAgeUs)
            {
                entry.add_hashs(block.hash());
            }
        }
        out.push_back(std::move(entry));
        // With `end` and `top` both UINT64_MAX the loop condition could never turn false, and the
        // increment would wrap to 0 and start over.
        if (height == UINT64_MAX)
        {
            break;
        }
    }
    return true;
}

// Reads the clock once, so all blocks of one call are measured against the same moment.
bool GetHeightBlockHash(uint64_t start, uint64_t end, std::vector<FastSyncBlockHashs>& out)
{
    return GetHeightBlockHash(start, end, out, MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
}

void SendFastSyncGetHashAck(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end)
{
    // A reversed or too wide range gets no answer at all, unlike the coded answers, which return a
    // negative code for it. The order of the two tests keeps the subtraction from wrapping.
    if (start > end || end - start > kFastSyncMaxHashRange)
    {
        return;
    }
    FastSyncGetHashAck ack;
    ack.set_self_node_id(SelfId());
    ack.set_msg_id(msgId);
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error");
        return;
    }
    // GetHeightBlockHash reads the top again through its own reader, so the list may reach past
    // this height when a block is stored in between.
    ack.set_node_block_height(top);
    std::vector<FastSyncBlockHashs> hashes;
    if (!GetHeightBlockHash(start, end, hashes))
    {
        return;
    }
    for (auto& entry : hashes)
    {
        *ack.add_hashs() = std::move(entry);
    }
    SendSyncMessage(nodeId, ack, net_com::kCompress_True);
}

// ---------------------------------------------------------------- per-height hashes

void SendSyncGetSumHashAck(const std::string& nodeId, const std::string& msgId, uint64_t start, uint64_t end)
{
    if (start > end || end - start > kSyncSumHashMaxRange)
    {
        return;
    }
    SyncGetSumHashAck ack;
    ack.set_self_node_id(SelfId());
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop(txn, top)");
        return;
    }
    ack.set_node_block_height(top);
    ack.set_msg_id(msgId);
    // A start above the top still reads once: that read fails and nothing is sent.
    const uint64_t last = std::max(start, std::min(end, top));
    // With start 10, end 12 and top 11, `last` is 11 and two entries are sent, each with the same
    // start and end height.
    for (uint64_t height = start; height <= last; ++height)
    {
        std::string hash;
        // One failed height drops the whole answer, so a list that is sent has no gaps.
        if (!ca_algorithm::CalcHeightHash(height, reader, hash))
        {
            return;
        }
        SyncSumHash* entry = ack.add_sync_sum_hashes();
        entry->set_start_height(height);
        entry->set_end_height(height);
        entry->set_hash(hash);
        // Needed when `last` is UINT64_MAX, where `height <= last` holds for every value.
        if (height == UINT64_MAX)
        {
            break;
        }
    }
    SendSyncMessage(nodeId, ack, net_com::kCompress_True);
}

// ---------------------------------------------------------------- coded hash answers

void SendSyncGetHeightHashAck(SyncGetHeightHashAck& ack, const std::string& /*nodeId*/, const std::string& msgId,
                              uint64_t start, uint64_t end)
{
    // Nothing is sent here despite the name: the function only fills `ack`, and the handler that
    // owns it sends it.
    DBReader reader;
    // On false the code is already set and the answer stays without hashes.
    if (!OpenCodedRange(ack, msgId, start, end, reader))
    {
        return;
    }
    std::vector<std::string> hashes;
    if (reader.GetBlockHashesByBlockHeight(start, end, hashes) != DB_SUCCESS)
    {
        ack.set_code(-5);
        return;
    }
    // The sort mixes the heights of the range. The order then depends on the hashes alone, so two
    // nodes holding the same blocks give the same list.
    std::sort(hashes.begin(), hashes.end());
    for (auto& hash : hashes)
    {
        ack.add_block_hashes(std::move(hash));
    }
    ack.set_code(0);
}

void SendSyncGetBlockHeightAndHashAck(SyncGetBlockHeightAndHashAck& ack, const std::string& /*nodeId*/,
                                      const std::string& msgId, uint64_t start, uint64_t end)
{
    DBReader reader;
    // `end` comes back lowered to the top, so the loop below stays within the heights the chain
    // has reached.
    if (!OpenCodedRange(ack, msgId, start, end, reader))
    {
        return;
    }
    std::vector<std::string> entries;
    for (uint64_t height = start; height <= end; ++height)
    {
        // Read one height at a time because each entry is prefixed with the height its hash
        // belongs to.
        std::vector<std::string> hashes;
        if (reader.GetBlockHashesByBlockHeight(height, height, hashes) != DB_SUCCESS)
        {
            // The entries are copied into `ack` only after the loop, so an answer with -5 carries
            // none of the heights already read.
            ack.set_code(-5);
            return;
        }
        for (const auto& hash : hashes)
        {
            entries.push_back(std::to_string(height) + "_" + hash);
        }
        if (height == UINT64_MAX)
        {
            break;
        }
    }
    // The order is that of text, not of numbers: an entry starting with "10_" sorts before one
    // starting with "9_".
    std::sort(entries.begin(), entries.end());
    for (auto& entry : entries)
    {
        ack.add_block_hashes(std::move(entry));
    }
    ack.set_code(0);
}

// ---------------------------------------------------------------- stored sum hashes

void SendFromZeroSyncGetSumHashAck(const std::string& nodeId, const std::string& msgId,
                                   const std::vector<uint64_t>& heights)
{
    DEBUGLOG("handle FromZeroSyncGetSumHashAck from {}", nodeId);
    // Each named height costs a database read, so the list is capped before the first one. Over
    // the cap the peer gets no answer.
    if (heights.size() > kFromZeroMaxSumHashHeights)
    {
        ERRORLOG("SyncFromZeroGetSumHashReq from {} names {} heights, at most {}", nodeId, heights.size(),
                 kFromZeroMaxSumHashHeights);
        return;
    }
    SyncFromZeroGetSumHashAck ack;
    DBReader reader;
    for (uint64_t height : heights)
    {
        DEBUGLOG("FromZeroSyncGetSumHashAck get height {}", height);
        std::string sumHash;
        if (reader.GetSumHashByHeight(height, sumHash) != DB_SUCCESS)
        {
            DEBUGLOG("fail to get sum hash height at height {}", height);
            // A height whose sum hash cannot be read is left out, so entries have to be matched by
            // their height and not by their position in the request. A height named twice is
            // answered twice.
            continue;
        }
        SyncFromZeroSumHash* entry = ack.add_sum_hashes();
        entry->set_height(height);
        entry->set_hash(sumHash);
    }
    DEBUGLOG("sum hash size {}:{}", ack.sum_hashes_size(), heights.size());
    // Here 1 means at least one sum hash is listed and 0 means none, whereas 0 is success in the
    // coded answers above. The answer is sent in both cases.
    ack.set_code(ack.sum_hashes_size() > 0 ? 1 : 0);
    ack.set_self_node_id(SelfId());
    ack.set_msg_id(msgId);
    DEBUGLOG("SyncFromZeroGetSumHashAck: id:{} , msgId:{}", ack.self_node_id(), msgId);
    SendSyncMessage(nodeId, ack, net_com::kCompress_True);
}

// ---------------------------------------------------------------- chain hash

void SendSyncNodeHashAck(const std::string& nodeId, const std::string& msgId)
{
    DEBUGLOG("handle SendSyncNodeHashAck from {}", nodeId);
    SyncNodeHashAck ack;
    ack.set_self_node_id(SelfId());
    ack.set_msg_id(msgId);
    // A transaction for one consistent view of the chain; it is only read and is
    // rolled back when it goes.
    DBReadWriter txn("SendSyncNodeHashAck");
    uint64_t top = 0;
    if (txn.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop error");
        return;
    }
    // Below a top of 100 the range is empty: the digest of the empty list.
    const uint64_t start = top >= kSyncNodeHashSpan ? top - kSyncNodeHashSpan : top;
    std::string hash;
    // Uses the same transaction that gave `top`; a separate reader could see a chain that has
    // moved on since.
    if (!ca_algorithm::CalculateHeightSumHash(start, top, txn, hash))
    {
        ERRORLOG("CalculateHeightSumHash error");
        return;
    }
    ack.set_hash(hash);
    SendSyncMessage(nodeId, ack, net_com::kCompress_False);
}

// ---------------------------------------------------------------- handlers

int HandleFastSyncGetHashReq(const std::shared_ptr<FastSyncGetHashReq>& req, const MsgData& from)
{
    // The answer goes to the id the request claims, so without this check a peer could have
    // answers sent to another one by naming its id.
    if (!SyncSenderIs(from, req->self_node_id(), "HandleFastSyncGetHashReq"))
    {
        return -1;
    }
    SendFastSyncGetHashAck(req->self_node_id(), req->msg_id(), req->start_height(), req->end_height());
    // 0 means only that the sender was verified: the call above may have refused the range or
    // failed a read and sent nothing.
    return 0;
}

int HandleFastSyncGetHashAck(const std::shared_ptr<FastSyncGetHashAck>& ack, const MsgData& from)
{
    // Tested before the sender, so an answer over the bound gives -2 even when the id would fail
    // as well. -1 and 0 come from PassSyncAnswer.
    if (!SyncAnswerWithinBound("FastSyncGetHashAck", ack->self_node_id(), SyncAnswerEntries(*ack), kSyncMaxAnswerEntries))
    {
        return -2;
    }
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "HandleFastSyncGetHashAck");
}

int HandleSyncGetSumHashReq(const std::shared_ptr<SyncGetSumHashReq>& req, const MsgData& from)
{
    if (!SyncSenderIs(from, req->self_node_id(), "HandleSyncGetSumHashReq"))
    {
        return -1;
    }
    SendSyncGetSumHashAck(req->self_node_id(), req->msg_id(), req->start_height(), req->end_height());
    return 0;
}

int HandleSyncGetSumHashAck(const std::shared_ptr<SyncGetSumHashAck>& ack, const MsgData& from)
{
    if (!SyncAnswerWithinBound("SyncGetSumHashAck", ack->self_node_id(), SyncAnswerEntries(*ack), kSyncMaxAnswerEntries))
    {
        return -2;
    }
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "HandleSyncGetSumHashAck");
}

int HandleSyncGetHeightHashReq(const std::shared_ptr<SyncGetHeightHashReq>& req, const MsgData& from)
{
    if (!SyncSenderIs(from, req->self_node_id(), "HandleSyncGetHeightHashReq"))
    {
        return -1;
    }
    SyncGetHeightHashAck ack;
    SendSyncGetHeightHashAck(ack, req->self_node_id(), req->msg_id(), req->start_height(), req->end_height());
    // Sent whatever code the builder set, a refused range included.
    SendSyncMessage(req->self_node_id(), ack, net_com::kCompress_True);
    return 0;
}

int HandleSyncGetHeightHashAck(const std::shared_ptr<SyncGetHeightHashAck>& ack, const MsgData& from)
{
    if (!SyncAnswerWithinBound("SyncGetHeightHashAck", ack->self_node_id(), SyncAnswerEntries(*ack), kSyncMaxAnswerEntries))
    {
        return -2;
    }
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "HandleSyncGetHeightHashAck");
}

int HandleSyncGetBlockHeightAndHashReq(const std::shared_ptr<SyncGetBlockHeightAndHashReq>& req,
                                       const MsgData& from)
{
    if (!SyncSenderIs(from, req->self_node_id(), "HandleSyncGetBlockHeightAndHashReq"))
    {
        return -1;
    }
    SyncGetBlockHeightAndHashAck ack;
    SendSyncGetBlockHeightAndHashAck(ack, req->self_node_id(), req->msg_id(), req->start_height(),
                                     req->end_height());
    SendSyncMessage(req->self_node_id(), ack, net_com::kCompress_True);
    return 0;
}

int HandleSyncGetBlockHeightAndHashAck(const std::shared_ptr<SyncGetBlockHeightAndHashAck>& ack,
                                       const MsgData& from)
{
    if (!SyncAnswerWithinBound("SyncGetBlockHeightAndHashAck", ack->self_node_id(), SyncAnswerEntries(*ack), kSyncMaxAnswerEntries))
    {
        return -2;
    }
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "HandleSyncGetBlockHeightAndHashAck");
}

int HandleFromZeroSyncGetSumHashReq(const std::shared_ptr<SyncFromZeroGetSumHashReq>& req, const MsgData& from)
{
    if (!SyncSenderIs(from, req->self_node_id(), "HandleFromZeroSyncGetSumHashReq"))
    {
        return -1;
    }
    DEBUGLOG("SyncFromZeroGetSumHashReq: id:{}, msgId:{}", req->self_node_id(), req->msg_id());
    const std::vector<uint64_t> heights(req->heights().begin(), req->heights().end());
    SendFromZeroSyncGetSumHashAck(req->self_node_id(), req->msg_id(), heights);
    return 0;
}

int HandleFromZeroSyncGetSumHashAck(const std::shared_ptr<SyncFromZeroGetSumHashAck>& ack, const MsgData& from)
{
    if (!SyncAnswerWithinBound("SyncFromZeroGetSumHashAck", ack->self_node_id(), SyncAnswerEntries(*ack), kSyncMaxAnswerEntries))
    {
        return -2;
    }
    // Takes the two steps of PassSyncAnswer separately, so the debug line between them is written
    // only for a verified sender.
    if (!SyncSenderIs(from, ack->self_node_id(), "HandleFromZeroSyncGetSumHashAck"))
    {
        return -1;
    }
    DEBUGLOG("msgid:{}, nodeid:{}", ack->msg_id(), ack->self_node_id());
    StoreSyncAnswer(*ack, ack->msg_id(), ack->self_node_id());
    return 0;
}

int HandleSyncNodeHashReq(const std::shared_ptr<SyncNodeHashReq>& req, const MsgData& from)
{
    if (!SyncSenderIs(from, req->self_node_id(), "HandleSyncNodeHashReq"))
    {
        return -1;
    }
    SendSyncNodeHashAck(req->self_node_id(), req->msg_id());
    return 0;
}

int HandleSyncNodeHashAck(const std::shared_ptr<SyncNodeHashAck>& ack, const MsgData& from)
{
    // This answer carries one hash and no list, so there are no entries to hold against a bound.
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "HandleSyncNodeHashAck");
}

// ---------------------------------------------------------------- input check

int HandleCheckVinReq(const std::shared_ptr<CheckVinReq>& req, const MsgData& from)
{
    DEBUGLOG("handle check vin req");
    if (!SyncSenderIs(from, req->self_node_id(), ""))
    {
        return -1;
    }
    // A set gives the sorted order std::includes requires and counts a hash named twice once.
    const std::set<std::string> wanted(req->utxohash().begin(), req->utxohash().end());
    CheckVinAck ack;
    ack.set_self_node_id(SelfId());
    ack.set_msg_id(req->msg_id());
    DBReader reader;
    std::vector<std::string> owned;
    if (reader.GetUtxoHashsByAddress(req->owner(), owned) != DB_SUCCESS)
    {
        ERRORLOG("GetUtxoHashsByAddress error");
        // A failed read is answered like a missing output, so the peer cannot tell the two apart
        // from this flag.
        ack.set_utxo_ok(false);
    }
    else
    {
        const std::set<std::string> have(owned.begin(), owned.end());
        // True when every requested hash is among the owner's: a and c against a, b, c passes, a
        // and d does not, and an empty request passes.
        ack.set_utxo_ok(std::includes(have.begin(), have.end(), wanted.begin(), wanted.end()));
    }
    SendSyncMessage(req->self_node_id(), ack, net_com::kCompress_True);
    return 0;
}

int HandleCheckVinAck(const std::shared_ptr<CheckVinAck>& ack, const MsgData& from)
{
    DEBUGLOG("handle check vin ack");
    // The peer's verdict is stored unread; whoever waits on the message id evaluates it.
    return PassSyncAnswer(*ack, ack->msg_id(), ack->self_node_id(), from, "");
}
