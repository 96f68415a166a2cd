/*
 * Checks the IPv4 helpers of IpPort. Text addresses run through one table against the validity,
 * local, LAN and public tests, and the conversions between text and network-order numbers are
 * pinned with their failure values. The choice of a host address is tested on given interface
 * lists first and then on the machine itself. The last test opens a loopback connection within one
 * thread and compares what its two ends report.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/ip_port.h"

namespace
{
TEST(IpPort, Classification)
{
    struct Case
    {
        const char* ip;
        bool valid;
        bool local;
        bool lan;
    };
    const Case cases[] = {
        {"10.1.2.3", true, true, true},
        {"10.0.0.7", true, true, true},
        {"172.31.0.1", true, true, true},
        {"172.16.5.5", true, true, true},
        {"192.168.0.1", true, true, true},
        {"192.168.1.1", true, true, true},
        {"127.0.0.1", true, true, false},
        {"110.1.2.3", true, false, false},
        {"210.0.0.1", true, false, false},
        {"172.32.0.1", true, false, false},
        {"172.15.0.1", true, false, false},
        {"11.0.0.1", true, false, false},
        {"127.0.0.10", true, false, false},
        {"198.51.100.7", true, false, false},
        {"1.0.0.0", true, false, false},
        {"255.255.255.255", true, false, false},
        {"localhost", false, false, false},
        {"256.1.1.1", false, false, false},
        {"1.2.3", false, false, false},
        {" 1.2.3.4", false, false, false},
        {"0.1.2.3", false, false, false},
        {"01.2.3.4", false, false, false},
        {"1.2.3.4.5", false, false, false},
        {"1.2.3.04", false, false, false},
        {"+1.2.3.4", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(IpPort::IsValidIp(c.ip), c.valid) << c.ip;
        EXPECT_EQ(IpPort::IsLocalIp(std::string(c.ip)), c.local) << c.ip;
        EXPECT_EQ(IpPort::IsLan(c.ip), c.lan) << c.ip;
        EXPECT_EQ(IpPort::IsPublicIp(std::string(c.ip)), c.valid && !c.local) << c.ip;
    }
    // IsLan reads only the first two numbers.
    EXPECT_TRUE(IpPort::IsLan("10.x"));
    // 999 is out of range and the answer is still true, so a true IsLan does not prove a valid
    // address.
    EXPECT_TRUE(IpPort::IsLan("192.168.999.1"));
    EXPECT_FALSE(IpPort::IsLan("abc.168.0.1"));
    EXPECT_TRUE(IpPort::IsLocalIp(inet_addr("192.168.0.1")));
    EXPECT_FALSE(IpPort::IsLocalIp(inet_addr("8.8.8.8")));
}

TEST(IpPort, Conversions)
{
    EXPECT_EQ(IpPort::IpNum("198.18.0.1"), inet_addr("198.18.0.1"));
    EXPECT_EQ(IpPort::IpNum(std::string("nonsense")), 0xFFFFFFFFu);
    EXPECT_EQ(IpPort::IpNum("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_STREQ(IpPort::IpSz(inet_addr("198.18.0.2")), "198.18.0.2");
    EXPECT_STREQ(IpPort::IpSz(0), "0.0.0.0");
    EXPECT_TRUE(IpPort::IsValidPort(1));
    EXPECT_FALSE(IpPort::IsValidPort(0));
}

TEST(IpPort, LocalHostIpChoice)
{
    struct Case
    {
        std::vector<std::string> interfaces;
        bool found;
        std::string ip;
    };
    const Case cases[] = {
        {{"127.0.0.1", "203.0.113.5", "192.168.1.20"}, true, "192.168.1.20"},
        {{"127.0.0.1", "10.0.0.2", "192.168.1.20"}, true, "10.0.0.2"},
        {{"127.0.0.1", "203.0.113.5"}, false, ""},
        {{}, false, ""},
    };
    for (const auto& c : cases)
    {
        std::string out;
        EXPECT_EQ(IpPort::ChooseLocalHostIp(c.interfaces, out), c.found);
        EXPECT_EQ(out, c.ip);
    }
    // On this machine: whatever is found is a usable local address.
    std::string mine;
    if (IpPort::GetLocalHostIp(mine))
    {
        EXPECT_TRUE(IpPort::IsLocalIp(mine)) << mine;
        EXPECT_NE(mine, "127.0.0.1");
    }
}

TEST(IpPort, EndsOfAConnectedSocket)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen backlog, so this blocking call returns
    // before accept runs and one thread can play both ends.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int server = accept(listener, nullptr, nullptr);

    EXPECT_EQ(IpPort::GetPeerNip(client), inet_addr("127.0.0.1"));
    EXPECT_EQ(IpPort::GetPeerPort(client), ntohs(addr.sin_port));
    EXPECT_EQ(IpPort::GetPeerPort(server), IpPort::GetConnectPort(client));
    EXPECT_EQ(IpPort::GetPeerNip(listener), 0u);  // not connected
    EXPECT_EQ(IpPort::GetPeerPort(-1), 0);
    EXPECT_EQ(IpPort::GetConnectPort(-1), 0);
    close(server);
    close(client);
    close(listener);
}
}  // namespace
