#include "net/envelope_compress.h"

#include <algorithm>

#include "net/net_pack.h"
#include "utils/compress.h"

namespace
{
// First inflate output size per compressed byte.
constexpr size_t kInflateCapacityFactor = 10;
}  // namespace

std::pair<std::string, int> CompressEnvelopeBody(const std::string& body, int compress)
{
    if (compress == 0)
    {
        return {body, 0};
    }
    Compress deflated(body);
    const std::string& packed = deflated.CompressedText();
    // An empty result is a failed compression (even the empty text deflates to 8
    // bytes): the body then goes raw.
    if (packed.empty() || packed.size() > body.size())
    {
        return {body, 0};
    }
    return {packed, compress};
}

std::string InflateEnvelopeData(const std::string& data)
{
    const size_t capacity = std::clamp<size_t>(data.size() * kInflateCapacityFactor, 1, kFrameMaxLen);
    Compress inflated(data, capacity);
    if (inflated.RawText().size() > kFrameMaxLen)
    {
        return std::string();
    }
    return inflated.RawText();
}
