#ifndef ZOR_NET_NODE_H
#define ZOR_NET_NODE_H

#include <cstdint>
#include <string>

// Who opened a peer's connection.
enum ConnKind : uint32_t
{
    kConnKindNone = 0,      // no connection kind yet
    kConnKindOutgoing = 1,  // opened by this node
    kConnKindIncoming = 2,  // opened by the peer
};

// One peer: a plain value type, copied by value between threads. Two records are
// equal when their addresses are equal.
//
// (publicIp, publicPort) is the key of the connection's buffers in the transport:
// the peer's IP and this node's local port for a connection this node opened, the
// peer's IP and source port for one the peer opened, the own IP and server port in
// the node's own record. IPv4 addresses are held as inet_addr gives them.
class Node
{
public:
    static constexpr int32_t kNoSocket = -1;
    static constexpr int32_t kFullPulse = 3;  // heartbeat credit of a peer that just showed life

    Node() = default;
    explicit Node(const std::string& addr) : address(addr) {}

    bool operator==(const Node& other) const { return address == other.address; }
    bool operator!=(const Node& other) const { return !(*this == other); }

    void ResetHeart() { pulse = kFullPulse; }
    void SetHeight(uint32_t h) { height = h; }
    // true when the record holds a socket (fd > 0).
    bool IsConnected() const { return fd > 0; }

    // One line, parsed back by the HTTP API, so its layout is fixed:
    // "  ip(..)  port(..)  ip_l(..)  port_l(..)  kind(..)  fd(..)  addr(0x..)  pulse(..)
    //  height( .. )  name(..)  version(..)  logo(..)\n".
    std::string InfoStr() const;
    // InfoStr() and one more newline on standard output.
    void Print() const;

    std::string address;   // account address, 40 hex digits without prefix; the node-map key
    std::string pub;       // copied from NodeInfo.pub; empty in the own record
    std::string sign;      // signature over the SHA-256 hex of the address
    std::string identity;  // account public key; the address derives from it
    std::string name;
    std::string logo;
    std::string version;
    uint32_t listenIp = 0;
    uint32_t listenPort = 0;
    uint32_t publicIp = 0;
    uint32_t publicPort = 0;
    uint32_t height = 0;
    ConnKind connKind = kConnKindNone;
    int32_t fd = kNoSocket;
    int32_t pulse = kFullPulse;
};

#endif
