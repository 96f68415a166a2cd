#include "ca/block_broadcast_accept.h"

#include <algorithm>
#include <exception>
#include <map>

#include "ca/block_helper.h"
#include "ca/block_manager.h"
#include "ca/block_sign.h"
#include "ca/block_signer_screen.h"
#include "ca/block_vrf_check.h"
#include "ca/reference_wait.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/util.h"

BroadcastAcceptServices BroadcastAcceptServices::Default()
{
    BroadcastAcceptServices s;
    s.findSender = [](int fd, Node& out) { return MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(fd, out); };
    s.selfId = [] { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); };
    s.seen = [](const std::string& hash) { return !MagicSingleton<BlockManager>::GetInstance()->addBlock(hash); };
    s.forget = [](const std::string& hash) { MagicSingleton<BlockManager>::GetInstance()->removeBlock(hash); };
    s.known = [](const std::string& hash) { return MagicSingleton<BlockManager>::GetInstance()->contains(hash); };
    s.top = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS ? 0 : -1;
    };
    s.signers = [](const CBlock& block) { return ScreenBlockSignersAt(block); };
    s.vrf = [](const BuildBlockBroadcastMsg& msg, const CBlock& block) { return VerifyVrf(msg, block); };
    s.queue = [](const CBlock& block, bool status, bool signersJudged) {
        MagicSingleton<BlockHelper>::GetInstance()->AddBroadcastBlock(block, status, signersJudged);
    };
    s.unstored = [](const BuildBlockBroadcastMsg& msg, const CBlock& block) {
        return UnstoredIssuingReferences(msg.txvrfinfo(), block);
    };
    s.wait = AwaitInNodeWait;
    s.later = [](std::function<void()> job) { MagicSingleton<TaskPool>::GetInstance()->CommitSaveBlockTask(std::move(job)); };
    return s;
}

int HandleBuildBlockBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const MsgData& from)
{
    return HandleBuildBlockBroadcastMsg(msg, from, BroadcastAcceptServices::Default());
}

namespace
{
// The screens after the registration: 0 or the handler's code; `signersJudged`
// false when the block lies above the top + 1 (its height not loadable yet).
int ScreenBlock(const BuildBlockBroadcastMsg& msg, const CBlock& block, const BroadcastAcceptServices& s,
                bool& signersJudged, std::set<std::string>& awaited)
{
    uint64_t top = 0;
    const bool topRead = s.top(top) == 0;
    if (topRead && static_cast<uint64_t>(block.height()) > top + kBroadcastMaxAheadOfTop)
    {
        return -3;
    }
    if (block.sign_size() != kBroadcastBlockSignatures)
    {
        return -4;
    }
    signersJudged = true;
    if (const int ret = s.signers(block); ret != 0)
    {
        // Only a block ahead of this node may wait: its height is judged once the
        // chain below it is stored. Any other load failure is a refusal.
        if (ret != kBlockSignersUnjudged || !topRead || static_cast<uint64_t>(block.height()) <= top + 1)
        {
            return -5;
        }
        DEBUGLOG("signers of block {} at height {} are judged at its save, top:{}", block.hash(), block.height(), top);
        signersJudged = false;
    }
    if (const int ret = VerifyBlockSign(block); ret != 0)
    {
        ERRORLOG("VerifyBlockSign fail, ret: {}", ret);
        return -6;
    }
    DEBUGLOG("HandleBuildBlockBroadcastMsg begin, block Height:{},hash:{},msg->type:{}", block.height(), block.hash(),
             msg.type());
    awaited = s.unstored(msg, block);
    if (!awaited.empty())
    {
        DEBUGLOG("block {} waits for {} blocks its issuing-node records name", block.hash(), awaited.size());
        return kBroadcastAwaitsReference;
    }
    if (const int ret = s.vrf(msg, block); ret != 0)
    {
        ERRORLOG("VerifyVrf fail !!!, ret:{}", ret);
        return -7;
    }
    return 0;
}

int Accept(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const std::string& senderAddress,
           const BroadcastAcceptServices& s);

// Hands the message to the wait for the blocks `awaited` names: 0 waiting, its copy key
// registered until it is screened again or the wait ends; -1 the wait took nothing.
int AwaitReferences(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const std::string& senderAddress,
                    const BroadcastAcceptServices& s, const std::string& copyKey, const std::string& blockHash,
                    std::set<std::string> awaited)
{
    auto retry = [msg, senderAddress, s, copyKey] {
        s.forget(copyKey);
        s.later([msg, senderAddress, s] { Accept(msg, senderAddress, s); });
    };
    auto expire = [s, copyKey, blockHash] {
        s.forget(copyKey);
        ERRORLOG("broadcast block {} refused: the blocks its issuing-node records name were not stored in time",
                 blockHash);
    };
    return s.wait(senderAddress, std::move(awaited), msg->ByteSizeLong(), std::move(retry), std::move(expire)) == 0
               ? 0
               : -1;
}

// The handler after the sender is known.
int Accept(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const std::string& senderAddress,
           const BroadcastAcceptServices& s)
{
    DEBUGLOG("Handle BuildBlock Broadcast type is : {}", msg->type());
    DEBUGLOG("The node that sent me the message is: {}", senderAddress);
    DEBUGLOG("My broadcast type is {} and the type 1 peers are: {}", msg->type(), LogList(msg->castaddrs()));
    // The same bytes as an accepted block's are that block: no need to read them again.
    const std::string rawKey = BroadcastRawKey(*msg);
    if (s.known(rawKey))
    {
        DEBUGLOG("Block repetition, bytes of an accepted block");
        return 0;
    }
    // Each distinct message is screened once, so that a copy altered in an unsigned
    // field cannot hide the genuine one while it is screened; the relayed copies of one
    // message differ in their type alone and are that message.
    const std::string copyKey = BroadcastCopyKey(*msg, rawKey);
    if (s.seen(copyKey))
    {
        DEBUGLOG("Block repetition, a copy of a message seen");
        return 0;
    }
    CBlock block;
    if (!block.ParseFromString(msg->blockraw()))
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg block ParseFromString failed");
        s.forget(copyKey);
        return -2;
    }
    // A copy of an accepted block is a repetition.
    if (s.known(block.hash()))
    {
        DEBUGLOG("Block repetition, blockHash:{}", block.hash());
        return 0;
    }
    int ret = 0;
    bool signersJudged = true;
    std::set<std::string> awaited;
    try
    {
        ret = ScreenBlock(*msg, block, s, signersJudged, awaited);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("broadcast block {} check threw: {}", block.hash(), e.what());
        ret = -7;
    }
    if (ret == kBroadcastAwaitsReference)
    {
        if (AwaitReferences(msg, senderAddress, s, copyKey, block.hash(), std::move(awaited)) == 0)
        {
            return ret;
        }
        ERRORLOG("VerifyVrf fail !!!, the wait for the blocks block {} names is full", block.hash());
        ret = -7;
    }
    if (ret != 0)
    {
        s.forget(copyKey);
        return ret;
    }
    s.seen(block.hash());
    s.seen(rawKey);
    const std::string self = s.selfId();
    const bool cast = std::find(msg->castaddrs().begin(), msg->castaddrs().end(), self) != msg->castaddrs().end();
    s.queue(block, cast, signersJudged);
    return 0;
}
}  // namespace

int HandleBuildBlockBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const MsgData& from,
                                 const BroadcastAcceptServices& s)
{
    if (msg == nullptr || Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg IsVersionCompatible");
        return -1;
    }
    Node sender;
    if (!s.findSender(from.fd, sender))
    {
        ERRORLOG("Handle BuildBlock Broadcast FindNode fail!");
        return -1;
    }
    return Accept(msg, sender.address, s);
}

std::string BroadcastCopyKey(const BuildBlockBroadcastMsg& msg, const std::string& rawKey)
{
    // The relay changes the type and nothing else; no screen reads it. The block bytes
    // are in the key through their digest.
    BuildBlockBroadcastMsg rest = msg;
    rest.clear_type();
    rest.clear_blockraw();
    return kBroadcastCopyKeyPrefix + Getsha256hash(rawKey + rest.SerializeAsString());
}

std::string BroadcastRawKey(const BuildBlockBroadcastMsg& msg)
{
    return kBroadcastRawKeyPrefix + Getsha256hash(msg.blockraw());
}

int VerifyVrf(const BuildBlockBroadcastMsg& msg, const CBlock& block)
{
    if (msg.vrfinfo_size() == 0)
    {
        return -1;
    }
    std::map<std::string, std::function<int()>> checks;
    const TxMap agentTxs = AgentIssuedTxMap(block);
    checks["txVrfinfo"] = [&msg, &agentTxs, &block] { return verifyTxVrfInfo(msg.txvrfinfo(), agentTxs, block); };
    checks["blockVrfinfo"] = [&msg, &block] { return verifyBlockVrfInfo(msg.blockvrfinfo(), block); };
    std::string failedKey;
    const int ret = RunVrfChecks(checks, failedKey);
    if (ret != 0)
    {
        ERRORLOG("vrf Verify Error:{}, txHash:{}", ret, failedKey);
        return -2;
    }
    return 0;
}
