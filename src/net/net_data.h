#ifndef ZOR_NET_NET_DATA_H
#define ZOR_NET_NET_DATA_H

#include <cstdint>
#include <string>
#include <utility>

// The key of a connection buffer: (port << 32) | ip, with ip in network byte
// order and port in host order. Bits 48 to 63 stay 0; 0 is never a valid key.
// Pure functions, callable from any thread.
namespace net_data
{
uint64_t DataPackPortAndIp(uint16_t port, uint32_t ip);
// ip as dotted text (inet_pton); text that is no address counts as 0.
uint64_t DataPackPortAndIp(int port, const std::string& ip);
// (port, ip) of a key.
std::pair<uint16_t, uint32_t> DataPackPortAndIpToInt(uint64_t portAndIp);
// (port, dotted ip text) of a key.
std::pair<uint16_t, std::string> DataPackPortAndIpToString(uint64_t portAndIp);
}  // namespace net_data

#endif
