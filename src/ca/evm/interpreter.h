#ifndef ZOR_CA_EVM_INTERPRETER_H
#define ZOR_CA_EVM_INTERPRETER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ca/evm/host.h"
#include "ca/evm/jump_analysis.h"
#include "ca/evm/message.h"
#include "ca/evm/result.h"
#include "ca/evm/run_options.h"

namespace zvm
{
// Runs `code` for `message` against `host` under the Cancun rules and answers how
// the frame ended: status, gas left, refund, output (owned by the result).
//
// Called with no run in progress on this thread, it starts a top-level run bounded
// by `options`. Called on a thread where a run is in progress (a host running a
// nested frame from its Call), the frame joins that run: it shares the run's
// memory limit and cancellation flag, and `options` other than the revision are
// not read.
//
// Statuses: kSuccess; kRevert (gas left and output kept); kOutOfGas also when the
// run's memory limit would be passed; kRejected when the cancellation flag was
// seen set, or when `options.revision` is not kRevision; kInternalError when an
// allocation failed anyway. Every other failure status leaves no gas.
//
// Any number of threads may run at once, each with its own host. The analysis of
// code is shared through a locked cache.
Result Execute(Host& host, const Message& message, std::span<const uint8_t> code, const RunOptions& options = {});
// The same for code analysed before (AnalyseCode): a host that keeps each account's
// analysis for the run neither copies nor hashes the code again per frame.
Result Execute(Host& host, const Message& message, const std::shared_ptr<const CodeAnalysis>& analysis,
               const RunOptions& options = {});

// What a host keeps for the run in progress on this thread (journal entries, transient
// and storage slots, per-address entries) counts against the run's memory limit
// beside the frames' memory. HoldRunMemory adds `bytes`; false when the limit is now
// passed: the bytes stay counted and the frame whose instruction asked fails as out
// of gas when the instruction ends. ReleaseRunMemory gives back what was held (never
// more than is held). Both do nothing when no run is in progress on this thread.
bool HoldRunMemory(size_t bytes);
void ReleaseRunMemory(size_t bytes);
}  // namespace zvm

#endif
