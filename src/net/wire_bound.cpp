/*
 * Judges serialized peer messages against two constant tables keyed by schema name: one of byte
 * limits, one of entry limits. CheckByteBound looks nothing up, so its caller passes the limit in,
 * as MessageByteBound answers it. CheckEntryBound finds its own limit and has CountWireField walk
 * the field tags without building a message. Both tables are filled on first use and only read
 * afterwards, so calls share no changing state.
 */
#include "net/wire_bound.h"

#include <unordered_map>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "ca/contract_intake.h"
#include "ca/contract_packager.h"
#include "ca/contract_prehash.h"
#include "ca/sync_answer_frame.h"
#include "ca/sync_block_answers.h"
#include "include/logging.h"
#include "net/liveness.h"
#include "net/net_pack.h"

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "net.pb.h"
#include "sync_block.pb.h"

namespace
{
// One repeated field to count: the message's schema name, the field's number in it and the most
// entries allowed.
struct EntryBound
{
    std::string type;
    uint32_t field;
    size_t limit;
};

// The lists whose length a peer chooses. Both node lists a peer answers (its connected
// peers, and its own entry with them at registration) share one bound.
const std::vector<EntryBound>& EntryBounds()
{
    // Built on the first call, not at program start, so it does not depend on the initialization
    // order of other sources; C++ lets one thread fill it while others wait.
    static const std::vector<EntryBound> bounds = {
        {SyncNodeAck::descriptor()->name(), SyncNodeAck::kNodesFieldNumber, kMaxSyncNodeEntries},
        {RegisterNodeAck::descriptor()->name(), RegisterNodeAck::kNodesFieldNumber, kMaxSyncNodeEntries},
    };
    return bounds;
}
// Every type whose bound is below the frame maximum. The block broadcast and the block
// flow stay at the frame maximum: beside the block they carry a VRF record per
// transaction listing the nodes of its height, which grows with the network.
const std::unordered_map<std::string, size_t>& ByteBounds()
{
    static const std::unordered_map<std::string, size_t> bounds = [] {
        std::unordered_map<std::string, size_t> table;
        const auto put = [&table](const google::protobuf::Descriptor* type, size_t bound) {
            // The key is the type name without its package, so lookups must use the same short
            // form. A second put for a type would overwrite the first.
            table[type->name()] = bound;
        };
        // Requests.
        for (const auto* type : {FastSyncGetHashReq::descriptor(), SyncGetSumHashReq::descriptor(),
                                 SyncGetHeightHashReq::descriptor(), SyncGetBlockHeightAndHashReq::descriptor(),
                                 SyncFromZeroGetBlockReq::descriptor(), SyncNodeHashReq::descriptor(),
                                 GetBlockByUtxoReq::descriptor(), SeekPreHashByHightReq::descriptor(),
                                 GetCheckSumHashReq::descriptor(), SyncNodeReq::descriptor(), PingReq::descriptor(),
                                 PongReq::descriptor()})
        {
            put(type, kSmallMessageMaxBytes);
        }
        for (const auto* type : {FastSyncGetBlockReq::descriptor(), SyncGetBlockReq::descriptor(),
                                 SyncFromZeroGetSumHashReq::descriptor(), GetBlockByHashReq::descriptor(),
                                 newSeekContractPreHashReq::descriptor(), CheckContractPreHashReq::descriptor()})
        {
            put(type, kRequestListMaxBytes);
        }
        // Answers of one hash or one verdict.
        for (const auto* type : {SyncNodeHashAck::descriptor(), GetCheckSumHashAck::descriptor(),
                                 CheckContractPreHashAck::descriptor()})
        {
            put(type, kSmallMessageMaxBytes);
        }
        // The sync answers.
        for (const auto* type : {FastSyncGetHashAck::descriptor(), SyncGetSumHashAck::descriptor(),
                                 SyncGetHeightHashAck::descriptor(), SyncGetBlockHeightAndHashAck::descriptor(),
                                 SyncFromZeroGetSumHashAck::descriptor(), SeekPreHashByHightAck::descriptor()})
        {
            put(type, kSyncHashAnswerMaxBytes);
        }
        for (const auto* type : {FastSyncGetBlockAck::descriptor(), SyncGetBlockAck::descriptor(),
                                 SyncFromZeroGetBlockAck::descriptor(), GetBlockByHashAck::descriptor()})
        {
            put(type, kSyncBlockAnswerMaxBytes);
        }
        put(GetBlockByUtxoAck::descriptor(), kSingleBlockAnswerMaxBytes);
        put(newSeekContractPreHashAck::descriptor(), kSeekContractAnswerMaxBytes);
        // The contract intake and the packager batch.
        put(ContractTxMsgReq::descriptor(), kMaxContractTxMsgBytes);
        put(ContractPackagerMsg::descriptor(), kMaxPackagerBatchBytes);
        return table;
    }();
    return bounds;
}
}  // namespace

size_t MessageByteBound(const std::string& type)
{
    const auto& bounds = ByteBounds();
    const auto it = bounds.find(type);
    // A type missing from the table is not refused; it gets the widest bound. A new message type
    // therefore needs its own put to be held tighter.
    return it == bounds.end() ? kFrameMaxLen : it->second;
}

int CheckByteBound(const std::string& type, size_t bytes, size_t bound)
{
    // The bound itself still passes: with 65536, a message of 65536 bytes is accepted and one of
    // 65537 is refused.
    if (bytes > bound)
    {
        ERRORLOG("{} of {} bytes refused unparsed: its bound is {} bytes", type, bytes, bound);
        return -1;
    }
    return 0;
}

int64_t CountWireField(std::string_view body, uint32_t number, size_t limit)
{
    using google::protobuf::internal::WireFormatLite;
    // The stream reads body's memory in place, so body must outlive the scan. Its size must fit an
    // int.
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                              static_cast<int>(body.size()));
    int64_t count = 0;
    while (true)
    {
        const uint32_t tag = in.ReadTag();
        if (tag == 0)
        {
            // End of the data, or a tag that cannot be read.
            return in.ConsumedEntireMessage() ? count : -1;
        }
        // The count rises only when the number matches, because && evaluates the increment last.
        // With limit 2, the third match makes count 3 and ends the scan, so what follows is not
        // examined.
        if (WireFormatLite::GetTagFieldNumber(tag) == static_cast<int>(number) &&
            static_cast<size_t>(++count) > limit)
        {
            return count;
        }
        // Skipping passes over a nested message as one payload, so equal field numbers inside it
        // are not counted. It fails when the payload is cut short.
        if (!WireFormatLite::SkipField(&in, tag))
        {
            return -1;
        }
    }
}

int CheckEntryBound(const std::string& type, std::string_view body)
{
    for (const auto& bound : EntryBounds())
    {
        if (type != bound.type)
        {
            continue;
        }
        const int64_t count = CountWireField(body, bound.field, bound.limit);
        // The limit is cast to signed because count can be -1 for malformed data; compared
        // unsigned, -1 would become a huge number and be logged as too many entries. As written, a
        // malformed body answers 0 here, since this check speaks only about the number of entries.
        if (count > static_cast<int64_t>(bound.limit))
        {
            ERRORLOG("{} refused: more than {} entries", type, bound.limit);
            return -1;
        }
        // The first row of a type decides, so a second row for the same type would not be reached.
        return 0;
    }
    return 0;
}
