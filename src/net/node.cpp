/*
 * Turns a peer record into one line of text, with both IPs converted by IpPort::IpSz and the other
 * printed fields written as stored; pub, sign and identity are left out of the line.
 */
#include "net/node.h"

#include <iostream>
#include <sstream>

#include "net/ip_port.h"

std::string Node::InfoStr() const
{
    std::ostringstream out;
    out << "  ip(" << IpPort::IpSz(publicIp) << ")"
        << "  port(" << publicPort << ")"
        << "  ip_l(" << IpPort::IpSz(listenIp) << ")"
        << "  port_l(" << listenPort << ")"
        << "  kind(" << static_cast<uint32_t>(connKind) << ")"
        << "  fd(" << fd << ")"
        << "  addr(0x" << address << ")"
        << "  pulse(" << pulse << ")"
        << "  height( " << height << " )"
        << "  name(" << name << ")"
        << "  version(" << version << ")"
        << "  logo(" << logo << ")" << std::endl;
    return out.str();
}

void Node::Print() const
{
    std::cout << InfoStr() << std::endl;
}
