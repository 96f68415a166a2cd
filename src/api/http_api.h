#ifndef ZOR_API_HTTP_API_H
#define ZOR_API_HTTP_API_H

#include <cstdint>

#include <httplib.h>

#include "ca/query_confirm_transaction.h"
#include "ca/txhelper.h"
#include "proto/transaction.pb.h"

struct confirm_transaction_req;
struct confirm_transaction_ack;
struct GetRatesInfoAck;

// The HTTP API's routes and handlers. Every handler runs on an HTTP worker thread, any
// number at once; it keeps its records as locals and reaches the chain through the
// services, each call with its own database reader. The JSON endpoints follow the
// frame of api/http_endpoint.h and answer every outcome in the reply's "code" and
// "message" (status 200); a number field whose text has no leading number is the
// route's read failure (kParseFailCode), and an exception out of the work is answered
// kEndpointFailedCode (api/http_endpoint.h).

// Registers every route whose handler exists, one line each; the caller then starts
// the server (HttpServer::Start). On the start-up thread, once, when "rpc" is on; the
// fuzz harnesses call it to reach every route in-process.
void _CaRegisterHttpCallbacks();

// "/": the JSON-RPC 2.0 envelope. No method is registered, so it answers -32601
// "Method not found" for a JSON object with a text "method" and -32700 "Internal
// error" for anything else, each as a JSON-RPC 2.0 error object: "error" {"code",
// "message"}, "id" "" (the request's own is not echoed) and "jsonrpc" "2.0", keys in
// ascending order, indented by 4 spaces.
void _ApiJsonRpc(const httplib::Request& request, httplib::Response& response);

// Chain and transaction queries (http_chain_query.cpp).
// "/GetBlockNumber": "top" = the top height; -1 "GetBlockTop error".
void _GetBlockNumber(const httplib::Request& request, httplib::Response& response);
// "/GetVersion": protocol, node, config.json and database versions; no refusal.
void _GetVersion(const httplib::Request& request, httplib::Response& response);
// "/GetChainId": "0x" + the first 8 characters of the built-in genesis block text.
void _GetChainId(const httplib::Request& request, httplib::Response& response);
// "/GetTxInfo": the transaction view as text with its block's hash and height; the hash
// is used unchanged. -2 not found, -3/-4 "Block error", -5 unparsable, -6 not stored
// and dropped by this node ("transaction dropped: hash {} code {}").
void _ApiGetTxInfo(const httplib::Request& request, httplib::Response& response);
// "/GetTransactionByHash": the transaction view. -1 not found, -2 unparsable.
void _ApiGetTransactionInfo(const httplib::Request& request, httplib::Response& response);
// "/GetBlockByTransactionHash": the view of the block holding the transaction.
// -1 transaction unknown, -2 block not found, -3 block unparsable.
void _APiGetBlockByTransactionHash(const httplib::Request& request, httplib::Response& response);
// "/GetBlockByHash": the block view. -1 not found, kBlockByHashParseFail unparsable.
void _ApiGetBlockByHash(const httplib::Request& request, httplib::Response& response);
// "/GetBlockByHeight": the views of heights begin..end, both lowered to the top, at
// most kMaxBlockRangeSpan + 1 heights. -1 begin > end, -2 span too large, -3/-4/-5
// database failures, kBlockByHeightParseFail unparsable; the views read before a
// failure stay in "blocks".
void _ApiGetBlockByHeight(const httplib::Request& request, httplib::Response& response);
// "/GetBlockTransactionCountByHash": "txCount" of the block. -1 not found, -2 unparsable.
void _GetBlockTransactionCountByHash(const httplib::Request& request, httplib::Response& response);

// "/ConfirmTransaction" (http_confirm_transaction.cpp): asks the peers at or above
// "height" whether they hold "txhash" (strip rule A). "txhash", "percent" (six
// decimals), "sendsize", "receivedsize" and "tx" (the view of the copy returned).
// The query's own codes and messages (ca/query_confirm_transaction.h); -6 "susSize
// node list is empty"; -7 when fewer answers came than half the node map; -8 the copy
// does not parse. A "height" that is not decimal text: kParseFailCode. Holds the worker
// for up to kConfirmWaitSeconds.
void _ConfirmTransaction(const httplib::Request& request, httplib::Response& response);
// Its work over the given peers and network (tests give their own).
void ConfirmTransaction(const ConfirmQueryView& view, const confirm_transaction_req& req,
                        confirm_transaction_ack& ack);

// Account and node queries (http_account_query.cpp).
// "/GetBalance": "balance" and "addr" (balance "0" for an address without outputs).
// -1 "address is invalid", -2 "search balance failed".
void _GetBalance(const httplib::Request& request, httplib::Response& response);
// "/GetAccounts": the node's account addresses, the default first; no refusal.
void _GetAccounts(const httplib::Request& request, httplib::Response& response);
// "/GetPeerList": "peers" = one peer object (api/peer_entry.h) per node of the node
// map whose line is recognised, in address order; "size" = the number of nodes, shown
// or not. No refusal.
void _GetPeerList(const httplib::Request& request, httplib::Response& response);

// "/GetRatesInfo" (http_rates.cpp): yesterday's "TotalCirculatingSupply" (circulation
// less burn), "TotalBurn", "TotalStaked", "StakingRate" and "CurrentAPR" (the earning
// rate of the current year at the staking percentage). A daily total's negative code
// with its message ("GetTotalCirculationYesterday error" for a code without one);
// kRatesNoCirculatingSupply when the burn is not below the circulation; -1 when the
// earning rate is above 0.34. A year outside the inflation table: kEndpointFailedCode.
void _ApiGetRatesInfo(const httplib::Request& request, httplib::Response& response);
// Its work at the UTC time `now` (microseconds); throws std::runtime_error for a year
// outside the inflation table.
void GetRatesInfo(uint64_t now, GetRatesInfoAck& ack);
// The refusal of a burn total that leaves no circulating supply.
inline constexpr int kRatesNoCirculatingSupply = -2;

// Transaction building (rpc_create_transaction.cpp): "/GetTransaction" answers the
// unsigned transfer in a txAck; -3004 "input value error:<text>" for an amount text
// that is not plain unsigned decimal or past 2^63 - 1 units; the builder's codes
// otherwise (api/rpc_create_transaction.h).
void _GetTransaction(const httplib::Request& request, httplib::Response& response);

// Stake, investment and bonus building (rpc_create_stake_transaction.cpp): each
// answers the unsigned transaction in a txAck like "/GetTransaction". Stake and invest:
// -3004 "input value error:<text>" for an amount text that is not plain unsigned
// decimal or longer than kMaxAmountTextLength; a type text without a leading number:
// kParseFailCode.
// Stake: -1 "input pumping percentage error:<text>" for a commission other than 5 ... 20.
// The builders' codes otherwise (api/rpc_create_stake_transaction.h).
void _GetStake(const httplib::Request& request, httplib::Response& response);
void _GetUnstake(const httplib::Request& request, httplib::Response& response);
void _GetInvest(const httplib::Request& request, httplib::Response& response);
void _GetDisinvest(const httplib::Request& request, httplib::Response& response);
void _GetBonus(const httplib::Request& request, httplib::Response& response);

// Stake and investment output lookups (http_stake_utxo.cpp); no address check.
// "/GetStakeUtxo": "utxos" = {"0x" + stake tx hash: amount of its last "VirtualStake"
// output, or 0}, null when none; -1 "fromaddr not stake!" when the list is unreadable.
void _GetStakeUtxo(const httplib::Request& request, httplib::Response& response);
// "/GetDisinvestUtxo": "utxos" = {"utxo": ["0x" + hash, ...]} in the reverse of the
// stored order; -1 "The address has no investment in anyone".
void _GetDisinvestUtxo(const httplib::Request& request, httplib::Response& response);

// Stake node, bonus, delegate and role queries (http_node_query.cpp).
// "/GetAllStakeNodeList": "list" = the known-nodes answer in protobuf JSON, its code and
// message; kStakeNodeListJsonFailCode "protobuff to json fail" when it cannot convert.
void _GetAllStakeNodeListnowledge(const httplib::Request& request, httplib::Response& response);
// "/GetBonusInfo": "info" = {"time", "addr_count"}; -1 "DB get sign addr failed!" with
// "info" null, also for a day before without a stored signer list.
void _ApiGetAllBonusInfo(const httplib::Request& request, httplib::Response& response);
// "/GetDelegateInfo": "info" = {"0x" + investor: first invested amount}; -1 .. -5.
void _ApiGetDelegateInfoReq(const httplib::Request& request, httplib::Response& response);
// "/GetAddrType": "isStaked", "isQualified", "isInvested", "isBonus"; no refusal.
void _ApiGetAddrType(const httplib::Request& request, httplib::Response& response);

// Submission of signed transactions (http_tx_submit.cpp). Both read the reply document
// of a build route back, answer "txHash" = "0x" + SHA-256 of the transaction as posted
// and the hand-over's code: 0 "success", else "TxHelper::SendMessage error".
// kSendUnreadableDocument "... does not parse" when a transaction, VRF or contract
// text is not protobuf JSON (nothing handed over). "/SendMessage": a "height" or
// "txType" without a leading number: kParseFailCode, nothing handed over.
// "/SendContractMessage" answers DropCallShippingTx's code (-1 for this node while
// there is no contract dispatcher, -2 a peer not reached).
void _ApiSendMessage(const httplib::Request& request, httplib::Response& response);
void _ApiSendContractMessage(const httplib::Request& request, httplib::Response& response);

// Hashes `tx` (its `hash` set), wraps it in a TxMsgReq (node height, the inputs' utxo
// height, the VRF record for type Vrf) and hands it to the issuing node of its
// `identity`: this node's own intake (DoHandleTx, whose code is answered: 0 pooled,
// a kIntake... refusal otherwise) or the relay to that peer (DropshippingTx: 0 sent,
// kSendHandOverFailed not). -1 also when the inputs' utxo height is unknown. Any
// thread; the own intake runs on the calling thread.
int SendMessage(CTransaction& tx, int32_t height, const Vrf& info, TxHelper::vrfAgentType type);

// A document whose transaction or VRF text does not parse; no hand-over result uses it.
inline constexpr int kSendUnreadableDocument = -3001;
// The failed relay to a peer.
inline constexpr int kSendHandOverFailed = -1;

// The refusal codes the query Parts leave open: a stored block that is not a CBlock.
inline constexpr int kBlockByHashParseFail = -2;
inline constexpr int kBlockByHeightParseFail = -6;
// "/GetBlockByHeight" answers at most this end - begin.
inline constexpr uint64_t kMaxBlockRangeSpan = 100;

// Load generator routes (http_load_generator.cpp): plain text, query-string
// parameters "tx", "txNum" and "timeout" only; each request first prints its line
// "tx:<tx>  txNum:<txNum> timeout:<timeout>" on the console. Only a caller that
// LoadGeneratorCallerAllowed accepts is served; any other is answered
// kLoadGeneratorCallerRefused and nothing starts.
// "/AutomaticTx": "tx" 1 starts the transfer generator ("tx begin run"; "tx has run"
// while one runs), "tx" 2 stops it ("tx stop"); a start with "txNum" below 1 or above
// kMaxAutomaticTxNum or "timeout" below 1, and any other "tx", is "tx input error".
void GetAutomaticTx(const httplib::Request& request, httplib::Response& response);
// "/AutomaticContractTx": "tx" 1 starts the contract-call generator ("Contract tx begin
// run"; "Contract tx has run" while one runs; kContractGeneratorNotStarted when its
// thread could not be started), "tx" 2 stops it ("Contract tx stop", also when none
// runs); a start with "txNum" outside 1 ... kMaxContractCallsPerPeriod or "timeout"
// outside 1 ... kMaxContractPeriodSeconds, and any other "tx", is "tx input error".
void GetAutomaticContractTx(const httplib::Request& request, httplib::Response& response);
// true for a loopback peer address (127.0.0.0/8, ::1, ::ffff:127.x.y.z) or a client
// of config.json's "diagnostics" allow-list.
bool LoadGeneratorCallerAllowed(const std::string& remoteAddr);
// Transfers per batch a start may ask for.
inline constexpr uint32_t kMaxAutomaticTxNum = 200;
inline constexpr const char* kLoadGeneratorCallerRefused = "tx caller not allowed";
inline constexpr const char* kContractGeneratorNotStarted = "Contract tx not started";

#endif
