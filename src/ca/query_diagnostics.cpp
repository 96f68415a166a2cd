/*
 * Serves five diagnostic requests from peers and takes in the five matching answers. A request
 * handler goes through Answer, which confirms the sender, checks the allow-list where told to,
 * takes a DiagnosticsSlot and runs the Send function that builds the text and sends it under the
 * request's message id. An arriving answer goes through HandOver to the GlobalDataManager wait
 * with that id. Threads share the report sources, guarded by a mutex, and the atomic count of
 * answers being built.
 */
#include "ca/query_diagnostics.h"

#include <mutex>

#include "ca/console_block_listing.h"
#include "ca/interface.h"
#include "ca/query_log_search.h"
#include "ca/query_process_report.h"
#include "common/config.h"
#include "common/global_data.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace
{
std::mutex g_sourcesMutex;
DiagnosticsSources g_sources;
std::atomic<int> g_building{0};

// Returns a copy, so a long report runs without holding the mutex, and a concurrent
// SetDiagnosticsSources does not pull the callbacks from under it.
DiagnosticsSources Sources()
{
    std::lock_guard<std::mutex> lock(g_sourcesMutex);
    return g_sources;
}

bool NodeAllowed(const std::string& nodeId, const char* what)
{
    if (MagicSingleton<Config>::GetInstance()->GetDiagnosticsAllow().AllowsNode(nodeId))
    {
        return true;
    }
    WARNLOG("diagnostics: {} refused to node {}, not on the allow-list", what, nodeId);
    return false;
}

template <typename Ack>
void SendAnswer(const std::string& address, const std::string& msgId, const std::string& text)
{
    Ack ack;
    ack.set_address(MagicSingleton<PeerNode>::GetInstance()->GetSelfId());
    ack.set_msg_id(msgId);
    ack.set_data(text);
    NetSendMessage(address, ack, net_com::kCompress_True, net_com::kEncrypt_False,
                   static_cast<net_com::Priority>(kAckPriority));
}

// The common frame of the five requests: the sender confirmed, then the answer built
// within a place of the limit (or the busy text).
template <typename Req, typename Ack>
int Answer(const std::shared_ptr<Req>& req, const MsgData& from, const char* what, bool needsAllow,
           const std::function<int()>& build)
{
    // A request whose address is not confirmed for its connection gets no reply, as there is no
    // confirmed address to send one to. The null test comes first because the address is read from
    // the request.
    if (req == nullptr || !PeerNode::PeerNodeVerifyNodeId(from.fd, req->address()))
    {
        return -1;
    }
    // Tested before the slot is taken, so refused nodes use up no building places.
    if (needsAllow && !NodeAllowed(req->address(), what))
    {
        SendAnswer<Ack>(req->address(), req->msg_id(), kDiagnosticsRefused);
        return 0;
    }
    // The place is held until the function returns, so it covers both building and sending and is
    // also given back after a caught exception.
    DiagnosticsSlot slot;
    if (!slot.Held())
    {
        WARNLOG("diagnostics: {} for {} refused, {} answers are being built", what, req->address(),
                kDiagnosticsMaxBuilding);
        SendAnswer<Ack>(req->address(), req->msg_id(), kDiagnosticsBusy);
        return 0;
    }
    try
    {
        // The result is not used: SendRpcBlockInfoAck, for one, has already put its failure code
        // into the text it sent.
        build();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("diagnostics: {} failed: {}", what, e.what());
        SendAnswer<Ack>(req->address(), req->msg_id(), std::string("error: ") + what + " failed");
    }
    return 0;
}

template <typename Ack>
int HandOver(const std::shared_ptr<Ack>& ack, const MsgData& from)
{
    if (ack == nullptr || !PeerNode::PeerNodeVerifyNodeId(from.fd, ack->address()))
    {
        return -1;
    }
    // The whole answer is stored serialised, under its message id and the sender's confirmed
    // address.
    GlobalDataManager::GetGlobalDataManager().AddWaitData(ack->msg_id(), ack->address(), ack->SerializeAsString());
    return 0;
}
}  // namespace

void SetDiagnosticsSources(DiagnosticsSources sources)
{
    std::lock_guard<std::mutex> lock(g_sourcesMutex);
    g_sources = std::move(sources);
}

DiagnosticsSlot::DiagnosticsSlot()
{
    int now = g_building.load();
    while (now < kDiagnosticsMaxBuilding)
    {
        // Test and increment have to be one step: done apart, two threads could both see the last
        // free place and pass the limit. When the exchange fails, now is reloaded with the current
        // count and the loop tests it again.
        if (g_building.compare_exchange_weak(now, now + 1))
        {
            _held = true;
            return;
        }
    }
}

DiagnosticsSlot::~DiagnosticsSlot()
{
    // A slot that found no place has added nothing, so it must take nothing off.
    if (_held)
    {
        g_building.fetch_sub(1);
    }
}

std::string LogRequestPath(const std::string& filename)
{
    // An empty result means the name is refused. The name node.log gives logs/node.log, while a/b
    // is refused for its slash. A NUL byte is refused because a C string, as passed to
    // FileSeekFilterLogs, ends there.
    if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
        filename.find('\0') != std::string::npos)
    {
        return std::string();
    }
    return "logs/" + filename;
}

std::string LogAnswerText(const std::string& startTime, const std::string& endTime, int lines,
                          const std::string& filename)
{
    DEBUGLOG("start time {},end time {}lines{}", startTime.substr(0, kLogEndTextMaxBytes),
             endTime.substr(0, kLogEndTextMaxBytes), lines);
    const std::string path = LogRequestPath(filename);
    std::string text;
    // The line count selects the mode: 50 reads the last 50 lines, -1 the whole file, and 0
    // filters by start and end time.
    if (lines != 0)
    {
        // A negative count asks for the whole file (up to the cap).
        const uint64_t count = lines < 0 ? UINT64_MAX : static_cast<uint64_t>(lines);
        text = path.empty() ? std::string() : ReadLastNLines(path, count);
    }
    else
    {
        // A refused name answers the read-failure text in this mode, but an empty text when lines
        // were asked for.
        text = path.empty() ? std::string(kLogReadFailure) : FileSeekFilterLogs(path.c_str(), startTime, endTime);
    }
    // The cut counts bytes and can split a multi-byte character, so the UTF-8 cleaning has to come
    // after it.
    if (text.size() > kLogAnswerMaxBytes)
    {
        text.resize(kLogAnswerMaxBytes);
    }
    return CleanInvalidUtf8(text);
}

std::string BlockListingText(int num, int height, bool hash, bool preHashFlag)
{
    DEBUGLOG("num {},height {},hash {},prehashflag{}", num, height, hash, preHashFlag);
    // The hash flag wins over the height: with it set, a height of 50 is ignored. Height 0 stands
    // for none given, so it cannot name a range.
    if (hash)
    {
        return PrintBlocksHash(num, preHashFlag);
    }
    if (height != 0)
    {
        return PrintRangeContractBlocks(height, num, preHashFlag);
    }
    return PrintContractBlocks(num, preHashFlag);
}

int SendLogAck(const std::string& startTime, const std::string& endTime, const int& lines,
               const std::string& address, const std::string& msgId, const std::string& filename)
{
    SendAnswer<GetLogAck>(address, msgId, LogAnswerText(startTime, endTime, lines, filename));
    return 0;
}

int SendRpcBlockAck(const std::string& address, const int& num, const int& height, const bool& hash,
                    const bool& preHashFlag, const std::string& msgId)
{
    SendAnswer<GetRpcBlockAck>(address, msgId, BlockListingText(num, height, hash, preHashFlag));
    return 0;
}

int SendRpcSySInfoAck(const std::string& address, const std::string& msgId)
{
    const auto sources = Sources();
    SendAnswer<GetRpcSySInfoAck>(address, msgId,
                                 sources.hostReport ? sources.hostReport() : std::string("error: no host report"));
    return 0;
}

int SendRpcPubAck(const std::string& address, const std::string& msgId)
{
    SendAnswer<GetRpcPubAck>(address, msgId, BuildProcessReport());
    return 0;
}

int SendRpcBlockInfoAck(const std::string& address, const int& num, const int& top, const std::string& msgId)
{
    const auto sources = Sources();
    std::string text;
    // This code stays when no views are installed; the peer then reads "error -3: no block views".
    int ret = -3;
    if (sources.blockViews)
    {
        ret = sources.blockViews(top, num, 4, text);
    }
    else
    {
        text = "no block views";
    }
    SendAnswer<GetRpcBlockInfoAck>(address, msgId, ret == 0 ? text : "error " + std::to_string(ret) + ": " + text);
    return ret;
}

int HandleLogReq(const std::shared_ptr<GetLogReq>& req, const MsgData& from)
{
    // The lambda captures by reference, which holds because Answer runs it before returning. This
    // report needs the sender on the allow-list, as do the system and process reports.
    return Answer<GetLogReq, GetLogAck>(req, from, "log", true, [&] {
        return SendLogAck(req->starttime(), req->endtime(), req->lines(), req->address(), req->msg_id(),
                          req->filename());
    });
}

int HandleRpcBlockReq(const std::shared_ptr<GetRpcBlockReq>& req, const MsgData& from)
{
    return Answer<GetRpcBlockReq, GetRpcBlockAck>(req, from, "block listing", false, [&] {
        return SendRpcBlockAck(req->address(), req->num(), req->height(), req->hash(), req->prehashflag(),
                               req->msg_id());
    });
}

int HandleRpcSySInfoReq(const std::shared_ptr<GetRpcSySInfoReq>& req, const MsgData& from)
{
    return Answer<GetRpcSySInfoReq, GetRpcSySInfoAck>(req, from, "system report", true,
                                                      [&] { return SendRpcSySInfoAck(req->address(), req->msg_id()); });
}

int HandleRpcPubReq(const std::shared_ptr<GetRpcPubReq>& req, const MsgData& from)
{
    return Answer<GetRpcPubReq, GetRpcPubAck>(req, from, "process report", true,
                                              [&] { return SendRpcPubAck(req->address(), req->msg_id()); });
}

int HandleRpcBlockInfoReq(const std::shared_ptr<GetRpcBlockInfoReq>& req, const MsgData& from)
{
    // As for the block listing, a confirmed sender is enough here and no allow-list entry is
    // needed.
    return Answer<GetRpcBlockInfoReq, GetRpcBlockInfoAck>(req, from, "block views", false, [&] {
        return SendRpcBlockInfoAck(req->address(), req->num(), req->top(), req->msg_id());
    });
}

int HandleLogAck(const std::shared_ptr<GetLogAck>& ack, const MsgData& from)
{
    return HandOver(ack, from);
}

int HandleRpcBlockAck(const std::shared_ptr<GetRpcBlockAck>& ack, const MsgData& from)
{
    return HandOver(ack, from);
}

int HandleRpcSySInfoAck(const std::shared_ptr<GetRpcSySInfoAck>& ack, const MsgData& from)
{
    return HandOver(ack, from);
}

int HandleRpcPubAck(const std::shared_ptr<GetRpcPubAck>& ack, const MsgData& from)
{
    return HandOver(ack, from);
}

int HandleRpcBlockInfoAck(const std::shared_ptr<GetRpcBlockInfoAck>& ack, const MsgData& from)
{
    // A text that reports an error is handed over like any other, so the waiting caller has to
    // tell them apart.
    return HandOver(ack, from);
}
