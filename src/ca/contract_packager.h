#ifndef ZOR_CA_CONTRACT_PACKAGER_H
#define ZOR_CA_CONTRACT_PACKAGER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/msg_data.h"
#include "net/node.h"

#include "ca_protomsg.pb.h"

// The packager's intake of a batch of contract transactions from a distribution
// manager (ContractPackagerMsg). Before anything of the batch is kept the intake
// ties it to one node: one key made the batch signature and the VRF proof, that
// key's address is the peer of the connection the batch came on (the own default
// address for the local hand-over, fd -1) and the `identity` of every transaction,
// and the VRF was made over exactly these transactions. Then the own node must be
// the VRF's packager (or one of its ring neighbours) among the listed candidates.
//
// A batch that passes every check is split by the block timestamp its transactions
// carry; each bucket goes, in ascending time, to the pipeline that executes it and
// builds its block (TransactionCache::DealContractTransaction).
//
// Stateless; any thread (the node's handler runs one batch at a time).

inline constexpr int kPackagerBadPub = -1;
inline constexpr int kPackagerBadSign = -2;
inline constexpr int kPackagerTooLarge = -3;
inline constexpr int kPackagerBadVrfPub = -4;
inline constexpr int kPackagerBadVrf = -5;
inline constexpr int kPackagerBadDataSource = -6;
inline constexpr int kPackagerUnknownSender = -7;
inline constexpr int kPackagerNotChosen = -8;
// The batch signer, the VRF key, the connection's peer and the transactions'
// identity are not one node, or the VRF is over other transactions.
inline constexpr int kPackagerNotBound = -9;
inline constexpr int kPackagerBadTx = -10;
// Services without a bucket pipeline: a checked batch is refused, not taken as done.
inline constexpr int kPackagerNoExecutor = -11;
// The batch's VRF height (the manager's top) lies above the own top + 1, or the own
// top is unreadable.
inline constexpr int kPackagerClaimedHeightAhead = -12;

// Bounds of a received batch, checked before the transactions are parsed.
inline constexpr size_t kMaxPackagerBatchTxs = 10000;
inline constexpr size_t kMaxPackagerCandidates = 4096;
// Bytes of one serialized batch, checked on the frame before it is parsed; the
// dispatcher puts no more transactions into a batch than keep it within this.
inline constexpr size_t kMaxPackagerBatchBytes = 64u << 20;

// What the intake reads of the node; Default() reads the node's own services.
struct PackagerIntakeServices
{
    // PeerNode::FindNodeByFd.
    std::function<bool(int, Node&)> findSender;
    std::function<std::string()> defaultAddr;
    // 0 with the own chain top; empty or failing: every batch is refused.
    std::function<int(uint64_t&)> readTop;
    // verifyVrfDataSource(candidates, vrf height, false).
    std::function<int(const std::vector<Node>&, uint64_t)> dataSource;
    // VerifyContractPackNode(sender, rand, own address, candidates).
    std::function<int(const std::string&, double, const std::string&, const std::vector<Node>&)> verifyPackNode;
    // One time bucket of a checked batch, run to its end; empty in Default() (the
    // cache's handler sets its own DealContractTransaction).
    std::function<int(const std::vector<TxMsgReq>&)> dealBucket;

    static PackagerIntakeServices Default();
};

// The handler of ContractPackagerMsg ("tx" pool), also called by the dispatcher with
// an empty MsgData for a batch of its own: TransactionCache::HandleContractPackagerMsg
// of the node's cache (one batch at a time), answering its code. Never throws.
int HandleContractPackagerMsg(const std::shared_ptr<ContractPackagerMsg>& msg, const MsgData& from);

// The checks in this order: -10 no message; -3 more than kMaxPackagerBatchTxs
// transactions or kMaxPackagerCandidates candidates; -12 the VRF height above the own
// top + 1 or the top unreadable (claimed_height.h); -1 the signer's key does not
// parse; -2 the signature is not over the message without `sign`; -4 the VRF key
// does not parse; -9 the two keys differ; -7 the connection belongs to no known
// peer; -9 the signer is not that peer; -10 a transaction does not parse; -9 one's
// identity is not the signer; -9 vrfdata.hash is not the seed of the transactions;
// -5 the proof is not the signer's over that seed; -6 the candidates are no
// acceptable data source; -8 this node is not the chosen packager nor its
// neighbour; -11 no dealBucket. Then the transactions whose block timestamp is above
// 0 go by timestamp into buckets (the others are logged and left out), each handed
// to dealBucket in ascending timestamp, and 0. Each failure is logged once.
int DoHandleContractPackagerMsg(const std::shared_ptr<ContractPackagerMsg>& msg, const MsgData& from,
                                const PackagerIntakeServices& services);

#endif
