/*
 * Runs deploys and calls of contracts and turns each outcome into an integer code plus fields of
 * the host. A deploy or call prepares the host, then the message, then hands both to an executor,
 * which runs the host's code between BeginRun and EndRun. The interpreter's result then passes
 * through one finishing step that applies the deploy rules, writes storage after success and sets
 * output and gas used. Codes from the preparing and running stages are shifted by 10, 20 or 30, so
 * the number tells which stage failed.
 */
#include "ca/evm/evm_runner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "ca/evm/code_deposit.h"
#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_utils.h"
#include "ca/evm/hex.h"
#include "ca/evm/interpreter.h"
#include "ca/evm/status_code.h"
#include "include/logging.h"

namespace ZorEvm
{
namespace
{
// Terminal colour codes; each coloured text must end with kReset, or the colour runs on into later
// output.
constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";
}  // namespace

const std::map<int, std::string>& ErrorDescriptions()
{
    // Built once on first use, and thread-safe as a function-local static; the returned reference
    // stays valid until the program ends.
    static const std::map<int, std::string> table = [] {
        std::map<int, std::string> t;
        for (int code = -3; code <= 17; ++code)
        {
            t[code] = zvm::StatusText(code);
        }
        return t;
    }();
    return table;
}

namespace
{
// A top-level deploy meets the rules every creation meets: its init code runs only
// within the cap, and the code it leaves pays its deposit out of the gas left.
zvm::Result TopLevelResult(const zvm::Message& message, const std::vector<uint8_t>& code, zvm::Result result)
{
    // Calls and runs that already failed pass through unchanged, so the deposit is charged only
    // for code that is really going to be kept.
    if (message.kind != zvm::CallKind::kCreate || result.status != zvm::StatusCode::kSuccess)
    {
        return result;
    }
    // The deposit is taken from a copy, so the refusal log below still shows the gas left before
    // it.
    int64_t gasLeft = result.gasLeft;
    if (!zvm::InitCodeWithinCap(code.size()) || !zvm::DepositCode(result.output, gasLeft))
    {
        ERRORLOG("deployed code refused: {} bytes of init code, {} bytes of code, {} gas left", code.size(),
                 result.output.size(), result.gasLeft);
        // A refused deploy turns from success into out of gas with nothing left, which sends
        // FinishRun down its failure branch to -4.
        return zvm::Result(zvm::StatusCode::kOutOfGas, 0);
    }
    result.gasLeft = gasLeft;
    return result;
}
}  // namespace

namespace
{
// What a finished top-level run leaves in the host; the run's result is its own.
int FinishRun(const zvm::Message& message, const std::vector<uint8_t>& code, zvm::Result result, EvmHost& host)
{
    // Checked ahead of the status, because a run that met unreadable storage may still report
    // success on wrong data. The host's output and gasUsed are not set on this path.
    if (host.FaultCode() != 0)
    {
        host.EndRun();
        ERRORLOG("{}Evm execution failed: contract storage unreadable, fault {}{}", kRed, host.FaultCode(), kReset);
        return -5;
    }
    result = TopLevelResult(message, code, std::move(result));
    const std::string statusText = zvm::StatusText(result.status);
    DEBUGLOG("Evm execution Result: {}", statusText);
    // Set before the status is looked at, so the bytes a failed run returned reach the caller too,
    // and outputError is built from them.
    host.output = zvm::Hex(std::span<const uint8_t>(result.output));
    if (result.status != zvm::StatusCode::kSuccess)
    {
        host.EndRun();
        ERRORLOG("{}Evm execution failed! gas_left:{}, Output: {}{}", kRed, result.gasLeft, host.output, kReset);
        host.outputError = host.output + "output: " + statusText;
        std::cout << kRed << "contract execution failed! Result:" << statusText << " gas_left:" << result.gasLeft
                  << kReset << std::endl;
        ERRORLOG("contract execution failed! Result:{}, gas_left:{}", statusText, result.gasLeft);
        return -4;
    }
    // Storage is written only once the run has succeeded and a deploy has paid its deposit. The
    // output is already filled if this fails, so callers must go by the return code.
    if (host.CommitStorage() != 0)
    {
        host.EndRun();
        ERRORLOG("{}Evm execution failed: contract storage not written, fault {}{}", kRed, host.FaultCode(), kReset);
        return -5;
    }
    host.EndRun();
    // For a deploy this includes the deposit: with 100000 gas given, 40000 left after the run and
    // a deposit of 10000, gasLeft is 30000 and gasUsed 70000.
    host.gasUsed = message.gas - result.gasLeft;
    DEBUGLOG("output size: {}", result.output.size());
    DEBUGLOG("Output: {}", host.output);
    return 0;
}

// Init code past the cap never runs.
zvm::Result RunTopLevel(const zvm::Message& message, const std::vector<uint8_t>& code, EvmHost& host,
                        const zvm::RunOptions& options)
{
    // Refused init code gets a result like that of a run that used up its gas, so FinishRun needs
    // no separate case for it.
    const bool runs = message.kind != zvm::CallKind::kCreate || zvm::InitCodeWithinCap(code.size());
    return runs ? zvm::Execute(host, message, code, options) : zvm::Result(zvm::StatusCode::kOutOfGas, 0);
}
}  // namespace

int ExecuteByEvm(const zvm::Message& message, EvmHost& host)
{
    // The thread runs on its own copy: the caller may change the host's code field.
    const std::vector<uint8_t> code = host.code;
    zvm::RunOptions options;
    options.cancel = host.CancelFlag();
    host.BeginRun(message);

    // The runner captures these locals by reference, so once it has started it must be joined
    // before this function returns.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    zvm::Result result;
    std::thread runner;
    try
    {
        runner = std::thread([&] {
            // Runs outside the lock, which guards only the handover. Holding the mutex during the
            // run would keep the waiter from returning at its deadline.
            zvm::Result r = RunTopLevel(message, code, host, options);
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(r);
            done = true;
            finished.notify_one();
        });
    }
    catch (const std::exception& e)
    {
        ERRORLOG("can't start contract run: {}", e.what());
        return -1;
    }
    // The lock lives in its own block because a late runner still needs the mutex to store its
    // result; joining while holding it would deadlock.
    bool inTime = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a run that finishes before the wait begins, as well as spurious
        // wakeups.
        inTime = finished.wait_for(lock, kRunWait, [&] { return done; });
    }
    // A result that arrives after this point is dropped: FinishRun is skipped, so no storage is
    // committed and the output is not set.
    if (!inTime)
    {
        // The run sees the flag at its next jump or call; joining it before returning
        // means nothing of it reaches the host once the caller has it back.
        host.Cancel();
        runner.join();
        host.EndRun();
        ERRORLOG("{}Evm execution failed timeout!{}", kRed, kReset);
        std::cout << kRed << "contract execution failed timeout!" << kReset << std::endl;
        return kExecuteTimedOut;
    }
    // The result is there, but the thread may still be releasing the lock or notifying, and it
    // uses locals of this function.
    runner.join();
    return FinishRun(message, code, std::move(result), host);
}

int ExecuteOnCallingThread(const zvm::Message& message, EvmHost& host)
{
    const std::vector<uint8_t> code = host.code;
    zvm::RunOptions options;
    options.cancel = host.CancelFlag();
    host.BeginRun(message);
    // There is no deadline here. The host's cancel flag is still passed on, but nothing in this
    // function sets it.
    zvm::Result result = RunTopLevel(message, code, host, options);
    return FinishRun(message, code, std::move(result), host);
}

int SynchronousExecuteByEvm(const zvm::Message& message, const std::vector<uint8_t>& code, EvmHost& host,
                            std::string& output, zvm::Result& result)
{
    // Goes straight to the interpreter, without BeginRun, EndRun or a storage commit, since those
    // belong to the enclosing run. `result` is filled on failure as well, while `output` changes
    // only on success.
    result = zvm::Execute(host, message, code);
    DEBUGLOG("ContractAddress: {} , Result: {}", evm_utils::EvmAddrToString(message.recipient),
             static_cast<int>(result.status));
    if (result.status != zvm::StatusCode::kSuccess)
    {
        ERRORLOG("Evm execution failed!");
        DEBUGLOG("Output:   {}\n", zvm::Hex(std::span<const uint8_t>(result.output)));
        return -2;
    }
    output = zvm::Hex(std::span<const uint8_t>(result.output));
    DEBUGLOG("Output:   {}\n", output);
    return 0;
}

namespace
{
// After a deploy or call that succeeded: its new contracts hold code for the rest of
// the batch. A failed run created nothing.
void RecordCreated(EvmHost& host, const zvm::Address* deployed)
{
    // A host without a batch record has nothing to keep, and the run still counts as successful.
    if (host.createdInBatch == nullptr)
    {
        return;
    }
    if (deployed != nullptr)
    {
        host.createdInBatch->Add(*deployed);
    }
    // The contracts are keyed by address text, while the record takes the 20-byte form.
    for (const auto& [text, runtime] : host.createdContracts)
    {
        host.createdInBatch->Add(evm_utils::StringToEvmAddr(text));
    }
}
}  // namespace

int DeployContract(const std::string& deployerAddress, EvmHost& host, zvm::Message& message,
                   const std::string& contractAddress, int64_t blockTimestamp, int64_t blockPrevRandao,
                   int64_t blockNumber)
{
    const zvm::Address deployed = evm_utils::StringToEvmAddr(contractAddress);
    // Comes first, so a collision leaves the host unprepared and no code runs.
    if (host.HoldsCode(deployed))
    {
        ERRORLOG("contract address collision: {} already holds code", contractAddress);
        return -6;
    }
    int ret = evm_environment::MakeDeployHost(deployerAddress, contractAddress, host, blockTimestamp, blockPrevRandao,
                                              blockNumber, 0);
    if (ret != 0)
    {
        ERRORLOG("failed to make deploy host! The error code is:{}", ret);
        // The shift relies on negative codes from the helper: -1 becomes -11 and -2 becomes -12.
        return ret - 10;
    }
    // Takes the sender from the host's transaction context, so it has to follow MakeDeployHost.
    ret = evm_environment::MakeDeployMessage(host.txContext.origin, evm_utils::StringToEvmAddr(contractAddress),
                                             message, host.ledger);
    if (ret != 0)
    {
        ERRORLOG("fail to make deploy evm message");
        return ret - 20;
    }
    ret = ExecuteByEvm(message, host);
    if (ret != 0)
    {
        ERRORLOG("evm execute ret: {}", ret);
        // A timeout, -3, becomes -33, which must stay equal to kRunTimedOut.
        return ret - 30;
    }
    // The run succeeded but returned zero bytes. This -5 is not shifted, which tells it from -35,
    // a storage fault during the run.
    if (host.output.empty())
    {
        DEBUGLOG("deploy runtimecode is empty");
        return -5;
    }
    RecordCreated(host, &deployed);
    return 0;
}

namespace
{
using MessageMaker = int (*)(const zvm::Address&, const zvm::Address&, const std::vector<uint8_t>&, uint64_t,
                             zvm::Message&, const LedgerAtHeight*);
using Executor = int (*)(const zvm::Message&, EvmHost&);

// The message's gas is at most `gasCap`.
int RunCall(MessageMaker make, Executor execute, int64_t gasCap, const std::string& sender, const std::string& input,
            EvmHost& host, uint64_t& transferAmount, const std::string& contractAddress, zvm::Message& message,
            int64_t blockTimestamp, int64_t blockPrevRandao, int64_t blockNumber)
{
    // Shared by both kinds of call; `make` and `execute` decide how the message is built and on
    // which thread it runs.
    int ret = evm_environment::MakeCallHost(sender, contractAddress, transferAmount, host.code, host, blockTimestamp,
                                            blockPrevRandao, blockNumber);
    if (ret != 0)
    {
        ERRORLOG("fail to make call host, ret: {}", ret);
        return ret - 10;
    }
    const std::vector<uint8_t> bytes = evm_utils::StringTobytes(input);
    // Empty text and malformed hex both arrive as no bytes, so a call without any input data ends
    // here as well.
    if (bytes.empty())
    {
        ERRORLOG("fail to convert contract input to hex format");
        return -1;
    }
    ret = make(evm_utils::StringToEvmAddr(sender), evm_utils::StringToEvmAddr(contractAddress), bytes,
               transferAmount, message, host.ledger);
    if (ret != 0)
    {
        ERRORLOG("fail to make call evm message");
        return ret - 20;
    }
    // Only ever lowers the gas: 300000000 under a cap of 100000000 becomes 100000000, and a
    // negative cap counts as 0.
    message.gas = std::min(message.gas, std::max<int64_t>(gasCap, 0));
    ret = execute(message, host);
    DEBUGLOG("evm execute ret: {}", ret);
    // The input bytes end with this call.
    message.input = {};
    if (ret != 0)
    {
        return ret - 30;
    }
    RecordCreated(host, nullptr);
    return 0;
}
}  // namespace

int CallContract(const std::string& sender, const std::string& input, EvmHost& host, uint64_t& transferAmount,
                 const std::string& contractAddress, zvm::Message& message, int64_t blockTimestamp,
                 int64_t blockPrevRandao, int64_t blockNumber)
{
    // Uses the executor with the deadline, so a run that outlasts it is answered with -33.
    return RunCall(&evm_environment::MakeCallMessage, &ExecuteByEvm, kMaxRunGas, sender, input, host, transferAmount,
                   contractAddress, message, blockTimestamp, blockPrevRandao, blockNumber);
}

int RPC_CallContract(const std::string& sender, const std::string& input, EvmHost& host, uint64_t& transferAmount,
                     const std::string& contractAddress, zvm::Message& message, int64_t blockTimestamp,
                     int64_t blockPrevRandao, int64_t blockNumber, int64_t gas)
{
    // Stays on the caller's thread, where `gas` is the bound and -33 cannot occur.
    return RunCall(&evm_environment::RPC_MakeCallMessage, &ExecuteOnCallingThread, gas, sender, input, host,
                   transferAmount, contractAddress, message, blockTimestamp, blockPrevRandao, blockNumber);
}
}  // namespace ZorEvm
