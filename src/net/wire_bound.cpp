#include "net/wire_bound.h"

#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "include/logging.h"
#include "net/liveness.h"

#include "net.pb.h"

namespace
{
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
    static const std::vector<EntryBound> bounds = {
        {SyncNodeAck::descriptor()->name(), SyncNodeAck::kNodesFieldNumber, kMaxSyncNodeEntries},
        {RegisterNodeAck::descriptor()->name(), RegisterNodeAck::kNodesFieldNumber, kMaxSyncNodeEntries},
    };
    return bounds;
}
}  // namespace

int64_t CountWireField(std::string_view body, uint32_t number, size_t limit)
{
    using google::protobuf::internal::WireFormatLite;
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
        if (WireFormatLite::GetTagFieldNumber(tag) == static_cast<int>(number) &&
            static_cast<size_t>(++count) > limit)
        {
            return count;
        }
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
        if (count > static_cast<int64_t>(bound.limit))
        {
            ERRORLOG("{} refused: more than {} entries", type, bound.limit);
            return -1;
        }
        return 0;
    }
    return 0;
}
