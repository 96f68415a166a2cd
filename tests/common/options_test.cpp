/*
 * Runs the command-line parser over argument lists and checks its status, its printed text, the
 * options it fills in and the hooks it calls. Parse builds an argument vector as main would get it
 * and returns these results together. Hooks carry the benchmark openers and the config file, so
 * tests can put in recorders and temporary paths. ApplyStartOptions copies parsed options into
 * process-wide flags, which the test using it sets back at its end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/global.h"
#include "common/options.h"

namespace fs = std::filesystem;

namespace
{
struct Parsed
{
    int status;
    StartOptions options;
    std::string out;
};

Parsed Parse(std::vector<std::string> args, const OptionHooks& hooks = {})
{
    // The parser expects the program name in front, as in main, so it is added here and the cases
    // list only the real arguments.
    args.insert(args.begin(), "zor");
    // The pointers lead into the strings of args, so the vector must not grow or change from here
    // until the parser is done.
    std::vector<char*> argv;
    for (auto& a : args)
    {
        argv.push_back(a.data());
    }
    // A closing null pointer ends the vector as it does for main; it is not part of the count,
    // which comes from args.
    argv.push_back(nullptr);
    Parsed p;
    testing::internal::CaptureStdout();
    p.status = ParseOptions(static_cast<int>(args.size()), argv.data(), p.options, hooks);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(Options, StatusesAndMessages)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // Parsing runs from left to right and stops at the first argument that ends it, so "--help -x"
    // prints the help with 4 while "-x --help" fails with 5. A word after "-m" that it does not
    // know gives 4, and "-d" in that place is read as such a word.
    const Case cases[] = {
        {{}, 0, ""},
        {{"-m"}, 0, ""},
        {{"-d", "-m", "localhost"}, 0, ""},
        {{"-p", "-a"}, 0, ""},
        {{"-a", "-x"}, 5, "Parameter parsing error!\n"},
        {{"-m", "foo"}, 4, "Parameter parsing error!\n"},
        {{"-m", "-d"}, 4, "Parameter parsing error!\n"},
        {{"-x"}, 5, "Parameter parsing error!\n"},
        {{"-d", "-s"}, 5, "Parameter parsing error!\n"},
        {{"--help"}, 4, "zor: --help version:3.4.1 \n -m show Menu\n -s value, signature fee\n -p value, package fee\n"},
        {{"--help", "-x"}, 4, "zor: --help version:3.4.1 \n -m show Menu\n -s value, signature fee\n -p value, package fee\n"},
        {{"-x", "--help"}, 5, "Parameter parsing error!\n"},
    };
    for (const auto& c : cases)
    {
        const Parsed p = Parse(c.args);
        std::string name;
        for (const auto& a : c.args)
        {
            name += a + " ";
        }
        EXPECT_EQ(p.status, c.status) << name;
        EXPECT_EQ(p.out, c.out) << name;
    }
}

TEST(Options, MWordsSetTheAddressFlags)
{
    // The word after "publicip" is taken as the address. Without one, as in the next case, the
    // flag is still set and the address stays empty.
    Parsed p = Parse({"-m", "publicip", "198.18.0.7"});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.options.menu);
    EXPECT_TRUE(p.options.mOptionUsed);
    EXPECT_TRUE(p.options.mPublicIpUsed);
    EXPECT_FALSE(p.options.mLocalhostUsed);
    EXPECT_EQ(p.options.publicIpAddress, "198.18.0.7");

    p = Parse({"-m", "publicip"});
    EXPECT_TRUE(p.options.mPublicIpUsed);
    EXPECT_EQ(p.options.publicIpAddress, "");

    p = Parse({"-m", "localhost", "-d"});
    EXPECT_TRUE(p.options.mLocalhostUsed);
    EXPECT_FALSE(p.options.mPublicIpUsed);
    EXPECT_TRUE(p.options.daemon);

    p = Parse({"-m"});
    EXPECT_TRUE(p.options.mOptionUsed);
    EXPECT_FALSE(p.options.mLocalhostUsed || p.options.mPublicIpUsed || p.options.daemon);

    ApplyStartOptions(Parse({"-d", "-m", "publicip", "1.2.3.4"}).options);
    EXPECT_TRUE(global::isDaemonMode);
    EXPECT_TRUE(IpFactor::kMOptionUsed && IpFactor::kMPublicIpUsed && !IpFactor::kMLocalhostUsed);
    EXPECT_EQ(IpFactor::kPublicIpAddress, "1.2.3.4");
    // Applying default options must write the false values too. It also clears the flags, which
    // would otherwise leak into later tests of this process.
    ApplyStartOptions(StartOptions{});
    EXPECT_FALSE(global::isDaemonMode || IpFactor::kMOptionUsed);
}

TEST(Options, HooksRunInCommandLineOrder)
{
    std::string trail;
    OptionHooks hooks;
    // Each hook adds one letter, so the trail spells out which hooks ran and in what order.
    hooks.openBenchmark = [&] { trail += "t"; };
    hooks.openBenchmark2 = [&] { trail += "p"; };
    hooks.configFile = "/nonexistent-dir/config.json";
    hooks.defaultConfigJson = "{}";
    // The failed write of the config file reports on standard error; capturing it keeps the test
    // output readable.
    testing::internal::CaptureStderr();
    const Parsed p = Parse({"-t", "-p", "-c", "-t"}, hooks);
    testing::internal::GetCapturedStderr();
    // The second "-t" stands after "-c" and is never reached, otherwise the trail would be "tpt".
    EXPECT_EQ(trail, "tp");
    // "-c" ends the parsing; its file could not be written, so nothing is announced.
    EXPECT_EQ(p.status, 6);
    EXPECT_TRUE(p.options.menu);
    EXPECT_EQ(p.out, "");
}

TEST(Options, AdvancedTreeOpensTheMenuBeforeIt)
{
    // "-a", "-m", "-t" and "-p" each open the menu, wherever they stand, while "-d" alone leaves
    // it closed. Only "-a" sets the advanced flag, and the benchmark hooks run before or after it
    // alike.
    const struct
    {
        std::vector<std::string> args;
        bool menu;
        bool advanced;
        std::string trail;
    } cases[] = {
        {{"-a"}, true, true, ""},
        {{"-p", "-a"}, true, true, "p"},
        {{"-a", "-t"}, true, true, "t"},
        {{"-m"}, true, false, ""},
        {{"-p"}, true, false, "p"},
        {{"-d"}, false, false, ""},
    };
    for (const auto& c : cases)
    {
        std::string trail;
        OptionHooks hooks;
        hooks.openBenchmark = [&] { trail += "t"; };
        hooks.openBenchmark2 = [&] { trail += "p"; };
        const Parsed p = Parse(c.args, hooks);
        EXPECT_EQ(p.status, 0) << c.args[0];
        EXPECT_EQ(p.options.menu, c.menu) << c.args[0];
        EXPECT_EQ(p.options.advanced, c.advanced) << c.args[0];
        EXPECT_EQ(trail, c.trail) << c.args[0];
    }
}

TEST(Options, TooManyParameters)
{
    testing::internal::CaptureStdout();
    // The limit lies between 6 and 7: a count of 6 passes in silence, 7 gives status 2 and the
    // message.
    EXPECT_EQ(CheckArgumentCount(7), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Too many parameters!\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckArgumentCount(6), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Options, DefaultConfigIsWrittenOnceIndentedAndSorted)
{
    const fs::path dir = fs::temp_directory_path() / ("zor_options_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "config.json").string();
    OptionHooks hooks;
    hooks.configFile = file;
    hooks.defaultConfigJson = R"({"zeta":1,"Alpha":{"b":[1,2],"a":"n\u00e4me"},"beta":true})";

    const Parsed p = Parse({"-c"}, hooks);
    EXPECT_EQ(p.status, 3);
    EXPECT_EQ(p.out, "Init Config file\n");
    EXPECT_EQ(ReadFile(file),
              "{\n"
              "    \"Alpha\": {\n"
              "        \"a\": \"n\xC3\xA4me\",\n"
              "        \"b\": [\n"
              "            1,\n"
              "            2\n"
              "        ]\n"
              "    },\n"
              "    \"beta\": true,\n"
              "    \"zeta\": 1\n"
              "}");

    // An existing file is the operator's and must survive: "-c" still answers 3 but leaves the
    // content alone.
    std::ofstream(file, std::ios::trunc) << "operator's own";
    EXPECT_EQ(Parse({"-c"}, hooks).status, 3);
    EXPECT_EQ(ReadFile(file), "operator's own");

    // A file that could not be written is not announced.
    hooks.configFile = (dir / "missing" / "config.json").string();
    testing::internal::CaptureStderr();
    const Parsed failed = Parse({"-c"}, hooks);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.status, 6);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(err.find("Failed to write " + hooks.configFile), std::string::npos) << err;
    // The missing parent directory is not created on the way, which is why the write fails.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    fs::remove_all(dir);
}
