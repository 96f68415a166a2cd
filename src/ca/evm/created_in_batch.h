#ifndef ZOR_CA_EVM_CREATED_IN_BATCH_H
#define ZOR_CA_EVM_CREATED_IN_BATCH_H

#include <cstddef>
#include <set>
#include <shared_mutex>

#include "ca/evm/address.h"

// The contracts that earlier runs of one batch (a packager's batch, one block's check)
// have created and that are not in the store yet. Such an address already holds code:
// a later CREATE, CREATE2 or deploy to it in the same batch is a collision, as if the
// earlier contract were stored. The batch's owner keeps one beside the batch's
// ContractDataCache and hands it to every host of the batch; the runner adds a run's
// contracts only when the run succeeded. Its size is bounded by the gas of the batch's
// runs (every creation costs at least the creation price). Only grows. Any thread:
// lookups share the lock, additions take it alone.
class CreatedInBatch
{
public:
    bool Contains(const zvm::Address& address) const;
    void Add(const zvm::Address& address);
    size_t Size() const;

private:
    mutable std::shared_mutex _mutex;
    std::set<zvm::Address> _addresses;
};

#endif
