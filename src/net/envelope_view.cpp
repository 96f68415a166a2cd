#include "net/envelope_view.h"

#include <climits>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "net/varint.h"

namespace
{
using google::protobuf::internal::WireFormatLite;

constexpr uint8_t kTagVersion = 0x0a;
constexpr uint8_t kTagType = 0x12;
constexpr uint8_t kTagEncrypt = 0x18;
constexpr uint8_t kTagCompress = 0x20;
constexpr uint8_t kTagData = 0x2a;
// A 32-bit value takes at most five varint bytes; longer ones go to the parser.
constexpr size_t kMaxInt32VarintSize = 5;

constexpr uint32_t kDataTag =
    WireFormatLite::MakeTag(CommonMsg::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

// A text field of the form at pos: tag, a length, ASCII bytes (so valid UTF-8).
bool TakeText(std::string_view bytes, size_t& pos, uint8_t tag, std::string_view& text)
{
    if (pos >= bytes.size() || static_cast<uint8_t>(bytes[pos]) != tag)
    {
        return true;  // absent: the default
    }
    size_t at = pos + 1;
    uint64_t length = 0;
    if (!varint::Get(bytes, at, length) || length > bytes.size() - at)
    {
        return false;
    }
    const std::string_view body = bytes.substr(at, static_cast<size_t>(length));
    for (const char c : body)
    {
        if (static_cast<uint8_t>(c) >= 0x80)
        {
            return false;
        }
    }
    text = body;
    pos = at + static_cast<size_t>(length);
    return true;
}

// An int32 field at pos: tag and a varint of at most five bytes, whose low 32 bits
// are the value as the parser takes them.
bool TakeInt32(std::string_view bytes, size_t& pos, uint8_t tag, int32_t& value)
{
    if (pos >= bytes.size() || static_cast<uint8_t>(bytes[pos]) != tag)
    {
        return true;
    }
    size_t at = pos + 1;
    uint64_t raw = 0;
    if (!varint::Get(bytes, at, raw) || at - pos - 1 > kMaxInt32VarintSize)
    {
        return false;
    }
    value = static_cast<int32_t>(static_cast<uint32_t>(raw));
    pos = at;
    return true;
}

// The form every sender writes: version, type, encrypt and compress, each at most
// once and in that order, then data ending the payload. Read in place; false for
// anything else (the parser then decides).
bool ParseWritten(std::string_view payload, std::string_view& version, std::string_view& type, int32_t& encrypt,
                  int32_t& compress, std::string_view& data)
{
    size_t pos = 0;
    if (!TakeText(payload, pos, kTagVersion, version) || !TakeText(payload, pos, kTagType, type) ||
        !TakeInt32(payload, pos, kTagEncrypt, encrypt) || !TakeInt32(payload, pos, kTagCompress, compress) ||
        pos >= payload.size() || static_cast<uint8_t>(payload[pos]) != kTagData)
    {
        return false;
    }
    ++pos;
    uint64_t length = 0;
    if (!varint::Get(payload, pos, length) || length != payload.size() - pos)
    {
        return false;
    }
    data = payload.substr(pos);
    return true;
}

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

// The fields of a parsed envelope seen through the view's members.
void ShowParsed(const CommonMsg& fields, std::string_view& version, std::string_view& type, int32_t& encrypt,
                int32_t& compress)
{
    version = fields.version();
    type = fields.type();
    encrypt = fields.encrypt();
    compress = fields.compress();
}
}  // namespace

CommonMsg EnvelopeView::Fields() const
{
    if (_parsed)
    {
        CommonMsg fields = _fields;
        fields.clear_data();
        return fields;
    }
    CommonMsg fields;
    fields.set_version(std::string(_version));
    fields.set_type(std::string(_type));
    fields.set_encrypt(_encrypt);
    fields.set_compress(_compress);
    return fields;
}

int ParseEnvelope(std::string_view payload, EnvelopeView& view)
{
    view.data = std::string_view();
    view._version = std::string_view();
    view._type = std::string_view();
    view._encrypt = 0;
    view._compress = 0;
    view._parsed = false;
    if (payload.size() > INT_MAX)
    {
        return -1;
    }
    if (ParseWritten(payload, view._version, view._type, view._encrypt, view._compress, view.data))
    {
        return 0;
    }
    view._version = std::string_view();
    view._type = std::string_view();
    view._encrypt = 0;
    view._compress = 0;
    view._parsed = true;
    size_t fieldStart = 0;
    size_t start = 0;
    size_t end = 0;
    if (FindData(payload, fieldStart, start, end))
    {
        // The fields around data, joined at field boundaries, are taken exactly as the
        // whole payload's parse would take them; data stays where it lies.
        bool parsed = false;
        if (end == payload.size())
        {
            parsed = view._fields.ParseFromArray(payload.data(), static_cast<int>(fieldStart));
        }
        else
        {
            std::string around(payload.substr(0, fieldStart));
            around.append(payload.substr(end));
            parsed = view._fields.ParseFromString(around);
        }
        if (!parsed)
        {
            return -1;
        }
        ShowParsed(view._fields, view._version, view._type, view._encrypt, view._compress);
        view.data = payload.substr(start, end - start);
        return 0;
    }
    // No data field, several, or wire data the scan does not take: the parser decides.
    if (!view._fields.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    {
        return -1;
    }
    ShowParsed(view._fields, view._version, view._type, view._encrypt, view._compress);
    view.data = view._fields.data();
    return 0;
}
