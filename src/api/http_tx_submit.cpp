// Submission of signed transactions: "/SendMessage" and "/SendContractMessage".
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/rpc_tx.h"
#include "ca/tx_intake.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "include/logging.h"
#include "proto/ca_protomsg.pb.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace
{
// Reduces the parser's status to a bool. Its reason is dropped, which is why the callers' messages
// name both documents.
bool FromJson(const std::string& json, google::protobuf::Message& message)
{
    return google::protobuf::util::JsonStringToMessage(json, &message).ok();
}

// The hand-over of a native transaction to its issuing node: this node's own intake
// when the transaction names this node, else the relay to the node it names. The
// intake's code (0 pooled, else its refusal), or the relay's (0 sent, -1 not).
int HandOverTx(const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx)
{
    // The transaction's own identity field picks the path, so the caller gets a pool verdict for a
    // local transaction but only a send result for a relayed one.
    if (tx.identity() == MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr())
    {
        CTransaction worked;
        const int ret = DoHandleTx(msg, worked);
        if (ret != 0)
        {
            ERRORLOG("SendMessage: own intake refused tx {} with {}", tx.hash(), ret);
        }
        return ret;
    }
    return DropshippingTx(msg, tx);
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
    int64_t height = 0;
    int64_t agentType = 0;
    if (!ReadLeadingInteger(req.height, height))
    {
        return RefuseNotNumber(ack, "height", req.height);
    }
    if (!ReadLeadingInteger(req.txType, agentType))
    {
        return RefuseNotNumber(ack, "txType", req.txType);
    }
    // Hashes the same unchanged transaction that SendMessage hashes again below, so the reported
    // hash matches the one set there. It is put in the reply before the hand-over, whatever that
    // returns.
    const std::string hash = Getsha256hash(tx.SerializeAsString());
    DEBUGLOG("*** rpc send tx hash: {}", hash);
    ack.txHash = "0x" + hash;
    // Both numbers are cut to their low 32 bits: a height of 4294967301 is passed on as 5.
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
    // The hash must be set before the transaction is serialized into the message below, or the
    // embedded copy would lack it. It is computed over the transaction as parsed.
    tx.set_hash(Getsha256hash(tx.SerializeAsString()));
    DEBUGLOG("*** rpc send contract tx hash: {}", tx.hash());
    ack.txHash = "0x" + tx.hash();
    // Replaces just the transaction bytes inside the parsed message; the mutable accessors create
    // the nested messages when contractJs left them out.
    msg->mutable_txmsgreq()->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
    // The hand-over's outcome is reported as for "/SendMessage".
    const int ret = DropCallShippingTx(msg, tx);
    Refuse(ack, ret, ret == 0 ? "success" : "TxHelper::SendMessage error");
}
}  // namespace

// Builds the message around the transaction and hands it over. The caller's tx is changed: it gets
// its hash, and this has to come before the serialization into the message. Returns -1 when the
// UTXO height cannot be found, else the result of HandOverTx.
int SendMessage(CTransaction& tx, int32_t height, const Vrf& info, TxHelper::vrfAgentType type)
{
    tx.set_hash(Getsha256hash(tx.SerializeAsString()));
    auto msg = std::make_shared<TxMsgReq>();
    msg->set_version(kNodeVersion);
    TxMsgInfo* txMsgInfo = msg->mutable_txmsginfo();
    txMsgInfo->set_type(0);
    txMsgInfo->set_tx(tx.SerializeAsString());
    // Widened with its sign, so a height of -1 is stored as 18446744073709551615.
    txMsgInfo->set_nodeheight(static_cast<uint64_t>(static_cast<int64_t>(height)));

    uint64_t utxoHeight = 0;
    const int ret = TxHelper::GetTxUtxoHeight(tx, utxoHeight);
    if (ret != 0)
    {
        ERRORLOG("GetTxUtxoHeight fail!!! ret = {}", ret);
        // The specific code goes to the log alone; callers see -1, the same value a failed relay
        // gives.
        return -1;
    }
    txMsgInfo->set_txutxoheight(utxoHeight);
    // For other types the info argument is ignored and the message carries no VRF part.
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
