#ifndef ZOR_CA_ALGORITHM_BLOCK_H
#define ZOR_CA_ALGORITHM_BLOCK_H

#include <cstdint>
#include <functional>
#include <string>

#include "common/global.h"

#include "block.pb.h"

class LedgerAtHeight;

// The block rules of ca_algorithm: block hash, merkle root, the stateless block checks,
// the ledger-backed checks against the stored chain and the signer count before saving.
// Free functions without state: any number of threads may call them at once. The
// per-transaction rules run as jobs on the "work" task pool, each on its own copy; a
// caller that is itself a work-pool thread runs them inline instead of waiting on its
// own pool.
namespace ca_algorithm
{
inline constexpr uint32_t kBlockVersion = 0;
inline constexpr size_t kMaxBlockSize = 4194304;           // serialized bytes; exactly this passes
inline constexpr int kBlockTxVerifySignCount = 13;          // verify-signatures of every "Tx" transaction
inline constexpr size_t kBlockSignerCount = 7;              // distinct signers of a saved block
inline constexpr uint64_t kBlockFutureToleranceUs = 600000000;  // 600 s
inline constexpr uint64_t kBlockPastToleranceUs = 10000000;     // 10 s
inline constexpr int64_t kBlockReferenceDepth = 10;             // heights below the block
inline constexpr int kMemVerifyBlockBase = -10000;

// VerifyBlock's code for a block that fails the contract block check
// (VerifyContractBlock, logged with its own code).
inline constexpr int kVerifyBlockContractFailed = -11;
// VerifyBlock's code for a contract block whose check is not decided yet (its runs
// outlasted their wait on this node): no verdict, the caller checks it again later.
inline constexpr int kVerifyBlockNotDecided = -13;
// VerifyBlock's code for a block that spends one output twice (by the rule every
// block's signers apply), whatever it carries and whatever road it came by.
inline constexpr int kVerifyBlockSpentTwice = -14;

// Getsha256hash of the block serialized with `hash` and `sign` cleared. Signatures can
// be added afterwards without changing it.
std::string CalcBlockHash(CBlock block);

// The merkle root of the transactions' hash texts in block order: the empty text for
// no transaction, the hash itself for one; each level pairs (i, min(i+1, n-1)) and
// appends Getsha256hash(Getsha256hash(left) + Getsha256hash(right)).
std::string CalcBlockMerkle(CBlock block);

// The stateless checks, in this order: -1 version not 0; -2 serialized size above
// kMaxBlockSize; -3 hash differs from CalcBlockHash; -4 merkle root differs; -6 a
// transaction whose type is not "Tx"; -7 two transactions with one hash; -8 an empty
// transaction hash; -9 a transaction failed the stateless transaction rules (only with
// `verifyTransactions`; every one is awaited and, when `blockStatus` is given, reported
// there as (hash, unshifted code)). 0 when all pass.
int MemVerifyBlock(const CBlock& block, bool verifyTransactions = true, BlockStatus* blockStatus = nullptr);

// The ledger-backed checks. 0 when the block is already stored (nothing else checked)
// or every check passes. -1 the stored-block read failed; -2 the previous block is not
// stored; -3 it does not parse; -4 height is not previous + 1; MemVerifyBlock's code c
// as c - 10000; -5/-6/-7 the blocks at the reference height cannot be listed, read or
// parsed; -8 time outside the window (InBlockTimeWindow at the current time); -14
// kVerifyBlockSpentTwice two transactions spend one output (SpendsAnOutputTwice); with
// `verifyTransactions`: -9 a "Tx" transaction without exactly 13 verify-signatures,
// -10 a verification job could not be made, -11 the contract block check failed (run
// on the calling thread while the jobs run; answered without waiting for them), -13
// kVerifyBlockNotDecided the contract block check is not decided yet, -12 a
// transaction failed the ledger rules (reported in `blockStatus` as for MemVerifyBlock).
// `turnOnMissingBlockProtocol` and `checkClaimTimeWindow` go unchanged to the ledger
// rules; `saveType` goes to the contract block check. A contract block's ledger below
// it is loaded once (failing: -11) and read by the ledger rules of its deploys and
// calls (LedgerTxRule) and by the contract block check.
int VerifyBlock(const CBlock& block, bool turnOnMissingBlockProtocol = false, bool checkClaimTimeWindow = true,
                bool verifyTransactions = true, BlockStatus* blockStatus = nullptr,
                global::ca::SaveType saveType = global::ca::SaveType::Unknown);

// The full block rules as a value, with VerifyBlock's arguments in its order. The
// roads that judge a block from outside take one (VerifyBlock by default), so that a
// test can hand them another verdict.
using BlockRules = std::function<int(const CBlock& block, bool turnOnMissingBlockProtocol, bool checkClaimTimeWindow,
                                     bool verifyTransactions, BlockStatus* blockStatus, global::ca::SaveType saveType)>;

// The ledger rules VerifyBlock runs for one transaction of a block at `height`
// (VerifyTransactionTx): a deploy's or call's inputs judged in `below`, the ledger
// below the block, so that what the node stored since does not change the verdict;
// null, or any other kind: the store as it is. Its codes.
int LedgerTxRule(const CTransaction& tx, uint64_t height, bool turnOnMissingBlockProtocol, bool checkClaimTimeWindow,
                 const LedgerAtHeight* below);

// true when two transactions of the block spend one output (Checker::CheckConflict,
// the signers' rule); logged with the block's hash and the first loser.
bool SpendsAnOutputTwice(const CBlock& block);

// true when referenceTime - 10 s <= blockTime <= now + 600 s (both bounds inclusive).
bool InBlockTimeWindow(uint64_t blockTime, uint64_t referenceTime, uint64_t now);

// 0 when the signatures' public keys derive to exactly 7 distinct addresses (duplicate
// signatures of one signer count once); -1 otherwise.
int VerifyPreSaveBlock(const CBlock& block);
}  // namespace ca_algorithm

#endif
