#ifndef ZOR_TESTS_UTILS_LOG_CAPTURE_H
#define ZOR_TESTS_UTILS_LOG_CAPTURE_H

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "include/logging.h"

// Sets the node's log up at debug level in a temporary directory and keeps every
// record's formatted line for the test; shuts the log down again at the end.
class LogCapture
{
public:
    LogCapture()
    {
        _dir = std::filesystem::temp_directory_path() / ("zor_logcap_" + std::to_string(getpid()));
        MagicSingleton<Log>::GetInstance()->LogInit(_dir.string(), false, "debug");
        _sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        _sink->set_pattern("[%@:%!][%l]:%v");
        auto logger = MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN);
        if (logger)
        {
            logger->sinks().push_back(_sink);
        }
    }
    ~LogCapture()
    {
        MagicSingleton<Log>::GetInstance()->LogDeinit();
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }

    // "[file:line:function][level]:message" per record, oldest first.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        for (auto line : _sink->last_formatted())
        {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            {
                line.pop_back();
            }
            out.push_back(line);
        }
        return out;
    }

    // The records' "[level]:message" parts, without the source location.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> out;
        for (const auto& line : Lines())
        {
            out.push_back(line.substr(line.find("][") + 1));
        }
        return out;
    }

private:
    std::filesystem::path _dir;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
};

#endif
