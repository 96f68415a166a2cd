/*
 * Takes 256-bit integers apart. Bytes are collected lowest first, so zero padding is added at the
 * back and one final reverse moves it to the front.
 */
#include "mpt/common.h"

#include <algorithm>

namespace dev
{
bytes toCompactBigEndian(Uint256 value, unsigned minBytes)
{
    bytes out;
    for (; value != 0; value >>= 8)
    {
        out.push_back(static_cast<byte>(static_cast<uint8_t>(value & 0xff)));
    }
    if (out.size() < minBytes)
    {
        out.resize(minBytes, 0);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

uint64_t toUint64(const Uint256& value)
{
    return static_cast<uint64_t>(value & Uint256(UINT64_MAX));
}
}  // namespace dev
