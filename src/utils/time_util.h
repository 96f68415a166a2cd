#ifndef ZOR_UTILS_TIME_UTIL_H
#define ZOR_UTILS_TIME_UTIL_H

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

// The node's one source of time: UTC microseconds since the Unix epoch, the
// chain's time grids, text forms and the NTP check. Stateless; every member may be
// called from any thread at the same time.
class TimeUtil
{
public:
    // Day period 0 starts at 2024-07-16 00:00:00 UTC (the genesis block's time).
    static constexpr uint64_t kPeriodOriginSeconds = 1721088000;
    static constexpr uint64_t kSecondsPerDay = 86400;
    static constexpr uint64_t kUnitOfTime = 10000000;            // 10 s in microseconds
    static constexpr uint64_t kContractDispatchCycle = 5000000;  // 5 s in microseconds

    // SNTP exchange parameters of the start-up clock check.
    static constexpr uint16_t kNtpPort = 123;
    static constexpr unsigned int kNtpTimeoutMs = 1000;
    static constexpr int kNtpTries = 3;
    // Largest accepted distance between the local clock and NTP time.
    static constexpr uint64_t kNtpMaxOffsetUs = 1000000;

    // The built-in public NTP servers, one picked at random per try.
    static const std::vector<std::string>& NtpServers();

    // Current wall-clock time in UTC microseconds; no lock, no caching.
    uint64_t GetUTCTimestamp() const;

    // t rounded down to a multiple of 10 s.
    uint64_t GetTheTimestampPerUnitOfTime(const uint64_t& utcTime) const;

    // t rounded down to a multiple of 5 s (the contract dispatch cycle).
    uint64_t GetDispathContractCycleTime(const uint64_t& utcTime) const;

    // Day period of t, counted from the period origin; unsigned arithmetic, so a
    // time before the origin gives a huge number.
    uint64_t GetPeriod(uint64_t utcTime) const;

    // Start of the UTC day holding t, in SECONDS since the epoch.
    int64_t GetMorningTime(int64_t utcTime) const;

    // t as "YYYY/MM/DD hh:mm:ss" in UTC.
    std::string FormatUTCTimestamp(uint64_t utcTime) const;

    // Now as "YYYY-MM-DD hh:mm:ss" in the process's local time zone (UTC in the node).
    std::string GetCurrentTimeString() const;

    // NTP time in UTC microseconds from up to kNtpTries random picks of the
    // built-in servers on port 123; 0 when no server answered. With setLocal the
    // system clock is set from a successful answer.
    uint64_t GetNtpTimestamp(bool setLocal) const;

    // The same over the given hosts and port (used with a local server in tests).
    // An empty host list gives 0.
    uint64_t GetNtpTimestamp(bool setLocal, const std::vector<std::string>& hosts, uint16_t port) const;

    // Compares the local clock with NTP time over the built-in servers: prints
    // "UTC Time: ..." and "Ntp Time: ..." and answers 0 when they are at most 1 s
    // apart, else prints "time check fail" and answers -1 (an NTP failure included).
    int CheckNtpTime() const;
    int CheckNtpTime(const std::vector<std::string>& hosts, uint16_t port) const;

    // Prints the seconds and microseconds and sets the system clock to t; true
    // when it was set (needs the privilege).
    bool SetLocalTime(uint64_t utcTime) const;
};

extern "C" {

// SNTP client (version 3 requests of 48 bytes). Times are 100-nanosecond ticks
// since the Unix epoch with microsecond resolution. The request carries the send
// time in its originate and transmit fields; a reply counts only when it is a
// server reply (mode 4) echoing that time in its originate field and carrying a
// non-zero transmit time.
//
// ntp_get_time asks host (dotted IPv4 or a name) on the UDP port, waiting at most
// timeoutMs per send and per receive, and on success stores the server's time at
// the moment its reply arrived through result and answers 0. Failure codes, the
// result untouched:
//   -1  host or result missing, time-out 0, socket not opened, reply under 48 bytes
//   -3  the name resolved to no IPv4 address
//   -4  the reply is not a server reply (mode other than 4)
//   -5  the reply does not echo the request's originate timestamp
//   -6  the reply's transmit timestamp is zero
//   resolver error code (EAI_*) when name resolution failed
//   positive errno when sending or receiving failed (a time-out included)
// Every resolved address is tried in order; the code is the last one's. May be
// called from any thread.
int ntp_get_time(const char* host, unsigned short port, unsigned int timeoutMs, uint64_t* result);

// The current wall-clock time in SNTP ticks.
uint64_t ntp_gettimevalue(void);

// Fills tv with the current wall-clock time.
void ntp_gettimeofday(struct timeval* tv);
}

#endif
