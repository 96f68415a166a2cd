#ifndef ZOR_CA_QUERY_PROCESS_REPORT_H
#define ZOR_CA_QUERY_PROCESS_REPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// The process report of "/pub" and of a peer's process-report request: the command
// line, the task pools, the counts since process start (Ed25519 checks, the transfer
// generator's hand-overs, refusals and skips, the drops of issued transactions, the
// intake's refusals and parkings of peers' hand-overs), the
// network queues, the received-message counters, the balances of the node's own
// accounts and the node map. Reads each owner's state under its own lock; any thread,
// several at once.

// At most this many bytes of the command line are shown.
inline constexpr size_t kProcessReportCmdlineBytes = 255;

// The whole report text.
std::string BuildProcessReport();
// Its three parts that the info report shows too: the queue lines and an empty line;
// "amount:", a line per account with its balance, two empty lines; the peer count line
// and the node-list text.
std::string ProcessReportQueues();
std::string ProcessReportBalances();
std::string ProcessReportPeers();
// The info report: "queue:", then those three parts.
std::string BuildInfoReport();

// The counters part (steps between the two dash lines and the totals line) for a
// given counter map: per entry "name: count size: MB MB", then the totals; for tests.
std::string ProcessReportCounters(const std::map<std::string, std::pair<uint32_t, uint64_t>>& counters);

// The command line part from the raw bytes of /proc/self/cmdline: at most
// kProcessReportCmdlineBytes, NUL bytes as spaces, cut at the first newline.
std::string ProcessReportCmdline(const std::string& raw);

#endif
