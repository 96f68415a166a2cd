#ifndef ZOR_CA_BLOCK_PACKAGER_H
#define ZOR_CA_BLOCK_PACKAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ca_protomsg.pb.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

// Choices of one node among the signers of a stored block, made from the chain alone
// so that every node can repeat them:
//  - the issuing node of a transaction issued by a VRF-chosen agent: a VRF over the
//    transaction's inputs picks one of signers 3 to 7 of a recent block;
//  - the packager of a 10-second period for contract transactions: a number derived
//    from the period start picks one of the 13 signers of the first transaction of
//    the newest block older than the period start minus 10 s.
// Stateless; each call reads the store through its own DBReader; any thread.

// Signatures of a block that supply the issuing-node candidates: indexes 2 to 6.
inline constexpr int kPackagerFirstSignIndex = 2;
inline constexpr int kPackagerCandidates = 5;
// The reference block lies this far below a top above kPackagerReferenceMinTop.
inline constexpr uint64_t kPackagerReferenceDepth = 10;
inline constexpr uint64_t kPackagerReferenceMinTop = 49;
// Verify-signatures of a period's data-source transaction.
inline constexpr size_t kPackagerDataSourceSize = 13;
// Length of a packager period and the distance of its data source, UTC microseconds.
inline constexpr uint64_t kPackagerPeriod = 10000000;

// The VRF input of a transaction: the hashes of every previous output it spends, in
// input order, followed by its time in decimal.
std::string CalcTxVrfInput(const CTransaction& tx);

// The issuing-node candidates of a block: the addresses of signatures 2 to 6 (fewer
// when the block holds fewer than 7 signatures).
std::vector<std::string> PackagerCandidates(const CBlock& block);

// Chooses the issuing node for the VRF input `input` (CalcTxVrfInput of the
// transaction to be built) with the default account's proof. 0 with the address in
// `packager` and the record (reference block hash, range 0, percentage 0, proof) in
// `vrf`. -1 chain top unreadable; -2 no block at the reference height (or one
// unreadable); -3 no default account; -4 the proof cannot be made; -5 fewer than 5
// candidates; -6 the choice is the node itself (`packager` then holds it); -7 the
// choice is not among the peers: no other choice is made, since every checker
// designates the first choice and would refuse a second one.
int GetBlockPackager(std::string& packager, const std::string& input, Vrf& vrf);
// As above with the peer test given (true when the address is in the node map).
int GetBlockPackager(std::string& packager, const std::string& input, Vrf& vrf,
                     const std::function<bool(const std::string&)>& isPeer);

// 0 when the transaction's `identity` is the node `vrf` designates. -2 proof key
// unreadable; -3 proof invalid over the transaction's VRF input; -4 reference block
// not stored; -5 it does not parse; -6 fewer than 5 candidates; -7 another node is
// designated.
int IsVrfVerifyNode(const CTransaction& tx, const Vrf& vrf);
// 0 when `address` is the node designated by msg->vrfInfo for the message's
// transaction. -1 the transaction does not parse; then the codes above, each one
// lower (-3 ... -8).
int IsVrfVerifyNode(const std::string& address, const std::shared_ptr<TxMsgReq>& msg);

// The data source of the period of `time`: walking down from `height` (from the own
// top when `height` lies above it; from `height` when the top is unreadable), the latest
// block of the first height that holds one stamped strictly before period start -
// 10 s. 0 with its first transaction's hash in `hash` and the addresses of that
// transaction's verify-signatures appended to `list`. -2 a block of a visited height
// does not parse; -3 no such block; -4 it holds no transaction; -5 not exactly 13
// verify-signatures (the outputs keep what was written). Equal times at a height are
// ordered by block hash, ascending, so every node takes the same block.
int GetVrfDataSourceByTime(const uint64_t& time, const uint64_t& height, std::string& hash,
                           std::vector<std::string>& list);

// The packager of the period of `time`: the data-source entry at index
// GetRandNum(Getsha256hash(period start in decimal), 13). 0 with it in `packager` and
// the source transaction's hash in `hash`; -1 when the data source fails. `unused` is
// neither read nor written.
int CalculateThePackerByTime(const uint64_t& time, const uint64_t& height, std::string& packager,
                             std::string& unused, std::string& hash);

#endif
