#ifndef ZOR_NET_PRINT_MSG_SENDERS_H
#define ZOR_NET_PRINT_MSG_SENDERS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "net/net_pack.h"
#include "net/net_services.h"
#include "net/node.h"

#include "net.pb.h"

// The console's network probes that send PrintMsgReq test messages: a greeting to
// every peer, and a text of random letters of a typed size to one peer, which writes
// it to its "bigdata.txt". Console thread; nothing is kept between calls. Each
// no-argument form reads std::cin, writes std::cout and uses the node's own services.
namespace net_com
{
// The text every peer is greeted with.
inline constexpr char kBroadcastTestText[] = "Hello World!";
// PrintMsgReq types: 0 is printed by the receiver, any other is written to its file.
inline constexpr int32_t kPrintMsgTypePrint = 0;
inline constexpr int32_t kPrintMsgTypeFile = 1;
// What ends every big-data text, so that the receiver's file shows its end.
inline constexpr char kBigDataTail[] = "zzzzz";
inline constexpr size_t kBigDataTailLength = sizeof(kBigDataTail) - 1;
// The most random letters one big-data text may hold: with its tail it is the largest
// text a peer takes in, far below the largest frame.
inline constexpr int64_t kMaxBigDataTestBytes = static_cast<int64_t>(kMaxPrintDataBytes - kBigDataTailLength);
static_assert(static_cast<uint64_t>(kMaxBigDataTestBytes) + kBigDataTailLength < kFrameMaxLen);

// Hands `req` to every peer; false when it could not be broadcast.
using PrintMsgBroadcast = std::function<bool(const PrintMsgReq& req)>;

// Broadcasts a PrintMsgReq of type 0 carrying kBroadcastTestText. 0 when broadcast;
// -1, logged, when not.
int BroadCastMessageByTest(const PrintMsgBroadcast& broadcast);
// Through net_com::BroadCastMessage (compressed, not encrypted, priority 0).
int BroadCastMessageByTest();

// What the big-data dialog reaches; Default() is the node's own. A test replaces them.
struct BigDataServices
{
    // The node-map record of `id` (PeerNode::FindNode); false when there is none.
    std::function<bool(const std::string& id, Node& node)> findNode;
    // Sends `req` to the peer (net_com::SendMessage, node form: encrypted, compressed,
    // priority 0); true when queued.
    std::function<bool(const Node& node, const PrintMsgReq& req)> send;
    // A value drawn uniformly from 0 ... bound - 1 (bound > 0).
    std::function<uint32_t(uint32_t bound)> uniform;

    static BigDataServices Default();
};

// The text of `count` random letters (each upper or lower case with equal chance, the
// letter uniform over the 26) followed by kBigDataTail.
std::string RandomBigDataText(size_t count, const std::function<uint32_t(uint32_t)>& uniform);

// Asks "please input id:" and looks the id up as typed; unknown (or the end of input):
// logged at debug level, false. Then asks "please input test byte num:" for a count of
// 0 ... kMaxBigDataTestBytes (anything else is refused on `out`, false) and sends
// RandomBigDataText of it to that peer as a PrintMsgReq of type kPrintMsgTypeFile.
// true once handed to the send, whatever it gave (a failed send is logged).
bool SendBigDataByTest(std::istream& in, std::ostream& out, const BigDataServices& services);
bool SendBigDataByTest();
}  // namespace net_com

#endif
