/*
 * Small network probes for the console, each a single pass from prompt to service call to printed
 * or logged result. Most act through the service struct; the counter report reads the global
 * counter map directly, and the send dialog takes just a send function. That dialog sits in
 * net_com and is also what the default sendOneMessage service runs, so the menu entry reaches it
 * through the struct. Where a prompt meets the end of input, the probe returns without acting.
 */
#include "ca/console_net_tools.h"

#include <iostream>
#include <map>
#include <mutex>
#include <utility>

#include "ca/console_input.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "net/protobuf_dispatcher.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
constexpr double kBytesPerKilobyte = 1024.0;
constexpr int32_t kPrintMsgTypeText = 0;
}  // namespace

NetToolServices NetToolServices::Default()
{
    NetToolServices services;
    services.sendOneMessage = [] { return net_com::SendOneMessageByInput(); };
    services.nodes = [] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false); };
    // Writes to standard output whatever stream the caller passed, so ShowMyKBucket's `out`
    // receives only the heading.
    services.print = [](const std::vector<Node>& nodes) { MagicSingleton<PeerNode>::GetInstance()->Print(nodes); };
    services.deleteNode = [](const std::string& id) { MagicSingleton<PeerNode>::GetInstance()->DeleteNode(id); };
    services.selfId = [] { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); };
    services.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    services.broadcast = [](const EchoReq& req) {
        return net_com::BroadCastMessage(req, net_com::kCompress_True, net_com::kEncrypt_False,
                                         net_com::kPriority_Low_0);
    };
    return services;
}

void SendMessageToUser(const NetToolServices& services)
{
    if (services.sendOneMessage() == 0)
    {
        DEBUGLOG("send one msg Succ.");
    }
    else
    {
        DEBUGLOG("send one msg Fail.");
    }
}

void SendMessageToUser()
{
    SendMessageToUser(NetToolServices::Default());
}

void ShowMyKBucket(std::ostream& out, const NetToolServices& services)
{
    out << "The K bucket is being displayed..." << std::endl;
    services.print(services.nodes());
}

void ShowMyKBucket()
{
    ShowMyKBucket(std::cout, NetToolServices::Default());
}

void KickOutNode(std::istream& in, std::ostream& out, const NetToolServices& services)
{
    // The word is used as typed, without the address check that the send dialog makes.
    const auto id = AskConsoleWord(in, out, "input id:");
    if (!id)
    {
        return;
    }
    services.deleteNode(*id);
    out << "Kick out node succeed!" << std::endl;
}

void KickOutNode()
{
    KickOutNode(std::cin, std::cout, NetToolServices::Default());
}

void TestEcho(std::istream& in, std::ostream& out, const NetToolServices& services)
{
    const auto word = AskConsoleWord(in, out, "please input message:");
    if (!word)
    {
        return;
    }
    EchoReq req;
    req.set_id(services.selfId());
    // "hi" at time 1700000000000000 becomes "hi_1700000000000000". Only one word is taken; further
    // words on the same line stay in the stream for the next prompt.
    req.set_message(*word + "_" + std::to_string(services.now()));
    // A failed broadcast shows up in the log only, not on `out`.
    if (!services.broadcast(req))
    {
        ERRORLOG(":broadcast EchoReq failed!");
    }
}

void TestEcho()
{
    TestEcho(std::cin, std::cout, NetToolServices::Default());
}

void PrintReqAndAck(std::ostream& out)
{
    std::map<std::string, std::pair<uint32_t, uint64_t>> counters;
    {
        // Copied, so that a slow console never holds up the receiving threads.
        std::lock_guard<std::mutex> lock(global::g_mutexReqCntMap);
        counters = global::g_reqCntMap;
    }
    const std::string rule(kReqCounterRuleWidth, '-');
    out << rule << std::endl;
    // Counts are integers and are not affected. In the default number format 12345678 bytes,
    // 11.7738 MB, prints as 11.8, and sizes from 1000 MB switch to exponent form, such as
    // 1.23e+03.
    out.precision(kReqCounterPrecision);
    double total = 0;
    for (const auto& [name, counter] : counters)
    {
        out << name << ": " << counter.first << " size: "
            << static_cast<double>(counter.second) / kBytesPerKilobyte / kBytesPerKilobyte << " MB" << std::endl;
        // Summed in bytes and converted once at the end, so the total does not add up the rounded
        // sizes printed above it.
        total += static_cast<double>(counter.second);
    }
    out << rule << std::endl;
    out << "Total: " << total / kBytesPerKilobyte / kBytesPerKilobyte << " MB" << std::endl;
}

void PrintReqAndAck()
{
    PrintReqAndAck(std::cout);
}

namespace net_com
{
int SendOneMessageByInput(std::istream& in, std::ostream& out, const PrintMsgSend& send)
{
    DEBUGLOG("\033[31mSendOneMessageByInput start\033[0m");
    auto id = AskConsoleWord(in, out, "please input id:");
    // Ends on a valid address or on the end of input; testing `id` first keeps the empty optional
    // from being dereferenced.
    while (id && !isValidAddress(*id))
    {
        id = AskConsoleWord(in, out, "invalid id , please input id:");
    }
    if (!id)
    {
        return -1;
    }
    const auto message = AskConsoleWord(in, out, "please input msg:");
    // An ended input is carried along as an empty optional: without a message the number is not
    // asked for, and the single check below catches either case.
    const auto numWord = message ? AskConsoleWord(in, out, "please input num:") : std::nullopt;
    const auto num = numWord ? ParseConsoleInteger(*numWord) : std::nullopt;
    // Besides capping the tries, this guarantees that `message` holds a value and that the loop
    // runs at least once. "0" and "1001" are both refused, with a log entry only.
    if (!num || *num < 1 || *num > kMaxConsoleSendTries)
    {
        ERRORLOG("send dialog: number of tries refused");
        return -1;
    }
    // Built once and sent unchanged on each try.
    PrintMsgReq req;
    req.set_data(*message);
    req.set_type(kPrintMsgTypeText);
    bool sent = false;
    for (int64_t i = 1; i <= *num; ++i)
    {
        // Overwritten on each try, so the last one alone decides the result: fail, fail, success
        // returns 0, while success, success, fail returns -1. A failed try does not end the loop.
        sent = send(*id, req);
        if (sent)
        {
            out << "The " << i << " send success" << std::endl;
        }
        else
        {
            out << "The0 " << i << " send fail" << std::endl;
        }
    }
    return sent ? 0 : -1;
}

int SendOneMessageByInput()
{
    return SendOneMessageByInput(std::cin, std::cout, [](const std::string& id, const PrintMsgReq& req) {
        return SendMessage(id, req);
    });
}
}  // namespace net_com
