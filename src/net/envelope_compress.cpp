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
// How far the first output size may double: a stream longer than this many times
// the first size is refused whatever the limit.
constexpr size_t kInflateRatioSteps = 4;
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

int InflateEnvelopeWithin(std::string_view data, size_t limit, std::string& out)
{
    out.clear();
    // The room grows from the first output size by doubling, as far as the ratio the
    // unbounded inflation allows, or one byte past the limit: filling that byte proves
    // the stream longer than the limit without inflating the rest.
    const size_t ratioRoom = std::max<size_t>(data.size(), 1) * kInflateCapacityFactor * kInflateRatioSteps;
    const size_t pastLimit = limit + 1;
    const size_t room = std::min(ratioRoom, pastLimit);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
    {
        ERRORLOG("inflateInit failed");
        return -1;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    size_t size = std::min(room, std::max<size_t>(data.size() * kInflateCapacityFactor, 1));
    int rc = Z_OK;
    while (true)
    {
        out.resize(size);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(size - stream.total_out);
        rc = inflate(&stream, Z_FINISH);
        if (rc == Z_STREAM_END || (rc != Z_BUF_ERROR && rc != Z_OK) || stream.avail_out != 0 || size == room)
        {
            break;
        }
        size = std::min(size * 2, room);
    }
    const size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (rc == Z_STREAM_END && produced <= limit)
    {
        out.resize(produced);
        return 0;
    }
    out.clear();
    if (produced == pastLimit)
    {
        return kInflateOverLimit;
    }
    ERRORLOG("compress error: {}", rc);
    return -1;
}
