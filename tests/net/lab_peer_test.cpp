// A scripted peer for the lab scenarios, skipped unless ZOR_LAB_PEER_TARGET is set.
// Run in a lab node's namespaces and working directory (config.json, ./cert), it
// brings up the node's network layer with the real handlers, registers with its seeds
// and then, towards the peer ZOR_LAB_PEER_TARGET (an address), runs the actions named
// in ZOR_LAB_PEER_ACTIONS (comma-separated, in this order; default "echo,height"):
//   - echo: sends an EchoReq and reports the answer ("LAB echo answered by <addr>");
//   - height: announces the height 1234 with the node's own height notice ("LAB height
//     sent");
//   - seek: asks for the blocks of the latest transaction of the contract
//     ZOR_LAB_PEER_CONTRACT, named in kMaxContractPreHashPairs pairs of the one
//     request, and reports the answer's serialised size, its pairs, the distinct
//     contracts they name and the blocks carried ("LAB seek answer of <n> bytes: <p>
//     pairs, <c> contracts, <b> blocks carried"; "LAB seek not answered");
//   - claim: sends TaskPool::kTxThreads contract transaction messages, each claiming
//     the height kClaimedHeight ("LAB claims sent <n>"); the node answers none.
// With ZOR_LAB_PEER_FORGED set, it answers SyncNodeReq with a list signed by a key
// that is not its own, naming that made-up address ("LAB forged sync answer to
// <addr>"); otherwise it answers as a node does.
// It ends after ZOR_LAB_PEER_SECONDS seconds ("LAB done") with _exit, so that no
// singleton is torn down under the running network threads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/contract_prehash.h"
#include "common/global.h"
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
#include "utils/time_util.h"

#include "block.pb.h"
#include "ca_protomsg.pb.h"

namespace
{
// The height a claim names: the largest signed 32-bit value, far above any real top.
constexpr uint64_t kClaimedHeight = 2147483647;
// How long the seek waits for its answer.
constexpr int kSeekAnswerSeconds = 20;
constexpr int kRegisterSeconds = 60;
constexpr int kEchoSeconds = 20;

std::atomic<uint32_t> g_height{0};
std::string g_forged;
// The msg_id of our seek, which its answer carries back.
constexpr const char* kSeekMsgId = "labseek";

std::atomic<bool> g_seekAnswered{false};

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

// The answer to our seek: reports its size and what it names, once.
int SeekAnswered(const std::shared_ptr<newSeekContractPreHashAck>& ack, const MsgData&)
{
    if (ack->msg_id() != kSeekMsgId || g_seekAnswered.exchange(true))
    {
        return 0;
    }
    std::set<std::string> contracts;
    int carried = 0;
    for (const auto& pair : ack->seekcontractblock())
    {
        contracts.insert(pair.contractaddr());
        carried += pair.blockraw().empty() ? 0 : 1;
    }
    std::ostringstream line;
    line << "seek answer of " << ack->ByteSizeLong() << " bytes: " << ack->seekcontractblock_size() << " pairs, "
         << contracts.size() << " contracts, " << carried << " blocks carried";
    Say(line.str());
    return 0;
}

std::vector<std::string> Actions()
{
    const char* text = std::getenv("ZOR_LAB_PEER_ACTIONS");
    std::vector<std::string> out;
    std::istringstream in(text ? text : "echo,height");
    for (std::string word; std::getline(in, word, ',');)
    {
        out.push_back(word);
    }
    return out;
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
void Echo(const std::string& target)
{
    EchoReq echo;
    echo.set_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    echo.set_message("labecho");
    net_com::SendMessage(target, echo, net_com::kCompress_True, net_com::kEncrypt_True, net_com::kPriority_Low_0);
    auto echoes = MagicSingleton<echoTest>::GetInstance();
    if (WaitFor([&] { return !echoes->Addresses("labecho").empty(); }, kEchoSeconds))
    {
        Say("echo answered by " + echoes->Addresses("labecho").front());
    }
    else
    {
        Say("echo not answered");
    }
}

void Height()
{
    g_height = 1234;
    net_com::SendNodeHeightChanged();
    Say("height sent");
}

// One request naming the same contract in every pair it may carry, with a root hash
// that is no transaction, so that every pair asks for the contract's block.
void Seek(const std::string& target)
{
    const char* contract = std::getenv("ZOR_LAB_PEER_CONTRACT");
    newSeekContractPreHashReq req;
    req.set_version(kNodeVersion);
    req.set_msg_id(kSeekMsgId);
    req.set_self_node_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    for (size_t i = 0; i < kMaxContractPreHashPairs; ++i)
    {
        auto* pair = req.add_seekroothash();
        pair->set_contractaddr(contract ? contract : "");
        pair->set_roothash("");
    }
    net_com::SendMessage(target, req, net_com::kCompress_True, net_com::kEncrypt_True, net_com::kPriority_Low_0);
    Say("seek sent: " + std::to_string(req.seekroothash_size()) + " pairs, " + std::to_string(req.ByteSizeLong()) +
        " bytes");
    if (!WaitFor([] { return g_seekAnswered.load(); }, kSeekAnswerSeconds))
    {
        Say("seek not answered");
    }
}

// Contract transaction messages whose claimed build height would make a node that
// believed it walk its store down from there; as many as the node's transaction pool
// has threads.
void Claim(const std::string& target)
{
    CTransaction tx;
    tx.set_time(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
    tx.set_identity(target);
    ContractTxMsgReq msg;
    msg.set_version(kNodeVersion);
    auto* info = msg.mutable_txmsgreq()->mutable_txmsginfo();
    info->set_tx(tx.SerializeAsString());
    info->set_nodeheight(kClaimedHeight);
    size_t sent = 0;
    for (size_t i = 0; i < TaskPool::kTxThreads; ++i)
    {
        sent += net_com::SendMessage(target, msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                     net_com::kPriority_Low_0)
                    ? 1
                    : 0;
    }
    Say("claims sent " + std::to_string(sent) + " of height " + std::to_string(kClaimedHeight));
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
    if (forged != nullptr)
    {
        dispatcher->NetRegisterCallback<SyncNodeReq>(ForgedSyncNodeReq);
    }
    else
    {
        dispatcher->NetRegisterCallback<SyncNodeReq>(HandleSyncNodeReq);
    }
    dispatcher->NetRegisterCallback<SyncNodeAck>(HandleSyncNodeAck);
    dispatcher->NetRegisterCallback<NodeHeightChangedReq>(HandleNodeHeightChangedReq);
    dispatcher->BlockRegisterCallback<newSeekContractPreHashAck>(SeekAnswered);
    ASSERT_TRUE(net_com::InitializeNetwork());
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Say("up as " + peerNode->GetSelfId());

    Node node;
    if (!WaitFor([&] { return peerNode->FindNode(target, node) && node.fd > 0; }, kRegisterSeconds))
    {
        Say("target not registered");
        _exit(1);
    }
    Say("registered with " + std::string(target));

    for (const auto& action : Actions())
    {
        if (action == "echo")
        {
            Echo(target);
        }
        else if (action == "height")
        {
            Height();
        }
        else if (action == "seek")
        {
            Seek(target);
        }
        else if (action == "claim")
        {
            Claim(target);
        }
        else
        {
            Say("unknown action " + action);
            _exit(1);
        }
    }

    const auto end = started + std::chrono::seconds(lifetime);
    while (std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Say("done");
    std::cout.flush();
    _exit(0);
}
