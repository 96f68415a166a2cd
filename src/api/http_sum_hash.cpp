/*
 * Serves three plain-text routes that list block digests by height. CheckRange parses and
 * validates both heights, LowerTo pulls the end down to what the database holds, and EachHeight
 * walks the range, handing heights to a lambda that reads or recomputes one hash. The helpers
 * append to one local string, so the reply keeps call order. A hash that cannot be had becomes an
 * error line and the walk goes on, while a bad parameter ends the request before a database object
 * is built.
 */
#include "api/http_sum_hash.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "api/number_text.h"
#include "ca/block_sum_hash.h"
#include "db/db_api.h"

namespace
{
constexpr uint64_t kHundred = 100;
constexpr uint64_t kThousand = 1000;
constexpr size_t kRecomputeRuleLength = 85;

// A query parameter as atol reads it, cut to its low 32 bits taken as signed.
int32_t Param(const httplib::Request& request, const char* name, int32_t fallback)
{
    if (!request.has_param(name))
    {
        return fallback;
    }
    int64_t value = 0;
    if (!ReadLeadingInteger(request.get_param_value(name), value))
    {
        // Text with no number at its start, or one past 64 bits, counts as 0 and not as the
        // fallback: "startHeight=abc" is refused by CheckRange, while a missing startHeight takes
        // the default.
        value = 0;
    }
    // Keeps the low 32 bits: 4294967396 is 2^32 + 100 and becomes 100, a valid start for the
    // hundred-step routes.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

void Reply(httplib::Response& response, const std::string& text) { response.set_content(text, "text/plain"); }

// The checks shared by the routes: 0 with the range, else the refusal text.
const char* CheckRange(const httplib::Request& request, int32_t defaultStart, uint64_t step, uint64_t& start,
                       uint64_t& end)
{
    const int32_t s = Param(request, "startHeight", defaultStart);
    const int32_t e = Param(request, "endHeight", 0);
    const int64_t stepSigned = static_cast<int64_t>(step);
    if (s < 1 || s % stepSigned != 0)
    {
        return "startHeight error";
    }
    // An absent endHeight arrives as 0, below the smallest accepted start, so a request must name
    // its end. Equal heights pass and give one line.
    if (e < s || e % stepSigned != 0)
    {
        return "endHeight error";
    }
    start = static_cast<uint64_t>(s);
    end = static_cast<uint64_t>(e);
    return nullptr;
}

// Lowers `end` to `ceiling` with the line "max_height = <ceiling>".
void LowerTo(uint64_t ceiling, uint64_t& end, std::string& text)
{
    // The ceiling need not be a multiple of the step: with start 100, end 1000 and ceiling 250 the
    // walk visits 100 and 200. A ceiling below the start makes the walk empty.
    if (ceiling < end)
    {
        end = ceiling;
        text += "max_height = " + std::to_string(ceiling) + "\n";
    }
}

// Calls `line` for start, start + step, ... up to end, at most kSumHashRouteMaxRanges
// times; a cut listing says where it stopped. 64-bit steps: an end near the largest
// 32-bit value still ends the loop.
template <typename F>
void EachHeight(uint64_t start, uint64_t end, uint64_t step, std::string& text, F&& line)
{
    size_t listed = 0;
    for (uint64_t h = start; h <= end; h += step)
    {
        // Tested before the call, so a range of exactly the maximum ends without the notice. From
        // 100 to 100100 in steps of 100 there are 1001 heights: 1000 are listed and the notice
        // names 100100.
        if (listed == kSumHashRouteMaxRanges)
        {
            text += "stopped before height " + std::to_string(h) + ": at most " +
                    std::to_string(kSumHashRouteMaxRanges) + " heights per request\n";
            return;
        }
        line(h);
        ++listed;
    }
}

void StoredSumHashLines(DBReader& reader, uint64_t start, uint64_t end, std::string& text)
{
    EachHeight(start, end, kHundred, text, [&](uint64_t h) {
        std::string hash;
        if (reader.GetSumHashByHeight(h, hash) == DB_SUCCESS)
        {
            text += "blockHeight: " + std::to_string(h) + "\t sumHash: " + hash + "\n";
        }
        else
        {
            text += "GetSumHashByHeight error, error height: " + std::to_string(h) + "\n";
        }
    });
}
}  // namespace

void ApiPrintCalc1000SumHash(const httplib::Request& request, httplib::Response& response)
{
    uint64_t start = 0;
    uint64_t end = 0;
    if (const char* refusal = CheckRange(request, static_cast<int32_t>(kThousand), kThousand, start, end))
    {
        return Reply(response, refusal);
    }
    DBReader reader;
    uint64_t newest = 0;
    if (reader.GetTopThousandSumhash(newest) != DB_SUCCESS)
    {
        return Reply(response, "GetBlockComHashHeight error");
    }
    std::string text;
    LowerTo(newest, end, text);
    EachHeight(start, end, kThousand, text, [&](uint64_t h) {
        std::string hash;
        if (reader.GetCheckBlockHashsByBlockHeight(h, hash) == DB_SUCCESS)
        {
            text += "blockHeight: " + std::to_string(h) + "\t sumHash: " + hash + "\n";
        }
        else
        {
            text += "GetCheckBlockHashsByBlockHeight error\n";
        }
    });
    Reply(response, text);
}

void ApiPrintHundredSumHash(const httplib::Request& request, httplib::Response& response)
{
    uint64_t start = 0;
    uint64_t end = 0;
    if (const char* refusal = CheckRange(request, static_cast<int32_t>(kHundred), kHundred, start, end))
    {
        return Reply(response, refusal);
    }
    DBReader reader;
    std::string text;
    uint64_t top = 0;
    // An unreadable top leaves the end as requested, where ApiPrintCalc1000SumHash gives up; the
    // listing limit still bounds the walk.
    if (reader.GetBlockTop(top) == DB_SUCCESS)
    {
        LowerTo(top, end, text);
    }
    StoredSumHashLines(reader, start, end, text);
    Reply(response, text);
}

void ApiComputeSumHash(const httplib::Request& request, httplib::Response& response)
{
    uint64_t start = 0;
    uint64_t end = 0;
    if (const char* refusal = CheckRange(request, static_cast<int32_t>(kHundred), kHundred, start, end))
    {
        return Reply(response, refusal);
    }
    // Read through only and dropped without a commit.
    DBReadWriter db("ApiComputeSumHash");
    std::string text;
    uint64_t top = 0;
    const bool haveTop = db.GetBlockTop(top) == DB_SUCCESS;
    if (haveTop)
    {
        LowerTo(top, end, text);
    }
    StoredSumHashLines(db, start, end, text);
    text += std::string(kRecomputeRuleLength, '=') + "\n";
    // The top bounds the block ranges below, so without it only the stored lines are sent.
    if (!haveTop)
    {
        text += "aaa\n";
        return Reply(response, text);
    }
    // Walks the same range as the stored listing, so a cut adds its notice to both halves.
    EachHeight(start, end, kHundred, text, [&](uint64_t h) {
        const uint64_t from = ca_algorithm::GetSumHashFloorHeight(h) + 1;
        // Capped at the top read earlier in this request, so no recomputed range reaches above it.
        const uint64_t to = std::min(top, ca_algorithm::GetSumHashCeilingHeight(h) + 1);
        std::string hash;
        if (ca_algorithm::CalculateHeightSumHash(from, to, db, hash))
        {
            text += "start: " + std::to_string(h) + "\t sumHash: " + hash + "\n";
        }
        else
        {
            text += "CalculateHeightSumHash error, error height: " + std::to_string(h) + "\n";
        }
    });
    Reply(response, text);
}
