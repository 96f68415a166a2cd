#ifndef ZOR_DB_STAKE_RECORDS_VERSION_H
#define ZOR_DB_STAKE_RECORDS_VERSION_H

#include <cstdint>

// A process-wide count of the changes of the records verify-node qualification reads:
// the stake lists by address and the investment records (investors of a node, the
// invest outputs of an investor in a node). It rises after every committed store
// transaction that wrote one of them and whenever a store is opened, so that a value
// computed from those records while the count was v is current exactly as long as
// the count is still v. Never persisted: after a restart everything is computed
// again. Any thread.
uint64_t StakeRecordsVersion();

// Called by the store layer only: after the commit that made a change visible (a
// reader that saw the count before the rise may have read the old records) and on
// opening a store.
void BumpStakeRecordsVersion();

#endif
