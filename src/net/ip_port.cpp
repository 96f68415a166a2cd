/*
 * Turns IPv4 addresses between text and numbers, sorts them into local and public, and reads the
 * ends of connected sockets. The strict checks all go through ReadOctets, so they agree on what
 * counts as an address, while IsLan has its own lenient parse of the first two parts. The
 * overloads taking a number format it with IpSz and pass the text on to the string versions.
 * Finding this host's address is split in two: one method lists the interfaces, the other picks
 * from the list.
 */
#include "net/ip_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "include/logging.h"
#include "utils/dotted_quad.h"

namespace
{
// The octets of a dotted-quad text, each 0 ... 255 written without a leading zero;
// false for anything else.
bool ReadOctets(const std::string& ip, std::array<int, 4>& octets)
{
    // The pieces are views into ip, so they are used only while that string lives. On a false
    // return octets may be partly filled.
    std::array<std::string_view, 4> pieces;
    if (!SplitDottedQuad(ip, pieces))
    {
        return false;
    }
    for (size_t i = 0; i < pieces.size(); ++i)
    {
        // A lone "0" passes, but "01" is refused, which leaves one spelling for each octet.
        if (pieces[i].size() > 1 && pieces[i][0] == '0')
        {
            return false;
        }
        octets[i] = DottedQuadPieceValue(pieces[i]);
        if (octets[i] > 255)
        {
            return false;
        }
    }
    return true;
}

// Leading decimal digits of a piece; 0 when it does not begin with one.
int LeadingNumber(const std::string& piece)
{
    // This test keeps out what strtol would accept by itself: leading spaces and signs. Later
    // non-digits just end the number, so "172x" gives 172.
    if (piece.empty() || piece[0] < '0' || piece[0] > '9')
    {
        return 0;
    }
    return static_cast<int>(std::strtol(piece.c_str(), nullptr, 10));
}
}  // namespace

uint32_t IpPort::IpNum(const char* ip)
{
    return inet_addr(ip);
}

uint32_t IpPort::IpNum(const std::string& ip)
{
    return inet_addr(ip.c_str());
}

const char* IpPort::IpSz(uint32_t ip)
{
    in_addr addr{};
    addr.s_addr = ip;
    return inet_ntoa(addr);
}

bool IpPort::IsValidIp(const std::string& ip)
{
    std::array<int, 4> octets{};
    return ReadOctets(ip, octets) && octets[0] != 0;
}

bool IpPort::IsLocalIp(const std::string& ip)
{
    std::array<int, 4> octets{};
    if (!ReadOctets(ip, octets) || octets[0] == 0)
    {
        return false;
    }
    const bool loopback = octets == std::array<int, 4>{127, 0, 0, 1};
    return loopback || octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
           (octets[0] == 192 && octets[1] == 168);
}

bool IpPort::IsLocalIp(uint32_t ip)
{
    // The text is copied into a string at once, because IpSz returns a shared per-thread buffer.
    return IsLocalIp(std::string(IpSz(ip)));
}

bool IpPort::IsPublicIp(const std::string& ip)
{
    // Malformed text is neither local nor public, so a false from IsLocalIp alone does not make an
    // address public.
    return IsValidIp(ip) && !IsLocalIp(ip);
}

bool IpPort::IsPublicIp(uint32_t ip)
{
    return IsPublicIp(std::string(IpSz(ip)));
}

bool IpPort::IsLan(const std::string& ip)
{
    size_t dot = ip.find('.');
    std::string first = ip.substr(0, dot);
    // With no second dot the length wraps to a huge value and substr stops at the end of the text:
    // "192.168" still yields "168". Without any dot the second part is empty and counts as 0, so
    // "10" alone is accepted.
    std::string second = dot == std::string::npos ? "" : ip.substr(dot + 1, ip.find('.', dot + 1) - dot - 1);
    int a = LeadingNumber(first);
    int b = LeadingNumber(second);
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

uint32_t IpPort::GetPeerNip(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        DEBUGLOG("GetPeerNip getpeername fail.");
        return 0;
    }
    // Stays in network byte order, ready for IpSz; the port functions convert theirs to host
    // order.
    return addr.sin_addr.s_addr;
}

uint16_t IpPort::GetPeerPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        DEBUGLOG("GetPeerPort getpeername fail.");
        return 0;
    }
    return ntohs(addr.sin_port);
}

uint16_t IpPort::GetConnectPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        DEBUGLOG("GetConnectPort getsockname fail.");
        return 0;
    }
    return ntohs(addr.sin_port);
}

bool IpPort::GetLocalHostIp(std::string& out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        std::cout << "Please fill in the IP address in the configuration file" << std::endl;
        return false;
    }
    std::vector<std::string> addresses;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next)
    {
        // An interface can be listed without an address, so the null test must come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
        {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
        addresses.emplace_back(text);
    }
    // The texts were copied out above, so the list can be freed before the choice is made.
    freeifaddrs(list);
    return ChooseLocalHostIp(addresses, out);
}

bool IpPort::ChooseLocalHostIp(const std::vector<std::string>& addresses, std::string& out)
{
    for (const auto& ip : addresses)
    {
        INFOLOG("Get local ip");
        INFOLOG("==========={}==============", ip);
        // IsLocalIp accepts the loopback address, hence its explicit exclusion. When nothing
        // matches, out keeps its earlier value.
        if (ip != "127.0.0.1" && ip != "255.255.255.255" && IsLocalIp(ip))
        {
            INFOLOG("==========={}==============", ip);
            INFOLOG("Belong local IP");
            out = ip;
            return true;
        }
    }
    return false;
}
