#include "net/node.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <iostream>
#include <sstream>

namespace
{

std::string Dotted(uint32_t ip)
{
    in_addr addr{};
    addr.s_addr = ip;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

}  // namespace

std::string Node::InfoStr() const
{
    std::ostringstream out;
    out << "  ip(" << Dotted(publicIp) << ")"
        << "  port(" << publicPort << ")"
        << "  ip_l(" << Dotted(listenIp) << ")"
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
