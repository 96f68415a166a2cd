/*
 * Guards one set of addresses with a shared mutex; an addition waits until running lookups are
 * done.
 */
#include "ca/evm/created_in_batch.h"

#include <mutex>

bool CreatedInBatch::Contains(const zvm::Address& address) const
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _addresses.count(address) != 0;
}

void CreatedInBatch::Add(const zvm::Address& address)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    // Adding an address twice leaves one entry.
    _addresses.insert(address);
}

size_t CreatedInBatch::Size() const
{
    std::shared_lock<std::shared_mutex> lock(_mutex);
    return _addresses.size();
}
