#ifndef ZOR_CA_CONSOLE_TEST_TOOLS_H
#define ZOR_CA_CONSOLE_TEST_TOOLS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "db/db_api.h"
#include "utils/account_manager.h"

// The account, address, query and export tools of the advanced console's test menu.
// They run on the console thread (the benchmark writer's own thread aside), prompt on
// the output stream and read words from the input stream; the no-argument forms use
// std::cin and std::cout and the node's own services. Addresses are shown with "0x"
// in front and read with an optional "0x". A mnemonic or key is never logged.

// What the tools reach; Default() is the node's own services. A test replaces them.
struct TestToolServices
{
    // A copy of the default account (AccountManager::GetDefaultAccount): 0 or -1.
    std::function<int(Account&)> defaultAccount;
    // The phrase of a held account (AccountManager::GetMnemonic): the word count or < 0.
    std::function<int(const std::string& addr, std::string& phrase)> mnemonic;
    // AccountManager::ImportMnemonic.
    std::function<int(const std::string& phrase)> importMnemonic;
    // The newest block listing of the store (PrintBlocks of 100 heights, no previous hashes).
    std::function<std::string()> newestBlocks;
    // DBReader::GetUtxoHashsByAddress, GetTransactionByHash, GetStakeAddress,
    // GetBlockTop and GetBlockHashesByBlockHeight, each on a fresh reader.
    std::function<DBStatus(const std::string& addr, std::vector<std::string>& hashes)> utxoHashes;
    std::function<DBStatus(const std::string& hash, std::string& raw)> transaction;
    std::function<DBStatus(std::vector<std::string>& addrs)> stakeAddresses;
    std::function<DBStatus(uint64_t& top)> top;
    std::function<DBStatus(uint64_t start, uint64_t end, std::vector<std::string>& hashes)> blockHashes;
    // The node stake of an address (SearchStake with StakeType::Net).
    std::function<int(const std::string& addr, uint64_t& amount)> nodeStake;
    // A new random account (Account(true)).
    std::function<Account()> newAccount;
    // AccountManager::AddAccount and SavePrivateKeyToFile.
    std::function<bool(Account&)> addAccount;
    std::function<int(const std::string& addr)> saveKey;

    static TestToolServices Default();
};

// Shows the default account's mnemonic and public key, asks the operator to type the
// phrase back on one line, reports every differing position ("not equal!", a position
// past the shorter text counting) and "mnemonic error !!! " on a mismatch, then
// imports the phrase shown (never the typed one). The phrase goes to `out` only.
void GenMnemonic(std::istream& in, std::ostream& out, const TestToolServices& services);
void GenMnemonic();

// The newest 100 heights of the chain, short hashes.
void PrintDatabaseBlock(std::ostream& out, const TestToolServices& services);
void PrintDatabaseBlock();

// A report has this many lines of UTXOs at most on the console; a longer one goes to
// a file.
inline constexpr size_t kMaxUtxosOnConsole = 9;
inline constexpr size_t kMaxStakersOnConsole = 10;
inline constexpr const char* kAllPledgeFile = "all_pledge.txt";

// The file of a long UTXO report of `addr` (no "0x").
std::string UtxoReportFile(const std::string& addr);

// Asks an address and reports its UTXOs with the value each pays to it: on `out` for
// up to kMaxUtxosOnConsole of them, else in UtxoReportFile (nothing shown; "Open file
// failed!" logged when it cannot be opened). Failed reads count as no UTXO or 0. An
// address that is not letters and digits only is refused ("Input addr error!"), so the
// file stays in the working directory.
void GetBalanceByUtxo(std::istream& in, std::ostream& out, const TestToolServices& services);
void GetBalanceByUtxo();

// The default address and its EVM form, which agree for a sound account.
void TestAddressMapping(std::ostream& out, const TestToolServices& services);
void TestAddressMapping();

// The node stake of every staking address: on `out` for up to kMaxStakersOnConsole,
// else announced and written to kAllPledgeFile ("Open file failed!" on `out` when it
// cannot be opened). A failed read shows 0.
void GetAllPledgeAddr(std::ostream& out, const TestToolServices& services);
void GetAllPledgeAddr();

// The notice for a transaction whose data is not JSON text (a transfer's is empty).
inline constexpr const char* kTxDataNotJson = "The transaction data is not JSON text.";

// Asks a transaction hash and prints its data field as JSON indented by 4 spaces.
// Failed read or parse are logged ("GetTransactionByHash failed!", "Transaction Parse
// failed!"); data that is not JSON text (or nests deeper than kMaxJsonDepth) prints
// kTxDataNotJson.
void PrintTxData(std::istream& in, std::ostream& out, const TestToolServices& services);
void PrintTxData();

// The benchmark writer: one pass writes both benchmark summaries to their files.
struct BenchmarkWriterServices
{
    // One pass (ZORbenchmark::PrintBenchmarkSummary(true), then
    // PrintBenchmarkSummary_DoHandleTx(true), on the collector of the moment).
    std::function<void()> write;

    static BenchmarkWriterServices Default();
};

// The longest interval the writer takes, in seconds (a day).
inline constexpr int64_t kMaxBenchmarkWriteIntervalSeconds = 86400;

// Starts or stops the writer. Running: stops it ("benchmark automic write has
// stoped"); its thread ends at once, not after its sleep. Stopped: asks an interval
// N in seconds; N of 0 or less (or no number) prints "time interval less or equal to
// 0", more than kMaxBenchmarkWriteIntervalSeconds is refused; else a detached thread
// runs one pass every N seconds, the first at once, until it is stopped. Console
// thread only.
void PrintBenchmarkToFile(std::istream& in, std::ostream& out, const BenchmarkWriterServices& services);
void PrintBenchmarkToFile();
// Whether the writer runs (the process-wide flag). Any thread.
bool BenchmarkWriterRunning();
// Waits until no writer thread is alive any more, at most `timeout`; true when none
// is. Any thread.
bool WaitBenchmarkWriterThreadsEnded(std::chrono::milliseconds timeout);

// The random-address generator stops after this many new accounts (it has no other
// way out but a duplicate or an invalid address, and every account it makes stays).
inline constexpr size_t kMaxNewTestAddresses = 10000;

// Makes random accounts, adds them to the account manager, saves the key file of each
// whose address begins with "666" and prints each address, until a duplicate
// ("errrrrrrrre addr:{}"), an invalid address ("Input addr error!") or
// kMaxNewTestAddresses accounts.
void testaddr3(std::ostream& out, const TestToolServices& services);
void testNewAddr();
// One random account, added and saved, its address printed.
void testaddr1(std::ostream& out, const TestToolServices& services);
void testaddr1();
// Reads addresses until one is invalid ("Input addr error!"); the end of input is one.
void testaddr2(std::istream& in, std::ostream& out);
void testaddr2();
// Does nothing.
void getContractAddr();

// The first checkpoint height and the step between checkpoints; the last one.
inline constexpr uint64_t kCheckpointStep = 100000;
inline constexpr uint64_t kLastCheckpointHeight = 800000;
inline constexpr size_t kCheckpointHashPrefix = 8;

// One line "{h, {hash8, hash8, }}," per checkpoint height from kCheckpointStep to
// kLastCheckpointHeight, when the chain has reached the last one; a failed read of
// the top or of any checkpoint prints its error and no checkpoint line.
void Get100000BlockHash(std::ostream& out, const TestToolServices& services);
void Get100000BlockHash();

// Results of GetDataBaseInitVersion.
inline constexpr int kInitVersionNoWriter = -6;
inline constexpr int kInitVersionUnreadable = -7;
inline constexpr int kInitVersionMismatch = -8;

// Checks the store's version text against kNodeVersion, storing it inside the
// writer's transaction when none is stored (the caller commits). 0 it matches;
// kInitVersionNoWriter null writer; kInitVersionUnreadable it cannot be read after
// that; kInitVersionMismatch another version is stored (two lines on `out`).
int GetDataBaseInitVersion(DBReadWriter* writer, std::ostream& out);
int GetDataBaseInitVersion(DBReadWriter* writer);

#endif
