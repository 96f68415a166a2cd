#ifndef ZOR_CA_ALGORITHM_LEDGER_H
#define ZOR_CA_ALGORITHM_LEDGER_H

#include <cstdint>
#include <map>
#include <string>

#include "proto/transaction.pb.h"

class LedgerAtHeight;

// The transaction rules that need the chain store: unspent and owned inputs, the
// balance of inputs and outputs, the previous transactions, the rules of each kind
// (stake, unstake, invest, disinvest, multi-sign set-up, bonus claim, spends of a
// multi-sign address) and the verify-signatures. They run after the stateless rules
// (MemVerifyTransactionTx) have passed. Stateless: every call reads committed data
// through its own DBReader, so any number of threads may run them at once. Nothing
// is written to the store.
namespace ca_algorithm
{
// Shifts added to inner codes so that a result names its stage.
inline constexpr int kSpentInStoredBlockShift = -100;  // a missing input's transaction is stored
inline constexpr int kMissingBlockShift = -200;        // it is not: the node may lack a block
inline constexpr int kUnstakeQualificationShift = -300;
inline constexpr int kInvestQualificationShift = -400;
inline constexpr int kDisinvestQualificationShift = -500;
inline constexpr int kBonusQualificationShift = -600;
inline constexpr int kMultiSignCosignerShift = -700;   // CheckMultiSignCosigners
inline constexpr int kDoubleSpendRefusalShift = -800;  // any other DoubleSpendCheck code

// At this height and below, the verify-signatures of genesis-owned, stake and invest
// transactions need only valid addresses.
inline constexpr uint64_t kBootstrapHeight = 500;

// The ledger rules of `tx` judged at `height` (commission bounds, bootstrap rule).
// `turnOnMissingBlockProtocol` also queues inputs whose transaction is unknown for
// fetching; `checkClaimTimeWindow` applies the daily window to a bonus claim.
//   0 passed
//  -1 data not the kind's JSON            -2 commission rate unreadable (bonus)
//  -3 commission rate out of range (bonus) -4 investors' bonus not computable
//  -5 bonus total differs from "BonusAmount"  -6 inputs differ from outputs
//  -7 a previous transaction unreadable   -8 it has no hash   -9 it pays not the signer
//  -10 stake commission out of range      -11 the owner has staked already
//  -12..-16 unstake shape                 -17 invest owner   -18..-22 disinvest shape
//  -23 multi-sign list unreadable         -24 multi-sign address registered already
//  -25..-28 bonus owner and outputs       -29 staking list unreadable
//  -30 not exactly one owner              -31 a verify-signer address invalid
//  -32 the owner's stake list unreadable (stake)
//  -33 a bonus claim pays an investor twice -34 it leaves an investor of its day out
//  -105, -107, -108 an input spent in a stored block; -205, -207, -208 an input whose
//  transaction is not stored; q - 300, q - 400, q - 500, q - 600 a qualification rule
//  failed with q; c - 700 a spend of a multi-sign address without its co-signers;
//  d - 800 any other double-spend check failure d (a store failure included).
// With `below` (the ledger below the transaction's block), the inputs of a deploy or
// call are judged there instead of in the store as it is now (held by their signer,
// valued once per transaction and signer): an input not held there is -108 when its
// transaction is stored, else -208; the ledger unreadable -802. `below` is not read
// for other kinds.
int VerifyTransactionTx(const CTransaction& tx, uint64_t height, bool turnOnMissingBlockProtocol,
                        bool checkClaimTimeWindow, const LedgerAtHeight* below = nullptr);

// Every input is unspent and belongs to its signer. When an input is not found and
// `missingUtxo` is given, its hash is written there; with
// `turnOnMissingBlockProtocol` it is also queued for fetching.
//   0 all inputs found; -1 data not the kind's JSON; -2 a signer's UTXOs unreadable;
//  -3 a stake by an address that has staked already; -4 the unstaker's stakes
//  unreadable; -5 the unstaked output is not a stake; -6 the disinvestor's
//  investments unreadable; -7 the withdrawn output is not an investment; -8 an input
//  is not among the signer's unspent outputs; -9 the staker's stake list unreadable.
int DoubleSpendCheck(const CTransaction& tx, bool turnOnMissingBlockProtocol, std::string* missingUtxo);

// The outputs of a bonus claim by `owner`: with n outputs, the first n - 2 pay every
// investor of `amounts` once, each its bonus less the commission at `rate`; output
// n - 2 pays the owner the inputs before the bonus (`inputsBeforeBonus`) less the gas
// burn (output n - 1) plus all commissions.
//   0 passed; -26 an investor output's value is wrong; -27 an output pays an address
//  without a bonus (or there are fewer than 2 outputs); -33 an investor paid twice;
//  -34 an investor left out; -28 output n - 2 does not pay the owner or its value is
//  wrong.
int CheckBonusOutputs(const CTransaction& tx, const std::string& owner, double rate,
                      const std::map<std::string, uint64_t>& amounts, uint64_t inputsBeforeBonus);

// The sender of a contract transaction: the signer of its first input without
// `contractAddr`, whose signature must verify. The flag has no effect.
//   0 with `fromAddr` set; -1 that input is unsigned; -2 its signature fails;
//  -3 every input carries `contractAddr`. `fromAddr` is cleared first, so on failure
//  it is empty.
int GetCallContractFromAddr(const CTransaction& tx, bool flag, std::string& fromAddr);

// The co-signers of a spend from a multi-sign address: `owner(0)` must be a
// registered multi-sign address whose set-up record lists the co-signers; the
// owner-signature entries after the first must be exactly "SignThreshold" distinct
// listed addresses.
//   0 passed; -1 no owner; -2 owner not a valid address; -3 multi-sign list
//  unreadable; -4 owner not registered; -5 its multi-sign UTXOs unreadable; -6 not
//  exactly one; -7 its set-up transaction unreadable; -8 that transaction or its
//  record does not parse; -9 a listed address invalid; -10 an address listed twice;
//  -11 fewer listed than the threshold; -12 not threshold-many co-signer entries;
//  -13 a co-signer not listed; -16 one co-signer signed more than once.
int CheckMultiSignCosigners(const CTransaction& tx);
}  // namespace ca_algorithm

#endif
