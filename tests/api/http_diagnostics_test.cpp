// The diagnostic routes over the fed query chain (heights 0 to 4, two blocks at 4):
// parameters read as atol does, the block views range and its refusals, the listing
// route's choice, the caller's address, the allow-list and the building limit of
// "/pub", and the host report's pure parts.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../ca/query_fixture.h"
#include "api/host_report.h"
#include "api/http_api.h"
#include "api/http_diagnostics.h"
#include "api/http_server.h"
#include "ca/console_block_listing.h"
#include "ca/console_tx_generator.h"
#include "ca/query_diagnostics.h"
#include "ca/query_process_report.h"
#include "ca/tx_drop_record.h"
#include "ca/tx_intake.h"
#include "db/db_api.h"
#include "utils/magic_singleton.h"

namespace
{
using querytest::QueryChain;

// Handlers are called directly with a request built here, so nothing fills in the caller's address
// unless this does. The default is loopback, which the guarded routes let through; a refusal test
// has to pass another address.
httplib::Request Request(const std::multimap<std::string, std::string>& params, const std::string& client = "127.0.0.1")
{
    httplib::Request request;
    request.params = params;
    request.remote_addr = client;
    return request;
}

// The number of the report's line "name:N"; -1 without such a line or with no plain
// number on it.
int64_t ReportCount(const std::string& report, const std::string& name)
{
    // The leading newline ties the name to the start of a line, so a longer name that ends in the
    // same words does not match. A line at the very start of the report would not be found either,
    // because no newline precedes it.
    const std::string key = "\n" + name + ":";
    const size_t at = report.find(key);
    if (at == std::string::npos)
    {
        return -1;
    }
    const size_t from = at + key.size();
    // When the line is the last one and has no newline, find gives npos and the length becomes
    // huge; substr cuts it at the end of the text, so the number is still read whole.
    const std::string digits = report.substr(from, report.find('\n', from) - from);
    // Signs and blanks are rejected along with letters. The -1 of a failed read therefore cannot
    // be mistaken for a count, and stoll is handed digits alone.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    {
        return -1;
    }
    return std::stoll(digits);
}

// Collects into a set, so comparisons check which blocks were answered and leave their order and
// any repeats aside. Text that is not JSON makes parse throw, which fails the calling test.
std::set<std::string> ViewHashes(const std::string& text)
{
    std::set<std::string> hashes;
    for (const auto& view : nlohmann::json::parse(text))
    {
        hashes.insert(view["block"]["hash"].get<std::string>());
    }
    return hashes;
}
}  // namespace

TEST(DiagnosticsRoutes, NumbersAreReadAsAtolDoes)
{
    struct Row
    {
        std::multimap<std::string, std::string> params;
        int32_t value;
    };
    // The fallback 77 stands for an absent parameter, while one that is present but empty reads as
    // 0. Values beyond 32 bits keep their low half: 4294967297 is 2^32 + 1 and gives 1, and
    // 2147483648 is 2^31 and gives INT32_MIN.
    const std::vector<Row> rows = {
        {{}, 77},          {{{"n", "12"}}, 12},        {{{"n", "  -5x"}}, -5}, {{{"n", "abc"}}, 0},
        {{{"n", ""}}, 0},  {{{"n", "+7"}}, 7},         {{{"n", "4294967297"}}, 1},
        {{{"n", "2147483648"}}, INT32_MIN},
    };
    for (const auto& row : rows)
    {
        const auto request = Request(row.params);
        EXPECT_EQ(QueryNumber(request, "n", 77), row.value) << (row.params.empty() ? "absent" : row.params.begin()->second);
    }
}

TEST_F(QueryChain, BlockViewsRangeAndRefusals)
{
    std::string text;
    // A num of 0 still answers the starting height itself, and both blocks at height 4 belong to
    // it.
    ASSERT_EQ(BuildBlockViews(4, 0, -1, text), 0);
    EXPECT_EQ(ViewHashes(text), (std::set<std::string>{"0x" + _b4.hash(), "0x" + _b4early.hash()}));
    // From height 2, a num of 100000 reaches far past the chain's top at 4. The range is cut there
    // instead of being refused, which leaves one block each at 2 and 3 and two at 4.
    ASSERT_EQ(BuildBlockViews(2, 100000, 4, text), 0);
    EXPECT_EQ(ViewHashes(text), (std::set<std::string>{"0x" + _b2.hash(), "0x" + _b3.hash(), "0x" + _b4.hash(),
                                                        "0x" + _b4early.hash()}));
    // Each view opens on its own line, indented by four spaces, so the array is printed for
    // reading and not packed on one line.
    EXPECT_NE(text.find("\n    {"), std::string::npos);
    struct Row
    {
        int32_t top;
        int32_t num;
        int code;
        const char* line;
    };
    // The chain ends at height 4, so 5 is the first start that lies past the top and gets -2. A
    // negative start or a negative num gets -1. In both cases the text receives the refusal line
    // in place of JSON.
    const std::vector<Row> rows = {{5, 0, -2, "_ApiGetBlock begin > myTop"},
                                   {-1, 0, -1, "_ApiGetBlock top < 0||num <= 0"},
                                   {0, -1, -1, "_ApiGetBlock top < 0||num <= 0"}};
    for (const auto& row : rows)
    {
        EXPECT_EQ(BuildBlockViews(row.top, row.num, -1, text), row.code) << row.top << " " << row.num;
        EXPECT_EQ(text, row.line);
    }

    // The route: the genesis views without parameters, an empty body on a refusal.
    httplib::Response response;
    _ApiGetBlock(Request({}), response);
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(response.body).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(response.body)[0]["block"]["height"], 0);
    httplib::Response refused;
    // BuildBlockViews writes a refusal line for this same start, but the route does not pass it
    // on: the client sees an empty body.
    _ApiGetBlock(Request({{"top", "5"}}), refused);
    EXPECT_EQ(refused.body, "");
}

TEST_F(QueryChain, ListingRouteChoosesItsMember)
{
    struct Row
    {
        std::multimap<std::string, std::string> params;
        std::string text;
    };
    // The expected texts come from the listing functions themselves, so the rows check which
    // function is chosen and with what arguments, not its layout. The value of hash is read as a
    // number: 1 picks the hash listing even when a height is given, while "abc" reads as 0 and
    // leaves the contract listing. Without num the count is 100, and a num of 0 or below becomes
    // kBlockListingMaxHeights. A pre_hash_flag of 0 arrives as true in the last argument.
    const std::vector<Row> rows = {
        {{}, PrintContractBlocks(100, false)},
        {{{"hash", "1"}}, PrintBlocksHash(100, false)},
        {{{"hash", "1"}, {"height", "2"}}, PrintBlocksHash(100, false)},
        {{{"hash", "abc"}}, PrintContractBlocks(100, false)},
        {{{"height", "3"}, {"num", "2"}, {"pre_hash_flag", "0"}}, PrintRangeContractBlocks(3, 2, true)},
        {{{"num", "0"}}, PrintContractBlocks(kBlockListingMaxHeights, false)},
        {{{"num", "-5"}}, PrintContractBlocks(kBlockListingMaxHeights, false)},
    };
    for (const auto& row : rows)
    {
        httplib::Response response;
        _ApiPrintBlock(Request(row.params), response);
        EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain");
        EXPECT_EQ(response.body, row.text);
    }
    // The rows compare one listing call with another and would agree even if both were empty. This
    // makes sure that the listing really carries a block's hash.
    EXPECT_NE(PrintBlocksHash(100, false).find(_b1.hash() + " \n"), std::string::npos);
}

TEST(DiagnosticsRoutes, CallerAddressIsAnsweredBare)
{
    httplib::Response response;
    // The body is the address without quotes, although the content type says JSON. A client has to
    // take it as plain text.
    _GetRequesterIP(Request({}, "198.18.0.254"), response);
    EXPECT_EQ(response.body, "198.18.0.254");
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
}

// Two gates are checked in turn: a caller outside the allow-list gets 403 without any report text,
// and an allowed one gets 503 while the building slots are all taken.
TEST(DiagnosticsRoutes, ProcessReportIsForAllowedClientsWithinTheLimit)
{
    httplib::Response refused;
    _ApiPub(Request({}, "198.18.0.77"), refused);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.find("amount:"), std::string::npos);

    httplib::Response allowed;
    _ApiPub(Request({}, "127.0.0.1"), allowed);
    // Each label is searched from the start of the body, so this proves that the sections are
    // present but not that they come in this order.
    for (const char* section : {"file_name:", "ca_active_task:", "ed25519_verifications:", "generator_sent:",
                                "generator_refused:", "generator_skipped:", "tx_dropped:", "tx_intake_refused:",
                                "tx_intake_parked:", "g_queueRead:", "g_queueWork:", "g_queueWrite:", "Count: ",
                                "amount:\n", "Public PeerNode size is: "})
    {
        EXPECT_NE(allowed.body.find(section), std::string::npos) << section;
    }

    // The slots have to stay alive until both busy requests below have been answered. Holding them
    // through unique_ptr lets the vector grow without moving or copying a slot.
    std::vector<std::unique_ptr<DiagnosticsSlot>> held;
    for (int i = 0; i < kDiagnosticsMaxBuilding; ++i)
    {
        held.push_back(std::make_unique<DiagnosticsSlot>());
    }
    httplib::Response busy;
    _ApiPub(Request({}, "127.0.0.1"), busy);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, kDiagnosticsBusy);
    httplib::Response busyReport;
    // The host report is refused by the same held slots, so the two routes draw on one limit and a
    // slow report of one kind takes room from the other.
    GetAllSystemInfo(Request({}, "127.0.0.1"), busyReport);
    EXPECT_EQ(busyReport.status, 503);
}

// A reader of two reports learns the transfers the generator handed over, refused and
// skipped meanwhile, and the drops of this node: each line is the count its owner keeps.
TEST(DiagnosticsRoutes, ProcessReportCountsTheGeneratorsHandOversAndTheNodesDrops)
{
    // The handOn service below captures this by reference, so changing it before a transfer
    // decides whether that hand-over succeeds.
    int handOn = 0;
    TransferServices services;
    services.top = [](uint64_t& top) {
        top = 3;
        return static_cast<int>(DBStatus::DB_SUCCESS);
    };
    // Building always succeeds here with a fixed hash, so the result of a transfer depends on the
    // hand-over code alone.
    services.build = [](const std::string&, const std::string&, int64_t, uint64_t, CTransaction& tx,
                        TxHelper::vrfAgentType&, Vrf&) {
        tx.set_hash("report count");
        return 0;
    };
    services.handOn = [&](const CTransaction&, uint64_t, TxHelper::vrfAgentType, const Vrf&) { return handOn; };
    // Each transfer from an engine whose first draw pays something (a zero amount
    // builds nothing).
    auto transfer = [&](int result) {
        handOn = result;
        for (uint64_t seed = 1;; ++seed)
        {
            // Drawing uses up the probe, so the transfer gets a second engine from the same seed,
            // which repeats the sequence from its start. If seed 1 draws a zero amount, the loop
            // goes on to seed 2 and so on until one pays.
            std::mt19937_64 probe(seed);
            std::string text;
            if (DrawTransferAmount(probe, text) != 0)
            {
                std::mt19937_64 engine(seed);
                ThreadTest::TestCreateTx_2("a", "b", services, engine);
                return;
            }
        }
    };
    auto record = MagicSingleton<TxDropRecord>::GetInstance();
    // The order is shared by three lists: these names, the counters in owned and the expected
    // increases in rise. They are compared by index, so a new counter must be added at the same
    // place in each.
    const char* names[] = {"generator_sent", "generator_refused", "generator_skipped", "tx_dropped",
                           "tx_intake_refused", "tx_intake_parked"};
    auto owned = [&] {
        return std::vector<int64_t>{static_cast<int64_t>(ThreadTest::SentCount()),
                                    static_cast<int64_t>(ThreadTest::RefusedCount()),
                                    static_cast<int64_t>(ThreadTest::SkippedCount()),
                                    static_cast<int64_t>(record->DropCount()),
                                    static_cast<int64_t>(IntakeRefusedCount()),
                                    static_cast<int64_t>(IntakeParkedCount())};
    };
    // One report is built for the whole set, so the six numbers come from the same text. A missing
    // line turns into -1 and shows up as a mismatch with the owners' counts.
    auto reported = [&] {
        const std::string report = BuildProcessReport();
        std::vector<int64_t> counts;
        for (const char* name : names)
        {
            counts.push_back(ReportCount(report, name));
        }
        return counts;
    };

    // The counters belong to the process, and earlier tests may have raised them already. The test
    // therefore keeps a starting reading and later checks differences, not absolute values.
    const std::vector<int64_t> before = reported();
    EXPECT_EQ(before, owned());
    transfer(0);
    transfer(-7);
    transfer(-7);
    // Two drops of the same hash count twice, and forgetting the hash afterwards does not take
    // them back. The counter tells how many drops happened, not how many are still on record.
    record->Add("reported drop", -105, 1);
    record->Add("reported drop", -105, 2);
    record->Forget("reported drop");
    // A hand-over from a peer that the intake refuses (its version is not the node's).
    auto stranger = std::make_shared<TxMsgReq>();
    stranger->set_version("0.0.0");
    EXPECT_NE(HandleTx(stranger, MsgData()), 0);
    // One parked for a retry: counted apart, not as refused.
    CountIntakeResult("parked hand-over", kIntakeParkedByVrfBlock);
    const std::vector<int64_t> after = reported();
    EXPECT_EQ(after, owned());
    // One hand-over returned 0 and two returned -7, hence 1 sent and 2 refused, with none skipped.
    // The two recorded drops give 2, the stranger's message 1 refused at the intake, and the
    // parked result 1 in its own counter.
    const std::vector<int64_t> rise = {1, 2, 0, 2, 1, 1};
    for (size_t i = 0; i < rise.size(); ++i)
    {
        EXPECT_EQ(after[i] - before[i], rise[i]) << names[i];
    }
}

TEST(DiagnosticsRoutes, InfoReportIsTheQueuesBalancesAndPeersOfTheProcessReport)
{
    httplib::Response refused;
    ApiInfo(Request({}, "198.18.0.77"), refused);
    EXPECT_EQ(refused.status, 403);

    httplib::Response info;
    ApiInfo(Request({}, "127.0.0.1"), info);
    EXPECT_EQ(info.get_header_value("Content-Type"), "text/plain");
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // how the body begins.
    EXPECT_EQ(info.body.rfind("queue:\ng_queueRead:", 0), 0u) << info.body;
    const size_t amount = info.body.find("\n\namount:\n");
    const size_t peers = info.body.find("\n\n\nPublic PeerNode size is: ");
    ASSERT_NE(amount, std::string::npos) << info.body;
    ASSERT_NE(peers, std::string::npos) << info.body;
    EXPECT_LT(amount, peers);
    // Nothing of the report's other parts.
    for (const char* other : {"file_name:", "ca_active_task:", "ed25519_verifications:", "Count: ", "   Total: "})
    {
        EXPECT_EQ(info.body.find(other), std::string::npos) << other;
    }
    // The three parts are built again here, after the response. Equality therefore also relies on
    // queues, balances and peers staying unchanged between the two calls.
    EXPECT_EQ(info.body, "queue:\n" + ProcessReportQueues() + ProcessReportBalances() + ProcessReportPeers());

    // None of the routes serves either handler.
    _CaRegisterHttpCallbacks();
    // The registration call has to come first, since this loop walks the route table and would
    // check nothing if the table were empty.
    for (const auto& [path, handler] : HttpServer::Routes())
    {
        using Fn = void (*)(const httplib::Request&, httplib::Response&);
        // target gives null when the stored callable is not a plain function pointer of exactly
        // this type, such as a lambda. The null test must stay ahead of the dereference.
        const Fn* target = handler.target<Fn>();
        EXPECT_TRUE(target == nullptr || (*target != ApiInfo && *target != ApiPrintAllBlocks)) << path;
    }
}

TEST_F(QueryChain, AllBlocksFileHoldsEveryHashOfItsRangeUpToTheListingBound)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("zor_block_hash_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // The seed in the directory name can repeat between runs, so anything left by an earlier run
    // is removed before the directory is created.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // A file that cannot be opened reads as an empty string, so a missing file appears as a failed
    // comparison.
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string path;
    ASSERT_EQ(WriteBlockHashFile(3, 4, dir.string(), path), 0);
    EXPECT_EQ(path, (dir / "block_hash_3_4.txt").string());
    // Blocks of one height are listed in the order of their hashes, each on its own line with the
    // height repeated. The first "4\t" is left out here because the expected texts below put it in
    // front.
    const std::string four = std::min(_b4.hash(), _b4early.hash()) + "\n4\t" + std::max(_b4.hash(), _b4early.hash());
    EXPECT_EQ(read(path), "3\t" + _b3.hash() + "\n4\t" + four + "\n");
    // An end past the top is lowered to it, and so is the file's name.
    ASSERT_EQ(WriteBlockHashFile(2, 1000000, dir.string(), path), 0);
    EXPECT_EQ(path, (dir / "block_hash_2_4.txt").string());
    EXPECT_EQ(read(path), "2\t" + _b2.hash() + "\n3\t" + _b3.hash() + "\n4\t" + four + "\n");
    // On a chain from 0 to 4 these are a negative start, a start past the top and an end below the
    // start. An end past the top is lowered, but a start past it is an error.
    for (const auto& [start, end] : {std::pair{-1, 2}, std::pair{5, 6}, std::pair{3, 2}})
    {
        EXPECT_EQ(WriteBlockHashFile(start, end, dir.string(), path), -1) << start << " " << end;
    }
    // The range is valid here, so -2 marks the file that could not be written: the missing
    // directory is not created.
    EXPECT_EQ(WriteBlockHashFile(0, 1, (dir / "missing").string(), path), -2);
    EXPECT_EQ(BlockHashFileName(0, kBlockListingMaxHeights - 1), "block_hash_0_999.txt");

    // The handler writes into the working directory and answers in plain text.
    const std::filesystem::path before = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is put back before the results are
    // checked and before dir is removed, so later tests do not run in a deleted directory.
    std::filesystem::current_path(dir);
    httplib::Response done;
    ApiPrintAllBlocks(Request({{"startHeight", "1"}, {"endHeight", "2"}}), done);
    httplib::Response wrong;
    ApiPrintAllBlocks(Request({{"startHeight", "3"}, {"endHeight", "1"}}), wrong);
    httplib::Response refused;
    ApiPrintAllBlocks(Request({{"startHeight", "1"}, {"endHeight", "2"}}, "198.18.0.77"), refused);
    std::filesystem::current_path(before);
    EXPECT_EQ(done.body, "print success");
    EXPECT_EQ(done.get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(read((dir / "block_hash_1_2.txt").string()), "1\t" + _b1.hash() + "\n2\t" + _b2.hash() + "\n");
    EXPECT_EQ(wrong.body, "height error");
    EXPECT_EQ(refused.status, 403);
    std::filesystem::remove_all(dir);
}

TEST(HostReport, MemoryLinesAreSixtyFourBitAndNeverDivideByZero)
{
    // SwapTotal is above what 32 bits can hold. SwapCached stands beside Cached to show that the
    // two names are kept apart, and Active is a line the report leaves out.
    const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:         1000 kB\n"
                                "MemAvailable:    4000000 kB\nBuffers:  5 kB\nCached:  6 kB\nSwapCached: 7 kB\n"
                                "Active: 9 kB\nSwapTotal: 8000000000 kB\nSwapFree: 3 kB\n";
    // Usage is the share of the total that is not available: (16000000 - 4000000) / 16000000 is
    // 75%. MemFree has no part in it.
    EXPECT_EQ(MemOccupyText(meminfo), "MemTotal:\t16000000\nMemFree:\t1000\nMemAvailable:\t4000000\n"
                                      "MemBuffers:\t5\nMemCached:\t6\nSwapCached:\t7\nSwapTotal:\t8000000000\n"
                                      "SwapFree:\t3\nMemory usage:\t75.000000%\n");
    // With a total of 0 the usage is given as 0 instead of being divided out. Fields absent from
    // the input get no line, while the usage line is written even for empty input.
    EXPECT_EQ(MemOccupyText("MemTotal: 0 kB\nMemAvailable: 5 kB\n"),
              "MemTotal:\t0\nMemAvailable:\t5\nMemory usage:\t0.000000%\n");
    EXPECT_EQ(MemOccupyText(""), "Memory usage:\t0.000000%\n");
}

TEST(HostReport, ClockProcessAndSystemTexts)
{
    // The figure is the second argument less the first: 1500 - 0 is slow and 0 - 1500 is fast. A
    // difference of exactly 1000, from 10 to 1010, still counts as normal.
    EXPECT_EQ(ClockCheckLine(0, 1500), "1500microsecondslow\n");
    EXPECT_EQ(ClockCheckLine(1500, 0), "-1500microsecondfast\n");
    EXPECT_EQ(ClockCheckLine(10, 1010), "normal\n");
    EXPECT_EQ(ProcessSectionText({"a", "b", "c"}), kHostReportRule + "GetProcessInfo\na\n\nb\n\nc\n\n");
    EXPECT_EQ(OsVersionText("Linux", "6.1", "#1", "NAME=x\n"), "Linux 6.1 #1NAME=x\n");
    // The own process is listed, from /proc alone.
    const std::string processes = GetProcessInfo();
    // The newline before and the space after make the process id match as a whole first field, so
    // 12 is not found inside 3120 or 125.
    EXPECT_NE(processes.find("\n" + std::to_string(::getpid()) + " "), std::string::npos);
}

TEST(HostReport, WholeReportHasItsSixSectionsAndTakesTwoSeconds)
{
    // A steady clock is used because setting the system time during the report would otherwise
    // distort the measured span.
    const auto start = std::chrono::steady_clock::now();
    const std::string report = BuildAllSystemInfo();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    size_t at = 0;
    for (const char* title : {"GetMemOccupy\n", "get_cpu_info\n", "GetNetRate\n", "ApiGetSystemInfo\n",
                              "time check======================\n", "GetProcessInfo\n"})
    {
        // Each search starts where the previous title was found, so the loop checks the order of
        // the sections as well as their presence.
        const size_t found = report.find(title, at);
        ASSERT_NE(found, std::string::npos) << title;
        at = found;
    }
    EXPECT_NE(report.find("OS Version: "), std::string::npos);
}
