#ifndef ZOR_COMMON_OPTIONS_H
#define ZOR_COMMON_OPTIONS_H

#include <functional>
#include <string>

// The most arguments that may follow the program name.
inline constexpr int kMaxArguments = 5;

// What the command line asked for.
struct StartOptions
{
    bool menu = false;            // "-m", "-t", "-p" or "-a": run the console menu after start-up
    bool advanced = false;        // "-a": the advanced console tree before the menu
    bool daemon = false;          // "-d"
    bool mOptionUsed = false;     // "-m"
    bool mLocalhostUsed = false;  // "-m localhost"
    bool mPublicIpUsed = false;   // "-m publicip"
    std::string publicIpAddress;  // the address after "-m publicip", may be empty
};

// What some options do besides setting flags, run at the option's place in the
// command line. An empty hook does nothing.
struct OptionHooks
{
    std::function<void()> openBenchmark;   // "-t"
    std::function<void()> openBenchmark2;  // "-p"
    std::string defaultConfigJson;         // what "-c" writes
    std::string configFile = "config.json";
};

// Status that ends the process when more than kMaxArguments arguments follow the
// program name ("Too many parameters!" printed): 2; otherwise 0.
int CheckArgumentCount(int argc);

// Parses the arguments left to right into `options`. Answers 0 to go on starting,
// or the status to end with: 3 after "-c" ("Init Config file" printed), 6 after
// "-c" when the default could not be written (reported on standard error, nothing
// announced), 4 after "--help" or "-m" followed by an unexpected word, 5 after any
// other unexpected argument (the message is printed on standard output). Main
// thread only.
int ParseOptions(int argc, char* argv[], StartOptions& options, const OptionHooks& hooks);

// "-c": when `file` cannot be opened for reading, writes `defaultJson` there parsed
// and re-serialised with a 4-space indent (through a hidden temporary file that is
// synced and renamed); an existing file is left untouched.
// 0 when the file exists afterwards, -1 when it could not be written (reported on
// standard error).
int WriteDefaultConfig(const std::string& file, const std::string& defaultJson);

// Copies the flags that other services read into global::isDaemonMode and IpFactor.
// Main thread, before any other thread reads them.
void ApplyStartOptions(const StartOptions& options);

#endif
