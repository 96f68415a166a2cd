#ifndef ZOR_CA_EVM_STORAGE_STATUS_H
#define ZOR_CA_EVM_STORAGE_STATUS_H

#include "ca/evm/bytes32.h"

namespace zvm
{
// What a storage write did, measured against the slot's value at the start of the
// transaction (original) and before the write (current); SSTORE's price and refund
// follow from it. The host answers it; the numbers are fixed.
enum class StorageStatus : int
{
    kAssigned = 0,         // no net change worth pricing (current == new, or dirty slot)
    kAdded = 1,            // 0 -> 0 -> Z
    kDeleted = 2,          // X -> X -> 0
    kModified = 3,         // X -> X -> Z
    kDeletedAdded = 4,     // X -> 0 -> Z
    kModifiedDeleted = 5,  // X -> Y -> 0
    kDeletedRestored = 6,  // X -> 0 -> X
    kAddedDeleted = 7,     // 0 -> Y -> 0
    kModifiedRestored = 8, // X -> Y -> X
};

// The status of writing `value` into a slot that held `original` at the start of the
// transaction and holds `current` now. Every host answers SSTORE through this one rule.
inline StorageStatus StorageStatusOf(const Bytes32& original, const Bytes32& current, const Bytes32& value)
{
    const bool originalZero = original.IsZero(), currentZero = current.IsZero(), valueZero = value.IsZero();
    if (current == value)
        return StorageStatus::kAssigned;
    if (original == current)
        return originalZero ? StorageStatus::kAdded : (valueZero ? StorageStatus::kDeleted : StorageStatus::kModified);
    if (!originalZero && currentZero)
        return original == value ? StorageStatus::kDeletedRestored : StorageStatus::kDeletedAdded;
    if (!originalZero && valueZero)
        return StorageStatus::kModifiedDeleted;
    if (!originalZero && original == value)
        return StorageStatus::kModifiedRestored;
    if (originalZero && valueZero)
        return StorageStatus::kAddedDeleted;
    return StorageStatus::kAssigned;
}
}  // namespace zvm

#endif
