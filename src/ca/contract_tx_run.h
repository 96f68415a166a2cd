#ifndef ZOR_CA_CONTRACT_TX_RUN_H
#define ZOR_CA_CONTRACT_TX_RUN_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract_run_info.h"
#include "proto/transaction.pb.h"

class ContractDataCache;
class CreatedInBatch;
class LedgerAtHeight;

// One deploy or call run again as every node that judges it runs it: the packager
// before the transaction goes into a contract block, and every block check after.
// Both take these same steps, so the packager never builds a transaction the
// signers refuse; each caller answers a failed step with codes of its own.
//
// The run reads the store (code, storage) and, for balances, the deploy count and the
// call-out part's inputs, the ledger the caller gives: the chain as it stood below
// the block the run is for, so that a payment stored since changes nothing. It
// writes only the caller's batch cache and previous-hash map; nothing asks peers. A
// failed step is logged. Exceptions of the store or the runner reach the caller.

// The steps of one run, in the order they are taken; a failed run names the first
// step that failed.
enum class ContractRunStep
{
    kDone,             // every step passed
    kTxInfo,           // the TxInfo cannot be read (ReadContractRunInfo)
    kSender,           // no sender derivable from the signed inputs (code: GetCallContractFromAddr's)
    kOtherMachine,     // a machine other than the EVM: nothing runs
    kPayment,          // a call's "contractDeployer" or "donation" cannot be read
    kSenderDiffers,    // the derived sender is not the TxInfo "sender"
    kBlockNumber,      // the block number passes int64
    kDeployNotNext,    // a deploy's address is not its deployer's next one
    kNoInitCode,       // a deploy's input gives no bytes
    kTimestamp,        // no block timestamp
    kPrevRandao,       // no block prevRandao
    kAddressTaken,     // a deploy's address holds code (stored, or created earlier in the batch)
    kDeploy,           // the deploy failed (code: the runner's)
    kNoContractCode,   // the called contract has no code
    kCall,             // the call failed (code: the runner's)
    kRecord,           // the contract-info record not made (code: ContractInfoAdd's)
    kNoCache,          // no batch cache to leave the run's storage in
    kNoDeclared,       // no declared contracts for the transaction
    kUndeclared,       // the run touched a contract the transaction did not declare
    kCallOutNotMade,   // the call-out part could not be rebuilt (code: ZorEvm::RebuildCallOut's)
    kCallOutDiffers,   // the transaction's own call-out part differs (code: ZorEvm::VerifyUtxo's)
    kNotDecided,       // the deploy or call outlasted the runner's wait: no verdict (code: the runner's)
};

// Runs of one group, the first and the repeats, while a run answers kNotDecided.
inline constexpr int kContractGroupTries = 3;

struct ContractRunResult
{
    ContractRunStep step = ContractRunStep::kDone;
    // The failed call's own answer for the steps that name one above; else 0.
    int code = 0;
    ContractRunInfo info;
    std::string fromAddr;
    std::string output;       // the runner's output
    nlohmann::json record;    // the contract-info record (ContractInfoAdd)
};

// Runs `tx` (a deploy or a call) at `blockNumber` on `cache` (null: kNoCache once
// the run is done) knowing the contracts `created` earlier in the batch (null: none),
// then checks it against what it declared and its call-out part against the one
// rebuilt from the run:
//   TxInfo, sender, machine, (call) payment, sender differs, block number;
//   deploy: next address, init code, timestamp, prevRandao, address taken, deploy;
//   call: contract code, timestamp, prevRandao, call (a run that outlasted the
//   runner's wait: kNotDecided in place of kDeploy or kCall);
//   then record (the previous-hash map takes the transaction), cache (the run's
//   storage joins the cache), declared (`declared` null: kNoDeclared), undeclared,
//   call-out part rebuilt on the inputs `tx` names, valued in `ledger`
//   (RebuildCallOut), compared (VerifyUtxo). The gas, the balances, the sender's
//   deploy count (next address, create counter) come from `ledger` (loaded).
// kOtherMachine ends the run with `info` and `fromAddr` read.
ContractRunResult RunContractTx(const CTransaction& tx, uint64_t blockNumber, ContractDataCache* cache,
                                CreatedInBatch* created, std::map<std::string, std::string>& preHashMap,
                                const std::vector<std::string>* declared, const LedgerAtHeight& ledger);

#endif
