// "/ConfirmTransaction": whether the network holds a transaction, asked of the peers.
#include <string>

#include <google/protobuf/util/json_util.h>

#include "api/block_json_view.h"
#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/rpc_tx.h"
#include "common/global.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/time_util.h"

// Sends one query to the peers of `view` and turns their combined answer into the reply. The peer
// set is a parameter, so the same logic can run on a view other than the default one the endpoint
// passes.
void ConfirmTransaction(const ConfirmQueryView& view, const confirm_transaction_req& req,
                        confirm_transaction_ack& ack)
{
    int64_t height = 0;
    if (!ReadLeadingInteger(req.height, height))
    {
        return RefuseNotNumber(ack, "height", req.height);
    }
    auto query = std::make_shared<ConfirmTransactionReq>();
    // A single hash is asked about, which is why only the first percentage entry is read further
    // down.
    query->add_txhash(StripLeading0x(req.txhash));
    query->set_version(kNodeVersion);
    query->set_height(static_cast<uint64_t>(height));
    query->set_time(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());

    ConfirmTransactionAck answer;
    const int ret = SendConfirmTransactionReq(view, query, answer);
    if (ret != 0)
    {
        ERRORLOG("sussize is empty{}", ret);
        // The sender's own code and the message it left in `answer` go to the client unchanged.
        return Refuse(ack, ret, answer.message());
    }
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(answer, &text);
    DEBUGLOG("http_api.cpp:ConfirmTransaction ack_t.paseToString {}", text);
    // Guards the percentage(0) access below, which needs at least one entry.
    if (answer.percentage_size() == 0)
    {
        ERRORLOG("sussize is empty{}", 0);
        return Refuse(ack, -6, "susSize node list is empty");
    }
    // At least half of the known peers must have answered. With 10 peers, 5 answers pass and 4 are
    // refused; with 7, the limit is 3.5, so 4 are needed. Using doubles avoids the integer
    // division that would let 3 of 7 through.
    const double known = static_cast<double>(view.peers().size());
    if (0.5 * known > static_cast<double>(answer.received_size()))
    {
        return Refuse(ack, -7, "The amount received was too small to verify transaction on-chain");
    }
    const SuccessRate& first = answer.percentage(0);
    // Puts back the prefix that was stripped before the query was sent.
    ack.txhash = "0x" + first.hash();
    ack.percent = std::to_string(first.rate());
    ack.receivedsize = std::to_string(answer.received_size());
    ack.sendsize = std::to_string(answer.send_size());
    CTransaction tx;
    // The peers' copy of the transaction travels as serialized bytes and has to be decoded before
    // TxInvet can render it.
    if (!tx.ParseFromString(answer.tx()))
    {
        ERRORLOG("ConfirmTransaction: the returned copy is not a CTransaction");
        return Refuse(ack, -8, "tx ParseFromString error");
    }
    ack.tx = nlohmann::json::parse(TxInvet(tx));
    Refuse(ack, 0, "success");
}

void _ConfirmTransaction(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<confirm_transaction_req, confirm_transaction_ack>(
        request, response, "ConfirmTransaction", [](const confirm_transaction_req& req, confirm_transaction_ack& ack) {
            ConfirmTransaction(ConfirmQueryView::Default(), req, ack);
        });
}
