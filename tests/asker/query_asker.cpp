// Test-only program (not part of the node): a peer that asks one question.
//
//   zor_query_asker TARGET TYPE JSON [SECONDS]
//
// Run in a lab node's namespaces and working directory (config.json with the seed in
// "server", ./cert with a development account), it brings up the node's own network
// layer (transport, key exchange, registration), waits until the node TARGET (an
// address) is registered, sends it one message of the schema named TYPE built from the
// protobuf JSON text JSON (a field left out keeps its default: no "version" sends an
// empty version), and waits up to SECONDS (default 30) for the answer. It prints
//   ANSWER <type> <the answer in protobuf JSON, every field shown>
// after a line "ANSWERS <n>" (the answers counted up to 2 s after the first), and ends
// with status 0, or prints "NO ANSWER" (status 1) or the failed step (2). It
// ends with _exit, so that no singleton is torn down under the running network threads.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "common/task_pool.h"
#include "main/main.h"
#include "net/api.h"
#include "net/handle_event.h"
#include "net/key_exchange_manager.h"
#include "net/liveness.h"
#include "net/net_callback.h"
#include "net/pack.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/magic_singleton.h"

#include "interface.pb.h"
#include "sdk.pb.h"
#include "sync_block.pb.h"

namespace
{
constexpr int kRegisterWaitSeconds = 60;
constexpr int kDefaultAnswerSeconds = 30;

std::mutex g_mutex;
std::condition_variable g_answered;
std::string g_answer;
int g_answers = 0;
// After the first answer, the time given to a second one (which would be a fault).
constexpr int kSecondAnswerWaitMs = 2000;

[[noreturn]] void End(const std::string& line, int status)
{
    std::cout << line << std::endl;
    std::cout.flush();
    _exit(status);
}

template <typename Ack>
int OnAnswer(const std::shared_ptr<Ack>& ack, const MsgData&)
{
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(*ack, &text, options).ok())
    {
        text = "null";
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_answers;
    if (g_answer.empty())
    {
        g_answer = Ack::descriptor()->name() + " " + text;
        g_answered.notify_all();
    }
    return 0;
}

// The answers this peer can read: every query answer of the chain layer.
template <typename... Acks>
void ListenFor()
{
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    (dispatcher->CaRegisterCallback<Acks>(OnAnswer<Acks>), ...);
}

bool WaitFor(const std::function<bool()>& pred, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        if (pred())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pred();
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
    {
        std::cerr << "usage: " << argv[0] << " TARGET TYPE JSON [SECONDS]" << std::endl;
        return 2;
    }
    const std::string target = argv[1];
    const std::string type = argv[2];
    const std::string body = argv[3];
    const int seconds = argc == 5 ? std::atoi(argv[4]) : kDefaultAnswerSeconds;

    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (descriptor == nullptr)
    {
        End("unknown message type " + type, 2);
    }
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    if (!google::protobuf::util::JsonStringToMessage(body, request.get()).ok())
    {
        End("request is no " + type + " in protobuf JSON", 2);
    }

    if (!Init())
    {
        End("init failed", 2);
    }
    net_callback::RegisterChainHeightCallback([](uint32_t& height) {
        height = 0;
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
    ListenFor<GetBlockAck, GetBalanceAck, GetNodeInfoAck, GetHeightAck, GetStakeListAck, GetInvestListAck,
              GetAllInvestAddressAck, GetAllStakeNodeListAck, GetRestInvestAmountAck, GetBonusListAck,
              GetSignCountListAck, GetUtxoAck, ConfirmTransactionAck, GetSDKAck, GetLogAck, GetRpcBlockAck,
              GetRpcSySInfoAck, GetRpcPubAck, GetRpcBlockInfoAck>();
    if (!net_com::InitializeNetwork())
    {
        End("network failed", 2);
    }

    auto peers = MagicSingleton<PeerNode>::GetInstance();
    Node node;
    if (!WaitFor([&] { return peers->FindNode(target, node) && node.fd > 0; }, kRegisterWaitSeconds))
    {
        End("target not registered", 2);
    }
    auto key = MagicSingleton<KeyExchangeManager>::GetInstance()->getKey(node.fd);
    CommonMsg envelope;
    NetPack pack;
    if (!key ||
        !Pack::InitEncryptedCommonMsg(envelope, type, request->SerializeAsString(), *key, net_com::kEncrypt_True))
    {
        End("no connection key for the target", 2);
    }
    Pack::PackCommonMsg(envelope, static_cast<signed char>(net_com::kPriority_Low_0), pack);
    if (net_com::SendOneMessage(node, pack) <= 0)
    {
        End("request not sent", 2);
    }

    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_answered.wait_for(lock, std::chrono::seconds(seconds), [] { return !g_answer.empty(); }))
    {
        End("NO ANSWER", 1);
    }
    const std::string answer = g_answer;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSecondAnswerWaitMs));
    lock.lock();
    std::cout << "ANSWERS " << g_answers << std::endl;
    End("ANSWER " + answer, 0);
}
