#ifndef ZOR_CA_BLOCK_FLOW_H
#define ZOR_CA_BLOCK_FLOW_H

#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "net/msg_data.h"
#include "net/node.h"

#include "ca_protomsg.pb.h"
#include "proto/block.pb.h"

// The single entry of a block's flow signing on every node. The number of signatures
// a block carries on arrival, and who made the first, decide the role:
//   0 (the builder calls it for its new block, no sender): sign, check, record the
//     block in the signature store and send it to the chosen verifiers;
//   1 (from the builder): check, co-sign, check the transactions' VRF records and send
//     the block back to its builder;
//   2, the first by this node: a verifier's reply, handed to the signature store
//     (which checks it against the builder's own block before using it).

// The hashes of blocks this node refused to co-sign, so that a replay is dropped
// before any verification. Holds at most `capacity` hashes; the oldest goes first.
// Any thread.
class FlowRefusals
{
public:
    explicit FlowRefusals(size_t capacity) : _capacity(capacity) {}
    void Add(const std::string& blockHash);
    bool Contains(const std::string& blockHash);

private:
    const size_t _capacity;
    std::deque<std::string> _order;
    std::unordered_set<std::string> _hashes;
    std::mutex _mutex;
};

// Refused block hashes a node remembers.
inline constexpr size_t kFlowRefusedMemory = 10000;

// What the flow calls of the node; Default() wires the node's own services.
struct BlockFlowServices
{
    // UTC microseconds (the transactions' time windows).
    std::function<uint64_t()> now;
    // This node's id (fail reports).
    std::function<std::string()> selfId;
    // BlockHelper::VerifyFlowedBlock.
    std::function<int(const CBlock&, BlockStatus*, BlockMsg*)> verifyFlowed;
    // BlockStroage::AddBlock / UpdateBlock.
    std::function<int(const BlockMsg&)> storeAdd;
    std::function<int(const BlockMsg&)> storeUpdate;
    // The verifier list recorded for a block hash (empty when unknown).
    std::function<std::vector<std::string>(const std::string& blockHash)> verifyNodes;
    // SearchNodeToSendMsg: chooses the verifiers and sends them the message.
    std::function<int(const BlockMsg&)> sendToVerifiers;
    // The verifier's reply to the builder.
    std::function<void(const std::string& creator, const BlockMsg&)> sendBack;
    // A fail report to the builder.
    std::function<void(const BlockStatus&, const std::string& creator)> report;
    // The two VRF record checks of a block to co-sign (verifyVrfInfo over all
    // transactions, verifyTxVrfInfo over the agent-issued ones), run at once; 0 or the
    // first failure's code.
    std::function<int(const BlockMsg&, const CBlock&)> vrfChecks;
    // The refused blocks (null: none remembered); Default() shares one for the process.
    std::shared_ptr<FlowRefusals> refused;
    // The blocks the message's issuing-node records name that the store lacks
    // (UnstoredIssuingReferences over the block's agent-issued transactions).
    std::function<std::set<std::string>(const BlockMsg&, const CBlock&)> unstored;
    // ReferenceWait::Add of the node's wait.
    std::function<int(const std::string& sender, std::set<std::string> awaited, size_t bytes,
                      std::function<void()> retry, std::function<void()> expire)>
        wait;
    // Runs a job on the block pool (the flow step again after a wait).
    std::function<void(std::function<void()>)> later;

    static BlockFlowServices Default();
};

// Codes of DoHandleBlock.
inline constexpr int kFlowBadVersion = -1;
inline constexpr int kFlowBadBlock = -2;
inline constexpr int kFlowReplyNotFromSigner = -3;
inline constexpr int kFlowReplyNotAVerifier = -4;
inline constexpr int kFlowReplyRefused = -5;
inline constexpr int kFlowBadBlockSign = -6;
inline constexpr int kFlowCheckFailed = -7;
inline constexpr int kFlowStoreFailed = -9;
inline constexpr int kFlowSendFailed = -10;
inline constexpr int kFlowNotFromCreator = -11;
inline constexpr int kFlowBadMsgSign = -12;
inline constexpr int kFlowMsgSignerNotCreator = -13;
inline constexpr int kFlowForeignIssuer = -14;
inline constexpr int kFlowTxTimedOut = -15;
inline constexpr int kFlowNoVrfInfo = -16;
inline constexpr int kFlowVrfFailed = -18;
inline constexpr int kFlowUnknownRole = -19;
// A block to co-sign that this node refused before.
inline constexpr int kFlowRefusedBefore = -22;
// The check of a block gave no verdict yet (BlockHelper::kFlowedNotDecided): the
// block is neither co-signed nor refused; nothing is remembered or reported, so the
// same block is checked again when it comes again.
inline constexpr int kFlowNotDecided = -23;
// A block to co-sign whose issuing-node records name blocks this node has not stored
// yet: neither co-signed nor refused, it waits for them (ReferenceWait) and takes the
// flow step again once they are stored, within the builder's time if they come soon.
inline constexpr int kFlowAwaitsReference = -24;
// Own signature failed: AddBlockSign's code c gives c + this shift (-21).
inline constexpr int kFlowSignShift = -20;

// The handler of a received BlockMsg ("block" pool): DoHandleBlock with the peer that
// delivered it. -1 the connection belongs to no known peer; else DoHandleBlock's
// code (a failure logged with the block hash). Never throws.
int HandleBlock(const std::shared_ptr<BlockMsg>& msg, const MsgData& from);

// The flow step for `msg` from `sender` (null when the builder starts its own block).
// 0 done; else the kFlow... code of the first failed check. A block to co-sign meets
// the cheap checks first (a hash refused before, the builder's signature, sender =
// creator, the message signature, issuers and times) and only then the full block
// check and the VRF records; a block refused by those is remembered (FlowRefusals). A
// block of no known role is refused before any verification. On the verifier path the
// message's block is replaced by the co-signed one and sent back. A genuine message
// refused for late transactions (kFlowTxTimedOut) is answered with a fail report that
// names each of them, so that the builder rebuilds the block without only those. A
// block to co-sign whose issuing-node records cannot be judged yet waits after the
// cheap checks (kFlowAwaitsReference); when the wait cannot take it, the VRF step
// refuses it as before. Any thread.
int DoHandleBlock(const std::shared_ptr<BlockMsg>& msg, const Node* sender);
int DoHandleBlock(const std::shared_ptr<BlockMsg>& msg, const Node* sender, const BlockFlowServices& services);

#endif
