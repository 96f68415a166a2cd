#ifndef ZOR_CA_CONTRACT_STATE_AT_H
#define ZOR_CA_CONTRACT_STATE_AT_H

#include <cstdint>
#include <string>
#include <vector>

class LedgerAtHeight;

// A contract as the ledger a run is judged on holds it: its newest transaction (whose
// record keeps its storage root) and its code, whatever blocks the node stored above
// the ledger's height. A null ledger, or one no block above changed the contract in,
// reads the store as it is now, exactly as the store's own reads answer.
//
// Stateless; any thread (each call takes a store reader of its own).

// LatestContractTxAt's answers beyond 0.
inline constexpr int kContractAbsentAtHeight = 1;      // no such contract in the ledger
inline constexpr int kContractLatestUnreadable = -1;   // the stored latest transaction unreadable
// The stored latest transaction was made above the height, yet no record above names
// an earlier one nor registers the contract.
inline constexpr int kContractLatestNotBelow = -2;

// The contract's newest transaction not made above the ledger's height (ledger null:
// the stored latest). 0 with `txHash` set; kContractAbsentAtHeight when the store
// holds none or a block above registered it; a negative code above (logged).
int LatestContractTxAt(const std::string& contract, const LedgerAtHeight* ledger, std::string& txHash);

// The contract's code text in the ledger: none for a contract registered above the
// height, the destruction's for one destroyed above it, else the stored code.
// 0 with `code`; 1 no code (not stored, or the read failed: logged then).
int ContractCodeTextAt(const std::string& contract, const LedgerAtHeight* ledger, std::string& code);

// The same as bytes, as evm_utils::GetContractCode answers: 0; 1 no code; -4 the
// text is no code (logged).
int ContractCodeAt(const std::string& contract, const LedgerAtHeight* ledger, std::vector<uint8_t>& code);

#endif
