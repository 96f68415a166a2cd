// The contract transaction builders: run the deploy or call on the EVM, then write
// down what the run did (its TxInfo, transfers, cost and gas) as the transaction.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "ca/contract.h"
#include "ca/contract_cycle.h"
#include "ca/contract_transaction_processor.h"
#include "ca/evm/contract_info.h"
#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_host.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/evm_utils.h"
#include "ca/evm/pending_deploys.h"
#include "ca/rpc_error.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/hex_code.h"
#include "utils/magic_singleton.h"
#include "utils/sutil.h"
#include "utils/time_util.h"

// While this is empty, ContractNow reads the UTC timestamp from TimeUtil. A function stored here
// replaces that clock for the deploy, call and RPC builders alike.
std::function<uint64_t()> TxHelper::contractClock;

namespace
{
const char* const kRed = "\033[31m";
const char* const kReset = "\033[0m";
// Shared by the three run failures below. The first slot takes the run's return code minus 100,
// the second the host's outputError, so a run returning -1 is reported to the RPC client as error
// -101 while the log keeps -1.
const char* const kRunFailedFormat = "Evm failed to call contract! error:%s , output:%s";

uint64_t ContractNow()
{
    if (TxHelper::contractClock)
    {
        return TxHelper::contractClock();
    }
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

bool HoldsAccount(const std::string& addr)
{
    // Only the lookup's result matters, where 0 means found. The account filled in here is
    // dropped.
    Account account;
    return MagicSingleton<AccountManager>::GetInstance()->FindAccount(addr, account) == 0;
}

// Creation code: an optional "0x", then a whole number of bytes in hex digits.
bool IsHexCode(const std::string& code)
{
    // Only a lower-case "0x" is skipped. A string shorter than two characters compares unequal, so
    // it is judged from its first character.
    const size_t from = code.compare(0, 2, "0x") == 0 ? 2 : 0;
    // The empty string and a bare "0x" both stop at the first test, and "0x6" at the second
    // because one digit is half a byte; "0x60" goes on. The size is never below from, so the
    // subtraction cannot wrap.
    if (code.size() == from || (code.size() - from) % 2 != 0)
    {
        return false;
    }
    return std::all_of(code.begin() + static_cast<std::ptrdiff_t>(from), code.end(),
                       [](char c) { return HexDigitValue(c) >= 0; });
}

// The height as the run's block number; false (logged) when it passes int64.
bool SignedHeight(uint64_t height, int64_t& out, std::string& error)
{
    // Compared as unsigned, before the cast: 9223372036854775807 still passes, while one more
    // would not fit the signed block number. On failure out keeps its old value and error holds
    // the text for the caller.
    if (height > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    {
        error = "height " + std::to_string(height) + " overflows the block number";
        ERRORLOG("{}", error);
        return false;
    }
    out = static_cast<int64_t>(height);
    return true;
}

// The block a signed build's run sees: its time, the sender's previous randao and the
// height as block number. 0; -3 no block time; -4 no previous randao; -5 the height
// passes int64.
int RunBlockContext(uint64_t now, const std::string& fromAddr, uint64_t height, int64_t& blockTimestamp,
                    int64_t& blockPrevRandao, int64_t& blockNumber)
{
    blockTimestamp = evm_environment::CalculateBlockTimestamp(now);
    // Both calculations report failure as a negative value, so zero counts as valid. The outputs
    // are filled in order, and a failure leaves the later ones untouched.
    if (blockTimestamp < 0)
    {
        ERRORLOG("no block timestamp for {}", now);
        return -3;
    }
    blockPrevRandao = evm_environment::CalculateBlockPrevRandao(fromAddr);
    if (blockPrevRandao < 0)
    {
        ERRORLOG("no previous randao of {}", fromAddr);
        return -4;
    }
    // The text is not passed on, since SignedHeight has already logged it; the caller here gets
    // only the code.
    std::string heightError;
    if (!SignedHeight(height, blockNumber, heightError))
    {
        return -5;
    }
    return 0;
}

// The keys every contract TxInfo carries.
nlohmann::json BaseTxInfo(const EvmHost& host, const zvm::Message& message, const std::string& input)
{
    nlohmann::json txInfo;
    txInfo["version"] = 0;
    txInfo["sender"] = evm_utils::EvmAddrToString(message.sender);
    txInfo["recipient"] = evm_utils::EvmAddrToString(message.recipient);
    // Cast so that the JSON holds the plain number of the enum.
    txInfo["virtualMachine"] = static_cast<int32_t>(global::ca::VmType::EVM);
    txInfo["input"] = input;
    // The time and randao are read from the host's context rather than passed in by the builder,
    // so the record is tied to the host that was run.
    txInfo["blockTimestamp"] = host.txContext.blockTimestamp;
    txInfo["blockPrevRandao"] = evm_utils::EvmcUint256beToUint32(host.txContext.prevRandao);
    return txInfo;
}

// Only calls add these keys; a deploy's TxInfo goes without them. Both callers pass their toAddr
// as the deployer.
void AddCallKeys(nlohmann::json& txInfo, uint64_t tip, uint64_t transferAmount, const std::string& deployer)
{
    txInfo["donation"] = tip;
    txInfo["transfer"] = transferAmount;
    txInfo["contractDeployer"] = deployer;
}

uint64_t GasUsed(const EvmHost& host)
{
    // The host's counter is signed. A negative value cast directly would become a huge cost, -1
    // turning into 18446744073709551615, so it counts as 0.
    return host.gasUsed > 0 ? static_cast<uint64_t>(host.gasUsed) : 0;
}

// Signs and hashes a filled transaction; 0, or -2 when the signer failed.
int SignAndHash(CTransaction& outTx, const std::string& sender, const TxHelper::ContractSigner& sign)
{
    // An empty signer marks an unsigned build. That is a success, and neither a signature nor a
    // hash is set here.
    if (!sign)
    {
        return 0;
    }
    const int ret = sign(outTx, sender);
    if (ret != 0)
    {
        std::cout << kRed << __FILE__ << ":" << __LINE__ << " " << __func__ << " "
                  << Sutil::Format("sig fial %s", ret) << kReset << std::endl;
        ERRORLOG("signing the contract transaction of {} failed: {}", sender, ret);
        return -2;
    }
    // Hashed after signing, so the hash covers the transaction as the signer left it. A field
    // changed after this point would no longer match the hash.
    outTx.set_hash(Getsha256hash(outTx.SerializeAsString()));
    return 0;
}
}  // namespace

// The order of steps matters: everything that can be refused cheaply comes first, then the address
// is held, then the code runs and the transaction is made. Once the hold is taken, each failure
// must release it, while success keeps it.
int TxHelper::CreateEvmDeployContractTransaction(uint64_t height, CTransaction& outTx,
                                                 std::vector<std::string>& dirtyContract, vrfAgentType& type,
                                                 Vrf& information, std::string& code, const std::string& fromAddr,
                                                 const std::string& contractAddress, const std::string& info,
                                                 bool isFindUtxo, bool isUnsigned)
{
    // An unsigned build skips this because no local account has to sign for it.
    if (!isUnsigned && !HoldsAccount(fromAddr))
    {
        std::cout << kRed << "Failed to find account:" << fromAddr << kReset << std::endl;
        ERRORLOG("Failed to find account {}", fromAddr);
        return -1;
    }

    EvmHost host;
    // The code is a reference, so the caller's string loses its whitespace too. This has to come
    // before IsHexCode, which would reject a line break. The lambda takes an unsigned char because
    // isspace is undefined for negative values.
    code.erase(std::remove_if(code.begin(), code.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
               code.end());
    if (!IsHexCode(code))
    {
        // Judged here so a client's text is never repeated whole into the log.
        ERRORLOG("fail to convert contract code to hex format ({} characters)", code.size());
        return -2;
    }
    host.code = evm_utils::StringTobytes(code);

    uint64_t now = ContractNow();
    // A deploy blocks its thread until the last seconds of the cycle have passed, reading the
    // clock again after each second. A clock set in contractClock must therefore move forward, or
    // the loop does not end.
    while (isLast3SecondsOfCycle(now))
    {
        DEBUGLOG("XXXX UTC Time:{}", MagicSingleton<TimeUtil>::GetInstance()->FormatUTCTimestamp(now));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        now = ContractNow();
    }
    // Set after the wait, so the transaction's time, the block timestamp and the hold all use the
    // same moment outside the blackout.
    outTx.set_time(now);

    int64_t blockTimestamp = 0;
    int64_t blockPrevRandao = 0;
    int64_t blockNumber = 0;
    // Done before the hold is taken, so these early returns have nothing to release.
    if (const int ret = RunBlockContext(now, fromAddr, height, blockTimestamp, blockPrevRandao, blockNumber);
        ret != 0)
    {
        return ret;
    }

    // Until its block is saved the deployer's next address stays the same: a second
    // deploy now would name the address of the first.
    const int hold = MagicSingleton<PendingDeploys>::GetInstance()->Hold(fromAddr, contractAddress, now);
    // Neither refusal releases anything: this build obtained no hold, and a release here could
    // drop the one that the earlier deploy still needs.
    if (hold == PendingDeploys::kHoldPending)
    {
        SetRpcError(std::to_string(kDeployPending),
                    "a deploy is pending: " + fromAddr + " already deploys to " + contractAddress +
                        ", wait for its block");
        ERRORLOG("a deploy of {} to {} is pending", fromAddr, contractAddress);
        return kDeployPending;
    }
    if (hold != 0)
    {
        SetRpcError(std::to_string(kDeployHoldFull), "too many deploys are pending");
        ERRORLOG("too many pending deploys, {} refused", fromAddr);
        return kDeployHoldFull;
    }

    zvm::Message message;
    const int ret = ZorEvm::DeployContract(fromAddr, host, message, contractAddress, blockTimestamp, blockPrevRandao,
                                           blockNumber);
    if (ret != 0)
    {
        // The run failed, so no block will come from this deploy. Without the release the sender's
        // next attempt would be refused as pending.
        ZorEvm::ReleaseDeployAddress(fromAddr, contractAddress);
        SetRpcError("-300", Sutil::Format(kRunFailedFormat, ret - 100, host.outputError));
        ERRORLOG("failed to deploy contract! The error code is:{}", ret);
        return -300;
    }

    // The choice between signed and unsigned is made here once; the Make step sees it only as a
    // signer that is set or empty.
    const ContractSigner sign = isUnsigned ? ContractSigner{} : ContractSigner{SigTx};
    const int made = MakeEvmDeployContractTransaction(height, outTx, dirtyContract, type, information, host, message,
                                                      isFindUtxo, info, sign);
    if (made != 0)
    {
        ZorEvm::ReleaseDeployAddress(fromAddr, contractAddress);
        ERRORLOG("Failed to create DeployContract transaction! The error code is:{}", made);
        // The offsets show which layer failed. A -5 from FillDeployOutTx becomes -1005 in the Make
        // step and -11005 here, while a failed signer's -2 becomes -10002.
        return made - 10000;
    }
    // The hold stays in place on this path, because the address is taken until the deploy's block
    // is saved.
    return 0;
}

// Works only from a finished run: the host supplies code, transfers and gas, the message supplies
// the addresses. It executes nothing itself, and it leaves the release of the held address to its
// caller.
int TxHelper::MakeEvmDeployContractTransaction(uint64_t height, CTransaction& outTx,
                                               std::vector<std::string>& dirtyContract, vrfAgentType& type,
                                               Vrf& information, const EvmHost& host, const zvm::Message& message,
                                               bool isFindUtxo, const std::string& info, const ContractSigner& sign)
{
    const std::string sender = evm_utils::EvmAddrToString(message.sender);
    // For a deploy the recorded input is the creation code, turned back into text from the host's
    // bytes.
    const nlohmann::json txInfo = BaseTxInfo(host, message, evm_utils::BytesToString(host.code));
    ZorEvm::GetCalledContract(host, dirtyContract);

    // The transaction is addressed to the fixed virtual deploy address, not to the new contract.
    // The message's recipient is recorded inside txInfo instead.
    const int ret = ZorEvm::FillDeployOutTx(sender, global::ca::kVirtualDeployContractAddr, host.transfers, txInfo,
                                            GasUsed(host), height, outTx, type, information, info, isFindUtxo);
    if (ret != 0)
    {
        ERRORLOG("FillDeployOutTx fail ret : {}", ret);
        return ret - 1000;
    }
    return SignAndHash(outTx, sender, sign);
}

// Unlike a deploy, a call takes no address hold and never waits. A return of -99 means the call
// was queued and outTx was not filled, so callers must tell it apart from the failure codes.
int TxHelper::CreateEvmCallContractTransaction(const std::string& fromAddr, const std::string& toAddr,
                                               const std::string& input, const std::string& info, uint64_t height,
                                               CTransaction& outTx, vrfAgentType& type, Vrf& information,
                                               uint64_t tip, uint64_t transferAmount,
                                               std::vector<std::string>& dirtyContract,
                                               const std::string& contractAddress, bool isFindUtxo, bool isUnsigned)
{
    if (!isUnsigned && !HoldsAccount(fromAddr))
    {
        ERRORLOG("Failed to find account {}", fromAddr);
        return -1;
    }

    EvmHost host;
    std::vector<uint8_t> code;
    // Loaded before the blackout check, so a call whose contract code cannot be read fails at once
    // with -2 instead of being queued.
    if (evm_utils::GetContractCode(contractAddress, code) != 0)
    {
        ERRORLOG("fail to get contract code");
        return -2;
    }
    host.code = code;

    const uint64_t now = ContractNow();
    // In the last seconds of the cycle the call's arguments are handed to the TransactionProcessor
    // instead of being run. If they cannot be saved the caller gets kCallQueueFull, otherwise -99.
    if (isLast3SecondsOfCycle(now))
    {
        if (MagicSingleton<TransactionProcessor>::GetInstance()->saveTransaction(
                now, fromAddr, toAddr, input, info, tip, transferAmount, contractAddress, false) != 0)
        {
            ERRORLOG("the call of {} in the blackout could not be queued", fromAddr);
            return kCallQueueFull;
        }
        return -99;
    }
    outTx.set_time(now);

    int64_t blockTimestamp = 0;
    int64_t blockPrevRandao = 0;
    int64_t blockNumber = 0;
    if (const int ret = RunBlockContext(now, fromAddr, height, blockTimestamp, blockPrevRandao, blockNumber);
        ret != 0)
    {
        return ret;
    }

    zvm::Message message;
    // The run gets its own variable, so the amount recorded in TxInfo below stays the one the
    // caller asked for.
    uint64_t amount = transferAmount;
    const int ret = ZorEvm::CallContract(fromAddr, input, host, amount, contractAddress, message, blockTimestamp,
                                         blockPrevRandao, blockNumber);
    if (ret != 0)
    {
        SetRpcError("-300", Sutil::Format(kRunFailedFormat, ret - 100, host.outputError));
        ERRORLOG("Evm failed to call contract! ret : {}", ret);
        return -300;
    }

    const ContractSigner sign = isUnsigned ? ContractSigner{} : ContractSigner{SigTx};
    const int made = MakeEvmCallContractTransaction(height, outTx, dirtyContract, type, information, host, message,
                                                    input, tip, transferAmount, toAddr, isFindUtxo, info, sign);
    if (made != 0)
    {
        ERRORLOG("Failed to create CallContract transaction! The error code is:{}", made);
        // Same layering as for a deploy: a -3 from FillCallOutTx arrives here as -1003 and leaves
        // as -11003.
        return made - 10000;
    }
    return 0;
}

int TxHelper::MakeEvmCallContractTransaction(uint64_t height, CTransaction& outTx,
                                             std::vector<std::string>& dirtyContract, vrfAgentType& type,
                                             Vrf& information, const EvmHost& host, const zvm::Message& message,
                                             const std::string& input, uint64_t tip, uint64_t transferAmount,
                                             const std::string& toAddr, bool isFindUtxo, const std::string& info,
                                             const ContractSigner& sign)
{
    const std::string sender = evm_utils::EvmAddrToString(message.sender);
    nlohmann::json txInfo = BaseTxInfo(host, message, input);
    AddCallKeys(txInfo, tip, transferAmount, toAddr);
    // The run's output is recorded only in an unsigned build; a signed transaction leaves it out.
    // The key must be added before FillCallOutTx receives txInfo.
    if (!sign)
    {
        txInfo["output"] = host.output;
    }
    ZorEvm::GetCalledContract(host, dirtyContract);

    const int ret = ZorEvm::FillCallOutTx(sender, toAddr, host.transfers, txInfo, height, GasUsed(host), outTx, type,
                                          information, tip, info, isFindUtxo);
    if (ret != 0)
    {
        ERRORLOG("FillCallOutTx fail ret: {}", ret);
        return ret - 1000;
    }
    // Comes last because the signature and hash have to cover the filled transaction.
    return SignAndHash(outTx, sender, sign);
}

// Runs a call for an RPC client and returns its result in outTx without account check, blackout
// check, signature or hash. The unnamed parameters are ignored. Its codes differ from the signed
// call's: unreadable contract code gives -1 here, not -2.
int TxHelper::RPC_CreateEvmCallContractTransaction(const std::string& fromAddr, const std::string& toAddr,
                                                   const std::string& input, uint64_t height, CTransaction& outTx,
                                                   vrfAgentType& /*type*/, Vrf& /*information*/, uint64_t tip,
                                                   uint64_t transferAmount,
                                                   std::vector<std::string>& /*dirtyContract*/,
                                                   const std::string& contractAddress, bool /*isFindUtxo*/,
                                                   bool /*isUnsigned*/, int64_t gas)
{
    EvmHost host;
    std::vector<uint8_t> code;
    if (evm_utils::GetContractCode(contractAddress, code) != 0)
    {
        SetRpcError("-9", "fail to get contract code");
        ERRORLOG("fail to get contract code");
        return -1;
    }
    host.code = code;

    const uint64_t now = ContractNow();
    outTx.set_time(now);
    const int64_t blockTimestamp = evm_environment::CalculateBlockTimestamp(now);
    if (blockTimestamp < 0)
    {
        SetRpcError("-10", "Calculate block timestamp failed!");
        ERRORLOG("Calculate block timestamp failed!");
        return -2;
    }
    int64_t blockNumber = 0;
    std::string heightError;
    // Here the text is passed on to the client, unlike in RunBlockContext, which drops it.
    if (!SignedHeight(height, blockNumber, heightError))
    {
        SetRpcError("-13", heightError);
        return -4;
    }

    zvm::Message message;
    uint64_t amount = transferAmount;
    // The fixed kRpcPrevRandao stands in for the sender's previous randao, so an address without
    // one can still be run. This is also the only builder where the caller passes a gas value to
    // the run.
    const int ret = ZorEvm::RPC_CallContract(fromAddr, input, host, amount, contractAddress, message, blockTimestamp,
                                             kRpcPrevRandao, blockNumber, gas);
    if (ret != 0)
    {
        SetRpcError("-300", Sutil::Format(kRunFailedFormat, ret - 100, host.outputError));
        ERRORLOG("Evm failed to call contract! ret : {}", ret);
        return -300;
    }

    nlohmann::json txInfo = BaseTxInfo(host, message, input);
    AddCallKeys(txInfo, tip, transferAmount, toAddr);
    // Added in every case, since the result of the run is what this transaction carries back.
    txInfo["output"] = host.output;
    nlohmann::json data;
    // TxInfo is nested under its own key and stored as JSON text in the data field. Besides that,
    // outTx gets only its time and type here; the host's transfers and gas used are not written
    // into it.
    data["TxInfo"] = txInfo;
    outTx.set_type(global::ca::kTxSign);
    outTx.set_data(data.dump());
    return 0;
}
