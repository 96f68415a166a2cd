// The benchmark collector's summaries and their two files.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "utils/zor_benchmark.h"

namespace
{
// Recorded times are microseconds. The divisor is a double so that the fraction survives: 1500000
// becomes 1.5, not 1.
constexpr double kMicrosPerSecond = 1000000.0;
constexpr size_t kBlockHashPrefix = 6;

// One writer per file at a time: read, append and rewrite, or reset.
std::mutex g_benchmarkFileMutex;
std::mutex g_benchmark2FileMutex;

// Formats with the stream's default of six significant digits, so 2500 becomes "2500" but 1234567
// becomes "1.23457e+06". Mode 1 stores its figures as such text, not as JSON numbers.
std::string Text(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

double Seconds(uint64_t micros)
{
    return static_cast<double>(micros) / kMicrosPerSecond;
}

// later − earlier in seconds; null when either time was never recorded, and a clock
// step back gives 0 rather than a wrapped figure.
nlohmann::json SecondsBetween(uint64_t later, uint64_t earlier)
{
    if (later == 0 || earlier == 0)
    {
        return nullptr;
    }
    // The unsigned difference wraps when the clock stepped back, and the cast turns it into a
    // negative number that the next line lifts to 0. With later 5 and earlier 8 the cast gives -3
    // and the result is 0; with 1500000 and 1000000 it is 0.5.
    const int64_t diff = static_cast<int64_t>(later - earlier);
    return std::max<int64_t>(diff, 0) / kMicrosPerSecond;
}

// 0 and the file's array; -1 the file does not open; -2 it is no JSON array.
int ReadArray(const std::string& path, nlohmann::json& array)
{
    std::ifstream in(path);
    if (!in.is_open())
    {
        std::cout << ZORbenchmark::kOpenFileFailed << std::endl;
        return -1;
    }
    // Extraction stops at the first blank, so the file must hold its array without whitespace.
    // Dump writes that compact form; an indented file would be cut short here and rejected below.
    std::string word;
    in >> word;
    // The false argument turns off exceptions: broken text, or the empty word of an empty file,
    // comes back as a discarded value and is reported as -2.
    array = nlohmann::json::parse(word, nullptr, false);
    if (array.is_discarded() || !array.is_array())
    {
        std::cout << ZORbenchmark::kParseFailed << std::endl;
        return -2;
    }
    return 0;
}

// Writes the whole text to a temporary file beside `path` and renames it over the
// file, so a reader never sees half a file. 0; -1 the temporary file cannot be
// written; -2 the rename fails. The old file is left as it was on failure; the
// caller says so on the console.
int WriteWhole(const std::string& path, const std::string& text)
{
    // The temporary file lies in the same directory as the target, which keeps the rename within
    // one file system. The name is fixed, so two writers of one path would collide; callers hold
    // that file's mutex.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out.is_open())
        {
            return -1;
        }
        out << text;
        // Buffered text may fail only when it reaches the file, so the flush must come before the
        // stream is tested. The enclosing block then closes the stream before the rename.
        out.flush();
        if (!out)
        {
            std::remove(temporary.c_str());
            return -1;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        std::remove(temporary.c_str());
        return -2;
    }
    return 0;
}

// An indent of -1 gives the compact form ReadArray depends on. The replace handler puts a
// substitute character in place of bytes that are not valid UTF-8, where the default handler would
// throw.
std::string Dump(const nlohmann::json& array)
{
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The caller must hold the mutex of this file. On failure the old content stays in place and the
// given text goes to the console.
void ResetFile(const std::string& path, const char* failure)
{
    if (WriteWhole(path, "[]") != 0)
    {
        std::cout << failure << std::endl;
    }
}
}  // namespace

// The mode opens before the file is touched, so recorders already collect while the reset waits
// for a summary that holds the file mutex. A failed reset does not close the mode again.
void ZORbenchmark::OpenBenchmark()
{
    _benchmarkSwitch = true;
    std::lock_guard<std::mutex> lock(g_benchmarkFileMutex);
    ResetFile(kBenchmarkFile, "Open benchmark file failed!can't print benchmark to file");
}

void ZORbenchmark::OpenBenchmark2()
{
    _benchmarkSwitch2 = true;
    std::lock_guard<std::mutex> lock(g_benchmark2FileMutex);
    ResetFile(kBenchmark2File, "Open benchmark2 file failed!can't print benchmark to file");
}

// Each block below takes one data mutex, computes its figure and lets go before the next, so two
// data mutexes are never held together and recorders of other data keep running. The figures are
// therefore not one common snapshot. To the file, an empty section still writes its key with empty
// text; on the console it prints nothing.
void ZORbenchmark::_SummaryMode1(bool toFile, std::map<std::string, std::string>& object, std::ostream& out)
{
    auto put = [&](const char* key, const std::string& value) {
        if (toFile)
        {
            object[key] = value;
        }
    };

    {
        std::lock_guard<std::mutex> lock(_transactionInitiateMutex);
        const char* key = "one-to-one_transactions_can_be_initiated_per_second";
        if (_transactionInitiateRates.Empty())
        {
            put(key, "");
        }
        else
        {
            double sum = 0;
            for (const auto& [start, rate] : _transactionInitiateRates)
            {
                sum += rate.first;
            }
            // The mean is over batches, whatever their sizes, and its inverse is the rate. Batch
            // figures of 200 and 300 microseconds give a mean of 250, which is 0.00025 s, so the
            // value is 4000 per second.
            const double mean = sum / static_cast<double>(_transactionInitiateRates.Size());
            const double value = 1 / (mean / kMicrosPerSecond);
            put(key, Text(value));
            if (!toFile)
            {
                out << "one-to-one transactions can be initiated per second: " << value << std::endl;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(_transactionVerifyMutex);
        const char* totalKey = "Number_of_verifiable_transactions_per_second";
        const char* memKey = "Number_of_verifiable_transactions_per_second_in_memory";
        const char* dbKey = "Number_of_verifiable_transactions_per_second_in_db";
        if (_transactionVerifyMap.Empty())
        {
            put(totalKey, "");
            put(memKey, "");
            put(dbKey, "");
        }
        else
        {
            double mem = 0;
            double db = 0;
            double total = 0;
            size_t n = 0;
            for (const auto& [hash, record] : _transactionVerifyMap)
            {
                // A record counts when all three of its times are set. Memory and database times
                // come from separate recorders, and a record with one still at zero would pull
                // that mean down. A single record of 100, 300 and 400 microseconds gives 10000 in
                // memory, 3333.33 in the database and 2500 in total.
                if (record.memVerifyTime == 0 || record.dbVerifyTime == 0 || record.totalVerifyTime == 0)
                {
                    continue;
                }
                mem += static_cast<double>(record.memVerifyTime);
                db += static_cast<double>(record.dbVerifyTime);
                total += static_cast<double>(record.totalVerifyTime);
                ++n;
            }
            const double count = static_cast<double>(n);
            const double totalValue = 1 / ((total / count) / kMicrosPerSecond);
            const double memValue = 1 / ((mem / count) / kMicrosPerSecond);
            const double dbValue = 1 / ((db / count) / kMicrosPerSecond);
            put(totalKey, Text(totalValue));
            put(memKey, Text(memValue));
            put(dbKey, Text(dbValue));
            if (!toFile)
            {
                out << "Number of verifiable transactions per second: " << totalValue << " (mem verify: " << memValue
                    << " db verify: " << dbValue << ")" << std::endl;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(_agentTransactionReceiveMutex);
        const char* key = "Number_of_transactions_per_second";
        if (_agentTransactionReceiveMap.Empty())
        {
            put(key, "");
        }
        else
        {
            std::map<uint64_t, uint64_t> perSecond;
            uint64_t peak = 0;
            for (const auto& [hash, arrival] : _agentTransactionReceiveMap)
            {
                // Arrivals are counted in whole clock seconds, not in a sliding window. Arrivals
                // at 1200000, 1900000 and 2100000 fall into seconds 1, 1 and 2, so the peak is 2.
                // A second seen for the first time starts from zero through operator[].
                peak = std::max(peak, ++perSecond[arrival / 1000000]);
            }
            put(key, std::to_string(peak));
            if (!toFile)
            {
                out << "Number of transactions per second from internet: " << peak << std::endl;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(_transactionSignReceiveMutex);
        const char* key =
            "signature_per_second_can_be_collected_from_the_network_and_combined_into_a_complete_transaction_body";
        if (_transactionSignReceiveMap.Empty())
        {
            put(key, "");
        }
        else
        {
            double sum = 0;
            for (const auto& [hash, pair] : _transactionSignReceivePerSecondMap)
            {
                // The first of the pair is the duration in microseconds that the mean is built
                // from; the rate stored beside it is not read. Averaging durations and inverting
                // once differs from averaging the rates.
                sum += static_cast<double>(pair.first);
            }
            const double mean = sum / static_cast<double>(_transactionSignReceivePerSecondMap.Size());
            const double value = 1 / (mean / kMicrosPerSecond);
            put(key, Text(value));
            if (!toFile)
            {
                out << "signature per second can be collected from the network and combined into a complete "
                       "transaction body: "
                    << value << std::endl;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(_blockContainsTransactionMutex);
        const char* key = "transaction_count_can_be_packed_into_a_full_block_per_second";
        if (_blockContainsTransactionAmountMap.Empty())
        {
            put(key, "");
        }
        else
        {
            double sum = 0;
            for (const auto& [hash, count] : _blockContainsTransactionAmountMap)
            {
                sum += count;
            }
            // This is the plain mean of transactions per block, and no time enters it, whatever
            // the key says: blocks of 10, 20 and 60 give 30.
            const double value = sum / static_cast<double>(_blockContainsTransactionAmountMap.Size());
            put(key, Text(value));
            if (!toFile)
            {
                out << "transaction count can be packed into a full block per second: " << value << std::endl;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(_blockVerifyMutex);
        const char* key = "Block_validation_time_in_the_block_pool";
        if (_blockVerifyMap.Empty())
        {
            put(key, "");
        }
        else
        {
            double sum = 0;
            for (const auto& [hash, pair] : _blockVerifyMap)
            {
                sum += static_cast<double>(pair.first);
            }
            // The mean stays in the unit the times were recorded in; unlike the rates above it is
            // neither inverted nor turned into seconds.
            const double value = sum / static_cast<double>(_blockVerifyMap.Size());
            put(key, Text(value));
            if (!toFile)
            {
                out << "Block validation time in the block pool: " << value << std::endl;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(_blockPoolSaveMutex);
        const char* key = "Time_for_blocks_in_the_block_pool_to_be_stored_in_the_database";
        if (_blockPoolSaveMap.Empty())
        {
            put(key, "");
        }
        else
        {
            double sum = 0;
            size_t n = 0;
            for (const auto& [hash, times] : _blockPoolSaveMap)
            {
                // A block whose end was not recorded still has 0 there and is left out, as is one
                // whose clock stepped back. The test also keeps the unsigned difference below from
                // wrapping.
                if (times.second > times.first)
                {
                    sum += static_cast<double>(times.second - times.first);
                    ++n;
                }
            }
            const double value = sum / static_cast<double>(n);
            put(key, Text(value));
            if (!toFile)
            {
                out << "Time for blocks in the block pool to be stored in the database: " << value << std::endl;
            }
        }
    }
}

void ZORbenchmark::PrintBenchmarkSummary(bool toFile)
{
    if (!_benchmarkSwitch.load())
    {
        return;
    }
    std::map<std::string, std::string> object;
    if (!toFile)
    {
        _SummaryMode1(false, object, std::cout);
        return;
    }
    // The lock spans reading, building and writing. Without it two summaries could read the same
    // array, and the later write would lose the object the earlier one added. The data mutexes are
    // taken while it is held, so no code may take them in the opposite order.
    std::lock_guard<std::mutex> fileLock(g_benchmarkFileMutex);
    nlohmann::json array;
    if (ReadArray(kBenchmarkFile, array) != 0)
    {
        // ReadArray has already told the console why, so nothing is added here and the file stays
        // as it is.
        return;
    }
    _SummaryMode1(true, object, std::cout);
    array.push_back(object);
    if (WriteWhole(kBenchmarkFile, Dump(array)) != 0)
    {
        std::cout << kOpenFileFailed << std::endl;
    }
}

void ZORbenchmark::PrintBenchmarkSummary_DoHandleTx(bool toFile)
{
    if (!_benchmarkSwitch2.load())
    {
        return;
    }
    // The lock is created open because a run without the file needs no file mutex. When it is
    // needed, it is taken before _benchmark2Mutex.
    std::unique_lock<std::mutex> fileLock(g_benchmark2FileMutex, std::defer_lock);
    nlohmann::json array = nlohmann::json::array();
    if (toFile)
    {
        fileLock.lock();
        if (ReadArray(kBenchmark2File, array) != 0)
        {
            return;
        }
    }

    // Held to the end of the method, so no record can arrive between being summarised and being
    // emptied below. Mode 2 recorders that need this mutex wait meanwhile, the file write
    // included.
    std::lock_guard<std::mutex> lock(_benchmark2Mutex);
    if (!_blockVerifyDetailMap.Empty())
    {
        struct HeightTotals
        {
            uint64_t txCount = 0;
            double buildSeconds = 0;
        };
        std::map<uint64_t, HeightTotals> heightTotals;
        std::map<uint64_t, uint64_t> heightHits;
        uint64_t successTotal = 0;
        for (const auto& [blockHash, block] : _blockVerifyDetailMap)
        {
            // The search starts from the block's own time, so a block without any recorded start
            // gets a build time of 0. With a block time of 5 s and starts at 3 s and 4 s, the
            // earliest is 3 s and the mean 3.5 s, giving 2 s and 1.5 s.
            uint64_t earliest = block.blockTime;
            uint64_t startSum = 0;
            uint64_t stageSum = 0;
            uint64_t found = 0;
            uint64_t started = 0;
            auto range = _blockTxHashMap.equal_range(blockHash);
            for (auto it = range.first; it != range.second; ++it)
            {
                const auto* tx = _txVerifyMap.Find(it->second);
                if (tx == nullptr)
                {
                    // The pairs and the transaction records are kept in separate containers, so a
                    // listed hash may have no record. It then counts neither as found nor in any
                    // sum.
                    continue;
                }
                ++found;
                if (tx->startTime != 0 && (earliest == 0 || tx->startTime < earliest))
                {
                    earliest = tx->startTime;
                }
                if (tx->startTime != 0)
                {
                    startSum += tx->startTime;
                    ++started;
                }
                stageSum += tx->stage2Time + tx->stage3Time;
            }
            if (found != 0)
            {
                // The guard matters because operator[] would otherwise create a row of zero hits
                // for a height with no transaction found.
                heightHits[block.height] += found;
                successTotal += found;
            }
            // The mean start is taken over the starts this node recorded: a block
            // also holds transactions it never started, and dividing by the block's
            // count would put the mean years before any of them. Unknown without one.
            const uint64_t meanStart = started == 0 ? 0 : startSum / started;

            nlohmann::json object;
            object["BlockHash"] = blockHash.substr(0, kBlockHashPrefix);
            object["BlockTime"] = block.blockTime / 1000000;
            object["BlockHight"] = block.height;
            object["BlockTxNumber"] = block.txCount;
            object["TxAverageCompositionTime"] = 0;
            object["TxVerifyTime_2345"] = Seconds(stageSum);
            object["TxVerifyTime_5"] = Seconds(block.selfVerifyTime);
            object["BuildBlockSuccessTime"] = SecondsBetween(block.blockTime, earliest);
            object["BuildBlockSuccessAverageTime"] = SecondsBetween(block.blockTime, meanStart);
            object["BroadcastSaveBlockTime"] = SecondsBetween(block.broadcastTime, block.blockTime);
            object["BlockPendingTime"] = SecondsBetween(block.pendingTime, meanStart);
            object["BuildBlockTime"] = Seconds(block.buildBlockTime);
            object["SearchNodeTime"] = Seconds(block.searchNodeTime);
            object["totalTime"] = SecondsBetween(block.sendTime, meanStart);
            object["seekPrehashTime"] = SecondsBetween(block.seekPrehashTime, earliest);
            object["CheckConflictTime"] = Seconds(block.checkConflictTime);

            auto& totals = heightTotals[block.height];
            totals.txCount += block.txCount;
            // SecondsBetween gives null for a block without a time, and reading null as a double
            // would throw. Such a block still adds its transactions to the height.
            if (object["BuildBlockSuccessTime"].is_number())
            {
                totals.buildSeconds += object["BuildBlockSuccessTime"].get<double>();
            }
            // The move must come last, because the totals above still read from the object.
            array.push_back(std::move(object));
        }

        // The totals per height are laid over the array's objects by position, in rising height,
        // and need not belong to the block in that object. Both maps have at most one entry per
        // block pushed above, so the index stays inside the array.
        size_t index = 0;
        for (const auto& [height, totals] : heightTotals)
        {
            array[index]["Hight"] = height;
            array[index]["HightTxNumber"] = totals.txCount;
            array[index]["HighBuildTime"] = totals.buildSeconds;
            ++index;
        }
        index = 0;
        for (const auto& [height, hits] : heightHits)
        {
            array[index]["TxHight"] = height;
            array[index]["TxNumber"] = hits;
            ++index;
        }
        // With 3 records and one of them in two blocks, the hits can reach 4; the comparison below
        // then gives 0 failures where the unsigned subtraction would wrap.
        const uint64_t txTotal = _txVerifyMap.Size();
        array[0]["TxTotal"] = txTotal;
        array[0]["TxSuccessTotal"] = successTotal;
        // A transaction listed under several blocks counts once per block.
        array[0]["TxFailTotal"] = txTotal > successTotal ? txTotal - successTotal : 0;
    }

    if (!_validateNodeMap.Empty())
    {
        if (!array.empty())
        {
            array[0]["VN_Hight"] = "";
            array[0]["VN_TxNumber"] = "";
            array[0]["VN_MemVerifyTime"] = "";
            array[0]["VN_TxVerifyTime"] = "";
        }
        for (const auto& [blockHash, node] : _validateNodeMap)
        {
            nlohmann::json object;
            object["VN_Hight"] = node.height;
            object["VN_TxNumber"] = node.txCount;
            object["VN_MemVerifyTime"] = Seconds(node.memVerifyTime);
            object["VN_TxVerifyTime"] = Seconds(node.txVerifyTime);
            array.push_back(std::move(object));
        }
    }

    // On a failed write the method leaves before the records are emptied, so a later summary can
    // still report them.
    if (toFile && WriteWhole(kBenchmark2File, Dump(array)) != 0)
    {
        std::cout << kOpenFileFailed << std::endl;
        return;
    }
    _txVerifyMap.Clear();
    _blockVerifyDetailMap.Clear();
    _blockTxHashMap.clear();
    // This list holds iterators into _blockTxHashMap, which the line above invalidated. The two
    // must be emptied together under the mutex.
    _blockTxHashOrder.clear();
    _validateNodeMap.Clear();
}
