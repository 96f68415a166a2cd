#include "ca/block_broadcast_accept.h"

#include <algorithm>
#include <exception>
#include <map>

#include "ca/block_helper.h"
#include "ca/block_manager.h"
#include "ca/block_sign.h"
#include "ca/block_vrf_check.h"
#include "ca/tx_intake.h"
#include "ca/tx_verify_node.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/util.h"

BroadcastAcceptServices BroadcastAcceptServices::Default()
{
    BroadcastAcceptServices s;
    s.findSender = [](int fd, Node& out) { return MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(fd, out); };
    s.selfId = [] { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); };
    s.seen = [](const std::string& hash) { return !MagicSingleton<BlockManager>::GetInstance()->addBlock(hash); };
    s.forget = [](const std::string& hash) { MagicSingleton<BlockManager>::GetInstance()->removeBlock(hash); };
    s.top = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS ? 0 : -1;
    };
    s.bootstrap = [](const CTransaction& tx) { return CheckTxConsensusStatus(tx) != 0; };
    s.qualify = [](const std::string& addr) { return CheckVerifyNodeQualification(addr); };
    s.vrf = [](const BuildBlockBroadcastMsg& msg, const CBlock& block) { return VerifyVrf(msg, block); };
    s.queue = [](const CBlock& block, bool status) {
        MagicSingleton<BlockHelper>::GetInstance()->AddBroadcastBlock(block, status);
    };
    return s;
}

int HandleBuildBlockBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const MsgData& from)
{
    return HandleBuildBlockBroadcastMsg(msg, from, BroadcastAcceptServices::Default());
}

namespace
{
// The screens after the registration: 0 or the handler's code.
int ScreenBlock(const BuildBlockBroadcastMsg& msg, const CBlock& block, const BroadcastAcceptServices& s)
{
    uint64_t top = 0;
    if (s.top(top) == 0 && static_cast<uint64_t>(block.height()) > top + kBroadcastMaxAheadOfTop)
    {
        return -3;
    }
    if (block.sign_size() != kBroadcastBlockSignatures)
    {
        return -4;
    }
    const bool isVerify = std::any_of(block.txs().begin(), block.txs().end(),
                                      [&s](const CTransaction& tx) { return !s.bootstrap(tx); });
    DEBUGLOG("isVerify:{}, top:{}", isVerify, top);
    if (isVerify)
    {
        for (const auto& sign : block.sign())
        {
            if (s.qualify(GenerateAddr(sign.pub())) != 0)
            {
                return -5;
            }
        }
    }
    if (const int ret = VerifyBlockSign(block); ret != 0)
    {
        ERRORLOG("VerifyBlockSign fail, ret: {}", ret);
        return -6;
    }
    DEBUGLOG("HandleBuildBlockBroadcastMsg begin, block Height:{},hash:{},msg->type:{}", block.height(), block.hash(),
             msg.type());
    if (const int ret = s.vrf(msg, block); ret != 0)
    {
        ERRORLOG("VerifyVrf fail !!!, ret:{}", ret);
        return -7;
    }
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
    DEBUGLOG("Handle BuildBlock Broadcast type is : {}", msg->type());
    DEBUGLOG("The node that sent me the message is: {}", sender.address);
    for (const auto& addr : msg->castaddrs())
    {
        DEBUGLOG("My broadcast type is {} and the type 1 peers are: {}", msg->type(), addr);
    }
    CBlock block;
    if (!block.ParseFromString(msg->blockraw()))
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg block ParseFromString failed");
        return -2;
    }
    if (s.seen(block.hash()))
    {
        DEBUGLOG("Block repetition, blockHash:{}", block.hash());
        return 0;
    }
    int ret = 0;
    try
    {
        ret = ScreenBlock(*msg, block, s);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("broadcast block {} check threw: {}", block.hash(), e.what());
        ret = -7;
    }
    if (ret != 0)
    {
        // A refused copy must not hide the genuine block for the registry's lifetime.
        s.forget(block.hash());
        return ret;
    }
    const std::string self = s.selfId();
    const bool cast = std::find(msg->castaddrs().begin(), msg->castaddrs().end(), self) != msg->castaddrs().end();
    s.queue(block, cast);
    return 0;
}

int VerifyVrf(const BuildBlockBroadcastMsg& msg, const CBlock& block)
{
    if (msg.vrfinfo_size() == 0)
    {
        return -1;
    }
    std::map<std::string, std::function<int()>> checks;
    checks["txVrfinfo"] = [records = msg.txvrfinfo(), txs = AgentIssuedTxMap(block), block] {
        return verifyTxVrfInfo(records, txs, block);
    };
    checks["blockVrfinfo"] = [record = msg.blockvrfinfo(), block] { return verifyBlockVrfInfo(record, block); };
    std::string failedKey;
    const int ret = RunVrfChecks(checks, failedKey);
    if (ret != 0)
    {
        ERRORLOG("vrf Verify Error:{}, txHash:{}", ret, failedKey);
        return -2;
    }
    return 0;
}
