#ifndef ZOR_NET_API_H
#define ZOR_NET_API_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/logging.h"
#include "net/key_exchange_manager.h"
#include "net/msg_queue.h"
#include "net/pack.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

#include "common.pb.h"
#include "key_exchange.pb.h"
#include "net.pb.h"

// The calls through which the node brings its network up and sends protobuf messages
// to peers. Every send wraps the message in an envelope, frames it and appends the
// frame to the connection's send cache; a write thread flushes it. Nothing waits for
// delivery. All calls may be made from any thread unless said otherwise.
namespace net_com
{
enum Compress : uint8_t
{
    kCompress_False = 0,
    kCompress_True = 1,
};

enum Encrypt : uint8_t
{
    kEncrypt_False = 0,
    kEncrypt_True = 1,
};

// 0 to 15, written into the low four bits of the frame's flag; the receiver serves
// higher priorities first. Any value in between may be passed by a cast.
enum Priority : uint8_t
{
    kPriority_Low_0 = 0,
    kPriority_Middle_8 = 8,
    kPriority_High_15 = 15,
};

// How long InitConnection waits for an outgoing connection to complete.
inline constexpr int kConnectWaitMs = 3000;

// Network start-up, once, on the main thread, after the task pools run and the
// network handlers are registered: ignores SIGPIPE, settles the own address (refusing a
// LAN address), fills the self node, starts the network threads, the epoll thread, the
// node map's threads and the heartbeat. false when no usable own address or no default
// account exists; no network thread is started then.
bool InitializeNetwork();

// Opens a non-blocking TCP connection to (ip in network byte order, port) and waits up
// to kConnectWaitMs for it. Answers the socket (> 0) once connected; the local port of
// the socket is written to localPort whatever the outcome. Failures, with everything
// opened closed again: -1 socket not made or not non-blocking, -2 private epoll set not
// made, -3 socket not added to it, -4 still connecting after the wait, -5 pending error
// not readable, -6 the connection failed, -7 connect failed at once.
int InitConnection(uint32_t ip, uint16_t port, uint16_t& localPort);

// Appends a frame to the send cache of the connection keyed by the node's (publicIp,
// publicPort) and queues a write request. 1 when queued; -1 when the connection has no
// send cache (or the frame is empty): nothing is queued then.
int SendOneMessage(const Node& dest, const NetPack& pack);
int SendOneMessage(const Node& dest, const std::string& frame);

// The same on the connection that delivered `from`; true when queued.
bool SendOneMessage(const MsgData& from, const NetPack& pack);

// Sends a key-exchange request in a plain envelope, uncompressed, at priority 15, on the
// node's connection. Answers SendOneMessage's result.
int SendEcdhMessage(const Node& dest, const KeyExchangeRequest& msg);

// Marks a record as a connection opened by this node (connection kind 1). Always true.
bool AnalysisConnectionKind(Node& node);

// Registers with `dest` under the wait `msgId`: connects and runs the key exchange when
// needed, then sends a signed RegisterNodeReq (encrypted, compressed, priority 15).
// 0 when sent, and also when nothing had to be sent (the node is already in the map or
// `dest` is already connected). -1 own address malformed, -2 no default account,
// -3 own address is not the default account's, -4 signing failed, -5 connection or key
// exchange failed, -6 the wait registry refused the expected answerer, -7 the request
// could not be queued; on -6 and -7 the new connection is closed again.
// `dest` is updated with the socket and local port of the new connection.
int SendRegisterNodeReq(Node& dest, const std::string& msgId, bool getNodelist);

// How SendRegisterNodeReq connects and runs the key exchange:
// key_exchange::SendKeyExchangeReq's contract (the record gets the new socket; 0 when
// the key is stored, negative otherwise). Replaceable so that tests can stand in for
// the remote node; an empty one restores the real exchange. Set it before any
// registration runs (not guarded).
using RegisterKeyExchange = std::function<int(Node& dest)>;
void SetRegisterKeyExchange(RegisterKeyExchange exchange);

// Seals a message already serialized, of schema name `type`, with the cipher contexts of
// dest's socket and queues the frame: the node form's steps, so that one serialization
// can serve many peers. false when the socket has no key ("null key"), when the frame
// cannot be sealed or when it could not be queued.
bool SendSerialized(const Node& dest, const std::string& type, const std::string& serialized, Priority priority);

// Node form: always encrypted with the connection key of dest's socket. false when the
// socket has no key ("null key"), when the envelope cannot be built or when the frame
// could not be queued.
template <typename T>
bool SendMessage(const Node& dest, const T& msg, Compress isCompress = kCompress_True,
                 Priority priority = kPriority_Low_0)
{
    (void)isCompress;  // a ciphertext never deflates shorter: always sent raw
    return SendSerialized(dest, T::descriptor()->name(), msg.SerializeAsString(), priority);
}

// Id form: the node-map record of that address. false for the own id (silently) and
// for an id not in the map ("null key"). The Encrypt option is not used: peers are
// always reached encrypted.
template <typename T>
bool SendMessage(const std::string& id, const T& msg, Compress isCompress = kCompress_True,
                 Encrypt isEncrypt = kEncrypt_True, Priority priority = kPriority_Low_0)
{
    (void)isEncrypt;
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    Node node;
    if (peerNode->FindNode(id, node))
    {
        return SendMessage(node, msg, isCompress, priority);
    }
    if (id == peerNode->GetSelfId())
    {
        return false;
    }
    ERRORLOG("null key");
    return false;
}

// Connection form: back on the connection a message came from. A peer of the node map
// is answered by the node form (encrypted); any other connection (a light client) gets a
// plain envelope whose encrypt flag is the Encrypt value. true when queued.
template <typename T>
bool SendMessage(const MsgData& from, const T& msg, Compress isCompress = kCompress_True,
                 Encrypt isEncrypt = kEncrypt_True, Priority priority = kPriority_Low_0)
{
    Node node;
    if (MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(from.fd, node))
    {
        return SendMessage(node, msg, isCompress, priority);
    }
    CommonMsg comm;
    Pack::InitCommonMsg(comm, msg, isEncrypt, isCompress);
    NetPack pack;
    Pack::PackCommonMsg(comm, static_cast<signed char>(priority), pack);
    return SendOneMessage(from, pack);
}

// Sends to every record of the node map but the own one, compressed, at priority 0,
// whatever options are passed; a peer without key is skipped after "null key". false
// only when the node map is empty.
template <typename T>
bool BroadCastMessage(const T& msg, Compress isCompress = kCompress_True, Encrypt isEncrypt = kEncrypt_True,
                      Priority priority = kPriority_Low_0)
{
    (void)isCompress;
    (void)isEncrypt;
    (void)priority;
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    const Node selfNode = peerNode->GetSelfNode();
    const std::vector<Node> publicNodeList = peerNode->GetNodelist(kNodeTypeAll, false);
    if (publicNodeList.empty())
    {
        ERRORLOG("publicNodeList is empty!");
        return false;
    }
    INFOLOG("Verification passed, start broadcasting!");
    const std::string serialized = msg.SerializeAsString();
    for (const auto& node : publicNodeList)
    {
        if (node.address != selfNode.address)
        {
            SendSerialized(node, T::descriptor()->name(), serialized, kPriority_Low_0);
        }
    }
    return true;
}
}  // namespace net_com

// Shorthands over the id and connection forms.
template <typename T>
bool NetSendMessage(const std::string& id, const T& msg, net_com::Compress isCompress, net_com::Encrypt isEncrypt,
                    net_com::Priority priority)
{
    return net_com::SendMessage(id, msg, isCompress, isEncrypt, priority);
}

template <typename T>
bool NetSendMessage(const std::string& id, const T& msg, net_com::Priority priority)
{
    return net_com::SendMessage(id, msg, net_com::kCompress_False, net_com::kEncrypt_False, priority);
}

template <typename T>
bool NetSendMessage(const MsgData& from, const T& msg, net_com::Priority priority)
{
    return net_com::SendMessage(from, msg, net_com::kCompress_False, net_com::kEncrypt_False, priority);
}

// The block fan-out and relay are sends of this family too.
#include "net/block_broadcast.h"

#endif
