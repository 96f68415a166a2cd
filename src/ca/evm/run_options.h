#ifndef ZOR_CA_EVM_RUN_OPTIONS_H
#define ZOR_CA_EVM_RUN_OPTIONS_H

#include <atomic>
#include <cstddef>

#include "ca/evm/gas_schedule.h"

namespace zvm
{
// Memory one top-level run may hold over all its live frames (frame memory and
// kept return data). Gas cannot bound it: a run may carry the sender's whole
// balance as gas. A frame that would pass it fails as if it ran out of gas.
inline constexpr size_t kRunMemoryLimit = 64u * 1024u * 1024u;

// How a top-level run is bounded. Nested frames of the run share these.
struct RunOptions
{
    int revision = kRevision;
    size_t memoryLimit = kRunMemoryLimit;
    // Set by anyone at any time; the run checks it at every backward jump and
    // every call and then ends with status kRejected. May be null. The caller keeps
    // it alive until Execute has returned.
    const std::atomic<bool>* cancel = nullptr;
};
}  // namespace zvm

#endif
