#ifndef ZOR_CA_CHECKER_H
#define ZOR_CA_CHECKER_H

#include <string>
#include <vector>

#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

// Whether transactions spend the same input, told from the inputs they name alone (no
// database). The conflict key of one previous output named by an input is
//   its `hash` alone, for an input that carries a `contractAddr`;
//   `hash` + "_" + the address of the input's `vinSign.pub`, for every other input.
// The output index is not part of the key: all outputs one transaction pays to one
// address are one spendable unit, as in the UTXO store. Two transactions conflict
// when their key lists share a key.
//
// Every check is static, keeps no state and runs on the caller's thread under the
// caller's locks.
class Checker
{
public:
    // true when `a` and `b` share a conflict key.
    static bool CheckConflict(const CTransaction& a, const CTransaction& b);

    // true when `tx` conflicts with the transaction of any entry (anything with a
    // GetTransaction() that answers a CTransaction, such as the pool's entries); the
    // entries are tried in order and the first conflict ends the search. No entries:
    // false.
    template <typename Entries>
        requires requires(const Entries& entries) {
            { entries.begin()->GetTransaction() };
        }
    static bool CheckConflict(const CTransaction& tx, const Entries& entries)
    {
        for (const auto& entry : entries)
        {
            if (CheckConflict(tx, entry.GetTransaction()))
            {
                return true;
            }
        }
        return false;
    }

    // true when a transaction of `a` whose `type` is "Tx" conflicts with one of `b`
    // whose `type` is "Tx" (other transactions are ignored); the first conflict found
    // in block order ends the search and, when `conflictHash` is not null, writes
    // there the transaction hash of the conflicting transaction of `a`.
    static bool CheckConflict(const CBlock& a, const CBlock& b, std::string* conflictHash = nullptr);

    // Appends to `conflicts` every transaction of `block` that loses a conflict inside
    // the block: the one rule of an output spent twice within a block, for transfer
    // and contract blocks alike (the signers' check, every checker's contract step
    // and the packager's build). Keys here are `hash` + "_" + the owner whose outputs
    // the input spends, as saving names it (ca_algorithm::InputOwner: the signer's
    // address, or the contract address for a contract input of a deploy or call; the
    // signer's address where saving names none). Under each key held by several transactions the earliest `time` wins
    // (ties go to the smaller transaction hash, so every node drops the same ones)
    // and every other one is appended, once per key it loses on. A transaction that
    // names one key twice competes with itself and is appended once for it, except an
    // unstake or disinvest transaction, which may name its released output's
    // transaction twice.
    static void CheckConflict(const CBlock& block, std::vector<CTransaction>& conflicts);
};

#endif
