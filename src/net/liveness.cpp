/*
 * Runs the heartbeat, the node-list exchange and the height and address notices between peers. The
 * timer calls DealHeart, which takes one credit from each peer and pings those that have some
 * left; an incoming ping or pong goes through RestoreCredit, which gives the credit back. The
 * handlers tie a message to a peer by its socket and then compare the address it claims with that
 * peer's. They work on copies of node records, while changes go through PeerNode calls by address,
 * because another thread may remove a record at any moment.
 */
#include "net/liveness.h"

#include <iostream>
#include <vector>

#include "common/global_data.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/ip_port.h"
#include "net/net_callback.h"
#include "net/net_global.h"
#include "net/peer_node.h"
#include "net/sign_check.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/ctimer.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace global
{
CTimer g_heartTimer("heart");
}  // namespace global

namespace net_com
{
// Walks a copy of the node list, so peers can be dropped from the map during the loop. The address
// is all it takes from each copy; the tick looks up the live record.
void DealHeart()
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    const Node selfNode = peerNode->GetSelfNode();
    for (const Node& snapshot : peerNode->GetNodelist(kNodeTypeAll, false))
    {
        // The own address is left out, so this node neither pings itself nor runs down its own
        // credit.
        if (snapshot.address == selfNode.address)
        {
            continue;
        }
        Node node;
        // The result picks one of three outcomes: above 0 the peer is pinged, at 0 it has just
        // been deleted, and a negative value matches neither branch, so nothing happens. For
        // example, a credit of 2 drops to 1 and brings a ping; without an answer the next pass
        // reaches 0 and the peer is gone.
        const int pulse = peerNode->HeartbeatTick(snapshot.address, node);
        if (pulse > 0)
        {
            DEBUGLOG("SendPingReq, ip:{} , port:{}, fd:{}", IpPort::IpSz(node.publicIp), node.publicPort, node.fd);
            // The ping uses the node filled in by the tick, since the snapshot's socket may be out
            // of date by now.
            SendPingReq(node);
        }
        else if (pulse == 0)
        {
            DEBUGLOG("DealHeart delete node: {}, ip:{} , port:{}, fd:{}", node.address, IpPort::IpSz(node.publicIp),
                     node.publicPort, node.fd);
        }
    }
}

void StartHeartbeat()
{
    global::g_heartTimer.AsyncLoop(kHeartbeatPeriodMs, DealHeart);
}

void StopHeartbeat()
{
    global::g_heartTimer.Cancel();
}

void SendPingReq(const Node& dest)
{
    PingReq ping;
    // The receiver compares this id with the address it holds for the socket and rejects the ping
    // with -2 when they differ, so it has to be the address this node is known by there.
    ping.set_id(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr());
    DEBUGLOG("dest addr:{}", dest.address);
    SendMessage(dest, ping, kCompress_True, kPriority_High_15);
}

void SendPongReq(const Node& dest)
{
    PongReq pong;
    pong.set_id(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr());
    DEBUGLOG("dest addr:{}", dest.address);
    SendMessage(dest, pong, kCompress_True, kPriority_High_15);
}

bool SendSyncNodeReq(const Node& dest, const std::string& msgId)
{
    DEBUGLOG("SendSyncNodeReq from.ip:{}", IpPort::IpSz(dest.publicIp));
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    if (peerNode->GetNodelistSize() == 0)
    {
        return false;
    }
    SyncNodeReq req;
    req.set_ids(peerNode->GetSelfNode().address);
    req.set_msg_id(msgId);
    // The answerer is registered before the request leaves, because the answer is handled on
    // another thread and could otherwise arrive while the wait does not yet expect this peer.
    if (!GlobalDataManager::GetGlobalDataManager().AddResNode(msgId, dest.address))
    {
        ERRORLOG("sync wait {} refused the answerer {}", msgId, dest.address);
        return false;
    }
    return SendMessage(dest, req, kCompress_True, kPriority_High_15);
}

void SendNodeHeightChanged()
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    NodeHeightChangedReq req;
    req.set_id(peerNode->GetSelfId());
    uint32_t height = 0;
    // An empty std::function throws when called, so it is tested first; with no callback
    // registered the height stays 0. After a failed read the height is set back to 0, as the
    // callback may already have written to it.
    if (net_callback::chainHeightCallback && net_callback::chainHeightCallback(height) < 0)
    {
        ERRORLOG("chain height unreadable, height 0 announced");
        height = 0;
    }
    req.set_height(height);

    Account account;
    std::string signature;
    // The signed text joins address and height with an underscore: address "A" at height 1200
    // signs the hash of "A_1200". Signing is tried only once the account has been loaded.
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0 ||
        !account.Sign(Getsha256hash(req.id() + "_" + std::to_string(height)), signature))
    {
        std::cout << "tx sign fail !" << std::endl;
        ERRORLOG("height notice not signed");
        signature.clear();
    }
    req.mutable_sign()->set_sign(signature);
    req.mutable_sign()->set_pub(account.GetPubStr());
    for (const Node& node : peerNode->GetNodelist(kNodeTypeAll, false))
    {
        SendMessage(node, req, kCompress_False, kPriority_High_15);
    }
}
}  // namespace net_com

namespace
{
// The common part of ping and pong: the sender's record by the socket, the id bound to
// it, and its credit restored in place (a copy written back could undo a heartbeat step
// or revive a peer deleted meanwhile). 0 with the record in `node`; -1 / -2 as the
// handlers answer.
int RestoreCredit(const std::string& id, const MsgData& from, bool ping, Node& node)
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    // The socket, not the id in the message, decides which peer this is; the id is merely checked
    // against the record afterwards.
    if (!peerNode->FindNodeByFd(from.fd, node))
    {
        if (ping)
        {
            ERRORLOG("Invalid message peerNode_id:{}, ip:{}, port:{}, fd{}", id, IpPort::IpSz(from.ip), from.port,
                     from.fd);
        }
        else
        {
            ERRORLOG("Invalid message peerNode_id:{}, node.address:{}, ip:{}", id, node.address, IpPort::IpSz(from.ip));
        }
        return -1;
    }
    if (id != node.address)
    {
        ERRORLOG("Invalid message peerNode_id:{}, node.address:{}, ip:{}", id, node.address, IpPort::IpSz(from.ip));
        return -2;
    }
    // A heartbeat pass may delete the peer between the lookup above and this call. The result is
    // then the same -1 as for an unknown socket, and a ping gets no pong.
    if (!peerNode->ResetHeart(node.address))
    {
        ERRORLOG("heartbeat answer of {} arrived after its record left the map", node.address);
        return -1;
    }
    return 0;
}
}  // namespace

int HandlePingReq(const std::shared_ptr<PingReq>& ping, const MsgData& from)
{
    Node node;
    if (const int ret = RestoreCredit(ping->id(), from, true, node); ret != 0)
    {
        return ret;
    }
    // The pong goes out only after the credit is restored, over the record found by socket. A pong
    // is not answered in turn, so the exchange ends here.
    net_com::SendPongReq(node);
    return 0;
}

int HandlePongReq(const std::shared_ptr<PongReq>& pong, const MsgData& from)
{
    Node node;
    if (const int ret = RestoreCredit(pong->id(), from, false, node); ret != 0)
    {
        return ret;
    }
    // The node was copied before the reset, so the log names the full-credit constant instead of
    // the copy's older value.
    DEBUGLOG("recv addr:{}, node.address:{}, ip:{}, pulse:{}", pong->id(), node.address, IpPort::IpSz(from.ip),
             Node::kFullPulse);
    return 0;
}

int HandleSyncNodeReq(const std::shared_ptr<SyncNodeReq>& req, const MsgData& from)
{
    const std::string ip = IpPort::IpSz(from.ip);
    if (IpPort::IsLan(ip))
    {
        ERRORLOG("{} is an intranet node", ip);
        return -1;
    }
    DEBUGLOG("HandleSyncNodeReq from.ip:{}", ip);
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    const std::vector<Node> nodelist = peerNode->GetNodelist(kNodeTypeAll, false);
    if (nodelist.empty())
    {
        DEBUGLOG("nodeList size is 0");
        return 0;
    }
    SyncNodeAck ack;
    ack.set_ids(peerNode->GetSelfId());
    ack.set_msg_id(req->msg_id());
    for (const Node& node : nodelist)
    {
        // Unconnected records are passed over before the limit is tested, so they use up no room:
        // of 5000 records with 1000 unconnected, all 4000 others are listed.
        if (node.fd < 0)
        {
            DEBUGLOG("node fd < 0");
            continue;
        }
        if (ack.nodes_size() >= kMaxSyncNodeEntries)
        {
            // A longer answer would be refused whole by every asker.
            ERRORLOG("sync answer lists the first {} connected peers only", kMaxSyncNodeEntries);
            break;
        }
        NodeInfo* info = ack.add_nodes();
        info->set_addr(node.address);
        info->set_listen_ip(node.listenIp);
        info->set_listen_port(node.listenPort);
        info->set_public_ip(node.publicIp);
        info->set_public_port(node.publicPort);
        info->set_identity(node.identity);
        info->set_height(node.height);
        info->set_version(node.version);
    }
    Account account;
    // The account is looked up by the very address the answer names, so the signature and public
    // key belong to that address.
    if (MagicSingleton<AccountManager>::GetInstance()->FindAccount(ack.ids(), account) != 0)
    {
        ERRORLOG("account {} doesn't exist", ack.ids());
        return -2;
    }
    std::string signature;
    // The digest covers the answer while its sign field is still unset. Whoever checks it must
    // serialize the message without that field, and anything added to the answer has to be set
    // before this line.
    if (!account.Sign(Getsha256hash(ack.SerializeAsString()), signature))
    {
        ERRORLOG("sync answer for {} not signed", ack.ids());
        return -3;
    }
    ack.mutable_sign()->set_sign(signature);
    ack.mutable_sign()->set_pub(account.GetPubStr());
    net_com::SendMessage(from, ack, net_com::kCompress_True, net_com::kEncrypt_True, net_com::kPriority_High_15);
    return 0;
}

int HandleSyncNodeAck(const std::shared_ptr<SyncNodeAck>& ack, const MsgData& from)
{
    const std::string ip = IpPort::IpSz(from.ip);
    if (IpPort::IsLan(ip))
    {
        ERRORLOG("{} is an intranet node", ip);
        return -1;
    }
    DEBUGLOG("HandleSyncNodeAck from.ip:{}", ip);
    // The id must belong to the connection because it becomes the answerer's name in the wait
    // below; otherwise one peer could answer in another's place.
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, ack->ids()))
    {
        return -2;
    }
    if (ack->nodes_size() > kMaxSyncNodeEntries)
    {
        ERRORLOG("sync answer of {} refused: {} entries, more than {}", ack->ids(), ack->nodes_size(),
                 kMaxSyncNodeEntries);
        return -3;
    }
    // The whole message is stored, signature included, so that the later agreement pass can still
    // verify it.
    GlobalDataManager::GetGlobalDataManager().AddWaitData(ack->msg_id(), ack->ids(), ack->SerializeAsString());
    return 0;
}

int HandleNodeHeightChangedReq(const std::shared_ptr<NodeHeightChangedReq>& req, const MsgData& from)
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Node node;
    if (!peerNode->FindNodeByFd(from.fd, node))
    {
        ERRORLOG("Invalid message, ip: {} ,port:{} , fd:{}", IpPort::IpSz(from.ip), from.port, from.fd);
        return -1;
    }
    if (req->id() != node.address)
    {
        ERRORLOG("Invalid message peerNode_id:{}, node.address:{}", req->id(), node.address);
        return -2;
    }
    // The height goes into the live record by address, since the node here is only a copy. A false
    // result means the record was removed after the lookup.
    if (!peerNode->SetHeight(node.address, req->height()))
    {
        ERRORLOG("height notice of {} arrived after its record left the map", node.address);
        return -1;
    }
    DEBUGLOG("success update {}  to height {}", node.address, req->height());
    return 0;
}

int HandleNodeAddrChangedReq(const std::shared_ptr<NodeAddrChangedReq>& req, const MsgData& from)
{
    DEBUGLOG("HandleNodeAddrChangedReq");
    const NodeSign& oldSign = req->oldsign();
    const NodeSign& newSign = req->newsign();
    // The address derived from the old key must be that of the peer on this socket, so a peer can
    // re-key only its own record.
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, GenerateAddr(oldSign.pub())))
    {
        return -1;
    }
    // Both keys sign the same digest, that of the new address: the old key thereby approves the
    // move and the new key proves that its holder takes part.
    const std::string digest = Getsha256hash(GenerateAddr(newSign.pub()));
    const int oldRet = VerifyDigestSign(oldSign.pub(), digest, oldSign.sign());
    if (oldRet != 0)
    {
        // The two failure kinds of the check are kept apart for each key: -1 from VerifyDigestSign
        // becomes -2 here and -4 for the new key, any other failure -3 and -5.
        return oldRet == -1 ? -2 : -3;
    }
    const int newRet = VerifyDigestSign(newSign.pub(), digest, newSign.sign());
    if (newRet != 0)
    {
        return newRet == -1 ? -4 : -5;
    }
    return MagicSingleton<PeerNode>::GetInstance()->UpdateAddress(oldSign.pub(), newSign.pub());
}
