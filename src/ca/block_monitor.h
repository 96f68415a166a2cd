#ifndef ZOR_CA_BLOCK_MONITOR_H
#define ZOR_CA_BLOCK_MONITOR_H

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "ca/block_stroage.h"

// Broadcasts finished blocks with the VRF records every receiver needs to check the
// choices behind them. One process-wide instance (MagicSingleton<BlockMonitor>); any
// thread may call it.
class BlockMonitor
{
public:
    BlockMonitor();
    // The issuing-node agent-type source used to tell VRF-delegated transactions.
    explicit BlockMonitor(VrfAgentTypeFn agentType);

    // Builds the BuildBlockBroadcastMsg of the serialized final block (version, own
    // id, block, flag 1, the block's verifier-choice record, one signer-choice record
    // per "Tx" transaction, one issuing-node record per VRF-delegated one), fans it
    // out and moves the block's fail-report record to the broadcast phase.
    // 0; -1 a "Tx" transaction without signer-choice record (or the block does not
    // parse); -2 a delegated transaction without issuing-node record, or one whose
    // agent type cannot be told; -3 the fan-out failed. Nothing is sent on failure.
    int SendBroadcastAddBlock(const std::string& blockRaw);

    // Fills `msg` as SendBroadcastAddBlock sends it, without sending. Same codes -1, -2.
    int BuildBroadcastMsg(const std::string& blockRaw, BuildBlockBroadcastMsg& msg);

    // Transaction success monitor (block_monitor_success.cpp). The load generators
    // record the hash of each transaction they hand to another node or to this
    // node's own intake; each list keeps the newest kMaxMonitoredTxs hashes.
    static constexpr size_t kMaxMonitoredTxs = 100000;
    static constexpr const char* kFailTxHashFile = "./failTxhash.txt";
    void addDropshippingTxVec(const std::string& txHash);
    void addDoHandleTxTxVec(const std::string& txHash);
    // Looks every recorded hash up in the chain store, writes the handed-on ones
    // not stored to "./failTxhash.txt" (one per line, in recording order), reports
    // the success rate on the console and in the log, and empties both lists.
    void checkTxSuccessRate();

private:
    VrfAgentTypeFn _agentType;
    std::mutex _txVecMutex;
    std::deque<std::string> _dropshippingTxVec;
    std::deque<std::string> _doHandleTxTxVec;
};

#endif
