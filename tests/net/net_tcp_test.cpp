/*
 * Runs the net_tcp helpers against real kernel sockets and reads the outcome back through fcntl,
 * getsockopt and recv. Pair supplies both ends of a loopback connection and closes what is still
 * held when a test ends. The last test also goes through the shared PeerNode map, because a send
 * on a reset connection has to remove the peer's record and close its socket there.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/net_tcp.h"
#include "net/node.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace
{
// A connected loopback TCP pair.
struct Pair
{
    int client = -1;
    int server = -1;
    Pair()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose. getsockname then overwrites `addr` with the real port,
        // which connect needs.
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        listen(listener, 1);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // One thread can do both sides: the kernel completes the connection into the listen
        // backlog, so connect returns before accept is called.
        connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~Pair()
    {
        // A test that has lost an end elsewhere sets it to -1, so the number is not closed a
        // second time.
        if (client >= 0)
        {
            close(client);
        }
        if (server >= 0)
        {
            close(server);
        }
    }
};

TEST(NetTcp, SetFdNoBlockingKeepsOtherFlags)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // F_SETFL replaces the whole set of status flags. O_APPEND is set first to show that the
    // helper adds O_NONBLOCK to what was there.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_APPEND);
    EXPECT_EQ(net_tcp::SetFdNoBlocking(fds[1]), 0);
    int flags = fcntl(fds[1], F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_EQ(net_tcp::SetFdNoBlocking(-1), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(NetTcp, ListenerIsNonBlockingWithLargeBuffers)
{
    int fd = net_tcp::ListenServerInit(0, 16);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    int size = 0;
    socklen_t len = sizeof(size);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
    EXPECT_GE(size, net_tcp::kSocketBufferSize);  // the kernel doubles what was asked
    int reuse = 0;
    getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, &len);
    EXPECT_EQ(reuse, 1);
    sockaddr_in peer{};
    uint32_t peerLen = sizeof(peer);
    EXPECT_LT(net_tcp::Accept(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen), 0);  // nothing waiting
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
}

TEST(NetTcp, SendWritesAllOrReportsWhatFitted)
{
    Pair p;
    const std::string small = "hello peer";
    EXPECT_EQ(net_tcp::Send(p.client, small.data(), small.size(), 0), static_cast<int>(small.size()));
    char buf[64] = {};
    EXPECT_EQ(recv(p.server, buf, sizeof(buf), 0), static_cast<ssize_t>(small.size()));

    // A peer that reads nothing: the send buffer fills and Send answers the part written.
    net_tcp::SetFdNoBlocking(p.client);
    // 16 MiB is meant to exceed what both socket buffers hold. With the client non-blocking, Send
    // has to return a partial count here instead of waiting for a reader.
    std::vector<char> big(16 * 1024 * 1024, 'x');
    int n = net_tcp::Send(p.client, big.data(), big.size(), 0);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size()));

    EXPECT_EQ(net_tcp::Send(-1, small.data(), small.size(), 0), -1);
}

TEST(NetTcp, SendOnResetConnectionDropsThePeer)
{
    Pair p;
    Node peer("1111111111111111111111111111111111111111");
    peer.fd = p.client;
    auto map = MagicSingleton<PeerNode>::GetInstance();
    map->AddOrUpdate(peer);
    Node found;
    ASSERT_TRUE(map->FindNodeByFd(p.client, found));

    // Lingering for zero seconds makes close send a reset instead of an orderly end of stream.
    linger hard{1, 0};
    setsockopt(p.server, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(p.server);  // reset
    p.server = -1;
    // Gives the reset time to reach the client end, so that the next send meets an already broken
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const std::string data(100, 'y');
    EXPECT_EQ(net_tcp::Send(p.client, data.data(), data.size(), 0), -2);
    EXPECT_FALSE(map->FindNodeByFd(p.client, found));
    EXPECT_FALSE(map->FindNode(peer.address, found));
    EXPECT_EQ(fcntl(p.client, F_GETFD), -1);  // the node map closed it
    // The number is already free and could be handed out again, so the destructor must skip it.
    p.client = -1;
}
}  // namespace
