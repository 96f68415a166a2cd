#include "net/envelope_compress.h"

#include <zlib.h>

#include <algorithm>

#include "include/logging.h"
#include "net/net_pack.h"
#include "utils/compress.h"

namespace
{
// First inflate output size per compressed byte.
constexpr size_t kInflateCapacityFactor = 10;
}  // namespace

std::pair<std::string, int> CompressEnvelopeBody(std::string body, int compress)
{
    if (compress == 0)
    {
        return {std::move(body), 0};
    }
    // Deflated straight from body (the same zlib call and level as Compress).
    uLongf size = compressBound(static_cast<uLong>(body.size()));
    std::string packed(size, '\0');
    const int rc = ::compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                              reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()));
    // A failed compression sends the body raw (even the empty text deflates to 8
    // bytes, so a success is never empty).
    if (rc != Z_OK)
    {
        ERRORLOG("compress error: {}", rc);
        return {std::move(body), 0};
    }
    if (size > body.size())
    {
        return {std::move(body), 0};
    }
    packed.resize(size);
    return {std::move(packed), compress};
}

std::string InflateEnvelopeData(std::string_view data)
{
    // Inflated straight from the frame into the one result buffer.
    const size_t capacity = std::clamp<size_t>(data.size() * kInflateCapacityFactor, 1, kFrameMaxLen);
    std::string inflated;
    if (!InflateInto(data, capacity, inflated) || inflated.size() > kFrameMaxLen)
    {
        return std::string();
    }
    return inflated;
}
