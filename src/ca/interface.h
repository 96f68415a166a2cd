#ifndef ZOR_CA_INTERFACE_H
#define ZOR_CA_INTERFACE_H

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/global.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/msg_data.h"
#include "utils/util.h"

// The registration of every chain-layer message handler with the dispatcher, and the
// frame of the peer queries: a query is answered exactly once, on the connection that
// carried it, with this node's version, a code and the code's message.

// Answers go out at this priority, neither compressed nor encrypted.
inline constexpr int kAckPriority = 14;
// A work function that throws is answered with this code (plus the query's shift),
// never with success.
inline constexpr int kQueryWorkThrew = -99;

// Registers every chain-layer handler that this build has, each in the map whose pool
// runs it. Start-up only, before the network delivers messages; cannot fail.
void RegisterInterface();

// The rows of the registration table: message type, handler name, map name. All rows,
// built or not, in table order; for diagnostics and tests.
struct HandlerRow
{
    std::string type;
    std::string handler;
    std::string map;
};
const std::vector<HandlerRow>& HandlerTable();

// Fills in the answer: `version` = kNodeVersion, `code`, and `message` (when empty,
// the table's text for `code`, empty when the table has none).
template <typename Ack>
void CompleteAck(const std::map<int, std::string>& codes, Ack& ack, int code, const std::string& message)
{
    ack.set_version(kNodeVersion);
    ack.set_code(code);
    if (!message.empty())
    {
        ack.set_message(message);
        return;
    }
    auto it = codes.find(code);
    ack.set_message(it == codes.end() ? std::string() : it->second);
}

// CompleteAck, then sends the answer back on `from`'s connection (the result of the
// send is not checked).
template <typename Ack>
void ReturnAckCode(const MsgData& from, std::map<int, std::string> codes, Ack& ack, int code,
                   const std::string& message)
{
    CompleteAck(codes, ack, code, message);
    NetSendMessage(from, ack, static_cast<net_com::Priority>(kAckPriority));
}

// How a frame answers: (table, answer, code). ReturnAckCode on the request's
// connection unless a test or another transport gives its own.
template <typename Ack>
using AckReply = std::function<void(const std::map<int, std::string>&, Ack&, int)>;

// Answers once when it goes out of scope while armed, with the code variable's value
// at that moment: on every way out of a handler, exceptions included.
template <typename Ack>
class AckGuard
{
public:
    AckGuard(const std::map<int, std::string>& codes, Ack& ack, const int& code, AckReply<Ack> reply)
        : _codes(codes), _ack(ack), _code(code), _reply(std::move(reply))
    {
    }
    ~AckGuard()
    {
        if (!_armed)
        {
            return;
        }
        try
        {
            _reply(_codes, _ack, _code);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("answer not sent: {}", e.what());
        }
    }
    AckGuard(const AckGuard&) = delete;
    AckGuard& operator=(const AckGuard&) = delete;

    void Disarm() { _armed = false; }

private:
    const std::map<int, std::string>& _codes;
    Ack& _ack;
    const int& _code;
    AckReply<Ack> _reply;
    bool _armed = true;
};

template <typename Ack>
AckReply<Ack> ReplyOn(const MsgData& from)
{
    return [from](const std::map<int, std::string>& codes, Ack& ack, int code) {
        ReturnAckCode(from, codes, ack, code, "");
    };
}

// The frame of one query: version check (-1 without running `work`), the work
// function, its code shifted by `shift` (a thrown exception gives kQueryWorkThrew +
// shift, logged), and exactly one answer through `reply`. Answers the code sent.
template <typename Req, typename Ack>
int RunQuery(const std::shared_ptr<Req>& req, std::map<int, std::string> codes, int shift,
             const std::function<int(const std::shared_ptr<Req>&, Ack&)>& work, AckReply<Ack> reply)
{
    Ack ack;
    int code = 0;
    AckGuard<Ack> guard(codes, ack, code, std::move(reply));
    if (req == nullptr || Util::IsVersionCompatible(req->version()) != 0)
    {
        code = -1;
        return code;
    }
    try
    {
        const int ret = work(req, ack);
        code = ret == 0 ? 0 : ret + shift;
    }
    catch (const std::exception& e)
    {
        ERRORLOG("query work threw: {}", e.what());
        code = kQueryWorkThrew + shift;
    }
    return code;
}

#endif
