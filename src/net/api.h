#ifndef ZOR_NET_API_H
#define ZOR_NET_API_H

#include <cstdint>
#include <string>

#include "net/node.h"

// The calls through which the node brings its network up and sends protobuf messages
// to peers. All calls may be made from any thread unless said otherwise.
namespace net_com
{
enum Compress : uint8_t
{
    kCompress_False = 0,
    kCompress_True = 1,
};

enum Encrypt : uint8_t
{
    kEncrypt_False = 0,
    kEncrypt_True = 1,
};

// 0 to 15, written into the low four bits of the frame's flag; the receiver serves
// higher priorities first. Any value in between may be passed by a cast.
enum Priority : uint8_t
{
    kPriority_Low_0 = 0,
    kPriority_Middle_8 = 8,
    kPriority_High_15 = 15,
};

// How long InitConnection waits for an outgoing connection to complete.
inline constexpr int kConnectWaitMs = 3000;

// Opens a non-blocking TCP connection to (ip in network byte order, port) and waits up
// to kConnectWaitMs for it. Answers the socket (> 0) once connected; the local port of
// the socket is written to localPort whatever the outcome. Failures, with everything
// opened closed again: -1 socket not made or not non-blocking, -2 private epoll set not
// made, -3 socket not added to it, -4 still connecting after the wait, -5 pending error
// not readable, -6 the connection failed, -7 connect failed at once.
int InitConnection(uint32_t ip, uint16_t port, uint16_t& localPort);

// Marks a record as a connection opened by this node (connection kind 1). Always true.
bool AnalysisConnectionKind(Node& node);

}  // namespace net_com

#endif
