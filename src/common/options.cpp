/*
 * Handles the command line before start-up: an argument count check, a left-to-right parse into a
 * StartOptions, and a copy of its flags into the globals. The parse returns at the first argument
 * it rejects and at -c or --help, so flags set and hooks run by earlier arguments stay in effect.
 * None of the parsed flags reaches the globals until ApplyStartOptions runs, so that call belongs
 * after a parse that answered 0.
 */
#include "common/options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/global.h"
#include "utils/file_util.h"

namespace
{
constexpr int kStatusConfigWritten = 3;
constexpr int kStatusHelpOrBadMWord = 4;
constexpr int kStatusBadArgument = 5;
constexpr int kStatusConfigNotWritten = 6;

void PrintHelp(const char* program)
{
    std::cout << program << ": --help version:" << kSoftwareVersion
              << " \n -m show Menu\n -s value, signature fee\n -p value, package fee" << std::endl;
}
}  // namespace

int CheckArgumentCount(int argc)
{
    // argc counts the program name too: with a limit of 5, argc 6 passes and argc 7 answers 2.
    if (argc - 1 > kMaxArguments)
    {
        std::cout << "Too many parameters!" << std::endl;
        return 2;
    }
    return 0;
}

int WriteDefaultConfig(const std::string& file, const std::string& defaultJson)
{
    {
        // The inner block closes this stream before the file is written; a file that opens, even
        // an empty one, counts as existing.
        std::ifstream existing(file);
        if (existing.is_open())
        {
            return 0;
        }
    }
    std::string text;
    try
    {
        // Parsing throws on malformed JSON, so a bad default is caught here before anything is
        // written to disk.
        text = nlohmann::json::parse(defaultJson).dump(4, ' ', false);
    }
    catch (const std::exception& e)
    {
        std::cerr << "The built-in configuration cannot be written: " << e.what() << std::endl;
        return -1;
    }
    const int ret = WriteFileAtomically(file, text.data(), text.size(), kConfigFileMode);
    if (ret != 0)
    {
        std::cerr << "Failed to write " << file << ": " << WriteFileAtomicallyError(ret) << ": "
                  << std::strerror(errno) << std::endl;
        return -1;
    }
    return 0;
}

int ParseOptions(int argc, char* argv[], StartOptions& options, const OptionHooks& hooks)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "-m")
        {
            options.menu = true;
            options.mOptionUsed = true;
            // A bare -m as the last argument is accepted; otherwise the next argument is consumed
            // as its word, so "-m -d" ends with status 4 rather than setting daemon.
            if (i + 1 < argc)
            {
                const std::string word = argv[++i];
                if (word == "localhost")
                {
                    options.mLocalhostUsed = true;
                }
                else if (word == "publicip")
                {
                    options.mPublicIpUsed = true;
                    if (i + 1 < argc)
                    {
                        // Advancing i keeps the loop from parsing the address as an option of its
                        // own.
                        options.publicIpAddress = argv[++i];
                    }
                }
                else
                {
                    std::cout << "Parameter parsing error!" << std::endl;
                    return kStatusHelpOrBadMWord;
                }
            }
        }
        else if (arg == "-d")
        {
            options.daemon = true;
        }
        else if (arg == "-c")
        {
            // Only a file that is there may be announced.
            if (WriteDefaultConfig(hooks.configFile, hooks.defaultConfigJson) != 0)
            {
                return kStatusConfigNotWritten;
            }
            std::cout << "Init Config file" << std::endl;
            return kStatusConfigWritten;
        }
        else if (arg == "--help")
        {
            PrintHelp(argv[0]);
            return kStatusHelpOrBadMWord;
        }
        else if (arg == "-t")
        {
            options.menu = true;
            // Calling an empty std::function throws std::bad_function_call, hence the test.
            if (hooks.openBenchmark)
            {
                hooks.openBenchmark();
            }
        }
        else if (arg == "-a")
        {
            options.menu = true;
            options.advanced = true;
        }
        else if (arg == "-p")
        {
            options.menu = true;
            if (hooks.openBenchmark2)
            {
                hooks.openBenchmark2();
            }
        }
        else
        {
            std::cout << "Parameter parsing error!" << std::endl;
            return kStatusBadArgument;
        }
    }
    return 0;
}

void ApplyStartOptions(const StartOptions& options)
{
    global::isDaemonMode = options.daemon;
    IpFactor::kMOptionUsed = options.mOptionUsed;
    IpFactor::kMLocalhostUsed = options.mLocalhostUsed;
    IpFactor::kMPublicIpUsed = options.mPublicIpUsed;
    IpFactor::kPublicIpAddress = options.publicIpAddress;
}
