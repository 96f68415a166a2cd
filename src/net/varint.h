#ifndef ZOR_NET_VARINT_H
#define ZOR_NET_VARINT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Base-128 varints as the wire format of the frames writes them, for the code that
// writes and reads frames in place without a message object. Pure; any thread.
namespace varint
{
inline constexpr size_t kMaxSize = 10;

// Bytes `value` takes as a varint.
inline size_t Size(uint64_t value)
{
    size_t size = 1;
    while (value >= 0x80)
    {
        value >>= 7;
        ++size;
    }
    return size;
}

// Writes `value` at out, which has room for Size(value) bytes; answers the end.
inline char* Put(char* out, uint64_t value)
{
    while (value >= 0x80)
    {
        *out++ = static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
}

// Reads a varint at pos of bytes and moves pos past it; false when it is cut short or
// longer than kMaxSize bytes.
inline bool Get(std::string_view bytes, size_t& pos, uint64_t& value)
{
    value = 0;
    for (size_t i = 0; i < kMaxSize && pos < bytes.size(); ++i)
    {
        const auto byte = static_cast<uint8_t>(bytes[pos++]);
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0)
        {
            return true;
        }
    }
    return false;
}
}  // namespace varint

#endif
