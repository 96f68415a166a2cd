/*
 * Reads and writes length-prefixed items. On the reading side the first byte decides the form,
 * length() validates it, and sizes, payloads and indexing all build on that result, walking a
 * payload by the encoded size of each item in turn. On the writing side items go straight to the
 * output, while a stack of open lists counts down what each still expects. A list's header is
 * inserted only once its last item has arrived, because its size is unknown before then.
 */
#include "mpt/rlp.h"

#include <cstring>

namespace dev
{
namespace
{
// Lengths at or above this could overflow the size sums of an item.
constexpr uint64_t kMaxItemLength = std::numeric_limits<uint64_t>::max() - 256;

std::string SizeComment(size_t actual, size_t viewed)
{
    return "Actual size: " + std::to_string(actual) + ", data size: " + std::to_string(viewed);
}
}  // namespace

RLP::RLP(bytesConstRef data, int strictness) : _data(data)
{
    if ((strictness & RejectTrailingBytes) && actualSize() < _data.size())
    {
        if (strictness & RaiseErrors)
        {
            BOOST_THROW_EXCEPTION(OversizeRLP() << errinfo_comment(SizeComment(actualSize(), _data.size())));
        }
        // A null view has actual size 0, so the truncation check below passes and the caller gets
        // a null item.
        _data.reset();
    }
    if ((strictness & RejectTruncated) && actualSize() > _data.size())
    {
        if (strictness & RaiseErrors)
        {
            BOOST_THROW_EXCEPTION(UndersizeRLP() << errinfo_comment(SizeComment(actualSize(), _data.size())));
        }
        _data.reset();
    }
}

// Reads the first byte, so the view must not be null. 81 7f is refused because 7f alone is the
// canonical form, while 81 80 passes.
void RLP::requireGood() const
{
    // A single byte below 80 stands for itself; 81 may only introduce one above it.
    if (_data[0] == 0x81 && (_data.size() < 2 || _data[1] < 0x80))
    {
        BOOST_THROW_EXCEPTION(BadRLP() << errinfo_comment("single byte not encoded as itself"));
    }
}

size_t RLP::length() const
{
    if (isNull())
    {
        return 0;
    }
    requireGood();
    const byte n = _data[0];
    if (n < 0x80)
    {
        return 1;
    }
    if (n <= 0xb7)
    {
        return n - 0x80;
    }
    if (n >= 0xc0 && n <= 0xf7)
    {
        return n - 0xc0;
    }
    // The prefix itself says how many length bytes follow: b8 means 1 and bf means 8 for strings,
    // f8 means 1 and ff means 8 for lists.
    const size_t lengthBytes = n < 0xc0 ? n - 0xb7 : n - 0xf7;
    // Equality fails too, since the prefix takes one of the viewed bytes: b8 alone has 1 length
    // byte to read but a view of size 1.
    if (lengthBytes >= _data.size())
    {
        BOOST_THROW_EXCEPTION(BadRLP() << errinfo_comment("length bytes past the end"));
    }
    if (_data.size() > 1 && _data[1] == 0)
    {
        BOOST_THROW_EXCEPTION(BadRLP() << errinfo_comment("leading zero in the length"));
    }
    if (lengthBytes > 8)
    {
        BOOST_THROW_EXCEPTION(UndersizeRLP() << errinfo_comment("length does not fit 64 bits"));
    }
    if (_data[1] == 0)
    {
        BOOST_THROW_EXCEPTION(BadRLP() << errinfo_comment("leading zero in the length"));
    }
    // Big-endian: for b9 01 00 the two length bytes give 1 * 256 + 0 = 256.
    uint64_t length = 0;
    for (size_t i = 0; i < lengthBytes; ++i)
    {
        length = (length << 8) | _data[1 + i];
    }
    // Up to 55 the length fits in the prefix, and accepting both forms would give one value two
    // encodings.
    if (length <= 55)
    {
        BOOST_THROW_EXCEPTION(BadRLP() << errinfo_comment("short length in the long form"));
    }
    if (length >= kMaxItemLength)
    {
        BOOST_THROW_EXCEPTION(UndersizeRLP() << errinfo_comment("length too large"));
    }
    return static_cast<size_t>(length);
}

size_t RLP::lengthSize() const
{
    if (isData() && _data[0] > 0xb7)
    {
        return _data[0] - 0xb7;
    }
    if (isList() && _data[0] > 0xf7)
    {
        return _data[0] - 0xf7;
    }
    return 0;
}

size_t RLP::actualSize() const
{
    if (isNull())
    {
        return 0;
    }
    if (isSingleByte())
    {
        return 1;
    }
    return payloadOffset() + length();
}

bytesConstRef RLP::payload() const
{
    const size_t len = length();
    if (len > _data.size())
    {
        BOOST_THROW_EXCEPTION(BadRLP() << errinfo_comment("payload longer than the data"));
    }
    return _data.cropped(payloadOffset(), len);
}

// Each step drops one whole item. sizeAsEncoded() is at least 1 for a non-empty rest and raises if
// the item passes its end, so the loop finishes exactly at the end of the payload.
size_t RLP::items() const
{
    size_t count = 0;
    for (bytesConstRef rest = payload(); rest.size() != 0; rest = rest.cropped(sizeAsEncoded(rest)))
    {
        ++count;
    }
    return count;
}

RLP RLP::operator[](size_t i) const
{
    // The cursor index starts at the largest size_t, so the first lookup enters here and loads
    // item 0. A later request for an earlier item also restarts from the front, as the cursor only
    // moves forward.
    if (i < _cursorIndex)
    {
        _cursorOffset = sizeAsEncoded(payload());
        _cursorItem = payload().cropped(0, _cursorOffset);
        _cursorIndex = 0;
    }
    // An empty cursor item marks the end of the payload, which stops the walk and yields a null
    // item for larger indexes.
    while (_cursorIndex < i && _cursorItem.size() != 0)
    {
        bytesConstRef rest = payload().cropped(_cursorOffset);
        _cursorItem = rest.cropped(0, sizeAsEncoded(rest));
        _cursorOffset += _cursorItem.size();
        ++_cursorIndex;
    }
    return RLP(_cursorItem, RaiseErrors | RejectTruncated);
}

std::string RLP::toString(int strictness) const
{
    if (!isData())
    {
        if (strictness & RaiseErrors)
        {
            BOOST_THROW_EXCEPTION(BadCast() << errinfo_comment("not a byte string"));
        }
        return std::string();
    }
    return payload().cropped(0, length()).toString();
}

size_t RLP::sizeAsEncoded(bytesConstRef data)
{
    return RLP(data, RaiseErrors | RejectTruncated).actualSize();
}

RLPStream& RLPStream::append(bytesConstRef data, bool compact)
{
    if (compact)
    {
        size_t zeros = 0;
        while (zeros < data.size() && data[zeros] == 0)
        {
            ++zeros;
        }
        data = data.cropped(zeros);
    }
    // Measured after stripping: compact 00 00 05 becomes the single byte 05, and compact 00
    // becomes the empty string 80.
    const size_t n = data.size();
    if (n == 1 && data[0] < 0x80)
    {
        _output.push_back(data[0]);
    }
    else
    {
        if (n <= 55)
        {
            _output.push_back(static_cast<byte>(0x80 + n));
        }
        else
        {
            pushCount(n, 0xb7);
        }
        // Counts as 0 items here because header and payload together are the one item noted below;
        // counting both would fill an open list too early.
        appendRaw(data, 0);
    }
    noteAppended(1);
    return *this;
}

RLPStream& RLPStream::appendList(size_t itemCount)
{
    if (itemCount == 0)
    {
        _output.push_back(0xc0);
        noteAppended(1);
    }
    else
    {
        // The current output size is where the payload will start, and later where the header is
        // inserted.
        _openLists.emplace_back(itemCount, _output.size());
    }
    return *this;
}

RLPStream& RLPStream::appendList(bytesConstRef payload)
{
    if (payload.size() <= 55)
    {
        _output.push_back(static_cast<byte>(0xc0 + payload.size()));
    }
    else
    {
        pushCount(payload.size(), 0xf7);
    }
    return appendRaw(payload, 1);
}

RLPStream& RLPStream::appendRaw(bytesConstRef data, size_t itemCount)
{
    _output.insert(_output.end(), data.begin(), data.end());
    noteAppended(itemCount);
    return *this;
}

// The reference is to the stream's own buffer, so later appends show through it and it lasts only
// as long as the stream.
const bytes& RLPStream::out() const
{
    if (!_openLists.empty())
    {
        BOOST_THROW_EXCEPTION(RLPException() << errinfo_comment("listStack is not empty"));
    }
    return _output;
}

// Charges the new items to the innermost open list and closes it when its count reaches 0. With
// "cat" and "dog" in a list of 2, the second append leaves an 8-byte payload, and c8 is put in
// front of it.
void RLPStream::noteAppended(size_t itemCount)
{
    if (itemCount == 0)
    {
        return;
    }
    while (!_openLists.empty())
    {
        auto& list = _openLists.back();
        if (list.first < itemCount)
        {
            BOOST_THROW_EXCEPTION(RLPException() << errinfo_comment("itemCount too large")
                                                 << errinfo_required(bigint(list.first))
                                                 << errinfo_got(bigint(itemCount)));
        }
        list.first -= itemCount;
        if (list.first > 0)
        {
            return;
        }
        const size_t start = list.second;
        _openLists.pop_back();
        const size_t payloadSize = _output.size() - start;
        const unsigned lengthBytes = bytesRequired(payloadSize);
        if (payloadSize >= 56 && 0xf7 + lengthBytes > 255)
        {
            BOOST_THROW_EXCEPTION(RLPException() << errinfo_comment("itemCount too large for RLP"));
        }
        const size_t headerSize = payloadSize < 56 ? 1 : 1 + lengthBytes;
        // The buffer grows before the payload is shifted, and the pointers are taken afterwards
        // because resizing may move the storage. Source and target can overlap, hence memmove.
        _output.resize(_output.size() + headerSize);
        std::memmove(_output.data() + start + headerSize, _output.data() + start, payloadSize);
        if (payloadSize < 56)
        {
            _output[start] = static_cast<byte>(0xc0 + payloadSize);
        }
        else
        {
            _output[start] = static_cast<byte>(0xf7 + lengthBytes);
            // Fills the length from its last byte backwards: a 300-byte payload gets the header f9
            // 01 2c.
            for (unsigned i = 0; i < lengthBytes; ++i)
            {
                _output[start + headerSize - 1 - i] = static_cast<byte>(payloadSize >> (8 * i));
            }
        }
        // The closed list is itself one item of the list around it, so the loop goes on and may
        // close several levels at once.
        itemCount = 1;
    }
}

// Writes the long-form header: the prefix is the base plus the number of length bytes, so 1024
// with base b7 gives b9 04 00.
void RLPStream::pushCount(size_t count, byte base)
{
    const unsigned br = bytesRequired(count);
    if (br + base > 255)
    {
        BOOST_THROW_EXCEPTION(RLPException() << errinfo_comment("Count too large for RLP"));
    }
    _output.push_back(static_cast<byte>(base + br));
    pushInt(count, br);
}

void RLPStream::pushInt(uint64_t value, size_t length)
{
    for (size_t i = length; i != 0; --i)
    {
        _output.push_back(static_cast<byte>(value >> (8 * (i - 1))));
    }
}

bytes rlpList()
{
    return bytes{0xc0};
}

bytes rlp(const std::string& text)
{
    RLPStream stream;
    stream.append(text);
    return stream.out();
}
}  // namespace dev
