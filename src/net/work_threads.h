#ifndef ZOR_NET_WORK_THREADS_H
#define ZOR_NET_WORK_THREADS_H

#include <thread>
#include <vector>

#include "net/msg_data.h"

// Pins the calling thread to the next processor of the shared round-robin
// order when the machine has at least 4 online processors; else does nothing.
void BindCpu();

// The fixed network thread groups: 8 read threads drain readable sockets into
// the connection buffers, 8 write threads flush send caches, 128 work threads
// hand each received frame to ProtobufDispatcher::Handle. Reached as
// MagicSingleton<WorkThreads>.
class WorkThreads
{
public:
    static constexpr int kReadThreads = 8;
    static constexpr int kWriteThreads = 8;
    static constexpr int kWorkThreads = 128;
    // Bytes taken by one read call.
    static constexpr int kReadChunk = 10240;

    // Starts and detaches the three groups. Call once. Answers the number of
    // work threads (128).
    int Start();

    // Thread bodies; they never return.
    static void WorkRead(int id);
    static void WorkWrite(int id);
    static void Work(int id);

    // Drains one readable socket into its buffer and adds it back to the epoll
    // set: 0; -1 when the peer closed or the connection broke (the peer and its
    // key record are dropped).
    static int HandleNetRead(const MsgData& data);
    // Writes one connection's send cache under the socket's send mutex: 1 when
    // the cache was empty or written in whole or in part; 0 for no buffer, a bad
    // socket, or a failed write (nothing removed).
    static int HandleNetWrite(const MsgData& data);
    // Hands the frame to ProtobufDispatcher::Handle; 0.
    static int HandleNetworkRead(MsgData& data);

    // Threads started per group (0 before Start); Start is the only writer.
    size_t WorkThreadCount() const { return _workList.size(); }
    size_t ReadThreadCount() const { return _readList.size(); }
    size_t WriteThreadCount() const { return _writeList.size(); }

private:
    std::vector<std::thread> _workList;
    std::vector<std::thread> _readList;
    std::vector<std::thread> _writeList;
};

#endif
