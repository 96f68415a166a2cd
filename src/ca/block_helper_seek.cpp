// What the block queues do about missing blocks and outputs: the stack of missing
// outputs and its fetch, the seek cycle over the missing blocks, and the queue of
// blocks fetched by hash.
#include <exception>
#include <thread>

#include "ca/block_helper.h"
#include "ca/block_seek.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/zor_benchmark.h"

namespace
{
std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }
}  // namespace

// Pushes first and checks the size afterwards: the push that brings the stack to kMissingUtxoMax +
// 1 hashes empties it completely, the new hash included. Hashes are not compared, so the same one
// can lie on the stack several times.
void BlockHelper::PushMissUTXO(const std::string& txHash)
{
    std::lock_guard utxoLock(_utxoMutex);
    _missingUtxos.push(txHash);
    if (_missingUtxos.size() > kMissingUtxoMax)
    {
        DEBUGLOG("more than {} missing utxos, all dropped", kMissingUtxoMax);
        _missingUtxos = {};
    }
}

void BlockHelper::PopMissUTXO()
{
    // std::scoped_lock takes the two mutexes with deadlock avoidance, so their order here does not
    // matter. The emptiness test and the pop share one hold of the lock, because pop() on an empty
    // stack is undefined.
    std::scoped_lock locks(_mutex, _utxoMutex);
    if (!_missingUtxos.empty())
    {
        _missingUtxos.pop();
    }
}

bool BlockHelper::MissingUtxosEmpty()
{
    std::lock_guard utxoLock(_utxoMutex);
    return _missingUtxos.empty();
}

std::string BlockHelper::TopMissUTXO()
{
    std::lock_guard utxoLock(_utxoMutex);
    // An empty string stands for "nothing missing". Test and read happen under one lock, so a pop
    // in another thread cannot come between them.
    return _missingUtxos.empty() ? std::string() : _missingUtxos.top();
}

void BlockHelper::GetMissBlock() { GetMissBlock(_startUtxoFetch); }

void BlockHelper::StartUtxoFetchThread(const std::string& utxo)
{
    // The detached thread works on its own copy of utxo but on the raw this pointer, so the helper
    // must outlive the fetch. An exception leaving the thread function would end the process,
    // hence the catch inside it.
    std::thread([this, utxo] {
        try
        {
            BlockSeekView view = BlockSeekView::Default();
            view.helper = this;
            const int ret = SendBlockByUtxoReq(utxo, view);
            DEBUGLOG("SendBlockByUtxoReq {} ret:{}", utxo, ret);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("missing utxo fetch of {} failed: {}", utxo, e.what());
        }
    }).detach();
}

// Hands the newest missing hash to start and leaves it on the stack, so a repeated call picks the
// same hash until it is popped or another is pushed. start runs with _utxoMutex held: pushes and
// pops from other threads wait until it returns, so it should only launch the work.
void BlockHelper::GetMissBlock(const std::function<void(const std::string&)>& start)
{
    std::lock_guard utxoLock(_utxoMutex);
    if (_missingUtxos.empty())
    {
        DEBUGLOG("utxo is empty!");
        return;
    }
    start(_missingUtxos.top());
}

void BlockHelper::AddMissing(const std::string& hash, bool txOrBlock)
{
    std::lock_guard seekLock(_seekMutex);
    _missingBlocks.insert(MissingBlock(hash, _clock(), txOrBlock));
}

void BlockHelper::AddSeekBlock(const std::vector<std::pair<CBlock, std::string>>& seekBlocks)
{
    std::lock_guard lock(_mutex);
    for (const auto& [block, sought] : seekBlocks)
    {
        MagicSingleton<ZORbenchmark>::GetInstance()->AddBlockPoolSaveMapStart(block.hash());
        // try_emplace leaves an entry that is already queued untouched: a block fetched twice
        // keeps its first arrival time, which HashPendingTime reports.
        _hashPendingBlocks.try_emplace(block.hash(), _clock(), block);
        DEBUGLOG("AddSeekBlock missing_block_hash:{}, tx_or_block_hash:{}", Short(block.hash()), Short(sought));
    }
}

void BlockHelper::SeekBlockThread()
{
    SeekBlockThread([this](const std::map<std::string, bool>& hashes) {
        BlockSeekView view = BlockSeekView::Default();
        view.helper = this;
        return SendBlockByHashReq(hashes, view);
    });
}

// One seek cycle in two steps. Under _seekMutex it sorts the entries into expired, too young,
// found in the database and still missing, and gathers the last kind in request. Only after the
// lock is released does it call send, so AddMissing never waits for that call.
void BlockHelper::SeekBlockThread(const std::function<int(const std::map<std::string, bool>&)>& send)
{
    std::map<std::string, bool> request;
    {
        std::lock_guard seekLock(_seekMutex);
        if (_missingBlocks.empty())
        {
            DEBUGLOG("_missingBlocks.empty() == true");
            return;
        }
        DEBUGLOG("SeekBlockThread start");
        const uint64_t now = _clock();
        DBReader reader;
        std::vector<std::set<MissingBlock>::iterator> erase;
        for (auto it = _missingBlocks.begin(); it != _missingBlocks.end(); ++it)
        {
            // A time after the clock wraps round to a huge age: such an entry goes.
            const uint64_t age = now - it->_time;
            // The count is tested before this cycle raises it, so an entry standing exactly at
            // kSeekMaxTriggers can still be asked for once more and goes in a later cycle.
            if (age > kSeekMaxAgeUs || *it->_triggerCount > kSeekMaxTriggers)
            {
                DEBUGLOG("missing_Hash:{}, timeout:({}),*iter->_triggerCount:({}),*iter->_txOrBlock:{}",
                         Short(it->_hash), age, *it->_triggerCount, *it->_txOrBlock);
                // Only the iterator is noted here. Erasing at once would invalidate the one the
                // loop is about to advance, while erasing a set element later leaves the other
                // noted iterators valid.
                erase.push_back(it);
                continue;
            }
            // Stopping instead of skipping relies on the set being ordered by time, oldest first:
            // whatever follows is younger still. An entry aged exactly kSeekMinAgeUs waits too.
            if (age <= kSeekMinAgeUs)
            {
                break;
            }
            std::string found;
            // The flag picks the index, true for a transaction hash and false for a block hash.
            // Only the status counts; the text read into found is not used.
            const DBStatus status = *it->_txOrBlock ? reader.GetBlockHashByTransactionHash(it->_hash, found)
                                                    : reader.GetBlockByBlockHash(it->_hash, found);
            if (status == DBStatus::DB_SUCCESS)
            {
                erase.push_back(it);
                continue;
            }
            // A hash may be present with several times. With h recorded at 100 and again at 200,
            // both old enough, the entry of 100 puts h into request and stays, and the entry of
            // 200 is erased.
            if (request.count(it->_hash) == 0)
            {
                DEBUGLOG("missing_Hash:{},*iter->_triggerCount:{},*iter->_txOrBlock:{}", Short(it->_hash),
                         *it->_triggerCount, *it->_txOrBlock);
                request.emplace(it->_hash, *it->_txOrBlock);
            }
            else
            {
                erase.push_back(it);
            }
            // Set elements are const, but the count is reached through a pointer and can be raised
            // in place. It rises before the send, so a failed send uses up a try as well.
            ++*it->_triggerCount;
        }
        for (const auto& it : erase)
        {
            DEBUGLOG("_missingBlocks.erase_Hash:{}", Short(it->_hash));
            _missingBlocks.erase(it);
        }
    }
    if (!request.empty())
    {
        const int ret = send(request);
        if (ret != 0)
        {
            // A failure is only logged: the requested entries are still in _missingBlocks, so a
            // later cycle takes them up again.
            ERRORLOG("SendBlockByHashReq ret:{}, {} hashes", ret, request.size());
        }
    }
}

size_t BlockHelper::MissingBlockCount()
{
    std::lock_guard seekLock(_seekMutex);
    return _missingBlocks.size();
}

std::vector<std::tuple<std::string, uint64_t, uint64_t>> BlockHelper::MissingEntries()
{
    std::lock_guard seekLock(_seekMutex);
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
    for (const auto& entry : _missingBlocks)
    {
        out.emplace_back(entry._hash, entry._time, *entry._triggerCount);
    }
    return out;
}

// Returns the time at which the block was queued, or 0 when it is not in the queue.
uint64_t BlockHelper::HashPendingTime(const std::string& blockHash)
{
    std::lock_guard lock(_mutex);
    auto it = _hashPendingBlocks.find(blockHash);
    return it == _hashPendingBlocks.end() ? 0 : it->second.first;
}

size_t BlockHelper::UtxoMissingCount()
{
    // _utxoMissingBlocks is read under _mutex; _utxoMutex covers the separate stack _missingUtxos.
    std::lock_guard lock(_mutex);
    return _utxoMissingBlocks.size();
}
