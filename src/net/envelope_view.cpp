#include "net/envelope_view.h"

#include <climits>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace
{
using google::protobuf::internal::WireFormatLite;

constexpr uint32_t kDataTag =
    WireFormatLite::MakeTag(CommonMsg::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

// Where the one data field of payload lies: [start, end) its bytes, [fieldStart,
// end) the whole field. false when the payload is not well-formed wire data or holds
// the field other than exactly once.
bool FindData(std::string_view payload, size_t& fieldStart, size_t& start, size_t& end)
{
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(payload.data()),
                                              static_cast<int>(payload.size()));
    bool found = false;
    while (true)
    {
        const size_t at = static_cast<size_t>(in.CurrentPosition());
        const uint32_t tag = in.ReadTag();
        if (tag == 0)
        {
            return found && in.ConsumedEntireMessage();
        }
        if (tag != kDataTag)
        {
            if (!WireFormatLite::SkipField(&in, tag))
            {
                return false;
            }
            continue;
        }
        uint32_t length = 0;
        if (found || !in.ReadVarint32(&length))
        {
            return false;
        }
        fieldStart = at;
        start = static_cast<size_t>(in.CurrentPosition());
        if (length > payload.size() - start || !in.Skip(static_cast<int>(length)))
        {
            return false;
        }
        end = start + length;
        found = true;
    }
}
}  // namespace

int ParseEnvelope(std::string_view payload, EnvelopeView& view)
{
    view.data = std::string_view();
    if (payload.size() > INT_MAX)
    {
        return -1;
    }
    size_t fieldStart = 0;
    size_t start = 0;
    size_t end = 0;
    if (FindData(payload, fieldStart, start, end))
    {
        // The fields around data, joined at field boundaries, are taken exactly as the
        // whole payload's parse would take them. A sender writes data last: nothing
        // follows it and the fields before it are parsed where they lie.
        bool parsed = false;
        if (end == payload.size())
        {
            parsed = view.fields.ParseFromArray(payload.data(), static_cast<int>(fieldStart));
        }
        else
        {
            std::string around(payload.substr(0, fieldStart));
            around.append(payload.substr(end));
            parsed = view.fields.ParseFromString(around);
        }
        if (!parsed)
        {
            return -1;
        }
        view.data = payload.substr(start, end - start);
        return 0;
    }
    // No data field, several, or wire data the scan does not take: the parser decides.
    if (!view.fields.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    {
        return -1;
    }
    view.data = view.fields.data();
    return 0;
}
