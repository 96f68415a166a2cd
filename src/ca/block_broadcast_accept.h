#ifndef ZOR_CA_BLOCK_BROADCAST_ACCEPT_H
#define ZOR_CA_BLOCK_BROADCAST_ACCEPT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "net/msg_data.h"
#include "net/node.h"

#include "ca_protomsg.pb.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

// The acceptance of a finished block broadcast by its builder: cheap screens first,
// then the signatures and the VRF records, then the block acceptance queue (which
// runs the full save pipeline).

// What the acceptance calls of the node; Default() wires the node's own services.
struct BroadcastAcceptServices
{
    // PeerNode::FindNodeByFd.
    std::function<bool(int fd, Node&)> findSender;
    std::function<std::string()> selfId;
    // The seen-block registry (BlockManager): record (false when known), forget.
    std::function<bool(const std::string&)> seen;
    std::function<void(const std::string&)> forget;
    // Whether the registry holds the key (BlockManager::contains).
    std::function<bool(const std::string&)> known;
    // 0 with the local top.
    std::function<int(uint64_t&)> top;
    // The signer screen as of the block's height (ScreenBlockSignersAt).
    std::function<int(const CBlock&)> signers;
    // The VRF step (VerifyVrf).
    std::function<int(const BuildBlockBroadcastMsg&, const CBlock&)> vrf;
    // BlockHelper::AddBroadcastBlock; `signersJudged` false when the signer screen
    // could not load the block's height, left to the save.
    std::function<void(const CBlock&, bool status, bool signersJudged)> queue;
    // The blocks the message's issuing-node records name that the store lacks
    // (UnstoredIssuingReferences over the block's agent-issued transactions).
    std::function<std::set<std::string>(const BuildBlockBroadcastMsg&, const CBlock&)> unstored;
    // ReferenceWait::Add of the node's wait.
    std::function<int(const std::string& sender, std::set<std::string> awaited, size_t bytes,
                      std::function<void()> retry, std::function<void()> expire)>
        wait;
    // Runs a job on the saveBlock pool (the screening again after a wait).
    std::function<void(std::function<void()>)> later;

    static BroadcastAcceptServices Default();
};

// The handler's answer for a message that waits for blocks its records name.
inline constexpr int kBroadcastAwaitsReference = -8;
// A block more than this far above the local top is refused.
inline constexpr uint64_t kBroadcastMaxAheadOfTop = 10000;
// Signatures of a finished block.
inline constexpr int kBroadcastBlockSignatures = 7;
// Registry keys of the messages in screening start with this, beside the bare hashes
// of the accepted blocks.
inline constexpr const char* kBroadcastCopyKeyPrefix = "copy_";
// ... and the keys of the accepted blocks' bytes with this.
inline constexpr const char* kBroadcastRawKeyPrefix = "raw_";

// The registry key of a block's bytes as broadcast: the digest of `blockRaw`.
std::string BroadcastRawKey(const BuildBlockBroadcastMsg& msg);
// The registry key of one broadcast message: the digest of its BroadcastRawKey and of
// the rest of the message but its type, which the relay sets and no screen reads. The
// block bytes are hashed once for both keys.
std::string BroadcastCopyKey(const BuildBlockBroadcastMsg& msg, const std::string& rawKey);

// The handler of a received BuildBlockBroadcastMsg ("saveBlock" pool).
//  0 queued, or a repetition: a copy of a block accepted within the registry's
//  lifetime, or the same message again (in any type) while it is screened or after it
//  was accepted;
//  -1 incompatible version or unknown sender; -2 the block does not parse; -3 more than
//  10000 above the local top; -4 not exactly 7 signatures; -5 a signer is not a
//  qualified verify node as of the block's height (a block holding a non-bootstrap
//  transaction), or that height lies too far below the top to be judged; -6 a block
//  signature is invalid; -7 the VRF step failed; kBroadcastAwaitsReference the
//  message waits for the blocks its issuing-node records name (below). A block above
//  the top + 1, whose
//  height's qualified set this node cannot load yet, is queued with its signers
//  unjudged: the queue judges them once its previous block is stored.
// Each message is registered by its digest while screened (a message refused at -2 ...
// -7 is forgotten again); an accepted block by its hash and by the digest of its
// bytes, so that the relayed copies of an accepted block, one per relaying peer, are
// known as repetitions before their block is parsed. A copy differing in a field no
// signature covers is screened on its own and cannot hide the genuine block.
// Never throws.
// A message whose issuing-node records name blocks this node has not stored yet is
// neither accepted nor refused: it waits for them (ReferenceWait), registered all the
// while so that its relayed copies are repetitions, and is screened again once they
// are stored. When the wait ends first, or cannot take it, the message is forgotten and
// refused as by the VRF step.
int HandleBuildBlockBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const MsgData& from);
int HandleBuildBlockBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const MsgData& from,
                                 const BroadcastAcceptServices& services);

// The VRF step: 0; -1 empty signer-choice records (vrfInfo); -2 the issuing-node
// records or the block's own record fail (verifyTxVrfInfo / verifyBlockVrfInfo, run
// at once on the work task pool).
int VerifyVrf(const BuildBlockBroadcastMsg& msg, const CBlock& block);

#endif
