#ifndef ZOR_CA_BLOCK_MONITOR_H
#define ZOR_CA_BLOCK_MONITOR_H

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

private:
    VrfAgentTypeFn _agentType;
};

#endif
