/*
 * Reads, rounds and formats wall-clock time and compares it with network time servers. The ntp_
 * functions that return a time count ticks of 100 ns, while TimeUtil takes its timestamps in
 * microseconds, so GetNtpTimestamp divides by 10 between the two. A query goes from
 * GetNtpTimestamp, which draws a host per try, through ntp_get_time, which turns it into IPv4
 * addresses, to NtpExchange, which sends one packet and checks the reply. The first success ends
 * the search. CheckNtpTime only compares the clocks; the system clock changes only through
 * SetLocalTime.
 */
#include "utils/time_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string_view>

#include "include/logging.h"
#include "utils/dotted_quad.h"

namespace
{
constexpr uint64_t kNtpEpochOffset = 2208988800ULL;  // 1900-01-01 to 1970-01-01 in seconds
constexpr double kNtpFractionPerMs = 4294967.296;    // 2^32 / 1000
constexpr size_t kNtpPacketSize = 48;
// Each timestamp takes 8 bytes, seconds first and then the fraction, so the one at 40 ends exactly
// at the packet size.
constexpr size_t kOriginateOffset = 24;
constexpr size_t kReceiveOffset = 32;
constexpr size_t kTransmitOffset = 40;
constexpr uint8_t kNtpModeServer = 4;

const std::vector<std::string> kNtpServerNames = {
    "time1.google.com",  "time2.google.com",  "time3.google.com",    "time4.google.com",
    "time.cloudflare.com", "time.apple.com",  "time.windows.com",    "ntp.ubuntu.com",
    "0.pool.ntp.org",    "1.pool.ntp.org",    "2.pool.ntp.org",      "3.pool.ntp.org",
};

void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBe32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// NTP timestamp at p -> SNTP ticks; a time before the Unix epoch gives 0.
uint64_t NtpToTicks(const uint8_t* p)
{
    uint64_t seconds = GetBe32(p);
    uint32_t fraction = GetBe32(p + 4);
    if (seconds < kNtpEpochOffset)
    {
        return 0;
    }
    // A fraction of 2^31 is half a second: 500 ms, then 500000 microseconds, then 5000000 ticks.
    uint64_t usec = static_cast<uint64_t>(fraction / kNtpFractionPerMs * 1000.0);
    return (seconds - kNtpEpochOffset) * 10000000ULL + usec * 10ULL;
}

bool IsDottedIpv4(const std::string& host)
{
    std::array<std::string_view, 4> pieces;
    if (!SplitDottedQuad(host, pieces))
    {
        return false;
    }
    for (const auto& piece : pieces)
    {
        if (DottedQuadPieceValue(piece) > 255)
        {
            return false;
        }
    }
    return true;
}

// One request/reply with one server address. 0 and the server time in ticks, or a code.
int NtpExchange(const std::string& address, unsigned short port, unsigned int timeoutMs, uint64_t* result)
{
    // Positive codes are errno values; -1 means no socket or a short reply, -4 a reply that is not
    // in server mode, -5 a wrong echo and -6 an empty transmit time. The result is written only on
    // success.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return -1;
    }
    // 1500 ms becomes 1 s and 500000 microseconds. A zero timeval would mean waiting without
    // limit, which is why ntp_get_time refuses a timeout of 0.
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &server.sin_addr);
    // A connected datagram socket takes replies from this server only.
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0)
    {
        // Saved first, because close may overwrite errno.
        int err = errno;
        close(fd);
        return err;
    }

    uint8_t packet[kNtpPacketSize] = {};
    packet[0] = 27;   // leap 0, version 3, mode 3 (client)
    packet[1] = 0;    // stratum
    packet[2] = 4;    // poll
    packet[3] = 250;  // precision -6
    PutBe32(packet + 4, 0x00010000);
    PutBe32(packet + 8, 0x00010000);

    timeval now{};
    ntp_gettimeofday(&now);
    int64_t t1 = int64_t(now.tv_sec) * 10000000LL + int64_t(now.tv_usec) * 10LL;
    uint32_t originSeconds = static_cast<uint32_t>(uint64_t(now.tv_sec) + kNtpEpochOffset);
    uint32_t originFraction = static_cast<uint32_t>(now.tv_usec / 1000.0 * kNtpFractionPerMs);
    PutBe32(packet + kOriginateOffset, originSeconds);
    PutBe32(packet + kOriginateOffset + 4, originFraction);
    // Servers copy the request's transmit field into the reply's originate field,
    // so the send time goes there too: that echo proves the reply answers us.
    std::memcpy(packet + kTransmitOffset, packet + kOriginateOffset, 8);
    uint8_t sentOriginate[8];
    // The packet buffer is reused for the reply, so the sent stamp needs its own copy for the
    // later comparison.
    std::memcpy(sentOriginate, packet + kOriginateOffset, 8);

    if (send(fd, packet, kNtpPacketSize, 0) < 0)
    {
        int err = errno;
        close(fd);
        return err;
    }
    std::memset(packet, 0, sizeof(packet));
    ssize_t got = recv(fd, packet, kNtpPacketSize, 0);
    if (got < 0)
    {
        int err = errno;
        close(fd);
        return err;
    }
    close(fd);
    if (got < static_cast<ssize_t>(kNtpPacketSize))
    {
        return -1;
    }
    // Taken before the reply is checked, so that the checks do not count as network delay.
    int64_t t4 = static_cast<int64_t>(ntp_gettimevalue());

    if ((packet[0] & 0x07) != kNtpModeServer)
    {
        return -4;
    }
    if (std::memcmp(packet + kOriginateOffset, sentOriginate, 8) != 0)
    {
        return -5;
    }
    if (GetBe32(packet + kTransmitOffset) == 0 && GetBe32(packet + kTransmitOffset + 4) == 0)
    {
        return -6;
    }
    // t1 and t4 are local send and receive times, t2 and t3 the server's. The mean of both
    // differences cancels the delay if it is equal both ways: with 100, 160, 170 and 130 the
    // offset is (60 + 40) / 2 = 50, and the result is 180.
    int64_t t2 = static_cast<int64_t>(NtpToTicks(packet + kReceiveOffset));
    int64_t t3 = static_cast<int64_t>(NtpToTicks(packet + kTransmitOffset));
    *result = static_cast<uint64_t>(t4 + ((t2 - t1) + (t3 - t4)) / 2);
    return 0;
}
}  // namespace

extern "C" {

void ntp_gettimeofday(struct timeval* tv)
{
    gettimeofday(tv, nullptr);
}

uint64_t ntp_gettimevalue(void)
{
    timeval tv{};
    ntp_gettimeofday(&tv);
    return uint64_t(tv.tv_sec) * 10000000ULL + uint64_t(tv.tv_usec) * 10ULL;
}

int ntp_get_time(const char* host, unsigned short port, unsigned int timeoutMs, uint64_t* result)
{
    if (host == nullptr || timeoutMs == 0 || result == nullptr)
    {
        return -1;
    }
    std::vector<std::string> addresses;
    std::string hostText(host);
    if (IsDottedIpv4(hostText))
    {
        addresses.push_back(hostText);
    }
    else
    {
        // The exchange uses IPv4 datagram sockets, so other families are of no use; naming the
        // socket type also avoids one entry per type for the same address.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(host, nullptr, &hints, &found);
        if (rc != 0)
        {
            return rc;
        }
        for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next)
        {
            if (ai->ai_family != AF_INET)
            {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            auto* in = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr)
            {
                addresses.emplace_back(text);
            }
        }
        // The addresses were copied as text, so the list can go before they are used.
        freeaddrinfo(found);
        if (addresses.empty())
        {
            return -3;
        }
    }
    // Addresses are tried in order and the code of the last failure is returned. Each one can use
    // up the timeout, so a host with several silent addresses takes a multiple of it.
    int code = -1;
    for (const auto& address : addresses)
    {
        code = NtpExchange(address, port, timeoutMs, result);
        if (code == 0)
        {
            return 0;
        }
    }
    return code;
}
}

const std::vector<std::string>& TimeUtil::NtpServers()
{
    return kNtpServerNames;
}

uint64_t TimeUtil::GetUTCTimestamp() const
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000ULL + uint64_t(tv.tv_usec);
}

uint64_t TimeUtil::GetTheTimestampPerUnitOfTime(const uint64_t& utcTime) const
{
    // Integer division drops the remainder, so all times within one unit give its start; a unit of
    // 10 would turn 57 into 50.
    return utcTime / kUnitOfTime * kUnitOfTime;
}

uint64_t TimeUtil::GetDispathContractCycleTime(const uint64_t& utcTime) const
{
    return utcTime / kContractDispatchCycle * kContractDispatchCycle;
}

uint64_t TimeUtil::GetPeriod(uint64_t utcTime) const
{
    // Whole days since the origin. The time must not lie before the origin, since the subtraction
    // is unsigned.
    return (utcTime / 1000000ULL - kPeriodOriginSeconds) / kSecondsPerDay;
}

int64_t TimeUtil::GetMorningTime(int64_t utcTime) const
{
    // Takes microseconds but returns seconds: 1700000000000000 gives 1699920000, the UTC midnight
    // before it. timegm reverses gmtime_r without the local time zone.
    time_t seconds = static_cast<time_t>(utcTime / 1000000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    parts.tm_hour = 0;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    return static_cast<int64_t>(timegm(&parts));
}

std::string TimeUtil::FormatUTCTimestamp(uint64_t utcTime) const
{
    time_t seconds = static_cast<time_t>(utcTime / 1000000ULL);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64] = {};
    strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &parts);
    return text;
}

std::string TimeUtil::GetCurrentTimeString() const
{
    time_t seconds = time(nullptr);
    tm parts{};
    // Local time zone here, unlike FormatUTCTimestamp.
    localtime_r(&seconds, &parts);
    char text[64] = {};
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

uint64_t TimeUtil::GetNtpTimestamp(bool setLocal) const
{
    return GetNtpTimestamp(setLocal, kNtpServerNames, kNtpPort);
}

uint64_t TimeUtil::GetNtpTimestamp(bool setLocal, const std::vector<std::string>& hosts, uint16_t port) const
{
    if (hosts.empty())
    {
        return 0;
    }
    uint64_t ticks = 0;
    int rc = -1;
    // Each try draws anew, so a host may come up twice. If all tries fail, ticks is still 0 and so
    // is the answer.
    for (int i = 0; i < kNtpTries; ++i)
    {
        const std::string& host = hosts[static_cast<size_t>(rand()) % hosts.size()];
        rc = ntp_get_time(host.c_str(), port, kNtpTimeoutMs, &ticks);
        if (rc == 0)
        {
            break;
        }
    }
    // Without the rc test a failed query would set the clock to 0.
    if (rc == 0 && setLocal)
    {
        SetLocalTime(ticks / 10);
    }
    return ticks / 10;
}

int TimeUtil::CheckNtpTime() const
{
    return CheckNtpTime(kNtpServerNames, kNtpPort);
}

int TimeUtil::CheckNtpTime(const std::vector<std::string>& hosts, uint16_t port) const
{
    // The query comes first because it may take seconds; reading the local clock afterwards keeps
    // that wait out of the difference. A failed query gives 0, which is then compared like any
    // other time.
    uint64_t ntpTime = GetNtpTimestamp(false, hosts, port);
    uint64_t localTime = GetUTCTimestamp();
    std::cout << "UTC Time: " << FormatUTCTimestamp(localTime) << std::endl;
    std::cout << "Ntp Time: " << FormatUTCTimestamp(ntpTime) << std::endl;
    // Both values are unsigned, so the smaller is taken from the larger.
    uint64_t diff = ntpTime > localTime ? ntpTime - localTime : localTime - ntpTime;
    if (diff > kNtpMaxOffsetUs)
    {
        DEBUGLOG("ntp timestamp check fail");
        std::cout << "time check fail" << std::endl;
        return -1;
    }
    DEBUGLOG("ntp timestamp check success");
    return 0;
}

bool TimeUtil::SetLocalTime(uint64_t utcTime) const
{
    std::cout << "sec:" << utcTime / 1000000ULL << std::endl;
    std::cout << "usec:" << utcTime % 1000000ULL << std::endl;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(utcTime / 1000000ULL);
    tv.tv_usec = static_cast<suseconds_t>(utcTime % 1000000ULL);
    // The system grants this only to a privileged process; otherwise the answer is false and the
    // clock stays as it was.
    return settimeofday(&tv, nullptr) == 0;
}
