#ifndef ZOR_CA_TX_MULTI_SIGN_H
#define ZOR_CA_TX_MULTI_SIGN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/msg_data.h"

#include "ca_protomsg.pb.h"
#include "interface.pb.h"
#include "proto/transaction.pb.h"

// A transfer spent from a multi-signature address, as a client sends it with its
// co-signers' signatures: verified, its co-signers checked against the address's
// record on chain, then taken in here when this node is its issuing node or sent on
// to that node. The requester always gets one MultiSignTxAck.

// Codes of the answer besides the shifted rule codes and the intake's codes.
inline constexpr int kMultiSignForwarded = 1;
inline constexpr int kMultiSignMemShift = -100;
inline constexpr int kMultiSignLedgerShift = -200;
inline constexpr int kMultiSignNoTop = -14;
inline constexpr int kMultiSignNoUtxoHeight = -15;
inline constexpr int kMultiSignForwardFailed = -17;
inline constexpr int kMultiSignTooLarge = -18;
// A multi-sign transfer has one input and bounded outputs; a larger body is refused
// before it is parsed.
inline constexpr size_t kMaxMultiSignTxBytes = 1 << 20;

// What the handler reads of the node; Default() reads the node's own services.
struct MultiSignServices
{
    std::function<int(const CTransaction&)> memRules;
    std::function<int(const CTransaction&, uint64_t)> ledgerRules;
    // ca_algorithm::CheckMultiSignCosigners.
    std::function<int(const CTransaction&)> cosigners;
    std::function<std::string()> defaultAddr;
    std::function<int(uint64_t&)> readTop;
    std::function<int(const CTransaction&, uint64_t&)> utxoHeight;
    // DoHandleTx.
    std::function<int(const std::shared_ptr<TxMsgReq>&, CTransaction&)> intake;
    // Sends the request to the node address; true when queued.
    std::function<bool(const std::string&, const MultiSignTxReq&)> forward;

    static MultiSignServices Default();
};

// The answer's code table: 0 and -1 ... -6, each with the empty text.
std::map<int, std::string> GetMultiSignTxReqCode();

// The work of the handler, its checks in this order: r - 100 stateless rule r; the
// co-signer check's own codes (-1 ... -13, -16); r - 200 ledger rule r. Then 0 pooled
// here; 1 sent on to the issuing node (the onward request carries the received
// height); -14 own top unreadable; -15 input
// height unknown; an intake code; -17 the onward send failed; -18 body too large.
int MultiSignTxReqImpl(const MultiSignTxReq& req, const MultiSignServices& services);

// The handler ("ca" pool): one MultiSignTxAck with the code above on the requester's
// connection, also when the work throws (kQueryWorkThrew then). Answers the code.
int HandleMultiSignTxReq(const std::shared_ptr<MultiSignTxReq>& req, const MsgData& from);

#endif
