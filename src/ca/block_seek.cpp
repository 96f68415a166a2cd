/*
 * Asks peers for blocks this node lacks and passes what comes back into BlockHelper's queues or to
 * the caller. A fetch opens with OpenFetch, which reads the heights, picks the peers and obtains
 * the msgId that ties the later steps together; then each peer is registered and sent the request,
 * and the thread waits for replies. The judging differs: the UTXO fetch wants identical bytes, the
 * hash fetch counts votes per hash, the contract lookup takes the first block it finds. Store,
 * network and singletons are reached through the BlockSeekView passed in.
 */
#include "ca/block_seek.h"
#include "ca/sync_block.h"

#include <set>

#include "ca/block_helper.h"
#include "ca/stored_block_read.h"
#include "ca/sync_requests.h"
#include "ca/sync_vote_tally.h"
#include "ca/tx_verify_node.h"
#include "common/global_data.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace
{
// Runs `action` when the scope ends.
template <typename F>
class ExitAction
{
public:
    explicit ExitAction(F action) : _action(std::move(action)) {}
    // Runs on every way out of the scope, early returns and exceptions included. A destructor is
    // noexcept by default, so an action that throws ends the process.
    ~ExitAction() { _action(); }
    ExitAction(const ExitAction&) = delete;
    ExitAction& operator=(const ExitAction&) = delete;

private:
    F _action;
};

// Steps shared by the fetches: the heights, the peers, the wait. 0 with the own top,
// `nodes` and `msgId`; -1, -2, -4 or -5 as the fetches answer them.
int OpenFetch(const BlockSeekView& view, uint32_t timeoutSeconds, double share, uint64_t& top,
              std::vector<std::string>& nodes, std::string& msgId)
{
    uint64_t chainHeight = 0;
    if (!view.chainHeight(chainHeight))
    {
        ERRORLOG("ObtainChainHeight fail!!!");
        return -1;
    }
    if (!view.ownTop(top))
    {
        ERRORLOG("GetBlockTop fail!!!");
        return -2;
    }
    if (view.chooseNodes(kSeekPeers, chainHeight, nodes) != 0)
    {
        ERRORLOG("get sync node fail");
        return -4;
    }
    // The share is taken of the peers actually chosen, not of kSeekPeers, and the fraction is
    // dropped: 25 peers at 0.8 expect 20 answers, 7 peers expect 5 (from 5.6), and 25 at 0.5
    // expect 12.
    const auto expected = static_cast<uint32_t>(static_cast<double>(nodes.size()) * share);
    if (!view.createWait(timeoutSeconds, expected, msgId))
    {
        ERRORLOG("CreateWait fail!!!");
        return -5;
    }
    return 0;
}

// Registers each peer for the wait and sends it the request. false at the first
// peer that cannot be registered (no further peer is asked).
template <typename Send>
bool SendToAll(const BlockSeekView& view, const std::vector<std::string>& nodes, const std::string& msgId,
               const Send& send)
{
    for (const auto& node : nodes)
    {
        // Registration comes before the send, so a quick answer already finds its peer known to
        // the wait. When a later peer fails here, the earlier ones have been sent the request, but
        // the caller gives up without collecting their answers.
        if (!view.addResNode(msgId, node))
        {
            ERRORLOG("AddResNode fail, node:{}", node);
            return false;
        }
        send(node);
    }
    return true;
}

// The wait; false when too few answers came and the majority test refuses them.
bool AwaitAnswers(const BlockSeekView& view, const std::vector<std::string>& nodes, const std::string& msgId,
                  std::vector<std::string>& replies)
{
    // waitData runs first and may leave replies partly filled; only when it falls short is
    // checkByzantine asked whether those suffice. It is given the number of peers asked, not the
    // reduced count that createWait was told to expect.
    if (view.waitData(msgId, replies) || view.checkByzantine(nodes.size(), replies.size()))
    {
        return true;
    }
    ERRORLOG("wait sync height time out send:{} recv:{}", nodes.size(), replies.size());
    return false;
}

// Sends one GetBlockByHashReq for `hashes` to every peer and waits for the answers.
// 0 with `replies`; 1 a peer could not be registered; 2 too few answers.
int AskForHashes(const BlockSeekView& view, const std::vector<std::string>& nodes, const std::string& msgId,
                 const std::map<std::string, bool>& hashes, std::vector<std::string>& replies)
{
    GetBlockByHashReq req;
    req.set_addr(view.selfId());
    for (const auto& [hash, txOrBlock] : hashes)
    {
        HashType* entry = req.add_missinghashs();
        entry->set_hash(hash);
        entry->set_tx_or_block(txOrBlock);
    }
    req.set_msg_id(msgId);
    if (!SendToAll(view, nodes, msgId, [&](const std::string& node) { view.sendHashReq(node, req); }))
    {
        return 1;
    }
    return AwaitAnswers(view, nodes, msgId, replies) ? 0 : 2;
}

}  // namespace

BlockSeekView BlockSeekView::Default()
{
    BlockSeekView view;
    view.helper = MagicSingleton<BlockHelper>::GetInstance().get();
    view.chainHeight = [](uint64_t& height) { return BlockHelper::ObtainChainHeight(height); };
    view.ownTop = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS;
    };
    view.selfId = [] { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); };
    view.chooseNodes = [](uint32_t num, uint64_t chainHeight, std::vector<std::string>& nodes) {
        std::vector<std::string> qualified;
        for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->GetNodelist())
        {
            if (CheckVerifyNodeQualification(node.address) == 0)
            {
                qualified.push_back(node.address);
            }
        }
        return GetUtxoFindNode(num, chainHeight, qualified, nodes);
    };
    view.createWait = [](uint32_t timeout, uint32_t count, std::string& msgId) {
        return GlobalDataManager::GetGlobalDataManager().CreateWait(timeout, count, msgId);
    };
    view.addResNode = [](const std::string& msgId, const std::string& node) {
        return GlobalDataManager::GetGlobalDataManager().AddResNode(msgId, node);
    };
    // The road of every synchronisation message: compressed, not encrypted, priority 14.
    view.sendUtxoReq = [](const std::string& node, const GetBlockByUtxoReq& req) {
        SendSyncMessage(node, req, net_com::kCompress_True);
    };
    view.sendHashReq = [](const std::string& node, const GetBlockByHashReq& req) {
        SendSyncMessage(node, req, net_com::kCompress_True);
    };
    view.waitData = [](const std::string& msgId, std::vector<std::string>& replies) {
        return GlobalDataManager::GetGlobalDataManager().WaitData(msgId, replies);
    };
    view.checkByzantine = [](size_t asked, size_t received) {
        return SyncBlock::checkByzantine(static_cast<int>(asked), static_cast<int>(received));
    };
    view.blockStored = StoreHoldsBlock;
    // The synchronisation rounds are held off while a fetched block rolls the chain back.
    view.pauseSync = [] { MagicSingleton<SyncBlock>::GetInstance()->ThreadStop(); };
    view.resumeSync = [] { MagicSingleton<SyncBlock>::GetInstance()->ThreadStart(true); };
    view.rollbackPreviousBlocks = [](const std::string& utxo, uint64_t top, const std::string& blockHash) {
        return BlockHelper::RollbackPreviousBlocks(utxo, top, blockHash);
    };
    // The lambda below captures this local copy of the pointer by value; reaching it through view
    // would tie the task to an object that may be gone when it runs.
    BlockHelper* helper = view.helper;
    view.queueSeekBlocks = [helper](std::vector<std::pair<CBlock, std::string>> blocks) {
        MagicSingleton<TaskPool>::GetInstance()->CommitSyncBlockTask([helper, blocks = std::move(blocks)] {
            // Failures derived from std::exception end here with a log line instead of reaching
            // the pool; the fetch that queued the blocks is not told.
            try
            {
                helper->AddSeekBlock(blocks);
            }
            catch (const std::exception& e)
            {
                ERRORLOG("AddSeekBlock failed: {}", e.what());
            }
        });
    };
    return view;
}

int GetUtxoFindNode(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddr,
                    std::vector<std::string>& sendNodeIds)
{
    return SyncBlock::GetSyncNodeSimplify(num, chainHeight, pledgeAddr, sendNodeIds);
}

// Replies that do not parse are skipped, but a parsed reply without a block takes part: replies
// carrying A, nothing, A give -8, while A, an unparsable one, A give block A. One differing reply
// is enough to refuse; there is no majority here.
int AgreeBlockByUtxoAnswers(const std::vector<std::string>& replies, CBlock& block)
{
    // A separate flag is needed because the first parsed reply may carry an empty block_raw, which
    // still counts as the reference.
    bool haveReference = false;
    std::string reference;
    for (const auto& raw : replies)
    {
        GetBlockByUtxoAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        if (!haveReference)
        {
            reference = ack.block_raw();
            haveReference = true;
        }
        else if (ack.block_raw() != reference)
        {
            ERRORLOG("get different block");
            return -8;
        }
    }
    if (reference.empty())
    {
        ERRORLOG("blockRaw is empty!");
        return -9;
    }
    if (!block.ParseFromString(reference))
    {
        ERRORLOG("blockRaw parse fail!");
        return -10;
    }
    return 0;
}

int SendBlockByUtxoReq(const std::string& utxo, const BlockSeekView& view)
{
    BlockHelper& helper = *view.helper;
    // The flag reads true while a fetch may start. This return comes before the exit action
    // exists, so a refused call neither pops a missing output nor reopens the flag under the
    // running fetch.
    if (!helper.GetwhetherRunSendBlockByUtxoReq())
    {
        DEBUGLOG("RollbackPreviousBlocks is running");
        return 0;
    }
    helper.SetwhetherRunSendBlockByUtxoReq(false);
    // Runs on failure as well as success, so a failed fetch also pops a missing output and does
    // not shut out later ones. The pop comes before the flag is raised, so it is finished before
    // the flag lets another fetch in.
    ExitAction done([&helper] {
        helper.PopMissUTXO();
        helper.SetwhetherRunSendBlockByUtxoReq(true);
    });
    DEBUGLOG("begin get missing block utxo {}", utxo);

    uint64_t top = 0;
    std::vector<std::string> nodes;
    std::string msgId;
    if (int ret = OpenFetch(view, kSeekWaitSecondsDefault, kSeekAnswerShare, top, nodes, msgId); ret != 0)
    {
        return ret;
    }
    GetBlockByUtxoReq req;
    req.set_addr(view.selfId());
    req.set_utxo(utxo);
    req.set_msg_id(msgId);
    if (!SendToAll(view, nodes, msgId, [&](const std::string& node) { view.sendUtxoReq(node, req); }))
    {
        return -6;
    }
    std::vector<std::string> replies;
    if (!AwaitAnswers(view, nodes, msgId, replies))
    {
        return -7;
    }
    CBlock block;
    if (int ret = AgreeBlockByUtxoAnswers(replies, block); ret != 0)
    {
        return ret;
    }
    if (view.blockStored(block.hash()))
    {
        ERRORLOG("SendBlockByUtxoReq error in blockHash:{} , now run RollbackPreviousBlocks to find utxo: {}",
                 block.hash(), utxo);
        // The top handed to the rollback is the height OpenFetch read before the peers were asked.
        // resumeSync comes before ret is looked at, so a rollback that returns an error does not
        // leave the synchronisation stopped.
        view.pauseSync();
        const int ret = view.rollbackPreviousBlocks(utxo, top, block.hash());
        view.resumeSync();
        if (ret != 0)
        {
            ERRORLOG("RollbackPreviousBlocks fail, fail num: {}", ret);
            return -11;
        }
    }
    // Both cases end here: a new block directly, a stored one after its rollback. The exit action
    // runs after this call, so the flag is still lowered while the block is queued.
    helper.AddMissingBlock(block);
    return 0;
}

int TallyBlockByHashAnswers(const std::map<std::string, bool>& sought, const std::vector<std::string>& replies,
                            std::vector<std::pair<CBlock, std::string>>& out)
{
    // Cleared at once and filled only at the end, so one accepted block that does not parse
    // discards the whole result, including hashes already settled.
    out.clear();
    size_t parsed = 0;
    // sought hash -> block bytes -> answers carrying exactly that block for it. The
    // registry keeps one answer per asked peer, so an answer's place names its peer.
    SyncVoteTally<std::string> tally;
    for (size_t i = 0; i < replies.size(); ++i)
    {
        GetBlockByHashAck ack;
        if (!ack.ParseFromString(replies[i]))
        {
            continue;
        }
        // Replies that carry none of the sought blocks count too, so peers without a block can
        // raise the number of votes it needs.
        ++parsed;
        // An answer repeating an entry, or listing hashes nobody asked for, gains nothing.
        std::set<std::string> counted;
        const std::string voter = std::to_string(i);
        for (const auto& entry : ack.blocks())
        {
            // The sought test comes first, so foreign hashes never enter counted. When one reply
            // lists a hash twice, the first entry gets the vote and the later one is dropped even
            // if its bytes differ.
            if (sought.count(entry.hash()) == 0 || !counted.insert(entry.hash()).second)
            {
                continue;
            }
            tally.Add(entry.hash(), entry.block_raw(), voter);
        }
    }
    // The division rounds down before the multiplication: 25 parsed replies give 20, so 21 equal
    // votes are needed; 24 give 16, so 17; 4 or fewer give 0, so a single vote is enough.
    const size_t threshold = (parsed / 5) * 4;
    std::vector<std::pair<CBlock, std::string>> accepted;
    for (const auto& [hash, blocks] : tally.All())
    {
        for (const auto& [raw, voters] : blocks)
        {
            // With few answers several blocks can pass for one hash; the first in byte
            // order is taken, each sought hash yields one block.
            if (voters.size() <= threshold)
            {
                continue;
            }
            CBlock block;
            if (!block.ParseFromString(raw))
            {
                ERRORLOG("blockRaw parse fail!");
                return -8;
            }
            accepted.emplace_back(std::move(block), hash);
            break;
        }
    }
    out = std::move(accepted);
    return 0;
}

int SendBlockByHashReq(const std::map<std::string, bool>& missingHashs, const BlockSeekView& view)
{
    DEBUGLOG("SendBlockByHashReq Start");
    uint64_t top = 0;
    std::vector<std::string> nodes;
    std::string msgId;
    if (int ret = OpenFetch(view, kSeekWaitSecondsDefault, kSeekAnswerShare, top, nodes, msgId); ret != 0)
    {
        return ret;
    }
    std::vector<std::string> replies;
    switch (AskForHashes(view, nodes, msgId, missingHashs, replies))
    {
        case 0:
            break;
        case 1:
            return -6;
        default:
            return -7;
    }
    std::vector<std::pair<CBlock, std::string>> blocks;
    if (int ret = TallyBlockByHashAnswers(missingHashs, replies, blocks); ret != 0)
    {
        return ret;
    }
    // Handed on even when no block won its vote. A 0 from here means the blocks were passed to the
    // queue, not that they were saved.
    view.queueSeekBlocks(std::move(blocks));
    return 0;
}

int SeekBlockByContractPreHashReq(const std::string& blockHash, std::string& blockRaw, const BlockSeekView& view)
{
    uint64_t top = 0;
    std::vector<std::string> nodes;
    std::string msgId;
    // The codes of OpenFetch are folded into a shorter scale: -1 and -2 both become -1, -4 becomes
    // -2, and -5 falls to the default as -3.
    switch (OpenFetch(view, kContractSeekWaitSeconds, kContractSeekAnswerShare, top, nodes, msgId))
    {
        case 0:
            break;
        case -1:
        case -2:
            return -1;
        case -4:
            return -2;
        default:
            return -3;
    }
    std::vector<std::string> replies;
    switch (AskForHashes(view, nodes, msgId, {{blockHash, false}}, replies))
    {
        case 0:
            break;
        case 1:
            return -4;
        default:
            return -5;
    }
    // There is no vote: replies are read in list order, and unparsable ones and empty entries are
    // passed over. If none carries a block, blockRaw keeps what the caller had in it.
    for (const auto& raw : replies)
    {
        GetBlockByHashAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        for (const auto& block : ack.blocks())
        {
            if (!block.block_raw().empty())
            {
                blockRaw = block.block_raw();
                return 0;
            }
        }
    }
    ERRORLOG("no answer carries block {}", blockHash);
    return -6;
}
