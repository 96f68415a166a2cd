#ifndef ZOR_CA_ALGORITHM_CONTRACT_BLOCK_H
#define ZOR_CA_ALGORITHM_CONTRACT_BLOCK_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract_tx_run.h"
#include "ca/evm/evm_runner.h"
#include "common/global.h"

class LedgerAtHeight;

#include "block.pb.h"
#include "proto/transaction.pb.h"

// The contract step of the ledger-backed block checks: every deploy and call of a
// block runs again on the EVM, in the dependency groups its data declares, and the
// block passes only when every run gives exactly what the block records (output,
// contract-info record, call-out part, touched contracts). The block's data comes
// from a peer: any JSON, or none; a wrong shape is a code, never an exception.
//
// Nothing is written to the store: each group's runs keep their storage in a cache of
// the group's own, dropped when the group check ends. Any number of threads may call
// these at once; the block, its parsed data and the declared lists are only read.
namespace ca_algorithm
{
// Codes of VerifyContractBlock beyond 0: -1 the data is not JSON (or nests deeper
// than ZorEvm::kContractDataDepth); -2 a transaction has no member in the data (data
// not an object, member missing, not an object, or without "dependentCTx"); then:
inline constexpr int kContractBlockBadDependencies = -3;      // "dependentCTx" not an array of texts
inline constexpr int kContractBlockTooManyDependencies = -4;  // past the bounds of contract_intake.h
// A member not of the contract-info record's form (ZorEvm::CheckContractInfoRecord),
// or one that is no transaction's of the block.
inline constexpr int kContractBlockBadRecord = -5;
// The ledger below the block (LedgerAtHeight at its height - 1) cannot be read, or
// lies more than LedgerAtHeight::kMaxUndoHeights below the own top.
inline constexpr int kContractBlockNoLedger = -6;
// Two inputs of the block's transactions spend one output (same owner and hash, as
// Checker::CheckConflict of the block finds them).
inline constexpr int kContractBlockSpentTwice = -7;
// More contract transactions than kMaxBlockContractGas pays for (checked before
// anything runs).
inline constexpr int kContractBlockGasTooHigh = -8;
inline constexpr int kContractBlockTaskNotMade = -10;      // a group task could not be made
inline constexpr int kContractBlockGroupFailed = -11;      // at least one group failed
// No group failed, but a group's runs outlasted the runner's wait kContractGroupTries
// times: the block is not judged yet (a later check decides), never refused for it.
inline constexpr int kContractBlockNotDecided = -12;

// The gas of all contract transactions of one block: each deploy or call counts the
// most a run may be given (ZorEvm::kMaxRunGas), so the bound holds before any run.
// The packager builds no block past it, and every check refuses one first.
inline constexpr int64_t kMaxBlockContractRuns = 128;
inline constexpr int64_t kMaxBlockContractGas = kMaxBlockContractRuns * ZorEvm::kMaxRunGas;
// The gas `contractTxs` deploys and calls count against kMaxBlockContractGas.
int64_t ContractGasOf(size_t contractTxs);

// Codes of verifyContractDependenciesTx beyond the fixed -1 ... -20 (listed there):
inline constexpr int kContractTxDeployNotNext = -21;   // a deploy's address is not its deployer's next one
inline constexpr int kContractTxAddressTaken = -22;    // a deploy's address already holds code
inline constexpr int kContractTxBlockNumberTooLarge = -23;  // the block's height passes int64
// A run outlasted the runner's wait kContractGroupTries times (the group is run again
// from its start while it does): no verdict.
inline constexpr int kContractTxNotDecided = -24;

// VerifyContractStorage's answer for a record that is not an object.
inline constexpr int kContractStorageNotRecord = -6;

// The verdict reads the block and the ledger as it stood below it (LedgerAtHeight at
// the block's height - 1: the stored blocks above that height undone), never what
// the node stored since, and asks no peer: every node that holds the chain the block
// builds on reaches the same one.

// The block check. 0 when the block is stored already or holds no deploy or call
// (its data then is not read), or when every group passes. -8 its deploys and calls
// pass kMaxBlockContractGas (nothing read or run); -1 the data is not JSON;
// -2 a transaction of the block has no member with "dependentCTx"; -3, -4 that list
// is not an array of texts, or holds more than kMaxContractStorageEntries entries or
// one longer than kMaxContractAddressLength; -5 kContractBlockBadRecord (checked per
// transaction in block order after -2 ... -4, then the member count); -7
// kContractBlockSpentTwice; -6 kContractBlockNoLedger; -10 a group task could not be
// made;
// -11 a group failed (every group is awaited first, each failure logged); -12
// kContractBlockNotDecided no group failed but one is not decided. The groups run in
// parallel on the contract-check workers (kContractExecThreads of them, as the
// packager's runs); a caller that is itself such a worker runs them inline.
// `saveType` is not read. `below`, when given, is the ledger below the block loaded
// by LoadLedgerBelow (the caller's, shared with its other rules); else the check
// loads its own.
int VerifyContractBlock(const CBlock& block, global::ca::SaveType saveType,
                        std::shared_ptr<const LedgerAtHeight> below = nullptr);

// The ledger below the block (LedgerAtHeight at its height - 1), loaded: 0, or
// kContractBlockNoLedger (logged; `ledger` then empty).
int LoadLedgerBelow(const CBlock& block, std::shared_ptr<const LedgerAtHeight>& ledger);

// One group: its transactions run in ascending hash order on one cache and one
// previous-hash map, so each sees what the earlier ones wrote; transactions other
// than deploys and calls are skipped. Each run takes the steps of RunContractTx
// (contract_tx_run.h), the packager's own, then its output and record are compared
// with the block's. The first failure ends the group:
//  -1 no member in `blockData`; -2 the sender cannot be derived; -3 it is not the
//  TxInfo "sender"; -6 a deploy without code; -7/-8 (deploy), -10/-11 (call) no
//  block timestamp / prevRandao; -9 the called contract has no code; c - 100 the
//  deploy failed with c; c - 200 the call failed with c; -12 the contract-info
//  record not made; -13 no declared list for the hash in `dependencies`; -14 the run
//  touched an undeclared contract; -15 the call-out part could not be rebuilt on
//  the inputs it names (ZorEvm::RebuildCallOut: a payer without input, an input not
//  held in the ledger, outputs the inputs do not pay); -16 the transaction's own
//  call-out part differs (ZorEvm::VerifyUtxo); -17 no
//  cache; -18 the recorded output differs (also: a machine other than the EVM with a
//  recorded output); -19 the record differs (VerifyContractStorage); -20 the member
//  or the TxInfo cannot be read (missing key, wrong type; also: another machine
//  without a recorded output); kContractTxDeployNotNext and kContractTxAddressTaken
//  (stored, or created earlier in the group) before the deploy runs;
//  kContractTxBlockNumberTooLarge; kContractTxNotDecided (every try outlasted the
//  run wait). The runs read `ledger` (loaded, at the block's height - 1); null: the
//  group loads its own (kContractBlockNoLedger when it cannot). Never raises.
int verifyContractDependenciesTx(const std::map<std::string, CTransaction>& txs,
                                 const std::map<std::string, std::vector<std::string>>& dependencies,
                                 const CBlock& block, const nlohmann::json& blockData, global::ca::SaveType saveType,
                                 const LedgerAtHeight* ledger = nullptr);

// true when every executed address is declared (a declared one left untouched is
// fine); otherwise each executed, declared and undeclared address is logged.
bool VerifyDirtyContract(const std::vector<std::string>& declared, const std::vector<std::string>& executed);

// Compares the recorded contract-info record with the computed one as JSON values, a
// missing key being null: 0; -1 "preHash", -2 "storage", -3 "log", -4 "destruction",
// -5 "creation" differ (the first in that order, both values logged);
// kContractStorageNotRecord when either is not an object.
int VerifyContractStorage(const nlohmann::json& recorded, const nlohmann::json& computed);
}  // namespace ca_algorithm

#endif
