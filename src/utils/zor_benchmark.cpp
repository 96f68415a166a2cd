/*
 * Records timings and counts for transactions and blocks, mostly under their hashes, and logs free
 * memory from a background thread. Two switches gate the recording calls, which return early while
 * theirs is off: _benchmarkSwitch covers the rates, arrivals and save times, _benchmarkSwitch2 the
 * detailed stage records. The parts of one measurement arrive in separate calls and meet in the
 * record for their hash. Each group of records has its own mutex and no method holds two at once,
 * so there is no lock order to keep.
 */
#include "utils/zor_benchmark.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
constexpr uint64_t kBytesPerMb = 1048576;
constexpr double kMicrosPerSecond = 1000000.0;

uint64_t Now()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

// Rate for one item that took this long: 2000 microseconds give 500 per second. The division is in
// floating point, so 0 gives infinity where IEEE arithmetic is used.
double PerSecond(uint64_t micros)
{
    return 1 / (static_cast<double>(micros) / kMicrosPerSecond);
}

// The pointer must be null or point to a uint64_t, as the type is not checked. Null counts as 0,
// so a caller can leave out values it does not have.
uint64_t ValueAt(const void* value)
{
    return value == nullptr ? 0 : *static_cast<const uint64_t*>(value);
}
}  // namespace

// The kernel reports free memory in units of mem_unit bytes, and a unit of 0 is taken as 1. For
// example, 512 units of 4096 bytes are 2097152 bytes, which gives 2; a remainder under one
// megabyte is cut off.
uint64_t FreeMemoryMb(const struct sysinfo& info)
{
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return static_cast<uint64_t>(info.freeram) * unit / kBytesPerMb;
}

ZORbenchmark::ZORbenchmark() : _memoryLogger(std::make_shared<MemoryLogger>())
{
    try
    {
        // The thread gets its own shared pointer to the logger state and no pointer to this
        // object, so that state stays alive for as long as the thread runs.
        _memoryLoggerThread = std::thread(RunMemoryLogger, _memoryLogger);
    }
    catch (const std::exception& e)
    {
        // A failed start costs only the memory log; the thread object stays unjoinable, which the
        // destructor allows for.
        ERRORLOG("memory logger did not start: {}", e.what());
    }
}

ZORbenchmark::~ZORbenchmark()
{
    {
        // The flag changes under the logger's mutex. Otherwise the notification could fall between
        // the thread's test of the flag and its sleep, and the join would wait out a whole period.
        std::lock_guard<std::mutex> lock(_memoryLogger->mutex);
        _memoryLogger->running = false;
    }
    _memoryLogger->wake.notify_all();
    if (_memoryLoggerThread.joinable())
    {
        // A thread cannot join itself, so if the destructor runs on the logger thread it detaches
        // instead.
        if (_memoryLoggerThread.get_id() == std::this_thread::get_id())
        {
            _memoryLoggerThread.detach();
        }
        else
        {
            _memoryLoggerThread.join();
        }
    }
}

void ZORbenchmark::RunMemoryLogger(std::shared_ptr<MemoryLogger> logger)
{
    std::unique_lock<std::mutex> lock(logger->mutex);
    while (logger->running)
    {
        struct sysinfo info{};
        if (sysinfo(&info) == 0)
        {
            DEBUGLOG("memory left {} MB could be used", FreeMemoryMb(info));
        }
        // The wait gives up the mutex while it sleeps, which lets the destructor and Clear change
        // the flag. The predicate ends the wait early on a stop and ignores spurious wake-ups.
        logger->wake.wait_for(lock, std::chrono::seconds(kMemoryLogPeriodSeconds), [&] { return !logger->running; });
    }
}

// Stops the memory logger whatever the switch says, then wipes the records only if recording is
// on. The records behind _benchmarkSwitch2 are left as they are. The calling thread is blocked for
// the pause.
void ZORbenchmark::Clear()
{
    {
        std::lock_guard<std::mutex> lock(_memoryLogger->mutex);
        _memoryLogger->running = false;
    }
    _memoryLogger->wake.notify_all();

    if (!_benchmarkSwitch.load())
    {
        return;
    }
    // Recording goes off before the pause, giving calls that had already passed the switch test
    // time to finish their writes. Without it, such a late write could land in a map that has just
    // been cleared.
    _benchmarkSwitch = false;
    std::cout << "please wait" << std::endl;
    sleep(kClearPauseSeconds);
    {
        std::lock_guard<std::mutex> lock(_transactionInitiateMutex);
        _transactionInitiateBatch.clear();
        _transactionInitiateRates.Clear();
    }
    {
        std::lock_guard<std::mutex> lock(_transactionVerifyMutex);
        _transactionVerifyMap.Clear();
    }
    {
        std::lock_guard<std::mutex> lock(_agentTransactionReceiveMutex);
        _agentTransactionReceiveMap.Clear();
    }
    {
        std::lock_guard<std::mutex> lock(_transactionSignReceiveMutex);
        _transactionSignReceiveMap.Clear();
        _transactionSignReceivePerSecondMap.Clear();
    }
    {
        std::lock_guard<std::mutex> lock(_blockContainsTransactionMutex);
        _blockContainsTransactionAmountMap.Clear();
    }
    {
        std::lock_guard<std::mutex> lock(_blockVerifyMutex);
        _blockVerifyMap.Clear();
    }
    {
        std::lock_guard<std::mutex> lock(_blockPoolSaveMutex);
        _blockPoolSaveMap.Clear();
    }
    _transactionInitiateAmount = 0;
    _transactionInitiateHeight = 0;
    std::cout << "clear finish" << std::endl;
    // Recording resumes last, so new records meet empty maps and zeroed counters.
    _benchmarkSwitch = true;
}

void ZORbenchmark::SetChainTopReader(ChainTopReader reader)
{
    std::lock_guard<std::mutex> lock(_topReaderMutex);
    _topReader = std::move(reader);
}

void ZORbenchmark::SetTransactionInitiateBatchSize(uint32_t size)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_transactionInitiateMutex);
    _transactionInitiateBatchSize = size;
}

void ZORbenchmark::AddTransactionInitiateMap(uint64_t start, uint64_t end)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_transactionInitiateMutex);
    // A batch that has not been closed by the time it holds kMaxOpenBatch pairs loses its oldest
    // one here, so the open batch cannot grow without limit.
    if (_transactionInitiateBatch.size() >= kMaxOpenBatch)
    {
        _transactionInitiateBatch.pop_front();
    }
    _transactionInitiateBatch.emplace_back(start, end);
    if (_transactionInitiateBatch.size() == _transactionInitiateBatchSize)
    {
        _CaculateTransactionInitiateAmountPerSecond();
    }
}

// The caller must already hold _transactionInitiateMutex; locking it again here would deadlock, as
// std::mutex is not recursive.
void ZORbenchmark::_CaculateTransactionInitiateAmountPerSecond()
{
    if (!_benchmarkSwitch.load() || _transactionInitiateBatch.empty())
    {
        return;
    }
    uint64_t sum = 0;
    for (const auto& [start, end] : _transactionInitiateBatch)
    {
        // A clock step back makes no negative build time.
        sum += end > start ? end - start : 0;
    }
    // Times of 2000 and 3000 microseconds sum to 5000, so the mean is 2500 and the rate 2 / 0.005
    // = 400 per second. The rate rests on summed build time, not on the span of the batch, so
    // builds that overlap each count in full.
    const double n = static_cast<double>(_transactionInitiateBatch.size());
    const double mean = static_cast<double>(sum) / n;
    const double rate = n / (static_cast<double>(sum) / kMicrosPerSecond);
    // The result is filed under the start time of the oldest pair, which has to be read before the
    // batch is emptied for the next round.
    _transactionInitiateRates.Get(_transactionInitiateBatch.front().first) = {mean, rate};
    _transactionInitiateBatch.clear();
}

// Drops only the pairs of the open batch; rates already worked out stay.
void ZORbenchmark::ClearTransactionInitiateMap()
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_transactionInitiateMutex);
    _transactionInitiateBatch.clear();
}

void ZORbenchmark::AddtransactionMemVerifyMap(const std::string& txHash, uint64_t micros)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_transactionVerifyMutex);
    auto& record = _transactionVerifyMap.Get(txHash);
    record.memVerifyTime = micros;
    record.memVerifyPerSecond = PerSecond(micros);
    // The memory and database times may come in either order, and 0 means the other has not come
    // yet. Whichever call is second fills in the total: 800 and 1200 microseconds give 2000, or
    // 500 per second.
    if (record.dbVerifyTime != 0)
    {
        record.totalVerifyTime = record.memVerifyTime + record.dbVerifyTime;
        record.totalVerifyPerSecond = PerSecond(record.totalVerifyTime);
    }
}

void ZORbenchmark::AddtransactionDBVerifyMap(const std::string& txHash, uint64_t micros)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_transactionVerifyMutex);
    auto& record = _transactionVerifyMap.Get(txHash);
    record.dbVerifyTime = micros;
    record.dbVerifyPerSecond = PerSecond(micros);
    // Mirror of the test in the memory call; both are needed because neither call knows whether it
    // is the last.
    if (record.memVerifyTime != 0)
    {
        record.totalVerifyTime = record.memVerifyTime + record.dbVerifyTime;
        record.totalVerifyPerSecond = PerSecond(record.totalVerifyTime);
    }
}

void ZORbenchmark::AddAgentTransactionReceive(const std::string& txHash, int verifySignCount, uint64_t arrival)
{
    // Arrivals with a positive signature count are passed over, so only those with none are timed.
    if (!_benchmarkSwitch.load() || verifySignCount > 0)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_agentTransactionReceiveMutex);
    _agentTransactionReceiveMap.InsertIfAbsent(txHash, arrival);
}

void ZORbenchmark::AddTransactionSignReceiveMap(const std::string& txHash)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    // The clock is read before the lock, so time spent waiting for the mutex does not shift the
    // arrival.
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(_transactionSignReceiveMutex);
    auto& arrivals = _transactionSignReceiveMap.Get(txHash);
    // Once the list is full, later arrivals are dropped and not the oldest, because the rate
    // calculation reads the first one.
    if (arrivals.size() < kMaxSignArrivals)
    {
        arrivals.push_back(now);
    }
}

void ZORbenchmark::CalculateTransactionSignReceivePerSecond(const std::string& txHash, uint64_t now)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_transactionSignReceiveMutex);
    const auto* arrivals = _transactionSignReceiveMap.Find(txHash);
    // Without a recorded arrival there is nothing to measure from, and no rate entry is made.
    if (arrivals == nullptr || arrivals->empty())
    {
        return;
    }
    const uint64_t first = arrivals->front();
    // Runs from the first arrival to the caller's time: 1000000 to 1250000 gives 250000
    // microseconds, or 4 per second. A time at or before the first arrival gives 0, where a plain
    // unsigned subtraction could wrap to a huge number.
    const uint64_t elapsed = now > first ? now - first : 0;
    _transactionSignReceivePerSecondMap.Get(txHash) = {elapsed, PerSecond(elapsed)};
}

void ZORbenchmark::AddBlockContainsTransactionAmountMap(const std::string& blockHash, int32_t count)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_blockContainsTransactionMutex);
    _blockContainsTransactionAmountMap.Get(blockHash) = count;
}

void ZORbenchmark::AddBlockVerifyMap(const std::string& blockHash, uint64_t micros)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_blockVerifyMutex);
    _blockVerifyMap.InsertIfAbsent(blockHash, {micros, PerSecond(micros)});
}

void ZORbenchmark::IncreaseTransactionInitiateAmount()
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    ++_transactionInitiateAmount;
    // A height of 0 means not set yet. The first counted transaction sets it, and later ones leave
    // it alone until Clear puts it back to 0.
    if (_transactionInitiateHeight.load() != 0)
    {
        return;
    }
    // The reader is copied under the lock and called outside it, so a slow reader does not hold up
    // SetChainTopReader, and one that calls that method cannot deadlock.
    ChainTopReader reader;
    {
        std::lock_guard<std::mutex> lock(_topReaderMutex);
        reader = _topReader;
    }
    uint64_t top = 0;
    if (!reader || !reader(top))
    {
        ERRORLOG("GetBlockTop fail");
        top = 0;
    }
    // The count starts at the block after the current top: a top of 99 gives 100. A missing or
    // failing reader gives 1, which also counts as set, so the read is not tried again until
    // Clear.
    _transactionInitiateHeight = top + 1;
}

void ZORbenchmark::AddBlockPoolSaveMapStart(const std::string& blockHash)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(_blockPoolSaveMutex);
    // The second value is the end time, and 0 marks a save that has not finished.
    _blockPoolSaveMap.InsertIfAbsent(blockHash, {now, 0});
}

void ZORbenchmark::AddBlockPoolSaveMapEnd(const std::string& blockHash)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(_blockPoolSaveMutex);
    // Find is used so that an end without a start adds no record. A repeated end replaces the
    // earlier end time.
    auto* record = _blockPoolSaveMap.Find(blockHash);
    if (record != nullptr && record->first != 0)
    {
        record->second = now;
    }
}

void ZORbenchmark::SetBlockPendingTime(uint64_t time)
{
    if (!_benchmarkSwitch2.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_benchmark2Mutex);
    // One value serves all blocks: it waits here until a kind 6 call of SetByBlockHash copies it
    // into a block's record.
    _blockPendingTime = time;
}

// Each call fills one part of the transaction's record, chosen by kind. Kinds 1 to 4 store the
// number behind value; kind 5 only sets a mark and ignores value. Other kinds are refused before
// the map is touched, so they leave no empty record.
void ZORbenchmark::SetByTxHash(const std::string& txHash, void* value, uint16_t kind)
{
    if (!_benchmarkSwitch2.load() || kind < 1 || kind > 5)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_benchmark2Mutex);
    auto& record = _txVerifyMap.Get(txHash);
    switch (kind)
    {
        case 1:
            record.startTime = ValueAt(value);
            break;
        case 2:
            record.stage2Time = ValueAt(value);
            break;
        case 3:
            record.stage3Time = ValueAt(value);
            break;
        case 4:
            record.stage4Time = ValueAt(value);
            break;
        default:
            record.stage5Mark = true;
            break;
    }
}

void ZORbenchmark::SetByBlockHash(const std::string& blockHash, void* value, uint16_t kind, void* value2,
                                  void* value3, void* value4)
{
    if (!_benchmarkSwitch2.load() || kind < 1 || kind > 8)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_benchmark2Mutex);
    // Kinds 4 and 5 fill a separate map from the other kinds, so they are handled first; falling
    // through would also create an entry in _blockVerifyDetailMap.
    if (kind == 4 || kind == 5)
    {
        auto& node = _validateNodeMap.Get(blockHash);
        if (kind == 4)
        {
            node.height = ValueAt(value);
            node.txCount = ValueAt(value2);
        }
        else
        {
            node.memVerifyTime = ValueAt(value);
            node.txVerifyTime = ValueAt(value2);
        }
        return;
    }
    auto& block = _blockVerifyDetailMap.Get(blockHash);
    switch (kind)
    {
        case 1:
            block.blockTime = ValueAt(value);
            block.extraValue = ValueAt(value2);
            block.txCount = ValueAt(value3);
            block.height = ValueAt(value4);
            break;
        case 2:
            block.broadcastTime = ValueAt(value);
            break;
        case 3:
            block.selfVerifyTime = ValueAt(value);
            break;
        case 6:
            // Takes the latest value given to SetBlockPendingTime, so that call has to come before
            // this one for the same block.
            block.pendingTime = _blockPendingTime;
            block.buildBlockTime = ValueAt(value);
            block.checkConflictTime = ValueAt(value2);
            break;
        case 7:
            block.searchNodeTime = ValueAt(value);
            block.sendTime = ValueAt(value2);
            break;
        // Only kind 8 gets here: the range test and the branch for 4 and 5 have taken out the
        // rest.
        default:
            block.seekPrehashTime = ValueAt(value);
            break;
    }
}

void ZORbenchmark::SetTxHashByBlockHash(const std::string& blockHash, const std::string& txHash)
{
    if (!_benchmarkSwitch2.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_benchmark2Mutex);
    // The queue remembers where each pair sits in the map, oldest first. At the limit, exactly
    // that one pair is erased, even if its block has others. The map entry must go before the
    // queue entry that locates it, and the two containers must always change together.
    if (_blockTxHashOrder.size() >= kMaxBlockTxPairs)
    {
        _blockTxHashMap.erase(_blockTxHashOrder.front());
        _blockTxHashOrder.pop_front();
    }
    _blockTxHashOrder.push_back(_blockTxHashMap.emplace(blockHash, txHash));
}

void ZORbenchmark::PrintTxCount()
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    // The two counters are read separately without a lock. The first transaction raises the count
    // before the height is set, so a print in between can show height 0.
    std::cout << "there're " << _transactionInitiateAmount.load()
              << " simple transactions hash been initiated since height " << _transactionInitiateHeight.load()
              << std::endl;
}

// Takes the locks one after another, so each group's counts are right for their own moment but the
// whole is no single snapshot while recording goes on.
ZORbenchmark::RecordCounts ZORbenchmark::GetRecordCounts() const
{
    RecordCounts counts;
    {
        std::lock_guard<std::mutex> lock(_transactionInitiateMutex);
        counts.openBatch = _transactionInitiateBatch.size();
        counts.batchRates = _transactionInitiateRates.Size();
    }
    {
        std::lock_guard<std::mutex> lock(_transactionVerifyMutex);
        counts.verifyTimes = _transactionVerifyMap.Size();
    }
    {
        std::lock_guard<std::mutex> lock(_agentTransactionReceiveMutex);
        counts.agentArrivals = _agentTransactionReceiveMap.Size();
    }
    {
        std::lock_guard<std::mutex> lock(_transactionSignReceiveMutex);
        counts.signArrivals = _transactionSignReceiveMap.Size();
        counts.signRates = _transactionSignReceivePerSecondMap.Size();
    }
    {
        std::lock_guard<std::mutex> lock(_blockContainsTransactionMutex);
        counts.blockTxCounts = _blockContainsTransactionAmountMap.Size();
    }
    {
        std::lock_guard<std::mutex> lock(_blockVerifyMutex);
        counts.blockVerifyTimes = _blockVerifyMap.Size();
    }
    {
        std::lock_guard<std::mutex> lock(_blockPoolSaveMutex);
        counts.blockPoolSaves = _blockPoolSaveMap.Size();
    }
    {
        std::lock_guard<std::mutex> lock(_benchmark2Mutex);
        counts.txVerify = _txVerifyMap.Size();
        counts.blockTxPairs = _blockTxHashMap.size();
        counts.blockVerifyDetail = _blockVerifyDetailMap.Size();
        counts.validateNode = _validateNodeMap.Size();
    }
    return counts;
}

// Hands out a copy made under the lock, so the caller can walk it while new batches are being
// closed. Each key is the start time of a batch's oldest pair; the values are its mean
// microseconds and its rate per second.
std::map<uint64_t, std::pair<double, double>> ZORbenchmark::GetTransactionInitiateRates() const
{
    std::lock_guard<std::mutex> lock(_transactionInitiateMutex);
    return {_transactionInitiateRates.begin(), _transactionInitiateRates.end()};
}
