/*
 * Turns a serialized block into a broadcast message, sends it and registers the block for status
 * tracking. SendBroadcastAddBlock lets BuildBroadcastMsg collect the records from the VRF
 * singleton, stops at the first nonzero code, and calls AddBlockStatus only after a successful
 * fan-out. The signer and issuer records must therefore be stored in VRF before a block is handed
 * in.
 */
#include "ca/block_monitor.h"

#include <set>

#include "ca/algorithm.h"
#include "ca/transaction.h"
#include "ca/vrf.h"
#include "common/global.h"
#include "include/logging.h"
#include "net/block_broadcast.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

BlockMonitor::BlockMonitor() : BlockMonitor(UnavailableVrfAgentType) {}

BlockMonitor::BlockMonitor(VrfAgentTypeFn agentType) : _agentType(std::move(agentType)) {}

// Fills msg step by step, so after a nonzero return it holds a partial message that must not be
// sent.
int BlockMonitor::BuildBroadcastMsg(const std::string& blockRaw, BuildBlockBroadcastMsg& msg)
{
    msg.set_version(kNodeVersion);
    msg.set_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    msg.set_blockraw(blockRaw);
    msg.set_flag(1);

    CBlock block;
    if (!block.ParseFromString(blockRaw))
    {
        ERRORLOG("broadcast block does not parse");
        return -1;
    }
    auto vrf = MagicSingleton<VRF>::GetInstance();
    std::pair<std::string, Vrf> blockVrf;
    if (vrf->getVrfInfo(block.hash(), blockVrf))
    {
        *msg.mutable_blockvrfinfo() = blockVrf.second;
    }
    else
    {
        // A missing record for the block itself is no error, unlike one for a transaction: the
        // field goes out present but empty.
        msg.mutable_blockvrfinfo()->Clear();
    }

    // Agent types are judged at the height before this block, so height 5 asks for 4. Height 0
    // stays 0, since subtracting would wrap the unsigned value.
    const uint64_t agentHeight = block.height() > 0 ? static_cast<uint64_t>(block.height() - 1) : 0;
    for (const auto& tx : block.txs())
    {
        if (GetTransactionType(tx) != global::ca::kTransactionTypeTx)
        {
            continue;
        }
        const std::string hash = ca_algorithm::CalcTransactionHash(tx);
        std::pair<std::string, Vrf> signerVrf;
        if (!vrf->getVrfInfo(hash, signerVrf))
        {
            ERRORLOG("getVrfInfo failed! tx hash {}", hash);
            return -1;
        }
        *msg.add_vrfinfo() = signerVrf.second;

        const int agent = _agentType(tx, agentHeight);
        // Types 0 and 2 need no issuing-node record and type 1 does. Any other value stops the
        // broadcast rather than sending a block with a record left out.
        if (agent == 0 || agent == 2)
        {
            continue;
        }
        if (agent != 1)
        {
            ERRORLOG("agent type of tx {} unknown, block not broadcast", hash);
            return -2;
        }
        std::pair<std::string, Vrf> issuerVrf;
        if (!vrf->getTxVrfInfo(hash, issuerVrf))
        {
            ERRORLOG("getTxVrfInfo failed! tx hash {}", hash);
            return -2;
        }
        // This list can be shorter than vrfinfo: of three "Tx" transactions with only the second
        // of type 1, it gets one entry. Position thus does not identify the transaction, so its
        // hash is written into the record.
        issuerVrf.second.mutable_vrfdata()->set_txvrfinfohash(hash);
        *msg.add_txvrfinfo() = issuerVrf.second;
    }
    return 0;
}

int BlockMonitor::SendBroadcastAddBlock(const std::string& blockRaw)
{
    BuildBlockBroadcastMsg msg;
    const int ret = BuildBroadcastMsg(blockRaw, msg);
    if (ret != 0)
    {
        return ret;
    }
    if (!net_com::BroadBroadcastMessage(msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                        net_com::kPriority_Low_0))
    {
        ERRORLOG("Broadcast BuildBlockBroadcastMsg failed!");
        return -3;
    }
    CBlock block;
    block.ParseFromString(blockRaw);  // parsed successfully above
    // BuildBroadcastMsg does not set castaddrs, so the addresses are read from msg only after the
    // fan-out.
    const std::set<std::string> castAddrs(msg.castaddrs().begin(), msg.castaddrs().end());
    MagicSingleton<BlockStroage>::GetInstance()->AddBlockStatus(block.hash(), block, castAddrs);
    DEBUGLOG("***********net broadcast time{}", MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
    return 0;
}
