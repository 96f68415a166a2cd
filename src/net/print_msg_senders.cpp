/*
 * Builds the console's two test messages and hands them to callables passed in, so the same logic
 * runs on the live node or on substitutes. Each sender is a pair: the form with parameters does
 * the work, and the form without binds the real broadcast, node map, send and random source to it.
 * A big-data send goes from a typed id to a copied node record, then through a checked size to a
 * random text and one send.
 */
#include "net/print_msg_senders.h"

#include <iostream>
#include <memory>
#include <random>

#include "ca/console_input.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace net_com
{
namespace
{
constexpr uint32_t kLetters = 26;
constexpr uint32_t kCases = 2;
}  // namespace

int BroadCastMessageByTest(const PrintMsgBroadcast& broadcast)
{
    PrintMsgReq req;
    req.set_data(kBroadcastTestText);
    req.set_type(kPrintMsgTypePrint);
    if (!broadcast(req))
    {
        ERRORLOG(":broadcast PrintMsgReq failed!");
        return -1;
    }
    return 0;
}

int BroadCastMessageByTest()
{
    return BroadCastMessageByTest(
        [](const PrintMsgReq& req) { return BroadCastMessage(req, kCompress_True, kEncrypt_False, kPriority_Low_0); });
}

BigDataServices BigDataServices::Default()
{
    BigDataServices services;
    services.findNode = [](const std::string& id, Node& node) {
        return MagicSingleton<PeerNode>::GetInstance()->FindNode(id, node);
    };
    services.send = [](const Node& node, const PrintMsgReq& req) {
        return SendMessage(node, req, kCompress_True, kPriority_Low_0);
    };
    // One engine for the dialog's lifetime in the console thread; the letters are a
    // load test, not a secret.
    services.uniform = [engine = std::make_shared<std::mt19937>(std::random_device{}())](uint32_t bound) {
        // Both ends of the distribution are included, hence bound - 1: a bound of 26 gives 0 to
        // 25. The engine sits behind a shared_ptr, so copies of this callable continue one
        // sequence instead of each repeating it.
        return std::uniform_int_distribution<uint32_t>(0, bound - 1)(*engine);
    };
    return services;
}

std::string RandomBigDataText(size_t count, const std::function<uint32_t(uint32_t)>& uniform)
{
    std::string text;
    text.reserve(count + kBigDataTailLength);
    for (size_t i = 0; i < count; ++i)
    {
        // Each letter takes two draws, case first: draws of 1 and 2 give 'a' + 2, which is 'c'.
        const char first = uniform(kCases) == 0 ? 'A' : 'a';
        text.push_back(static_cast<char>(first + uniform(kLetters)));
    }
    text += kBigDataTail;
    return text;
}

bool SendBigDataByTest(std::istream& in, std::ostream& out, const BigDataServices& services)
{
    const auto id = AskConsoleWord(in, out, "please input id:");
    Node node;
    // The id is tested first, because an empty optional must not be dereferenced.
    if (!id || !services.findNode(*id, node))
    {
        DEBUGLOG("invaild id, not in my peer node");
        return false;
    }
    const auto numWord = AskConsoleWord(in, out, "please input test byte num:");
    const auto num = numWord ? ParseConsoleInteger(*numWord) : std::nullopt;
    // The range is checked before the cast to size_t below, where -1 would become a huge count. 0
    // is accepted and sends the tail alone.
    if (!num || *num < 0 || *num > kMaxBigDataTestBytes)
    {
        out << "invalid byte num, input 0 to " << kMaxBigDataTestBytes << std::endl;
        ERRORLOG("big data test: byte num refused");
        return false;
    }
    PrintMsgReq req;
    req.set_data(RandomBigDataText(static_cast<size_t>(*num), services.uniform));
    req.set_type(kPrintMsgTypeFile);
    if (!services.send(node, req))
    {
        ERRORLOG("big data test: not queued for {}", node.address);
    }
    return true;
}

bool SendBigDataByTest()
{
    return SendBigDataByTest(std::cin, std::cout, BigDataServices::Default());
}
}  // namespace net_com
