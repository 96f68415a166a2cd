#ifndef ZOR_CA_CONTRACT_PIPELINE_H
#define ZOR_CA_CONTRACT_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "ca/contract_tx_run.h"
#include "ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

class TransactionCache;

// What the packager's pipeline of one time bucket calls (TransactionCache::
// DealContractTransaction and ProcessContract); Default() wires the node's own.

// Workers of the cache's own group executor. The handler waits for group runs from
// a worker of the tx pool (or the dispatcher's thread); the runs never queue behind
// handlers on that pool, so a pool full of waiting handlers cannot starve them.
inline constexpr size_t kContractExecThreads = 8;
// Executions of one bucket at most: the first, and one more when the chain top moved
// past the height the first ran at before its block was built.
inline constexpr int kContractBucketRuns = 2;

// Codes of ProcessContract.
inline constexpr int kProcessContractNoTop = -1;
// The chain top is above the height the bucket ran at: nothing built, nothing
// cleared (the caller runs the bucket again or drops it).
inline constexpr int kProcessContractTopMoved = -2;
inline constexpr int kProcessContractEmpty = -3;
// A verification task that threw.
inline constexpr int kContractVerifyThrew = -20;
// An execution that threw.
inline constexpr int kContractExecThrew = -21;
// Drop code of a contract transaction whose group did not fit the block beside the
// groups taken before it.
inline constexpr int kContractTxNoRoom = -22;
// Drop code of a contract transaction that spends an output another transaction of
// the block spends, and of every member of its group: the block rule
// (Checker::CheckConflict) keeps the earliest and refuses a block holding both.
inline constexpr int kContractTxSpentTwice = -23;

struct ContractPipelineServices
{
    // The check of one transaction as its issuing node makes it (packing permission,
    // then DoHandleTx, which pools it in the cache's contract list): 0 or the code.
    // Runs on the work pool.
    std::function<int(TransactionCache& cache, const TxMsgReq& req)> verify;
    // One group (or one independent transaction) run at block number height + 1:
    // TransactionCache::_ExecuteContracts. Runs on the cache's group executor.
    std::function<std::pair<int, std::string>(TransactionCache& cache,
                                               const std::map<std::string, CTransaction>& group, uint64_t height)>
        execute;
    // 0 with the stored chain top.
    std::function<int(uint64_t& top)> readTop;
    // Starts the previous-hash seek of `height` (kept when one runs already).
    std::function<void(uint64_t height)> commitSeek;
    // Builds and starts signing the block over `txs` at height + 1, reading the
    // cache's records (BuildBlock); 0 or BuildBlock's code. Called under the cache's
    // contract locks.
    std::function<int(TransactionCache& cache, const std::list<CTransaction>& txs, uint64_t height)> buildBlock;
    // A listed contract transaction leaves without a block: recorded with its code
    // (DropIssuedTx). May be empty.
    std::function<void(const CTransaction& tx, int code)> drop;

    static ContractPipelineServices Default();
};

#endif
