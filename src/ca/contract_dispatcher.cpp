/*
 * Polls for contract cycles that are due, turns their filed transactions into signed batches and
 * gives these to packagers, retrying what fails until a pass limit. AddContractInfo and
 * AddContractMsgReq fill two tables with a mutex apiece; a transaction goes out once both hold it
 * under the same cycle and hash. The polling thread runs DispatchPass, which goes through
 * DistributionContractTx (group, batch, seed, choose) and SendTxInfoToPackager, then removes what
 * went by hash. What stays in the tables is the retry list, and the contracts table alone decides
 * which cycles exist.
 */
#include "ca/contract_dispatcher.h"

#include <chrono>
#include <exception>
#include <utility>

#include "ca/contract_grouping.h"
#include "ca/contract_intake.h"
#include "ca/contract_pack_node.h"
#include "ca/contract_packager.h"
#include "ca/query_bounds.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "include/logging.h"
#include "net/api.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

// A batch always has room for the largest transaction the intake takes, beside the
// candidates, the signature and the other fields.
static_assert(kMaxPackagerBatchBytes >= 2 * kMaxContractTxMsgBytes);

// The lambdas look their singletons up at call time, so building the services touches none of
// them, and a changed default address takes effect at the next signature.
ContractDispatcher::Services ContractDispatcher::Services::Default()
{
    Services s;
    s.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    s.findPackNode = [](const std::string& seed, std::string& packager, Vrf& vrf, std::set<std::string>& nodelist) {
        return FindContractPackNode(seed, packager, vrf, nodelist);
    };
    s.defaultAddr = [] { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(); };
    s.sign = [](const std::string& hash, std::string& signature, std::string& pub) {
        return TxHelper::Sign(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(), hash, signature, pub);
    };
    s.send = [](const std::string& packager, const ContractPackagerMsg& msg) {
        return NetSendMessage(packager, msg, net_com::kCompress_True, net_com::kEncrypt_False,
                              static_cast<net_com::Priority>(kPackagerSendPriority));
    };
    s.handleLocal = [](const std::shared_ptr<ContractPackagerMsg>& msg, const MsgData& from) {
        return HandleContractPackagerMsg(msg, from);
    };
    return s;
}

ContractDispatcher::ContractDispatcher() : ContractDispatcher(Services::Default()) {}

ContractDispatcher::ContractDispatcher(Services services) : _services(std::move(services)) {}

ContractDispatcher::~ContractDispatcher()
{
    Stop();
}

// The flags are tested and the thread assigned under one lock: with two starts at once, the second
// assignment would hit a running std::thread, which ends the process.
void ContractDispatcher::Process()
{
    std::lock_guard<std::mutex> lock(_runMutex);
    if (_started || _stopped)
    {
        return;
    }
    _started = true;
    _dispatcherThread = std::thread([this] { _DispatcherProcessingFunc(); });
}

void ContractDispatcher::Stop()
{
    {
        // Setting the flag under the loop's mutex closes the gap between its test of the flag and
        // its sleep; without the lock the wake-up could fall in between and be lost until the poll
        // times out.
        std::lock_guard<std::mutex> lock(_runMutex);
        _stopped = true;
    }
    _wake.notify_all();
    // Not joinable when Process never ran or an earlier Stop has joined. The id test keeps the
    // dispatch thread from joining itself. The join waits for a pass in progress to finish.
    if (_dispatcherThread.joinable() && _dispatcherThread.get_id() != std::this_thread::get_id())
    {
        _dispatcherThread.join();
    }
}

int ContractDispatcher::AddContractInfo(const std::string& txHash, uint64_t cycleTime,
                                        const std::vector<std::string>& contracts)
{
    std::lock_guard<std::mutex> lock(_cycleContractsMutex);
    auto& cycle = _cycleContracts[cycleTime];
    // The hash is looked up before the size, so filing a known transaction again answers 0 even in
    // a full cycle: with 10000 held, a known hash gives 0 and a new one kCycleFull.
    if (cycle.count(txHash) == 0 && cycle.size() >= kMaxCycleTransactions)
    {
        ERRORLOG("contract cycle {} holds {} transactions, {} refused, ret:{}", cycleTime, cycle.size(), txHash,
                 kCycleFull);
        return kCycleFull;
    }
    cycle.emplace(txHash, contracts);
    return 0;
}

// Filed apart from the contracts entry and under another mutex, so a pass may run between the two
// calls. It then finds contracts without a message, leaves that transaction out and meets it again
// at the next pass.
int ContractDispatcher::AddContractMsgReq(const std::string& txHash, uint64_t cycleTime, const ContractTxMsgReq& msg)
{
    std::lock_guard<std::mutex> lock(_cycleMsgReqsMutex);
    auto& cycle = _cycleMsgReqs[cycleTime];
    if (cycle.count(txHash) == 0 && cycle.size() >= kMaxCycleTransactions)
    {
        ERRORLOG("contract cycle {} holds {} messages, {} refused, ret:{}", cycleTime, cycle.size(), txHash,
                 kCycleFull);
        return kCycleFull;
    }
    cycle.emplace(txHash, msg.txmsgreq());
    return 0;
}

bool ContractDispatcher::HasDuplicate(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    // The leading :: picks the free function; without it the member would call itself without end.
    return ::HasDuplicate(a, b);
}

// Copies both tables, one lock after the other, and groups the copies unlocked, so the intake
// isn't held up meanwhile. The copy into a std::map also sorts the hashes, which frees the result
// from the hash table's iteration order; BatchSeed depends on the order of transactions.
std::vector<std::vector<TxMsgReq>> ContractDispatcher::GetDependentData(uint64_t cycleTime)
{
    DEBUGLOG("DependencyGrouping");
    std::map<std::string, std::vector<std::string>> contracts;
    {
        std::lock_guard<std::mutex> lock(_cycleContractsMutex);
        auto it = _cycleContracts.find(cycleTime);
        if (it != _cycleContracts.end())
        {
            contracts.insert(it->second.begin(), it->second.end());
        }
    }
    std::unordered_map<std::string, TxMsgReq> msgs;
    {
        std::lock_guard<std::mutex> lock(_cycleMsgReqsMutex);
        auto it = _cycleMsgReqs.find(cycleTime);
        if (it != _cycleMsgReqs.end())
        {
            msgs = it->second;
        }
    }
    std::vector<std::vector<TxMsgReq>> groups;
    for (const auto& component : GroupByDependency(contracts))
    {
        std::vector<TxMsgReq> group;
        for (const auto& hash : component)
        {
            // A transaction without a message still ties its neighbours together: if b shares one
            // contract with a and another with c, and b has no message yet, a and c stay in one
            // group.
            auto it = msgs.find(hash);
            if (it != msgs.end())
            {
                group.push_back(it->second);
            }
        }
        if (!group.empty())
        {
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

std::vector<std::vector<TxMsgReq>> ContractDispatcher::GroupDependentData(
    const std::vector<std::vector<TxMsgReq>>& groups)
{
    return BatchGroups(groups);
}

namespace
{
// The batch's transaction hashes in order, or false when one does not parse.
bool BatchHashes(const std::vector<TxMsgReq>& batch, std::vector<std::string>& hashes)
{
    // Takes the hash field as the transaction carries it, without computing it anew. On false,
    // `hashes` holds those before the one that failed.
    for (const auto& req : batch)
    {
        CTransaction tx;
        if (!tx.ParseFromString(req.txmsginfo().tx()))
        {
            ERRORLOG("Failed to deserialize transaction body!");
            return false;
        }
        hashes.push_back(tx.hash());
    }
    return true;
}

}  // namespace

// The order of the batch counts: hashes "aa" and "bb" give the SHA-256 of "aabb", the reverse
// order that of "bbaa", and so another seed for the choice of packager. On kBadTx `seed` is left
// as it was.
int ContractDispatcher::BatchSeed(const std::vector<TxMsgReq>& batch, std::string& seed)
{
    std::vector<std::string> hashes;
    if (!BatchHashes(batch, hashes))
    {
        return kBadTx;
    }
    std::string joined;
    for (const auto& hash : hashes)
    {
        joined += hash;
    }
    seed = Getsha256hash(joined);
    return 0;
}

int ContractDispatcher::DistributionContractTx(uint64_t cycleTime, std::multimap<std::string, msgInfo>& distribution)
{
    std::vector<std::vector<TxMsgReq>> unplaced;
    return DistributionContractTx(cycleTime, distribution, unplaced);
}

int ContractDispatcher::DistributionContractTx(uint64_t cycleTime, std::multimap<std::string, msgInfo>& distribution,
                                               std::vector<std::vector<TxMsgReq>>& unplaced)
{
    const auto groups = GetDependentData(cycleTime);
    if (groups.empty())
    {
        ERRORLOG("DependencyGrouping dependentData  is empty");
        return kNoGroups;
    }
    const auto batches = GroupDependentData(groups);
    if (batches.empty())
    {
        ERRORLOG("GroupDependentData groupedData is empty");
        return kNoBatches;
    }
    for (const auto& batch : batches)
    {
        std::string seed;
        if (BatchSeed(batch, seed) != 0)
        {
            // Ends the whole distribution, not just this batch. Batches placed earlier stay in
            // `distribution`, and DispatchPass still sends them; this one and those after it
            // remain in the tables.
            return kBadTx;
        }
        std::string packager;
        Vrf vrf;
        std::set<std::string> nodelist;
        const int ret = _services.findPackNode(seed, packager, vrf, nodelist);
        if (ret != 0)
        {
            ERRORLOG("DistributionContractTx ret :{}", ret);
            unplaced.push_back(batch);
            // One batch without a packager doesn't hold up the others: with three batches and one
            // unplaced the answer is still 0, and kNoPackager comes when none was placed.
            continue;
        }
        distribution.emplace(packager, msgInfo{batch, std::move(nodelist), std::move(vrf)});
    }
    if (distribution.empty())
    {
        ERRORLOG("DistributionContractTx error , distribution is empty");
        return kNoPackager;
    }
    return 0;
}

int ContractDispatcher::SendTxInfoToPackager(const std::string& packager, const Vrf& vrf,
                                             std::vector<TxMsgReq>& txMsgReqs, std::set<std::string> nodelist)
{
    DEBUGLOG("***** SendTxInfoToPackager *****");
    auto msg = std::make_shared<ContractPackagerMsg>();
    msg->set_version(kNodeVersion);
    *msg->mutable_vrfinfo() = vrf;
    for (const auto& addr : nodelist)
    {
        DEBUGLOG("add addr = {}", addr);
        msg->mutable_vrfdatasource()->add_vrfnodelist(addr);
    }
    // The packager refuses a batch over its byte bound unread: the batch takes the
    // transactions in order while it stays within it, the signature still to come.
    AnswerBudget budget(kMaxPackagerBatchBytes - kPackagerSignReserveBytes, msg->ByteSizeLong());
    size_t taken = 0;
    for (const auto& req : txMsgReqs)
    {
        if (!budget.Take(req.ByteSizeLong()))
        {
            ERRORLOG("contract batch for {} takes {} of {} transactions: the rest would pass {} bytes", packager, taken,
                     txMsgReqs.size(), kMaxPackagerBatchBytes);
            // Stops at the first transaction that doesn't fit instead of trying smaller ones
            // behind it. What was taken is thus a prefix of the batch, which the resize below
            // relies on: if the second of three is too large, one goes and two wait.
            break;
        }
        *msg->add_txmsgreq() = req;
        ++taken;
    }
    // Tells the caller what the message carries; DispatchPass removes exactly these from the
    // cycle, so the ones cut off stay filed.
    txMsgReqs.resize(taken);
    std::string signature;
    std::string pub;
    // The message must be complete here except for its signature: a field changed after this point
    // would no longer match the signed hash.
    if (_services.sign(Getsha256hash(msg->SerializeAsString()), signature, pub) != 0)
    {
        ERRORLOG("sign fail");
        return kSignFailed;
    }
    msg->mutable_sign()->set_sign(signature);
    msg->mutable_sign()->set_pub(pub);

    const std::string self = _services.defaultAddr();
    if (packager == self)
    {
        DEBUGLOG("SendTxInfoToPackager onwer : {} , packager : {}", self, packager);
        // The packager's own checks log a refusal; the batch went all the same.
        _services.handleLocal(msg, MsgData{});
        return 0;
    }
    if (!_services.send(packager, *msg))
    {
        ERRORLOG("contract batch of {} transactions not sent to packager {}, ret:{}", txMsgReqs.size(), packager,
                 kSendFailed);
        return kSendFailed;
    }
    return 0;
}

void ContractDispatcher::_RemoveTransactions(uint64_t cycleTime, const std::vector<std::string>& hashes)
{
    // Takes both mutexes together through scoped_lock, which avoids a deadlock whatever the order.
    // Other methods hold one table mutex at a time, and callers of this one must hold neither.
    std::scoped_lock lock(_cycleContractsMutex, _cycleMsgReqsMutex);
    auto contracts = _cycleContracts.find(cycleTime);
    auto msgs = _cycleMsgReqs.find(cycleTime);
    for (const auto& hash : hashes)
    {
        if (contracts != _cycleContracts.end()) contracts->second.erase(hash);
        if (msgs != _cycleMsgReqs.end()) msgs->second.erase(hash);
    }
    // An emptied contracts table takes the cycle's messages with it, including any without a
    // contracts entry, since no later pass would find them.
    if (contracts != _cycleContracts.end() && contracts->second.empty())
    {
        _cycleContracts.erase(contracts);
        if (msgs != _cycleMsgReqs.end()) _cycleMsgReqs.erase(msgs);
    }
}

size_t ContractDispatcher::DispatchPass()
{
    // The keys are copied first because the loop below erases cycles and sends over the network,
    // neither of which may happen while iterating the table under its lock.
    std::vector<uint64_t> cycles;
    {
        std::lock_guard<std::mutex> lock(_cycleContractsMutex);
        for (const auto& [cycleTime, table] : _cycleContracts)
        {
            cycles.push_back(cycleTime);
        }
    }
    size_t left = 0;
    auto timeUtil = MagicSingleton<TimeUtil>::GetInstance();
    for (const uint64_t cycleTime : cycles)
    {
        const uint64_t now = _services.now();
        // A cycle starting at 100000000 is due from 106000000 on; at 105999999 it is passed over
        // without counting as a failure.
        if (now < cycleTime + kDispatchDelayUs)
        {
            continue;
        }
        // Keeps passes called from several threads from sending the same cycle at once, and guards
        // _failedPasses. It is taken before the table mutexes that the helpers below lock.
        std::lock_guard<std::mutex> lock(_dispatchMutex);
        DEBUGLOG("currentTime:{}, contractCycleTime:{}", now / 1000000, cycleTime);

        std::multimap<std::string, msgInfo> distribution;
        std::vector<std::vector<TxMsgReq>> unplaced;
        const int ret = DistributionContractTx(cycleTime, distribution, unplaced);
        // An error doesn't end the pass: `distribution` may hold batches placed before it, and the
        // failure must still be counted below.
        if (ret != 0)
        {
            ERRORLOG("++++++++++++++++ DistributionContractTx error ret :{} ++++++++++++++++++", ret);
        }
        std::vector<std::string> sent;
        for (auto& [packager, info] : distribution)
        {
            DEBUGLOG("-0-0-0-0-0-0-0-0- send packager : {}, Number of transactions: {} ", packager,
                     info.txMsgReqs.size());
            // The batch may go cut to its byte bound: only what went leaves the cycle,
            // the rest is tried again at the next pass.
            if (SendTxInfoToPackager(packager, info.vrf, info.txMsgReqs, info.nodelist) != 0)
            {
                unplaced.push_back(info.txMsgReqs);
                continue;
            }
            for (const auto& req : info.txMsgReqs)
            {
                CTransaction tx;
                if (!tx.ParseFromString(req.txmsginfo().tx()))
                {
                    ERRORLOG("Failed to deserialize transaction body!");
                    continue;
                }
                DEBUGLOG("send packager : {} , tx hash : {}, time:{}", packager, tx.hash(),
                         timeUtil->FormatUTCTimestamp(tx.time()));
                // Removal goes by the transaction's own hash field, so the intake must file under
                // that same hash; under another key the entry would stay in the cycle.
                sent.push_back(tx.hash());
            }
        }
        // Removing by hash rather than erasing the cycle keeps transactions that were filed while
        // the batches were being sent.
        _RemoveTransactions(cycleTime, sent);
        if (CycleSize(cycleTime) == 0)
        {
            _failedPasses.erase(cycleTime);
            ++left;
            continue;
        }
        // What is left failed this pass: no packager, no signature, no send, or a
        // failure of the whole cycle.
        const unsigned int failed = ++_failedPasses[cycleTime];
        // The count belongs to the cycle, not to a batch, and rises whenever anything is left,
        // even the rest of a cut batch. Counts 1 and 2 leave the cycle for the next pass; at 3 its
        // remaining transactions are dropped.
        if (failed < kMaxDispatchPasses)
        {
            continue;
        }
        // Gathered in a scope of its own, because _RemoveTransactions locks the same non-recursive
        // mutex and would deadlock if it were still held.
        std::vector<std::string> rest;
        {
            std::lock_guard<std::mutex> tables(_cycleContractsMutex);
            auto it = _cycleContracts.find(cycleTime);
            if (it != _cycleContracts.end())
            {
                for (const auto& [hash, contracts] : it->second)
                {
                    rest.push_back(hash);
                }
            }
        }
        std::string named;
        for (const auto& hash : rest)
        {
            named += (named.empty() ? "" : " ") + hash;
        }
        ERRORLOG("contract cycle {} dropped after {} failed passes, its transactions: {}", cycleTime, failed, named);
        _RemoveTransactions(cycleTime, rest);
        {
            // A message whose contracts entry never came is dropped with its cycle.
            std::lock_guard<std::mutex> msgs(_cycleMsgReqsMutex);
            _cycleMsgReqs.erase(cycleTime);
        }
        // Clears the count so that a transaction filed later under the same cycle time starts
        // again with the full number of passes.
        _failedPasses.erase(cycleTime);
        ++left;
    }
    return left;
}

size_t ContractDispatcher::CycleCount()
{
    std::lock_guard<std::mutex> lock(_cycleContractsMutex);
    return _cycleContracts.size();
}

size_t ContractDispatcher::CycleSize(uint64_t cycleTime)
{
    std::lock_guard<std::mutex> lock(_cycleContractsMutex);
    // Uses find, since operator[] would create an empty cycle that the next pass would then pick
    // up.
    auto it = _cycleContracts.find(cycleTime);
    return it == _cycleContracts.end() ? 0 : it->second.size();
}

void ContractDispatcher::_DispatcherProcessingFunc()
{
    std::unique_lock<std::mutex> lock(_runMutex);
    while (!_stopped)
    {
        // Sleeps the full period unless stopped, so the first pass comes one period after the
        // start and later ones one period after the previous pass ended.
        _wake.wait_for(lock, std::chrono::milliseconds(kPollPeriodMs), [this] { return _stopped; });
        if (_stopped)
        {
            break;
        }
        // Released for the length of the pass, so Stop can set its flag meanwhile; the loop sees
        // it once the pass is done.
        lock.unlock();
        try
        {
            DispatchPass();
        }
        catch (const std::exception& e)
        {
            // An exception leaving the thread function would end the process. Caught here, it
            // costs the rest of this pass, and cycles still in the tables are taken up by the next
            // one.
            ERRORLOG("contract dispatch pass threw: {}", e.what());
        }
        // The loop condition and the wait both need the lock held again.
        lock.lock();
    }
}
