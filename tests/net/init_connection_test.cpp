// The outgoing connection with its 3000 ms wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/api.h"

namespace
{
// A loopback listener on a free port; closed at the end of the scope.
struct Listener
{
    int fd = -1;
    sockaddr_in addr{};

    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t len = sizeof(addr);
        // The bind left sin_port at 0, so the kernel picked a free port; getsockname writes that
        // port into addr, and without it Port() would return 0.
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    }
    ~Listener() { Close(); }
    void Close()
    {
        // Setting fd to -1 after the close makes a second call do nothing: a test may close early,
        // and the destructor must not then close a number that has since gone to another
        // descriptor.
        if (fd >= 0)
        {
            close(fd);
            fd = -1;
        }
    }
    uint16_t Port() const { return ntohs(addr.sin_port); }
};

uint16_t LocalPortOf(int fd)
{
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    return ntohs(local.sin_port);
}
}  // namespace

TEST(InitConnection, ConnectsNonBlockingAndReportsTheLocalPort)
{
    Listener listener;
    uint16_t localPort = 0;
    const int fd = net_com::InitConnection(listener.addr.sin_addr.s_addr, listener.Port(), localPort);
    ASSERT_GT(fd, 0);
    // The port handed back must be in host order, like the getsockname result that LocalPortOf
    // passes through ntohs.
    EXPECT_EQ(localPort, LocalPortOf(fd));
    EXPECT_NE(localPort, listener.Port());

    const int accepted = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(accepted, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(accepted);
    close(fd);
}

TEST(InitConnection, APortWithoutListenerIsRefusedAndNothingStaysOpen)
{
    Listener listener;
    const uint32_t ip = listener.addr.sin_addr.s_addr;
    const uint16_t port = listener.Port();
    listener.Close();

    const int probe = dup(0);  // the lowest free descriptor number before the call
    close(probe);
    uint16_t localPort = 0;
    const int refused = net_com::InitConnection(ip, port, localPort);
    EXPECT_TRUE(refused == -6 || refused == -7) << refused;
    const int after = dup(0);
    // dup returns the lowest free number, so a socket left open by the failed call would show
    // here: with probe at 5, the leak would hold 5 and after would be 6.
    EXPECT_EQ(after, probe);
    close(after);
}
