// Unsigned contract deploys and calls built for a client that signs them itself.
#include "api/http_contract.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/console_error.h"
#include "api/http_endpoint.h"
#include "api/http_limits.h"
#include "api/number_text.h"
#include "api/read_only_call_pool.h"
#include "api/refusal_log.h"
#include "api/rpc_build_common.h"
#include "api/rpc_create_transaction.h"
#include "ca/ca.h"
#include "ca/contract_cycle.h"
#include "ca/contract_tx_request.h"
#include "ca/evm/contract_registry.h"
#include "ca/rpc_error.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/ca_protomsg.pb.h"
#include "utils/address_util.h"
#include "utils/base64.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
using rpc_build::ToJson;

// Records the refusal in the reply and returns the same code as text, so a builder can do both in
// one return statement.
std::string Refused(contractAck& ack, int code, const std::string& message)
{
    Refuse(ack, code, message);
    return std::to_string(code);
}

// The reply of a built transaction: the request that will carry it, without the
// transaction (the client puts the signed one there through "/SendContractMessage").
void AnswerBuilt(contractAck& ack, const CTransaction& tx, uint64_t height, const std::vector<std::string>& touched,
                 TxHelper::vrfAgentType type, const Vrf& vrf)
{
    // The VRF is handed over only when the builder chose that agent type; for any other type `vrf`
    // holds nothing meaningful and a null pointer says so.
    const ContractTxMsgReq msg =
        MakeContractTxMsgReq("", height, touched, type == TxHelper::vrfAgentType::Vrf ? &vrf : nullptr);
    ack.contractJs = ToJson(msg);
    ack.txJson = ToJson(tx);
}

// A builder's failure as the reply; an EVM failure becomes kContractEvmFailedCode,
// which the endpoint answers from the last RPC error.
std::string BuilderFailed(contractAck& ack, int ret, const char* message)
{
    // The builder's codes are shifted before they reach the client. AnswerFromSlot compares
    // against codes shifted by the same constant, so the two places have to change together.
    return Refused(ack, ret + kContractBuilderShift, message);
}

// The endpoints' common end: an EVM failure is answered with the builder's own code
// and text as it left them in the thread's last RPC error.
void AnswerFromSlot(contractAck& ack)
{
    // A deploy refused because the deployer's last deploy is not saved yet keeps its
    // code but says why: the family message alone would send the client guessing.
    if (ack.code == TxHelper::kDeployPending + kContractBuilderShift ||
        ack.code == TxHelper::kDeployHoldFull + kContractBuilderShift)
    {
        // Only the message is replaced here; the shifted code stays, so a client can still
        // recognise the case by number.
        ack.message = GetRpcError().second;
        return;
    }
    // Success and the plain refusals leave here unchanged, as their code and message were already
    // set where they arose.
    if (ack.code != kContractEvmFailedCode)
    {
        return;
    }
    const auto [code, message] = GetRpcError();
    int64_t value = 0;
    // The slot keeps its code as text while the reply holds a number, hence the conversion.
    ack.code = ReadLeadingInteger(code, value) ? static_cast<int32_t>(value) : 0;
    ack.message = message;
}

// The read-only run on a worker of the pool: false when the pool refused it (the
// refusal is in `ack`), else `ret` is the run's answer. The builder leaves its error in
// the worker's RPC error slot; it is carried back to the calling thread's, where the
// endpoint answers it.
bool RunReadOnly(ReadOnlyCallPool& pool, const std::string& client, contractAck& ack, const std::function<int()>& run,
                 int& ret)
{
    std::pair<std::string, std::string> error;
    // The job captures `ret`, `error` and `run` by reference, and the first two are read as soon
    // as Run returns. This depends on Run coming back for an accepted job only after that job has
    // finished; a fire-and-forget pool would write to dead stack variables.
    const ReadOnlyCallPool::Verdict verdict = pool.Run(client, [&] {
        // The slot belongs to the worker thread, which may still hold the error of an earlier job.
        // Without the clear, a successful run could bring back someone else's error.
        RpcErrorClear();
        ret = run();
        error = GetRpcError();
    });
    if (verdict == ReadOnlyCallPool::Verdict::kClientFull)
    {
        // Busy answers come in floods: the refusal log bounds them per client.
        DEBUGLOG("read-only contract call refused: the client's share is in use");
        LogRefusal("GetCallContractTransaction busy", "read-only calls of this address at their share");
        Refuse(ack, kReadOnlyClientBusyCode, "too many read-only calls from this address, try again later");
        return false;
    }
    if (verdict == ReadOnlyCallPool::Verdict::kPoolFull)
    {
        DEBUGLOG("read-only contract call refused: every worker and queue place is in use");
        LogRefusal("GetCallContractTransaction busy", "read-only call workers and queue full");
        Refuse(ack, kReadOnlyPoolBusyCode, "read-only calls busy, try again later");
        return false;
    }
    // "0" stands for no error. In that case the calling thread's slot is left as it is, so it must
    // have been cleared beforehand, as CallContractWork does.
    if (error.first != "0")
    {
        SetRpcError(error.first, error.second);
    }
    return true;
}

// A clock installed in TxHelper::contractClock takes precedence over the system time, so the cycle
// check here runs on the clock set there.
uint64_t RouteNow()
{
    if (TxHelper::contractClock)
    {
        return TxHelper::contractClock();
    }
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}
}  // namespace

// Supplies the real height lookup, clock and one-second sleep. No read-only pool is assigned here;
// RpcCallContract uses the node's pool when that pointer is null.
ContractRouteServices ContractRouteServices::Default()
{
    ContractRouteServices s;
    s.discoverHeight = [](uint64_t& height) { return discoverTransactionHeight(height); };
    s.now = RouteNow;
    s.sleepSecond = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    return s;
}

// Converts a plain decimal amount to units, checking the shape first and leaving the number work
// to AmountTextToUnits. "12" and "12.5" have the right shape; "", ".5", "5.", "+1" and "1,5" are
// refused. `units` is written only on success.
bool ContractAmountToUnits(const std::string& text, uint64_t& units)
{
    // digits ( "." digits )?, the whole text.
    if (text.empty() || text.size() > kMaxAmountTextLength)
    {
        return false;
    }
    size_t at = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    {
        ++at;
    }
    // At least one digit has to precede the point, which is also where a sign or a leading space
    // is turned away.
    if (at == 0)
    {
        return false;
    }
    const size_t integerDigits = at;
    if (at < text.size())
    {
        // For "5." the point is at index 1 and the size is 2, so no digit follows and the text is
        // refused. Any other character after the digits is refused too.
        if (text[at] != '.' || at + 1 == text.size())
        {
            return false;
        }
        for (++at; at < text.size(); ++at)
        {
            if (text[at] < '0' || text[at] > '9')
            {
                return false;
            }
        }
    }
    // Leading zeros carry no value; without them the text is a plain amount text.
    size_t zeros = 0;
    // Stops one short of the integer digits so that a digit is left: "007.50" becomes "7.50", "00"
    // becomes "0", and "0.5" stays as it is.
    while (zeros + 1 < integerDigits && text[zeros] == '0')
    {
        ++zeros;
    }
    int64_t value = 0;
    if (!AmountTextToUnits(text.substr(zeros), value))
    {
        return false;
    }
    units = static_cast<uint64_t>(value);
    return true;
}

// Checks the request step by step and then has TxHelper build an unsigned deploy transaction. Each
// refusal sets the reply and returns its code as text, and "0" means built. Bad `info` text is the
// exception: it leaves by a throw, so callers must be ready for one.
std::string RpcDeployContract(const deploy_contract_req& req, contractAck& ack, const ContractRouteServices& services)
{
    const std::string deployer = StripLeading0x(req.addr);
    if (!isValidAddress(deployer))
    {
        API_CONSOLE_ERROR("Input addr error!");
        LogRefusal("GetDeployContractTransaction address", ShownText(deployer));
        return Refused(ack, -1, "Input addr error!");
    }
    uint64_t height = 0;
    if (const int r = services.discoverHeight(height); r != 0)
    {
        ERRORLOG("discoverTransactionHeight error {}", r);
        return Refused(ack, -2, "Created a deal height failed");
    }
    int64_t contractType = 0;
    if (!ReadLeadingInteger(req.nContractType, contractType))
    {
        RefuseNotNumber(ack, "nContractType", req.nContractType);
        // RefuseNotNumber chooses the code itself, so the return value is read back from the
        // reply.
        return std::to_string(ack.code);
    }
    // Checked as JSON and not used further; accept() builds no value, so nesting
    // costs no stack.
    if (!nlohmann::json::accept(req.info))
    {
        throw std::invalid_argument("info is not JSON text: " + ShownText(req.info));
    }
    // The limit applies to the encoded text, which is what goes into the transaction. Base64 turns
    // 3 bytes into 4 characters, so 300 bytes of input count as 400.
    const std::string encodedInfo = Base64Encode(req.txInfo);
    if (encodedInfo.size() > kMaxInfoLength)
    {
        ERRORLOG("The information entered exceeds the specified length!");
        return Refused(ack, -3, "The information entered exceeds the specified length");
    }
    if (contractType != kEvmContractType)
    {
        ERRORLOG("nContractType Invalid: {}", contractType);
        return Refused(ack, -5, "nContractType Invalid");
    }
    std::string code = req.contract;
    // Constructor arguments follow the bytecode directly: contract "6080" with data "0x2a" gives
    // "60802a". Data that does not begin with "0x", including the "0" placeholder, adds nothing.
    if (req.data != "0" && req.data.compare(0, 2, "0x") == 0)
    {
        code += req.data.substr(2);
    }
    const auto contractAddress = ZorEvm::GetLatestContractAddress(deployer);
    // The address may be absent, so it has to be tested before it is dereferenced in the builder
    // call.
    if (!contractAddress)
    {
        ERRORLOG("Get contractaddress failed! deployer {}", deployer);
        return Refused(ack, -4, "Get contractaddress failed!");
    }

    CTransaction tx;
    std::vector<std::string> touched;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Vrf;
    Vrf vrf;
    // The transaction is built for the height after the discovered one, while AnswerBuilt below
    // receives the discovered height itself. Keep the two apart when changing either.
    const int ret = TxHelper::CreateEvmDeployContractTransaction(height + 1, tx, touched, type, vrf, code, deployer,
                                                                 *contractAddress, encodedInfo, req.isFindUtxo, true);
    if (ret != 0)
    {
        ERRORLOG("Failed to create DeployContract transaction! ret:{}", ret);
        return BuilderFailed(ack, ret, "Failed to create DeployContract transaction!");
    }
    AnswerBuilt(ack, tx, height, touched, type, vrf);
    return "0";
}

// Builds a call to a deployed contract, either as a transaction meant for the chain or as a
// read-only run on a worker pool. The checks are shared; the two paths part only at the builder
// call, and `client` matters just for the pool.
std::string RpcCallContract(const call_contract_req& req, contractAck& ack, const ContractRouteServices& services,
                            const std::string& client)
{
    // Only the exact text "true" selects the chain path; "True", "1" or an empty field all lead to
    // the read-only run.
    const bool onChain = req.istochain == "true";
    const std::string caller = StripLeading0x(req.addr);
    if (!isValidAddress(caller))
    {
        ERRORLOG("Input addr error!");
        return Refused(ack, -1, "from addr error!");
    }
    const std::string deployer = StripLeading0x(req.deployer);
    if (!isValidAddress(deployer))
    {
        ERRORLOG("Input deployer error! {}", ShownText(deployer));
        return Refused(ack, -2, "to addr error!");
    }
    const std::string deployHash = StripLeading0x(req.deployutxo);
    const std::string input = StripLeading0x(req.args);
    const std::string contractAddress = StripLeading0x(req.contractAddress);
    uint64_t tip = 0;
    // Tip and money share one parser but have separate codes, -3 and -4, so the client can tell
    // which field was wrong.
    if (!ContractAmountToUnits(req.tip, tip))
    {
        ERRORLOG("input contract tip error ! ");
        LogRefusal("GetCallContractTransaction tip", ShownText(req.tip));
        return Refused(ack, -3, "input contract tip error !");
    }
    uint64_t money = 0;
    if (!ContractAmountToUnits(req.money, money))
    {
        ERRORLOG("regex match error");
        LogRefusal("GetCallContractTransaction money", ShownText(req.money));
        return Refused(ack, -4, "money regex match error");
    }
    uint64_t height = 0;
    if (const int r = services.discoverHeight(height); r != 0)
    {
        ERRORLOG("discoverTransactionHeight get top failed ret :{}", r);
        return Refused(ack, -5, "db get top failed!!");
    }
    DEBUGLOG("RpcCallContract create tx top: {}", height);
    const std::string encodedInfo = Base64Encode(req.txInfo);
    if (encodedInfo.size() > kMaxInfoLength)
    {
        ERRORLOG("The information entered exceeds the specified length");
        return Refused(ack, -6, "The information entered exceeds the specified length");
    }
    DBReader reader;
    std::string raw;
    // The deploy transaction must be stored on this node, as its data tells which virtual machine
    // the contract was made for.
    if (reader.GetTransactionByHash(deployHash, raw) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("get contract transaction failed!! {}", ShownText(deployHash));
        return Refused(ack, -7, "get contract transaction failed!!");
    }
    CTransaction deployTx;
    if (!deployTx.ParseFromString(raw))
    {
        ERRORLOG("contract transaction parse failed!! {}", deployHash);
        return Refused(ack, -8, "contract transaction parse failed!!");
    }
    // A stored deploy without the integer is answered by the frame's failure path.
    const int vmType = nlohmann::json::parse(deployTx.data()).at("TxInfo").at("virtualMachine").get<int>();

    CTransaction tx;
    uint64_t now = services.now();
    // Holds the request back while the clock is in the last three seconds of a cycle, reading the
    // time again after each sleep. The calling thread blocks meanwhile. Substituted services need
    // a `now` that moves on, or the loop does not end.
    while (isLast3SecondsOfCycle(now))
    {
        DEBUGLOG("XXXX txHash:{}, UTC Time:{}", tx.hash(),
                 MagicSingleton<TimeUtil>::GetInstance()->FormatUTCTimestamp(now));
        services.sleepSecond();
        now = services.now();
    }
    if (vmType != static_cast<int>(global::ca::VmType::EVM))
    {
        ERRORLOG("VmType is not EVM: {}", vmType);
        // Shares -8 with the parse failure above; only the message tells the two apart.
        return Refused(ack, -8, "VmType is not EVM");
    }

    std::vector<std::string> touched;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Vrf;
    Vrf vrf;
    int ret = 0;
    if (onChain)
    {
        // Runs on the calling thread, so an error left by the builder is already in the slot that
        // AnswerFromSlot reads.
        ret = TxHelper::CreateEvmCallContractTransaction(caller, deployer, input, encodedInfo, height + 1, tx, type,
                                                         vrf, tip, money, touched, contractAddress, req.isFindUtxo,
                                                         true);
    }
    else
    {
        // A pool given by the services takes precedence, which lets a caller use its own limits in
        // place of the node-wide pool.
        ReadOnlyCallPool& pool = services.readOnlyCalls != nullptr ? *services.readOnlyCalls : ReadOnlyCallPool::Node();
        // The run is capped at kReadOnlyCallGas, an argument the chain path does not pass. The
        // helper is created inside the job, so concurrent calls do not share one.
        const auto run = [&] {
            TxHelper helper;
            return helper.RPC_CreateEvmCallContractTransaction(caller, deployer, input, height + 1, tx, type, vrf, tip,
                                                               money, touched, contractAddress, req.isFindUtxo, true,
                                                               kReadOnlyCallGas);
        };
        // On false nothing was run and RunReadOnly has already written the busy code and message,
        // so `ret` must not be looked at.
        if (!RunReadOnly(pool, client, ack, run, ret))
        {
            return std::to_string(ack.code);
        }
    }
    if (ret != 0)
    {
        ERRORLOG("Create call contract transaction failed! ret:{}", ret);
        return BuilderFailed(ack, ret, "Create call contract transaction failed!");
    }
    DEBUGLOG("size =  {}", touched.size());
    for (const auto& addr : touched)
    {
        std::cout << "addr = " << "0x" << addr << std::endl;
    }
    AnswerBuilt(ack, tx, height, touched, type, vrf);
    return "0";
}

// Untyped form of the deploy builder. The pointers are cast without a check, so they must point to
// a deploy_contract_req and a contractAck. AnswerFromSlot is not run here: an EVM failure stays
// kContractEvmFailedCode, with its details in the thread's RPC error slot.
std::string RpcDeployContract(void* request, void* reply)
{
    return RpcDeployContract(*static_cast<const deploy_contract_req*>(request), *static_cast<contractAck*>(reply),
                             ContractRouteServices::Default());
}

std::string RpcCallContract(void* request, void* reply)
{
    return RpcCallContract(*static_cast<const call_contract_req*>(request), *static_cast<contractAck*>(reply),
                           ContractRouteServices::Default(), "");
}

void DeployContractWork(const deploy_contract_req& req, contractAck& ack, const ContractRouteServices& services)
{
    // Success is written first because the build path sets no code of its own; every refusal then
    // overwrites it. The returned text is ignored, since the reply already carries the code.
    Refuse(ack, 0, "success");
    RpcDeployContract(req, ack, services);
    AnswerFromSlot(ack);
}

void CallContractWork(const call_contract_req& req, contractAck& ack, const ContractRouteServices& services,
                      const std::string& client)
{
    // An error left by an earlier request on this thread would otherwise be open to AnswerFromSlot
    // as if this call had caused it.
    RpcErrorClear();
    Refuse(ack, 0, "success");
    RpcCallContract(req, ack, services, client);
    // Has to run on the same thread as the call above, because the slot is per thread, and after
    // it, because it rewrites the code the call left.
    AnswerFromSlot(ack);
}

void _DeployContract(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<deploy_contract_req, contractAck>(
        request, response, "GetDeployContractTransaction",
        [](const deploy_contract_req& req, contractAck& ack) {
            DeployContractWork(req, ack, ContractRouteServices::Default());
        });
}

void _CallContract(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<call_contract_req, contractAck>(
        request, response, "GetCallContractTransaction", [&request](const call_contract_req& req, contractAck& ack) {
            // The remote address identifies the client to the read-only pool, which refuses a
            // client whose share is in use. Callers that appear under one address therefore count
            // as one client.
            CallContractWork(req, ack, ContractRouteServices::Default(), request.remote_addr);
        });
}
