#ifndef ZOR_MPT_RLP_H
#define ZOR_MPT_RLP_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mpt/common.h"
#include "mpt/exceptions.h"

// The recursive length prefix encoding: RLP reads one encoded item in place and
// checks that it is canonical, RLPStream writes byte strings and lists. Each object is
// used by one thread at a time (indexing an RLP moves its cursor); there is no shared
// state.
namespace dev
{
struct RLPException : virtual Exception
{
};
// A list read as text (or another type it is not).
struct BadCast : virtual RLPException
{
};
// Not canonical: a length in the wrong form, or more length than bytes.
struct BadRLP : virtual RLPException
{
};
// Bytes left after the item.
struct OversizeRLP : virtual RLPException
{
};
// The item claims more bytes than there are.
struct UndersizeRLP : virtual RLPException
{
};

// The fewest bytes that hold `value` (0 for 0).
template <class T>
unsigned bytesRequired(T value)
{
    unsigned count = 0;
    for (; value != 0; value >>= 8)
    {
        ++count;
    }
    return count;
}

class RLP
{
public:
    // Strictness bits; other bits have no effect.
    enum
    {
        LaissezFaire = 0,
        RaiseErrors = 4,          // raise instead of giving an empty result
        RejectTrailingBytes = 8,  // the item must cover every byte viewed
        RejectTruncated = 16,     // the item must not claim more bytes than viewed
        VeryStrict = RaiseErrors | RejectTrailingBytes | RejectTruncated,
    };

    RLP() = default;
    // Views the bytes (not owned: they must outlive the view) and applies the
    // whole-item checks: RejectTrailingBytes and RejectTruncated raise OversizeRLP or
    // UndersizeRLP with RaiseErrors, else make the view null. Working out the item's
    // size raises BadRLP or UndersizeRLP whatever the strictness.
    RLP(bytesConstRef data, int strictness);
    RLP(const bytes& data, int strictness) : RLP(bytesConstRef(data), strictness) {}

    bool isNull() const { return _data.size() == 0; }
    bool isData() const { return !isNull() && _data[0] < 0xc0; }
    bool isList() const { return !isNull() && _data[0] >= 0xc0; }
    bool isEmpty() const { return !isNull() && (_data[0] == 0x80 || _data[0] == 0xc0); }
    bool isSingleByte() const { return !isNull() && _data[0] < 0x80; }

    // Payload length; BadRLP or UndersizeRLP for a length that is not canonical or
    // does not fit the view.
    size_t length() const;
    size_t lengthSize() const;
    size_t payloadOffset() const { return isSingleByte() ? 0 : lengthSize() + 1; }
    // Bytes of the whole item: 0 for a null view.
    size_t actualSize() const;
    // The payload bytes; BadRLP when the length exceeds the bytes viewed.
    bytesConstRef payload() const;

    // length() for a data item, else 0.
    size_t size() const { return isData() ? length() : 0; }
    // The number of items of a list, else 0.
    size_t itemCount() const { return isList() ? items() : 0; }

    // Item i of the payload (of a list, or of a byte string whose payload is itself
    // encoded), read with RaiseErrors | RejectTruncated; a null RLP past the last
    // item. Reading items in increasing order walks the payload once.
    RLP operator[](size_t i) const;

    // The payload of a data item as text; a list or null view raises BadCast with
    // RaiseErrors, else gives "".
    std::string toString(int strictness) const;

    bytesConstRef data() const { return _data; }

    // The whole size of the item at the front of the bytes, read with
    // RaiseErrors | RejectTruncated.
    static size_t sizeAsEncoded(bytesConstRef data);

private:
    void requireGood() const;
    size_t items() const;

    bytesConstRef _data;
    mutable size_t _cursorIndex = std::numeric_limits<size_t>::max();
    mutable size_t _cursorOffset = 0;
    mutable bytesConstRef _cursorItem;
};

class RLPStream
{
public:
    RLPStream() = default;
    // Starts a list of `itemCount` items.
    explicit RLPStream(size_t itemCount) { appendList(itemCount); }

    // One byte string; with `compact` its leading zero bytes are left out.
    RLPStream& append(bytesConstRef data, bool compact = false);
    RLPStream& append(const bytes& data) { return append(bytesConstRef(data)); }
    RLPStream& append(const std::string& text) { return append(bytesConstRef(text)); }
    RLPStream& append(const char* text) { return append(std::string(text)); }
    RLPStream& operator<<(const std::string& text) { return append(text); }
    RLPStream& operator<<(const char* text) { return append(text); }

    // Announces a list of `itemCount` items that the following appends fill; 0 writes
    // the empty list at once. RLPException ("itemCount too large") when an append
    // gives a list more items than announced.
    RLPStream& appendList(size_t itemCount);
    // A list around an already encoded payload.
    RLPStream& appendList(bytesConstRef payload);
    // Bytes written unchanged and counted as `itemCount` items.
    RLPStream& appendRaw(bytesConstRef data, size_t itemCount = 1);

    // The bytes written; RLPException ("listStack is not empty") while a list is open.
    const bytes& out() const;

private:
    void noteAppended(size_t itemCount);
    void pushCount(size_t count, byte base);
    void pushInt(uint64_t value, size_t length);

    bytes _output;
    // Per open list: the items it still expects and the offset of its payload.
    std::vector<std::pair<size_t, size_t>> _openLists;
};

// The empty list's encoding, c0.
bytes rlpList();
// The encoding of one byte string.
bytes rlp(const std::string& text);
}  // namespace dev

#endif
