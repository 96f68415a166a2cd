#ifndef ZOR_NET_HANDLE_EVENT_H
#define ZOR_NET_HANDLE_EVENT_H

#include <cstdint>
#include <memory>

#include "net/msg_data.h"

#include "key_exchange.pb.h"
#include "net.pb.h"

// Handlers of the network-level messages, registered in the dispatcher's net map and
// run on the "net" task pool. Each takes the parsed message and the MsgData of the
// connection it came on; the dispatcher discards the result. Any number may run at once.

// A peer registers: checks its address, key, signature and version, admits it into
// the node map and answers with the own signed entry (and the peers, when asked).
// One request is handled at a time, process-wide. 0 when answered; -1 a record already
// holds the connection's IP address, -2 the connection comes from a private network,
// -3 incompatible version, -4 the peer claims this node's own address, -5 address
// malformed, -6 address not derived from the key, -7 key empty, -8 key unreadable,
// -9 signature does not verify, -10 no default account, -11 own address is not the
// default account's, -12 signing failed, -13 the address is held by a live connection
// (socket open, credit left), -14 the node map refused the record, -15 the answer could
// not be queued (for example no connection key). Every non-zero code closes the
// connection.
int HandleRegisterNodeReq(const std::shared_ptr<RegisterNodeReq>& req, const MsgData& from);

// Hands a registration answer to the waiting pass: 0; -1 for a private-network peer, -2
// when it lists more than kMaxSyncNodeEntries nodes (the dispatcher refuses such an
// answer before parsing; this guards other callers).
int HandleRegisterNodeAck(const std::shared_ptr<RegisterNodeAck>& ack, const MsgData& from);

// The asking side's check of the answering node's own entry; admits the node into the
// map on success. 0; -1 private-network address, -2 incompatible version, -3 address
// malformed, -4 address not derived from the key, -5 key unreadable, -6 signature does
// not verify, -7 the entry is this node itself, -8 already in the map, -9 the connection
// has no buffer any more. With -8 for a node held on another socket, the record moves to
// this answer's connection when this node's address is the smaller of the two, so that
// both ends of crossed registrations use one connection.
int VerifyRegisterNode(const NodeInfo& info, uint32_t fromIp, uint32_t fromPort);

// Key exchange, answering end: always 0 (the manager's code is not passed on).
int HandleKeyExchangeReq(const std::shared_ptr<KeyExchangeRequest>& req, const MsgData& from);

// Key exchange, asking end: hands the answer to the waiting exchange; always 0.
int HandleKeyExchangeAck(const std::shared_ptr<KeyExchangeResponse>& ack, const MsgData& from);

#endif
