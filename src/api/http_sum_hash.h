#ifndef ZOR_API_HTTP_SUM_HASH_H
#define ZOR_API_HTTP_SUM_HASH_H

#include <cstddef>

#include <httplib.h>

// The sum-hash diagnostics of the HTTP API: plain-text listings of the stored and
// recomputed digests by which nodes compare chains. Each reads only the query
// parameters "startHeight" and "endHeight" (read as the C library's atol and taken
// as 32-bit signed numbers). A parameter error is the whole reply: "startHeight
// error" or "endHeight error". "endHeight" is lowered to the chain top, and one
// request lists at most kSumHashRouteMaxRanges heights; a cut listing ends with the
// line "stopped before height <h>: at most <n> heights per request". HTTP worker
// threads, any number at once; each request reads through its own database object.

// Heights listed by one request of the three routes.
inline constexpr size_t kSumHashRouteMaxRanges = 1000;

// "/printCalcHash": the stored check hashes, startHeight (default 1000) to
// endHeight (default 0) in steps of 1000, both multiples of 1000. Past the newest
// check height the text starts with "max_height = <newest>". "GetBlockComHashHeight
// error" when no newest check height is readable.
void ApiPrintCalc1000SumHash(const httplib::Request& request, httplib::Response& response);

// "/printhundredhash": the stored sum hashes, startHeight (default 100) to endHeight
// (default 0) in steps of 100, both multiples of 100.
void ApiPrintHundredSumHash(const httplib::Request& request, httplib::Response& response);

// "/ComputeSumHash": the lines of "/printhundredhash", a line of 85 "=", then the sum
// hash of each listed range recomputed from the stored block hashes ("aaa" when the
// top is unreadable).
void ApiComputeSumHash(const httplib::Request& request, httplib::Response& response);

#endif
