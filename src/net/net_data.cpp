/*
 * Packs a port and an IPv4 address into one 64-bit key and takes them apart again.
 */
#include "net/net_data.h"

#include <arpa/inet.h>

namespace net_data
{
uint64_t DataPackPortAndIp(uint16_t port, uint32_t ip)
{
    // The port is widened before the shift, as a 32-bit value cannot be shifted by 32. Port 1 with
    // ip 5 gives 4294967301.
    return (static_cast<uint64_t>(port) << 32) | static_cast<uint64_t>(ip);
}

uint64_t DataPackPortAndIp(int port, const std::string& ip)
{
    in_addr addr{};
    if (inet_pton(AF_INET, ip.c_str(), &addr) != 1)
    {
        addr.s_addr = 0;
    }
    return DataPackPortAndIp(static_cast<uint16_t>(port), static_cast<uint32_t>(addr.s_addr));
}

std::pair<uint16_t, uint32_t> DataPackPortAndIpToInt(uint64_t portAndIp)
{
    return {static_cast<uint16_t>(portAndIp >> 32), static_cast<uint32_t>(portAndIp & 0xFFFFFFFFu)};
}

std::pair<uint16_t, std::string> DataPackPortAndIpToString(uint64_t portAndIp)
{
    auto [port, ip] = DataPackPortAndIpToInt(portAndIp);
    in_addr addr{};
    addr.s_addr = ip;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return {port, std::string(text)};
}
}  // namespace net_data
