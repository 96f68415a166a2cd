#ifndef ZOR_NET_SOCKET_BUF_H
#define ZOR_NET_SOCKET_BUF_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/msg_queue.h"

// The buffer of one TCP connection: a read cache that reassembles frames from
// the byte stream and hands every complete, checksum-valid frame to the work
// queue, and a send cache of whole frames not yet written.
// Owned by shared pointers (the registry and each current user). Read-cache
// calls serialise on one mutex, send-cache calls on another; both kinds may be
// called from any thread.
class SocketBuf
{
public:
    // Frames cut from the stream go to workQueue (the process-wide "WorkQueue"
    // unless another is given).
    explicit SocketBuf(MsgQueue& workQueue = global::g_queueWork) : _workQueue(workQueue) {}

    int fd = 0;
    uint64_t portAndIp = 0;

    // Appends len bytes and hands on every complete frame in stream order
    // (blocking while the work queue is full). true when the cache is left
    // waiting for more data; false for null/empty input (logged) and when damage
    // (length above 100000000 or below 12, checksum mismatch) made it drop bytes
    // up to and including the next end marker, or the whole cache without one.
    bool AddDataToReadBuf(const char* data, size_t len);

    // Removes the first n bytes of the send cache (all of it when shorter).
    void PopNSendMsg(int n);
    // Appends frame bytes to the send cache.
    void PushSendMsg(const std::string& data);
    // A copy of the first maxBytes bytes of the send cache (all of it when shorter).
    std::string GetSendMsg(size_t maxBytes = SIZE_MAX);
    bool IsSendCacheEmpty();

    // Logs fd, key and both caches at debug level (a console diagnostic).
    void PrintfCache();

private:
    // With the read-cache mutex held. VerifyCache answers true when len was
    // damage and the cache has been resynchronised.
    bool VerifyCache(size_t len);
    void CorrectCache();
    bool _SendPkToMessQueue(std::string body);

    MsgQueue& _workQueue;
    std::string _cache;
    std::mutex _mutexForRead;
    // Bytes before _sendStart are sent already: a partial send moves the start
    // instead of moving the rest of the cache.
    std::string _sendCache;
    size_t _sendStart = 0;
    std::mutex _mutexForSend;
};

#endif
