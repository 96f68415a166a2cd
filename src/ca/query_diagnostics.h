#ifndef ZOR_CA_QUERY_DIAGNOSTICS_H
#define ZOR_CA_QUERY_DIAGNOSTICS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/msg_data.h"

#include "sync_block.pb.h"

// The answering side of a peer's diagnostics requests: a part of a daily log file, a
// block listing, the host report, the process report and the JSON of a range of
// blocks. Each request is answered with one message whose `data` is the whole text,
// sent to the node named in the request's `address` once that node is confirmed as the
// peer of the request's connection (compressed, priority 14). The log, host and
// process reports are answered only for node ids on the operator's allow-list
// (config.json, common/diagnostics_allow.h); others get kDiagnosticsRefused. At most
// kDiagnosticsMaxBuilding answers are built at once; a request past it gets
// kDiagnosticsBusy. Handlers run on the ca task pool, several at once.

// Answers built at once, HTTP and peers together.
inline constexpr int kDiagnosticsMaxBuilding = 2;
// The block JSON answer covers at most this many heights after its first.
inline constexpr int kBlockViewsMaxSpan = 500;

inline constexpr const char* kDiagnosticsRefused = "refused: this node is not on the diagnostics allow-list";
inline constexpr const char* kDiagnosticsBusy = "refused: too many diagnostics answers are being built";

// What the HTTP layer builds for the answers: the host report, and the JSON views of
// the blocks from `top` to `top + num` (kBlockViewsMaxSpan at most) with its code
// (0; -1 top or num negative; -2 top above the chain top; -3 hashes unreadable; -4 a
// block unreadable; -5 a block unparsable). Installed once at start-up.
struct DiagnosticsSources
{
    std::function<std::string()> hostReport;
    std::function<int(int32_t top, int32_t num, int indent, std::string& text)> blockViews;
};
void SetDiagnosticsSources(DiagnosticsSources sources);

// One of the kDiagnosticsMaxBuilding places, held while alive; Held() is false when
// all were taken (then nothing is held). Any thread.
class DiagnosticsSlot
{
public:
    DiagnosticsSlot();
    ~DiagnosticsSlot();
    DiagnosticsSlot(const DiagnosticsSlot&) = delete;
    DiagnosticsSlot& operator=(const DiagnosticsSlot&) = delete;
    bool Held() const { return _held; }

private:
    bool _held = false;
};

// The file a log request names, inside "logs/"; empty for a name that is empty, "."
// or "..", or holds "/" (answered as a missing file).
std::string LogRequestPath(const std::string& filename);

// The answer texts, without sending.
std::string LogAnswerText(const std::string& startTime, const std::string& endTime, int lines,
                          const std::string& filename);
std::string BlockListingText(int num, int height, bool hash, bool preHashFlag);

// Build and send each answer; 0.
int SendLogAck(const std::string& startTime, const std::string& endTime, const int& lines,
               const std::string& address, const std::string& msgId, const std::string& filename);
int SendRpcBlockAck(const std::string& address, const int& num, const int& height, const bool& hash,
                    const bool& preHashFlag, const std::string& msgId);
int SendRpcSySInfoAck(const std::string& address, const std::string& msgId);
int SendRpcPubAck(const std::string& address, const std::string& msgId);
// 0; -1 to -5 as DiagnosticsSources::blockViews, answered "error <code>: <what>".
int SendRpcBlockInfoAck(const std::string& address, const int& num, const int& top, const std::string& msgId);

// 0; -1 the sender is not the peer of the connection (nothing sent or stored).
int HandleLogReq(const std::shared_ptr<GetLogReq>& req, const MsgData& from);
int HandleRpcBlockReq(const std::shared_ptr<GetRpcBlockReq>& req, const MsgData& from);
int HandleRpcSySInfoReq(const std::shared_ptr<GetRpcSySInfoReq>& req, const MsgData& from);
int HandleRpcPubReq(const std::shared_ptr<GetRpcPubReq>& req, const MsgData& from);
int HandleRpcBlockInfoReq(const std::shared_ptr<GetRpcBlockInfoReq>& req, const MsgData& from);
// Hand the answer to the asker's wait; 0 whether or not the wait took it.
int HandleLogAck(const std::shared_ptr<GetLogAck>& ack, const MsgData& from);
int HandleRpcBlockAck(const std::shared_ptr<GetRpcBlockAck>& ack, const MsgData& from);
int HandleRpcSySInfoAck(const std::shared_ptr<GetRpcSySInfoAck>& ack, const MsgData& from);
int HandleRpcPubAck(const std::shared_ptr<GetRpcPubAck>& ack, const MsgData& from);
int HandleRpcBlockInfoAck(const std::shared_ptr<GetRpcBlockInfoAck>& ack, const MsgData& from);

#endif
