#ifndef ZOR_COMMON_CONFIG_H
#define ZOR_COMMON_CONFIG_H

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/diagnostics_allow.h"
#include "net/node.h"

// The node's settings from "config.json" in the working directory.
//
// Built once, first of all services and before the logger exists, so everything
// it reports goes to standard output or standard error. A missing file is created
// from the built-in default; a file whose values fail a check is replaced by the
// default and this run goes on with the default values. The getters read without a
// lock: the values are fixed after construction except the ip, which only the
// network start-up changes (SetIP). The document and every write of the file are
// guarded by one mutex. Files are written to a hidden temporary file in the same
// folder, synced and renamed over "config.json", so a crash never leaves a
// half-written file. A write that fails is reported on standard error ("config.json
// could not be written: ..."); then the value checks' messages do not claim that the
// default was set.
//
// A thread refreshes the document's seed list about once an hour from the peers
// that the node map knows (see SetNodelistSource).
class Config
{
public:
    struct Info
    {
        std::string logo;
        std::string name;
    };
    struct Log
    {
        bool console = false;
        std::string level;
        std::string path;
    };
    struct HttpCallback
    {
        std::string ip;
        std::string path;
        uint32_t port = 0;
    };

    static constexpr const char* kConfigFileName = "config.json";
    static constexpr const char* kPublicIpPath = "/GetPublicIp";
    static constexpr size_t kMaxNameLength = 45;
    static constexpr size_t kMaxLogoLength = 512;
    // The seed-list refresh runs this long after start and after each refresh.
    static constexpr unsigned int kRefreshIntervalSeconds = 3602;

    // Reads or creates the file (InitFile), then starts the refresh thread.
    Config();
    // The same; sets ok to true when InitFile answered 0, else leaves it.
    explicit Config(bool& ok);
    // Stops and joins the refresh thread (returns at once).
    ~Config();

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // 0; -1 the file holds JSON null; -2 the built-in default could not be read;
    // -3 the file is not JSON, nests deeper than kMaxJsonDepth or its top level is not
    // an object (file left alone).
    int InitFile();

    uint32_t GetServerPort() const { return _serverPort; }
    uint32_t GetHttpPort() const { return _httpPort; }
    bool GetRpc() const { return _rpc; }
    std::string GetIP() const { return _ip; }
    // Stores the address in the document and the file, then in force. 0; -1 the
    // file cannot be opened for reading; -2 it cannot be written (ip unchanged).
    int SetIP(const std::string& ip);
    int GetInfo(Info& info) const;
    int GetLog(Log& log) const;
    int GetHttpCallback(HttpCallback& cb) const;
    std::set<std::string> GetServer() const { return _server; }
    std::string GetVersion() const { return _version; }
    std::vector<std::string> GetScoutNode() const { return _scoutList; }
    // Who may ask for diagnostics (common/diagnostics_allow.h); an unreadable section
    // is reported on standard error and leaves loopback clients only.
    DiagnosticsAllow GetDiagnosticsAllow() const { return _diagnostics; }

    // Name and logo checks of the own record: 0; -1 pattern; -2 length (message
    // on standard output).
    int _Verify();
    // The same for a peer; a peer with a known public address is named in the message.
    int _Verify(const Node& node);

    // The value checks; 0 or the first failing one's code (-1 ip, -2 server port,
    // -3 http port, -4 a seed address, -5 log, -6 http callback), its message on
    // standard error in red.
    int _Filter();
    // Reads "log" from the document: 0; -1 level; -2 path.
    int FilterLog(Log& log);
    // 0; -1 ip; -2 port (0 means unset and passes).
    int FilterHttpCallback(HttpCallback& cb);
    int FilterIp(const std::string& ip);
    int FilterServerIp(const std::string& ip);
    // 10 to 65535 pass; 0 is refused.
    int FilterServerPort(uint32_t port);
    int FilterHttpPort(uint32_t port);

    // Reads the values of a document in the fixed key order and chooses the node
    // IP; -1 for a null document, else 0 (a missing key ends the reading there).
    int _Parse(nlohmann::json doc);

    // The node IP that the command line gives for one candidate seed host.
    std::string ExecuteBasedOnGlobalOptions(const std::string& host);

    // Rebuilds the document's seed list from the scouts and the known peers and
    // rewrites the file when it exists.
    void GetAllServerAddress();

    // Installs the source of the peers for the seed-list refresh: every peer the
    // node map knows, connected or not, in map order (PeerNode::GetNodelist(0,
    // false)). Set by the node map at start-up; until then the refresh adds no
    // peers. May be called from any thread; the source is called on the refresh
    // thread.
    static void SetNodelistSource(std::function<std::vector<Node>()> source);

private:
    void _Check();
    void _Reset();
    // Writes the document to the file (hidden temporary file, synced and renamed);
    // false on failure, with the reason in `failure` when given.
    bool _WriteFileLocked(std::string* failure = nullptr);
    // Makes `doc` the document and writes it; false with the reason on failure.
    bool _WriteDefaultLocked(const nlohmann::json& doc, std::string& failure);
    static bool _FileReadable();

    const std::string _fileName = kConfigFileName;
    nlohmann::json _json;
    Info _info;
    std::string _ip;
    Log _log;
    bool _rpc = false;
    HttpCallback _httpCallback;
    uint32_t _httpPort = 0;
    std::set<std::string> _server;
    uint32_t _serverPort = 0;
    std::string _version;
    DiagnosticsAllow _diagnostics;

    // Where the value checks write their messages (held back by InitFile until it
    // knows whether the default could be written).
    std::ostream* _report = &std::cerr;

    std::mutex _fileMutex;
    std::thread _thread;
    std::atomic<bool> _exitThread{false};
    std::mutex _stopMutex;
    std::condition_variable _stopCond;

    const std::vector<std::string> _scoutList;
};

// The public-address lookup: a hand-written HTTP/1.1 GET of path on host:port.
// Answers the body of an HTTP 200 answer when it is exactly a valid dotted IPv4
// address, read until the peer closes (at most 4095 bytes within 10 s); empty text
// on any failure, with the failing step's message on standard output or error.
std::string Get_RequestIp(const std::string& host, const std::string& path, int port);

// Adds O_NONBLOCK to the socket; the fcntl result, -1 on failure.
int set_non_blocking(int fd);

// Connects a non-blocking socket, waiting at most seconds; true when connected.
bool connect_with_timeout(int fd, const sockaddr* addr, unsigned int len, int seconds);

#endif
