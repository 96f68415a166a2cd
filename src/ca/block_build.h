#ifndef ZOR_CA_BLOCK_BUILD_H
#define ZOR_CA_BLOCK_BUILD_H

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "ca/block_create.h"

#include "ca_protomsg.pb.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"

// What BuildBlock calls of the node; Default() wires the node's own services.
struct BlockBuildServices
{
    // How CreateBlock reads the clock and the previous-hash seek.
    BlockCreateView create;
    // Restarts the previous-hash seek of the build height (after a failed seek).
    std::function<void(uint64_t height)> forceSeek;
    // TxHelper::GetVrfAgentType of the transaction at the build height (0 owner, 1 VRF
    // agent, 2 local agent).
    std::function<int(const CTransaction& tx, uint64_t height)> agentType;
    // The flow-signing entry for the new message (no sender): DoHandleBlock.
    std::function<int(const std::shared_ptr<BlockMsg>& msg)> handleBlock;

    static BlockBuildServices Default();
};

// Builds the block at buildHeight + 1 over `txs` (designated transactions, in list
// order), wraps it with the VRF records of its transactions in a BlockMsg signed by
// the default account, and starts its flow signing. The two flags are not read
// (callers tell the pool's pass from the contract side's).
// 0 signing started. -1 no transaction; CreateBlock's code c gives c - 100 (-101 ...
// -105; after -103 and -104 the seek of the build height is restarted); -2 no
// signer-choice record cached for a "Tx" transaction; -3 no issuing-node record for
// one relayed by a VRF-chosen agent (a transaction lacking a record is left out of the
// block with a log line; -2 or -3 only when that would leave none); -4 the
// message cannot be signed; -5 the message's
// block no longer parses; -6 the flow-signing entry refused the block. A built
// block's time, transaction count, height and build time go to the benchmark
// collector (kinds 1 and 6, recorded in mode 2 only). The caller's thread.
int BuildBlock(const std::list<CTransaction>& txs, const uint64_t& buildHeight, bool isVerify, bool isContract);
int BuildBlock(const std::list<CTransaction>& txs, const uint64_t& buildHeight, bool isVerify, bool isContract,
               const BlockBuildServices& services);

#endif
