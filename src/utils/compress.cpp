/*
 * Wraps zlib's one-shot calls for whole buffers. Each constructor stores its input and at once
 * runs the matching conversion, so a new object already holds its result, or an empty string after
 * a failure. Inflation goes through InflateInto, which has to try output sizes because a zlib
 * stream does not record its inflated length.
 */
#include "utils/compress.h"

#include <zlib.h>
#include "include/logging.h"

void Compress::compressFunc()
{
    // Room for input that does not shrink, as compress cannot grow the buffer: 1000 bytes give
    // (1000 + 12) * 1.001 + 2, cut to 1015.
    auto size = static_cast<uLongf>((static_cast<double>(_rawText.size()) + 12) * 1.001 + 2);
    std::string buffer(size, '\0');
    if (const int rc = compress(reinterpret_cast<Bytef*>(buffer.data()), &size, reinterpret_cast<const Bytef*>(_rawText.data()), _rawText.size()); rc != Z_OK)
    {
        ERRORLOG("compress error: {}", rc);
        _compressedText.clear();
        return;
    }
    buffer.resize(size);
    _compressedText = std::move(buffer);
}

bool InflateInto(std::string_view data, size_t capacity, std::string& out)
{
    out.clear();
    size_t size = std::min(capacity, kMaxInflateSize);
    // A capacity of 60000000 is tried as 60000000 and then as 100000000, where the cap ends the
    // growth before the third attempt.
    for (int attempt = 1;; ++attempt)
    {
        std::string buffer(size, '\0');
        auto length = static_cast<uLongf>(size);
        const int rc = uncompress(reinterpret_cast<Bytef*>(buffer.data()), &length,
                                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()));
        // Out of room: try again with twice the room, at most twice, and never
        // past kMaxInflateSize.
        if (rc == Z_BUF_ERROR && attempt < kInflateAttempts && size < kMaxInflateSize)
        {
            DEBUGLOG("initialCapacity:{} Z_BUF_ERROR, Increase capacity", size);
            size = std::min(size * 2, kMaxInflateSize);
            continue;
        }
        if (rc != Z_OK)
        {
            ERRORLOG("compress error: {}", rc);
            return false;
        }
        buffer.resize(length);
        out = std::move(buffer);
        return true;
    }
}

void Compress::uncompressFunc()
{
    InflateInto(_compressedText, _capacity, _rawText);
}

Compress::Compress(std::string data) : _rawText(std::move(data))
{
    compressFunc();
}

Compress::Compress(std::string data, size_t capacity) : _compressedText(std::move(data)), _capacity(capacity)
{
    uncompressFunc();
}
