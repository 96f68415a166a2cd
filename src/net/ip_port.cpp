#include "net/ip_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <iostream>
#include <regex>

#include "include/logging.h"

namespace
{
const char* const kValidIpPattern =
    "^(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[1-9])"
    "(\\.(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[0-9])){3}$";
const char* const kLocalIpPattern =
    "^(127\\.0\\.0\\.1|10(\\.[0-9]{1,3}){3}|172\\.(1[6-9]|2[0-9]|3[01])(\\.[0-9]{1,3}){2}"
    "|192\\.168(\\.[0-9]{1,3}){2})$";

// Leading decimal digits of a piece; 0 when it does not begin with one.
int LeadingNumber(const std::string& piece)
{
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
    try
    {
        static const std::regex pattern(kValidIpPattern);
        return std::regex_match(ip, pattern);
    }
    catch (const std::regex_error& e)
    {
        DEBUGLOG("IsValidIp e{})", e.what());
        return false;
    }
}

bool IpPort::IsLocalIp(const std::string& ip)
{
    if (!IsValidIp(ip))
    {
        return false;
    }
    try
    {
        static const std::regex pattern(kLocalIpPattern);
        return std::regex_match(ip, pattern);
    }
    catch (const std::regex_error& e)
    {
        DEBUGLOG("IsValidIp e({})", e.what());
        return false;
    }
}

bool IpPort::IsLocalIp(uint32_t ip)
{
    return IsLocalIp(std::string(IpSz(ip)));
}

bool IpPort::IsPublicIp(const std::string& ip)
{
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
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
        {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
        addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return ChooseLocalHostIp(addresses, out);
}

bool IpPort::ChooseLocalHostIp(const std::vector<std::string>& addresses, std::string& out)
{
    for (const auto& ip : addresses)
    {
        INFOLOG("Get local ip");
        INFOLOG("==========={}==============", ip);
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
