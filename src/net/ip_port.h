#ifndef ZOR_NET_IP_PORT_H
#define ZOR_NET_IP_PORT_H

#include <cstdint>
#include <string>
#include <vector>

// IPv4 conversions and checks. Addresses are u32 in network byte order (as
// inet_addr gives them), ports u16 in host byte order. No shared state: every
// function may be called from any thread.
class IpPort
{
public:
    // inet_addr of the text: invalid text and 255.255.255.255 both give 0xFFFFFFFF.
    static uint32_t IpNum(const char* ip);
    static uint32_t IpNum(const std::string& ip);

    // Dotted text of the address in a per-thread buffer that the next call on the
    // same thread overwrites: copy it before calling again.
    static const char* IpSz(uint32_t ip);

    // true for four decimal numbers joined by dots, no signs, spaces or leading
    // zeros, the first 1 to 255 and the others 0 to 255.
    static bool IsValidIp(const std::string& ip);

    // true for a valid address that is 127.0.0.1 or lies in 10/8, 172.16/12 or 192.168/16.
    static bool IsLocalIp(const std::string& ip);
    static bool IsLocalIp(uint32_t ip);

    // true for a valid address that is not local.
    static bool IsPublicIp(const std::string& ip);
    static bool IsPublicIp(uint32_t ip);

    // Looks only at the first two numbers: 10.x, 172.16-31.x or 192.168.x. A part
    // that does not begin with a number counts as 0.
    static bool IsLan(const std::string& ip);

    static bool IsValidPort(uint16_t port) { return port != 0; }

    // The peer's address / the peer's port of a connected socket; 0 on failure.
    static uint32_t GetPeerNip(int fd);
    static uint16_t GetPeerPort(int fd);
    // The local port of the socket; 0 on failure.
    static uint16_t GetConnectPort(int fd);

    // The first IPv4 interface address that is local (IsLocalIp) and neither
    // 127.0.0.1 nor 255.255.255.255, in interface order: true and the text in out.
    // false when there is none, or when the interfaces cannot be listed (then it
    // prints "Please fill in the IP address in the configuration file").
    static bool GetLocalHostIp(std::string& out);
    // The choice of GetLocalHostIp over a list of dotted interface addresses in
    // interface order.
    static bool ChooseLocalHostIp(const std::vector<std::string>& addresses, std::string& out);
};

#endif
