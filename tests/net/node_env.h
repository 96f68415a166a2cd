// Test helpers of the peer-service tests: a keyed connection over a socket pair whose
// buffer is registered under a made-up peer address, as the listener registers it, and
// a fixture that gives the process a configuration, a default account and an own
// record, in a temporary working directory removed after the suite.
#ifndef ZOR_TESTS_NET_NODE_ENV_H
#define ZOR_TESTS_NET_NODE_ENV_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/global.h"
#include "net/buffer_crol.h"
#include "net/fd_mutex.h"
#include "net/net_data.h"
#include "net/key_exchange_manager.h"
#include "net/msg_data.h"
#include "net/net_callback.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "net.pb.h"

namespace fs = std::filesystem;

// A node's signed NodeInfo, as SendRegisterNodeReq fills it.
inline NodeInfo SignedInfo(Account& account)
{
    NodeInfo info;
    info.set_addr(account.GetAddr());
    info.set_identity(account.GetPubStr());
    std::string signature;
    EXPECT_TRUE(account.Sign(Getsha256hash(account.GetAddr()), signature));
    info.set_sign(signature);
    info.set_name("peer");
    info.set_version(kNodeVersion);
    info.set_height(7);
    return info;
}

struct Connection
{
    int fds[2] = {-1, -1};
    MsgData from;
    std::string _flushed;

    // A keyed connection, as after the key exchange; `keyed` false leaves it without.
    Connection(const char* ip, uint16_t port, bool keyed = true)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        from.fd = fds[0];
        from.ip = inet_addr(ip);
        from.port = port;
        MagicSingleton<BufferCrol>::GetInstance()->AddBuffer(from.ip, from.port, from.fd);
        if (keyed)
        {
            MagicSingleton<KeyExchangeManager>::GetInstance()->addKey(from.fd, EcdhKey{});
        }
    }
    ~Connection()
    {
        MagicSingleton<KeyExchangeManager>::GetInstance()->removeKey(from.fd);
        MagicSingleton<BufferCrol>::GetInstance()->DeleteBuffer(from.ip, from.port);
        if (IsOpen())
        {
            close(fds[0]);
        }
        close(fds[1]);
    }
    // Everything this node sent on the connection so far: what a write thread already
    // flushed to the socket (when the process runs them) and what is still queued.
    // Taken under the socket's write lock, so no frame is seen twice or missed.
    std::string Sent()
    {
        std::lock_guard<std::mutex> lock(GetFdMutex(fds[0]));
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char buf[4096];
        ssize_t n = 0;
        while ((n = recv(fds[1], buf, sizeof(buf), 0)) > 0)
        {
            _flushed.append(buf, static_cast<size_t>(n));
        }
        return _flushed + MagicSingleton<BufferCrol>::GetInstance()->GetWriteBufferQueue(
                              net_data::DataPackPortAndIp(from.port, from.ip));
    }
    // Our end is closed once the other end reads end-of-stream.
    // Frames sent before the close are kept for Sent().
    bool IsOpen()
    {
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char buf[4096];
        while (true)
        {
            const ssize_t n = recv(fds[1], buf, sizeof(buf), 0);
            if (n > 0)
            {
                _flushed.append(buf, static_cast<size_t>(n));
                continue;
            }
            return n != 0;
        }
    }
};

class NodeEnvTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        _oldDir = fs::current_path();
        _dir = fs::temp_directory_path() / ("zor_node_env_" + std::to_string(getpid()));
        fs::create_directories(_dir);
        fs::current_path(_dir);
        MagicSingleton<Config>::GetInstance();
        Account self;
        ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(self), 0);
        auto peerNode = MagicSingleton<PeerNode>::GetInstance();
        peerNode->SetSelfId(self.GetAddr());
        peerNode->SetSelfIdentity(self.GetPubStr());
        peerNode->SetSelfIpListen(inet_addr("198.51.100.1"));
        peerNode->SetSelfIpPublic(inet_addr("198.51.100.1"));
        peerNode->SetSelfPortListen(41516);
        peerNode->SetSelfPortPublic(41516);
        peerNode->SetSelfVer(kNodeVersion);
        net_callback::RegisterCalculateChainHeightCallback([](uint64_t& height) {
            height = 0;
            return true;
        });
    }
    static void TearDownTestSuite()
    {
        fs::current_path(_oldDir);
        std::error_code ec;
        fs::remove_all(_dir, ec);
    }

    static inline fs::path _oldDir;
    static inline fs::path _dir;
};

#endif
