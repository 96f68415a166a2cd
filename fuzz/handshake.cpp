// The handlers a stranger reaches first, called directly with the parsed message on a
// connection from a public address: the key exchange (both ends) and the registration
// (request, answer and the asking side's check of the answering node's entry). The
// first byte picks the handler, the rest is the message's serialized bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_env.h"
#include "net/handle_event.h"
#include "proto/key_exchange.pb.h"
#include "proto/net.pb.h"

namespace
{
template <class T>
std::shared_ptr<T> Parse(const uint8_t* data, size_t size)
{
    auto msg = std::make_shared<T>();
    if (!msg->ParseFromArray(data, static_cast<int>(size)))
    {
        return nullptr;
    }
    return msg;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_env::OpenStore();
    fuzz_env::SelfNode();
    fuzz_env::StartPools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz_env::Connection connection;
    if (size < 1)
    {
        return 0;
    }
    const int which = data[0] % 5;
    ++data;
    --size;
    const MsgData from = connection.Ensure();
    switch (which)
    {
    case 0:
        if (auto req = Parse<KeyExchangeRequest>(data, size))
        {
            HandleKeyExchangeReq(req, from);
        }
        break;
    case 1:
        if (auto ack = Parse<KeyExchangeResponse>(data, size))
        {
            HandleKeyExchangeAck(ack, from);
        }
        break;
    case 2:
        if (auto req = Parse<RegisterNodeReq>(data, size))
        {
            HandleRegisterNodeReq(req, from);
        }
        break;
    case 3:
        if (auto ack = Parse<RegisterNodeAck>(data, size))
        {
            HandleRegisterNodeAck(ack, from);
        }
        break;
    default:
        if (auto info = Parse<NodeInfo>(data, size))
        {
            VerifyRegisterNode(*info, from.ip, from.port);
        }
        break;
    }
    fuzz_env::WaitPoolsIdle();
    return 0;
}
