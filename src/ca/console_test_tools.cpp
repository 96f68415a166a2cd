/*
 * Carries out the console's test commands by passing typed words to a table of callbacks and
 * writing the answers to a stream. The overloads without stream arguments supply std::cin,
 * std::cout and the Default() tables, so the same logic runs against replaced services. Reports
 * are built by shared writers that take either the console or a file as their target. The
 * benchmark writer alone keeps state between calls: a process-wide WriterState, changed by the
 * start/stop command and by its detached thread. The database version check stands apart and works
 * only through the writer object its caller passes in.
 */
#include "ca/console_test_tools.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "ca/console_block_listing.h"
#include "ca/console_input.h"
#include "ca/evm/evm_utils.h"
#include "ca/tx_verify_node.h"
#include "common/global.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/hex_code.h"
#include "utils/json_depth.h"
#include "utils/magic_singleton.h"
#include "utils/zor_benchmark.h"

namespace
{
constexpr int kNewestBlocksShown = 100;
constexpr int kJsonIndent = 4;
const std::string kHexPrefix = "0x";
const std::string kSavedAddressPrefix = "666";

bool IsLetterOrDigit(char c)
{
    // Explicit ASCII ranges keep the answer independent of the locale and simply refuse a negative
    // char, for which std::isalnum without a cast is undefined.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An address read from the console that may name a file of the working directory.
bool IsPlainAddressText(const std::string& addr)
{
    // all_of is true for an empty range, so emptiness needs its own test. Dots and slashes fail
    // the letter test, so text such as "../x" is refused before it can become part of a file name.
    return !addr.empty() && std::all_of(addr.begin(), addr.end(), IsLetterOrDigit);
}

std::string ReadAddress(std::istream& in)
{
    // End of input becomes empty text instead of an error, so callers handle it with the same
    // check that refuses a bad address.
    return StripConsoleHexPrefix(ReadConsoleWord(in).value_or(""));
}

// The units that `tx` pays to `addr`; an unreadable transaction pays nothing.
uint64_t PaidTo(const TestToolServices& services, const std::string& hash, const std::string& addr)
{
    std::string raw;
    CTransaction tx;
    // The parse is tried only after a successful read, because raw holds nothing meaningful
    // otherwise.
    if (services.transaction(hash, raw) != DBStatus::DB_SUCCESS || !tx.ParseFromString(raw))
    {
        return 0;
    }
    uint64_t sum = 0;
    for (const auto& vout : tx.utxo().vout())
    {
        // Values are signed in the transaction. Without the test for > 0, a value of -1 would turn
        // into 2^64 - 1 in the cast below. Outputs of 5, -1 and 7 to addr give 12.
        if (vout.addr() == addr && vout.value() > 0)
        {
            sum += static_cast<uint64_t>(vout.value());
        }
    }
    return sum;
}

// Prints one line per entry of hashes, not per output: a transaction with outputs of 3 and 4 to
// addr is one line showing 7 and adds one to the total count. An unreadable transaction still gets
// its line, with 0.
void WriteUtxoReport(std::ostream& to, const TestToolServices& services, const std::string& addr,
                     const std::vector<std::string>& hashes)
{
    to << "account:" << kHexPrefix << addr << " utxo list " << std::endl;
    uint64_t gross = 0;
    for (const auto& hash : hashes)
    {
        const uint64_t paid = PaidTo(services, hash, addr);
        to << hash << " : " << paid << std::endl;
        gross += paid;
    }
    to << "address: " << kHexPrefix << addr << " UTXO total: " << hashes.size() << " UTXO gross value:" << gross
       << std::endl;
}

void WritePledgeReport(std::ostream& to, const TestToolServices& services, const std::vector<std::string>& addrs)
{
    to << std::endl << "---- Pledged address start ----" << std::endl;
    for (const auto& addr : addrs)
    {
        // Declared inside the loop so that each address starts from 0; a variable kept across
        // turns could show the previous address's stake after a failed lookup.
        uint64_t amount = 0;
        // A failed read shows the amount it left, 0.
        services.nodeStake(addr, amount);
        to << kHexPrefix << addr << " : " << amount << std::endl;
    }
    to << "---- Number of pledged addresses:" << addrs.size() << " ----" << std::endl << std::endl;
    to << "---- Pledged address end  ----" << std::endl << std::endl;
}

// The writer's state lives on the heap for the whole process: a detached writer
// thread may still be finishing while the process ends.
struct WriterRun
{
    // Guards stop. Each run belongs to a single thread, so stopping an old writer cannot touch one
    // started afterwards, even while the old thread is still finishing its pass.
    std::mutex mutex;
    std::condition_variable wake;
    // Goes from false to true once and is not reset; a restart makes a new WriterRun instead.
    bool stop = false;
};

// Separates the operator's switch from the threads' real lifetime. Right after a stop, running is
// already false while live can still be 1, because the old thread may be in the middle of a pass.
struct WriterState
{
    // Atomic because BenchmarkWriterRunning reads it from other threads without taking the mutex.
    std::atomic<bool> running{false};
    std::mutex mutex;  // guards run and live
    std::condition_variable ended;
    // The run that the next stop will signal; null when no writer is registered.
    std::shared_ptr<WriterRun> run;
    // Threads registered and not yet finished. It can exceed 1 when a writer is restarted while
    // the stopped one is still writing.
    size_t live = 0;
};

WriterState& Writer()
{
    static WriterState* const state = new WriterState;
    return *state;
}

// Alternates a pass with a wait until its run is stopped, then signs itself off in WriterState.
// The arguments are held by value because the console command that started the thread returns at
// once. The interval counts from the end of a pass: with 60 seconds and a pass taking 5, passes
// begin 65 seconds apart.
void RunWriter(std::shared_ptr<WriterRun> run, std::function<void()> write, std::chrono::seconds interval)
{
    for (;;)
    {
        {
            // The lock covers only this check and is released before the pass, so StopWriter does
            // not have to wait for file output to finish.
            std::lock_guard<std::mutex> lock(run->mutex);
            if (run->stop)
            {
                break;
            }
        }
        // An exception leaving a thread's function ends the whole process through std::terminate.
        // Here a failed pass is logged and the next one is tried after the usual wait.
        try
        {
            write();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("benchmark automatic write failed: {}", e.what());
        }
        // Woken at once when stopped, so a stop never waits for the interval.
        std::unique_lock<std::mutex> lock(run->mutex);
        // The predicate is checked under the lock before sleeping, so a stop set during the pass
        // is not missed, and a spurious wake-up does not start a pass early. The result is true
        // when stopped and false when the interval ran out.
        if (run->wake.wait_for(lock, interval, [&run] { return run->stop; }))
        {
            break;
        }
    }
    WriterState& state = Writer();
    {
        // Decremented under the mutex that the waiting function tests live with; otherwise the
        // change could fall between its test and its sleep, and the notification would be lost.
        std::lock_guard<std::mutex> lock(state.mutex);
        --state.live;
    }
    state.ended.notify_all();
}

// Asks the current writer to end without waiting for it. The state mutex is released before the
// run's mutex is taken, so the two are not held together here and no lock order arises between
// them.
void StopWriter()
{
    WriterState& state = Writer();
    std::shared_ptr<WriterRun> run;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Moving leaves state.run null, so a repeated call finds nothing to stop. The thread owns
        // its own reference, which keeps the WriterRun alive until it has seen the flag.
        run = std::move(state.run);
    }
    if (run)
    {
        {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->stop = true;
        }
        run->wake.notify_all();
    }
}
}  // namespace

// Singletons are looked up inside the callbacks at call time, so the table stores no pointer to
// them. The database callbacks each build their own DBReader, so no reader is shared between
// calls.
TestToolServices TestToolServices::Default()
{
    TestToolServices s;
    s.defaultAccount = [](Account& account) {
        return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account);
    };
    s.mnemonic = [](const std::string& addr, std::string& phrase) {
        return MagicSingleton<AccountManager>::GetInstance()->GetMnemonic(addr, phrase);
    };
    s.importMnemonic = [](const std::string& phrase) {
        return MagicSingleton<AccountManager>::GetInstance()->ImportMnemonic(phrase);
    };
    s.newestBlocks = [] { return PrintBlocks(kNewestBlocksShown, false); };
    s.utxoHashes = [](const std::string& addr, std::vector<std::string>& hashes) {
        DBReader reader;
        return reader.GetUtxoHashsByAddress(addr, hashes);
    };
    s.transaction = [](const std::string& hash, std::string& raw) {
        DBReader reader;
        return reader.GetTransactionByHash(hash, raw);
    };
    s.stakeAddresses = [](std::vector<std::string>& addrs) {
        DBReader reader;
        return reader.GetStakeAddress(addrs);
    };
    s.top = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top);
    };
    s.blockHashes = [](uint64_t start, uint64_t end, std::vector<std::string>& hashes) {
        DBReader reader;
        return reader.GetBlockHashesByBlockHeight(start, end, hashes);
    };
    s.nodeStake = [](const std::string& addr, uint64_t& amount) {
        return SearchStake(addr, amount, global::ca::StakeType::Net);
    };
    s.newAccount = [] { return Account(true); };
    s.addAccount = [](Account& account) { return MagicSingleton<AccountManager>::GetInstance()->AddAccount(account); };
    s.saveKey = [](const std::string& addr) {
        return MagicSingleton<AccountManager>::GetInstance()->SavePrivateKeyToFile(addr);
    };
    return s;
}

void GenMnemonic(std::istream& in, std::ostream& out, const TestToolServices& services)
{
    Account account;
    if (services.defaultAccount(account) != 0)
    {
        ERRORLOG("GetDefaultAccount failed!");
        out << "get default account error" << std::endl;
        return;
    }
    std::string shown;
    // Success is a positive word count, so 0 is treated as a failure along with the negative
    // codes.
    if (services.mnemonic(account.GetAddr(), shown) <= 0)
    {
        ERRORLOG("GetMnemonic failed for {}", account.GetAddr());
        out << "get mnemonic error" << std::endl;
        return;
    }
    // The phrase is the key: the console only, never the log.
    out << "mnemonic : " << shown << std::endl;
    out << "pubStr : " << Str2Hex(account.GetPubStr()) << std::endl;

    out << "input mnemonic:" << std::endl;
    bool tooLong = false;
    const std::string typed = ReadConsoleLine(in, tooLong).value_or("");
    const size_t longer = std::max(shown.size(), typed.size());
    // Runs to the longer length so that missing and surplus characters are reported too. For "ab
    // cd" shown and "ab ce x" typed, positions 4, 5 and 6 differ and three lines appear. The
    // bounds tests come first in the condition, so neither string is indexed past its end.
    for (size_t i = 0; i < longer; ++i)
    {
        if (i >= shown.size() || i >= typed.size() || shown[i] != typed[i])
        {
            out << "not equal!" << std::endl;
        }
    }
    if (typed != shown)
    {
        out << "mnemonic error !!! " << std::endl;
    }
    out << "final mnemonic : " << typed << std::endl;

    // Reached after a mismatch as well, since the comparison only reports. A failed import shows
    // up in the log but not on the console.
    const int ret = services.importMnemonic(shown);
    if (ret != 0)
    {
        ERRORLOG("ImportMnemonic failed: {}", ret);
    }
}

void GenMnemonic()
{
    GenMnemonic(std::cin, std::cout, TestToolServices::Default());
}

void PrintDatabaseBlock(std::ostream& out, const TestToolServices& services)
{
    out << services.newestBlocks() << std::endl;
}

void PrintDatabaseBlock()
{
    PrintDatabaseBlock(std::cout, TestToolServices::Default());
}

std::string UtxoReportFile(const std::string& addr)
{
    // Puts addr into the name unchanged, so the caller must have checked it with
    // IsPlainAddressText first.
    return "utxo_" + addr + ".txt";
}

void GetBalanceByUtxo(std::istream& in, std::ostream& out, const TestToolServices& services)
{
    out << "Inquiry address:" << std::flush;
    const std::string addr = ReadAddress(in);
    if (!IsPlainAddressText(addr))
    {
        ERRORLOG("Input addr error!");
        out << "Input addr error!" << std::endl;
        return;
    }
    std::vector<std::string> hashes;
    if (services.utxoHashes(addr, hashes) != DBStatus::DB_SUCCESS)
    {
        // Drops whatever a failed read may have left, so the report shows an empty list and a
        // total of 0 instead of partial data.
        hashes.clear();
    }
    // Nine hashes still go to the console; the tenth moves the whole report to the file.
    if (hashes.size() <= kMaxUtxosOnConsole)
    {
        WriteUtxoReport(out, services, addr, hashes);
        return;
    }
    // Truncation replaces an earlier report for the same address instead of appending to it.
    std::ofstream file(UtxoReportFile(addr), std::ios::out | std::ios::trunc);
    if (!file.is_open())
    {
        ERRORLOG("Open file failed!");
        return;
    }
    WriteUtxoReport(file, services, addr, hashes);
}

void GetBalanceByUtxo()
{
    GetBalanceByUtxo(std::cin, std::cout, TestToolServices::Default());
}

void TestAddressMapping(std::ostream& out, const TestToolServices& services)
{
    Account account;
    if (services.defaultAccount(account) != 0)
    {
        ERRORLOG("GetDefaultAccount failed!");
        out << "get default account error" << std::endl;
        return;
    }
    out << "strFromAddr:" << kHexPrefix << account.GetAddr() << std::endl;
    out << "EvmAddress:" << evm_utils::GetEvmAddr(account.GetPubStr()) << std::endl;
}

void TestAddressMapping()
{
    TestAddressMapping(std::cout, TestToolServices::Default());
}

void GetAllPledgeAddr(std::ostream& out, const TestToolServices& services)
{
    std::vector<std::string> addrs;
    if (services.stakeAddresses(addrs) != DBStatus::DB_SUCCESS)
    {
        // A failed read is thus reported on the console as zero pledged addresses, since an empty
        // list is below the limit for a file.
        addrs.clear();
    }
    if (addrs.size() <= kMaxStakersOnConsole)
    {
        WritePledgeReport(out, services, addrs);
        return;
    }
    out << "output to a file" << kAllPledgeFile << std::endl;
    std::ofstream file(kAllPledgeFile, std::ios::out | std::ios::trunc);
    if (!file.is_open())
    {
        out << "Open file failed!" << std::endl;
        return;
    }
    WritePledgeReport(file, services, addrs);
}

void GetAllPledgeAddr()
{
    GetAllPledgeAddr(std::cout, TestToolServices::Default());
}

void PrintTxData(std::istream& in, std::ostream& out, const TestToolServices& services)
{
    out << "TX hash: " << std::flush;
    const std::string hash = ReadConsoleWord(in).value_or("");
    std::string raw;
    if (services.transaction(hash, raw) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetTransactionByHash failed!");
        return;
    }
    CTransaction tx;
    if (!tx.ParseFromString(raw))
    {
        ERRORLOG("Transaction Parse failed!");
        return;
    }
    // The data came from a peer once: judged for depth before the parser recurses.
    nlohmann::json data = nlohmann::json::value_t::discarded;
    // When the text nests too deeply, data stays discarded and takes the same exit as text that
    // does not parse.
    if (JsonDepthWithin(tx.data()))
    {
        // The false argument turns off exceptions, so a syntax error yields a discarded value.
        // Empty data ends up there too, as it is not a JSON document.
        data = nlohmann::json::parse(tx.data(), nullptr, false);
    }
    if (data.is_discarded())
    {
        out << kTxDataNotJson << std::endl;
        return;
    }
    // The replace handler substitutes invalid UTF-8, where the default strict handler would throw.
    // The false argument leaves non-ASCII characters unescaped.
    out << data.dump(kJsonIndent, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

void PrintTxData()
{
    PrintTxData(std::cin, std::cout, TestToolServices::Default());
}

BenchmarkWriterServices BenchmarkWriterServices::Default()
{
    BenchmarkWriterServices s;
    s.write = [] {
        // Held for this pass only: the pass never meets a destroyed collector, and a
        // collector replaced meanwhile is written from the next pass on.
        const auto bench = MagicSingleton<ZORbenchmark>::GetInstance();
        bench->PrintBenchmarkSummary(true);
        bench->PrintBenchmarkSummary_DoHandleTx(true);
    };
    return s;
}

void PrintBenchmarkToFile(std::istream& in, std::ostream& out, const BenchmarkWriterServices& services)
{
    WriterState& state = Writer();
    // Reads and clears the switch in one step: true means a writer was on and this call is a stop.
    // When it was already false, storing false again changes nothing and the call goes on as a
    // start.
    if (state.running.exchange(false))
    {
        StopWriter();
        out << "benchmark automic write has stoped" << std::endl;
        return;
    }
    out << "enter write time interval (unit second) :" << std::flush;
    const auto interval = ParseConsoleInteger(ReadConsoleWord(in).value_or(""));
    // Text that is no number and a number below 1 share this answer; the test for a missing value
    // must come first because the second operand dereferences it.
    if (!interval || *interval <= 0)
    {
        out << "time interval less or equal to 0" << std::endl;
        return;
    }
    if (*interval > kMaxBenchmarkWriteIntervalSeconds)
    {
        out << "time interval more than " << kMaxBenchmarkWriteIntervalSeconds << std::endl;
        return;
    }
    auto run = std::make_shared<WriterRun>();
    {
        // Registered before the thread exists. If the thread counted itself in, a waiter could see
        // 0 during the start; if it finished before being counted, live would wrap below 0.
        std::lock_guard<std::mutex> lock(state.mutex);
        state.run = run;
        ++state.live;
    }
    try
    {
        // std::thread copies its arguments, so run and the callback outlive this function's
        // locals.
        std::thread(RunWriter, run, services.write, std::chrono::seconds(*interval)).detach();
    }
    catch (const std::system_error& e)
    {
        {
            // Takes the registration back when no thread could be created; a leftover count would
            // keep WaitBenchmarkWriterThreadsEnded from ever returning true.
            std::lock_guard<std::mutex> lock(state.mutex);
            state.run.reset();
            --state.live;
        }
        ERRORLOG("benchmark automatic write not started: {}", e.what());
        out << "benchmark automatic write not started" << std::endl;
        return;
    }
    // Set only once the thread has started, so after a failed start the next call asks for an
    // interval again instead of reporting a stop.
    state.running = true;
}

void PrintBenchmarkToFile()
{
    PrintBenchmarkToFile(std::cin, std::cout, BenchmarkWriterServices::Default());
}

bool BenchmarkWriterRunning()
{
    return Writer().running.load();
}

bool WaitBenchmarkWriterThreadsEnded(std::chrono::milliseconds timeout)
{
    WriterState& state = Writer();
    std::unique_lock<std::mutex> lock(state.mutex);
    // Waiting releases the mutex, which lets RunWriter lower the count. This requests no stop
    // itself: with a writer still switched on it normally uses up the timeout and returns false.
    return state.ended.wait_for(lock, timeout, [&state] { return state.live == 0; });
}

void testaddr3(std::ostream& out, const TestToolServices& services)
{
    std::set<std::string> made;
    // A duplicate leaves the function, so each completed turn adds exactly one entry and the set's
    // size doubles as the loop counter.
    while (made.size() < kMaxNewTestAddresses)
    {
        Account account = services.newAccount();
        // Done before the checks, so an account that then proves duplicate or invalid has already
        // been passed to the account manager.
        services.addAccount(account);
        const std::string addr = account.GetAddr();
        if (!made.insert(addr).second)
        {
            out << "errrrrrrrre addr:{}" << kHexPrefix << addr << std::endl;
            return;
        }
        // Starting at position 0, compare does not throw for an address shorter than the prefix;
        // it just reports a difference.
        if (addr.compare(0, kSavedAddressPrefix.size(), kSavedAddressPrefix) == 0)
        {
            services.saveKey(addr);
        }
        out << "addr:" << kHexPrefix << addr << std::endl;
        if (!isValidAddress(addr))
        {
            out << "Input addr error!" << std::endl;
            return;
        }
    }
    out << "test addr stopped after " << made.size() << " addresses" << std::endl;
}

void testNewAddr()
{
    testaddr3(std::cout, TestToolServices::Default());
}

void testaddr1(std::ostream& out, const TestToolServices& services)
{
    Account account = services.newAccount();
    // Added before saving because saveKey receives only the address, not the account itself.
    services.addAccount(account);
    const std::string addr = account.GetAddr();
    services.saveKey(addr);
    out << "addr:" << kHexPrefix << addr << std::endl;
    if (!isValidAddress(addr))
    {
        out << "Input addr error!" << std::endl;
    }
}

void testaddr1()
{
    testaddr1(std::cout, TestToolServices::Default());
}

void testaddr2(std::istream& in, std::ostream& out)
{
    for (;;)
    {
        out << "isValidAddress: " << std::endl;
        if (!isValidAddress(ReadAddress(in)))
        {
            out << "Input addr error!" << std::endl;
            return;
        }
    }
}

void testaddr2()
{
    testaddr2(std::cin, std::cout);
}

void getContractAddr() {}

void Get100000BlockHash(std::ostream& out, const TestToolServices& services)
{
    uint64_t top = 0;
    if (services.top(top) != DBStatus::DB_SUCCESS)
    {
        out << "GetBlockTop Error !" << std::endl;
        return;
    }
    // Checked up front so that the loop below asks only for heights the chain has reached.
    if (top < kLastCheckpointHeight)
    {
        out << "The current block height is less than " << kLastCheckpointHeight << std::endl;
        return;
    }
    std::map<uint64_t, std::vector<std::string>> checkpoints;
    // Visits 100000, 200000 and so on up to 800000, eight heights in all. Results are gathered
    // first and printed afterwards, so a failure at a late height leaves no partial table on the
    // output.
    for (uint64_t height = kCheckpointStep; height <= kLastCheckpointHeight; height += kCheckpointStep)
    {
        std::vector<std::string> hashes;
        if (services.blockHashes(height, height, hashes) != DBStatus::DB_SUCCESS)
        {
            out << "GetBlockHashesByBlockHeight Error !" << std::endl;
            return;
        }
        // Indexing creates the entry even when the hash list is empty, so such a height still
        // prints as "{100000, {}},".
        auto& cut = checkpoints[height];
        for (const auto& hash : hashes)
        {
            // substr keeps a hash shorter than the prefix length whole instead of failing.
            cut.push_back(hash.substr(0, kCheckpointHashPrefix));
        }
    }
    for (const auto& [height, hashes] : checkpoints)
    {
        out << "{" << height << ", {";
        for (const auto& hash : hashes)
        {
            out << hash << ", ";
        }
        out << "}}," << std::endl;
    }
}

void Get100000BlockHash()
{
    Get100000BlockHash(std::cout, TestToolServices::Default());
}

int GetDataBaseInitVersion(DBReadWriter* writer, std::ostream& out)
{
    if (writer == nullptr)
    {
        ERRORLOG("DBReadWriter pointer is null!");
        return kInitVersionNoWriter;
    }
    std::string version;
    // Only a missing version is filled in. Any other read error skips the store and is caught by
    // the second read below, so an unreadable version is not overwritten.
    if (writer->GetInitVer(version) == DBStatus::DB_NOT_FOUND)
    {
        // A fresh store takes this build's version; the caller commits it.
        if (writer->SetInitVer(kNodeVersion) != DBStatus::DB_SUCCESS)
        {
            ERRORLOG("SetInitVer failed!");
        }
    }
    // Read again so that the comparison uses what the store now returns, not what was meant to be
    // written. A failed SetInitVer is only logged above and is judged here by its effect.
    const DBStatus status = writer->GetInitVer(version);
    if (status != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetInitVer Error {} !", static_cast<int>(status));
        return kInitVersionUnreadable;
    }
    // Plain inequality: an older and a newer stored version are refused alike, and nothing is
    // migrated.
    if (version != kNodeVersion)
    {
        out << "Database version now is:" << version << std::endl;
        out << "Please replace the database with the latest " << std::endl;
        ERRORLOG("The current version data is inconsistent with the new version !");
        return kInitVersionMismatch;
    }
    return 0;
}

int GetDataBaseInitVersion(DBReadWriter* writer)
{
    return GetDataBaseInitVersion(writer, std::cout);
}
