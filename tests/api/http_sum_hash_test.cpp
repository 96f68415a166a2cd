// The sum-hash diagnostics over a small store: the parameter refusals, the cut at
// the chain top and at the newest check height, the bound per request, and stored
// against recomputed sum hashes.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/http_sum_hash.h"
#include "ca/block_sum_hash.h"
#include "db/db_api.h"
#include "utils/hash_util.h"

namespace
{
using Handler = void (*)(const httplib::Request&, httplib::Response&);

// Calls the sum-hash route handlers directly with hand-made requests and compares their plain-text
// replies with hashes read from a real store. SetUp opens a new database directory per test and
// fills it through Write; Sum and the handlers run by Call then read that same process-wide
// database, so they belong between SetUp and TearDown. Later tests change the store through Write,
// to add a second block or raise the top, and the change goes away with the directory.
class SumHashRoutes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name keep parallel runs apart; the removal that follows clears what
        // an aborted run with the same id left behind.
        _dir = std::filesystem::temp_directory_path() /
               ("zor_sum_routes_" + std::to_string(::getpid()) + "_" + info->name());
        std::filesystem::remove_all(_dir);
        ASSERT_TRUE(DBInit(_dir.string()));
        // Heights 1..250 with one block hash each, the sum hashes of 100 and 200, and
        // the agreed check hash of 1000.
        Write([](DBReadWriter& w) {
            for (unsigned int h = 1; h <= 250; ++h)
            {
                ASSERT_EQ(w.SetBlockHashByBlockHeight(h, Getsha256hash("block " + std::to_string(h))), DB_SUCCESS);
            }
            // 250 is no multiple of 100, so a listing cut at the top ends at 200.
            ASSERT_EQ(w.SetBlockTop(250), DB_SUCCESS);
            for (uint64_t c : {100, 200})
            {
                std::string sum;
                // For c = 200 the bounds are 101 and 201. The sum is taken through w, the writer
                // that has just set the block hashes and has not committed them yet.
                ASSERT_TRUE(ca_algorithm::CalculateHeightSumHash(c - 99, c + 1, w, sum));
                ASSERT_EQ(w.SetSumHashByHeight(c, sum), DB_SUCCESS);
            }
            ASSERT_EQ(w.SetCheckBlockHashsByBlockHeight(1000, Getsha256hash("check 1000")), DB_SUCCESS);
            // The newest check height is separate from the block top: the check-hash route cuts at
            // 1000 although the top is 250.
            ASSERT_EQ(w.SetTopThousandSumhash(1000), DB_SUCCESS);
        });
    }
    void TearDown() override
    {
        DBDestory();
        std::filesystem::remove_all(_dir);
    }
    static void Write(const std::function<void(DBReadWriter&)>& writes)
    {
        DBReadWriter writer("sum routes test");
        // An ASSERT inside the callback returns from the callback alone, so the commit below still
        // runs; the test is marked as failed all the same.
        writes(writer);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    static std::string Sum(uint64_t h)
    {
        DBReader reader;
        std::string hash;
        EXPECT_EQ(reader.GetSumHashByHeight(h, hash), DB_SUCCESS);
        return hash;
    }
    static std::string Call(Handler handler, const std::vector<std::pair<std::string, std::string>>& params)
    {
        httplib::Request request;
        // A parameter left out of the list stays absent from the request, which is how the tables
        // reach the default start and the missing end.
        for (const auto& [k, v] : params)
        {
            request.params.emplace(k, v);
        }
        httplib::Response response;
        handler(request, response);
        EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain");
        return response.body;
    }

    std::filesystem::path _dir;
};

TEST_F(SumHashRoutes, RefusalsAndCuts)
{
    const std::string line100 = "blockHeight: 100\t sumHash: " + Sum(100) + "\n";
    const std::string line200 = "blockHeight: 200\t sumHash: " + Sum(200) + "\n";
    struct Case
    {
        const char* name;
        Handler handler;
        std::vector<std::pair<std::string, std::string>> params;
        std::string want;
    };
    // The range is checked as requested and cut afterwards: 300 to 300 passes the check, is cut at
    // 250 and lists nothing, with no endHeight error. The max_height line appears when the end was
    // cut; an end of 200 gets none.
    const std::vector<Case> cases = {
        {"start not a multiple", ApiPrintHundredSumHash, {{"startHeight", "150"}}, "startHeight error"},
        {"start 0", ApiPrintHundredSumHash, {{"startHeight", "0"}, {"endHeight", "100"}}, "startHeight error"},
        {"no end", ApiPrintHundredSumHash, {{"startHeight", "100"}}, "endHeight error"},
        {"end below start", ApiPrintHundredSumHash, {{"startHeight", "100"}, {"endHeight", "50"}}, "endHeight error"},
        {"non-numeric start counts as 0", ApiComputeSumHash, {{"startHeight", "x"}, {"endHeight", "100"}},
         "startHeight error"},
        {"end far above the top is cut at it", ApiPrintHundredSumHash,
         {{"startHeight", "100"}, {"endHeight", "200000000"}}, "max_height = 250\n" + line100 + line200},
        {"default start", ApiPrintHundredSumHash, {{"endHeight", "200"}}, line100 + line200},
        {"start above the top lists nothing", ApiPrintHundredSumHash, {{"startHeight", "300"}, {"endHeight", "300"}},
         "max_height = 250\n"},
        {"check hashes past the newest", ApiPrintCalc1000SumHash, {{"endHeight", "5000"}},
         "max_height = 1000\nblockHeight: 1000\t sumHash: " + Getsha256hash("check 1000") + "\n"},
        {"check start not a multiple", ApiPrintCalc1000SumHash, {{"startHeight", "1500"}, {"endHeight", "2000"}},
         "startHeight error"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Call(c.handler, c.params), c.want) << c.name;
    }
}

TEST_F(SumHashRoutes, StoredAgainstRecomputedSumHashes)
{
    const std::vector<std::pair<std::string, std::string>> range = {{"startHeight", "100"}, {"endHeight", "200"}};
    const std::string rule = std::string(85, '=') + "\n";
    const std::string stored = "blockHeight: 100\t sumHash: " + Sum(100) + "\nblockHeight: 200\t sumHash: " + Sum(200) + "\n";
    // The part above the rule is read from the store and the part below is recalculated, so both
    // agree while the chain is unchanged.
    EXPECT_EQ(Call(ApiComputeSumHash, range),
              stored + rule + "start: 100\t sumHash: " + Sum(100) + "\nstart: 200\t sumHash: " + Sum(200) + "\n");

    // A further block at 150 that the stored sum hash does not know of.
    Write([](DBReadWriter& w) { ASSERT_EQ(w.SetBlockHashByBlockHeight(150, Getsha256hash("fork 150")), DB_SUCCESS); });
    std::string recomputed;
    {
        DBReader reader;
        // Same bounds as for height 200 in SetUp. 150 lies inside them, so the sum for 100 stays
        // as it was.
        ASSERT_TRUE(ca_algorithm::CalculateHeightSumHash(101, 201, reader, recomputed));
    }
    ASSERT_NE(recomputed, Sum(200));
    EXPECT_EQ(Call(ApiComputeSumHash, range),
              stored + rule + "start: 100\t sumHash: " + Sum(100) + "\nstart: 200\t sumHash: " + recomputed + "\n");
    // Nothing was written by the request.
    EXPECT_NE(Sum(200), recomputed);
}

// A request lists at most kSumHashRouteMaxRanges heights and says where it stopped.
TEST_F(SumHashRoutes, ListingIsBoundedPerRequest)
{
    // Raises the top without adding blocks, giving 5000 multiples of 100, well over the limit.
    Write([](DBReadWriter& w) { ASSERT_EQ(w.SetBlockTop(500000), DB_SUCCESS); });
    for (Handler handler : {ApiPrintHundredSumHash, ApiComputeSumHash})
    {
        const std::string text = Call(handler, {{"startHeight", "100"}, {"endHeight", "2000000000"}});
        size_t lines = 0;
        for (char ch : text)
        {
            lines += ch == '\n';
        }
        // From 100 in steps of 100, a thousand heights end at 100000, so 100100 is the first left
        // out. The numbers are spelled out here, so a new kSumHashRouteMaxRanges needs this text
        // changed too.
        const std::string stop = "stopped before height 100100: at most 1000 heights per request\n";
        size_t stops = 0;
        for (size_t at = text.find(stop); at != std::string::npos; at = text.find(stop, at + 1))
        {
            ++stops;
        }
        if (handler == ApiPrintHundredSumHash)
        {
            EXPECT_EQ(lines, 1u + kSumHashRouteMaxRanges + 1u);  // max_height, listing, stop
            EXPECT_EQ(stops, 1u);
        }
        else
        {
            // With 1000 ranges this is 1 + 2 * 1001 + 1 = 2004 lines, as both parts carry their
            // own stop line.
            EXPECT_EQ(lines, 1u + 2 * (kSumHashRouteMaxRanges + 1u) + 1u);  // and the rule
            EXPECT_EQ(stops, 2u);
        }
    }
}
}  // namespace
