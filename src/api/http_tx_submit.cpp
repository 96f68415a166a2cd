// Submission of signed transactions: "/SendMessage" and "/SendContractMessage".
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/rpc_tx.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "include/logging.h"
#include "proto/ca_protomsg.pb.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace
{
// The base-10 integer prefix of `text` (leading blanks and a sign allowed, the rest
// ignored); throws std::invalid_argument / std::out_of_range like std::stoll.
long long LeadingInteger(const std::string& text)
{
    return std::stoll(text, nullptr, 10);
}

bool FromJson(const std::string& json, google::protobuf::Message& message)
{
    return google::protobuf::util::JsonStringToMessage(json, &message).ok();
}

// The hand-over of a native transaction to its issuing node. The intake of the issuing
// node (DoHandleTx) and the relay to a peer (DropshippingTx) are built by the
// transaction intake, which this branch does not have: the hand-over is refused.
int HandOverTx(const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx)
{
    const bool local = tx.identity() == MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    ERRORLOG("SendMessage: no transaction intake to hand tx {} to ({} issuing node {})", tx.hash(),
             local ? "own" : "peer", tx.identity());
    (void)msg;
    return kSendHandOverFailed;
}

// The hand-over of a contract transaction to its distribution manager, built with the
// contract scheduling, which this branch does not have: refused.
int HandOverContractTx(const std::shared_ptr<ContractTxMsgReq>& msg, const CTransaction& tx)
{
    ERRORLOG("SendContractMessage: no contract intake to hand tx {} to (issuing node {})", tx.hash(),
             tx.identity());
    (void)msg;
    return kSendHandOverFailed;
}

void ApiSendMessage(const txAck& req, rpcAck& ack)
{
    CTransaction tx;
    Vrf vrf;
    if (!FromJson(req.txJson, tx) || !FromJson(req.vrfJson, vrf))
    {
        ERRORLOG("SendMessage: txJson or vrfJson does not parse");
        return Refuse(ack, kSendUnreadableDocument, "txJson or vrfJson does not parse");
    }
    const long long height = LeadingInteger(req.height);
    const long long agentType = LeadingInteger(req.txType);
    const std::string hash = Getsha256hash(tx.SerializeAsString());
    DEBUGLOG("*** rpc send tx hash: {}", hash);
    ack.txHash = "0x" + hash;
    const int ret = SendMessage(tx, static_cast<int32_t>(height), vrf,
                                static_cast<TxHelper::vrfAgentType>(static_cast<int32_t>(agentType)));
    Refuse(ack, ret, ret == 0 ? "success" : "TxHelper::SendMessage error");
}

void ApiSendContractMessage(const contractAck& req, rpcAck& ack)
{
    auto msg = std::make_shared<ContractTxMsgReq>();
    CTransaction tx;
    if (!FromJson(req.contractJs, *msg) || !FromJson(req.txJson, tx))
    {
        ERRORLOG("SendContractMessage: contractJs or txJson does not parse");
        return Refuse(ack, kSendUnreadableDocument, "contractJs or txJson does not parse");
    }
    tx.set_hash(Getsha256hash(tx.SerializeAsString()));
    DEBUGLOG("*** rpc send contract tx hash: {}", tx.hash());
    ack.txHash = "0x" + tx.hash();
    msg->mutable_txmsgreq()->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
    // The hand-over's outcome is reported as for "/SendMessage".
    const int ret = HandOverContractTx(msg, tx);
    Refuse(ack, ret, ret == 0 ? "success" : "TxHelper::SendMessage error");
}
}  // namespace

int SendMessage(CTransaction& tx, int32_t height, const Vrf& info, TxHelper::vrfAgentType type)
{
    tx.set_hash(Getsha256hash(tx.SerializeAsString()));
    auto msg = std::make_shared<TxMsgReq>();
    msg->set_version(kNodeVersion);
    TxMsgInfo* txMsgInfo = msg->mutable_txmsginfo();
    txMsgInfo->set_type(0);
    txMsgInfo->set_tx(tx.SerializeAsString());
    txMsgInfo->set_nodeheight(static_cast<uint64_t>(static_cast<int64_t>(height)));

    uint64_t utxoHeight = 0;
    const int ret = TxHelper::GetTxUtxoHeight(tx, utxoHeight);
    if (ret != 0)
    {
        ERRORLOG("GetTxUtxoHeight fail!!! ret = {}", ret);
        return -1;
    }
    txMsgInfo->set_txutxoheight(utxoHeight);
    if (type == TxHelper::vrfAgentType::Vrf)
    {
        *msg->mutable_vrfinfo() = info;
    }
    return HandOverTx(msg, tx);
}

void _ApiSendMessage(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<txAck, rpcAck>(request, response, "SendMessage", ApiSendMessage);
}

void _ApiSendContractMessage(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<contractAck, rpcAck>(request, response, "SendContractMessage", ApiSendContractMessage);
}
