#include "net/handle_event.h"

#include <mutex>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/global_data.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/ip_port.h"
#include "net/key_exchange.h"
#include "net/key_exchange_manager.h"
#include "net/liveness.h"
#include "net/peer_node.h"
#include "net/sign_check.h"
#include "net/buffer_crol.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/hex_code.h"
#include "utils/util.h"

namespace
{
std::mutex g_registerNodeMutex;

std::string PeerId(uint32_t ip, uint32_t port)
{
    return std::to_string(ip) + ":" + std::to_string(port);
}

// A peer record from a received NodeInfo, reached on the one configured server port.
Node NodeFromInfo(const NodeInfo& info, uint32_t fromIp, uint32_t fromPort)
{
    Node node;
    node.address = info.addr();
    node.identity = info.identity();
    node.name = info.name();
    node.logo = info.logo();
    node.pub = info.pub();
    node.sign = info.sign();
    node.height = info.height();
    node.version = info.version();
    node.listenIp = MagicSingleton<PeerNode>::GetInstance()->GetSelfNode().listenIp;
    node.listenPort = MagicSingleton<Config>::GetInstance()->GetServerPort();
    node.publicIp = fromIp;
    node.publicPort = fromPort;
    return node;
}

// Does `sign` verify, under the key in `identity`, over the hash text of `address`?
// 0, -1 no key can be made from identity, -2 the signature does not verify.
int VerifyIdentitySign(const std::string& identity, const std::string& address, const std::string& sign)
{
    return VerifyDigestSign(identity, Getsha256hash(address), sign);
}

// The node map as it stands after an admission, one record per line.
void LogNodeMap()
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    INFOLOG("node map:{}", peerNode->NodelistInfo(peerNode->GetNodelist()));
}

int CheckAndAnswerRegisterNode(const std::shared_ptr<RegisterNodeReq>& req, const MsgData& from, Node& asker)
{
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    const NodeInfo& info = req->mynode();
    asker = NodeFromInfo(info, from.ip, from.port);
    asker.fd = from.fd;

    Node selfNode = peerNode->GetSelfNode();
    const std::vector<Node> nodelist = peerNode->GetNodelist(kNodeTypeAll, false);

    for (const auto& node : nodelist)
    {
        // One node per IP address; the record that already holds this very
        // connection is the asker registering again.
        if (node.publicIp == from.ip && node.fd != from.fd)
        {
            ERRORLOG("{} is already held by node {}", IpPort::IpSz(from.ip), node.address);
            return -1;
        }
    }
    if (IpPort::IsLan(IpPort::IpSz(from.ip)))
    {
        ERRORLOG("{} is an intranet node", IpPort::IpSz(from.ip));
        return -2;
    }
    if (Util::IsVersionCompatible(info.version()) != 0)
    {
        ERRORLOG("Incompatible version!");
        return -3;
    }
    if (info.addr() == MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr())
    {
        ERRORLOG("a node may not register itself: {}", info.addr());
        return -4;
    }
    if (!isValidAddress(info.addr()))
    {
        ERRORLOG("address invalid !!");
        return -5;
    }
    DEBUGLOG("nodeInfo pub strhex is {}", Str2Hex(info.identity()));
    const std::string derived = GenerateAddr(info.identity());
    if (derived != info.addr())
    {
        ERRORLOG("Addr is {}", derived);
        ERRORLOG("node_addr is {}", info.addr());
        ERRORLOG("address error !!");
        return -6;
    }
    if (info.identity().empty())
    {
        ERRORLOG("public key is empty");
        return -7;
    }
    const int verified = VerifyIdentitySign(info.identity(), derived, info.sign());
    if (verified == -1)
    {
        return -8;
    }
    if (verified != 0)
    {
        return -9;
    }

    Node found;
    asker.connKind = kConnKindIncoming;
    if (peerNode->FindNode(asker.address, found))
    {
        if (found.connKind != 0)
        {
            asker.connKind = found.connKind;
        }
        if (found.fd != from.fd && found.fd > 0 && found.pulse > 0)
        {
            // Identity proofs are static signatures any peer can replay: while the
            // known connection is alive, a newcomer naming its address is an impostor
            // or a stale duplicate, never its replacement.
            ERRORLOG("{} is held by a live connection fd:{}, newcomer from {} refused", asker.address, found.fd,
                     IpPort::IpSz(from.ip));
            return -13;
        }
        if (found.fd != from.fd)
        {
            // A known address whose old connection is gone, on a new connection from
            // a new IP: the new connection replaces the old one.
            auto buffer = MagicSingleton<BufferCrol>::GetInstance()->GetSocketBuf(
                found.publicIp, static_cast<uint16_t>(found.publicPort));
            if (buffer)
            {
                found.fd = buffer->fd;
                DEBUGLOG("HandleRegisterNodeReq Update from.ip:{} from.port:{} from.fd:{}", IpPort::IpSz(from.ip),
                         from.port, from.fd);
            }
            if (!peerNode->Update(asker))
            {
                ERRORLOG("record of {} not replaced", asker.address);
                return -14;
            }
            DEBUGLOG("HandleRegisterNodeReq DisconnectNode from.ip:{} from.port:{} from.fd:{}", IpPort::IpSz(from.ip),
                     from.port, from.fd);
            peerNode->DisconnectNode(found);
        }
    }
    else
    {
        DEBUGLOG("HandleRegisterNodeReq from.ip:{} from.port:{} from.fd:{}", IpPort::IpSz(from.ip), from.port,
                 from.fd);
        if (!peerNode->Add(asker))
        {
            // The answer goes out by the asker's record: without it the asker would
            // only wait out its time-out.
            ERRORLOG("node {} not admitted", asker.address);
            return -14;
        }
    }
    LogNodeMap();

    selfNode.publicIp = from.ip;
    selfNode.publicPort = from.port;
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
    {
        ERRORLOG("The default account does not exist");
        return -10;
    }
    if (account.GetAddr() != selfNode.address)
    {
        ERRORLOG("The account address is incorrect : {} , : {}", account.GetAddr(), selfNode.address);
        return -11;
    }
    std::string signature;
    if (!account.Sign(Getsha256hash(account.GetAddr()), signature))
    {
        ERRORLOG("sign fail , address : {}", account.GetAddr());
        return -12;
    }

    RegisterNodeAck ack;
    ack.set_msg_id(req->msg_id());
    auto appendEntry = [&ack](const Node& node) -> NodeInfo* {
        NodeInfo* entry = ack.add_nodes();
        entry->set_addr(node.address);
        entry->set_name(node.name);
        entry->set_logo(node.logo);
        entry->set_listen_ip(node.listenIp);
        entry->set_listen_port(node.listenPort);
        entry->set_public_ip(node.publicIp);
        entry->set_public_port(node.publicPort);
        entry->set_identity(node.identity);
        entry->set_sign(node.sign);
        entry->set_height(node.height);
        entry->set_version(node.version);
        return entry;
    };
    NodeInfo* own = appendEntry(selfNode);
    own->set_identity(account.GetPubStr());
    own->set_sign(signature);

    if (req->is_get_nodelist())
    {
        for (const auto& node : peerNode->GetNodelist(kNodeTypeAll, false))
        {
            if (node.fd < 0)
            {
                ERRORLOG("node  addr is same of self node  addr");
                continue;
            }
            // A longer list would be refused whole by the asker.
            if (ack.nodes_size() >= kMaxSyncNodeEntries)
            {
                ERRORLOG("register answer lists the first {} nodes only", kMaxSyncNodeEntries);
                break;
            }
            appendEntry(node);
        }
    }

    if (!net_com::SendMessage(info.addr(), ack, net_com::kCompress_True, net_com::kEncrypt_False,
                              net_com::kPriority_High_15))
    {
        ERRORLOG("RegisterNodeAck to {} not queued", info.addr());
        return -15;
    }
    return 0;
}
}  // namespace

int HandleRegisterNodeReq(const std::shared_ptr<RegisterNodeReq>& req, const MsgData& from)
{
    std::lock_guard<std::mutex> lock(g_registerNodeMutex);
    INFOLOG("HandleRegisterNodeReq");
    DEBUGLOG("HandleRegisterNodeReq from.ip:{} from.port:{} from.fd:{}", IpPort::IpSz(from.ip), from.port, from.fd);

    Node asker;
    const int ret = CheckAndAnswerRegisterNode(req, from, asker);
    if (ret != 0)
    {
        ERRORLOG("register node failed and disconnect.from.ip:{} from.port:{} from.fd:{},  ret:{}",
                 IpPort::IpSz(from.ip), from.port, from.fd, ret);
        Node connection;
        connection.fd = from.fd;
        connection.publicIp = from.ip;
        connection.publicPort = from.port;
        MagicSingleton<PeerNode>::GetInstance()->DisconnectNode(connection);
    }
    return ret;
}

int HandleRegisterNodeAck(const std::shared_ptr<RegisterNodeAck>& ack, const MsgData& from)
{
    if (IpPort::IsLan(IpPort::IpSz(from.ip)))
    {
        ERRORLOG("{} is an intranet node", IpPort::IpSz(from.ip));
        return -1;
    }
    if (ack->nodes_size() > kMaxSyncNodeEntries)
    {
        ERRORLOG("register answer from {} lists {} nodes, more than {}", IpPort::IpSz(from.ip), ack->nodes_size(),
                 kMaxSyncNodeEntries);
        return -2;
    }
    DEBUGLOG("from.ip:{}, from port:{} from fd:{}", IpPort::IpSz(from.ip), from.port, from.fd);
    ack->set_from_ip(from.ip);
    ack->set_from_port(from.port);
    ack->set_fd(static_cast<uint32_t>(from.fd));
    std::string answer;
    ack->SerializeToString(&answer);
    GlobalDataManager::GetGlobalDataManager().AddWaitData(ack->msg_id(), PeerId(from.ip, from.port), answer);
    return 0;
}

namespace
{
// Two nodes that register with each other at the same moment each admit the other on
// the connection the other opened, so each sends on a socket whose far end the other
// does not know, and every message of the pair is refused as coming from an unknown
// peer. When this node's own answer arrives for a node it already holds on another
// socket, both ends settle on the connection opened by the node with the smaller
// address: the smaller takes its own connection here, the larger keeps the one it
// accepted, which is the same connection. The other one stays open and unused.
void SettleCrossedConnection(Node known, const std::string& selfId, uint32_t fromIp, uint32_t fromPort)
{
    if (!(selfId < known.address))
    {
        return;
    }
    auto buffer = MagicSingleton<BufferCrol>::GetInstance()->GetSocketBuf(fromIp, static_cast<uint16_t>(fromPort));
    if (!buffer || buffer->fd <= 0 || buffer->fd == known.fd)
    {
        return;
    }
    INFOLOG("node {} now reached over this node's own connection fd {} in place of fd {}", known.address, buffer->fd,
            known.fd);
    known.fd = buffer->fd;
    known.publicIp = fromIp;
    known.publicPort = fromPort;
    known.connKind = kConnKindOutgoing;
    if (!MagicSingleton<PeerNode>::GetInstance()->Update(known))
    {
        ERRORLOG("node {} could not be moved to fd {}", known.address, known.fd);
    }
}
}  // namespace

int VerifyRegisterNode(const NodeInfo& info, uint32_t fromIp, uint32_t fromPort)
{
    if (IpPort::IsLan(IpPort::IpSz(fromIp)))
    {
        ERRORLOG("{} is an intranet node", IpPort::IpSz(fromIp));
        return -1;
    }
    INFOLOG("HandleRegisterNodeAck");
    Node node = NodeFromInfo(info, fromIp, fromPort);

    if (Util::IsVersionCompatible(info.version()) != 0)
    {
        ERRORLOG("Incompatible version!");
        return -2;
    }
    if (!isValidAddress(info.addr()))
    {
        ERRORLOG("address invalid !!");
        return -3;
    }
    const std::string derived = GenerateAddr(info.identity());
    if (derived != info.addr())
    {
        ERRORLOG("node pub hex is {}", Str2Hex(info.identity()));
        ERRORLOG("vAddr is {}", derived);
        ERRORLOG("vnode_addr is {}", info.addr());
        return -4;
    }
    const int verified = VerifyIdentitySign(info.identity(), derived, info.sign());
    if (verified == -1)
    {
        return -5;
    }
    if (verified != 0)
    {
        return -6;
    }
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    if (info.addr() == peerNode->GetSelfId())
    {
        ERRORLOG("node {} is this node itself", info.addr());
        return -7;
    }
    Node known;
    if (peerNode->FindNode(info.addr(), known))
    {
        ERRORLOG("node {} is already in the node map", info.addr());
        SettleCrossedConnection(known, peerNode->GetSelfId(), fromIp, fromPort);
        return -8;
    }
    DEBUGLOG("HandleRegisterNodeAck node.id: {}", node.address);
    DEBUGLOG("from ip : {}, from port: {}", IpPort::IpSz(fromIp), fromPort);
    auto buffer = MagicSingleton<BufferCrol>::GetInstance()->GetSocketBuf(fromIp, static_cast<uint16_t>(fromPort));
    if (!buffer)
    {
        ERRORLOG("no connection buffer for {}:{}", IpPort::IpSz(fromIp), fromPort);
        return -9;
    }
    node.fd = buffer->fd;
    node.connKind = kConnKindOutgoing;
    peerNode->Add(node);
    LogNodeMap();
    return 0;
}

int HandleKeyExchangeReq(const std::shared_ptr<KeyExchangeRequest>& req, const MsgData& from)
{
    key_exchange::HandleKeyExchangeReq(req, from);
    return 0;
}

int HandleKeyExchangeAck(const std::shared_ptr<KeyExchangeResponse>& ack, const MsgData& from)
{
    std::string answer;
    ack->SerializeToString(&answer);
    GlobalDataManager::GetGlobalDataManager().AddWaitData(ack->msg_id(), PeerId(from.ip, from.port), answer);
    return 0;
}
