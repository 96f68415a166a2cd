/*
 * Runs Config against a real config.json in a throwaway working directory and checks three
 * results: the values in force, the text printed and the bytes left on disk. A typical case takes
 * the default document, bends it, writes it, builds Config through Load and compares the getters,
 * the captured streams and the file. The working directory, the IpFactor flags and the node list
 * source belong to the whole process, so the fixture resets them around each case and the cases
 * cannot share a process in parallel. Failing writes come from a file size limit, and public
 * address lookups are answered by a local HttpResponder.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/global.h"
#include "http_responder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace
{
// Every case runs in a fresh temporary working directory with the -m flags cleared.
class ConfigTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Read before the switch below, because TearDown has to return here.
        _old = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "zor_config_XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so tmpl must be writable and
        // holds the real directory name only after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        _dir = tmpl;
        fs::current_path(_dir);
        ClearFlags();
    }
    void TearDown() override
    {
        ClearFlags();
        // The source is static and would otherwise go on answering in later cases with the peers
        // of this one.
        Config::SetNodelistSource(nullptr);
        // Leave the directory before deleting it: a process whose working directory is gone cannot
        // ask for its current path, which the next SetUp does first.
        fs::current_path(_old);
        fs::remove_all(_dir);
    }
    // These are statics that outlive a case. SetUp and TearDown both call this, so a case neither
    // inherits options nor leaves its own behind.
    static void ClearFlags()
    {
        IpFactor::kMOptionUsed = false;
        IpFactor::kMLocalhostUsed = false;
        IpFactor::kMPublicIpUsed = false;
        IpFactor::kPublicIpAddress.clear();
    }

    // Plain json sorts object keys, so documents built from this have alphabetical order whatever
    // the order in the default text.
    static json Default() { return json::parse(kDefaultConfigJson); }
    // The exact form in which Config writes the file: four spaces of indent, UTF-8 left unescaped
    // and no newline at the end. Comparisons with ReadFile are byte for byte.
    static std::string Pretty(const json& doc) { return doc.dump(4, ' ', false); }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // Config is built. An existing file is truncated.
    static void WriteFile(const std::string& text) { std::ofstream("config.json") << text; }
    static std::string ReadFile()
    {
        // A missing file reads as an empty string, and whitespace is kept because the iterator
        // works on raw characters.
        std::ifstream in("config.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Builds Config in the directory, keeping what it printed.
    std::unique_ptr<Config> Load(bool& ok)
    {
        // Both captures end before the return, so out and err hold the text of the latest Load and
        // nothing printed between loads.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto cfg = std::make_unique<Config>(ok);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return cfg;
    }

    // The default document, with a marker that shows whether its values were kept.
    static json Marked()
    {
        json doc = Default();
        doc["version"] = "9.9.9";
        doc["info"]["name"] = "marker";
        return doc;
    }

    // Version "1.0.0" and the empty name are what tell the default from Marked(), which equals it
    // elsewhere. The other checks catch a bent value that stayed in force, such as a server port
    // of 8.
    static void ExpectDefaults(const Config& cfg)
    {
        EXPECT_EQ(cfg.GetServerPort(), 41516u);
        EXPECT_EQ(cfg.GetHttpPort(), 41517u);
        EXPECT_TRUE(cfg.GetRpc());
        EXPECT_EQ(cfg.GetIP(), "");
        EXPECT_EQ(cfg.GetVersion(), "1.0.0");
        EXPECT_EQ(cfg.GetServer(), (std::set<std::string>{"198.18.0.1", "198.18.0.2"}));
        Config::Info info;
        cfg.GetInfo(info);
        EXPECT_EQ(info.name, "");
        Config::Log log;
        cfg.GetLog(log);
        EXPECT_FALSE(log.console);
        EXPECT_EQ(log.level, "OFF");
        EXPECT_EQ(log.path, "./logs");
    }

    std::string out;
    std::string err;
    fs::path _old;
    fs::path _dir;
};

// Files may not grow beyond a few bytes while a case runs, so every write of
// config.json fails; what the node says goes to a pipe, which the limit does not touch.
class UnwritableConfig
{
public:
    UnwritableConfig()
    {
        EXPECT_EQ(pipe(_pipe), 0);
        // Text already buffered must go to the real standard error before descriptor 2 is pointed
        // at the pipe.
        fflush(stderr);
        // The duplicate is the one way back to the original standard error, so End needs it.
        // Nothing is restored on destruction: a case must call End once, before it writes files or
        // expects output again.
        _savedErr = dup(STDERR_FILENO);
        dup2(_pipe[1], STDERR_FILENO);
        getrlimit(RLIMIT_FSIZE, &_saved);
        // Growing a file past the limit raises SIGXFSZ, which kills the process by default. When
        // it is ignored, the write fails with an error that the code under test can report.
        _previous = signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, so End may raise the soft one
        // again without privileges.
        rlimit small = _saved;
        // Sixteen bytes are far fewer than any config.json here needs, so a write can start but
        // cannot complete.
        small.rlim_cur = 16;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    // Lifts the limit and answers what was written on standard error.
    std::string End()
    {
        // The limit goes before the signal handler comes back; in the other order a write in
        // between could end the process.
        setrlimit(RLIMIT_FSIZE, &_saved);
        signal(SIGXFSZ, _previous);
        // Flushed while descriptor 2 is still the pipe, or late text would miss the answer.
        std::cerr.flush();
        dup2(_savedErr, STDERR_FILENO);
        close(_savedErr);
        // With descriptor 2 already restored, this closes the last write end. Without it the loop
        // below would never see the end of the data and would block.
        close(_pipe[1]);
        std::string text;
        char buf[4096];
        // The pipe is first read here, so what is written under the limit must fit in the pipe's
        // buffer.
        for (ssize_t n; (n = read(_pipe[0], buf, sizeof(buf))) > 0;)
        {
            text.append(buf, static_cast<size_t>(n));
        }
        close(_pipe[0]);
        return text;
    }

private:
    int _pipe[2] = {-1, -1};
    int _savedErr = -1;
    rlimit _saved{};
    void (*_previous)(int) = nullptr;
};

// Lists everything in the working directory, so a leftover temporary file shows up whatever its
// name. The order is unspecified, which does not matter for the folders of at most one entry
// expected here.
std::vector<std::string> FolderNames()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("."))
    {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// A first start without a file counts as success: the default is in force and also written out,
// with nothing on standard error and no temporary file left.
TEST_F(ConfigTest, MissingFileIsCreatedFromTheDefault)
{
    bool ok = false;
    auto cfg = Load(ok);
    EXPECT_TRUE(ok);
    ExpectDefaults(*cfg);
    EXPECT_EQ(cfg->GetScoutNode(), (std::vector<std::string>{"198.18.0.1", "198.18.0.2"}));
    std::string text = ReadFile();
    EXPECT_EQ(text, Pretty(Default()));
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find("{\n    \"http_callback\": {"), 0u);
    EXPECT_FALSE(fs::exists("config.json.tmp"));
    EXPECT_EQ(err, "");
}

TEST_F(ConfigTest, DefaultTextHasTheFixedKeyOrder)
{
    // ordered_json keeps the order of the text. Plain json would sort the keys and move "rpc"
    // behind "log", hiding a change of order.
    auto doc = nlohmann::ordered_json::parse(kDefaultConfigJson);
    std::vector<std::string> keys;
    for (const auto& item : doc.items())
    {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"http_callback", "rpc", "http_port", "info", "ip", "log", "server",
                                              "server_port", "version"}));
    // The built-in text is a single line; the indentation in the file comes from the writer.
    EXPECT_EQ(kDefaultConfigJson.find('\n'), std::string::npos);
    EXPECT_EQ(doc["server"], nlohmann::ordered_json({"198.18.0.1", "198.18.0.2"}));
}

// One bad value discards the whole document, not just the field: the markers must vanish from
// memory and from the file, while ok stays true.
TEST_F(ConfigTest, BadValueIsReportedAndTheDefaultTakesOver)
{
    struct Case
    {
        const char* what;
        std::function<void(json&)> bend;
        const char* message;
    };
    // The port rows pair with "ports at the ends" in AcceptedValuesAreKept: 8 is refused and 10
    // accepted, 65535 accepted and 65536 refused. The callback rows expect the same messages as
    // the top-level ip and server port, so the trace name is what tells them apart.
    const Case cases[] = {
        {"ip 256", [](json& d) { d["ip"] = "256.1.1.1"; }, "ip address format error and has set default"},
        {"server_port 0", [](json& d) { d["server_port"] = 0; }, "server port format error"},
        {"server_port 8", [](json& d) { d["server_port"] = 8; }, "server port format error"},
        {"server_port 65536", [](json& d) { d["server_port"] = 65536; }, "server port format error"},
        {"http_port 0", [](json& d) { d["http_port"] = 0; }, "http port format error"},
        {"http_port 8", [](json& d) { d["http_port"] = 8; }, "http port format error"},
        {"seed", [](json& d) { d["server"] = {"198.18.0.1", "1.2.3"}; }, "server ip address format error and has set default"},
        {"level", [](json& d) { d["log"]["level"] = "verbose"; }, "log level input error "},
        // A mistyped level ends the reading there, so "server_port" stays 0.
        {"level type", [](json& d) { d["log"]["level"] = 3; }, "server port format error"},
        {"path", [](json& d) { d["log"]["path"] = "logs"; }, "log path input error "},
        {"path slash", [](json& d) { d["log"]["path"] = "./logs/"; }, "log path input error "},
        {"callback ip", [](json& d) { d["http_callback"]["ip"] = "1.2.3.400"; }, "ip address format error and has set default"},
        {"callback port", [](json& d) { d["http_callback"]["port"] = 8; }, "server port format error"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so one bend cannot leak into the next. The file is rewritten
        // too, since the previous load replaced it.
        json doc = Marked();
        c.bend(doc);
        WriteFile(doc.dump());
        bool ok = false;
        auto cfg = Load(ok);
        EXPECT_TRUE(ok);
        // Searched for rather than compared, so other lines on standard error do not matter. The
        // escape codes print the message in red.
        EXPECT_NE(err.find(std::string("\033[31m") + c.message + "\033[0m\n"), std::string::npos) << err;
        EXPECT_EQ(ReadFile(), Pretty(Default()));
        ExpectDefaults(*cfg);
    }
}

TEST_F(ConfigTest, AcceptedValuesAreKept)
{
    struct Case
    {
        const char* what;
        std::function<void(json&)> bend;
    };
    // Levels are accepted in any of these letter cases and keep their spelling in the file. An
    // empty seed and a missing "server" key both pass.
    const Case cases[] = {
        {"default", [](json&) {}},
        {"level upper", [](json& d) { d["log"]["level"] = "DEBUG"; }},
        {"level mixed", [](json& d) { d["log"]["level"] = "Info"; }},
        {"ports at the ends", [](json& d) { d["server_port"] = 10; d["http_port"] = 65535; }},
        {"callback set", [](json& d) { d["http_callback"] = {{"ip", "127.0.0.1"}, {"path", "/cb"}, {"port", 8080}}; }},
        {"ip set", [](json& d) { d["ip"] = "198.18.0.7"; }},
        {"empty seed", [](json& d) { d["server"] = {""}; }},
        {"no seeds", [](json& d) { d.erase("server"); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        json doc = Marked();
        c.bend(doc);
        WriteFile(doc.dump());
        bool ok = false;
        auto cfg = Load(ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(err, "");
        EXPECT_EQ(cfg->GetVersion(), "9.9.9");
        EXPECT_EQ(cfg->GetIP(), doc["ip"].get<std::string>());
        // The file was written compactly and comes back indented, so Config rewrites an accepted
        // file as well. The content must be unchanged: with "no seeds" the erased key is not added
        // back.
        EXPECT_EQ(ReadFile(), Pretty(doc));
    }
}

TEST_F(ConfigTest, NameAndLogoChecks)
{
    // Fifteen characters of 3 bytes make 45 bytes, exactly the limit. It would also pass a count
    // of characters, but together with the 45 and 46 letter names it pins the range at its edge.
    const std::string cjk15 = [] {
        std::string s;
        for (int i = 0; i < 15; ++i)
        {
            s += "\xe4\xb8\xad";  // one CJK character, 3 bytes
        }
        return s;
    }();
    const std::string long46(46, 'a');
    const std::string logo512 = "http://example.com/" + std::string(512 - 19, 'a');
    const std::string logo513 = logo512 + "a";
    struct Case
    {
        std::string name;
        std::string logo;
        bool kept;
        std::string message;
    };
    const Case cases[] = {
        {"", "", true, ""},
        {"node_1", "https://example.com/logo.png", true, ""},
        {cjk15, "http://198.18.0.1:8080/a.png", true, ""},
        {std::string(45, 'z'), logo512, true, ""},
        {long46, "", false,
         "\033[31mConfig error in name length! name : " + long46 + " length is: 46 The range should be:0 - 45\033[0m\n"},
        {"bad name!", "", false, "\033[31mConfig error in name _Verify \033[0m\n"},
        {"", logo513, false,
         "\033[31mConfig error in logo length! logo : " + logo513 + " length is: 513 The range should be:0 - 512\033[0m\n"},
        {"", "not a url", false, "\033[31mConfig error in logo _Verify \033[0m\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + " / " + c.logo.substr(0, 30));
        json doc = Marked();
        doc["info"]["name"] = c.name;
        doc["info"]["logo"] = c.logo;
        WriteFile(doc.dump());
        bool ok = false;
        auto cfg = Load(ok);
        EXPECT_TRUE(ok);
        Config::Info info;
        cfg->GetInfo(info);
        if (c.kept)
        {
            EXPECT_EQ(info.name, c.name);
            EXPECT_EQ(info.logo, c.logo);
            EXPECT_EQ(ReadFile(), Pretty(doc));
        }
        else
        {
            // These messages go to standard output, unlike the value errors above, and nothing
            // else may be printed there.
            EXPECT_EQ(out, c.message);
            EXPECT_EQ(ReadFile(), Pretty(Default()));
            ExpectDefaults(*cfg);
        }
    }

    // A peer's record is checked the same way and named by its public address.
    bool ok = false;
    // The last row was refused, so the file now holds the default and this load is accepted.
    auto cfg = Load(ok);
    Node peer;
    peer.name = long46;
    // inet_addr gives the address in network byte order, and the message must turn it back into
    // 198.18.0.9.
    peer.publicIp = inet_addr("198.18.0.9");
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg->_Verify(peer), -2);
    // The name is made valid first, so that the logo alone decides the next answer. A bad name
    // gives -2, a bad logo -1 and a good record 0.
    peer.name = "ok";
    peer.logo = "nope";
    EXPECT_EQ(cfg->_Verify(peer), -1);
    peer.logo = "";
    EXPECT_EQ(cfg->_Verify(peer), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("The range should be:0 - 45 ip: 198.18.0.9\033[0m\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Config error in logo _Verify  ip: 198.18.0.9\033[0m\n"), std::string::npos) << printed;
}

TEST_F(ConfigTest, MissingOrMistypedKeyStopsTheReading)
{
    // The last key: everything before it is read and kept, the version stays empty.
    json doc = Marked();
    // Unlike a bad value, a missing key is caught as a JSON exception and printed on standard
    // output. Here the values already read pass their checks, so the default does not take over
    // and the name stays "marker".
    doc.erase("version");
    WriteFile(doc.dump());
    bool ok = false;
    auto cfg = Load(ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("[json.exception.out_of_range.403]"), std::string::npos) << out;
    EXPECT_NE(out.find("'version'"), std::string::npos) << out;
    EXPECT_EQ(cfg->GetVersion(), "");
    EXPECT_EQ(cfg->GetServerPort(), 41516u);
    Config::Info info;
    cfg->GetInfo(info);
    EXPECT_EQ(info.name, "marker");
    cfg.reset();

    // A key in the middle: nothing after it is read, so "server_port" stays 0, which
    // fails its check, and the default takes over.
    doc = Marked();
    // A string where a boolean is expected. Two reports follow: the type error on standard output
    // and the port error on standard error.
    doc["rpc"] = "yes";
    WriteFile(doc.dump());
    ok = false;
    cfg = Load(ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("type must be boolean, but is string"), std::string::npos) << out;
    EXPECT_NE(err.find("server port format error"), std::string::npos) << err;
    ExpectDefaults(*cfg);
    EXPECT_EQ(ReadFile(), Pretty(Default()));
}

// A text that is not a JSON object gives ok false, whereas a bad value inside an object gives ok
// true. The file must survive unchanged instead of being replaced by the default.
TEST_F(ConfigTest, NullOrBrokenFileFailsAndIsLeftAlone)
{
    // The last is nested far deeper than the JSON reader may go: refused before it is
    // parsed (a copy of it would overflow the stack).
    std::string deep;
    for (int i = 0; i < 100000; ++i)
    {
        deep += R"({"a":)";
    }
    deep += std::string(100000, '}');
    // "null" and "[1, 2]" are valid JSON but not objects, so parsing without an error is not
    // enough.
    const std::string texts[] = {"null", "{ not json", "[1, 2]", deep};
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(text.substr(0, 20));
        WriteFile(text);
        bool ok = false;
        auto cfg = Load(ok);
        EXPECT_FALSE(ok);
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing the deep text, which
        // is 600000 characters long.
        EXPECT_TRUE(ReadFile() == text);
    }
}

// SetIP answers 0 when stored, -2 when the write fails and -1 when the file is missing. The value
// in memory follows the file, so after either failure GetIP still gives the last stored address.
TEST_F(ConfigTest, SetIPStoresTheAddressInTheFile)
{
    bool ok = false;
    auto cfg = Load(ok);
    EXPECT_EQ(cfg->SetIP("198.18.0.5"), 0);
    EXPECT_EQ(cfg->GetIP(), "198.18.0.5");
    EXPECT_EQ(json::parse(ReadFile())["ip"], "198.18.0.5");
    // A write that cannot complete leaves the old file whole and the ip unchanged.
    const std::string before = ReadFile();
    {
        UnwritableConfig limit;
        EXPECT_EQ(cfg->SetIP("198.18.0.8"), -2);
        // The text is not needed, but the call is: it restores the limit and standard error for
        // the checks below.
        limit.End();
    }
    EXPECT_EQ(cfg->GetIP(), "198.18.0.5");
    EXPECT_EQ(ReadFile(), before);
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"config.json"});

    fs::remove("config.json");
    // SetIP changes an existing file and does not create one.
    EXPECT_EQ(cfg->SetIP("198.18.0.6"), -1);
    EXPECT_EQ(cfg->GetIP(), "198.18.0.5");
    EXPECT_FALSE(fs::exists("config.json"));
}

TEST_F(ConfigTest, SeedRefreshTakesKnownPeersOnce)
{
    bool ok = false;
    auto cfg = Load(ok);
    Config::SetNodelistSource([] {
        std::vector<Node> peers(6);
        peers[0].publicIp = inet_addr("203.0.113.9");
        peers[1].publicIp = 0;  // unknown
        peers[2].publicIp = inet_addr("203.0.113.9");
        peers[3].publicIp = inet_addr("198.18.0.1");
        peers[4].publicIp = 0xFFFFFFFFu;
        peers[5].publicIp = inet_addr("0.1.2.3");
        return peers;
    });
    cfg->GetAllServerAddress();
    json doc = json::parse(ReadFile());
    EXPECT_EQ(doc["server"], json({"198.18.0.1", "198.18.0.2", "203.0.113.9"}));
    // The set in force changes only at the next start.
    EXPECT_EQ(cfg->GetServer(), (std::set<std::string>{"198.18.0.1", "198.18.0.2"}));

    fs::remove("config.json");
    // With no file to update, the refresh leaves the folder as it is.
    cfg->GetAllServerAddress();
    EXPECT_FALSE(fs::exists("config.json"));
}

TEST_F(ConfigTest, SeedRefreshWithoutNodeMapKeepsTheScouts)
{
    json doc = Default();
    doc["server"] = {"198.18.0.3"};
    WriteFile(doc.dump());
    bool ok = false;
    auto cfg = Load(ok);
    cfg->GetAllServerAddress();
    EXPECT_EQ(json::parse(ReadFile())["server"], json({"198.18.0.1", "198.18.0.2"}));
}

TEST_F(ConfigTest, PublicIpOptionAsksTheGivenSeed)
{
    // The answer has no Content-Length, so the body runs to the end of the connection.
    HttpResponder seed("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n203.0.113.7");
    json doc = Default();
    doc["ip"] = "10.9.9.9";
    // The seed is asked on the "http_port" of this same document, so the responder's port has to
    // be stored there.
    doc["http_port"] = seed.Port();
    WriteFile(doc.dump());
    IpFactor::kMOptionUsed = true;
    IpFactor::kMPublicIpUsed = true;
    IpFactor::kPublicIpAddress = "127.0.0.1";
    bool ok = false;
    auto cfg = Load(ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cfg->GetIP(), "203.0.113.7");
    EXPECT_EQ(json::parse(ReadFile())["ip"], "203.0.113.7");
    EXPECT_EQ(seed.Request(), "GET /GetPublicIp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(ConfigTest, FailedLookupLeavesTheIpEmpty)
{
    // The body holds a usable address on purpose: the 404 status alone must make the lookup fail.
    HttpResponder seed("HTTP/1.1 404 Not Found\r\n\r\n203.0.113.7");
    json doc = Default();
    doc["ip"] = "10.9.9.9";
    doc["http_port"] = seed.Port();
    WriteFile(doc.dump());
    IpFactor::kMOptionUsed = true;
    IpFactor::kMPublicIpUsed = true;
    IpFactor::kPublicIpAddress = "127.0.0.1";
    bool ok = false;
    auto cfg = Load(ok);
    // A failed lookup does not fall back to the configured 10.9.9.9.
    EXPECT_EQ(cfg->GetIP(), "");
    EXPECT_NE(out.find("ip is set to the local IP\n"), std::string::npos) << out;
}

TEST_F(ConfigTest, LocalhostOptionAndFileIp)
{
    json doc = Default();
    doc["ip"] = "198.18.0.7";
    WriteFile(doc.dump());
    IpFactor::kMOptionUsed = true;
    IpFactor::kMLocalhostUsed = true;
    bool ok = false;
    auto cfg = Load(ok);
    EXPECT_EQ(cfg->GetIP(), "198.18.0.7");  // a configured ip is kept

    doc["ip"] = "";
    WriteFile(doc.dump());
    cfg = Load(ok);
    EXPECT_EQ(cfg->GetIP(), "");  // decided later from the local interfaces

    // "-m" alone asks a seed only when no ip is configured.
    IpFactor::kMLocalhostUsed = false;
    doc["ip"] = "198.18.0.7";
    WriteFile(doc.dump());
    cfg = Load(ok);
    EXPECT_EQ(cfg->GetIP(), "198.18.0.7");
    // This is the line the failed lookup in the case above prints, so its absence fits with no
    // seed having been asked.
    EXPECT_EQ(out.find("ip is set to the local IP"), std::string::npos);
}
TEST_F(ConfigTest, FailedWritesOfTheDefaultAreReported)
{
    {
        SCOPED_TRACE("missing file");
        UnwritableConfig limit;
        bool ok = false;
        // Built directly instead of through Load, because gtest captures into temporary files,
        // which the size limit would cut off as well.
        auto cfg = std::make_unique<Config>(ok);
        // Ended before any check, so that the checks run with the normal limit and their failures
        // reach the real standard error.
        const std::string said = limit.End();
        EXPECT_TRUE(ok);  // the default values are in force for this run
        ExpectDefaults(*cfg);
        EXPECT_NE(said.find("config.json could not be written: write failed: File too large"), std::string::npos)
            << said;
        EXPECT_TRUE(FolderNames().empty());  // no file, no temporary file
    }
    {
        SCOPED_TRACE("bad value");
        json doc = Marked();
        doc["ip"] = "256.1.1.1";
        // Written before the limit starts, since this text is itself longer than 16 bytes.
        WriteFile(doc.dump());
        UnwritableConfig limit;
        bool ok = false;
        auto cfg = std::make_unique<Config>(ok);
        const std::string said = limit.End();
        EXPECT_TRUE(ok);
        ExpectDefaults(*cfg);
        // The check says what failed, but not that the default was set.
        EXPECT_NE(said.find("\033[31mip address format error\033[0m\n"), std::string::npos) << said;
        EXPECT_EQ(said.find("has set default"), std::string::npos) << said;
        EXPECT_NE(said.find("config.json could not be replaced by the default: write failed"), std::string::npos)
            << said;
        // Still the compact text with the bad ip, so the failed replacement did not touch the old
        // file even though the defaults are in force.
        EXPECT_EQ(ReadFile(), doc.dump());
        EXPECT_EQ(FolderNames(), std::vector<std::string>{"config.json"});
    }
}
}  // namespace
