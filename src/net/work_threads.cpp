/*
 * Moves bytes between sockets and connection buffers, and frames to the dispatcher, on three
 * groups of detached threads that each loop on their own global queue. A read item drains its
 * socket into BufferCrol and puts the socket back into the epoll set; a write item sends what
 * BufferCrol holds for that connection; a work item goes to ProtobufDispatcher. The groups share
 * no state of this class while running and meet only through the queues and singletons. Writers of
 * one socket take turns on its fd mutex.
 */
#include "net/work_threads.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "common/bind_thread.h"
#include "common/global.h"
#include "include/logging.h"
#include "net/buffer_crol.h"
#include "net/epoll_mode.h"
#include "net/fd_mutex.h"
#include "net/key_exchange_manager.h"
#include "net/msg_queue.h"
#include "net/net_data.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/magic_singleton.h"

namespace
{
// Processors below this count leave the network threads unpinned.
constexpr int kMinCpusForPinning = 4;
// Bytes of the send cache copied and written per send call.
constexpr size_t kNetWriteChunkBytes = 1024 * 1024;

// The peer closed its connection or it broke: drop the peer and its key record.
void DropConnection(const MsgData& data)
{
    DEBUGLOG("++++HandleNetRead++++ ip:({}) port:({}) fd:({})", net_data::DataPackPortAndIpToString(
                                                                     net_data::DataPackPortAndIp(data.port, data.ip))
                                                                     .second,
             data.port, data.fd);
    MagicSingleton<KeyExchangeManager>::GetInstance()->removeKey(data.fd);
    MagicSingleton<PeerNode>::GetInstance()->DeleteByFd(data.fd);
}
}  // namespace

void BindCpu()
{
    // Read as each thread starts, so the processor count must be set before Start for pinning to
    // take effect.
    if (global::g_cpuNums >= kMinCpusForPinning)
    {
        SysThreadSetCpu(static_cast<unsigned int>(GetCpuIndex()));
    }
}

int WorkThreads::Start()
{
    INFOLOG("will create {} threads", kWorkThreads);
    for (int i = 0; i < kReadThreads; ++i)
    {
        _readList.emplace_back(WorkThreads::WorkRead, i);
        // Detaching leaves an empty handle in the vector: its size still counts the started
        // threads, and destroying it does not terminate the process, as a joinable thread would.
        _readList.back().detach();
    }
    for (int i = 0; i < kWriteThreads; ++i)
    {
        _writeList.emplace_back(WorkThreads::WorkWrite, i);
        _writeList.back().detach();
    }
    for (int i = 0; i < kWorkThreads; ++i)
    {
        _workList.emplace_back(WorkThreads::Work, i);
        _workList.back().detach();
    }
    // Counts the work group only, although 8 + 8 + 128 = 144 threads were started.
    return kWorkThreads;
}

void WorkThreads::WorkRead(int id)
{
    BindCpu();
    while (true)
    {
        MsgData data;
        global::g_queueRead.TryWaitTop(data);
        if (data.type != E_READ)
        {
            INFOLOG("\033[33mWorkRead drop data: data.fd {}\033[0m", data.fd);
            continue;
        }
        // An exception leaving a thread body would end the whole process, so it is logged here and
        // the loop goes on with the next item.
        try
        {
            HandleNetRead(data);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("HandleNetRead exception: {}", e.what());
        }
    }
}

void WorkThreads::WorkWrite(int id)
{
    BindCpu();
    while (true)
    {
        MsgData data;
        global::g_queueWrite.TryWaitTop(data);
        if (data.type != E_WRITE)
        {
            INFOLOG("\033[33mWorkWrite drop data: data.fd :{}\033[0m", data.fd);
            continue;
        }
        try
        {
            // If this throws, unwinding releases the fd mutex, so other writers of the socket are
            // not blocked.
            HandleNetWrite(data);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("HandleNetWrite exception: {}", e.what());
        }
    }
}

void WorkThreads::Work(int id)
{
    BindCpu();
    while (true)
    {
        MsgData data;
        global::g_queueWork.TryWaitTop(data);
        if (data.type != E_WORK)
        {
            INFOLOG("drop data: data.fd :{}", data.fd);
            continue;
        }
        try
        {
            HandleNetworkRead(data);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("HandleNetworkRead exception: {}", e.what());
        }
    }
}

int WorkThreads::HandleNetRead(const MsgData& data)
{
    char buf[kReadChunk];
    while (true)
    {
        const ssize_t n = read(data.fd, buf, kReadChunk);
        if (n > 0)
        {
            MagicSingleton<BufferCrol>::GetInstance()->AddReadBufferQueue(data.ip, data.port, buf,
                                                                          static_cast<uint32_t>(n));
            // A full chunk means more may be waiting. 25000 waiting bytes can arrive as reads of
            // 10240, 10240 and 4520, and the short one ends the loop.
            if (n == kReadChunk)
            {
                continue;
            }
            // Done only after the bytes are in the buffer. Returning without it would leave the
            // socket out of the epoll set, and its later data would go unnoticed.
            MagicSingleton<EpollMode>::GetInstance()->EpollLoop(data.fd, static_cast<int>(kEpollConnectionEvents));
            return 0;
        }
        if (n == 0)
        {
            DropConnection(data);
            return -1;
        }
        // Neither code means a broken connection: nothing is left to read, or a signal interrupted
        // the call. After an interruption, unread bytes make the socket readable again once it is
        // back in the set.
        if (errno == EAGAIN || errno == EINTR)
        {
            MagicSingleton<EpollMode>::GetInstance()->EpollLoop(data.fd, static_cast<int>(kEpollConnectionEvents));
            return 0;
        }
        DropConnection(data);
        return -1;
    }
}

int WorkThreads::HandleNetWrite(const MsgData& data)
{
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const uint64_t key = net_data::DataPackPortAndIp(data.port, data.ip);
    if (!buffers->IsExists(key))
    {
        DEBUGLOG("!MagicSingleton<BufferCrol>::GetInstance()->IsExists({})", key);
        return 0;
    }
    if (data.fd < 0)
    {
        ERRORLOG("HandleNetWrite fd < 0");
        return 0;
    }
    // Copying, sending and removing must be one step per socket. Without the lock two threads
    // could copy the same leading chunk and send it twice, or mix their chunks.
    std::lock_guard<std::mutex> lock(GetFdMutex(data.fd));
    // The cache goes out a chunk at a time, each copied once: a long backlog is not
    // copied whole for every attempt. Writing goes on until the cache is empty or the
    // socket takes no more (its next writable edge brings the rest).
    while (true)
    {
        // This copies the front of the cache and removes nothing, so a failed send loses no bytes.
        const std::string bytes = buffers->GetWriteBufferQueue(key, kNetWriteChunkBytes);
        if (bytes.empty())
        {
            return 1;
        }
        const int n = net_tcp::Send(data.fd, bytes.data(), bytes.size(), 0);
        if (n == -1)
        {
            ERRORLOG("net_tcp::Send error");
            return 0;
        }
        // Other negative results end the attempt the same way as -1, but without an error log.
        if (n < 0)
        {
            return 0;
        }
        // Only the n bytes sent leave the cache. If 300000 of a 1048576-byte chunk go out, the
        // other 748576 stay at the front for the next attempt.
        buffers->PopNWriteBufferQueue(key, n);
        // A short send ends the loop, and so does n == 0, which would otherwise repeat the same
        // chunk endlessly.
        if (static_cast<size_t>(n) < bytes.size())
        {
            return 1;
        }
    }
}

int WorkThreads::HandleNetworkRead(MsgData& data)
{
    // Nothing from Handle reaches the caller: the answer is 0 unless it throws, which Work catches
    // and logs.
    MagicSingleton<ProtobufDispatcher>::GetInstance()->Handle(data);
    return 0;
}
