// The test console tools over scripted services: where a report goes (console or
// file) at its bounds, the checkpoint listing's reads, the mnemonic check, the
// benchmark writer's start and stop, the transaction data, the random-address
// generator's ends and the store's version check.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../utils/log_capture.h"
#include "../utils/temp_cwd.h"
#include "ca/console_test_tools.h"
#include "common/global.h"
#include "ledger_fixture.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/hex_code.h"

namespace
{
// Matches may overlap, because each search resumes one character past the last hit: "aa" is found
// twice in "aaa". When nothing is found the first search already gives npos and the result is 0.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++n;
    }
    return n;
}

// Builds the raw bytes that the scripted store hands out for a hash: one output per pair, in the
// given order, plus the data string. Inputs, signatures and a hash are left unset, so the result
// suits readers of outputs and data, not a validity check.
std::string TxPaying(const std::vector<std::pair<std::string, int64_t>>& outputs, const std::string& data = "")
{
    CTransaction tx;
    for (const auto& [addr, value] : outputs)
    {
        auto* vout = tx.mutable_utxo()->add_vout();
        vout->set_addr(addr);
        vout->set_value(value);
    }
    tx.set_data(data);
    return tx.SerializeAsString();
}

// A store of transactions and lists that the tools read, recording what they ask.
struct Scripted
{
    std::map<std::string, std::string> txs;
    std::vector<std::string> utxos;
    std::vector<std::string> askedUtxosOf;
    std::vector<std::string> stakers;
    // A staker listed in stakers but absent here is one whose amount cannot be read; nodeStake
    // then answers -1.
    std::map<std::string, uint64_t> stakes;
    DBStatus topStatus = DBStatus::DB_SUCCESS;
    uint64_t top = 0;
    std::map<uint64_t, std::vector<std::string>> atHeight;
    // The height whose hash read answers DB_ERROR. The default 0 means no failure for the
    // checkpoint test, whose first height is 100000.
    uint64_t failAt = 0;
    // A height is recorded before the failure check, so a failing read counts too: with failAt
    // 500000 and steps of 100000 the list ends with five entries.
    std::vector<uint64_t> heightsRead;

    // The callbacks capture this object by pointer, so it has to outlive the returned services and
    // must not be moved while they are in use. Services that are not set here keep whatever
    // TestToolServices gives them by default.
    TestToolServices Services()
    {
        TestToolServices s;
        s.utxoHashes = [this](const std::string& addr, std::vector<std::string>& hashes) {
            askedUtxosOf.push_back(addr);
            // Appends to the caller's list instead of replacing it, unlike stakeAddresses below,
            // which assigns.
            hashes.insert(hashes.end(), utxos.begin(), utxos.end());
            return DBStatus::DB_SUCCESS;
        };
        s.transaction = [this](const std::string& hash, std::string& raw) {
            const auto it = txs.find(hash);
            if (it == txs.end())
            {
                // The caller's string stays untouched on a miss, so a tool that ignored the status
                // would go on with its old contents.
                return DBStatus::DB_NOT_FOUND;
            }
            raw = it->second;
            return DBStatus::DB_SUCCESS;
        };
        s.stakeAddresses = [this](std::vector<std::string>& addrs) {
            addrs = stakers;
            return DBStatus::DB_SUCCESS;
        };
        s.nodeStake = [this](const std::string& addr, uint64_t& amount) {
            const auto it = stakes.find(addr);
            if (it == stakes.end())
            {
                return -1;
            }
            amount = it->second;
            return 0;
        };
        s.top = [this](uint64_t& height) {
            height = top;
            return topStatus;
        };
        s.blockHashes = [this](uint64_t start, uint64_t end, std::vector<std::string>& hashes) {
            // Holds the tool to asking for one height at a time. A range would be recorded by its
            // start alone and make the count in heightsRead meaningless.
            EXPECT_EQ(start, end);
            heightsRead.push_back(start);
            if (start == failAt)
            {
                return DBStatus::DB_ERROR;
            }
            // Indexing the map creates an empty list for a height that was not scripted, so such a
            // height reads as a success with no hashes.
            hashes = atHeight[start];
            return DBStatus::DB_SUCCESS;
        };
        return s;
    }
};

// Both addresses are kept without the 0x prefix; the tests add it themselves where it is typed or
// expected in print.
const std::string kHolder = GenerateAddr("utxo holder");
const std::string kOther = GenerateAddr("someone else");
}  // namespace

TEST(TestTools, UtxoReportOnTheConsoleUpToNineThenInItsFile)
{
    // The reports are written under relative names, so the test works in a temporary directory,
    // whose entries are counted at the end.
    TempCwd cwd;
    // Each UTXO pays the holder its index + 1 hundred units and someone else 7; the
    // last one cannot be read and counts 0.
    auto script = [](size_t count) {
        Scripted s;
        for (size_t i = 0; i < count; ++i)
        {
            const std::string hash = "utxo" + std::to_string(i);
            s.utxos.push_back(hash);
            // Leaves the last hash out of txs, so its read gives DB_NOT_FOUND. With 9 UTXOs, eight
            // are readable and pay 100 to 800.
            if (i + 1 < count)
            {
                s.txs[hash] = TxPaying({{kHolder, 100 * static_cast<int64_t>(i + 1)}, {kOther, 7}});
            }
        }
        return s;
    };
    // Rebuilds the expected text apart from the tool. The unreadable UTXO still has its own line
    // and counts in the total but adds nothing to the sum: 9 UTXOs give a total of 9 and a gross
    // value of 3600, 10 give 4500.
    auto report = [](size_t count) {
        std::string text = "account:0x" + kHolder + " utxo list \n";
        uint64_t gross = 0;
        for (size_t i = 0; i < count; ++i)
        {
            const uint64_t paid = i + 1 < count ? 100 * (i + 1) : 0;
            text += "utxo" + std::to_string(i) + " : " + std::to_string(paid) + "\n";
            gross += paid;
        }
        return text + "address: 0x" + kHolder + " UTXO total: " + std::to_string(count) +
               " UTXO gross value:" + std::to_string(gross) + "\n";
    };
    const std::string file = UtxoReportFile(kHolder);
    EXPECT_EQ(file, "utxo_" + kHolder + ".txt");

    // Nine is the last count shown on the console and ten the first sent to the file. Both are
    // tried with and without the 0x prefix, which must change neither the lookup nor the file
    // name.
    const struct
    {
        std::string typed;
        size_t count;
        bool toFile;
    } cases[] = {
        {kHolder, 0, false},
        {kHolder, 9, false},
        {"0x" + kHolder, 9, false},
        {kHolder, 10, true},
        {"0x" + kHolder, 10, true},
    };
    for (const auto& c : cases)
    {
        // Clears what an earlier case wrote; otherwise the check that no file exists could fail,
        // or a stale report could pass as the new one. Removing a file that is not there is no
        // error.
        std::filesystem::remove(file);
        Scripted s = script(c.count);
        std::istringstream in(c.typed + "\n");
        std::ostringstream out;
        GetBalanceByUtxo(in, out, s.Services());
        // The store is asked once, with the prefix already stripped, whichever form was typed.
        EXPECT_EQ(s.askedUtxosOf, std::vector<std::string>{kHolder}) << c.typed;
        if (c.toFile)
        {
            EXPECT_EQ(out.str(), "Inquiry address:") << c.count;
            EXPECT_EQ(ReadFile(file), report(c.count)) << c.count;
        }
        else
        {
            EXPECT_EQ(out.str(), "Inquiry address:" + report(c.count)) << c.count;
            EXPECT_FALSE(std::filesystem::exists(file)) << c.count;
        }
    }
    // The two prefixed cases would have left this file had the name been made from the typed text
    // instead of the stripped address.
    EXPECT_FALSE(std::filesystem::exists("utxo_0x" + kHolder + ".txt"));
    std::filesystem::remove(file);

    // Only letters and digits may name the file; the end of input names none.
    for (const std::string typed : {"../escape", "0x../../tmp/x", "a/b", ""})
    {
        // Ten UTXOs are enough to send a report to a file, so a name that slipped past the check
        // would reach the store and then the file writer.
        Scripted s = script(10);
        std::istringstream in(typed);
        std::ostringstream out;
        GetBalanceByUtxo(in, out, s.Services());
        EXPECT_EQ(out.str(), "Inquiry address:Input addr error!\n") << typed;
        EXPECT_TRUE(s.askedUtxosOf.empty()) << typed;
    }
    // Counts the entries of the working directory: the holder's report was removed above, so a
    // single leftover makes this fail. A name that leads out of the directory is caught by the
    // check on askedUtxosOf instead.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.Dir()), std::filesystem::directory_iterator()),
              0);
}

TEST(TestTools, StakeReportOnTheConsoleUpToTenThenInItsFile)
{
    TempCwd cwd;
    // A staker without a scripted amount is expected with 0 and still counts in the number of
    // addresses, so one failed read must not drop a line.
    auto report = [](const Scripted& s) {
        std::string text = "\n---- Pledged address start ----\n";
        for (const auto& addr : s.stakers)
        {
            const auto it = s.stakes.find(addr);
            text += "0x" + addr + " : " + std::to_string(it == s.stakes.end() ? 0 : it->second) + "\n";
        }
        return text + "---- Number of pledged addresses:" + std::to_string(s.stakers.size()) +
               " ----\n\n---- Pledged address end  ----\n\n";
    };
    // Ten stakers are the last to fit on the console and eleven the first to go to the file, one
    // more than in the UTXO report, where ten already go to the file.
    for (const size_t count : {0u, 10u, 11u})
    {
        std::filesystem::remove(kAllPledgeFile);
        Scripted s;
        for (size_t i = 0; i < count; ++i)
        {
            s.stakers.push_back(GenerateAddr("staker " + std::to_string(i)));
            // The first staker's amount cannot be read.
            if (i > 0)
            {
                s.stakes[s.stakers.back()] = 1000 + i;
            }
        }
        std::ostringstream out;
        GetAllPledgeAddr(out, s.Services());
        if (count <= 10)
        {
            EXPECT_EQ(out.str(), report(s)) << count;
            EXPECT_FALSE(std::filesystem::exists(kAllPledgeFile)) << count;
        }
        else
        {
            EXPECT_EQ(out.str(), "output to a fileall_pledge.txt\n");
            EXPECT_EQ(ReadFile(kAllPledgeFile), report(s));
        }
    }
}

TEST(TestTools, CheckpointHashesOnlyOnceTheLastCheckpointIsReached)
{
    std::string all;
    // Eight lines, one for each height from 100000 to 800000. A hash is cut to its first eight
    // characters and followed by a comma and a blank, the last one included, and a height without
    // hashes still prints its line with empty braces.
    for (uint64_t h = 100000; h <= 800000; h += 100000)
    {
        all += "{" + std::to_string(h) + ", {" + (h == 100000 ? "aaaaaaaa, bbbbbbbb, " : h == 300000 ? "" : "cccccccc, ") +
               "}},\n";
    }
    // A top of 799999 or a failed top read ends the tool before any hash is read, hence 0 reads.
    // In the last row the eighth read fails, and the seven lists already gathered must not be
    // printed either.
    const struct
    {
        DBStatus topStatus;
        uint64_t top;
        uint64_t failAt;
        std::string printed;
        size_t reads;
    } cases[] = {
        {DBStatus::DB_SUCCESS, 799999, 0, "The current block height is less than 800000\n", 0},
        {DBStatus::DB_ERROR, 900000, 0, "GetBlockTop Error !\n", 0},
        {DBStatus::DB_SUCCESS, 800000, 0, all, 8},
        {DBStatus::DB_SUCCESS, 1234567, 0, all, 8},
        // A failed read stops at once and shows no checkpoint.
        {DBStatus::DB_SUCCESS, 800000, 500000, "GetBlockHashesByBlockHeight Error !\n", 5},
        {DBStatus::DB_SUCCESS, 800000, 800000, "GetBlockHashesByBlockHeight Error !\n", 8},
    };
    for (const auto& c : cases)
    {
        Scripted s;
        s.topStatus = c.topStatus;
        s.top = c.top;
        s.failAt = c.failAt;
        for (uint64_t h = 100000; h <= 800000; h += 100000)
        {
            s.atHeight[h] = {std::string(64, 'c')};
        }
        // Two hashes at one height check the separator, and the twelve-character one checks the
        // cut: "aaaaaaaaZZZZ" has to show as "aaaaaaaa".
        s.atHeight[100000] = {"aaaaaaaaZZZZ", std::string(64, 'b')};
        s.atHeight[300000] = {};
        std::ostringstream out;
        Get100000BlockHash(out, s.Services());
        EXPECT_EQ(out.str(), c.printed) << c.top << " " << c.failAt;
        EXPECT_EQ(s.heightsRead.size(), c.reads) << c.top << " " << c.failAt;
    }
}

TEST(TestTools, MnemonicMismatchIsReportedTheShownPhraseImportedNeverLogged)
{
    const std::string shown =
        "abandon ability able about above absent absorb abstract absurd abuse access accident";
    const Account account(true);
    ASSERT_FALSE(account.GetAddr().empty());
    // notEqual is the number of character positions that differ, counted over the length of the
    // shown phrase. Dropping " accident" loses 9 characters and gives 9 lines, the changed last
    // letter gives 1, and an empty answer gives one line per character of the phrase.
    const struct
    {
        std::string typed;
        size_t notEqual;
    } cases[] = {
        {shown, 0},
        // One word short: every position from the missing space on.
        {shown.substr(0, shown.rfind(' ')), shown.size() - shown.rfind(' ')},
        {"abandon ability able about above absent absorb abstract absurd abuse access accidenT", 1},
        {"", shown.size()},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        std::vector<std::string> imported;
        TestToolServices s;
        s.defaultAccount = [&](Account& out) {
            out = account;
            return 0;
        };
        s.mnemonic = [&](const std::string& addr, std::string& phrase) {
            // The phrase must be asked for the default account, the one whose public key is
            // printed as well.
            EXPECT_EQ(addr, account.GetAddr());
            phrase = shown;
            return 12;
        };
        s.importMnemonic = [&](const std::string& phrase) {
            imported.push_back(phrase);
            return -1;  // a failure is logged, without the phrase
        };
        // The choice's own line is still open when the tool starts.
        std::istringstream in(" \n" + c.typed + "\nnext\n");
        std::ostringstream out;
        GenMnemonic(in, out, s);

        std::string expected = "mnemonic : " + shown + "\npubStr : " + Str2Hex(account.GetPubStr()) +
                               "\ninput mnemonic:\n";
        for (size_t i = 0; i < c.notEqual; ++i)
        {
            expected += "not equal!\n";
        }
        expected += (c.notEqual == 0 ? "" : "mnemonic error !!! \n") + std::string("final mnemonic : ") + c.typed + "\n";
        EXPECT_EQ(out.str(), expected) << c.typed;
        // The import receives the shown phrase once in each case, even when the typed one differs:
        // the typed text is compared and echoed but does not decide what is imported.
        EXPECT_EQ(imported, std::vector<std::string>{shown}) << c.typed;
        // Reads on from where the tool stopped. Finding "next" proves that it took the rest of the
        // choice's line and the typed line, and nothing beyond them.
        std::string rest;
        in >> rest;
        EXPECT_EQ(rest, "next");

        const auto lines = log.Lines();
        // The failing import has to leave a log line. Without this check the loop below would also
        // pass on an empty log and prove nothing.
        EXPECT_FALSE(lines.empty());
        for (const auto& line : lines)
        {
            // The first and last words of the phrase stand in for the whole, so a log line that
            // holds either end of it is caught.
            EXPECT_EQ(line.find("abandon"), std::string::npos) << line;
            EXPECT_EQ(line.find("accident"), std::string::npos) << line;
        }
    }
}

TEST(TestTools, AddressMappingShowsOneAddressTwice)
{
    const Account account(true);
    TestToolServices s;
    s.defaultAccount = [&](Account& out) {
        out = account;
        return 0;
    };
    std::ostringstream out;
    TestAddressMapping(out, s);
    EXPECT_EQ(out.str(), "strFromAddr:0x" + account.GetAddr() + "\nEvmAddress:0x" + account.GetAddr() + "\n");
}

namespace
{
// A writer pass counter that a test can wait on.
struct Passes
{
    // Guards count, which the writer thread raises while the test thread waits on it.
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;

    BenchmarkWriterServices Services()
    {
        BenchmarkWriterServices s;
        // Runs on the writer's thread. The lock is released before the notification, so a woken
        // waiter can take the mutex without first blocking on this thread.
        s.write = [this] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++count;
            }
            done.notify_all();
        };
        return s;
    }
    // Waits for a total number of passes, not for n further ones, and returns at once if they have
    // already happened. False means that five seconds went by first.
    bool WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(5), [&] { return count >= n; });
    }
};

// One call starts the writer or stops it, depending on whether one is running, so the meaning of a
// call depends on the calls before it. When it stops the writer, the typed text plays no part.
std::string Toggle(const std::string& typed, const BenchmarkWriterServices& services)
{
    std::istringstream in(typed);
    std::ostringstream out;
    PrintBenchmarkToFile(in, out, services);
    return out.str();
}
}  // namespace

TEST(TestTools, BenchmarkWriterStartsThenStopsAtOnce)
{
    // The running state outlives a single call and is shared by the tests of this process. With a
    // writer left over, the first toggle would stop it instead of starting one, so the test gives
    // up here.
    ASSERT_FALSE(BenchmarkWriterRunning());
    // Static: a writer thread left by a failed check must not outlive its counter.
    static Passes passes;
    const std::string prompt = "enter write time interval (unit second) :";
    EXPECT_EQ(Toggle("5\n", passes.Services()), prompt);
    EXPECT_TRUE(BenchmarkWriterRunning());
    // The first pass comes at once, the next after five seconds.
    ASSERT_TRUE(passes.WaitFor(1));

    const auto stopAt = std::chrono::steady_clock::now();
    // Stopping asks for no interval: the output is the notice alone, without the prompt.
    EXPECT_EQ(Toggle("5\n", passes.Services()), "benchmark automic write has stoped\n");
    EXPECT_FALSE(BenchmarkWriterRunning());
    // The thread leaves its wait when stopped instead of sleeping it out.
    EXPECT_TRUE(WaitBenchmarkWriterThreadsEnded(std::chrono::milliseconds(2000)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
    // Read without the mutex, which relies on the writer threads having ended at the wait above. A
    // count still at 1 shows that being stopped did not trigger one more pass.
    EXPECT_EQ(passes.count, 1);

    // A start right after a stop runs one writer again.
    EXPECT_EQ(Toggle("3", passes.Services()), prompt);
    // The counter carries over from the first writer, so 2 here means the first pass of the second
    // one.
    ASSERT_TRUE(passes.WaitFor(2));
    EXPECT_EQ(Toggle("", passes.Services()), "benchmark automic write has stoped\n");
    EXPECT_TRUE(WaitBenchmarkWriterThreadsEnded(std::chrono::milliseconds(2000)));
}

TEST(TestTools, BenchmarkWriterRefusesIntervalsOutOfRange)
{
    const std::string prompt = "enter write time interval (unit second) :";
    // The bound is inclusive, so 86401 is the first value reported as too large. A number with too
    // many digits is not: it gets the same answer as text that is no number at all.
    const struct
    {
        std::string typed;
        std::string printed;
    } cases[] = {
        {"0", prompt + "time interval less or equal to 0\n"},
        {"-4", prompt + "time interval less or equal to 0\n"},
        {"five", prompt + "time interval less or equal to 0\n"},
        {"", prompt + "time interval less or equal to 0\n"},
        {"86401", prompt + "time interval more than 86400\n"},
        {"99999999999999999999", prompt + "time interval less or equal to 0\n"},
    };
    for (const auto& c : cases)
    {
        // A local counter is enough here, since a refused interval must not start a thread that
        // would still use it after the loop pass.
        Passes passes;
        EXPECT_EQ(Toggle(c.typed, passes.Services()), c.printed) << c.typed;
        EXPECT_FALSE(BenchmarkWriterRunning()) << c.typed;
        // With a timeout of zero this asks whether a writer thread exists right now and gives none
        // the time to finish.
        EXPECT_TRUE(WaitBenchmarkWriterThreadsEnded(std::chrono::milliseconds(0))) << c.typed;
        EXPECT_EQ(passes.count, 0) << c.typed;
    }
}

TEST(TestTools, TransactionDataIndentedOrANotice)
{
    Scripted s;
    s.txs["stake"] = TxPaying({}, R"({"TxInfo":{"StakeAmount":5,"StakeType":"Net"}})");
    s.txs["transfer"] = TxPaying({{kOther, 1}});
    // These bytes are not a valid protobuf message, so the store read succeeds and the parse is
    // what fails. That separates this case from "missing", where the read itself fails.
    s.txs["broken"] = "\xff\xff\xff";
    // Five thousand nested arrays are well-formed JSON, yet the notice is expected: the nesting
    // depth has to be refused before it can exhaust the stack.
    s.txs["deep"] = TxPaying({}, std::string(5000, '[') + std::string(5000, ']'));
    const std::string prompt = "TX hash: ";
    // An empty logged field requires an empty log; otherwise exactly one error is expected. When
    // reading or parsing fails the console shows the bare prompt, and the reason goes to the log
    // alone.
    const struct
    {
        std::string typed;
        std::string printed;
        std::string logged;
    } cases[] = {
        {"stake", prompt + "{\n    \"TxInfo\": {\n        \"StakeAmount\": 5,\n        \"StakeType\": \"Net\"\n    }\n}\n",
         ""},
        {"transfer", prompt + kTxDataNotJson + "\n", ""},
        {"deep", prompt + kTxDataNotJson + "\n", ""},
        {"missing", prompt, "GetTransactionByHash failed!"},
        {"", prompt, "GetTransactionByHash failed!"},
        {"broken", prompt, "Transaction Parse failed!"},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        std::istringstream in(c.typed);
        std::ostringstream out;
        PrintTxData(in, out, s.Services());
        EXPECT_EQ(out.str(), c.printed) << c.typed;
        const auto messages = log.Messages();
        if (c.logged.empty())
        {
            EXPECT_TRUE(messages.empty()) << c.typed;
        }
        else
        {
            // Has to be an ASSERT, because the next line indexes the first message and would read
            // past the end of an empty list.
            ASSERT_EQ(messages.size(), 1u) << c.typed;
            EXPECT_EQ(messages[0], "[error]:" + c.logged);
        }
    }
}

namespace
{
// Accounts with the scripted addresses, in turn; then fresh valid ones.
struct AccountScript
{
    explicit AccountScript(std::vector<std::string> list = {}) : addrs(std::move(list)) {}

    std::vector<std::string> addrs;
    // Counts the accounts handed out so far. It also picks the seed of the fresh ones, so that
    // each gets a seed of its own and no duplicate ends the run early.
    size_t next = 0;
    std::vector<std::string> added;
    std::vector<std::string> saved;

    TestToolServices Services()
    {
        TestToolServices s;
        s.newAccount = [this] {
            std::string addr = next < addrs.size() ? addrs[next] : GenerateAddr("fresh " + std::to_string(next));
            ++next;
            Account account;
            // Replaces the address alone, which lets a test hand out strings that are no valid
            // address at all.
            account.SetAddr(addr);
            return account;
        };
        // Accepts a repeated address like any other, so ending the run at a duplicate is left to
        // the generator.
        s.addAccount = [this](Account& account) {
            added.push_back(account.GetAddr());
            return true;
        };
        s.saveKey = [this](const std::string& addr) {
            saved.push_back(addr);
            return 0;
        };
        return s;
    }
};

// A valid address that begins with "666".
std::string Address666()
{
    // The loop has no end condition: it leaves through the return once a seed fits, which is why
    // nothing follows it.
    for (int i = 0;; ++i)
    {
        const std::string addr = GenerateAddr("seed " + std::to_string(i));
        if (addr.compare(0, 3, "666") == 0)
        {
            return addr;
        }
    }
}
}  // namespace

TEST(TestTools, RandomAddressesEndAtADuplicateAnInvalidAddressOrTheBound)
{
    const std::string a = GenerateAddr("a");
    const std::string b = Address666();
    {
        AccountScript script({a, b, a});
        std::ostringstream out;
        testaddr3(out, script.Services());
        EXPECT_EQ(out.str(), "addr:0x" + a + "\naddr:0x" + b + "\nerrrrrrrrre addr:{}0x" + a + "\n");
        // The second a is in the list as well: an account is added before its address is
        // recognised as a duplicate.
        EXPECT_EQ(script.added, (std::vector<std::string>{a, b, a}));
        // Of the addresses made, the one that begins with "666" has its key saved; a does not,
        // either time.
        EXPECT_EQ(script.saved, std::vector<std::string>{b});
    }
    {
        // The invalid address carries the 666 prefix on purpose, to show that its key is still
        // saved and its line printed before the validity check ends the run.
        AccountScript script({a, "666nothex"});
        std::ostringstream out;
        testaddr3(out, script.Services());
        EXPECT_EQ(out.str(), "addr:0x" + a + "\naddr:0x666nothex\nInput addr error!\n");
        EXPECT_EQ(script.saved, std::vector<std::string>{"666nothex"});
    }
    {
        // With nothing scripted, each address is fresh and valid, so the run can end only at its
        // bound, after 10000 addresses.
        AccountScript script;
        std::ostringstream out;
        testaddr3(out, script.Services());
        EXPECT_EQ(script.added.size(), kMaxNewTestAddresses);
        EXPECT_EQ(Count(out.str(), "addr:0x"), kMaxNewTestAddresses);
        EXPECT_EQ(Count(out.str(), "Input addr error!"), 0u);
        EXPECT_NE(out.str().find("test addr stopped after 10000 addresses\n"), std::string::npos);
    }
    {
        AccountScript script({"not valid"});
        std::ostringstream out;
        testaddr1(out, script.Services());
        EXPECT_EQ(out.str(), "addr:0xnot valid\nInput addr error!\n");
        // Unlike testaddr3, testaddr1 saves the key of an address without the 666 prefix, and does
        // so even for an invalid one.
        EXPECT_EQ(script.saved, std::vector<std::string>{"not valid"});
    }
}

TEST(TestTools, AddressCheckLoopsUntilAnInvalidAddress)
{
    const std::string a = GenerateAddr("a");
    // A prompt comes before each read, so the one that fails counts too. In the first row the
    // prompts are for the plain address, the prefixed one and "bad", and the last address is never
    // read. The end of input acts as an invalid address.
    const struct
    {
        std::string typed;
        size_t prompts;
    } cases[] = {
        {a + " 0x" + a + " bad " + a, 3},
        {"0x" + a, 2},
        {"", 1},
    };
    for (const auto& c : cases)
    {
        std::istringstream in(c.typed);
        std::ostringstream out;
        testaddr2(in, out);
        EXPECT_EQ(Count(out.str(), "isValidAddress: \n"), c.prompts) << c.typed;
        // The message with its line break is 18 characters long, so this compares the very end of
        // the output. Shorter output would make substr throw.
        EXPECT_EQ(out.str().substr(out.str().size() - 18), "Input addr error!\n") << c.typed;
    }
}

namespace
{
// A transaction whose reads all fail.
class UnreadableWriter : public DBReadWriter
{
public:
    // DB_ERROR, not DB_NOT_FOUND: a failed read must not be taken for an empty store, which would
    // be given this node's version.
    DBStatus ReadData(const std::string&, std::string&) override { return DBStatus::DB_ERROR; }
};
}  // namespace

// Takes the ledger set-up unchanged and gives the version test a suite name of its own.
class InitVersion : public LedgerTest
{
};

TEST_F(InitVersion, EmptyStoreTakesThisVersionAnotherIsRefused)
{
    {
        std::ostringstream out;
        EXPECT_EQ(GetDataBaseInitVersion(nullptr, out), kInitVersionNoWriter);
        // A missing writer and a failing read have different codes, and neither prints anything,
        // as the check below shows.
        UnreadableWriter unreadable;
        EXPECT_EQ(GetDataBaseInitVersion(&unreadable, out), kInitVersionUnreadable);
        EXPECT_EQ(out.str(), "");
    }
    {
        DBReadWriter writer("init version");
        std::ostringstream out;
        EXPECT_EQ(GetDataBaseInitVersion(&writer, out), 0);
        EXPECT_EQ(out.str(), "");
        // Commits the version set through this writer, so that the separate reader in the next
        // block can find it.
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    {
        DBReader reader;
        std::string stored;
        ASSERT_EQ(reader.GetInitVer(stored), DBStatus::DB_SUCCESS);
        EXPECT_EQ(stored, kNodeVersion);
        // A second start on the same store finds its own version and accepts it. This call also
        // relies on the default for the output stream.
        DBReadWriter writer("init version");
        EXPECT_EQ(GetDataBaseInitVersion(&writer), 0);
    }
    // Replaces the stored version with a different one, after the writers of the blocks above have
    // gone out of scope.
    Write([](DBReadWriter& w) { ASSERT_EQ(w.SetInitVer("zor_3.0.0_p"), DBStatus::DB_SUCCESS); });
    DBReadWriter writer("init version");
    std::ostringstream out;
    EXPECT_EQ(GetDataBaseInitVersion(&writer, out), kInitVersionMismatch);
    EXPECT_EQ(out.str(), "Database version now is:zor_3.0.0_p\nPlease replace the database with the latest \n");
}
