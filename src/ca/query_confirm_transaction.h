#ifndef ZOR_CA_QUERY_CONFIRM_TRANSACTION_H
#define ZOR_CA_QUERY_CONFIRM_TRANSACTION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/msg_data.h"
#include "net/node.h"

#include "interface.pb.h"

// The on-chain confirmation query: asks the peers at or above a height whether they
// hold the given transactions and answers, per distinct hash, the share of answering
// peers that do, with one copy of the transaction as most of a few chosen peers
// stored it.

// Peers asked to return their copy of the transaction (chosen at random).
inline constexpr size_t kConfirmChosenPeers = 10;
// The wait for the answers, in seconds.
inline constexpr uint32_t kConfirmWaitSeconds = 10;
// Hashes one request may name; a longer list is refused (-6) before anyone is asked.
inline constexpr int kConfirmMaxTxHashes = 100;
// The query's answer when every hash asked was dropped by this node.
inline constexpr int kConfirmDropped = -9;

// What the query reaches outside itself; Default() is the node's own (node map,
// network). Tests give their own.
struct ConfirmQueryView
{
    // Every peer of the node map, all kinds, connected or not, in node-map order.
    std::function<std::vector<Node>()> peers;
    // Sends the question to a peer's address; the answers reach the wait registry
    // through the network handler of CheckTxAck.
    std::function<void(const std::string& address, const CheckTxReq& question)> send;
    // The code this node dropped the transaction with (its drop record); false when it
    // did not drop it. May be empty: nothing is dropped then.
    std::function<bool(const std::string& hash, int32_t& code)> dropped;
    static ConfirmQueryView Default();
};

// The codes of the query over the network (no shift).
const std::map<int, std::string>& GetOnChianReqCode();

// Fills `ack` (version, time, send_size, received_size, percentage sorted by hash, tx)
// for the request's hashes. When a hash this node issued and dropped is asked among
// others and no answering peer holds it, the answer is 0 with the message
// "Get  List Success; transaction dropped: hash {} code {}" (one "; transaction
// dropped: …" per such hash, by hash order). Blocks up to kConfirmWaitSeconds. 0, or
// with `ack.message` set:
//   -1 "Nodelist size is empty"              no peer at all
//   -2 "FilterHeightNodeList size is empty"  no peer at the requested height
//   -3 "CreateWait error"                    -4 " AddResNode error"
//   -5 " WaitData error"                     fewer than 80% of the asked peers (at
//                                            least one) answered in time
//   -6 "too many transaction hashes"         more than kConfirmMaxTxHashes
//   -9 "transaction dropped: hash {} code {}" every hash asked is one this node
//                                            issued and dropped: no peer is asked, each
//                                            percentage has rate 0, the message names
//                                            each hash with its code ("; " between)
// Only an answer whose address is a chosen peer's, counted once per address, and whose
// copy parses as a transaction with a requested hash, offers a copy; an answer confirms
// each hash at most once. Any thread, any
// number of calls at once.
int SendConfirmTransactionReq(const std::shared_ptr<ConfirmTransactionReq>& req, ConfirmTransactionAck& ack);
int SendConfirmTransactionReq(const ConfirmQueryView& view, const std::shared_ptr<ConfirmTransactionReq>& req,
                              ConfirmTransactionAck& ack);

// The peer query: the query frame over SendConfirmTransactionReq, one answer on the
// request's connection with the table's message. Runs on a "ca" pool thread.
int HandleConfirmTransactionReq(const std::shared_ptr<ConfirmTransactionReq>& req, const MsgData& from);

#endif
