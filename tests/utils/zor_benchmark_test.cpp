/*
 * Drives the benchmark collector through its public calls and checks its record counts and its
 * reports. There are two modes: OpenBenchmark turns on the figures that PrintBenchmarkSummary
 * prints or writes to benchmark.json, OpenBenchmark2 the per-block figures that
 * PrintBenchmarkSummary_DoHandleTx adds to benchmark2.json. Recording calls made before a mode is
 * opened leave nothing. The file names are relative, so tests that open a mode create a TempCwd
 * first. Times go in as microseconds and come out as microseconds, seconds or rates per second.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "temp_cwd.h"
#include "utils/bounded_record_map.h"
#include "utils/zor_benchmark.h"

namespace
{
// Captures standard output for the life of the object.
class CoutCapture
{
public:
    // Swaps the stream buffer while _old is initialised. _buffer must stay declared before _old,
    // or it would not be built yet at this point.
    CoutCapture() : _old(std::cout.rdbuf(_buffer.rdbuf())) {}
    // Puts the former buffer back before _buffer is destroyed; otherwise std::cout would keep a
    // dangling pointer.
    ~CoutCapture() { std::cout.rdbuf(_old); }
    std::string Text() const { return _buffer.str(); }

private:
    std::ostringstream _buffer;
    std::streambuf* _old;
};

nlohmann::json ReadJson(const std::string& path)
{
    return nlohmann::json::parse(ReadFile(path));
}

std::string Hash(char c)
{
    // A key as long as a hex SHA-256 digest; different characters give different keys.
    return std::string(64, c);
}
}  // namespace

TEST(BoundedRecordMap, DropsTheOldestKeyWhenFullAndKeepsKeyOrder)
{
    BoundedRecordMap<std::string, int> map(3);
    map.Get("c") = 1;
    map.Get("a") = 2;
    map.Get("b") = 3;
    map.Get("c") = 9;  // a replaced value does not make the key younger
    // The fourth key exceeds the limit of 3 and pushes out "c", the first one inserted, not "a",
    // the first in key order.
    map.Get("d") = 4;
    ASSERT_EQ(map.Size(), 3u);
    EXPECT_EQ(map.Find("c"), nullptr);
    std::string keys;
    for (const auto& [key, value] : map)
    {
        keys += key;
    }
    EXPECT_EQ(keys, "abd");
    // An existing key is refused and its value 2 stays.
    EXPECT_FALSE(map.InsertIfAbsent("a", 7));
    EXPECT_EQ(*map.Find("a"), 2);
}

TEST(ZORbenchmark, FreeMemoryCountsTheKernelsUnit)
{
    struct sysinfo info{};
    // 2048 units of 4096 bytes are 8388608 bytes, or 8 MB. Taking the units for bytes would give
    // 0.
    info.freeram = 2048;
    info.mem_unit = 4096;
    EXPECT_EQ(FreeMemoryMb(info), 8u);
    info.freeram = 3 * 1048576;
    info.mem_unit = 1;
    EXPECT_EQ(FreeMemoryMb(info), 3u);
}

TEST(ZORbenchmark, DestroyingTheCollectorWakesItsMemoryLogger)
{
    const auto start = std::chrono::steady_clock::now();
    {
        ZORbenchmark bench;
        // Gives the logger time to start waiting, so that the destructor has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The limit includes the 50 ms above; a destructor that sat out a longer logging interval
    // would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ZORbenchmark, ClosedModesRecordNothing)
{
    // Neither mode is opened, so each call below must return without keeping a record.
    ZORbenchmark bench;
    uint64_t v = 5;
    bench.SetTransactionInitiateBatchSize(1);
    bench.AddTransactionInitiateMap(1, 2);
    bench.AddtransactionMemVerifyMap(Hash('a'), 3);
    bench.AddtransactionDBVerifyMap(Hash('a'), 3);
    bench.AddAgentTransactionReceive(Hash('a'), 0, 100);
    bench.AddTransactionSignReceiveMap(Hash('a'));
    bench.AddBlockContainsTransactionAmountMap(Hash('b'), 2);
    bench.AddBlockVerifyMap(Hash('b'), 4);
    bench.AddBlockPoolSaveMapStart(Hash('b'));
    bench.IncreaseTransactionInitiateAmount();
    bench.SetByTxHash(Hash('a'), &v, 1);
    bench.SetByBlockHash(Hash('b'), &v, 2);
    bench.SetByBlockHash(Hash('b'), &v, 4, &v);
    bench.SetTxHashByBlockHash(Hash('b'), Hash('a'));
    const auto counts = bench.GetRecordCounts();
    // Counts cannot be negative, so a sum of 0 means that each one is 0.
    EXPECT_EQ(counts.openBatch + counts.batchRates + counts.verifyTimes + counts.agentArrivals + counts.signArrivals +
                  counts.blockTxCounts + counts.blockVerifyTimes + counts.blockPoolSaves + counts.txVerify +
                  counts.blockTxPairs + counts.blockVerifyDetail + counts.validateNode,
              0u);
    EXPECT_EQ(bench.GetTransactionInitiateAmount(), 0u);
}

TEST(ZORbenchmark, BatchClosesAtExactlyItsSize)
{
    struct Case
    {
        uint32_t size;
        int entries;
        size_t rates;
        size_t open;
    };
    // A batch closes when its entry count equals the size. With size 3, five entries close one
    // batch at the third and leave 2 open; with size 1 every entry closes its own.
    const Case cases[] = {
        {0, 4, 0, 4},  // size 0 never closes
        {1, 3, 3, 0},
        {3, 2, 0, 2},
        {3, 3, 1, 0},
        {3, 5, 1, 2},
    };
    TempCwd cwd;
    for (const auto& c : cases)
    {
        ZORbenchmark bench;
        bench.OpenBenchmark();
        bench.SetTransactionInitiateBatchSize(c.size);
        for (int i = 0; i < c.entries; ++i)
        {
            // The starts differ by 10 us because a closed batch is keyed by its first start, and
            // batches must not share a key.
            bench.AddTransactionInitiateMap(1000 + static_cast<uint64_t>(i) * 10, 1100 + static_cast<uint64_t>(i) * 10);
        }
        const auto counts = bench.GetRecordCounts();
        EXPECT_EQ(counts.batchRates, c.rates) << "size " << c.size << " entries " << c.entries;
        EXPECT_EQ(counts.openBatch, c.open) << "size " << c.size << " entries " << c.entries;
    }

    // Each entry took 100 us: mean 100, 3 builds in 300 us is 10000 per second,
    // keyed by the first build's start.
    ZORbenchmark bench;
    bench.OpenBenchmark();
    bench.SetTransactionInitiateBatchSize(3);
    bench.AddTransactionInitiateMap(500, 600);
    bench.AddTransactionInitiateMap(700, 800);
    bench.AddTransactionInitiateMap(900, 1000);
    const auto rates = bench.GetTransactionInitiateRates();
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates.begin()->first, 500u);
    EXPECT_DOUBLE_EQ(rates.begin()->second.first, 100);
    EXPECT_DOUBLE_EQ(rates.begin()->second.second, 10000);

    // A batch holding more entries than a newly set size stays open.
    bench.SetTransactionInitiateBatchSize(5);
    for (int i = 0; i < 4; ++i)
    {
        bench.AddTransactionInitiateMap(2000, 2100);
    }
    // The batch already holds 4 entries, so the next one makes 5 and never equals the new size 2.
    // It stays open until it is cleared.
    bench.SetTransactionInitiateBatchSize(2);
    bench.AddTransactionInitiateMap(2000, 2100);
    EXPECT_EQ(bench.GetRecordCounts().openBatch, 5u);
    bench.ClearTransactionInitiateMap();
    EXPECT_EQ(bench.GetRecordCounts().openBatch, 0u);
}

TEST(ZORbenchmark, UnknownKindsCreateNoRecord)
{
    TempCwd cwd;
    ZORbenchmark bench;
    bench.OpenBenchmark2();
    uint64_t v = 7;
    // These kinds must be ignored without leaving an empty record for the hash. The optional
    // values are passed too, so a missing one cannot be the reason for the refusal.
    for (uint16_t kind : {0, 9, 100})
    {
        bench.SetByBlockHash(Hash('b'), &v, kind, &v, &v, &v);
    }
    for (uint16_t kind : {0, 6})
    {
        bench.SetByTxHash(Hash('a'), &v, kind);
    }
    auto counts = bench.GetRecordCounts();
    EXPECT_EQ(counts.blockVerifyDetail + counts.validateNode + counts.txVerify, 0u);

    // Both calls use the same block hash; between them they leave one block detail record and one
    // validate-node record, which are counted separately.
    bench.SetByBlockHash(Hash('b'), &v, 8);
    bench.SetByBlockHash(Hash('b'), &v, 5, &v);
    // This transaction kind needs no value: a null pointer still creates the record.
    bench.SetByTxHash(Hash('a'), nullptr, 5);
    counts = bench.GetRecordCounts();
    EXPECT_EQ(counts.blockVerifyDetail, 1u);
    EXPECT_EQ(counts.validateNode, 1u);
    EXPECT_EQ(counts.txVerify, 1u);
}

TEST(ZORbenchmark, FirstRecordsAreKeptAndCapsDropTheOldest)
{
    TempCwd cwd;
    ZORbenchmark bench;
    bench.OpenBenchmark();
    bench.AddAgentTransactionReceive(Hash('a'), 0, 100);
    bench.AddAgentTransactionReceive(Hash('a'), 0, 200);
    bench.AddAgentTransactionReceive(Hash('b'), 2, 100);  // already co-signed
    // The repeated arrival of "a" adds nothing, and the arrival with 2 in place of 0 is not
    // counted.
    EXPECT_EQ(bench.GetRecordCounts().agentArrivals, 1u);

    // Size 0 never closes a batch, so entries pile up until the cap holds the count.
    bench.SetTransactionInitiateBatchSize(0);
    for (size_t i = 0; i < ZORbenchmark::kMaxOpenBatch + 10; ++i)
    {
        bench.AddTransactionInitiateMap(1, 2);
    }
    EXPECT_EQ(bench.GetRecordCounts().openBatch, ZORbenchmark::kMaxOpenBatch);

    for (size_t i = 0; i < ZORbenchmark::kMaxTxRecords + 5; ++i)
    {
        // Each number is a new key, so five more than the cap are offered and the count must stop
        // at the cap.
        bench.AddtransactionMemVerifyMap(std::to_string(i), 1);
    }
    EXPECT_EQ(bench.GetRecordCounts().verifyTimes, ZORbenchmark::kMaxTxRecords);
}

TEST(ZORbenchmark, StartHeightIsTakenOnceAndIsOneAfterAFailedRead)
{
    TempCwd cwd;
    {
        ZORbenchmark bench;
        bench.OpenBenchmark();
        bench.IncreaseTransactionInitiateAmount();
        // No reader for the chain top is set here, which counts as a failed read and gives height
        // 1.
        EXPECT_EQ(bench.GetTransactionInitiateHeight(), 1u);
    }
    ZORbenchmark bench;
    bench.OpenBenchmark();
    int reads = 0;
    // The start height is the one after the top: 41 + 1 = 42. The counter shows that the second
    // increase does not ask the reader again.
    bench.SetChainTopReader([&](uint64_t& top) {
        ++reads;
        top = 41;
        return true;
    });
    bench.IncreaseTransactionInitiateAmount();
    bench.IncreaseTransactionInitiateAmount();
    EXPECT_EQ(bench.GetTransactionInitiateHeight(), 42u);
    EXPECT_EQ(bench.GetTransactionInitiateAmount(), 2u);
    EXPECT_EQ(reads, 1);
    CoutCapture out;
    bench.PrintTxCount();
    EXPECT_EQ(out.Text(), "there're 2 simple transactions hash been initiated since height 42\n");
}

TEST(ZORbenchmark, EmptySummaryHasTheNineKeysEmpty)
{
    TempCwd cwd;
    ZORbenchmark bench;
    bench.OpenBenchmark();
    // Opening the mode already creates the file with an empty array, to which the summary is then
    // added.
    EXPECT_EQ(ReadFile("benchmark.json"), "[]");
    {
        CoutCapture out;
        bench.PrintBenchmarkSummary(false);
        // The console form leaves out figures without data, so nothing is printed at all.
        EXPECT_EQ(out.Text(), "");
    }
    bench.PrintBenchmarkSummary(true);
    const auto array = ReadJson("benchmark.json");
    ASSERT_EQ(array.size(), 1u);
    ASSERT_EQ(array[0].size(), 9u);
    for (const auto& [key, value] : array[0].items())
    {
        // In the file a figure without data keeps its key and gets an empty string, not 0.
        EXPECT_EQ(value, "") << key;
    }
    // The new content goes through this temporary file, which must be gone after a successful
    // write.
    EXPECT_FALSE(std::filesystem::exists("benchmark.json.tmp"));
}

TEST(ZORbenchmark, SummaryFiguresFromRecords)
{
    TempCwd cwd;
    ZORbenchmark bench;
    bench.OpenBenchmark();
    // Arrivals at 0.1, 0.9 and 1.2 s: at most two in one whole second.
    bench.AddAgentTransactionReceive(Hash('1'), 0, 100000);
    bench.AddAgentTransactionReceive(Hash('2'), 0, 900000);
    bench.AddAgentTransactionReceive(Hash('3'), 0, 1200000);
    // Total only once both check times are in; 250 us in total is 4000 per second.
    bench.AddtransactionMemVerifyMap(Hash('a'), 50);
    bench.AddtransactionDBVerifyMap(Hash('a'), 200);
    // "b" has no database time, so it is left out of the total. It does count for the memory
    // figure, which is 1000000 / 50 = 20000.
    bench.AddtransactionMemVerifyMap(Hash('b'), 50);
    bench.AddBlockVerifyMap(Hash('c'), 300);
    bench.AddBlockVerifyMap(Hash('c'), 900);  // the first record stays
    // The mean is (300 + 100) / 2 = 200; had the second record of "c" replaced the first, it would
    // be 500.
    bench.AddBlockVerifyMap(Hash('d'), 100);
    bench.PrintBenchmarkSummary(true);
    const auto object = ReadJson("benchmark.json").at(0);
    EXPECT_EQ(object["Number_of_transactions_per_second"], "2");
    EXPECT_EQ(object["Number_of_verifiable_transactions_per_second"], "4000");
    EXPECT_EQ(object["Number_of_verifiable_transactions_per_second_in_memory"], "20000");
    EXPECT_EQ(object["Block_validation_time_in_the_block_pool"], "200");
    EXPECT_EQ(object["one-to-one_transactions_can_be_initiated_per_second"], "");

    CoutCapture out;
    // Writing the file did not use up the mode one records, so the same figures can be printed
    // now. The database rate is 1000000 / 200 = 5000.
    bench.PrintBenchmarkSummary(false);
    EXPECT_EQ(out.Text(),
              "Number of verifiable transactions per second: 4000 (mem verify: 20000 db verify: 5000)\n"
              "Number of transactions per second from internet: 2\n"
              "Block validation time in the block pool: 200\n");
}

TEST(ZORbenchmark, ModeTwoSummaryWithoutCountsOrRecordsIsSound)
{
    TempCwd cwd;
    ZORbenchmark bench;
    bench.OpenBenchmark2();

    // No block record: nothing made up is written.
    bench.PrintBenchmarkSummary_DoHandleTx(true);
    EXPECT_EQ(ReadJson("benchmark2.json"), nlohmann::json::array());

    // A block as a running node records it: transactions, broadcast and send times,
    // but no count (kind 1 has no caller), and a start later than the broadcast.
    uint64_t start = 5000000;
    uint64_t broadcast = 4000000;
    uint64_t search = 1500;
    uint64_t send = 7000000;
    bench.SetByTxHash(Hash('a'), &start, 1);
    bench.SetByTxHash(Hash('e'), &start, 1);  // in no block
    bench.SetTxHashByBlockHash(Hash('b'), Hash('a'));
    bench.SetTxHashByBlockHash(Hash('b'), Hash('a'));
    bench.SetByBlockHash(Hash('b'), &broadcast, 2);
    bench.SetByBlockHash(Hash('b'), &search, 7, &send);
    bench.PrintBenchmarkSummary_DoHandleTx(true);

    const auto array = ReadJson("benchmark2.json");
    ASSERT_EQ(array.size(), 1u);
    const auto& block = array[0];
    // The report shortens the 64-character hash to six characters.
    EXPECT_EQ(block["BlockHash"], "bbbbbb");
    EXPECT_EQ(block["BlockTxNumber"], 0);
    // Where an input is missing the report holds null, not a figure worked out from 0.
    EXPECT_TRUE(block["BuildBlockSuccessAverageTime"].is_null());
    EXPECT_TRUE(block["BlockPendingTime"].is_null());
    // The send time against the one recorded start: 7 s - 5 s.
    EXPECT_DOUBLE_EQ(block["totalTime"].get<double>(), 2.0);
    EXPECT_TRUE(block["BuildBlockSuccessTime"].is_null());  // no build time recorded
    // 1500 us in seconds.
    EXPECT_DOUBLE_EQ(block["SearchNodeTime"].get<double>(), 0.0015);
    // Both transactions count here, although "e" is in no block.
    EXPECT_EQ(block["TxTotal"], 2);
    EXPECT_EQ(block["TxSuccessTotal"], 2);
    EXPECT_EQ(block["TxFailTotal"], 0);
    EXPECT_EQ(block["TxNumber"], 2);
    // A written summary uses up the transaction records.
    EXPECT_EQ(bench.GetRecordCounts().txVerify, 0u);

    // With a count, differences are signed: a broadcast before the build is 0, not
    // a wrapped figure.
    uint64_t blockTime = 6000000;
    uint64_t zero = 0;
    uint64_t count = 2;
    uint64_t height = 9;
    // The start has to be recorded again, because the summary before cleared it.
    bench.SetByTxHash(Hash('a'), &start, 1);
    bench.SetTxHashByBlockHash(Hash('c'), Hash('a'));
    // Kind 1 carries the block time, a further value that is 0 here, the transaction count and the
    // height.
    bench.SetByBlockHash(Hash('c'), &blockTime, 1, &zero, &count, &height);
    bench.SetByBlockHash(Hash('c'), &broadcast, 2);
    bench.PrintBenchmarkSummary_DoHandleTx(true);
    const auto later = ReadJson("benchmark2.json");
    ASSERT_EQ(later.size(), 2u);
    const auto& second = later[1];
    // Block time 6 s minus start 5 s.
    EXPECT_DOUBLE_EQ(second["BuildBlockSuccessTime"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(second["BuildBlockSuccessAverageTime"].get<double>(), 1.0);
    // The broadcast at 4 s lies 2 s before the block time; plain unsigned subtraction would wrap
    // to a huge number.
    EXPECT_DOUBLE_EQ(second["BroadcastSaveBlockTime"].get<double>(), 0.0);
    // The height is found in the first object of the array, although block "c" is the second. The
    // key is spelled this way in the file, so readers have to use the same spelling.
    EXPECT_EQ(later[0]["Hight"], 9);
}

TEST(ZORbenchmark, UnwritableFileKeepsItsContentAndTheRecords)
{
    TempCwd cwd;
    ZORbenchmark bench;
    bench.OpenBenchmark2();
    uint64_t v = 3;
    bench.SetByBlockHash(Hash('b'), &v, 3);
    // A directory with the temporary file's name makes opening it fail, even for a user whom file
    // permissions do not stop.
    std::filesystem::create_directory("benchmark2.json.tmp");
    {
        CoutCapture out;
        bench.PrintBenchmarkSummary_DoHandleTx(true);
        EXPECT_EQ(out.Text(), std::string(ZORbenchmark::kOpenFileFailed) + "\n");
    }
    EXPECT_EQ(ReadFile("benchmark2.json"), "[]");
    // Records are dropped only after a successful write, so the next call can try again with the
    // same data.
    EXPECT_EQ(bench.GetRecordCounts().blockVerifyDetail, 1u);

    std::filesystem::remove("benchmark2.json.tmp");
    bench.PrintBenchmarkSummary_DoHandleTx(true);
    EXPECT_EQ(ReadJson("benchmark2.json").size(), 1u);
    EXPECT_EQ(bench.GetRecordCounts().blockVerifyDetail, 0u);

    // Valid JSON, but an object has no place to append a block, so it is reported as a parse
    // failure. The record is kept here too.
    WriteFile("benchmark2.json", "{\"a\":1}");
    bench.SetByBlockHash(Hash('b'), &v, 3);
    CoutCapture out;
    bench.PrintBenchmarkSummary_DoHandleTx(true);
    EXPECT_EQ(out.Text(), std::string(ZORbenchmark::kParseFailed) + "\n");
    EXPECT_EQ(bench.GetRecordCounts().blockVerifyDetail, 1u);
}

TEST(ZORbenchmark, ClearEmptiesModeOneOnlyAndReopensIt)
{
    TempCwd cwd;
    ZORbenchmark bench;
    bench.OpenBenchmark();
    // Both modes are open, so the test can tell what Clear empties from what it must leave alone.
    bench.OpenBenchmark2();
    uint64_t v = 1;
    bench.SetTransactionInitiateBatchSize(2);
    bench.AddTransactionInitiateMap(1, 2);
    bench.AddBlockPoolSaveMapStart(Hash('b'));
    bench.IncreaseTransactionInitiateAmount();
    bench.SetByTxHash(Hash('a'), &v, 1);
    {
        CoutCapture out;
        bench.Clear();
        EXPECT_EQ(out.Text(), "please wait\nclear finish\n");
    }
    auto counts = bench.GetRecordCounts();
    EXPECT_EQ(counts.openBatch + counts.blockPoolSaves, 0u);
    EXPECT_EQ(bench.GetTransactionInitiateAmount(), 0u);
    // This record belongs to mode two and survives.
    EXPECT_EQ(counts.txVerify, 1u);
    // Recording goes on without another call to OpenBenchmark.
    EXPECT_TRUE(bench.IsOpen());
    // The batch size survived: two entries close a batch.
    bench.AddTransactionInitiateMap(1, 2);
    bench.AddTransactionInitiateMap(1, 2);
    EXPECT_EQ(bench.GetRecordCounts().batchRates, 1u);
}

// A block holds transactions other nodes started: the mean start is over the starts
// this node recorded, so a block built 2 s after them shows 2 s, not decades.
TEST(ZORbenchmark, ModeTwoMeansAreOverTheRecordedStartsOnly)
{
    TempCwd cwd;
    ZORbenchmark bench;
    bench.OpenBenchmark2();
    const uint64_t epoch = 1797533000ULL * 1000000ULL;
    uint64_t first = epoch;
    uint64_t second = epoch + 1000000;
    uint64_t blockTime = epoch + 3000000;
    uint64_t pending = epoch + 2500000;
    uint64_t send = epoch + 3500000;
    uint64_t build = 20000;
    uint64_t zero = 0;
    uint64_t count = 5;  // three of the five were started elsewhere
    uint64_t height = 12;
    bench.SetByTxHash(Hash('a'), &first, 1);
    bench.SetByTxHash(Hash('d'), &second, 1);
    for (char tx : {'a', 'd', 'e', 'f', '9'})
    {
        bench.SetTxHashByBlockHash(Hash('b'), Hash(tx));
    }
    // The call names no block and comes before the block's kind 1 record, yet the time must appear
    // in that block's report.
    bench.SetBlockPendingTime(pending);
    bench.SetByBlockHash(Hash('b'), &blockTime, 1, &zero, &count, &height);
    bench.SetByBlockHash(Hash('b'), &build, 6, &zero);
    bench.SetByBlockHash(Hash('b'), &build, 7, &send);
    bench.PrintBenchmarkSummary_DoHandleTx(true);

    const auto array = ReadJson("benchmark2.json");
    ASSERT_EQ(array.size(), 1u);
    const auto& block = array[0];
    EXPECT_EQ(block["BlockTxNumber"], 5);
    // Mean of the two recorded starts: epoch + 0.5 s.
    struct Case
    {
        const char* key;
        double seconds;
    };
    // With the mean start at 0.5 s after epoch, the block time gives 3.0 - 0.5 = 2.5, the pending
    // time 2.5 - 0.5 = 2.0 and the send time 3.5 - 0.5 = 3.0. BuildBlockSuccessTime is 3.0 - 0 =
    // 3.0, counted from the earliest recorded start.
    for (const auto& c : {Case{"BuildBlockSuccessAverageTime", 2.5}, Case{"BlockPendingTime", 2.0},
                          Case{"totalTime", 3.0}, Case{"BuildBlockSuccessTime", 3.0}})
    {
        // A null would make get throw, so the type is checked first and the failing key is named.
        ASSERT_TRUE(block[c.key].is_number()) << c.key;
        EXPECT_NEAR(block[c.key].get<double>(), c.seconds, 1e-6) << c.key;
    }
}
