/*
 * Keeps one shared SocketBuf per connection key, plus a second map from each socket to the key
 * last registered for it; both maps change together under one mutex. AddBuffer has to come first,
 * since reads and writes for an unregistered key store nothing. Received bytes pass through
 * AddReadBufferQueue into the buffer's read cache. Outgoing frames enter by AddWritePack, are
 * copied out by GetWriteBufferQueue and are dropped from the front by PopNWriteBufferQueue.
 * Overloads taking an address and port pack them into the same key.
 */
#include "net/buffer_crol.h"

#include <vector>

#include "include/logging.h"
#include "net/net_data.h"

// The caller must already hold _mutex, which is not recursive, so locking again here would
// deadlock. The returned pointer keeps the buffer alive even if its entry is erased afterwards.
std::shared_ptr<SocketBuf> BufferCrol::Find(uint64_t portAndIp)
{
    auto it = _BufferMap.find(portAndIp);
    return it == _BufferMap.end() ? nullptr : it->second;
}

// Erases the socket's record only while it still names this key; the caller holds _mutex. If
// socket 7 was added under key A and then under key B, the record says B, so deleting A must leave
// it alone.
void BufferCrol::ForgetFd(int fd, uint64_t portAndIp)
{
    auto it = _fdKeys.find(fd);
    if (it != _fdKeys.end() && it->second == portAndIp)
    {
        _fdKeys.erase(it);
    }
}

bool BufferCrol::AddBuffer(uint64_t portAndIp, int fd)
{
    if (portAndIp == 0 || fd < 1)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    if (_BufferMap.count(portAndIp) != 0)
    {
        return false;
    }
    auto buf = std::make_shared<SocketBuf>();
    buf->fd = fd;
    buf->portAndIp = portAndIp;
    _BufferMap.emplace(portAndIp, buf);
    // Assignment, not emplace: when a socket number is registered again under another key, the
    // newest key replaces the old one.
    _fdKeys[fd] = portAndIp;
    return true;
}

bool BufferCrol::AddBuffer(uint32_t ip, uint16_t port, int fd)
{
    return AddBuffer(net_data::DataPackPortAndIp(port, ip), fd);
}

bool BufferCrol::DeleteBuffer(uint64_t portAndIp)
{
    if (portAndIp == 0)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _BufferMap.find(portAndIp);
    if (it == _BufferMap.end())
    {
        return false;
    }
    // Must run before the erase, which invalidates the iterator that supplies the socket number.
    ForgetFd(it->second->fd, portAndIp);
    _BufferMap.erase(it);
    return true;
}

bool BufferCrol::DeleteBuffer(uint32_t ip, uint16_t port)
{
    auto [p, text] = net_data::DataPackPortAndIpToString(net_data::DataPackPortAndIp(port, ip));
    DEBUGLOG("DeleteBuffer ip:({}),port:({})", text, p);
    return DeleteBuffer(net_data::DataPackPortAndIp(port, ip));
}

bool BufferCrol::DeleteBuffer(int fd)
{
    if (fd < 1)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // Scans the buffers instead of using _fdKeys, because several keys can share a socket. With
    // keys 5 and 9 both on socket 7, this removes key 5, while the record, naming 9 as the later
    // addition, stays.
    auto it = _BufferMap.begin();
    for (; it != _BufferMap.end(); ++it)
    {
        if (it->second->fd == fd)
        {
            break;
        }
    }
    if (it == _BufferMap.end())
    {
        DEBUGLOG("DeleteBuffer(const int fd) iter == _BufferMap.end()");
        return false;
    }
    auto [port, text] = net_data::DataPackPortAndIpToString(it->first);
    DEBUGLOG("DeleteBuffer(const int fd) ip:({}),port:({})", text, port);
    ForgetFd(fd, it->first);
    _BufferMap.erase(it);
    return true;
}

bool BufferCrol::GetKeyByFd(int fd, uint64_t& portAndIp)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _fdKeys.find(fd);
    if (it == _fdKeys.end())
    {
        return false;
    }
    portAndIp = it->second;
    return true;
}

bool BufferCrol::AddReadBufferQueue(uint64_t portAndIp, const char* buf, uint32_t len)
{
    if (buf == nullptr || len == 0)
    {
        ERRORLOG("AddReadBufferQueue error buf == NULL or len == 0");
        return false;
    }
    std::shared_ptr<SocketBuf> socketBuf;
    {
        // The lock covers only the lookup, so a slow read on one connection does not hold up the
        // others.
        std::lock_guard<std::mutex> lock(_mutex);
        socketBuf = Find(portAndIp);
    }
    if (!socketBuf)
    {
        DEBUGLOG("no key portAndIp is {}", portAndIp);
        return false;
    }
    return socketBuf->AddDataToReadBuf(buf, len);
}

bool BufferCrol::AddReadBufferQueue(uint32_t ip, uint16_t port, const char* buf, uint32_t len)
{
    return AddReadBufferQueue(net_data::DataPackPortAndIp(port, ip), buf, len);
}

bool BufferCrol::AddWritePack(uint64_t portAndIp, const std::string& ioBuf)
{
    if (ioBuf.empty())
    {
        ERRORLOG("add_write_buffer_queue error msg.size == 0");
        return false;
    }
    // Held through the append, unlike the read path, so the key cannot be deleted between the
    // lookup and the push.
    std::lock_guard<std::mutex> lock(_mutex);
    auto socketBuf = Find(portAndIp);
    if (!socketBuf)
    {
        DEBUGLOG("no key portAndIp is {}", portAndIp);
        return false;
    }
    socketBuf->PushSendMsg(ioBuf);
    return true;
}

bool BufferCrol::AddWritePack(uint32_t ip, uint16_t port, const std::string& ioBuf)
{
    AddWritePack(net_data::DataPackPortAndIp(port, ip), ioBuf);
    return true;
}

std::string BufferCrol::GetWriteBufferQueue(uint64_t portAndIp, size_t maxBytes)
{
    std::shared_ptr<SocketBuf> socketBuf;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        socketBuf = Find(portAndIp);
    }
    // Copies outside the registry lock; the shared pointer keeps the buffer valid if the key is
    // deleted meanwhile.
    return socketBuf ? socketBuf->GetSendMsg(maxBytes) : std::string();
}

void BufferCrol::PopNWriteBufferQueue(uint64_t portAndIp, int n)
{
    // Only logs: AddBuffer refuses key 0, so the lookup below finds nothing and returns.
    if (portAndIp == 0)
    {
        ERRORLOG("PopNWriteBufferQueue error portAndIp == 0 portAndIp: {}", portAndIp);
    }
    std::lock_guard<std::mutex> lock(_mutex);
    auto socketBuf = Find(portAndIp);
    if (!socketBuf)
    {
        DEBUGLOG(" portAndIp is not exist in map, portAndIp: {}", portAndIp);
        return;
    }
    socketBuf->PopNSendMsg(n);
}

bool BufferCrol::IsExists(uint64_t portAndIp)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_BufferMap.count(portAndIp) == 0)
    {
        DEBUGLOG("\033[31mno key portAndIp is {}\033[0m", portAndIp);
        return false;
    }
    return true;
}

bool BufferCrol::IsExists(uint32_t ip, uint16_t port)
{
    return IsExists(net_data::DataPackPortAndIp(port, ip));
}

bool BufferCrol::IsExists(const std::string& ip, uint16_t port)
{
    return IsExists(net_data::DataPackPortAndIp(static_cast<int>(port), ip));
}

bool BufferCrol::IsCacheEmpty(uint32_t ip, uint16_t port)
{
    std::shared_ptr<SocketBuf> socketBuf;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        socketBuf = Find(net_data::DataPackPortAndIp(port, ip));
    }
    return socketBuf ? socketBuf->IsSendCacheEmpty() : true;
}

// The buffer outlives a later DeleteBuffer for as long as the caller holds the pointer, but calls
// by key no longer reach it.
std::shared_ptr<SocketBuf> BufferCrol::GetSocketBuf(uint32_t ip, uint16_t port)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return Find(net_data::DataPackPortAndIp(port, ip));
}

size_t BufferCrol::BufferCount()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _BufferMap.size();
}

void BufferCrol::PrintBufferes()
{
    // Copies the list first: a read cache's mutex is never taken under the
    // registry mutex.
    std::vector<std::shared_ptr<SocketBuf>> buffers;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& entry : _BufferMap)
        {
            buffers.push_back(entry.second);
        }
    }
    DEBUGLOG("************************** PrintBufferes b **************************");
    for (auto& buf : buffers)
    {
        // May print a buffer deleted since the list was copied.
        buf->PrintfCache();
    }
    DEBUGLOG("************************** PrintBufferes e **************************");
}
