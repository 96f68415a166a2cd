/*
 * Loads the node's settings from config.json, or from the built-in default when that file cannot
 * be opened, checks them and keeps the stored seed list up to date. InitFile puts the parsed
 * document in _json, _Parse copies it into the members and may ask a scout node over HTTP for the
 * public ip, and _Filter and _Verify judge the result; a refusal brings back the default. _json is
 * what gets written, so SetIP and GetAllServerAddress change it and write it under _fileMutex. The
 * constructors load first and then start the _Check thread, which the destructor stops and joins.
 */
#include "common/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/global.h"
#include "common/logo_url.h"
#include "net/ip_port.h"
#include "utils/dotted_quad.h"
#include "utils/file_util.h"
#include "utils/json_depth.h"

// This network's own seed nodes: the first two nodes of the network.
const std::string kDefaultConfigJson =
    R"({"http_callback":{"ip":"","path":"","port":0},"rpc":true,"http_port":41517,)"
    R"("info":{"logo":"","name":""},"ip":"","log":{"console":false,"level":"OFF","path":"./logs"},)"
    R"("server":["198.18.0.1","198.18.0.2"],"server_port":41516,"version":"1.0.0"})";

namespace
{
// The scout list: the same seeds, in the same order, as the default document.
const std::vector<std::string> kScoutNodes = {"198.18.0.1", "198.18.0.2"};

// The read limit covers the whole answer, not one recv: its deadline is fixed before the loop, so
// a peer that sends a few bytes at a time does not extend it.
constexpr int kLookupConnectSeconds = 2;
constexpr int kLookupSendSeconds = 2;
constexpr int kLookupReadSeconds = 10;
// Counts status line, headers and body together; an answer of 4096 bytes is already refused.
constexpr size_t kLookupMaxAnswer = 4095;
// What the ip checks' messages claim; left out when the default could not be written.
const std::string kSetDefaultClaim = " and has set default";

// The ports a configuration may name.
constexpr uint32_t kMinPort = 10;
constexpr uint32_t kMaxPort = 65535;
// The log levels, matched without regard to case, and the one log folder.
const std::vector<std::string> kLogLevels = {"debug", "info", "warn", "error", "trace", "critical", "off"};
const std::string kLogPath = "./logs";

// Held while the source runs, so SetNodelistSource waits for a running call to end. The source
// itself must not call SetNodelistSource, because this mutex is not recursive.
std::mutex g_nodelistSourceMutex;
std::function<std::vector<Node>()> g_nodelistSource;


// Both ends belong to the range: 10 and 65535 pass, 9 and 65536 do not.
bool IsPortValue(uint32_t port)
{
    return port >= kMinPort && port <= kMaxPort;
}

bool IsLogLevel(const std::string& text)
{
    for (const auto& level : kLogLevels)
    {
        // The sizes are compared first because std::equal reads as many characters from level as
        // text holds. Only text is lowered, so the entries of kLogLevels must stay in lower case:
        // "OFF" matches "off", while "warning" matches nothing.
        if (text.size() == level.size() &&
            std::equal(text.begin(), text.end(), level.begin(), [](char a, char b) {
                // The cast keeps tolower from getting a negative value, for which it is undefined.
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
        {
            return true;
        }
    }
    return false;
}

void PrintRed(std::ostream& out, const std::string& message)
{
    out << "\033[31m" << message << "\033[0m" << std::endl;
}

// The name class: ASCII letters, digits, '_' and every byte 0x80 to 0xE9 (which
// covers the UTF-8 form of the CJK characters U+4E00 to U+9FA5).
bool NameMatches(const std::string& name)
{
    // The bytes must be unsigned here: as signed char, those from 0x80 up would be negative and
    // fail the first range. Each byte is judged by itself, so a four-byte character that starts
    // with 0xF0 is refused at that byte.
    for (unsigned char c : name)
    {
        bool ok = (c >= 0x80 && c <= 0xE9) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '_';
        if (!ok)
        {
            return false;
        }
    }
    return true;
}

// An address of 0 stands for this node's own configuration, whose messages then end without an ip.
std::string PeerSuffix(uint32_t publicIp)
{
    return publicIp != 0 ? std::string(" ip: ") + IpPort::IpSz(publicIp) : std::string();
}

void PrintLengthError(const std::string& field, const std::string& value, size_t max, uint32_t publicIp)
{
    std::cout << "\033[31m" << "Config error in " << field << " length! " << field << " : " << value
              << " length is: " << value.size() << " The range should be:" << "0" << " - " << max
              << PeerSuffix(publicIp) << "\033[0m" << std::endl;
}

void PrintPatternError(const std::string& field, uint32_t publicIp)
{
    std::cout << "\033[31m" << "Config error in " << field << " _Verify " << PeerSuffix(publicIp) << "\033[0m"
              << std::endl;
}

// Shared by both _Verify forms. Name comes before logo and length before pattern, and the first
// failure ends the check, so one message is printed at most: -2 for too long, -1 for a wrong
// pattern. Lengths count bytes, so a three-byte CJK character uses three of them. Empty fields
// pass. The messages go straight to std::cout, not through _report.
int VerifyNameAndLogo(const std::string& name, const std::string& logo, uint32_t publicIp)
{
    if (name.size() > Config::kMaxNameLength)
    {
        PrintLengthError("name", name, Config::kMaxNameLength, publicIp);
        return -2;
    }
    if (!name.empty() && !NameMatches(name))
    {
        PrintPatternError("name", publicIp);
        return -1;
    }
    if (logo.size() > Config::kMaxLogoLength)
    {
        PrintLengthError("logo", logo, Config::kMaxLogoLength, publicIp);
        return -2;
    }
    if (!logo.empty() && !IsLogoUrl(logo))
    {
        PrintPatternError("logo", publicIp);
        return -1;
    }
    return 0;
}

// A port must be a JSON number; the library's own conversion would take a boolean too.
uint32_t ReadPort(const nlohmann::json& value)
{
    if (!value.is_number())
    {
        throw std::runtime_error(std::string("[json.exception.type_error.302] type must be number, but is ") +
                                 value.type_name());
    }
    // A fractional value beyond the 32-bit range has no port conversion (undefined
    // behaviour): refused like a mistyped key.
    if (value.is_number_float() && !(value.get<double>() >= 0.0 && value.get<double>() <= 4294967295.0))
    {
        throw std::runtime_error("port out of range");
    }
    // The conversion drops a fraction, so 41517.9 gives 41517. The narrower port range is not
    // tested here: 0 or 70000 passes and is judged later by the filters.
    return value.get<uint32_t>();
}

// Waits for the socket to be ready for events within the deadline; 1 ready, 0 timed out, -1 error.
int WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        // The cast cuts toward zero, so less than one millisecond left counts as timed out. The
        // test below also keeps a negative value from poll, which would take it as a wait without
        // end. After EINTR the time left is worked out anew, so interruptions do not prolong the
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            return 0;
        }
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
        {
            continue;
        }
        // poll also reports an error or hang-up as an event, so 1 can mean a broken socket; the
        // caller finds that out from its next getsockopt, send or recv.
        return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
    }
}

// "HTTP/1.0 200 ..." or "HTTP/1.1 200 ..." as the first line.
bool IsOkStatusLine(const std::string& answer)
{
    const std::string line = answer.substr(0, answer.find("\r\n"));
    static const std::string kHead10 = "HTTP/1.0 200";
    static const std::string kHead11 = "HTTP/1.1 200";
    if (line.compare(0, kHead10.size(), kHead10) != 0 && line.compare(0, kHead11.size(), kHead11) != 0)
    {
        return false;
    }
    // The reason phrase, when there is one, follows a space and holds no line break.
    const std::string reason = line.substr(kHead10.size());
    // Both heads are 12 characters long, so one offset fits either. "HTTP/1.1 2000" leaves "0" as
    // the reason, which does not start with a space, and is refused.
    return reason.empty() || (reason[0] == ' ' && reason.find_first_of("\r\n") == std::string::npos);
}
}  // namespace

// Reads the present flags first, so that O_NONBLOCK is added to them and does not replace them.
int set_non_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
    {
        return -1;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Needs a socket that is already non-blocking, otherwise connect itself would block and the limit
// in seconds would have no effect. On failure errno holds the cause, for the caller's perror; the
// socket stays open and remains the caller's to close.
bool connect_with_timeout(int fd, const sockaddr* addr, unsigned int len, int seconds)
{
    if (connect(fd, addr, len) == 0)
    {
        return true;
    }
    if (errno != EINPROGRESS)
    {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int ready = WaitReady(fd, POLLOUT, deadline);
    if (ready == 0)
    {
        errno = ETIMEDOUT;
        return false;
    }
    if (ready < 0)
    {
        return false;
    }
    // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected, or a
    // code such as ECONNREFUSED.
    int err = 0;
    socklen_t errLen = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0)
    {
        return false;
    }
    if (err != 0)
    {
        errno = err;
        return false;
    }
    return true;
}

// Sends one GET request to host and returns the answer's body if it is a valid ip. Every failure
// gives an empty string, so callers test only for that. Each exit after the socket has been opened
// must close fd.
std::string Get_RequestIp(const std::string& host, const std::string& path, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
    {
        perror("ERROR opening socket");
        return "";
    }
    if (set_non_blocking(fd) < 0)
    {
        perror("Failed to set non-blocking socket");
        close(fd);
        return "";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    {
        fprintf(stderr, "ERROR, no such host\n");
        close(fd);
        return "";
    }
    // The AF_INET hint makes the found address a sockaddr_in, so the copy has the right size, and
    // the result list can be freed before connecting. No service was given to getaddrinfo, so the
    // port is filled in here, in network byte order.
    sockaddr_in server{};
    std::memcpy(&server, found->ai_addr, sizeof(server));
    freeaddrinfo(found);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));

    if (!connect_with_timeout(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server), kLookupConnectSeconds))
    {
        perror("ERROR connecting");
        close(fd);
        return "";
    }

    const std::string request =
        "GET " + path + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" + "Connection: close\r\n\r\n";
    size_t sent = 0;
    auto sendDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLookupSendSeconds);
    while (sent < request.size())
    {
        // send may take only part of the request, so sent marks where the next call goes on.
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
            WaitReady(fd, POLLOUT, sendDeadline) == 1)
        {
            continue;
        }
        perror("ERROR writing to socket");
        close(fd);
        return "";
    }

    // The answer is complete when the peer closes ("Connection: close").
    std::string answer;
    auto readDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLookupReadSeconds);
    for (;;)
    {
        int ready = WaitReady(fd, POLLIN, readDeadline);
        if (ready != 1)
        {
            if (ready == 0)
            {
                // A poll that times out does not set errno, so perror would otherwise name some
                // earlier error.
                errno = ETIMEDOUT;
            }
            perror("ERROR waiting for data");
            close(fd);
            return "";
        }
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
        {
            answer.append(buf, static_cast<size_t>(n));
            // Tested after each append, so answer never grows beyond 4095 + 1024 = 5119 bytes.
            if (answer.size() > kLookupMaxAnswer)
            {
                fprintf(stderr, "ERROR answer longer than %zu bytes\n", kLookupMaxAnswer);
                close(fd);
                return "";
            }
            continue;
        }
        if (n == 0)
        {
            break;
        }
        // Readiness is no promise that recv finds data, so this goes back to waiting, under the
        // same deadline.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        {
            continue;
        }
        perror("ERROR reading from socket");
        close(fd);
        return "";
    }
    close(fd);
    if (answer.empty())
    {
        std::cout << "No data received" << std::endl;
        return "";
    }

    size_t headerEnd = answer.find("\r\n\r\n");
    if (headerEnd == std::string::npos || !IsOkStatusLine(answer))
    {
        return "";
    }
    // The 4 skips the blank line "\r\n\r\n" itself. The body goes to IsValidIp untrimmed.
    std::string body = answer.substr(headerEnd + 4);
    return IpPort::IsValidIp(body) ? body : "";
}

Config::Config() : _scoutList(kScoutNodes)
{
    InitFile();
    // Started last, because InitFile stores _json without holding _fileMutex and the thread reads
    // and changes it.
    _thread = std::thread(&Config::_Check, this);
}

// ok is set to true on success and otherwise left alone, so the caller must pass it in as false to
// notice a failure. The thread is started in either case.
Config::Config(bool& ok) : _scoutList(kScoutNodes)
{
    if (InitFile() == 0)
    {
        ok = true;
    }
    _thread = std::thread(&Config::_Check, this);
}

Config::~Config()
{
    {
        // The flag is set under the mutex that _Check waits with; otherwise the notification could
        // fall between its test of the flag and its sleep, and the join would last until the
        // interval ran out.
        std::lock_guard<std::mutex> lock(_stopMutex);
        _exitThread = true;
    }
    _stopCond.notify_all();
    if (_thread.joinable())
    {
        _thread.join();
    }
}

bool Config::_FileReadable()
{
    std::ifstream in(kConfigFileName);
    return in.is_open();
}

// Writes _json as it stands. The caller must hold _fileMutex, and may pass null when it does not
// need the reason for a failure.
bool Config::_WriteFileLocked(std::string* failure)
{
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw.
    const std::string text = _json.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    const int ret = WriteFileAtomically(_fileName, text.data(), text.size(), kConfigFileMode);
    if (ret == 0)
    {
        return true;
    }
    if (failure != nullptr)
    {
        *failure = std::string(WriteFileAtomicallyError(ret)) + ": " + std::strerror(errno);
    }
    return false;
}

// _json holds doc even when the write fails, so later writes start from the default as well.
bool Config::_WriteDefaultLocked(const nlohmann::json& doc, std::string& failure)
{
    _json = doc;
    return _WriteFileLocked(&failure);
}

// Needed before a second _Parse, which only adds to _server and touches _diagnostics only when its
// key is present: without it, values of the refused document would survive.
void Config::_Reset()
{
    _info = Info{};
    _ip.clear();
    _log = Log{};
    _rpc = false;
    _httpCallback = HttpCallback{};
    _httpPort = 0;
    _server.clear();
    _serverPort = 0;
    _version.clear();
    _diagnostics = DiagnosticsAllow{};
}

// Returns 0 also when the values were refused and the default took their place: server_port 5
// makes _Filter return -2, and the default is then written and parsed. -3 means the text is no
// usable JSON object, and that file is left as it is; -1 means it holds null; -2 means the
// built-in default could not be used.
int Config::InitFile()
{
    std::ifstream in(_fileName);
    if (in.is_open())
    {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        // Checked before parsing: the document is copied and written recursively.
        if (!JsonDepthWithin(text))
        {
            PrintRed(std::cerr, "config.json nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
            return -3;
        }
        nlohmann::json doc;
        try
        {
            doc = nlohmann::json::parse(text);
        }
        catch (const nlohmann::json::exception& e)
        {
            PrintRed(std::cerr, std::string("config.json is not valid JSON: ") + e.what());
            return -3;
        }
        if (!doc.is_null() && !doc.is_object())
        {
            PrintRed(std::cerr, "config.json must hold one JSON object");
            return -3;
        }
        // Must come before _Parse, whose closing SetIP writes _json to disk, and before FilterLog,
        // which reads the log settings from it.
        _json = doc;
        if (_Parse(doc) != 0)
        {
            return -1;
        }
    }
    else
    {
        nlohmann::json doc;
        try
        {
            doc = nlohmann::json::parse(kDefaultConfigJson);
        }
        catch (const nlohmann::json::exception&)
        {
            return -2;
        }
        {
            // Create the file first, so that the ip chosen while reading is stored in it.
            // This run goes on with the default values either way.
            std::lock_guard<std::mutex> lock(_fileMutex);
            std::string failure;
            if (!_WriteDefaultLocked(doc, failure))
            {
                PrintRed(std::cerr, "config.json could not be written: " + failure);
            }
        }
        if (_Parse(doc) != 0)
        {
            return -2;
        }
    }

    // The checks' messages say that the default was set, so they are held until the
    // default has been written.
    std::ostringstream held;
    // The filters print through _report. It points to a local stream here, so it has to be set
    // back before that stream goes out of scope.
    _report = &held;
    const bool failed = _Filter() != 0 || _Verify() != 0;
    _report = &std::cerr;
    if (failed)
    {
        // The file goes back to the default, and so does this run: never go on with
        // values known to be invalid.
        nlohmann::json doc = nlohmann::json::parse(kDefaultConfigJson);
        std::string failure;
        bool written = false;
        {
            // The lock must end with this block: _Parse below calls SetIP, which takes the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> lock(_fileMutex);
            written = _WriteDefaultLocked(doc, failure);
        }
        std::string messages = held.str();
        if (!written)
        {
            // The claim would be untrue when the default did not reach the disk, so it is cut out:
            // "ip address format error and has set default" becomes "ip address format error". The
            // search goes on from the place of the cut.
            for (size_t at = messages.find(kSetDefaultClaim); at != std::string::npos;
                 at = messages.find(kSetDefaultClaim, at))
            {
                messages.erase(at, kSetDefaultClaim.size());
            }
        }
        std::cerr << messages << std::flush;
        if (!written)
        {
            PrintRed(std::cerr, "config.json could not be replaced by the default: " + failure);
        }
        _Reset();
        _Parse(doc);
    }
    return 0;
}

// A missing key or a wrong type throws; the error is printed, the keys after it in the block are
// not read, and 0 is still returned. Callers learn of bad values through _Filter and _Verify. Only
// a null document gives -1.
int Config::_Parse(nlohmann::json doc)
{
    if (doc.is_null())
    {
        return -1;
    }
    try
    {
        _ip = doc.at("ip").get<std::string>();
        _httpCallback.ip = doc.at("http_callback").at("ip").get<std::string>();
        _httpCallback.port = ReadPort(doc.at("http_callback").at("port"));
        _httpCallback.path = doc.at("http_callback").at("path").get<std::string>();
        // Must be read before the scouts are asked, since the lookup connects to this port.
        _httpPort = ReadPort(doc.at("http_port"));
        _rpc = doc.at("rpc").get<bool>();
        _info.logo = doc.at("info").at("logo").get<std::string>();
        _info.name = doc.at("info").at("name").get<std::string>();
        _log.console = doc.at("log").at("console").get<bool>();
        _log.level = doc.at("log").at("level").get<std::string>();
        _log.path = doc.at("log").at("path").get<std::string>();
        if (doc.contains("server"))
        {
            for (const auto& server : doc.at("server").get<std::vector<std::string>>())
            {
                _server.insert(server);
            }
        }

        // This branch replaces even a configured ip, and leaves it empty if the lookup fails. The
        // other branch asks scouts in list order only while _ip is empty, so the second is asked
        // when the first gave nothing.
        if (IpFactor::kMPublicIpUsed && !IpFactor::kPublicIpAddress.empty())
        {
            _ip = ExecuteBasedOnGlobalOptions(IpFactor::kPublicIpAddress);
        }
        else
        {
            for (const auto& scout : _scoutList)
            {
                if (_ip.empty())
                {
                    _ip = ExecuteBasedOnGlobalOptions(scout);
                }
            }
        }

        _serverPort = ReadPort(doc.at("server_port"));
        _version = doc.at("version").get<std::string>();
    }
    catch (const std::exception& e)
    {
        std::cout << e.what() << std::endl;
    }
    // Optional, outside the fixed key order.
    if (doc.is_object() && doc.contains(DiagnosticsAllow::kKey))
    {
        const int ret = DiagnosticsAllow::FromJson(doc.at(DiagnosticsAllow::kKey), _diagnostics);
        if (ret != 0)
        {
            *_report << "config.json: \"diagnostics\" unreadable (" << ret << "), loopback clients only" << std::endl;
        }
    }
    // Stores the chosen ip in the file. The result is ignored, so a file that cannot be written
    // does not stop the run. No caller of _Parse may hold _fileMutex, which SetIP takes.
    SetIP(_ip);
    return 0;
}

// The options rank in this order: kMPublicIpUsed looks the ip up even if one is configured,
// kMLocalhostUsed gives an empty ip, and without kMOptionUsed the configured value stays, even an
// empty one. Only when none of these applies does an empty _ip lead to a lookup.
std::string Config::ExecuteBasedOnGlobalOptions(const std::string& host)
{
    auto lookup = [&]() {
        std::string ip = Get_RequestIp(host, kPublicIpPath, static_cast<int>(_httpPort));
        if (ip.empty())
        {
            std::cout << "ip is set to the local IP" << std::endl;
        }
        return ip;
    };
    if (IpFactor::kMPublicIpUsed)
    {
        return lookup();
    }
    if (IpFactor::kMLocalhostUsed)
    {
        return "";
    }
    if (!IpFactor::kMOptionUsed)
    {
        return _ip;
    }
    return _ip.empty() ? lookup() : _ip;
}

// Changes _ip only after the file has been written. A failed write puts the old value back into
// _json and returns -2. A config.json that cannot be opened gives -1, with nothing changed and no
// file created.
int Config::SetIP(const std::string& ip)
{
    std::lock_guard<std::mutex> lock(_fileMutex);
    if (!_FileReadable())
    {
        return -1;
    }
    if (!_json.is_object())
    {
        _json = nlohmann::json::object();
    }
    // For a missing key this operator adds a null entry, so a rollback then leaves null.
    nlohmann::json previous = _json["ip"];
    _json["ip"] = ip;
    if (!_WriteFileLocked())
    {
        _json["ip"] = previous;
        return -2;
    }
    _ip = ip;
    return 0;
}

int Config::GetInfo(Info& info) const
{
    info = _info;
    return 0;
}

int Config::GetLog(Log& log) const
{
    log = _log;
    return 0;
}

int Config::GetHttpCallback(HttpCallback& cb) const
{
    cb = _httpCallback;
    return 0;
}

int Config::_Verify()
{
    return VerifyNameAndLogo(_info.name, _info.logo, 0);
}

int Config::_Verify(const Node& node)
{
    return VerifyNameAndLogo(node.name, node.logo, node.publicIp);
}

// Stops at the first failure, whose place in the order is the number returned; InitFile tests only
// for non-zero.
int Config::_Filter()
{
    if (FilterIp(_ip) != 0)
    {
        return -1;
    }
    if (FilterServerPort(_serverPort) != 0)
    {
        return -2;
    }
    if (FilterHttpPort(_httpPort) != 0)
    {
        return -3;
    }
    for (const auto& server : _server)
    {
        if (FilterServerIp(server) != 0)
        {
            return -4;
        }
    }
    if (FilterLog(_log) != 0)
    {
        return -5;
    }
    if (FilterHttpCallback(_httpCallback) != 0)
    {
        return -6;
    }
    return 0;
}

// Empty passes because it means that no ip is known or set. The callback's ip is checked here too,
// so this message may concern either one.
int Config::FilterIp(const std::string& ip)
{
    if (ip.empty() || IsDottedQuadAddress(ip))
    {
        return 0;
    }
    PrintRed(*_report, "ip address format error" + kSetDefaultClaim);
    return -1;
}

int Config::FilterServerIp(const std::string& ip)
{
    if (ip.empty() || IsDottedQuadAddress(ip))
    {
        return 0;
    }
    PrintRed(*_report, "server ip address format error" + kSetDefaultClaim);
    return -1;
}

// Also used for the callback's port, under the same message.
int Config::FilterServerPort(uint32_t port)
{
    if (IsPortValue(port))
    {
        return 0;
    }
    PrintRed(*_report, "server port format error");
    return -1;
}

int Config::FilterHttpPort(uint32_t port)
{
    if (IsPortValue(port))
    {
        return 0;
    }
    PrintRed(*_report, "http port format error");
    return -1;
}

// Leaves its argument unused and reads _json, so _json must be the document under check. A missing
// or mistyped key is therefore refused here, even when _Parse stopped before it came to the log
// settings.
int Config::FilterLog(Log&)
{
    const nlohmann::json* log = _json.is_object() && _json.contains("log") ? &_json["log"] : nullptr;
    auto text = [&](const char* key) -> const nlohmann::json* {
        // contains has to come before the lookup: on a const object, operator[] with a missing key
        // is undefined.
        if (log == nullptr || !log->is_object() || !log->contains(key) || !(*log)[key].is_string())
        {
            return nullptr;
        }
        return &(*log)[key];
    };
    const nlohmann::json* level = text("level");
    if (level == nullptr || !IsLogLevel(level->get<std::string>()))
    {
        PrintRed(*_report, "log level input error ");
        return -1;
    }
    const nlohmann::json* path = text("path");
    // Only the exact text passes; "logs" or "./logs/" sends the whole configuration back to the
    // default.
    if (path == nullptr || path->get<std::string>() != kLogPath)
    {
        PrintRed(*_report, "log path input error ");
        return -2;
    }
    return 0;
}

int Config::FilterHttpCallback(HttpCallback& cb)
{
    if (FilterIp(cb.ip) != 0)
    {
        return -1;
    }
    // Port 0 means that no callback is set.
    if (cb.port != 0 && FilterServerPort(cb.port) != 0)
    {
        return -2;
    }
    return 0;
}

// The source is shared by the whole process. Setting an empty function removes it, and the seed
// list is then built from the scouts alone.
void Config::SetNodelistSource(std::function<std::vector<Node>()> source)
{
    std::lock_guard<std::mutex> lock(g_nodelistSourceMutex);
    g_nodelistSource = std::move(source);
}

void Config::GetAllServerAddress()
{
    std::vector<Node> peers;
    {
        // The peers are fetched before _fileMutex is taken, so a slow source does not hold up
        // SetIP and the two mutexes are never held together here.
        std::lock_guard<std::mutex> lock(g_nodelistSourceMutex);
        if (g_nodelistSource)
        {
            peers = g_nodelistSource();
        }
    }
    std::lock_guard<std::mutex> lock(_fileMutex);
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& scout : _scoutList)
    {
        servers.push_back(scout);
    }
    for (const auto& peer : peers)
    {
        std::string ip = IpPort::IpSz(peer.publicIp);
        // Unknown (0.0.0.0) and unusable addresses are no seeds.
        if (peer.publicIp == 0 || peer.publicIp == 0xFFFFFFFFu || !IpPort::IsValidIp(ip))
        {
            continue;
        }
        if (std::find(servers.begin(), servers.end(), ip) == servers.end())
        {
            servers.push_back(ip);
        }
    }
    if (!_json.is_object())
    {
        return;
    }
    // Unlike SetIP, this keeps the new value in _json when the write fails, so the next successful
    // write carries it.
    _json["server"] = servers;
    std::string failure;
    if (_FileReadable() && !_WriteFileLocked(&failure))
    {
        PrintRed(std::cerr, "config.json could not be rewritten with the seed list: " + failure);
    }
}

void Config::_Check()
{
    for (;;)
    {
        std::unique_lock<std::mutex> lock(_stopMutex);
        // Returns true once the destructor has set the flag, and false when the interval has
        // passed, so the first refresh comes one full interval after the start.
        if (_stopCond.wait_for(lock, std::chrono::seconds(kRefreshIntervalSeconds), [this] { return _exitThread.load(); }))
        {
            return;
        }
        // Released so that the destructor can set the flag during a refresh; the next wait tests
        // it before sleeping.
        lock.unlock();
        GetAllServerAddress();
    }
}
