#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/buffer_crol.h"
#include "net/epoll_mode.h"
#include "net/key_exchange_manager.h"
#include "net/msg_queue.h"
#include "net/pack.h"
#include "net/protobuf_dispatcher.h"
#include "net/work_threads.h"
#include "proto/key_exchange.pb.h"
#include "utils/magic_singleton.h"

namespace
{
// The msg_ids that reached the test handler, with the port each came in on.
struct Received
{
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<std::string, uint16_t>> ids;

    bool WaitForCount(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(10), [&] { return ids.size() >= n; });
    }
};

Received& Got()
{
    static Received received;
    return received;
}

std::string FrameOf(const std::string& msgId, signed char priority = 0)
{
    KeyExchangeResponse ack;
    ack.set_msg_id(msgId);
    CommonMsg common;
    Pack::InitCommonMsg(common, ack, 0, 0);
    NetPack pack;
    Pack::PackCommonMsg(common, priority, pack);
    return Pack::PackagToStr(pack);
}

// Stops a started event loop before the process ends, so that it does not run
// on while the process-wide services are destroyed.
class StopLoopAtExit : public ::testing::Environment
{
public:
    static bool& Started()
    {
        static bool started = false;
        return started;
    }
    void TearDown() override
    {
        if (!Started())
        {
            return;
        }
        auto loop = MagicSingleton<EpollMode>::GetInstance();
        loop->EpollStop();
        for (int i = 0; i < 300 && !loop->LoopEnded(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The loop ends within one wait (1000 ms) of the stop.
        EXPECT_TRUE(loop->LoopEnded());
    }
};
const auto* const kStopLoopAtExit = ::testing::AddGlobalTestEnvironment(new StopLoopAtExit);

// The event loop and its threads, started once for the whole binary on an
// ephemeral loopback port.
uint16_t ListenPort()
{
    static uint16_t port = [] {
        StopLoopAtExit::Started() = true;
        MagicSingleton<ProtobufDispatcher>::GetInstance()->NetRegisterCallback<KeyExchangeResponse>(
            [](const std::shared_ptr<KeyExchangeResponse>& msg, const MsgData& from) {
                std::lock_guard<std::mutex> lock(Got().mutex);
                Got().ids.emplace_back(msg->msg_id(), from.port);
                Got().cond.notify_all();
                return 0;
            });
        MagicSingleton<WorkThreads>::GetInstance()->Start();
        MagicSingleton<EpollMode>::GetInstance()->EpoolModeStart(0);
        std::unique_lock<std::mutex> lock(global::g_mutexListenThread);
        global::g_condListenThread.wait_for(lock, std::chrono::seconds(10), [] { return global::g_ListenThreadInited; });
        return MagicSingleton<EpollMode>::GetInstance()->ListenPort();
    }();
    return port;
}

// A raw client socket connected to the loop's listener.
struct Client
{
    int fd = -1;
    uint16_t localPort = 0;

    // receiveBuffer > 0 fixes the client's receive buffer (no auto-tuning).
    explicit Client(int receiveBuffer = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
        {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        // A read that would wait longer fails the test instead of hanging it.
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(ListenPort());
        addr.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        localPort = ntohs(local.sin_port);
    }
    ~Client() { close(fd); }

    void Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // The connection's buffer on the node's side, once the loop has accepted it.
    std::shared_ptr<SocketBuf> ServerBuffer()
    {
        for (int i = 0; i < 100; ++i)
        {
            auto buf = MagicSingleton<BufferCrol>::GetInstance()->GetSocketBuf(inet_addr("127.0.0.1"), localPort);
            if (buf)
            {
                return buf;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }
};

bool HasId(const std::string& id, uint16_t port)
{
    std::lock_guard<std::mutex> lock(Got().mutex);
    for (const auto& [got, from] : Got().ids)
    {
        if (got == id && from == port)
        {
            return true;
        }
    }
    return false;
}
}  // namespace

TEST(EventLoop, FramesFromARawClientReachTheHandler)
{
    ASSERT_NE(ListenPort(), 0);
    Client client;
    ASSERT_TRUE(client.ServerBuffer());
    size_t before;
    {
        std::lock_guard<std::mutex> lock(Got().mutex);
        before = Got().ids.size();
    }

    // Two frames in one write, then one frame in three pieces.
    client.Send(FrameOf("one") + FrameOf("two", 15));
    const std::string split = FrameOf(std::string(200, 's'));
    client.Send(split.substr(0, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Send(split.substr(2, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Send(split.substr(102));

    // A frame far longer than one read: drained in several reads of 10240 bytes.
    const std::string longId(50000, 'L');
    client.Send(FrameOf(longId));

    ASSERT_TRUE(Got().WaitForCount(before + 4));
    EXPECT_TRUE(HasId(longId, client.localPort));
    EXPECT_TRUE(HasId("one", client.localPort));
    EXPECT_TRUE(HasId("two", client.localPort));
    EXPECT_TRUE(HasId(std::string(200, 's'), client.localPort));
}

TEST(EventLoop, PartialWriteFinishesOnTheNextWritableEvent)
{
    ASSERT_NE(ListenPort(), 0);
    Client client(64 * 1024);
    auto buf = client.ServerBuffer();
    ASSERT_TRUE(buf);

    // Far more than the socket buffers of both ends take while nobody reads
    // (the send side grows to 4 MiB at most, the receive side is fixed small).
    std::string payload(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
    {
        payload[i] = static_cast<char>((i * 131) >> 7);
    }
    buf->PushSendMsg(payload);
    MsgData write;
    write.type = E_WRITE;
    write.fd = buf->fd;
    write.ip = inet_addr("127.0.0.1");
    write.port = client.localPort;
    global::g_queueWrite.Push(write);

    // The write thread takes what the socket accepts and leaves the rest.
    size_t left = payload.size();
    for (int i = 0; i < 100 && left == payload.size(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = buf->GetSendMsg().size();
    }
    EXPECT_LT(left, payload.size());
    EXPECT_GT(left, 0u);

    // Reading makes the socket writable again; the loop flushes the rest.
    std::string got;
    got.reserve(payload.size());
    std::vector<char> chunk(1 << 16);
    while (got.size() < payload.size())
    {
        ssize_t n = read(client.fd, chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        got.append(chunk.data(), static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == payload);
    for (int i = 0; i < 100 && !buf->IsSendCacheEmpty(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(buf->IsSendCacheEmpty());
}

TEST(EventLoop, PeerThatClosesIsDroppedWithItsKey)
{
    ASSERT_NE(ListenPort(), 0);
    Client client;
    auto buf = client.ServerBuffer();
    ASSERT_TRUE(buf);
    const int serverFd = buf->fd;
    auto keys = MagicSingleton<KeyExchangeManager>::GetInstance();
    keys->addKey(serverFd, EcdhKey{});
    std::weak_ptr<ConnectionCipher> contexts = keys->getCipher(serverFd);
    ASSERT_FALSE(contexts.expired());

    client.Send(FrameOf("last words"));
    close(client.fd);
    client.fd = -1;

    ASSERT_TRUE(Got().WaitForCount(1));
    for (int i = 0; i < 200 && !HasId("last words", client.localPort); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(HasId("last words", client.localPort));
    for (int i = 0; i < 200 && keys->hasKey(serverFd); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_FALSE(keys->hasKey(serverFd));
    EXPECT_TRUE(contexts.expired()) << "the cipher contexts are freed with the key";
}

TEST(EventLoop, WriteRequestWithoutBufferOrSocketIsIgnored)
{
    MsgData noBuffer;
    noBuffer.type = E_WRITE;
    noBuffer.fd = 5;
    noBuffer.ip = inet_addr("127.0.0.1");
    noBuffer.port = 1;  // nothing is registered under this key
    EXPECT_EQ(WorkThreads::HandleNetWrite(noBuffer), 0);

    const uint32_t ip = inet_addr("127.0.0.2");
    ASSERT_TRUE(MagicSingleton<BufferCrol>::GetInstance()->AddBuffer(ip, 2, 999));
    MsgData badFd = noBuffer;
    badFd.ip = ip;
    badFd.port = 2;
    badFd.fd = -1;
    EXPECT_EQ(WorkThreads::HandleNetWrite(badFd), 0);
    MsgData empty = badFd;
    empty.fd = 999;
    EXPECT_EQ(WorkThreads::HandleNetWrite(empty), 1);  // nothing to write
    MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(ip, 2);
}
