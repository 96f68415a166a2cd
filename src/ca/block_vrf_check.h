#ifndef ZOR_CA_BLOCK_VRF_CHECK_H
#define ZOR_CA_BLOCK_VRF_CHECK_H

#include <functional>
#include <map>
#include <set>
#include <string>

#include "ca_protomsg.pb.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

// The checks of the VRF records that travel with a block: the signer-choice records
// of its transactions (in the signing flow), the issuing-node records of its
// agent-issued transactions, and the block's own record (both on every receiver of
// the broadcast). Each answers 0 or a negative code and logs its failure. Stateless;
// any thread (the checks read the node map and the store through their services).

// Transactions of a block keyed by `hash`, in key order (a later duplicate replaces
// an earlier one). The map points into the block it was made from, which must outlive
// it: a block's transactions are read, never copied, by its checks.
using TxMap = std::map<std::string, const CTransaction*>;

// All transactions of the block.
TxMap BlockTxMap(const CBlock& block);
// The agent-issued ones: those whose issuing node (`identity`) is not the address of
// any owner signature (utxo multiSign) of the transaction, and every contract
// transaction (its issuer is the distribution manager, whose record the packager
// always carries, even when the manager is the sender).
TxMap AgentIssuedTxMap(const CBlock& block);

// The signer-choice records against the block's transactions.
//  -1 a record names no transaction of `txs`;
//  -2 its key does not load; -3 its proof does not verify over the transaction;
//  -4 the transaction's verify-signers are not the ones the recorded choice gives;
//  -5 the proof is not the issuing node's (`identity`) or the record is about another
//     content than the transaction's own hash rule;
//  -6 a "Tx" transaction of `txs` has no record: every one must prove its choice,
//     else a chooser could pick its own signers.
int verifyVrfInfo(const google::protobuf::RepeatedPtrField<Vrf>& records, const TxMap& txs);

// The issuing-node records against the agent-issued transactions of `block`.
//  -1 a record names no agent-issued transaction; IsVrfVerifyNode's code c (for a
//  contract transaction VerifyContractDistributionManager's at the block's height
//  minus 1) gives c - 10.
int verifyTxVrfInfo(const google::protobuf::RepeatedPtrField<Vrf>& records, const TxMap& agentTxs,
                    const CBlock& block);

// The reference blocks named by the issuing-node records of the agent-issued transfers
// of `agentTxs` that `stored` does not hold, each once: until they are stored those
// records cannot be judged. A record naming no such transaction, and the record of a
// contract transaction (its issuer is judged on the chain below its block), name none
// here; verifyTxVrfInfo judges them.
std::set<std::string> UnstoredIssuingReferences(const google::protobuf::RepeatedPtrField<Vrf>& records,
                                                const TxMap& agentTxs,
                                                const std::function<bool(const std::string&)>& stored);
// The same over the agent-issued transactions of `block`, against the node's store.
std::set<std::string> UnstoredIssuingReferences(const google::protobuf::RepeatedPtrField<Vrf>& records,
                                                const CBlock& block);

// The block's own record: a proof over the block hash by the block's creator.
//  -2 its key does not load; -3 the proof does not verify; -4 the record names another
//  block; -5 the key is not the creator's (first signature's).
int verifyBlockVrfInfo(const Vrf& record, const CBlock& block);

// Runs the named checks at once on the work task pool and waits for every one of
// them, so a check may read what the caller holds. 0 when all pass; else the result
// of the first failing check in key order, with its key in `failedKey`. A check that
// throws counts as -1. Blocks the calling thread; not to be called from a work-pool
// thread.
int RunVrfChecks(const std::map<std::string, std::function<int()>>& checks, std::string& failedKey);

#endif
