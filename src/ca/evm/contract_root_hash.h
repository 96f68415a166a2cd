#ifndef ZOR_CA_EVM_CONTRACT_ROOT_HASH_H
#define ZOR_CA_EVM_CONTRACT_ROOT_HASH_H

#include <string>

#include "mpt/contract_data_cache.h"

class LedgerAtHeight;

// The storage root hash of a contract: from the batch cache when it holds a newer one
// (key address + "_rootHash"), else from the contract-info record of the contract's
// latest transaction in `ledger` (LatestContractTxAt: null, the latest saved one).
// 0 with `rootHash` set (left as passed, normally empty,
// when that record has a null "storage": no storage yet); on failure `rootHash` is
// untouched and the answer is
//  -1 no latest transaction (none in the ledger, or unreadable); -2 its block unknown; -3 the block unreadable;
//  -4 the block does not parse, or (deploy) its transaction is unreadable;
//  -5 the block holds no record of it, or (deploy) the transaction does not parse;
//  -6 the record or the transaction's data is no readable JSON of the expected form.
// Reads the store through its own reader; `cache` may be null. Any thread.
int GetContractRootHash(const std::string& contractAddress, std::string& rootHash, ContractDataCache* cache,
                        const LedgerAtHeight* ledger = nullptr);

#endif
