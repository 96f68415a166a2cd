/*
 * Encodes byte strings, integers and lists as RLP. Encoding goes from the inside out: RlpList only
 * joins its items behind a header, so they must be encoded already.
 */
#include "rlp_encode.h"

namespace zvmtest
{
namespace
{
// Lengths below 56 fit in the first byte; otherwise it tells how many big-endian length bytes
// follow. A 1024-byte string starts b9 04 00.
std::vector<uint8_t> Header(uint8_t shortBase, uint8_t longBase, size_t length)
{
    if (length < 56) return {static_cast<uint8_t>(shortBase + length)};
    std::vector<uint8_t> len;
    for (size_t v = length; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    std::vector<uint8_t> out{static_cast<uint8_t>(longBase + len.size())};
    out.insert(out.end(), len.begin(), len.end());
    return out;
}
}  // namespace

std::vector<uint8_t> RlpBytes(std::span<const uint8_t> bytes)
{
    if (bytes.size() == 1 && bytes[0] < 0x80) return {bytes[0]};
    std::vector<uint8_t> out = Header(0x80, 0xb7, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<uint8_t> RlpUint(uint64_t value)
{
    // Zero leaves this empty and becomes 0x80, not a zero byte.
    std::vector<uint8_t> bytes;
    for (uint64_t v = value; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<uint8_t>(v));
    return RlpBytes(bytes);
}

std::vector<uint8_t> RlpList(const std::vector<std::vector<uint8_t>>& encodedItems)
{
    size_t total = 0;
    for (const auto& item : encodedItems) total += item.size();
    std::vector<uint8_t> out = Header(0xc0, 0xf7, total);
    for (const auto& item : encodedItems) out.insert(out.end(), item.begin(), item.end());
    return out;
}
}  // namespace zvmtest
