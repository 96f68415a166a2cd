/*
 * Answers JSON-RPC requests at "/" and ties the other HTTP paths to their handlers. A JSON-RPC
 * request is parsed, its method is looked up in HttpServer::rpcCbs, and the callback's result gets
 * the request's "id" and the version before it is sent. An unknown method and any standard
 * exception on the way leave through one helper that builds the error envelope. The path
 * registration is separate from that lookup: it adds no JSON-RPC method.
 */
#include "api/http_api.h"

#include "api/host_report.h"
#include "api/http_contract.h"
#include "api/http_diagnostics.h"
#include "api/http_server.h"
#include "api/http_sum_hash.h"
#include "api/refusal_log.h"
#include "api/json_record.h"
#include "api/number_text.h"
#include "include/logging.h"

namespace
{
using Json = nlohmann::json;

constexpr int kMethodNotFound = -32601;
constexpr int kInternalError = -32700;
constexpr int kEnvelopeIndent = 4;

// A JSON-RPC error in the envelope a JSON-RPC client reads: "error" with its code and
// message and an empty "id" beside what the reply holds so far ("jsonrpc" at least).
void AnswerRpcError(httplib::Response& response, Json& reply, int code, const std::string& message)
{
    // A callback may have returned an array, for example. Indexing that by a text key throws, and
    // here the throw would leave the handler, because this helper runs outside the try block.
    if (!reply.is_object())
    {
        reply = {{"jsonrpc", "2.0"}};  // a method's answer that is no object keeps nothing
    }
    reply["error"] = {{"code", code}, {"message", message}};
    reply["id"] = "";
    response.set_content(json_record::Dump(reply, kEnvelopeIndent), "application/json");
}
}  // namespace

void _ApiJsonRpc(const httplib::Request& request, httplib::Response& response)
{
    Json reply;
    // Set before parsing, so the error reply to an unreadable body carries it too.
    reply["jsonrpc"] = "2.0";
    try
    {
        Json body = Json::parse(request.body);
        // A missing "method" reads as null, and null or a number does not convert to a string:
        // both throw and end in the outer catch, as does a body that is an array.
        const std::string method = body["method"].get<std::string>();
        auto found = HttpServer::rpcCbs.find(method);
        if (found == HttpServer::rpcCbs.end())
        {
            LogRefusal("JSON-RPC method not found", ShownText(method));
            return AnswerRpcError(response, reply, kMethodNotFound, "Method not found");
        }
        else
        {
            // Moved out of the body, which is not read again but for "id".
            Json params = body.contains("params") ? std::move(body["params"]) : Json();
            // Replaces the whole reply, including the "jsonrpc" set at the start, which is why
            // that is written again below. Without "params" in the request the callback gets null.
            reply = found->second(params);
            try
            {
                // The id is tried as a number first, then as text: 7 comes back as 7, while "abc"
                // throws here and is read as a string in the catch.
                reply["id"] = body["id"].get<int>();
            }
            catch (const Json::exception&)
            {
                // An id that is null or an array throws again here and reaches the outer catch, by
                // which time the callback has already run.
                reply["id"] = body["id"].get<std::string>();
            }
            reply["jsonrpc"] = "2.0";
        }
    }
    catch (const std::exception& e)
    {
        // Catches JSON errors and the callback's own standard exceptions alike. The exception text
        // goes to the log only; the client gets the fixed message.
        LogRefusal("JSON-RPC request unreadable", ShownText(e.what()));
        return AnswerRpcError(response, reply, kInternalError, "Internal error");
    }
    response.set_content(json_record::Dump(reply, kEnvelopeIndent), "application/json");
}

void _CaRegisterHttpCallbacks()
{
    // In the order of the route table; each later handler adds its own line.
    HttpServer::RegisterCallback("/", _ApiJsonRpc);
    HttpServer::RegisterCallback("/GetTxInfo", _ApiGetTxInfo);
    HttpServer::RegisterCallback("/ConfirmTransaction", _ConfirmTransaction);
    HttpServer::RegisterCallback("/GetBlockNumber", _GetBlockNumber);
    HttpServer::RegisterCallback("/GetVersion", _GetVersion);
    HttpServer::RegisterCallback("/GetBalance", _GetBalance);
    HttpServer::RegisterCallback("/GetBlockTransactionCountByHash", _GetBlockTransactionCountByHash);
    HttpServer::RegisterCallback("/GetAccounts", _GetAccounts);
    HttpServer::RegisterCallback("/GetChainId", _GetChainId);
    HttpServer::RegisterCallback("/GetPeerList", _GetPeerList);
    HttpServer::RegisterCallback("/GetRatesInfo", _ApiGetRatesInfo);
    // This path looks up a stored transaction; "/GetTransaction" below builds a new unsigned one
    // instead.
    HttpServer::RegisterCallback("/GetTransactionByHash", _ApiGetTransactionInfo);
    HttpServer::RegisterCallback("/GetBlockByTransactionHash", _APiGetBlockByTransactionHash);
    HttpServer::RegisterCallback("/GetBlockByHash", _ApiGetBlockByHash);
    HttpServer::RegisterCallback("/GetBlockByHeight", _ApiGetBlockByHeight);
    HttpServer::RegisterCallback("/GetTransaction", _GetTransaction);
    HttpServer::RegisterCallback("/GetStakeTransaction", _GetStake);
    HttpServer::RegisterCallback("/GetUnStakeTransaction", _GetUnstake);
    HttpServer::RegisterCallback("/GetInvestTransaction", _GetInvest);
    HttpServer::RegisterCallback("/GetDisInvestTransaction", _GetDisinvest);
    HttpServer::RegisterCallback("/GetBounsTransaction", _GetBonus);
    HttpServer::RegisterCallback("/GetCallContractTransaction", _CallContract);
    HttpServer::RegisterCallback("/GetDeployContractTransaction", _DeployContract);
    HttpServer::RegisterCallback("/GetStakeUtxo", _GetStakeUtxo);
    HttpServer::RegisterCallback("/GetDisinvestUtxo", _GetDisinvestUtxo);
    // Takes back what the building routes above answered, once the client has signed it:
    // "/GetTransaction" first, then "/SendMessage".
    HttpServer::RegisterCallback("/SendMessage", _ApiSendMessage);
    HttpServer::RegisterCallback("/SendContractMessage", _ApiSendContractMessage);
    HttpServer::RegisterCallback("/GetAllStakeNodeList", _GetAllStakeNodeListnowledge);
    HttpServer::RegisterCallback("/GetBonusInfo", _ApiGetAllBonusInfo);
    HttpServer::RegisterCallback("/GetDelegateInfo", _ApiGetDelegateInfoReq);
    HttpServer::RegisterCallback("/GetAddrType", _ApiGetAddrType);
    HttpServer::RegisterCallback("/printCalcHash", ApiPrintCalc1000SumHash);
    HttpServer::RegisterCallback("/printhundredhash", ApiPrintHundredSumHash);
    HttpServer::RegisterCallback("/ComputeSumHash", ApiComputeSumHash);
    HttpServer::RegisterCallback("/block", _ApiPrintBlock);
    HttpServer::RegisterCallback("/get_block", _ApiGetBlock);
    HttpServer::RegisterCallback("/pub", _ApiPub);
    HttpServer::RegisterCallback("/GetPublicIp", _GetRequesterIP);
    // Holds its worker thread for the two seconds or more that the report takes, so four requests
    // at once occupy four workers.
    HttpServer::RegisterCallback("/SystemInfo", GetAllSystemInfo);
    // Registration restricts no caller; for this route and the next the check belongs to the
    // handlers.
    HttpServer::RegisterCallback("/AutomaticTx", GetAutomaticTx);
    HttpServer::RegisterCallback("/AutomaticContractTx", GetAutomaticContractTx);
}
