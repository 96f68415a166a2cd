/*
 * Answers the diagnostic HTTP requests by turning query-string numbers into calls on report
 * builders, block listings and the block database. Each request is handled on its own, with
 * numbers read first and text or JSON set as the body last. The block listing and block view
 * handlers answer whoever asks, while the process, info and hash file reports go through one
 * shared gate that checks the client and then takes a building slot before any work starts. Block
 * views are built completely in memory before they are handed out, so a read failure never yields
 * a partial array.
 */
#include "api/http_diagnostics.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/block_json_view.h"
#include "api/refusal_log.h"
#include "ca/console_block_listing.h"
#include "ca/query_diagnostics.h"
#include "ca/query_process_report.h"
#include "common/config.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "utils/magic_singleton.h"

// The absent value applies only when the key is missing: a parameter that is present but has no
// digits, such as "num=abc", gives 0. Text after the digits is ignored, so "12x" gives 12.
int32_t QueryNumber(const httplib::Request& request, const char* key, int32_t absent)
{
    if (!request.has_param(key))
    {
        return absent;
    }
    const std::string text = request.get_param_value(key);
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
    {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
    {
        negative = text[at] == '-';
        ++at;
    }
    // Modulo 2^64, which keeps the low 32 bits of the value.
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    {
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    }
    if (negative)
    {
        // Two's complement negation in unsigned arithmetic, which cannot overflow: "-5" becomes
        // 2^64 - 5, whose low 32 bits read as -5. Without a sign, "4294967297" (2^32 + 1) wraps to
        // 1.
        value = ~value + 1;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int BuildBlockViews(int32_t top, int32_t num, int indent, std::string& text)
{
    // The cap only lowers num, so a negative value passes through it and is caught by the next
    // check. A num of 0 is accepted and covers the single height top.
    num = std::min(num, static_cast<int32_t>(kBlockViewsMaxSpan));
    if (top < 0 || num < 0)
    {
        text = "_ApiGetBlock top < 0||num <= 0";
        ERRORLOG("{}", text);
        return -1;
    }
    DBReader reader;
    uint64_t stored = 0;
    if (reader.GetBlockTop(stored) != DBStatus::DB_SUCCESS)
    {
        // An unreadable chain top counts as height 0, so any request above genesis is then refused
        // with -2.
        stored = 0;
    }
    const auto chainTop = static_cast<int32_t>(static_cast<uint32_t>(stored));
    if (top > chainTop)
    {
        text = "_ApiGetBlock begin > myTop";
        ERRORLOG("{}", text);
        return -2;
    }
    // Both ends are inclusive, so up to num + 1 heights are read: top 95 with num 10 on a chain at
    // 100 gives min(105, 100) = 100, six heights. The sum is taken in 64 bits because top + num
    // may not fit in 32.
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(top) + num, chainTop);
    nlohmann::json views = nlohmann::json::array();
    for (int64_t h = top; h <= end; ++h)
    {
        std::vector<std::string> hashes;
        if (reader.GetBlockHashsByBlockHeight(static_cast<uint64_t>(h), hashes) != DBStatus::DB_SUCCESS)
        {
            text = "GetBlockHashsByBlockHeight failed at height " + std::to_string(h);
            ERRORLOG("{}", text);
            return -3;
        }
        // A height can hold several blocks; their views go into the one flat array in the order
        // the database lists the hashes.
        for (const auto& hash : hashes)
        {
            std::string raw;
            if (reader.GetBlockByBlockHash(hash, raw) != DBStatus::DB_SUCCESS)
            {
                text = "GetBlockByBlockHash failed for " + hash;
                ERRORLOG("{}", text);
                return -4;
            }
            CBlock block;
            if (!block.ParseFromString(raw))
            {
                text = "block_raw parse fail!";
                ERRORLOG("{}", text);
                return -5;
            }
            nlohmann::json view;
            BlockInvert(block, view);
            views.push_back(std::move(view));
        }
    }
    // The text is replaced only here, after every block was read and parsed; each earlier return
    // leaves an error message in it, so callers must look at the result before using it as JSON.
    text = views.dump(indent);
    return 0;
}

// On false the response is already complete, so the caller must return without setting another
// body.
bool AdmitDiagnosticsClient(const httplib::Request& request, httplib::Response& response)
{
    if (MagicSingleton<Config>::GetInstance()->GetDiagnosticsAllow().AllowsClient(request.remote_addr))
    {
        return true;
    }
    LogRefusal("diagnostics client not on the allow-list", request.path);
    response.status = 403;
    response.set_content("forbidden", "text/plain");
    return false;
}

void _ApiPrintBlock(const httplib::Request& request, httplib::Response& response)
{
    const int32_t num = QueryNumber(request, "num", 100);
    const int32_t height = QueryNumber(request, "height", 0);
    const int32_t hash = QueryNumber(request, "hash", 0);
    // Only the presence of the parameter counts, so "pre_hash_flag=0" switches it on too.
    const bool preHashFlag = request.has_param("pre_hash_flag");
    std::string text;
    // A nonzero hash wins over height. Since 0 also stands for absent, "height=0" ends in the last
    // branch rather than in a range starting at 0.
    if (hash != 0)
    {
        text = PrintBlocksHash(num, preHashFlag);
    }
    else if (height != 0)
    {
        text = PrintRangeContractBlocks(height, num, preHashFlag);
    }
    else
    {
        text = PrintContractBlocks(num, preHashFlag);
    }
    response.set_content(text, "text/plain");
}

void _ApiGetBlock(const httplib::Request& request, httplib::Response& response)
{
    std::string text;
    if (BuildBlockViews(QueryNumber(request, "top", 0), QueryNumber(request, "num", 0), -1, text) != 0)
    {
        text.clear();
    }
    response.set_content(text, "application/json");
}

// The client is checked before a slot is taken, so a refused client never uses up a place. The
// build function runs at most once, on the calling thread, and not at all after a refusal.
void ServeDiagnosticsReport(const httplib::Request& request, httplib::Response& response,
                            const std::function<std::string()>& build)
{
    if (!AdmitDiagnosticsClient(request, response))
    {
        return;
    }
    // The slot is a local of the whole function, so it outlives the call to build and covers all
    // of the report's work.
    DiagnosticsSlot slot;
    if (!slot.Held())
    {
        LogRefusal("diagnostics busy", request.path);
        response.status = 503;
        response.set_content(kDiagnosticsBusy, "text/plain");
        return;
    }
    response.set_content(build(), "text/plain");
}

void _ApiPub(const httplib::Request& request, httplib::Response& response)
{
    ServeDiagnosticsReport(request, response, BuildProcessReport);
}

void _GetRequesterIP(const httplib::Request& request, httplib::Response& response)
{
    response.set_content(request.remote_addr, "application/json");
}

void ApiInfo(const httplib::Request& request, httplib::Response& response)
{
    ServeDiagnosticsReport(request, response, BuildInfoReport);
}

void ApiPrintAllBlocks(const httplib::Request& request, httplib::Response& response)
{
    const int32_t start = QueryNumber(request, "startHeight", 0);
    const int32_t end = QueryNumber(request, "endHeight", 0);
    // The file is written inside the gated callback, so a client that is refused or finds every
    // slot taken causes no disk work.
    ServeDiagnosticsReport(request, response, [start, end] {
        std::string path;
        switch (WriteBlockHashFile(start, end, ".", path))
        {
            case 0:
                return std::string("print success");
            case -1:
                return std::string("height error");
            default:
                return std::string("file error");
        }
    });
}
