#ifndef ZOR_API_HTTP_CONTRACT_H
#define ZOR_API_HTTP_CONTRACT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <httplib.h>

#include "api/rpc_tx.h"

class ReadOnlyCallPool;

// Server-side building of unsigned contract transactions for clients that sign
// themselves: "/GetDeployContractTransaction" and "/GetCallContractTransaction" run
// the deploy or call on the EVM through the contract builders and answer the
// unsigned transaction ("txJson") with the ContractTxMsgReq that will carry it
// ("contractJs", no transaction bytes in it), both in protobuf JSON. The client signs
// the transaction and posts the reply back to "/SendContractMessage". Nothing is
// signed, stored or sent here; a deploy holds its contract address as pending (the
// deployer's next deploy waits for its block). Any HTTP worker thread.

// What the routes reach beyond the builders and the store; Default() is the node's.
struct ContractRouteServices
{
    // discoverTransactionHeight: 0 with the base height.
    std::function<int(uint64_t&)> discoverHeight;
    // UTC microseconds (the contract builders' clock).
    std::function<uint64_t()> now;
    // The pause between two looks at the clock during the cycle blackout.
    std::function<void()> sleepSecond;
    // Where a read-only call runs; null: ReadOnlyCallPool::Node().
    ReadOnlyCallPool* readOnlyCalls = nullptr;

    static ContractRouteServices Default();
};

// A builder result r is answered as r + kContractBuilderShift; the EVM failure's
// answer (-300 shifted) is replaced by the thread's last RPC error.
inline constexpr int kContractBuilderShift = -2000;
inline constexpr int kContractEvmFailedCode = -300 + kContractBuilderShift;
// A read-only call refused at once because its client's share of the read-only call
// workers is in use, or because every worker and queue place is.
inline constexpr int kReadOnlyClientBusyCode = -9;
inline constexpr int kReadOnlyPoolBusyCode = -10;
// The only contract type a deploy may name (EVM).
inline constexpr int64_t kEvmContractType = 0;

// The builders: fill `ack` (code, message; "contractJs" and "txJson" on success) and
// return "0" or the failure's code as text. `request` is a deploy_contract_req or a
// call_contract_req, `reply` a contractAck. Deploy: -1 bad address, -2 no height,
// -3 information too long, -5 a contract type other than 0, -4 no contract address,
// builder r - 2000; a type text without a number: kParseFailCode; an "info" that is
// not JSON text throws (the frame's kEndpointFailedCode). Call: -1 bad caller, -2 bad
// deployer, -3 tip text, -4 money text, -5 no height, -6 information too long, -7 no
// stored deploy, -8 it does not parse or is not of the EVM, builder r - 2000; a deploy
// without an integer "virtualMachine" throws. During the contract cycle blackout the
// call waits until it has passed. A call with "istochain" other than "true" is only
// run, with kReadOnlyCallGas, on a worker of the services' read-only pool under the
// share of `client` (the request's address; in-process callers share ""):
// kReadOnlyClientBusyCode or kReadOnlyPoolBusyCode when the pool refuses it.
std::string RpcDeployContract(void* request, void* reply);
std::string RpcCallContract(void* request, void* reply);
std::string RpcDeployContract(const deploy_contract_req& req, contractAck& ack, const ContractRouteServices& services);
std::string RpcCallContract(const call_contract_req& req, contractAck& ack, const ContractRouteServices& services,
                            const std::string& client);

// The endpoints' work after the request is read: the call first clears the last RPC
// error; code 0 "success", the builder, and an EVM failure answered with the last
// RPC error's code and message (the client sees -300 and the EVM's text). A deploy
// refused for a pending deploy of its deployer (TxHelper::kDeployPending or
// kDeployHoldFull, shifted) keeps its code and answers the builder's text.
void DeployContractWork(const deploy_contract_req& req, contractAck& ack, const ContractRouteServices& services);
void CallContractWork(const call_contract_req& req, contractAck& ack, const ContractRouteServices& services,
                      const std::string& client = {});

// "/GetDeployContractTransaction" and "/GetCallContractTransaction" (GET and POST).
void _DeployContract(const httplib::Request& request, httplib::Response& response);
void _CallContract(const httplib::Request& request, httplib::Response& response);

// A contract amount text ("tip", "money"): digits, optionally "." and digits, at most
// kMaxAmountTextLength bytes. false leaves `units` unchanged; otherwise the coins in
// units of 10^-8 (0 for a value past the unit range).
bool ContractAmountToUnits(const std::string& text, uint64_t& units);

#endif
