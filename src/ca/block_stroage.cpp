/*
 * Collects verifier signatures for blocks and broadcasts them, seeks a height's block hash by peer
 * vote, and rebuilds blocks that peers report as failing. AddBlock opens an entry, UpdateBlock
 * adds replies, and _BlockCheck composes and broadcasts the block or gives it up. Failure reports
 * gather in a second table; enough of them start NewbuildBlockByBlockStatus, which hands a reduced
 * block back to the signing flow. Seeks run on the task pool and leave a future per height.
 * _blockMutex guards the flow entries, _statusMutex the report records, _prehashMutex the seeks;
 * where two are held, _blockMutex is taken first.
 */
#include "ca/block_stroage.h"

#include <cmath>
#include <iostream>
#include <sstream>

#include "ca/algorithm.h"
#include "ca/algorithm_block.h"
#include "ca/block_flow.h"
#include "ca/block_monitor.h"
#include "ca/sync_block.h"
#include "ca/test.h"
#include "ca/tx_verify_node.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/tx_drop_record.h"
#include "ca/txhelper.h"
#include "ca/vrf.h"
#include "common/global.h"
#include "common/global_data.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/cycliclist.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/retry_within.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
// In microseconds, as the ages and windows below are compared with constants in microseconds.
uint64_t SystemUtcNow()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

// The text every signature of a block signs: the block without its signatures.
std::string BlockSignText(CBlock block)
{
    // Works on the by-value copy, so the caller's block keeps its signatures.
    block.clear_sign();
    return Getsha256hash(block.SerializeAsString());
}

std::string ShortHash(const std::string& hash)
{
    // substr from 0 is valid even on an empty string, so a report without a hash does not make a
    // log line throw.
    return hash.substr(0, 6);
}

// true when the transaction needs the VRF records of a delegated issue; `known` is
// false when its agent type cannot be told.
bool IsVrfDelegated(const VrfAgentTypeFn& agentType, const CTransaction& tx, int64_t blockHeight, bool& known)
{
    // The agent type is asked for the height below the block's: block 100 asks at 99. Heights of 0
    // or less ask at 0, which avoids a wrap to a huge unsigned value.
    const uint64_t height = blockHeight > 0 ? static_cast<uint64_t>(blockHeight - 1) : 0;
    const int agent = agentType(tx, height);
    // Only 0, 1 and 2 count as an answer, and 1 alone means delegated. Another value clears known,
    // so a false result alone does not prove that the transaction is undelegated.
    known = agent == 0 || agent == 1 || agent == 2;
    return agent == 1;
}
}  // namespace

int IssuingRulesVrfAgentType(const CTransaction& tx, uint64_t height)
{
    return static_cast<int>(TxHelper::GetVrfAgentType(tx, height));
}

BlockStroage::BlockStroage() : BlockStroage(SystemUtcNow, IssuingRulesVrfAgentType, true) {}

BlockStroage::BlockStroage(Clock clock, VrfAgentTypeFn agentType, bool startTimer, RebuildHandOn handOn)
    : _clock(std::move(clock)), _agentType(std::move(agentType)), _handOn(std::move(handOn))
{
    // Calling an empty function would throw on the first rebuild, so the default is put in before
    // the timer starts.
    if (!_handOn)
    {
        _handOn = [](const std::shared_ptr<BlockMsg>& msg) { return DoHandleBlock(msg, nullptr); };
    }
    if (startTimer)
    {
        // Both checks run one after the other on each tick: blocks are composed or given up first,
        // then old records expire. The callback holds this, so the timer must be cancelled before
        // the object goes. With startTimer false, nothing here runs the checks by itself.
        _timer.AsyncLoop(kCheckIntervalMs, [this] {
            _BlockCheck();
            ExpiredDeleteCheck();
        });
    }
}

BlockStroage::~BlockStroage()
{
    _timer.Cancel();
}

void BlockStroage::StopTimer()
{
    _timer.Cancel();
}

// ---------------------------------------------------------------- signature collection

int BlockStroage::AddBlock(const BlockMsg& msg)
{
    std::unique_lock<std::shared_mutex> lock(_blockMutex);
    CBlock block;
    if (!block.ParseFromString(msg.block()))
    {
        ERRORLOG("block of the builder's message does not parse");
        return -1;
    }
    // emplace keeps an entry that already exists, so a repeated builder's message changes nothing
    // and still returns 0. The builder's message stays at index 0 with the replies after it, an
    // order that UpdateBlock, _BlockCheck and _ComposeEndBlockmsg rely on.
    _blockCnt.emplace(block.hash(), std::vector<BlockMsg>{msg});
    DEBUGLOG("add TransactionCache");
    return 0;
}

int BlockStroage::UpdateBlock(const BlockMsg& msg)
{
    std::unique_lock<std::shared_mutex> lock(_blockMutex);
    CBlock block;
    // A reply carries the builder's signature at index 0 and the verifier's at index 1. The size
    // is tested before sign(1) is read below, as protobuf does not allow an index past the end.
    if (!block.ParseFromString(msg.block()) || block.sign_size() != static_cast<int>(kSignatureCount))
    {
        ERRORLOG("sign  size != 2");
        return -1;
    }
    const std::string verifier = GenerateAddr(block.sign(1).pub());
    INFOLOG("recv block sign addr = {}, blockhash:{}", verifier, block.hash());

    auto it = _blockCnt.find(block.hash());
    // No entry means the block was not opened here or _BlockCheck has already finished it. Such a
    // late reply is ignored and counts as success.
    if (it == _blockCnt.end())
    {
        return 0;
    }
    CBlock own;
    own.ParseFromString(it->second.front().block());  // parsed when the entry was opened
    // The verifier's signature ends up on the builder's block, so it must hold there;
    // one bad or repeated reply would make the composed block fail on every receiver.
    if (ca_algorithm::VerifySign(block.sign(1), BlockSignText(own)) != 0)
    {
        ERRORLOG("reply signature of {} does not verify, blockhash:{}", verifier, block.hash());
        return -2;
    }
    // The reply must be the builder's own block with one more signature: a reply
    // about other content must never reach the composition.
    CBlock ownUnsigned = own;
    ownUnsigned.clear_sign();
    CBlock replyUnsigned = block;
    replyUnsigned.clear_sign();
    // Both sides are compared without signatures, since the reply has one more. An own block
    // without a signature is refused before sign(0) is read, and the builder's key must be the
    // same in both.
    if (ownUnsigned.SerializeAsString() != replyUnsigned.SerializeAsString() || own.sign_size() == 0 ||
        own.sign(0).pub() != block.sign(0).pub())
    {
        ERRORLOG("reply of {} is not the recorded block, blockhash:{}", verifier, block.hash());
        return -4;
    }
    // The builder's signature is on the block already; its own reply would fill a verifier's place
    // with the same signer.
    if (own.sign_size() > 0 && GenerateAddr(own.sign(0).pub()) == verifier)
    {
        ERRORLOG("reply of the builder itself dropped, blockhash:{}", block.hash());
        return -3;
    }
    // Starts at 1 because index 0 is the builder's message. Signers are compared by address, so
    // one verifier adds at most one reply to the count _BlockCheck uses.
    for (size_t i = 1; i < it->second.size(); ++i)
    {
        CBlock held;
        if (held.ParseFromString(it->second[i].block()) && held.sign_size() == static_cast<int>(kSignatureCount) &&
            GenerateAddr(held.sign(1).pub()) == verifier)
        {
            ERRORLOG("second reply of {} dropped, blockhash:{}", verifier, block.hash());
            return -3;
        }
    }
    it->second.push_back(msg);
    return 0;
}

size_t BlockStroage::FlowMessageCount(const std::string& blockHash)
{
    std::shared_lock<std::shared_mutex> lock(_blockMutex);
    auto it = _blockCnt.find(blockHash);
    // The builder's own message is counted: 1 means opened with no reply yet, 0 means no entry.
    return it == _blockCnt.end() ? 0 : it->second.size();
}

// The caller must hold _blockMutex exclusively; no lock is taken here.
void BlockStroage::_Remove(const std::string& hash)
{
    _blockCnt.erase(hash);
    DEBUGLOG("BlockStroage::Remove  _blockCnt hash:{}", hash);
}

// Makes one pass over the open blocks: those with enough replies in time are composed, checked and
// broadcast, those past the timeout are given up, and the others wait for a later tick. Finished
// hashes are gathered and erased after the loop, because erasing inside it would invalidate the
// iterator. Transactions lost with unsent blocks are dropped last.
void BlockStroage::_BlockCheck()
{
    std::unique_lock<std::shared_mutex> lock(_blockMutex);
    const uint64_t now = _Now();
    std::vector<std::string> done;
    std::vector<CBlock> timedOut;
    std::vector<CBlock> notComposed;
    for (auto& [hash, msgs] : _blockCnt)
    {
        CBlock first;
        first.ParseFromString(msgs.front().block());
        DEBUGLOG("temBlock hash : {}", first.hash());
        // The age is an absolute distance, so a block time ahead of the clock does not wrap to a
        // huge value. A block 3 seconds ahead and one 3 seconds behind both have age 3000000.
        const uint64_t age = now > first.time() ? now - first.time() : first.time() - now;
        // The builder's message is in the count, so more than kReplyCount messages means at least
        // kReplyCount replies. Past kFlowTimeoutUs a block is not composed even with enough of
        // them; it falls to the timeout branch.
        if (msgs.size() > kReplyCount && age <= kFlowTimeoutUs)
        {
            DEBUGLOG("Block hash : {} Recv block sign node size : {}", hash, msgs.size());
            // Marked done before composing, so a block gets one attempt: a failure below still
            // removes the entry, and its transactions are handled through notComposed.
            done.push_back(hash);
            BlockMsg out;
            if (_ComposeEndBlockmsg(msgs, out, true) != 0)
            {
                ERRORLOG("Compose blockMsg failed!");
                notComposed.push_back(std::move(first));
                continue;
            }
            const int ret = VerifyBlockFlowSignNode(out);
            if (ret != 0)
            {
                ERRORLOG("Verify Block Flow SignNode Failed! ret : {}", ret);
                notComposed.push_back(std::move(first));
                continue;
            }
            CBlock finalBlock;
            finalBlock.ParseFromString(out.block());
            {
                std::lock_guard<std::mutex> statusLock(_statusMutex);
                // The level-1 form of AddBlockStatus only updates an existing record, so one is
                // created here if missing. A record already there is kept with its verifiers, VRF
                // records and reports.
                if (_blockStatusMap.count(finalBlock.hash()) == 0)
                {
                    BlockStatusWrapper record;
                    record.blockHash = finalBlock.hash();
                    record.block = finalBlock;
                    _blockStatusMap.emplace(finalBlock.hash(), std::move(record));
                }
            }
            uint64_t broadcastTime = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
            MagicSingleton<ZORbenchmark>::GetInstance()->SetByBlockHash(finalBlock.hash(), &broadcastTime, 2);
            // The record is in place before the block goes out, since a failure report that finds
            // none is refused with -2.
            MagicSingleton<BlockMonitor>::GetInstance()->SendBroadcastAddBlock(out.block());
            DEBUGLOG("BuildBlockBroadcastMsg successful..., block hash : {}", finalBlock.hash());
        }
        else if (age > kFlowTimeoutUs)
        {
            done.push_back(hash);
            timedOut.push_back(std::move(first));
            ERRORLOG("Block Flow Timeout! block hash : {}", hash);
        }
    }
    for (const auto& hash : done)
    {
        _Remove(hash);
    }
    // Must follow the removals above: with a block's own entry still open, _LostWithUnsent would
    // see its transactions as held and report none of them lost.
    const std::vector<CTransaction> lost = _LostWithUnsent(timedOut);
    const std::vector<CTransaction> unsent = _LostWithUnsent(notComposed);
    // The drops run without _blockMutex, so DropIssuedTx does not hold up AddBlock and UpdateBlock
    // meanwhile.
    lock.unlock();
    for (const auto& tx : lost)
    {
        DropIssuedTx(tx, kFlowSignaturesTimedOut);
    }
    for (const auto& tx : unsent)
    {
        DropIssuedTx(tx, kFlowNotComposed);
    }
}

// Returns the transactions of the unsent blocks that no open entry holds and no recorded drop
// names. The caller must hold _blockMutex, as _blockCnt is read here without locking. _statusMutex
// is taken inside, so the caller must not hold it.
std::vector<CTransaction> BlockStroage::_LostWithUnsent(const std::vector<CBlock>& unsent)
{
    std::vector<CTransaction> lost;
    if (unsent.empty())
    {
        return lost;
    }
    // A transaction still under signature in another block (its rebuild) is not lost.
    std::set<std::string> held;
    for (const auto& [hash, msgs] : _blockCnt)
    {
        CBlock open;
        if (open.ParseFromString(msgs.front().block()))
        {
            for (const auto& tx : open.txs())
            {
                held.insert(tx.hash());
            }
        }
    }
    std::lock_guard<std::mutex> statusLock(_statusMutex);
    auto drops = MagicSingleton<TxDropRecord>::GetInstance();
    for (const auto& block : unsent)
    {
        auto record = _blockStatusMap.find(block.hash());
        // The running rebuild settles these transactions: if it fails, NewbuildBlockByBlockStatus
        // looks for lost ones again after the flag is cleared.
        if (record != _blockStatusMap.end() && record->second.rebuildPending)
        {
            DEBUGLOG("block {} left unsent with its rebuild pending", ShortHash(block.hash()));
            continue;
        }
        // Its rebuild may have been signed, broadcast and stored already: what it kept
        // is not lost with this block.
        if (record != _blockStatusMap.end() && record->second.rebuiltHandedOn)
        {
            DEBUGLOG("block {} left unsent, its rebuild went to its verifiers", ShortHash(block.hash()));
            continue;
        }
        for (const auto& tx : block.txs())
        {
            TxDrop known;
            // A transaction with a drop on record keeps that one and is not given a second.
            if (held.count(tx.hash()) == 0 && !drops->Find(tx.hash(), known))
            {
                lost.push_back(tx);
            }
        }
    }
    return lost;
}

// Picks six neighbouring positions on a ring of n around n * r cut to a whole number: three before
// it, itself and two after. With n = 10 and r = 0.5, b is 5 and the positions are 2 to 7. Fewer
// than six positions could not give six different picks, so enough replies must be in before this
// is called. An n of 0 gives an empty list.
std::vector<size_t> BlockStroage::PickReplyPositions(size_t n, double r)
{
    std::vector<size_t> picked;
    if (n == 0)
    {
        return picked;
    }
    Cycliclist<size_t> ring;
    for (size_t i = 0; i < n; ++i)
    {
        ring.push_back(i);
    }
    const int b = static_cast<int>(static_cast<double>(n) * r);
    const auto start = ring.begin() + b;
    for (int offset = -3; offset <= 2; ++offset)
    {
        picked.push_back((start + offset)->value);
    }
    return picked;
}

// Builds the final block from the builder's copy plus one signature from each chosen reply. With
// pick false no reply is chosen, and out carries the builder's block as it was. Returns -1 without
// a default account, -2 when the VRF cannot be made, and -3 for an empty list or a wrong number of
// picks; out is untouched on these failures.
int BlockStroage::_ComposeEndBlockmsg(const std::vector<BlockMsg>& msgs, BlockMsg& out, bool pick)
{
    if (msgs.empty())
    {
        ERRORLOG("no message to compose");
        return -3;
    }
    std::vector<const BlockMsg*> chosen;
    if (pick)
    {
        CBlock first;
        first.ParseFromString(msgs.front().block());
        Account account;
        if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
        {
            ERRORLOG("Failed to get the default account");
            return -1;
        }
        std::string output;
        std::string proof;
        // The VRF over the block hash with this node's key sets where on the ring the picks lie,
        // so the chosen replies are not simply the first to arrive.
        const int ret = MagicSingleton<VRF>::GetInstance()->CreateVRF(account.GetKey(), first.hash(), output, proof);
        if (ret != 0)
        {
            ERRORLOG("error create :{} generate VRF info fail", ret);
            return -2;
        }
        // Positions count replies only, so 1 is added to step over the builder's message: position
        // 0 is msgs[1].
        for (size_t position : PickReplyPositions(msgs.size() - 1, VRF::GetRandNum(output)))
        {
            chosen.push_back(&msgs[position + 1]);
        }
        if (chosen.size() != kReplyCount)
        {
            std::cout << "size" << chosen.size() << std::endl;
            ERRORLOG("target lazy weight, size = {}", chosen.size());
            return -3;
        }
    }

    CBlock block;
    block.ParseFromString(msgs.front().block());
    for (const BlockMsg* reply : chosen)
    {
        CBlock replyBlock;
        if (replyBlock.ParseFromString(reply->block()) && replyBlock.sign_size() == static_cast<int>(kSignatureCount))
        {
            *block.add_sign() = replyBlock.sign(1);
            INFOLOG("rand block sign = {}", GenerateAddr(replyBlock.sign(1).pub()));
        }
    }
    // Only the block field is set, which is the part _BlockCheck checks and broadcasts. The
    // version, time and signature of the builder's message are not carried over.
    out.set_block(block.SerializeAsString());
    return 0;
}

// Checks that the signers of the composed block are this node or members of the verifier list held
// for the block hash. This is a membership test only; the signatures of the replies were verified
// in UpdateBlock. With an empty list, a signer other than this node gives -1.
int BlockStroage::VerifyBlockFlowSignNode(const BlockMsg& msg)
{
    CBlock block;
    block.ParseFromString(msg.block());
    std::pair<std::string, std::vector<std::string>> verifiers;
    MagicSingleton<VRF>::GetInstance()->getVerifyNodes(block.hash(), verifiers);
    const std::set<std::string> allowed(verifiers.second.begin(), verifiers.second.end());
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    for (const auto& sign : block.sign())
    {
        const std::string addr = GenerateAddr(sign.pub());
        if (addr == self)
        {
            continue;
        }
        if (allowed.count(addr) == 0)
        {
            ERRORLOG(" The nodes in the two containers are inconsistent = {}, blockHash:{}", addr, block.hash());
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- previous-hash seek

std::shared_future<BlockStroage::SeekResult> BlockStroage::GetPrehash(uint64_t height)
{
    std::shared_lock<std::shared_mutex> lock(_prehashMutex);
    auto it = _preHashMap.find(height);
    if (it == _preHashMap.end())
    {
        // A default shared_future has no state, so callers must test valid() before waiting on it
        // or calling get().
        return {};
    }
    return it->second;
}

bool BlockStroage::IsSeekTask(uint64_t height)
{
    std::shared_lock<std::shared_mutex> lock(_prehashMutex);
    // A height counts as sought as long as it is in the table, whether its task is still waiting,
    // has succeeded or has failed.
    if (_preHashMap.count(height) > 0)
    {
        DEBUGLOG("seek_prehash_task repeat");
        return true;
    }
    return false;
}

size_t BlockStroage::SeekTaskCount()
{
    std::shared_lock<std::shared_mutex> lock(_prehashMutex);
    return _preHashMap.size();
}

// The caller must hold _prehashMutex exclusively. Past kSeekTableLimit entries, the height top -
// kSeekTableKeep and those above it are kept: with a keep of 100 and a top of 1000, for example,
// 900 stays and 899 goes. If that exact height is not in the table, the whole table is cleared.
// Futures already handed out stay usable, since a shared_future shares ownership of its result.
void BlockStroage::_Trim()
{
    if (_preHashMap.size() <= kSeekTableLimit)
    {
        return;
    }
    const uint64_t top = _preHashMap.rbegin()->first;
    // The comparison guards the subtraction, which would wrap for a top below kSeekTableKeep.
    auto keepFrom = top >= kSeekTableKeep ? _preHashMap.find(top - kSeekTableKeep) : _preHashMap.end();
    if (keepFrom == _preHashMap.end())
    {
        _preHashMap.clear();
        return;
    }
    _preHashMap.erase(_preHashMap.begin(), keepFrom);
}

void BlockStroage::_StartSeekTask(uint64_t height)
{
    // A packaged_task can only be moved; the shared_ptr lets the job lambda be copied and keeps
    // the task alive until it has run.
    auto task = std::make_shared<std::packaged_task<SeekResult()>>([height] { return _SeekPreHashThread(height); });
    try
    {
        // The future is stored before the job is committed. An older future for the same height is
        // replaced; its holders still get the older task's result. The caller must hold
        // _prehashMutex exclusively for this write.
        _preHashMap[height] = task->get_future().share();
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
    }
    MagicSingleton<TaskPool>::GetInstance()->CommitSyncBlockTask([task] { (*task)(); });
}

void BlockStroage::CommitSeekTask(uint64_t height)
{
    // IsSeekTask takes and releases its shared lock before the exclusive one below. Calling it
    // with that lock held would lock the same mutex twice in one thread.
    if (IsSeekTask(height))
    {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(_prehashMutex);
    _Trim();
    DEBUGLOG("CommitSeekTask, height:{}", height);
    _StartSeekTask(height);
}

// Seeks the height again even when the table has it, so a failed or outdated result can be
// replaced. Unlike CommitSeekTask, this does not trim the table.
void BlockStroage::ForceCommitSeekTask(uint64_t height)
{
    std::unique_lock<std::shared_mutex> lock(_prehashMutex);
    DEBUGLOG("ForceCommitSeekTask, height:{}", height);
    _StartSeekTask(height);
}

void BlockStroage::ClearPreHashMap()
{
    std::unique_lock<std::shared_mutex> lock(_prehashMutex);
    _preHashMap.clear();
}

// Runs as a pool job: draws peers able to answer for the height, then asks them and counts their
// votes. A failed step returns an empty hash with share 0, so holders of the future must check the
// hash before using it.
BlockStroage::SeekResult BlockStroage::_SeekPreHashThread(uint64_t seekHeight)
{
    DEBUGLOG("_SeekPreHashThread Start");
    uint64_t selfHeight = 0;
    {
        // The reader goes out of scope before the draw and the wait on the network. The height it
        // reads is used only for a log line, but a failed read ends the seek.
        DBReader reader;
        if (reader.GetBlockTop(selfHeight) != DBStatus::DB_SUCCESS)
        {
            DEBUGLOG("GetBlockTop fail!!!");
            return {"", 0};
        }
    }
    std::vector<std::string> nodes;
    const auto draw = [&nodes, seekHeight] {
        // Candidates are the peers that qualify as verify nodes, in node-map order.
        std::vector<std::string> candidates;
        const std::vector<Node> peers = MagicSingleton<PeerNode>::GetInstance()->GetNodelist();
        for (const auto& node : peers)
        {
            if (CheckVerifyNodeQualification(node.address) == 0)
            {
                candidates.push_back(node.address);
            }
        }
        // Each try starts from an empty list, so peers left by a failed draw do not mix with those
        // of the next.
        nodes.clear();
        if (GetPrehashFindNode(static_cast<uint32_t>(kSeekPeerCount), seekHeight, candidates, nodes) == 0)
        {
            return 0;
        }
        // The draw needs that share of its peers at the height; with fewer peers than
        // that in the list, no height notice can make it succeed.
        const bool enoughPeers = static_cast<double>(peers.size()) >=
                                 static_cast<double>(kSeekPeerCount) * kSyncMinChosenShare;
        return enoughPeers ? kSeekPeersBelowHeight : kSeekTooFewPeers;
    };
    if (DrawSeekPeers(draw, kSeekDrawPatience, kSeekDrawRetry) != 0)
    {
        ERRORLOG("get sync node fail");
        return {"", 0};
    }
    if (seekHeight == 0 || selfHeight < seekHeight)
    {
        DEBUGLOG("seekHeight:{}, selfNodeHeight:{}", seekHeight, selfHeight);
    }
    return _SeekPreHashByNode(nodes, seekHeight);
}

int BlockStroage::DrawSeekPeers(const std::function<int()>& draw, std::chrono::milliseconds patience,
                                std::chrono::milliseconds retry)
{
    // Only kSeekPeersBelowHeight asks for another try, as peers may still reach the height.
    // Success and kSeekTooFewPeers are final.
    return RetryWithin<int>(draw, [](const int& ret) { return ret == kSeekPeersBelowHeight; }, patience, retry);
}

bool BlockStroage::SeekAnswersSuffice(size_t asked, size_t received, bool waitCompleted)
{
    // A completed wait suffices whatever the count. One that timed out needs the given share of
    // the nodes asked: at a share of 0.5, for example, 9 nodes would need 5 answers, as 4 is below
    // 4.5.
    return waitCompleted || static_cast<double>(received) >= static_cast<double>(asked) * kSeekMinAnsweredShare;
}

BlockStroage::SeekResult BlockStroage::_SeekPreHashByNode(const std::vector<std::string>& nodes, uint64_t seekHeight)
{
    auto& waits = GlobalDataManager::GetGlobalDataManager();
    // The cast cuts the fraction: 9 nodes at a share of 0.8, for example, would give 7 expected
    // answers.
    const auto expected = static_cast<uint32_t>(static_cast<double>(nodes.size()) * kSeekExpectedShare);
    std::string msgId;
    // The wait comes before the first request, because its msgId travels in the request and
    // answers are filed under it.
    if (!waits.CreateWait(kSeekWaitSeconds, expected, msgId))
    {
        ERRORLOG("CreateWait fail!!!");
        return {"", 0};
    }
    for (const auto& node : nodes)
    {
        // The node is registered before its request is sent, so a fast answer finds it known to
        // the wait.
        if (!waits.AddResNode(msgId, node))
        {
            ERRORLOG("AddResNode fail, node:{}", node);
            return {"", 0};
        }
        DEBUGLOG("new seek get block hash from {}", node);
        SendSeekGetPreHashReq(node, msgId, seekHeight);
    }
    std::vector<std::string> answers;
    const bool completed = waits.WaitData(msgId, answers);
    if (!SeekAnswersSuffice(nodes.size(), answers.size(), completed))
    {
        ERRORLOG("wait seek block hash time out send:{} recv:{}", nodes.size(), answers.size());
        return {"", 0};
    }
    return CountSeekVotes(answers, seekHeight);
}

// Each readable answer about this height gives one vote to each distinct hash taken from it, and
// the hash with the largest share wins if it reaches kSeekSuccessPercentage. With 12 answers of
// which 9 name a hash, minVotes is (12 / 5) * 3 = 6 and the share is 75. No readable answer, or
// too small a share, gives an empty hash with 0.
BlockStroage::SeekResult BlockStroage::CountSeekVotes(const std::vector<std::string>& answers, uint64_t seekHeight)
{
    std::map<std::string, size_t> votes;
    size_t count = 0;
    for (const auto& raw : answers)
    {
        SeekPreHashByHightAck ack;
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        // Counted before the height test: an answer about another height votes for nothing but
        // still enlarges the total, which lowers the share of the hashes.
        ++count;
        // An answer about another height (or none) tells nothing about this one.
        if (ack.seek_height() != seekHeight)
        {
            continue;
        }
        // The set makes a repeated hash count once per answer, so a share cannot pass 100 percent.
        // The cap bounds how many hashes a single answer can bring into the vote.
        std::set<std::string> distinct;
        for (const auto& hash : ack.prehashes())
        {
            if (distinct.size() >= kSeekMaxHashesPerAnswer)
            {
                break;
            }
            distinct.insert(hash);
        }
        for (const auto& hash : distinct)
        {
            ++votes[hash];
        }
    }
    if (count == 0)
    {
        return {"", 0};
    }
    // The integer division comes first, so this floor moves in steps of five answers: 9 answers
    // give 3, 10 give 6, and fewer than five give 0. It only sorts out weak hashes early; the
    // percentage test after the loop decides.
    const size_t minVotes = (count / 5) * 3;
    int best = -1;
    std::string bestHash;
    for (const auto& [hash, n] : votes)
    {
        if (n < minVotes)
        {
            continue;
        }
        const int percentage = static_cast<int>(static_cast<double>(n) / static_cast<double>(count) * 100);
        // Strictly greater, so on a tie the first hash in map order stays. Ties can happen because
        // one answer may name several hashes.
        if (percentage > best)
        {
            best = percentage;
            bestHash = hash;
        }
    }
    // Also catches the case where no hash received a vote, as best is then still -1.
    if (best < kSeekSuccessPercentage)
    {
        DEBUGLOG("_SeekPreHashByNode <fail> !!! ,seekHeight:{}, maxPercentage:{} < 70% , maxPercentagePrehash:{}",
                 seekHeight, best, bestHash);
        return {"", 0};
    }
    DEBUGLOG("_SeekPreHashByNode <success> !!! ,seekHeight:{}, maxPercentage:{} > 70% , maxPercentagePrehash:{}",
             seekHeight, best, bestHash);
    // A hash gets at most one vote per counted answer, so the share is at most 100 and fits the
    // narrower type.
    return {bestHash, static_cast<uint16_t>(best)};
}

// Passes the draw on to SyncBlock and reduces its failure codes to -1; the original code appears
// only in the log.
int GetPrehashFindNode(uint32_t num, uint64_t height, const std::vector<std::string>& candidates,
                       std::vector<std::string>& out)
{
    DEBUGLOG("find node base on Prehash height {}", height);
    const int ret = SyncBlock::_GetSyncNodeBasic(num, height, candidates, out);
    if (ret != 0)
    {
        ERRORLOG("get seek node fail, ret:{}", ret);
        return -1;
    }
    return 0;
}

void SendSeekGetPreHashReq(const std::string& nodeId, const std::string& msgId, uint64_t height)
{
    SeekPreHashByHightReq req;
    req.set_self_node_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    // The receiver copies this id into its answer, and HandleSeekGetPreHashAck files the answer
    // under it.
    req.set_msg_id(msgId);
    req.set_seek_height(height);
    NetSendMessage<SeekPreHashByHightReq>(nodeId, req, net_com::kCompress_False, net_com::kEncrypt_False,
                                          static_cast<net_com::Priority>(14));
}

// Only fills ack; HandleSeekGetPreHashReq sends it, also after an early return here. seek_height
// is set once the hashes have been read, so an early return leaves it at 0, and CountSeekVotes
// then takes the answer as saying nothing about a non-zero height.
void SendSeekGetPreHashAck(SeekPreHashByHightAck& ack, const std::string& askerId, const std::string& msgId,
                           uint64_t height)
{
    DEBUGLOG("SendSeekGetPreHashAck, id:{}, height:{}", askerId, height);
    ack.set_self_node_id(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    DBReader reader;
    uint64_t selfHeight = 0;
    if (reader.GetBlockTop(selfHeight) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop(txn, top)");
        return;
    }
    ack.set_msg_id(msgId);
    if (selfHeight < height)
    {
        DEBUGLOG("seekHeight:{} > selfNodeHeight:{}", height, selfHeight);
        return;
    }
    std::vector<std::string> hashes;
    if (reader.GetBlockHashsByBlockHeight(height, hashes) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlockHashsByBlockHeight fail !!!");
        return;
    }
    ack.set_seek_height(height);
    for (const auto& hash : hashes)
    {
        ack.add_prehashes(hash);
    }
}

int HandleSeekGetPreHashReq(const std::shared_ptr<SeekPreHashByHightReq>& req, const MsgData& from)
{
    // The answer goes to the id named in the request, so a request whose id does not pass the
    // check against its connection gets none.
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, req->self_node_id()))
    {
        return -1;
    }
    SeekPreHashByHightAck ack;
    SendSeekGetPreHashAck(ack, req->self_node_id(), req->msg_id(), req->seek_height());
    NetSendMessage<SeekPreHashByHightAck>(req->self_node_id(), ack, net_com::kCompress_True, net_com::kEncrypt_False,
                                          static_cast<net_com::Priority>(14));
    return 0;
}

int HandleSeekGetPreHashAck(const std::shared_ptr<SeekPreHashByHightAck>& ack, const MsgData& from)
{
    // The id is handed to the wait together with the answer, so it is checked against the
    // connection first.
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, ack->self_node_id()))
    {
        return -1;
    }
    GlobalDataManager::GetGlobalDataManager().AddWaitData(ack->msg_id(), ack->self_node_id(),
                                                          ack->SerializeAsString());
    return 0;
}

// ---------------------------------------------------------------- fail reports

void BlockStroage::AddBlockStatus(const std::string& blockHash, const CBlock& block,
                                  const std::vector<std::string>& verifyNodes, const Vrf& blockVrf)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    // The first record for a hash stands. Replacing it would lose the reports already counted and
    // let nodes that have reported do so again.
    if (_blockStatusMap.count(blockHash) > 0)
    {
        return;
    }
    BlockStatusWrapper record;
    record.blockHash = blockHash;
    record.block = block;
    record.broadcastType = BroadcastType::kVerifyBroadcast;
    record.failThreshold = kVerifyFailThreshold;
    record.verifyNodes.insert(verifyNodes.begin(), verifyNodes.end());

    auto vrf = MagicSingleton<VRF>::GetInstance();
    // Gathers the VRF records a rebuild would need. A transaction whose records are not found does
    // not stop the block from being recorded; _BuildRebuiltBlockMsg later leaves it out if it is
    // delegated and one of the two is missing.
    for (const auto& tx : block.txs())
    {
        if (GetTransactionType(tx) != global::ca::kTransactionTypeTx)
        {
            continue;
        }
        bool known = false;
        if (!IsVrfDelegated(_agentType, tx, block.height(), known))
        {
            continue;
        }
        std::pair<std::string, Vrf> signerVrf;
        if (!vrf->getVrfInfo(tx.hash(), signerVrf))
        {
            ERRORLOG("getVrfInfo failed! txhash:{}", tx.hash());
            continue;
        }
        record.vrfInfoMap[tx.hash()] = signerVrf.second;
        std::pair<std::string, Vrf> issuerVrf;
        if (!vrf->getTxVrfInfo(tx.hash(), issuerVrf))
        {
            ERRORLOG("getTxVrfInfo failed! txhash:{}", tx.hash());
            continue;
        }
        record.txvrfInfoMap[tx.hash()] = issuerVrf.second;
    }
    // The block's own VRF shares the map with those of the transactions, under the block hash
    // instead of a transaction hash.
    record.vrfInfoMap[blockHash] = blockVrf;
    _blockStatusMap.emplace(blockHash, std::move(record));
}

void BlockStroage::AddBlockStatus(const std::string& blockHash, const CBlock& block,
                                  const std::set<std::string>& level1Nodes)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    auto it = _blockStatusMap.find(blockHash);
    if (it == _blockStatusMap.end())
    {
        return;
    }
    // From here the record counts reports on the level-1 broadcast: those of the verify phase are
    // cleared, and the limits follow from the number of nodes passed in. Without an existing
    // record the call has already returned and nothing changes.
    BlockStatusWrapper& record = it->second;
    record.block = block;
    record.broadcastType = BroadcastType::kLevel1Broadcast;
    record.level1BroadcastNum = static_cast<uint32_t>(level1Nodes.size());
    record.blockStatusList.clear();
    record.level1BroadcastNodes.insert(level1Nodes.begin(), level1Nodes.end());
}

// Decides whether a failure report counts; the caller must hold _statusMutex. It also changes the
// record: a reporter is erased from its node set when recognised, so in that phase a second report
// from it gets -3 or -5, even if a later test refused the first. A status of 0 or above is not a
// failure and is refused before the record is touched.
int BlockStroage::CheckData(const BlockStatus& status)
{
    if (status.status() >= 0)
    {
        DEBUGLOG("AAAC block status invalid");
        return -1;
    }
    auto it = _blockStatusMap.find(status.blockhash());
    if (it == _blockStatusMap.end())
    {
        return -2;
    }
    BlockStatusWrapper& record = it->second;
    if (record.broadcastType == BroadcastType::kVerifyBroadcast)
    {
        if (record.verifyNodes.erase(status.id()) == 0)
        {
            return -3;
        }
        // The size is that before this report is added. With a threshold of 4, for example, the
        // fourth report starts the rebuild, a fifth is still stored and a sixth gets -4.
        if (record.blockStatusList.size() > record.failThreshold)
        {
            return -4;
        }
    }
    else
    {
        if (record.level1BroadcastNodes.erase(status.id()) == 0)
        {
            return -5;
        }
        // The limit may be fractional: 10 nodes at a ratio of 0.75, for example, give 7.5, so an
        // eighth report is still stored and a ninth gets -6.
        if (static_cast<double>(record.blockStatusList.size()) > record.level1BroadcastNum * _failRatio)
        {
            return -6;
        }
    }
    const uint64_t now = _Now();
    // The window runs from the block's own time, not from its broadcast. A report arriving exactly
    // at the deadline still counts.
    const uint64_t deadline = record.block.time() + kReportWindowUs;
    if (deadline < now)
    {
        DEBUGLOG("AAAC,blockStatus nowTime:{},blockTime:{}, timeout:{}", now, deadline, (now - deadline) / 1000000);
        return -7;
    }
    return 0;
}

void BlockStroage::AddBlockStatus(const BlockStatus& status)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    const int ret = CheckData(status);
    if (ret != 0)
    {
        DEBUGLOG("AAAC Valid data, ret:{}, blockHash:{}, destNode:{}", ret, ShortHash(status.blockhash()), status.id());
        return;
    }
    // at() cannot throw here, because CheckData found this record under the same lock.
    BlockStatusWrapper& record = _blockStatusMap.at(status.blockhash());

    // Keep one entry per transaction of the block: a report names each transaction at
    // most once, so one reporter can never outvote the others, and the list stays
    // bounded by the block's size.
    std::set<std::string> blockTxs;
    for (const auto& tx : record.block.txs())
    {
        blockTxs.insert(tx.hash());
    }
    BlockStatus kept = status;
    kept.clear_txstatus();
    std::set<std::string> named;
    for (const auto& entry : status.txstatus())
    {
        if (blockTxs.count(entry.txhash()) > 0 && named.insert(entry.txhash()).second)
        {
            *kept.add_txstatus() = entry;
        }
    }
    // A report whose entries were all filtered out is still stored and counts towards the
    // threshold.
    record.blockStatusList.push_back(std::move(kept));
    DEBUGLOG("AAAC destNode:{}, blockhash:{}, blockStatus:{}, level_1_broadcast_nodes:{}, broadcastType:{}",
             status.id(), ShortHash(status.blockhash()), status.status(), record.level1BroadcastNodes.size(),
             static_cast<uint32_t>(record.broadcastType));

    // Testing for equality starts the rebuild once per phase, as later reports push the count past
    // the threshold. For a level-1 broadcast the product is cut to a whole number: 10 nodes at a
    // ratio of 0.75 would start it at the seventh report.
    const size_t held = record.blockStatusList.size();
    bool rebuild = false;
    if (record.broadcastType == BroadcastType::kLevel1Broadcast)
    {
        rebuild = held == static_cast<size_t>(record.level1BroadcastNum * _failRatio);
    }
    else
    {
        rebuild = held == record.failThreshold;
    }
    if (rebuild)
    {
        // The hash is copied because the job may run after status is gone. The job takes
        // _statusMutex, which is held here, so it must not be called directly. rebuildPending is
        // set before the commit, so that _LostWithUnsent leaves the block's transactions to the
        // rebuild.
        const std::string hash = status.blockhash();
        ++_rebuildsCommitted;
        record.rebuildPending = true;
        // Through the singleton: the job may outlive the caller's reference to this store.
        MagicSingleton<TaskPool>::GetInstance()->CommitBlockTask(
            [hash] { MagicSingleton<BlockStroage>::GetInstance()->NewbuildBlockByBlockStatus(hash); });
    }
}

void BlockStroage::ExpiredDeleteCheck()
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    const uint64_t now = _Now();
    for (auto it = _blockStatusMap.begin(); it != _blockStatusMap.end();)
    {
        // Adding to the block time, rather than subtracting it from now, avoids a wrap for a block
        // time ahead of the clock. A record goes even with its rebuild pending; the rebuild then
        // finds none and ends with -1.
        if (it->second.block.time() + kRecordLifetimeUs <= now)
        {
            DEBUGLOG("_blockStatusMap deleteBlockHash:{}", ShortHash(it->first));
            it = _blockStatusMap.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

bool BlockStroage::GetBlockStatusRecord(const std::string& blockHash, BlockStatusWrapper& out)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    auto it = _blockStatusMap.find(blockHash);
    if (it == _blockStatusMap.end())
    {
        return false;
    }
    // Copied under the lock, so later reports do not change what the caller holds.
    out = it->second;
    return true;
}

size_t BlockStroage::BlockStatusCount()
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    return _blockStatusMap.size();
}

void BlockStroage::ClearBlockStatus()
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    _blockStatusMap.clear();
}

// Gives the rebuilt block its header. newBlock must already hold its final transactions, because
// the merkle root is computed from it, and the root must be set before the hash is. Height and
// previous hash stay those of the old block, while the new time restarts the age that _BlockCheck
// measures. The result is always 0.
int BlockStroage::InitNewBlock(const CBlock& oldBlock, CBlock& newBlock)
{
    newBlock.set_version(ca_algorithm::kBlockVersion);
    newBlock.set_time(_Now());
    newBlock.set_height(oldBlock.height());
    newBlock.set_prevhash(oldBlock.prevhash());
    newBlock.set_merkleroot(ca_algorithm::CalcBlockMerkle(newBlock));
    newBlock.set_hash(ca_algorithm::CalcBlockHash(newBlock));
    std::ostringstream dump;
    PrintBlock(newBlock, true, dump);
    DEBUGLOG("AAAC newBuildBlock --> {}", dump.str());
    return 0;
}

// Composes a signed message with the old block's transactions minus those that must go. Returns -1
// without a record, -2 for a contract transaction, -3 when no transaction remains and -4 when
// signing fails; out is set on success only. Transactions left out are dropped even when -3 or -4
// follows.
int BlockStroage::_BuildRebuiltBlockMsg(const std::string& oldHash, BlockMsg& out)
{
    CBlock oldBlock;
    CBlock newBlock;
    BlockMsg msg;
    std::vector<std::pair<CTransaction, int32_t>> leftOut;
    {
        std::lock_guard<std::mutex> lock(_statusMutex);
        auto it = _blockStatusMap.find(oldHash);
        if (it == _blockStatusMap.end())
        {
            DEBUGLOG("newBlock.txs_size() == 0");
            return -1;
        }
        const BlockStatusWrapper& record = it->second;
        const double base = record.broadcastType == BroadcastType::kLevel1Broadcast ? record.level1BroadcastNum
                                                                                    : record.failThreshold;
        // Cut to a whole number: a base of 10 and a ratio of 0.75, for example, mean that 7
        // reports must name a transaction to remove it.
        const auto minReports = static_cast<uint32_t>(base * _failRatio);
        DEBUGLOG("AAAC oldBlockHash:{}, broadcastType:{}, FailThreshold:{}", ShortHash(oldHash),
                 static_cast<uint32_t>(record.broadcastType), minReports);

        oldBlock = record.block;
        // Starts from a copy, so fields not reset later carry over. Transactions are added back
        // one by one below, InitNewBlock sets the hash, and the old signatures would not fit the
        // new content.
        newBlock = record.block;
        newBlock.clear_txs();
        newBlock.clear_sign();
        newBlock.clear_hash();

        std::map<std::string, uint32_t> named;
        std::map<std::string, int32_t> namedCode;  // the first reported code per transaction
        for (const auto& report : record.blockStatusList)
        {
            for (const auto& entry : report.txstatus())
            {
                // AddBlockStatus kept at most one entry per transaction in a report, so this
                // counts reporters, not entries.
                ++named[entry.txhash()];
                namedCode.emplace(entry.txhash(), entry.status());
            }
        }
        for (const auto& report : record.blockStatusList)
        {
            DEBUGLOG("txstatus: {}", LogList(report.txstatus(), [](const auto& entry) {
                         return entry.txhash() + " " + std::to_string(entry.status());
                     }));
        }

        const uint64_t now = _Now();
        for (const auto& tx : oldBlock.txs())
        {
            // Other transaction types are neither carried over nor listed as left out.
            if (GetTransactionType(tx) != global::ca::kTransactionTypeTx)
            {
                continue;
            }
            if (global::ca::IsContractTxType(tx.txtype()))
            {
                // This return comes before leftOut is applied, so a block given up here drops none
                // of its transactions at this point.
                DEBUGLOG("contract transaction {}, block {} not rebuilt", tx.hash(), ShortHash(oldHash));
                return -2;
            }
            // The block's transactions are this node's own: one left out is dropped, visibly.
            auto votes = named.find(tx.hash());
            // Tested before the timeout, so a transaction that is both reported and out of time is
            // dropped with the reported code.
            if (votes != named.end() && votes->second >= minReports)
            {
                DEBUGLOG("AAAC delete tx txHash:{} ,poll:{}", tx.hash(), votes->second);
                leftOut.emplace_back(tx, namedCode[tx.hash()]);
                continue;
            }
            if (VerifyTxTimeOut(tx, now) != 0)
            {
                DEBUGLOG("AAAC time out tx hash = {}, blockHash:{}", tx.hash(), ShortHash(oldHash));
                leftOut.emplace_back(tx, kFlowTxTimedOut);
                continue;
            }
            bool known = false;
            const bool delegated = IsVrfDelegated(_agentType, tx, oldBlock.height(), known);
            if (!known)
            {
                DEBUGLOG("agent type unknown, tx {} left out", tx.hash());
                leftOut.emplace_back(tx, kRebuildAgentUnknown);
                continue;
            }
            if (delegated)
            {
                // Both records are looked up because AddBlockStatus may have stored the signer's
                // one and then not found the issuer's.
                auto signer = record.vrfInfoMap.find(tx.hash());
                auto issuer = record.txvrfInfoMap.find(tx.hash());
                if (signer == record.vrfInfoMap.end() || issuer == record.txvrfInfoMap.end())
                {
                    DEBUGLOG("vrf records of delegated tx {} missing, left out", tx.hash());
                    leftOut.emplace_back(tx, kRebuildVrfMissing);
                    continue;
                }
                *msg.add_vrfinfo() = signer->second;
                // The transaction hash goes into a copy, which ties this entry to its transaction
                // in the message and leaves the record's own Vrf unchanged.
                Vrf issuerCopy = issuer->second;
                issuerCopy.mutable_vrfdata()->set_txvrfinfohash(tx.hash());
                *msg.add_txvrfinfo() = issuerCopy;
            }
            *newBlock.add_txs() = tx;
        }
    }

    // Applied after _statusMutex is released, so DropIssuedTx does not run under it.
    for (const auto& [tx, code] : leftOut)
    {
        DropIssuedTx(tx, code);
    }
    if (newBlock.txs_size() == 0)
    {
        DEBUGLOG("newBlock.txs_size() == 0");
        return -3;
    }
    InitNewBlock(oldBlock, newBlock);

    msg.set_version(kNodeVersion);
    msg.set_time(_Now());
    msg.set_block(newBlock.SerializeAsString());

    // The signed text is that of CalcBlockMsgSignText: sign is not set yet and block is cleared.
    // It covers the version, the time and the VRF entries, so these must be in place before
    // signing, and a later change to one of them would break the signature.
    BlockMsg unsignedCopy = msg;
    unsignedCopy.clear_block();
    std::string signature;
    std::string pub;
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    if (TxHelper::Sign(self, Getsha256hash(unsignedCopy.SerializeAsString()), signature, pub) != 0)
    {
        return -4;
    }
    msg.mutable_sign()->set_sign(signature);
    msg.mutable_sign()->set_pub(pub);
    out = std::move(msg);
    return 0;
}

// Runs as a pool job once enough reports are in. It builds the reduced block, hands it on for
// signing and ends the pending state. If no new block was handed on, it then drops the
// transactions that nothing else accounts for.
void BlockStroage::NewbuildBlockByBlockStatus(const std::string& blockHash)
{
    BlockMsg msg;
    // built is kept apart from ret to choose the drop code at the end: a failed build uses
    // kFlowSignaturesTimedOut, a failed hand-on its own code.
    const int built = _BuildRebuiltBlockMsg(blockHash, msg);
    int ret = built;
    if (built == 0)
    {
        CBlock newBlock;
        // Parsed before msg is moved from below; the log lines need the new hash.
        newBlock.ParseFromString(msg.block());
        // The builder's flow-signing entry verifies, signs and sends the rebuilt block
        // to its verifiers, as for a block of the pending pool.
        ret = _handOn(std::make_shared<BlockMsg>(std::move(msg)));
        if (ret != 0)
        {
            ERRORLOG("AAAC DoHandleBlock failed The error code is {}, block hash : {}", ret,
                     ShortHash(newBlock.hash()));
        }
        else
        {
            DEBUGLOG("AAAC newBuildBlock success oldBlockHash:{}, newBlockHash:{}", ShortHash(blockHash),
                     ShortHash(newBlock.hash()));
        }
    }
    CBlock oldBlock;
    // Clears the pending flag on success and failure alike. This must come before _LostWithUnsent,
    // which passes over a block whose rebuild is pending. If the record has expired, oldBlock
    // stays empty and there is nothing to look up.
    const bool recorded = _EndRebuild(blockHash, ret == 0, oldBlock);
    if (ret == 0 || !recorded)
    {
        return;
    }
    // The old block's entry, while open, drops what is left at its timeout; once it is
    // gone, what no block holds and no drop names is dropped here.
    std::vector<CTransaction> lost;
    {
        // _EndRebuild has released _statusMutex by now, so _blockMutex is taken first and
        // _LostWithUnsent then takes _statusMutex, as in _BlockCheck. The opposite order could
        // deadlock with that check.
        std::unique_lock<std::shared_mutex> lock(_blockMutex);
        if (_blockCnt.count(blockHash) != 0)
        {
            return;
        }
        lost = _LostWithUnsent({oldBlock});
    }
    for (const auto& tx : lost)
    {
        DropIssuedTx(tx, built != 0 ? kFlowSignaturesTimedOut : ret);
    }
}

// With handedOn true, _LostWithUnsent treats the old block's transactions as living on in the
// rebuilt one. The old block is copied out under the lock, because the record may expire right
// after. Returns false and leaves oldBlock untouched when there is no record.
bool BlockStroage::_EndRebuild(const std::string& blockHash, bool handedOn, CBlock& oldBlock)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    auto it = _blockStatusMap.find(blockHash);
    if (it == _blockStatusMap.end())
    {
        return false;
    }
    it->second.rebuildPending = false;
    it->second.rebuiltHandedOn = handedOn;
    oldBlock = it->second.block;
    return true;
}

int DoProtoBlockStatus(const BlockStatus& status, const std::string& destId)
{
    DEBUGLOG("DoProtoBlockStatus, destId:{}, blockHash:{}", destId, status.blockhash());
    // The outcome of the send is not reported: the function returns 0 in either case.
    NetSendMessage<BlockStatus>(destId, status, static_cast<net_com::Priority>(14));
    return 0;
}

int HandleBlockStatusMsg(const std::shared_ptr<BlockStatus>& status, const MsgData& from)
{
    // CheckData admits one report per node by this id, so the id is checked against the connection
    // before the report can use up that node's turn.
    if (!PeerNode::PeerNodeVerifyNodeId(from.fd, status->id()))
    {
        return -1;
    }
    MagicSingleton<BlockStroage>::GetInstance()->AddBlockStatus(*status);
    return 0;
}
