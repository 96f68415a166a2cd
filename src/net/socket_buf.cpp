/*
 * Cuts a connection's byte stream into length-prefixed frames, checks each checksum and queues the
 * frame with the connection's descriptor, address and port. Damage on the read side ends the call
 * after a jump past the next end marker, and what follows stays cached for the next call. The send
 * side moves an offset through its cache, and the two sides share no lock.
 */
#include "net/socket_buf.h"

#include <utility>

#include "include/logging.h"
#include "net/net_data.h"
#include "net/pack.h"
#include "utils/util.h"

namespace
{
// The read cache gives memory back when its capacity exceeds this many times
// its content.
constexpr size_t kCacheShrinkFactor = 20;

// Reads four bytes, lowest first: 14 00 00 00 (hex) gives 20. The caller must make sure that pos +
// 4 bytes are there.
uint32_t ReadLen(const std::string& cache, size_t pos = 0)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
    {
        value = (value << 8) | static_cast<unsigned char>(cache[pos + i]);
    }
    return value;
}
}  // namespace

bool SocketBuf::AddDataToReadBuf(const char* data, size_t len)
{
    std::lock_guard<std::mutex> lock(_mutexForRead);
    if (data == nullptr || len == 0)
    {
        ERRORLOG("AddDataToReadBuf error: data == NULL or len == 0");
        return false;
    }
    _cache.append(data, len);
    if (_cache.size() <= 3)
    {
        return true;
    }

    // Tested before the frame is complete, or a damaged length would keep the cache waiting for
    // bytes that never come.
    uint32_t frameLen = ReadLen(_cache);
    if (VerifyCache(frameLen))
    {
        return false;
    }
    while (_cache.size() >= static_cast<size_t>(frameLen) + 4)
    {
        // The length field goes first; damage resynchronises on what follows it.
        _cache.erase(0, 4);
        if (frameLen < kFrameMinLen)
        {
            CorrectCache();
            return false;
        }
        // Cannot wrap after the minimum check. A length of 20 leaves 8 payload bytes, with the
        // checksum at offset 8.
        const uint32_t payloadLen = frameLen - kFrameMinLen;
        const uint32_t expected = ReadLen(_cache, payloadLen);
        if (Util::adler32(reinterpret_cast<const unsigned char*>(_cache.data()), payloadLen) != expected)
        {
            CorrectCache();
            return false;
        }
        std::string frame = _cache.substr(0, frameLen);
        _cache.erase(0, frameLen);
        _SendPkToMessQueue(std::move(frame));

        if (_cache.size() <= 3)
        {
            break;
        }
        frameLen = ReadLen(_cache);
        if (VerifyCache(frameLen))
        {
            return false;
        }
    }
    // With 100 bytes left over, memory goes back once the capacity passes 2000.
    if (_cache.capacity() > kCacheShrinkFactor * _cache.size())
    {
        _cache.shrink_to_fit();
    }
    return true;
}

bool SocketBuf::VerifyCache(size_t len)
{
    if (len > kFrameMaxLen)
    {
        CorrectCache();
        return true;
    }
    return false;
}

void SocketBuf::CorrectCache()
{
    if (_cache.size() <= 3)
    {
        _cache.clear();
        return;
    }
    for (size_t i = 0; i + 4 <= _cache.size(); ++i)
    {
        // The search goes byte by byte, since damage can leave the marker at any offset.
        if (ReadLen(_cache, i) == kFrameEndFlag)
        {
            _cache.erase(0, i + 4);
            return;
        }
    }
    _cache.clear();
}

bool SocketBuf::_SendPkToMessQueue(std::string body)
{
    MsgData entry;
    entry.type = E_WORK;
    entry.fd = fd;
    auto [port, ip] = net_data::DataPackPortAndIpToInt(portAndIp);
    entry.ip = ip;
    entry.port = port;
    // Parsed while body still holds the bytes; the move below empties it.
    Pack::ApartPack(entry.pack, body.data(), static_cast<int>(body.size()));
    entry.data = std::move(body);
    return _workQueue.Push(entry);
}

void SocketBuf::PopNSendMsg(int n)
{
    std::lock_guard<std::mutex> lock(_mutexForSend);
    if (n <= 0)
    {
        return;
    }
    // _sendStart never passes the cache size, so the subtraction cannot wrap. With 100 bytes and a
    // start of 40, n = 60 clears the cache and n = 20 moves the start to 60.
    if (_sendCache.size() - _sendStart <= static_cast<size_t>(n))
    {
        _sendCache.clear();
        _sendStart = 0;
        return;
    }
    _sendStart += static_cast<size_t>(n);
}

void SocketBuf::PushSendMsg(const std::string& data)
{
    std::lock_guard<std::mutex> lock(_mutexForSend);
    // The sent prefix is dropped once it is most of the cache, so the cache holds
    // at most about twice what is still to send.
    if (_sendStart > 0 && _sendStart >= _sendCache.size() / 2)
    {
        _sendCache.erase(0, _sendStart);
        _sendStart = 0;
    }
    _sendCache.append(data);
}

std::string SocketBuf::GetSendMsg(size_t maxBytes)
{
    std::lock_guard<std::mutex> lock(_mutexForSend);
    return _sendCache.substr(_sendStart, maxBytes);
}

bool SocketBuf::IsSendCacheEmpty()
{
    std::lock_guard<std::mutex> lock(_mutexForSend);
    return _sendStart >= _sendCache.size();
}

void SocketBuf::PrintfCache()
{
    std::lock_guard<std::mutex> lock(_mutexForRead);
    DEBUGLOG("fd: {}", fd);
    DEBUGLOG("portAndIp: {}", portAndIp);
    DEBUGLOG("_transactionCache: {}", _cache);
    // GetSendMsg locks the send mutex while the read mutex is held; no method here takes them in
    // the opposite order.
    std::string sendCopy = GetSendMsg();
    DEBUGLOG("sendCache\xEF\xBC\x9A {}", sendCopy);
}
