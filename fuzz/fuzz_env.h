// What the harnesses share: a private working directory (removed when the process
// ends normally), the chain store with the built-in genesis block, the node's own
// record, a keyed connection over a socket pair, and the wait for the task pools.
// Everything is set up once per process, on the fuzzing thread.
#ifndef ZOR_FUZZ_FUZZ_ENV_H
#define ZOR_FUZZ_FUZZ_ENV_H

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <algorithm>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "api/http_api.h"
#include "api/http_server.h"
#include "ca/ca.h"
#include "ca/interface.h"
#include "common/config.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "db/db_init.h"
#include "main/main.h"
#include "net/buffer_crol.h"
#include "net/ecdh_key.h"
#include "net/key_exchange_manager.h"
#include "net/msg_data.h"
#include "net/msg_queue.h"
#include "net/net_callback.h"
#include "net/net_data.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

namespace fuzz_env
{
namespace fs = std::filesystem;

// A harness's own violated expectation: a crash that libFuzzer reports and keeps.
#define FUZZ_EXPECT(cond)                                                              \
    do                                                                                 \
    {                                                                                  \
        if (!(cond))                                                                   \
        {                                                                              \
            std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

inline fs::path& Dir()
{
    static fs::path dir;
    return dir;
}

inline void RemoveWorkDir()
{
    std::error_code ec;
    fs::remove_all(Dir(), ec);
}

// Makes a fresh temporary directory the working directory (config.json, the key
// directory and the store land there).
inline void EnterWorkDir()
{
    if (!Dir().empty())
    {
        return;
    }
    Dir() = fs::temp_directory_path() / ("zor_fuzz_" + std::to_string(::getpid()));
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    fs::current_path(Dir());
    std::atexit(RemoveWorkDir);
}

// The store at ./data.db with the built-in genesis block.
inline void OpenStore()
{
    EnterWorkDir();
    static const bool opened = [] {
        if (InitRocksDb() != 0)
        {
            return false;
        }
        // Registered after the store's own statics, so the store closes before they
        // are destroyed (and before the directory goes).
        std::atexit(DBDestory);
        return true;
    }();
    FUZZ_EXPECT(opened);
}

// Configuration, default account and the own record, as start-up leaves them.
inline void SelfNode()
{
    EnterWorkDir();
    static const bool done = [] {
        MagicSingleton<Config>::GetInstance();
        Account self;
        if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(self) != 0)
        {
            return false;
        }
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
        return true;
    }();
    FUZZ_EXPECT(done);
}

// The fixed connection key of the fuzzed peer: both halves known to the harness, so
// it can build envelopes that pass the token and decryption checks.
inline EcdhKey PeerKey()
{
    EcdhKey key;
    for (size_t i = 0; i < kEcPublicKeySize; ++i)
    {
        key.peerKey.ec_public_key[i] = static_cast<unsigned char>(i * 7 + 1);
        key.ownKey.ec_public_key[i] = static_cast<unsigned char>(i * 5 + 3);
    }
    for (size_t i = 0; i < kAesKeySize; ++i)
    {
        key.peerKey.aes_key[i] = static_cast<unsigned char>(i * 13 + 11);
    }
    return key;
}

// A connection from a public address, registered as the listener registers an
// accepted one and keyed with PeerKey. Handlers may close it (a refused
// registration does): Ensure() then makes a new one.
class Connection
{
public:
    static constexpr const char* kPeerIp = "203.0.113.9";
    static constexpr uint16_t kPeerPort = 41517;

    MsgData Ensure()
    {
        auto buffers = MagicSingleton<BufferCrol>::GetInstance();
        const uint32_t ip = inet_addr(kPeerIp);
        if (_fds[0] < 0 || !buffers->IsExists(ip, kPeerPort))
        {
            // The old socket was closed by the node; only our end is left.
            if (_fds[1] >= 0)
            {
                ::close(_fds[1]);
            }
            FUZZ_EXPECT(::socketpair(AF_UNIX, SOCK_STREAM, 0, _fds) == 0);
            buffers->AddBuffer(ip, kPeerPort, _fds[0]);
        }
        // A handled key exchange replaces the key; every input starts with ours.
        MagicSingleton<KeyExchangeManager>::GetInstance()->addKey(_fds[0], PeerKey());
        // What the node answered is dropped: nothing writes it to the socket.
        buffers->PopNWriteBufferQueue(net_data::DataPackPortAndIp(kPeerPort, ip), INT32_MAX);
        MsgData from;
        from.type = E_WORK;
        from.fd = _fds[0];
        from.ip = ip;
        from.port = kPeerPort;
        return from;
    }

private:
    int _fds[2] = {-1, -1};
};

// The task pools with the write queue drained by a thread of our own (no write
// thread runs, so queued answers would otherwise fill it).
inline void StartPools()
{
    static const bool started = [] {
        MagicSingleton<TaskPool>::GetInstance()->TaskPoolInit();
        std::thread([] {
            MsgData dropped;
            while (true)
            {
                global::g_queueWrite.TryWaitTop(dropped);
            }
        }).detach();
        return true;
    }();
    (void)started;
}

// Returns once no pool has a queued or running job, so each input's handlers have
// run before the next input comes.
inline void WaitPoolsIdle()
{
    auto pool = MagicSingleton<TaskPool>::GetInstance();
    while (pool->CaActive() + pool->CaPending() + pool->NetActive() + pool->NetPending() +
               pool->BroadcastActive() + pool->BroadcastPending() + pool->TxActive() + pool->TxPending() +
               pool->SyncBlockActive() + pool->SyncBlockPending() + pool->SaveBlockActive() +
               pool->SaveBlockPending() + pool->BlockActive() + pool->BlockPending() + pool->WorkActive() +
               pool->WorkPending() !=
           0)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Every message type of the node's schema files (the wire names a peer may send).
inline const std::vector<std::string>& SchemaTypeNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        const auto* pool = google::protobuf::DescriptorPool::generated_pool();
        for (const char* file : {"block.proto", "ca_protomsg.proto", "common.proto", "interface.proto",
                                 "key_exchange.proto", "net.proto", "sdk.proto", "sign.proto", "sync_block.proto",
                                 "transaction.proto"})
        {
            const auto* fd = pool->FindFileByName(file);
            FUZZ_EXPECT(fd != nullptr);
            for (int i = 0; i < fd->message_type_count(); ++i)
            {
                out.push_back(fd->message_type(i)->full_name());
            }
        }
        return out;
    }();
    return names;
}

// Registers the node's message handlers as start-up does (the network-level ones, the
// chain interface, the chain-height callbacks) and answers every registered type name,
// sorted, each once. Needs no store; the handlers do.
inline const std::vector<std::string>& RegisteredTypeNames()
{
    static const std::vector<std::string> types = [] {
        RegisterNetCallbacks();
        RegisterInterface();
        RegisterCallback();
        std::vector<std::string> all;
        auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
        for (const char* map : {"ca", "net", "broadcast", "tx", "syncBlock", "saveBlock", "block"})
        {
            for (const auto& type : dispatcher->RegisteredTypes(map))
            {
                all.push_back(type);
            }
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }();
    return types;
}

// Registers the HTTP API's routes as start-up does (without starting the server) and
// answers them in path order.
inline const std::vector<std::pair<std::string, HttpServer::Handler>>& HttpRoutes()
{
    static const std::vector<std::pair<std::string, HttpServer::Handler>> routes = [] {
        RegisterCallback();
        _CaRegisterHttpCallbacks();
        HttpServer::RegisterAllCallback();
        return std::vector<std::pair<std::string, HttpServer::Handler>>(HttpServer::Routes().begin(),
                                                                        HttpServer::Routes().end());
    }();
    return routes;
}
}  // namespace fuzz_env

#endif
