#ifndef ZOR_CA_BLOCK_SEEK_H
#define ZOR_CA_BLOCK_SEEK_H

// Asking peers for blocks the node lacks: the block holding a transaction whose
// output was not found (a missing UTXO), and blocks named by block or transaction
// hash (missing blocks). The answers come back through the wait registry
// (GlobalDataManager) under the request's msg_id; what is fetched goes to the queues
// of BlockHelper, which save it like any other block.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "block.pb.h"
#include "sync_block.pb.h"

class BlockHelper;

// Peers asked per fetch, the wait for their answers and the share expected.
inline constexpr uint32_t kSeekPeers = 25;
inline constexpr uint32_t kSeekWaitSecondsDefault = 30;
inline constexpr double kSeekAnswerShare = 0.8;
// The contract pre-hash lookup waits longer, for half of the peers.
inline constexpr uint32_t kContractSeekWaitSeconds = 60;
inline constexpr double kContractSeekAnswerShare = 0.5;

// What a fetch reads and does outside itself. Default() wires the store, the node
// map, the wait registry, the transport and the process-wide BlockHelper; tests
// replace members. Every member must be set.
struct BlockSeekView
{
    BlockHelper* helper = nullptr;
    std::function<bool(uint64_t&)> chainHeight;  // the network's chain height
    std::function<bool(uint64_t&)> ownTop;       // the stored top
    std::function<std::string()> selfId;
    // Chooses up to `num` peers to ask; 0 with their ids.
    std::function<int(uint32_t num, uint64_t chainHeight, std::vector<std::string>& nodes)> chooseNodes;
    std::function<bool(uint32_t timeoutSeconds, uint32_t count, std::string& msgId)> createWait;
    std::function<bool(const std::string& msgId, const std::string& node)> addResNode;
    std::function<void(const std::string& node, const GetBlockByUtxoReq& req)> sendUtxoReq;
    std::function<void(const std::string& node, const GetBlockByHashReq& req)> sendHashReq;
    // true when the expected count arrived; the answers that did arrive in `replies`.
    std::function<bool(const std::string& msgId, std::vector<std::string>& replies)> waitData;
    // Whether `received` answers of `asked` peers are enough to go on after a short wait.
    std::function<bool(size_t asked, size_t received)> checkByzantine;
    std::function<bool(const std::string& blockHash)> blockStored;
    std::function<void()> pauseSync;
    std::function<void()> resumeSync;
    std::function<int(const std::string& utxo, uint64_t top, const std::string& blockHash)> rollbackPreviousBlocks;
    // Hands fetched (block, sought hash) pairs to BlockHelper::AddSeekBlock.
    std::function<void(std::vector<std::pair<CBlock, std::string>>)> queueSeekBlocks;

    static BlockSeekView Default();
};

// The peers to ask: SyncBlock::GetSyncNodeSimplify for `num` among `pledgeAddr` (the
// chain height is not used by the choice). 0 with the ids in `sendNodeIds`; its
// non-zero code otherwise.
int GetUtxoFindNode(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                    std::vector<std::string>& sendNodeIds);

// One fetch of the block holding transaction `utxo`: 25 peers, all answers must carry
// the same block. A block that is stored already means the local chain lost the
// output: BlockHelper::RollbackPreviousBlocks runs first. The block is queued with
// BlockHelper::AddMissingBlock. At most one fetch runs at a time; on every exit after
// it started, the newest missing output is popped and fetching allowed again.
//   0 queued, or another fetch was running (nothing done)
//  -1 chain height unknown   -2 own top unreadable   -4 no peers chosen
//  -5 wait not opened        -6 a peer could not be registered for the wait
//  -7 too few answers        -8 answers carry different blocks
//  -9 no block in the answers   -10 the block does not parse
//  -11 RollbackPreviousBlocks failed (nothing queued)
int SendBlockByUtxoReq(const std::string& utxo, const BlockSeekView& view = BlockSeekView::Default());

// Asks 25 peers for the blocks of `missingHashs` (hash -> true for a transaction hash)
// and queues each block that more than 4/5 of the parsed answers carry for its sought
// hash, through the syncBlock pool.
//   0 answered, accepted blocks handed on (also none)
//  -1 chain height unknown   -2 own top unreadable   -4 no peers chosen
//  -5 wait not opened        -6 a peer could not be registered
//  -7 too few answers        -8 an accepted block does not parse (nothing queued)
int SendBlockByHashReq(const std::map<std::string, bool>& missingHashs,
                       const BlockSeekView& view = BlockSeekView::Default());

// The (block, sought hash) pairs that the answers `replies` (serialised
// GetBlockByHashAck) agree on, in ascending sought-hash order. With r parsed answers
// a block is accepted when more than (r / 5) * 4 of them carry exactly that block for
// a hash of `sought`; each answer counts once per hash, entries for hashes not sought
// are ignored. 0; -8 an accepted block does not parse (`out` empty).
int TallyBlockByHashAnswers(const std::map<std::string, bool>& sought, const std::vector<std::string>& replies,
                            std::vector<std::pair<CBlock, std::string>>& out);

// The block the answers `replies` (serialised GetBlockByUtxoAck) agree on: the first
// parsed answer is the reference, every other parsed answer must carry the same
// bytes. 0 with `block`; -8 they differ; -9 no block; -10 it does not parse.
int AgreeBlockByUtxoAnswers(const std::vector<std::string>& replies, CBlock& block);

// Asks the peers of the same choice for block `blockHash`, waits up to 60 s for half
// of them and writes the block_raw of the first block of the first answer carrying
// one into `blockRaw`. 0 found; -1 chain height unknown or own top unreadable; -2 no
// peers chosen; -3 wait not opened; -4 a peer could not be registered; -5 too few
// answers; -6 no answer carries a block. Nothing calls it yet.
int SeekBlockByContractPreHashReq(const std::string& blockHash, std::string& blockRaw,
                                  const BlockSeekView& view = BlockSeekView::Default());

#endif
