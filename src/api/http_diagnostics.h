#ifndef ZOR_API_HTTP_DIAGNOSTICS_H
#define ZOR_API_HTTP_DIAGNOSTICS_H

#include <cstdint>
#include <functional>
#include <string>

#include <httplib.h>

// The diagnostic routes: "/block" (block listing text), "/get_block" (block views as
// JSON), "/pub" (process report), "/GetPublicIp" (the caller's address) and, in
// api/host_report.h, "/SystemInfo". They read only query-string parameters, converted
// as by atol and taken as 32-bit numbers. "/pub" and "/SystemInfo" answer only
// clients of the diagnostics allow-list (status 403 "forbidden" otherwise, one log
// line per client and minute) and only while a place of the building limit is free
// (status 503 with the busy text). Listings and block views are chain data, bounded
// and open to all. HTTP worker threads, several at once.

// A parameter as atol reads it (leading blanks, a sign, digits), low 32 bits; the
// default when the parameter is absent.
int32_t QueryNumber(const httplib::Request& request, const char* key, int32_t absent);

// The JSON array of the block views (api/block_json_view.h) of every block stored at
// heights top to min(top + num, chain top), num lowered to kBlockViewsMaxSpan, with
// `indent` (-1 compact). 0; -1 top or num negative; -2 top above the chain top; -3
// hashes unreadable; -4 a block unreadable; -5 a block unparsable; on a failure `text`
// holds its log line and no views.
int BuildBlockViews(int32_t top, int32_t num, int indent, std::string& text);

// True when the request's client may have a diagnostics report; else answers 403.
bool AdmitDiagnosticsClient(const httplib::Request& request, httplib::Response& response);

// Answers `build`'s text for an admitted client while a diagnostics slot is free; 403
// for another client, 503 kDiagnosticsBusy when every slot is taken.
void ServeDiagnosticsReport(const httplib::Request& request, httplib::Response& response,
                            const std::function<std::string()>& build);

void _ApiPrintBlock(const httplib::Request& request, httplib::Response& response);
// Failures answer an empty body (the log line says why).
void _ApiGetBlock(const httplib::Request& request, httplib::Response& response);
void _ApiPub(const httplib::Request& request, httplib::Response& response);
void _GetRequesterIP(const httplib::Request& request, httplib::Response& response);

// Two handlers that no route serves (register one to reach it); each answers only what
// ServeDiagnosticsReport admits, as "text/plain".
// ApiInfo: "queue:", then the queue sizes, the account balances and the peer list of
// the "/pub" report.
void ApiInfo(const httplib::Request& request, httplib::Response& response);
// ApiPrintAllBlocks: writes the block hash file (ca/console_block_listing.h) of the
// heights "startHeight" (default 0) to "endHeight" (default 0) into the working
// directory and answers "print success"; "height error" for a range outside the
// chain, "file error" when the file cannot be written.
void ApiPrintAllBlocks(const httplib::Request& request, httplib::Response& response);

#endif
