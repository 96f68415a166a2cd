#ifndef ZOR_UTILS_ZOR_BENCHMARK_H
#define ZOR_UTILS_ZOR_BENCHMARK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/sysinfo.h>

#include "utils/bounded_record_map.h"

class TxMsgReq;

// The process-wide benchmark collector (MagicSingleton<ZORbenchmark>). The
// transaction and block code hands it timestamps and durations; the summaries turn
// them into rates ("benchmark.json", mode 1, "-t") and stage times
// ("benchmark2.json", mode 2, "-p"). Both modes are closed at construction; a
// recorder of a closed mode costs one flag read. Every container holds at most its
// named cap of records and drops the oldest beyond it, so the figures cover the
// records kept. All members may be called from any thread at the same time; no
// recorder reports to its caller or throws.
class ZORbenchmark
{
public:
    static constexpr const char* kBenchmarkFile = "benchmark.json";
    static constexpr const char* kBenchmark2File = "benchmark2.json";
    static constexpr const char* kOpenFileFailed = "Open benchmark file failed!can't print benchmark to file";
    static constexpr const char* kParseFailed = "benchmark json parse fail";

    // Free memory is logged this often.
    static constexpr unsigned kMemoryLogPeriodSeconds = 60;
    // Clear waits this long with mode 1 closed before it empties the mode 1 data.
    static constexpr unsigned kClearPauseSeconds = 5;

    // Caps on the records while a mode is open.
    static constexpr size_t kMaxTxRecords = 200000;        // per transaction-keyed map
    static constexpr size_t kMaxBlockRecords = 50000;      // per block-keyed map
    static constexpr size_t kMaxOpenBatch = 100000;        // entries of the open build batch
    static constexpr size_t kMaxBatchRates = 10000;        // closed build batches
    static constexpr size_t kMaxSignArrivals = 1024;       // signature arrivals per transaction
    static constexpr size_t kMaxBlockTxPairs = 400000;     // (block, transaction) pairs

    struct verify_time_record
    {
        uint64_t memVerifyTime = 0;
        double memVerifyPerSecond = 0;
        uint64_t dbVerifyTime = 0;
        double dbVerifyPerSecond = 0;
        uint64_t totalVerifyTime = 0;
        double totalVerifyPerSecond = 0;
    };
    struct TxVerify
    {
        uint64_t startTime = 0;
        uint64_t stage2Time = 0;
        uint64_t stage3Time = 0;
        uint64_t stage4Time = 0;
        bool stage5Mark = false;
    };
    struct BlockVerify
    {
        uint64_t blockTime = 0;
        uint64_t broadcastTime = 0;
        uint64_t extraValue = 0;
        uint64_t selfVerifyTime = 0;
        uint64_t txCount = 0;
        uint64_t height = 0;
        uint64_t pendingTime = 0;
        uint64_t buildBlockTime = 0;
        uint64_t checkConflictTime = 0;
        uint64_t searchNodeTime = 0;
        uint64_t sendTime = 0;
        uint64_t seekPrehashTime = 0;
    };
    struct ValidateNode
    {
        uint64_t height = 0;
        uint64_t txCount = 0;
        uint64_t memVerifyTime = 0;
        uint64_t txVerifyTime = 0;
    };

    // How many records each container holds (for the console and tests).
    struct RecordCounts
    {
        size_t openBatch = 0;
        size_t batchRates = 0;
        size_t verifyTimes = 0;
        size_t agentArrivals = 0;
        size_t signArrivals = 0;
        size_t signRates = 0;
        size_t blockTxCounts = 0;
        size_t blockVerifyTimes = 0;
        size_t blockPoolSaves = 0;
        size_t txVerify = 0;
        size_t blockTxPairs = 0;
        size_t blockVerifyDetail = 0;
        size_t validateNode = 0;
    };

    // Reads the chain top into its argument; false when it cannot.
    using ChainTopReader = std::function<bool(uint64_t&)>;

    // Starts the memory logger.
    ZORbenchmark();
    // Stops the memory logger and waits for it (it wakes at once).
    ~ZORbenchmark();
    ZORbenchmark(const ZORbenchmark&) = delete;
    ZORbenchmark& operator=(const ZORbenchmark&) = delete;

    // Opens mode 1 / mode 2 and resets its file to "[]" (console line on failure;
    // the mode stays open).
    void OpenBenchmark();
    void OpenBenchmark2();
    bool IsOpen() const { return _benchmarkSwitch.load(); }
    bool IsOpen2() const { return _benchmarkSwitch2.load(); }

    // Stops the memory logger; with mode 1 open, closes it for kClearPauseSeconds,
    // empties the mode 1 data and opens it again ("please wait" / "clear finish").
    void Clear();

    // The start height of the build count reads the chain through this (installed
    // at start-up; without one the read counts as failed).
    void SetChainTopReader(ChainTopReader reader);

    // Mode 1.
    void SetTransactionInitiateBatchSize(uint32_t size);
    void AddTransactionInitiateMap(uint64_t start, uint64_t end);
    void ClearTransactionInitiateMap();
    void AddtransactionMemVerifyMap(const std::string& txHash, uint64_t micros);
    void AddtransactionDBVerifyMap(const std::string& txHash, uint64_t micros);
    // The first arrival of a transaction without verifier signatures at its issuing
    // node; parses the request only while mode 1 is open.
    void AddAgentTransactionReceiveMap(const std::shared_ptr<TxMsgReq>& req);
    // The same for an already parsed transaction: its hash, its verifier count and
    // the arrival time.
    void AddAgentTransactionReceive(const std::string& txHash, int verifySignCount, uint64_t arrival);
    void AddTransactionSignReceiveMap(const std::string& txHash);
    void CalculateTransactionSignReceivePerSecond(const std::string& txHash, uint64_t now);
    void AddBlockContainsTransactionAmountMap(const std::string& blockHash, int32_t count);
    void AddBlockVerifyMap(const std::string& blockHash, uint64_t micros);
    void IncreaseTransactionInitiateAmount();
    void AddBlockPoolSaveMapStart(const std::string& blockHash);
    void AddBlockPoolSaveMapEnd(const std::string& blockHash);

    // Mode 2. Value arguments point to uint64 values; a kind that does not read one
    // accepts null. Unknown kinds create nothing.
    void SetBlockPendingTime(uint64_t time);
    void SetByTxHash(const std::string& txHash, void* value, uint16_t kind);
    void SetByBlockHash(const std::string& blockHash, void* value, uint16_t kind, void* value2 = nullptr,
                        void* value3 = nullptr, void* value4 = nullptr);
    void SetTxHashByBlockHash(const std::string& blockHash, const std::string& txHash);

    // Summaries (zor_benchmark_summary.cpp). Mode 1: with toFile appended to
    // "benchmark.json", else the console lines of the non-empty sections. Mode 2:
    // with toFile appended to "benchmark2.json", then the mode 2 records are
    // emptied (kept when the file cannot be written). Both do nothing while their
    // mode is closed. Files are written whole to a temporary file and renamed.
    void PrintBenchmarkSummary(bool toFile);
    void PrintBenchmarkSummary_DoHandleTx(bool toFile);
    // "there're N simple transactions hash been initiated since height H".
    void PrintTxCount();

    RecordCounts GetRecordCounts() const;
    std::map<uint64_t, std::pair<double, double>> GetTransactionInitiateRates() const;
    uint64_t GetTransactionInitiateHeight() const { return _transactionInitiateHeight.load(); }
    uint64_t GetTransactionInitiateAmount() const { return _transactionInitiateAmount.load(); }

private:
    // The logger's state is shared with its thread, so the thread never reaches into
    // the collector.
    struct MemoryLogger
    {
        std::mutex mutex;
        std::condition_variable wake;
        bool running = true;
    };
    static void RunMemoryLogger(std::shared_ptr<MemoryLogger> logger);

    void _CaculateTransactionInitiateAmountPerSecond();
    // Builds the mode 1 object or console lines; sections take their locks in turn.
    void _SummaryMode1(bool toFile, std::map<std::string, std::string>& object, std::ostream& out);

    std::atomic<bool> _benchmarkSwitch{false};
    std::atomic<bool> _benchmarkSwitch2{false};

    mutable std::mutex _transactionInitiateMutex;
    uint32_t _transactionInitiateBatchSize = 0;
    std::list<std::pair<uint64_t, uint64_t>> _transactionInitiateBatch;
    BoundedRecordMap<uint64_t, std::pair<double, double>> _transactionInitiateRates{kMaxBatchRates};

    std::shared_ptr<MemoryLogger> _memoryLogger;
    std::thread _memoryLoggerThread;

    mutable std::mutex _transactionVerifyMutex;
    BoundedRecordMap<std::string, verify_time_record> _transactionVerifyMap{kMaxTxRecords};

    mutable std::mutex _agentTransactionReceiveMutex;
    BoundedRecordMap<std::string, uint64_t> _agentTransactionReceiveMap{kMaxTxRecords};

    mutable std::mutex _transactionSignReceiveMutex;
    BoundedRecordMap<std::string, std::vector<uint64_t>> _transactionSignReceiveMap{kMaxTxRecords};
    BoundedRecordMap<std::string, std::pair<uint64_t, double>> _transactionSignReceivePerSecondMap{kMaxTxRecords};

    mutable std::mutex _blockContainsTransactionMutex;
    BoundedRecordMap<std::string, int32_t> _blockContainsTransactionAmountMap{kMaxBlockRecords};

    mutable std::mutex _blockVerifyMutex;
    BoundedRecordMap<std::string, std::pair<uint64_t, double>> _blockVerifyMap{kMaxBlockRecords};

    std::atomic<uint64_t> _transactionInitiateAmount{0};
    std::atomic<uint64_t> _transactionInitiateHeight{0};
    std::mutex _topReaderMutex;
    ChainTopReader _topReader;

    mutable std::mutex _blockPoolSaveMutex;
    BoundedRecordMap<std::string, std::pair<uint64_t, uint64_t>> _blockPoolSaveMap{kMaxBlockRecords};

    mutable std::mutex _benchmark2Mutex;
    BoundedRecordMap<std::string, TxVerify> _txVerifyMap{kMaxTxRecords};
    std::multimap<std::string, std::string> _blockTxHashMap;
    std::list<std::multimap<std::string, std::string>::iterator> _blockTxHashOrder;
    BoundedRecordMap<std::string, BlockVerify> _blockVerifyDetailMap{kMaxBlockRecords};
    BoundedRecordMap<std::string, ValidateNode> _validateNodeMap{kMaxBlockRecords};
    uint64_t _blockPendingTime = 0;
};

// Free memory in MB as sysinfo reports it: freeram counts units of mem_unit bytes.
uint64_t FreeMemoryMb(const struct sysinfo& info);

#endif
