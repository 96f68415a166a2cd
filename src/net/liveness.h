#ifndef ZOR_NET_LIVENESS_H
#define ZOR_NET_LIVENESS_H

#include <memory>
#include <string>

#include "net/msg_data.h"
#include "net/node.h"

#include "net.pb.h"

// The messages that keep the node map current after registration: the heartbeat
// (ping/pong), the node-list sync request and its signed answer, the height notice and
// the address notice. Senders may run on any thread; the handlers run on the "net"
// pool, several at once, and answer 0 or a negative code; none answers an error.

// Entries a SyncNodeAck may list: an answer over it is refused whole (before it is
// parsed, by the dispatcher), and the own answer lists no more than this many peers.
inline constexpr int kMaxSyncNodeEntries = 4096;

namespace net_com
{
// Period of the heartbeat timer global::g_heartTimer.
inline constexpr int kHeartbeatPeriodMs = 60000;

// One heartbeat pass: every peer's credit goes down by 1 in place; a peer with credit
// left is pinged, one whose credit ran out is deleted (DeleteNode). A peer from which
// nothing arrives is deleted in the third pass after its last ping or pong.
void DealHeart();
// Start and stop of the heartbeat timer (start-up and shutdown).
void StartHeartbeat();
void StopHeartbeat();

// PingReq / PongReq with the own default address, compressed, priority 15.
void SendPingReq(const Node& dest);
void SendPongReq(const Node& dest);

// Asks one peer for its signed list of connected peers under the open wait `msgId`,
// registering the peer's address as an expected answerer first. false when the map
// is empty, the wait refused the answerer or the send failed.
bool SendSyncNodeReq(const Node& dest, const std::string& msgId);

// Tells every peer of the map the own chain height (0 when it cannot be read), signed
// by the default account over sha256("<address>_<height>").
void SendNodeHeightChanged();
}  // namespace net_com

// -1 no record holds the socket; -2 `id` is not the socket's peer. Restore the peer's
// credit in place; a ping is answered with a pong.
int HandlePingReq(const std::shared_ptr<PingReq>& ping, const MsgData& from);
int HandlePongReq(const std::shared_ptr<PongReq>& pong, const MsgData& from);

// Answers the connected peers of this node (fd >= 0, the first kMaxSyncNodeEntries in
// address order), signed by the own account, on the request's connection. 0 also when
// there are no peers (no answer then); -1 LAN sender; -2 no account for the own
// address; -3 signing failed.
int HandleSyncNodeReq(const std::shared_ptr<SyncNodeReq>& req, const MsgData& from);
// Hands the answer to the agreement's wait as the answer of `ids`. -1 LAN sender; -2 the
// connection does not belong to `ids`; -3 more than kMaxSyncNodeEntries entries (the
// answer is dropped whole). The signature is checked by the agreement pass.
int HandleSyncNodeAck(const std::shared_ptr<SyncNodeAck>& ack, const MsgData& from);

// Stores the sender's new height in its record (also a lower one). -1 no record holds
// the socket; -2 `id` is not the socket's peer.
int HandleNodeHeightChangedReq(const std::shared_ptr<NodeHeightChangedReq>& req, const MsgData& from);

// Re-keys the sender's record to the new address when both the old and the new key
// signed sha256(new address). -1 the connection does not belong to the old key's
// address; -2 old key unreadable; -3 old signature fails; -4 new key unreadable; -5 new
// signature fails; otherwise PeerNode::UpdateAddress's result.
int HandleNodeAddrChangedReq(const std::shared_ptr<NodeAddrChangedReq>& req, const MsgData& from);

#endif
