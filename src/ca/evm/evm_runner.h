#ifndef ZOR_CA_EVM_EVM_RUNNER_H
#define ZOR_CA_EVM_EVM_RUNNER_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ca/evm/evm_host.h"
#include "ca/evm/message.h"
#include "ca/evm/result.h"

// Runs one contract message on the interpreter and leaves the outcome in the host
// that served it. Every top-level run of a transaction gets a thread of its own; the
// caller waits at most kRunWait, and a run still going then is cancelled and its
// thread joined before the caller gets -3, so no late result ever reaches the host.
// The HTTP API's read-only call runs on the calling thread, bounded by the gas it is
// given (its caller bounds how many run at once).
namespace ZorEvm
{
// Gas of every run: a deploy or call carries min(sender's balance, this); the HTTP
// API's read-only call carries what its caller gives, at most this. It bounds a run by
// work, the same on every machine.
inline constexpr int64_t kMaxRunGas = 100000000;
// The wait for one top-level run: a safety net behind the gas limit. The host's work
// is priced so that the slowest run of the whole kMaxRunGas takes at most
// kSlowestRunShare of it on the machines the node runs on (bench_contract_run prints
// the figure beside the wait).
inline constexpr std::chrono::seconds kRunWait{10};
inline constexpr double kSlowestRunShare = 0.1;
// ExecuteByEvm's answer for a run that outlasted kRunWait, and DeployContract's and
// CallContract's: not a verdict on the transaction (a busy machine may answer it
// where another does not), so callers judging a block take it as "not decided yet".
inline constexpr int kExecuteTimedOut = -3;
inline constexpr int kRunTimedOut = kExecuteTimedOut - 30;

// The English text of a run status, "" for a number outside the table.
const std::map<int, std::string>& ErrorDescriptions();

// Runs the host's code for the message. Fills `output` (after a completed run),
// `outputError` (after a failed one) and `gasUsed` (after success). A top-level
// deploy (kind kCreate) meets the rules of a nested creation: init code past
// zvm::kMaxInitCodeSize does not run, and the code it leaves must pass
// zvm::DepositCode (size, 0xEF, deposit); else the run fails as out of gas (-4).
//  0; -1 the run's thread could not start; -3 no result within kRunWait (the run
//  is cancelled and joined, the host untouched by its result); -4 the run ended
//  with a status other than success; -5 a trie record could not be read or a
//  contract's root hash found: nothing of the run is to be used.
int ExecuteByEvm(const zvm::Message& message, EvmHost& host);
// The same run on the calling thread, without the wait: only its gas bounds it, so -3
// is never answered.
int ExecuteOnCallingThread(const zvm::Message& message, EvmHost& host);

// Runs init code of a contract created inside a run, on the calling thread (the run
// of which it is part bounds it). `result` receives the run's result; on success
// `output` the hex of the runtime code. 0; -2 the run did not succeed. The host's
// output, outputError and gasUsed are not touched.
int SynchronousExecuteByEvm(const zvm::Message& message, const std::vector<uint8_t>& code, EvmHost& host,
                            std::string& output, zvm::Result& result);

// A deploy: the caller has put the init code into the host's `code`; `contractAddress`
// is the address the new contract gets. 0 with the runtime code in the host's
// `output`; -6 the address already holds code (stored, or created earlier in the
// host's batch): nothing runs; -11, -12 host not prepared; -21 message not made;
// -31 ... -35 ExecuteByEvm failed with -1 ... -5; -5 the init code returned no
// runtime code. On 0 the new contract and those its init code created join the
// host's batch record.
int DeployContract(const std::string& deployerAddress, EvmHost& host, zvm::Message& message,
                   const std::string& contractAddress, int64_t blockTimestamp, int64_t blockPrevRandao,
                   int64_t blockNumber);

// A call: the caller has put the contract's stored code into the host's `code`;
// `input` is the call data as hex text. 0; -11, -12, -13 host not prepared; -1 the
// input gives no bytes (nothing runs); -21 message not made; -31 ... -35 as above.
// On 0 the contracts the run created join the host's batch record. The message's
// input does not outlive the call.
int CallContract(const std::string& sender, const std::string& input, EvmHost& host, uint64_t& transferAmount,
                 const std::string& contractAddress, zvm::Message& message, int64_t blockTimestamp,
                 int64_t blockPrevRandao, int64_t blockNumber);
// The same with the gas min(`gas`, kMaxRunGas) whatever the sender's balance, run on
// the calling thread (ExecuteOnCallingThread).
int RPC_CallContract(const std::string& sender, const std::string& input, EvmHost& host, uint64_t& transferAmount,
                     const std::string& contractAddress, zvm::Message& message, int64_t blockTimestamp,
                     int64_t blockPrevRandao, int64_t blockNumber, int64_t gas);
}  // namespace ZorEvm

#endif
