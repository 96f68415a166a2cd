#ifndef ZOR_CA_CONSOLE_NET_TOOLS_H
#define ZOR_CA_CONSOLE_NET_TOOLS_H

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "net/node.h"
#include "proto/net.pb.h"

// The network menu's probes: a test message to one node, the node list, dropping a
// peer, an echo broadcast and the per-message-type receive counters. Console thread
// only; none keeps state between calls. Each no-argument form reads std::cin, writes
// std::cout and forwards to the stream form with the node's own services.

// What the probes reach; Default() is the node's own services. A test replaces them.
struct NetToolServices
{
    // The dialog sending a test message to one node (net_com::SendOneMessageByInput).
    std::function<int()> sendOneMessage;
    // Every known peer, connected or not (PeerNode::GetNodelist(0, false)).
    std::function<std::vector<Node>()> nodes;
    // Shows peer records (PeerNode::Print, standard output).
    std::function<void(const std::vector<Node>&)> print;
    // Removes a peer (PeerNode::DeleteNode); an unknown id only logs.
    std::function<void(const std::string&)> deleteNode;
    // The node's own id (PeerNode::GetSelfId).
    std::function<std::string()> selfId;
    // UTC microseconds.
    std::function<uint64_t()> now;
    // Broadcasts to every peer (net_com::BroadCastMessage, compressed, not encrypted,
    // priority 0); false when it failed.
    std::function<bool(const EchoReq&)> broadcast;

    static NetToolServices Default();
};

// Runs the send dialog; logs at debug level whether it sent.
void SendMessageToUser(const NetToolServices& services);
void SendMessageToUser();

// "The K bucket is being displayed..." on `out`, then every known peer.
void ShowMyKBucket(std::ostream& out, const NetToolServices& services);
void ShowMyKBucket();

// Asks a node id, removes that peer and reports success whether or not it was known.
// At the end of input nothing is removed.
void KickOutNode(std::istream& in, std::ostream& out, const NetToolServices& services);
void KickOutNode();

// Asks a word W and broadcasts an EchoReq from the own id with the message
// W + "_" + the UTC time in microseconds; the answers are printed by the echo answer
// handler as they arrive. At the end of input nothing is sent.
void TestEcho(std::istream& in, std::ostream& out, const NetToolServices& services);
void TestEcho();

// Width of the rule around the counters.
inline constexpr size_t kReqCounterRuleWidth = 42;
// Significant digits of the sizes; the stream keeps the setting afterwards.
inline constexpr int kReqCounterPrecision = 3;

// The receive counters (global::g_reqCntMap, copied under its mutex) in type-name
// order: "name: count size: MB MB", then the total size in MB.
void PrintReqAndAck(std::ostream& out);
void PrintReqAndAck();

namespace net_com
{
// Tries of one send dialog at most.
inline constexpr int64_t kMaxConsoleSendTries = 1000;

// Sends `req` to node `id`; true when queued.
using PrintMsgSend = std::function<bool(const std::string& id, const PrintMsgReq& req)>;

// Asks a node id (again, "invalid id , please input id:", until it is a valid
// address), a message word and a number of tries (1 ... kMaxConsoleSendTries), then
// sends the word that many times as a PrintMsgReq of type 0, reporting each try.
// 0 when the last try was queued; -1 when it was not, when the number is refused, or
// when the input ends first.
int SendOneMessageByInput(std::istream& in, std::ostream& out, const PrintMsgSend& send);
// On std::cin / std::cout, sending through net_com::SendMessage.
int SendOneMessageByInput();
}  // namespace net_com

#endif
