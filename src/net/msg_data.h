#ifndef ZOR_NET_MSG_DATA_H
#define ZOR_NET_MSG_DATA_H

#include <cstdint>
#include <string>

#include "net/net_pack.h"

// What a queue entry stands for.
enum DataType : int32_t
{
    E_READ = 0,   // the socket has bytes to read ("ReadQueue")
    E_WORK = 1,   // one complete received frame ("WorkQueue")
    E_WRITE = 2,  // the connection's send cache has bytes to write ("WriteQueue")
};

// One entry of the network queues and the delivery context of every message
// handler: the handler answers on the same connection through it.
// A plain value, copied and moved member by member.
struct MsgData
{
    DataType type = E_READ;
    int fd = -1;
    // Host order. The peer's port for a connection the peer opened, the local
    // port of our socket for one this node opened (the buffer key's port).
    uint16_t port = 0;
    // The peer's IPv4 address in network byte order (as inet_addr gives it).
    uint32_t ip = 0;
    // E_WORK: the frame without its length field; empty otherwise.
    std::string data;
    // E_WORK: the frame cut apart; a default NetPack (priority 0) otherwise.
    NetPack pack;
};

#endif
