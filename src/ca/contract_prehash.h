#ifndef ZOR_CA_CONTRACT_PREHASH_H
#define ZOR_CA_CONTRACT_PREHASH_H

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "net/msg_data.h"

#include "block.pb.h"
#include "proto/transaction.pb.h"

// The contract pre-hash chain as block acceptance and peers read it: which blocks are
// contract blocks, which contract a transaction deploys or calls, which contracts a
// block's records chain from, and the answers to a peer asking whether (or where) its
// latest transaction of a contract is ours. The pre-hashes are handed out during a
// run by ZorEvm::GetAndUpdateContractPreHash.
//
// Stateless; any thread. The handlers read the database through a reader of their own.

// Pairs one pre-hash check or seek request may carry.
inline constexpr size_t kMaxContractPreHashPairs = 199;
// Serialised bytes one seek answer may reach, every field counted: twice the block
// size limit, a fraction of a transport frame, however the request repeats itself.
inline constexpr size_t kSeekContractAnswerMaxBytes = 8u << 20;

// true when the transaction deploys or calls a contract.
bool IsContractTx(const CTransaction& tx);

// true when a transaction of the block deploys or calls a contract.
bool IsContractBlock(const CBlock& block);

// The TxInfo "recipient" of the transaction's data; the empty text, logged, when the
// data is not JSON or holds no text there.
std::string GetContractAddr(const CTransaction& tx);

// Every non-empty contract address named in the "preHash" of the records of the
// block's transactions; the empty set, logged, when the data is not of the records'
// form. A transaction without a record adds nothing.
std::set<std::string> GetcontractPreHash(const CBlock& block);

// Pre-hash check ("ca" pool). -1 when the connection is not the peer `self_node_id`
// names ("PeerNodeVerifyNodeId error"); -2 more than kMaxContractPreHashPairs pairs.
// Otherwise answers CheckContractPreHashAck {msg_id, own id, ok} to that peer and
// returns 0: ok is true when every pair's contract has that latest transaction (no
// pair: true); the first that cannot be read or differs makes it false.
int HandleCheckContractPreHashReq(const std::shared_ptr<CheckContractPreHashReq>& req, const MsgData& from);
// -1 when the answer did not come over the connection of the node it names; else it
// goes to the wait `msg_id` and 0.
int HandleCheckContractPreHashAck(const std::shared_ptr<CheckContractPreHashAck>& ack, const MsgData& from);

// Seek of the blocks holding our latest transactions ("block" pool). Answers the
// asking peer (the connection's) a newSeekContractPreHashAck {its version and
// msg_id, own id, one pair per contract whose latest transaction is not the asker's
// RootHash: the contract, the hash of the block holding ours and that block} and 0.
// A contract named again is answered once, by its first pair. The blocks are added
// in pair order while the answer stays within kSeekContractAnswerMaxBytes: from the
// first that would pass it on, a pair names its block (RootHash) with an empty
// blockRaw, which tells the asker to fetch it on its own (logged here).
// Nothing is sent on failure: -1 the connection is no known peer; -2 more than
// kMaxContractPreHashPairs pairs; -3 a contract has no latest transaction; -4 its
// block hash cannot be read; -5 a block to be carried cannot be read.
int _HandleSeekContractPreHashReq(const std::shared_ptr<newSeekContractPreHashReq>& msg, const MsgData& from);
// -1 when the answer did not come over the connection of the node it names; else it
// goes to the wait `msg_id` (dropped there unless expected) and 0.
int _HandleSeekContractPreHashAck(const std::shared_ptr<newSeekContractPreHashAck>& msg, const MsgData& from);

#endif
