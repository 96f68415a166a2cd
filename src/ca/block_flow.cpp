/*
 * Takes a block through co-signing, with the number of signatures it arrives with choosing the
 * role. Unsigned, it is signed, verified, stored and sent to verifiers. With one signature it is
 * checked as a verifier would, signed second and sent back to its creator. With two, and this node
 * as creator, it is a verifier's reply and updates the stored block. HandleBlock is the entry from
 * the network, and BlockFlowServices carries the calls to the outside, so that a run can be given
 * others. A block whose references are not stored yet goes through the whole flow again later.
 */
#include "ca/block_flow.h"

#include <algorithm>
#include <exception>

#include "ca/algorithm.h"
#include "ca/block_helper.h"
#include "ca/block_send_list.h"
#include "ca/block_sign.h"
#include "ca/block_stroage.h"
#include "ca/block_vrf_check.h"
#include "ca/contract_prehash.h"
#include "ca/reference_wait.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/vrf.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"
#include "utils/util.h"

namespace
{
// Priority of the verifier's reply.
constexpr int kReplyPriority = 14;

// For log lines only. A hash shorter than six characters, even an empty one, is returned as it is.
std::string Short(const std::string& hash)
{
    return hash.substr(0, 6);
}


// The first signature is the creator's. An unsigned block gives an empty string, which also avoids
// reading sign(0) of an empty list.
std::string Creator(const CBlock& block)
{
    return block.sign_size() > 0 ? GenerateAddr(block.sign(0).pub()) : std::string();
}
}  // namespace

// Keeps the latest refused hashes in a set for lookup and a queue for age, and both must always
// hold the same hashes. With a capacity of 2, adding A, B, A and C leaves B and C: the repeated A
// keeps its old place and is the first to go.
void FlowRefusals::Add(const std::string& blockHash)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The capacity is tested first, so that with 0 nothing enters the set without also entering
    // the queue.
    if (_capacity == 0 || !_hashes.insert(blockHash).second)
    {
        return;
    }
    _order.push_back(blockHash);
    if (_order.size() > _capacity)
    {
        // The set is cleaned before the queue, because the hash to erase is read from the queue's
        // front.
        _hashes.erase(_order.front());
        _order.pop_front();
    }
}

bool FlowRefusals::Contains(const std::string& blockHash)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _hashes.count(blockHash) != 0;
}

// Builds the set of services used in production. The refusal memory is static and shared by
// pointer, so a refusal noted in one run is seen by the next; the other members are wrappers made
// anew on each call.
BlockFlowServices BlockFlowServices::Default()
{
    static const auto refused = std::make_shared<FlowRefusals>(kFlowRefusedMemory);
    BlockFlowServices s;
    s.refused = refused;
    s.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    s.selfId = [] { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); };
    s.verifyFlowed = [](const CBlock& block, BlockStatus* status, BlockMsg* msg) {
        return BlockHelper::VerifyFlowedBlock(block, status, msg);
    };
    s.storeAdd = [](const BlockMsg& msg) { return MagicSingleton<BlockStroage>::GetInstance()->AddBlock(msg); };
    s.storeUpdate = [](const BlockMsg& msg) { return MagicSingleton<BlockStroage>::GetInstance()->UpdateBlock(msg); };
    s.verifyNodes = [](const std::string& blockHash) {
        std::pair<std::string, std::vector<std::string>> nodes;
        MagicSingleton<VRF>::GetInstance()->getVerifyNodes(blockHash, nodes);
        return nodes.second;
    };
    s.sendToVerifiers = [](const BlockMsg& msg) { return SearchNodeToSendMsg(msg); };
    s.sendBack = [](const std::string& creator, const BlockMsg& msg) {
        NetSendMessage<BlockMsg>(creator, msg, net_com::kCompress_False, net_com::kEncrypt_False,
                                 static_cast<net_com::Priority>(kReplyPriority));
    };
    s.report = [](const BlockStatus& status, const std::string& creator) { DoProtoBlockStatus(status, creator); };
    s.unstored = [](const BlockMsg& msg, const CBlock& block) {
        return UnstoredIssuingReferences(msg.txvrfinfo(), block);
    };
    s.wait = AwaitInNodeWait;
    s.later = [](std::function<void()> job) { MagicSingleton<TaskPool>::GetInstance()->CommitBlockTask(std::move(job)); };
    s.vrfChecks = [](const BlockMsg& msg, const CBlock& block) {
        // The checks read the message and the block in place: RunVrfChecks waits for both.
        const TxMap txs = BlockTxMap(block);
        const TxMap agentTxs = AgentIssuedTxMap(block);
        std::map<std::string, std::function<int()>> checks;
        checks["vrfinfo"] = [&msg, &txs] { return verifyVrfInfo(msg.vrfinfo(), txs); };
        // The two checks work on different transaction maps: the one above gets those of
        // BlockTxMap, this one those of AgentIssuedTxMap.
        checks["vrfTxinfo"] = [&msg, &agentTxs, &block] { return verifyTxVrfInfo(msg.txvrfinfo(), agentTxs, block); };
        std::string failedKey;
        const int ret = RunVrfChecks(checks, failedKey);
        if (ret != 0)
        {
            ERRORLOG("vrf Verify Error:{}, txHash:{}", ret, failedKey);
        }
        return ret;
    };
    return s;
}

// Resolves the connection to a peer first, since the flow compares the sender's address with the
// block's signers. A connection without a known peer is dropped before the block is parsed.
int HandleBlock(const std::shared_ptr<BlockMsg>& msg, const MsgData& from)
{
    Node sender;
    if (!MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(from.fd, sender))
    {
        ERRORLOG("Invalid message ");
        return -1;
    }
    int ret = 0;
    // Turns a standard exception from the flow into an ordinary failure code, so that it does not
    // reach the caller.
    try
    {
        ret = DoHandleBlock(msg, &sender);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("DoHandleBlock threw: {}", e.what());
        ret = kFlowBadBlock;
    }
    if (ret != 0)
    {
        // Parsed again only to name the block in the log. For a null or unreadable message the
        // hash may be empty.
        CBlock block;
        if (msg && !block.ParseFromString(msg->block()))
        {
            ERRORLOG("fail to serialization!!");
        }
        DEBUGLOG("DoHandleBlock failed The error code is {} , block hash :{} ", ret, Short(block.hash()));
    }
    return ret;
}

int DoHandleBlock(const std::shared_ptr<BlockMsg>& msg, const Node* sender)
{
    return DoHandleBlock(msg, sender, BlockFlowServices::Default());
}

namespace
{
// The verifier's cheap checks of the builder's message and its transactions, before
// the block is verified. 0 or the kFlow... code.
int CheckAsVerifier(const BlockMsg& msg, const CBlock& block, const std::string& creator, const Node* sender,
                    uint64_t now)
{
    if (sender != nullptr && creator != sender->address)
    {
        // A block to sign must come from its builder directly.
        ERRORLOG("Invalid message peerNode_id:{}, node.address:{}", sender->address, creator);
        return kFlowNotFromCreator;
    }
    // A valid signature alone is not enough: it shows that the message is intact, and the
    // comparison below then ties its signer to the creator of the block.
    if (ca_algorithm::VerifySign(msg.sign(), CalcBlockMsgSignText(msg)) != 0)
    {
        ERRORLOG("blockMsgHash VerifySign fail!!!");
        return kFlowBadMsgSign;
    }
    const std::string msgSigner = GenerateAddr(msg.sign().pub());
    if (msgSigner != creator)
    {
        ERRORLOG("{} != {}", msgSigner, creator);
        return kFlowMsgSignerNotCreator;
    }
    for (const auto& tx : block.txs())
    {
        DEBUGLOG("tx hash: {}, block: {}", Short(tx.hash()), Short(block.hash()));
        // Transactions of other types are not checked for their issuer or their time window.
        if (GetTransactionType(tx) != global::ca::kTransactionTypeTx)
        {
            continue;
        }
        // Contract transactions are exempt from the issuer rule but not from the time check below.
        if (!IsContractTx(tx) && tx.identity() != creator)
        {
            ERRORLOG("Relay Node Error, cblock.sign(0):{}, tx.identity:{}", creator, tx.identity());
            return kFlowForeignIssuer;
        }
        // Stops at the first late transaction; TimedOutReport goes through the block again to
        // collect them all.
        if (VerifyTxTimeOut(tx, now) != 0)
        {
            ERRORLOG("time out tx hash = {}, blockHash:{}", tx.hash(), Short(block.hash()));
            return kFlowTxTimedOut;
        }
    }
    if (msg.vrfinfo_size() == 0)
    {
        return kFlowNoVrfInfo;
    }
    return 0;
}

// The fail report of a block refused for transactions outside their time window: it
// names each of them, so that the builder rebuilds the block without them instead of
// losing the others with it.
BlockStatus TimedOutReport(const CBlock& block, uint64_t now, const std::string& selfId)
{
    BlockStatus status;
    status.set_blockhash(block.hash());
    status.set_status(kFlowTxTimedOut);
    status.set_id(selfId);
    for (const auto& tx : block.txs())
    {
        // Uses the same type filter and the same now as CheckAsVerifier, so the transaction that
        // failed there is listed here too.
        if (GetTransactionType(tx) == global::ca::kTransactionTypeTx && VerifyTxTimeOut(tx, now) != 0)
        {
            TxStatus* entry = status.add_txstatus();
            entry->set_txhash(tx.hash());
            entry->set_status(kFlowTxTimedOut);
        }
    }
    return status;
}

// 0 when the block waits for blocks its issuing-node records name (the flow step runs
// again once they are stored); -1 when it need not wait, or the wait cannot take it:
// the VRF step then judges it.
int AwaitReferences(const std::shared_ptr<BlockMsg>& msg, const CBlock& block, const Node* sender,
                    const BlockFlowServices& s)
{
    std::set<std::string> awaited = s.unstored(*msg, block);
    if (awaited.empty() || sender == nullptr)
    {
        return -1;
    }
    // Taken now because the set is moved into the wait below, while the log line still needs its
    // size.
    const size_t count = awaited.size();
    // Runs after this call has returned, so the peer is copied and the message kept alive by its
    // shared pointer; the sender pointer may refer to a local of the caller. The job goes through
    // later, so the flow does not run inside the wait's callback.
    auto retry = [msg, from = *sender, s] { s.later([msg, from, s] { DoHandleBlock(msg, &from, s); }); };
    const std::string hash = block.hash();
    // Running out of time is only logged: the block is neither reported to its creator nor
    // remembered as refused.
    auto expire = [hash] {
        ERRORLOG("block {} to co-sign: the blocks its issuing-node records name were not stored in time",
                 Short(hash));
    };
    if (s.wait(sender->address, std::move(awaited), msg->ByteSizeLong(), std::move(retry), std::move(expire)) != 0)
    {
        return -1;
    }
    DEBUGLOG("block {} to co-sign waits for {} blocks its issuing-node records name", Short(hash), count);
    return 0;
}

// The memory is optional; without one, refused blocks are simply checked again when they return.
void Remember(const BlockFlowServices& s, const std::string& blockHash)
{
    if (s.refused)
    {
        s.refused->Add(blockHash);
    }
}
}  // namespace

// Runs from cheap tests to costly ones and signs only a local copy of the block. The message gets
// the signed block after verification has passed. Here n stays the count of signatures on arrival
// and decides the role to the end, even after this node has added its own.
int DoHandleBlock(const std::shared_ptr<BlockMsg>& msg, const Node* sender, const BlockFlowServices& s)
{
    if (msg == nullptr)
    {
        ERRORLOG("fail to serialization!!");
        return kFlowBadBlock;
    }
    if (Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("Incompatible version!");
        return kFlowBadVersion;
    }
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    CBlock block;
    if (!block.ParseFromString(msg->block()))
    {
        ERRORLOG("fail to serialization!!");
        return kFlowBadBlock;
    }
    DEBUGLOG("AAAA block hash: {}", Short(block.hash()));
    const int n = block.sign_size();
    const std::string creator = Creator(block);

    // The second signature must belong to the peer that sent the reply, and that peer must be
    // among the verifiers chosen for this hash. Only then is the stored block updated.
    if (n == 2 && creator == self)
    {
        const std::vector<std::string> verifiers = s.verifyNodes(block.hash());
        const std::string signer = GenerateAddr(block.sign(1).pub());
        if (sender != nullptr && signer != sender->address)
        {
            ERRORLOG("Invalid message peerNode_id:{}, node.address:{}", sender->address, signer);
            return kFlowReplyNotFromSigner;
        }
        if (std::find(verifiers.begin(), verifiers.end(), signer) == verifiers.end())
        {
            ERRORLOG("Validation node not found = {} block hash = {}", signer, Short(block.hash()));
            return kFlowReplyNotAVerifier;
        }
        if (s.storeUpdate(*msg) != 0)
        {
            ERRORLOG("UpdataBlock fail");
            return kFlowReplyRefused;
        }
        return 0;
    }

    // Reached by a block with three or more signatures, or with two when this node is not the
    // creator.
    if (n > 1)
    {
        ERRORLOG("unknow type !");
        return kFlowUnknownRole;
    }
    // Drops a repeated block before its signatures and transactions are checked again. Only blocks
    // to co-sign are looked up.
    if (n == 1 && s.refused && s.refused->Contains(block.hash()))
    {
        DEBUGLOG("block {} was refused before, dropped", Short(block.hash()));
        return kFlowRefusedBefore;
    }
    if (const int ret = VerifyBlockSign(block); ret != 0)
    {
        ERRORLOG("VerifyBlockSign fail, ret: {}", ret);
        return kFlowBadBlockSign;
    }
    if (n == 1)
    {
        // Read once, so that the check and the report judge the time windows by the same clock
        // value.
        const uint64_t now = s.now();
        const int ret = CheckAsVerifier(*msg, block, creator, sender, now);
        if (ret == kFlowTxTimedOut && creator != self)
        {
            // The message is the creator's own (checked above): it learns which
            // transactions were late.
            DEBUGLOG("AAAC DoProtoBlockStatus, destNode:{}, ret:{}, blockHash:{}", creator, ret, Short(block.hash()));
            s.report(TimedOutReport(block, now, s.selfId()), creator);
        }
        // These refusals are not put into the refusal memory, so the same block can come in again
        // and be judged anew.
        if (ret != 0)
        {
            return ret;
        }
        // Has to come before signing and before the message is changed: the retry parses the same
        // message and must still find one signature to take this branch again.
        if (AwaitReferences(msg, block, sender, s) == 0)
        {
            return kFlowAwaitsReference;
        }
    }
    // Adds this node's signature to the local copy, so the block now has n + 1 of them. The shift
    // keeps the signing codes apart from the other flow codes.
    if (const int ret = AddBlockSign(block); ret != 0)
    {
        ERRORLOG("Add Block Sign fail ret: {}", ret);
        return ret + kFlowSignShift;
    }
    BlockStatus status;
    const int checked = s.verifyFlowed(block, &status, msg.get());
    DEBUGLOG("VerifyFlowedBlock blockHash:{}, ret:{}", Short(block.hash()), checked);
    // Tested ahead of the general failure below. Otherwise an undecided block would be remembered
    // as refused, and a later copy of it would be dropped unchecked.
    if (checked == BlockHelper::kFlowedNotDecided)
    {
        ERRORLOG("block {} is not decided yet, neither signed nor refused", Short(block.hash()));
        return kFlowNotDecided;
    }
    if (checked != 0)
    {
        // Only a block received for co-signing is remembered and reported to its creator; a failed
        // block of this node's own is just logged.
        if (n != 0)
        {
            Remember(s, block.hash());
            status.set_blockhash(block.hash());
            status.set_status(checked);
            status.set_id(s.selfId());
            if (creator != self)
            {
                DEBUGLOG("AAAC DoProtoBlockStatus, destNode:{}, ret:{}, blockHash:{}", creator, checked,
                         Short(block.hash()));
                s.report(status, creator);
            }
        }
        ERRORLOG("Verify Flowed Block fail BlockHash:{} , ret:{} ", Short(block.hash()), checked);
        return kFlowCheckFailed;
    }
    // The services below read the block from the message, so without this step they would store or
    // send it without the new signature.
    msg->set_block(block.SerializeAsString());

    if (n == 0)
    {
        // Stored before it is sent, because a verifier's reply updates the stored block and may
        // arrive quickly.
        if (s.storeAdd(*msg) != 0)
        {
            ERRORLOG("Add Block  fail)");
            return kFlowStoreFailed;
        }
        const uint64_t searchStart = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
        if (const int ret = s.sendToVerifiers(*msg); ret != 0)
        {
            ERRORLOG("Search Node To SendMsg fail, ret :{}", ret);
            return kFlowSendFailed;
        }
        uint64_t sent = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
        uint64_t searchMicros = sent - searchStart;
        MagicSingleton<ZORbenchmark>::GetInstance()->SetByBlockHash(block.hash(), &searchMicros, 7, &sent);
        return 0;
    }
    // Like a failed verification, this is remembered, but no report goes to the creator.
    if (s.vrfChecks(*msg, block) != 0)
    {
        Remember(s, block.hash());
        return kFlowVrfFailed;
    }
    uint64_t blockHeight = static_cast<uint64_t>(block.height());
    uint64_t blockTxCount = static_cast<uint64_t>(block.txs_size());
    MagicSingleton<ZORbenchmark>::GetInstance()->SetByBlockHash(block.hash(), &blockHeight, 4, &blockTxCount);
    // With one signature on arrival and this node's added, the count is 2. A block this node
    // created itself needs no reply, and the call still succeeds.
    if (creator != self && block.sign_size() == 2)
    {
        DEBUGLOG("DoHandleBlock NetSendMessage<BlockMsg> {}, blockHash:{}", creator, Short(block.hash()));
        s.sendBack(creator, *msg);
    }
    return 0;
}
