/*
 * Checks the time helpers in two parts. The first compares pure calculations on microsecond
 * timestamps with fixed values: grid steps, periods, midnights and text. The second runs the NTP
 * client against FakeSntpServer, a UDP responder on the loopback address with its own thread,
 * whose Reply value chooses a good, malformed or absent answer and whose offset shifts its clock.
 * The tests pass its port to the client, then look at return codes, printed text and the number of
 * requests received.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
// Midnight UTC of 2024/07/16 in microseconds. It is a whole number of days, so it lies on the 10 s
// and 5 s grids checked below.
constexpr uint64_t kGenesis = 1721088000000000ULL;

TEST(TimeUtilGrid, UnitsCyclesAndPeriods)
{
    TimeUtil t;
    struct Case { uint64_t in; uint64_t unit; uint64_t cycle; uint64_t period; };
    // The unit rounds down to 10 s and the cycle to 5 s: 19999999 gives 10000000 and 15000000. The
    // period counts whole days since kGenesis, so it turns from 0 to 1 exactly 86400 s later.
    const Case cases[] = {
        {kGenesis, kGenesis, kGenesis, 0},
        {kGenesis + 86400ULL * 1000000 - 1, kGenesis + 86390ULL * 1000000, kGenesis + 86395ULL * 1000000, 0},
        {kGenesis + 86400ULL * 1000000, kGenesis + 86400ULL * 1000000, kGenesis + 86400ULL * 1000000, 1},
        {kGenesis + 12345678, kGenesis + 10000000, kGenesis + 10000000, 0},
        {2 * 10000000 - 1, 10000000, 15000000, 0},
        {5000000 - 1, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(t.GetTheTimestampPerUnitOfTime(c.in), c.unit) << c.in;
        EXPECT_EQ(t.GetDispathContractCycleTime(c.in), c.cycle) << c.in;
        // The period is checked only from kGenesis on; the 0 in the last two rows is a filler.
        if (c.in >= kGenesis)
        {
            EXPECT_EQ(t.GetPeriod(c.in), c.period) << c.in;
        }
    }
}

TEST(TimeUtilText, MorningAndFormat)
{
    TimeUtil t;
    EXPECT_EQ(t.GetMorningTime(static_cast<int64_t>(kGenesis + 12ULL * 3600 * 1000000)), 1721088000);
    // Input is in microseconds, the result in seconds. One microsecond before midnight still
    // belongs to the day before.
    EXPECT_EQ(t.GetMorningTime(static_cast<int64_t>(kGenesis - 1)), 1721088000 - 86400);
    EXPECT_EQ(t.FormatUTCTimestamp(kGenesis), "2024/07/16 00:00:00");
    // 3723 s is 1 h 2 min 3 s; the 999999 us are cut off, not rounded up.
    EXPECT_EQ(t.FormatUTCTimestamp(kGenesis + 3723ULL * 1000000 + 999999), "2024/07/16 01:02:03");
    EXPECT_EQ(t.GetCurrentTimeString().size(), std::string("2024-07-16 00:00:00").size());
}

TEST(TimeUtilNtp, BuiltInServerList)
{
    EXPECT_EQ(TimeUtil::NtpServers().size(), 12u);
    EXPECT_EQ(TimeUtil::kNtpPort, 123);
}

// A local SNTP responder on 127.0.0.1 whose answer can be bent per test.
class FakeSntpServer
{
public:
    enum class Reply { Good, Silent, Short, Long, WrongMode, NoEcho, ZeroTransmit };

    FakeSntpServer(Reply reply, int64_t offsetUs) : _reply(reply), _offsetUs(offsetUs)
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, which getsockname reads back, so no fixed port
        // has to be available.
        addr.sin_port = 0;
        bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        // The receive call returns after 100 ms at the latest, so Serve can look at _stop again.
        // Without this the join in the destructor could wait forever.
        timeval tv{0, 100000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Started last, because Serve uses the socket and its timeout at once.
        _thread = std::thread([this] { Serve(); });
    }
    ~FakeSntpServer()
    {
        // The order matters: Serve uses _fd until it ends, so the socket is closed only after the
        // join.
        _stop = true;
        _thread.join();
        close(_fd);
    }
    uint16_t Port() const { return _port; }
    int Requests() const { return _requests.load(); }

private:
    // Writes a Unix time as an NTP timestamp: seconds since 1900 and a binary fraction of a
    // second, both 32 bits and big-endian. The constant is the number of seconds from 1900 to
    // 1970. For 500000 us the fraction is 500 * 4294967.296 = 2147483648, half of 2^32.
    static void PutNtp(uint8_t* p, int64_t unixUs)
    {
        uint32_t sec = static_cast<uint32_t>(unixUs / 1000000 + 2208988800LL);
        uint32_t frac = static_cast<uint32_t>((unixUs % 1000000) / 1000.0 * 4294967.296);
        uint32_t be[2] = {htonl(sec), htonl(frac)};
        std::memcpy(p, be, 8);
    }

    void Serve()
    {
        while (!_stop)
        {
            uint8_t req[64];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(_fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
            {
                continue;
            }
            ++_requests;
            // Counted before this check, so a silent server still tells how often it was asked.
            if (_reply == Reply::Silent)
            {
                continue;
            }
            // One byte longer than the 48-byte packet, so that Reply::Long has something to send;
            // fields not set below stay zero.
            uint8_t rep[49] = {};
            rep[0] = (_reply == Reply::WrongMode) ? 0x1b : 0x1c;  // version 3, mode 3 or 4
            rep[1] = 2;
            if (_reply != Reply::NoEcho)
            {
                std::memcpy(rep + 24, req + 40, 8);  // originate = request's transmit, as servers do
            }
            timeval now{};
            gettimeofday(&now, nullptr);
            int64_t serverUs = int64_t(now.tv_sec) * 1000000 + now.tv_usec + _offsetUs;
            PutNtp(rep + 32, serverUs);
            if (_reply != Reply::ZeroTransmit)
            {
                PutNtp(rep + 40, serverUs);
            }
            size_t size = _reply == Reply::Short ? 47 : (_reply == Reply::Long ? 49 : 48);
            sendto(_fd, rep, size, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    Reply _reply;
    int64_t _offsetUs;
    int _fd = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _requests{0};
    std::thread _thread;
};

TEST(NtpGetTime, ReplyChecks)
{
    using R = FakeSntpServer::Reply;
    struct Case { R reply; int code; };
    const Case cases[] = {
        {R::Good, 0}, {R::Long, 0}, {R::Short, -1}, {R::WrongMode, -4}, {R::NoEcho, -5}, {R::ZeroTransmit, -6},
    };
    for (const auto& c : cases)
    {
        FakeSntpServer server(c.reply, 0);
        uint64_t ticks = 7;
        int rc = ntp_get_time("127.0.0.1", server.Port(), 1000, &ticks);
        EXPECT_EQ(rc, c.code) << static_cast<int>(c.reply);
        if (c.code == 0)
        {
            // The result counts units of 100 ns, so dividing by 10 gives microseconds. The 200 ms
            // leave room for scheduling delays.
            int64_t diffUs = static_cast<int64_t>(ticks / 10) - static_cast<int64_t>(TimeUtil().GetUTCTimestamp());
            EXPECT_LT(std::llabs(diffUs), 200000);
        }
        else
        {
            EXPECT_EQ(ticks, 7u) << "result must stay untouched on failure";
        }
    }
}

TEST(NtpGetTime, BadArguments)
{
    uint64_t ticks = 0;
    // Bad arguments share the code -1 with a reply that is too short.
    EXPECT_EQ(ntp_get_time(nullptr, 123, 1000, &ticks), -1);
    EXPECT_EQ(ntp_get_time("127.0.0.1", 123, 0, &ticks), -1);
    EXPECT_EQ(ntp_get_time("127.0.0.1", 123, 1000, nullptr), -1);
}

TEST(NtpCheck, InSyncClockPasses)
{
    FakeSntpServer server(FakeSntpServer::Reply::Good, 0);
    testing::internal::CaptureStdout();
    int rc = MagicSingleton<TimeUtil>::GetInstance()->CheckNtpTime({"127.0.0.1"}, server.Port());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("UTC Time: "), std::string::npos);
    EXPECT_NE(out.find("Ntp Time: "), std::string::npos);
    EXPECT_EQ(out.find("time check fail"), std::string::npos);
    // One good answer is enough; a further try would raise the count.
    EXPECT_EQ(server.Requests(), 1);
}

TEST(NtpCheck, ClockOffByOneAndAHalfSecondsFails)
{
    // The server's clock runs 1.5 s ahead, which must be beyond the accepted difference.
    FakeSntpServer server(FakeSntpServer::Reply::Good, 1500000);
    testing::internal::CaptureStdout();
    int rc = TimeUtil().CheckNtpTime({"127.0.0.1"}, server.Port());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("time check fail"), std::string::npos);
}

TEST(NtpCheck, NoResponderFailsAfterThreeTries)
{
    FakeSntpServer server(FakeSntpServer::Reply::Silent, 0);
    TimeUtil t;
    // A failed query gives 0, which callers must not take for a time.
    EXPECT_EQ(t.GetNtpTimestamp(false, {"127.0.0.1"}, server.Port()), 0u);
    EXPECT_EQ(server.Requests(), TimeUtil::kNtpTries);

    testing::internal::CaptureStdout();
    int rc = t.CheckNtpTime({"127.0.0.1"}, server.Port());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    // That 0 is still formatted and printed, as the start of Unix time.
    EXPECT_NE(out.find("Ntp Time: 1970/01/01 00:00:00"), std::string::npos);
    EXPECT_NE(out.find("time check fail"), std::string::npos);
}
}  // namespace
