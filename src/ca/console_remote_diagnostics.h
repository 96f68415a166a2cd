#ifndef ZOR_CA_CONSOLE_REMOTE_DIAGNOSTICS_H
#define ZOR_CA_CONSOLE_REMOTE_DIAGNOSTICS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "ca/query_bounds.h"
#include "ca/query_log_search.h"

// The asking side of the remote diagnostics: the console asks one other node (by its
// node id) for a part of a daily log file, a block listing, its host report, its
// process report or the JSON of a range of blocks, waits for the one answer and writes
// the answer's text into a file of the working directory. Only prompts and short
// status words reach the console. The answer comes from a peer and is hostile: what is
// written is bounded, and the file name, built from what the operator typed, never
// leaves the working directory. The file is replaced through a temporary file and a
// rename, so an old answer is never left half overwritten. Console thread only; each
// operation blocks for up to kRemoteWaitSeconds.

// The wait for the asked node's answer, and the answers expected.
inline constexpr uint32_t kRemoteWaitSeconds = 80;
inline constexpr uint32_t kRemoteAnswers = 1;
// Requests go out compressed, not encrypted, at the answers' priority.
inline constexpr int kRemoteRequestPriority = 14;
// The longest answer file name: the temporary file beside it adds "." and ".XXXXXX"
// and must still fit a name of the file system (255 bytes).
inline constexpr size_t kRemoteFileNameMax = 255 - 8;
// The most of an answer written: a log answer is never longer on the answering side,
// the others never longer than a query answer.
inline constexpr size_t kRemoteLogAnswerMaxBytes = kLogAnswerMaxBytes;
inline constexpr size_t kRemoteAnswerMaxBytes = kQueryAnswerMaxBytes;
// The answer files are the operator's: they may hold balances and host details.
inline constexpr mode_t kRemoteAnswerFileMode = 0600;
// The time-range check wants a node id of this length (after "0x").
inline constexpr size_t kRemoteNodeIdLength = 40;
// The daily log file names of the asked node have this length (zor_YYYY-MM-DD.log).
inline constexpr size_t kRemoteLogFileNameLength = 18;

// The node id prompt of the information requests (the log requests have their own).
inline constexpr const char* kRemoteNodePrompt = "Enter the node account to be obtained:";
// Refusals that the console adds to the Part's own texts.
inline constexpr const char* kRemoteBadNumberText = "Invalid number. Please try again.";
inline constexpr const char* kRemoteBadOutputNameText = "Invalid output file name. Please try again.";

// What the operations reach; Default() is the node's own id, wait registry, transport
// and clock. Tests replace members; every member must be set.
struct RemoteDiagnosticsServices
{
    std::function<std::string()> selfId;
    std::function<bool(uint32_t timeoutSeconds, uint32_t count, std::string& msgId)> createWait;
    std::function<bool(const std::string& msgId, const std::string& node)> addResNode;
    // Sends one of the five requests to `node`.
    std::function<void(const std::string& node, const google::protobuf::Message& req)> send;
    // true when the answer arrived; the answers that arrived (serialised) in `replies`.
    std::function<bool(const std::string& msgId, std::vector<std::string>& replies)> waitData;
    // Now as "YYYY-MM-DD HH:MM:SS" (local time, UTC in the node).
    std::function<std::string()> now;
    // The pause after each operation of a menu (a second).
    std::function<void()> pause;
    // Replaces the file `name` of the working directory with `data`; 0, or the code of
    // WriteFileAtomically.
    std::function<int(const std::string& name, const std::string& data)> writeFile;

    static RemoteDiagnosticsServices Default();
};

// Results of the operations: 0 the answer was written; one code per failed step.
inline constexpr int kRemoteBadStartTime = -1;
inline constexpr int kRemoteBadEndTime = -2;
inline constexpr int kRemoteTimeOrder = -3;
inline constexpr int kRemoteBadFileName = -4;
inline constexpr int kRemoteBadNodeId = -5;
inline constexpr int kRemoteBadNumber = -6;
inline constexpr int kRemoteBadOutputName = -7;
inline constexpr int kRemoteNotRegistered = -8;
inline constexpr int kRemoteNoAnswer = -9;
inline constexpr int kRemoteWriteFailed = -10;

// True when the whole text is four digits, "-", two digits, "-", two digits, "-", two
// digits, ":", two digits, ":", two digits (matched by hand).
bool IsValidTimeFormat(const std::string& text);
// A copy whose third "-" is a space; unchanged with fewer than three.
std::string ReplaceThirdDashWithSpace(const std::string& text);
// A copy with every space replaced by "_".
std::string ReplaceSpacesWithUnderscores(const std::string& text);

// The log by time range: start and end time (YYYY-MM-DD-HH:MM:SS, UTC, start before
// end), the remote file name (18 characters), the node id (40 hex digits after an
// optional "0x"); each refusal goes to `err`. The answer goes to
// "<node>_<date>_<start clock>-<end clock>_<file name>".
int SeekLogByTime(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services);
void SeekLogByTime();
// The last lines of a log file: a line count (32-bit, a negative one asks for the whole
// file), the remote file name, the node id. To "<node>_<count>_<file name>".
int SeekLogByLines(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services);
void SeekLogByLines();
// The block listing: 0 for the default (100 blocks from the top, no hashes) or any
// other number for num, height, preHashFlag (0 or 1) and hash (non-zero: the hash
// listing); then the node id. To "<node>_blockack_<time>", spaces as "_".
int SendRpcBlock(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services);
void SendRpcBlock();
// The host report and the process report: the node id only. To
// "<node>_sysinfoack_<time>" and "<node>_puback_<time>".
int SendRpcSySInfo(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services);
void SendRpcSySInfo();
int SendRpcPub(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services);
void SendRpcPub();
// The JSON of blocks: num, the start height (top), the node id. To
// "<node>_blockInfoack_<time>".
int SendRpcBlockInfo(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services);
void SendRpcBlockInfo();

// The menus: shown again after each operation (and its pause) until "0" or a word that
// is no choice ("Input invalid."), which leaves; the end of input leaves too.
void SeekLog(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services);
void SeekLog();
void SeekInfo(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services);
void SeekInfo();

#endif
