#ifndef ZOR_NET_BUFFER_CROL_H
#define ZOR_NET_BUFFER_CROL_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/socket_buf.h"

// The registry of connection buffers, keyed by net_data::DataPackPortAndIp
// (peer address; the peer's port for an accepted connection, our local port for
// one this node opened). Reached as MagicSingleton<BufferCrol>. Every call may
// run on any thread; lookups, insertions and erasures hold the registry mutex.
// Lock order: a socket's send mutex, then this registry, then a send cache.
class BufferCrol
{
public:
    // true when a new buffer was registered for the key and socket; false for
    // key 0, fd < 1, or a key that already has one (the first buffer stays).
    // Also records the socket's key (GetKeyByFd).
    bool AddBuffer(uint64_t portAndIp, int fd);
    bool AddBuffer(uint32_t ip, uint16_t port, int fd);

    // true when the key's buffer was removed; false for key 0 or an unknown key.
    bool DeleteBuffer(uint64_t portAndIp);
    bool DeleteBuffer(uint32_t ip, uint16_t port);
    // Removes the first buffer (in key order) whose socket is fd; false for
    // fd < 1 or when none has it.
    bool DeleteBuffer(int fd);

    // The key recorded for a socket when its buffer was added; false when the
    // socket has no buffer.
    bool GetKeyByFd(int fd, uint64_t& portAndIp);

    // Hands the bytes to the key's read cache (outside the registry mutex):
    // SocketBuf::AddDataToReadBuf's answer; false for null/empty input or an
    // unknown key (logged).
    bool AddReadBufferQueue(uint64_t portAndIp, const char* buf, uint32_t len);
    bool AddReadBufferQueue(uint32_t ip, uint16_t port, const char* buf, uint32_t len);

    // Appends a frame to the key's send cache; false for an empty frame or an
    // unknown key (logged). The (ip, port) form always answers true.
    bool AddWritePack(uint64_t portAndIp, const std::string& ioBuf);
    bool AddWritePack(uint32_t ip, uint16_t port, const std::string& ioBuf);

    // A copy of the first maxBytes bytes of the key's send cache (all of it when
    // shorter); empty for an unknown key.
    std::string GetWriteBufferQueue(uint64_t portAndIp, size_t maxBytes = SIZE_MAX);
    // Removes the first n bytes of the key's send cache.
    void PopNWriteBufferQueue(uint64_t portAndIp, int n);

    bool IsExists(uint64_t portAndIp);
    bool IsExists(uint32_t ip, uint16_t port);
    bool IsExists(const std::string& ip, uint16_t port);

    // true for an unknown key or an empty send cache.
    bool IsCacheEmpty(uint32_t ip, uint16_t port);

    // The buffer, shared with the caller; empty for an unknown key.
    std::shared_ptr<SocketBuf> GetSocketBuf(uint32_t ip, uint16_t port);

    // Number of registered buffers.
    size_t BufferCount();

    // Logs every buffer in key order at debug level (a console diagnostic).
    void PrintBufferes();

private:
    std::shared_ptr<SocketBuf> Find(uint64_t portAndIp);
    void ForgetFd(int fd, uint64_t portAndIp);

    std::mutex _mutex;
    std::map<uint64_t, std::shared_ptr<SocketBuf>> _BufferMap;
    std::unordered_map<int, uint64_t> _fdKeys;
};

#endif
