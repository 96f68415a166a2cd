// A scripted peer for the lab scenarios, skipped unless ZOR_LAB_PEER_TARGET is set.
// Run in a lab node's namespaces and working directory (config.json, ./cert), it
// brings up the node's network layer with the real handlers, registers with its seeds
// and then, towards the peer ZOR_LAB_PEER_TARGET (an address):
//   - sends an EchoReq and reports the answer ("LAB echo answered by <addr>");
//   - announces the height 1234 with the node's own height notice ("LAB height sent");
//   - answers SyncNodeReq with a list signed by a key that is not its own, naming the
//     made-up address of ZOR_LAB_PEER_FORGED ("LAB forged sync answer to <addr>").
// It ends after ZOR_LAB_PEER_SECONDS seconds ("LAB done") with _exit, so that no
// singleton is torn down under the running network threads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/task_pool.h"
#include "main/main.h"
#include "net/api.h"
#include "net/handle_event.h"
#include "net/liveness.h"
#include "net/net_callback.h"
#include "net/net_services.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace
{
std::atomic<uint32_t> g_height{0};
std::string g_forged;

void Say(const std::string& line)
{
    std::cout << "LAB " << line << std::endl;
}

// Answers like HandleSyncNodeReq, but signed by a fresh key that is not this node's.
int ForgedSyncNodeReq(const std::shared_ptr<SyncNodeReq>& req, const MsgData& from)
{
    SyncNodeAck ack;
    ack.set_ids(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    ack.set_msg_id(req->msg_id());
    ack.add_nodes()->set_addr(g_forged);
    Account impostor(true);
    std::string signature;
    impostor.Sign(Getsha256hash(ack.SerializeAsString()), signature);
    ack.mutable_sign()->set_sign(signature);
    ack.mutable_sign()->set_pub(impostor.GetPubStr());
    net_com::SendMessage(from, ack, net_com::kCompress_True, net_com::kEncrypt_True, net_com::kPriority_High_15);
    Say("forged sync answer to " + req->ids() + " signed by " + impostor.GetAddr());
    return 0;
}

bool WaitFor(const std::function<bool()>& pred, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pred();
}
}  // namespace

TEST(LabPeer, Run)
{
    const char* target = std::getenv("ZOR_LAB_PEER_TARGET");
    if (target == nullptr)
    {
        GTEST_SKIP() << "only in the lab";
    }
    const char* forged = std::getenv("ZOR_LAB_PEER_FORGED");
    const char* seconds = std::getenv("ZOR_LAB_PEER_SECONDS");
    g_forged = forged ? forged : "";
    const int lifetime = seconds ? std::atoi(seconds) : 60;
    const auto started = std::chrono::steady_clock::now();

    ASSERT_TRUE(Init());
    net_callback::RegisterChainHeightCallback([](uint32_t& height) {
        height = g_height.load();
        return 0;
    });
    MagicSingleton<TaskPool>::GetInstance()->TaskPoolInit();
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    dispatcher->NetRegisterCallback<RegisterNodeReq>(HandleRegisterNodeReq);
    dispatcher->NetRegisterCallback<RegisterNodeAck>(HandleRegisterNodeAck);
    dispatcher->NetRegisterCallback<KeyExchangeRequest>(HandleKeyExchangeReq);
    dispatcher->NetRegisterCallback<KeyExchangeResponse>(HandleKeyExchangeAck);
    dispatcher->NetRegisterCallback<PingReq>(HandlePingReq);
    dispatcher->NetRegisterCallback<PongReq>(HandlePongReq);
    dispatcher->NetRegisterCallback<EchoReq>(HandleEchoReq);
    dispatcher->NetRegisterCallback<EchoAck>(HandleEchoAck);
    dispatcher->NetRegisterCallback<SyncNodeReq>(ForgedSyncNodeReq);
    dispatcher->NetRegisterCallback<SyncNodeAck>(HandleSyncNodeAck);
    dispatcher->NetRegisterCallback<NodeHeightChangedReq>(HandleNodeHeightChangedReq);
    ASSERT_TRUE(net_com::InitializeNetwork());
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Say("up as " + peerNode->GetSelfId());

    Node node;
    if (!WaitFor([&] { return peerNode->FindNode(target, node) && node.fd > 0; }, 60))
    {
        Say("target not registered");
        _exit(1);
    }
    Say("registered with " + std::string(target));

    EchoReq echo;
    echo.set_id(peerNode->GetSelfId());
    echo.set_message("labecho");
    net_com::SendMessage(std::string(target), echo, net_com::kCompress_True, net_com::kEncrypt_True,
                         net_com::kPriority_Low_0);
    auto echoes = MagicSingleton<echoTest>::GetInstance();
    if (WaitFor([&] { return !echoes->Addresses("labecho").empty(); }, 20))
    {
        Say("echo answered by " + echoes->Addresses("labecho").front());
    }
    else
    {
        Say("echo not answered");
    }

    g_height = 1234;
    net_com::SendNodeHeightChanged();
    Say("height sent");

    const auto end = started + std::chrono::seconds(lifetime);
    while (std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Say("done");
    std::cout.flush();
    _exit(0);
}
