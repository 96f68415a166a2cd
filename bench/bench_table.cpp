/*
 * Runs the registered Google Benchmark cases and prints a table that sets node runs beside their
 * bounds. A reporter copies iteration runs while the library prints them; RunAndPrint then indexes
 * those copies by name and finds a node run's partner by swapping "/node" for "/bound". A missing
 * counter or partner travels as NaN through the arithmetic and comes out as "-". TakeShortFlag has
 * to run before RunAndPrint, which refuses flags the library does not know. TempDir stands apart
 * and owns a scratch directory for its lifetime.
 */
#include "bench_table.h"

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace zorbench
{
namespace
{
// The console reporter that also keeps every iteration run for the table.
class KeepingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
        {
            // Repetitions also yield aggregate rows such as mean and stddev; kept, they would get
            // table rows of their own.
            if (run.run_type == Run::RT_Iteration)
            {
                _runs.push_back(run);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::vector<Run>& Runs() const { return _runs; }

private:
    std::vector<Run> _runs;
};

double CounterOf(const benchmark::BenchmarkReporter::Run& run, const std::string& name)
{
    auto it = run.counters.find(name);
    return it == run.counters.end() ? NAN : static_cast<double>(it->second);
}

// "x/node/..." -> "x/bound/..."; empty when the name has no "/node" part.
std::string BoundName(const std::string& nodeName)
{
    const std::string part = "/node";
    const size_t at = nodeName.find(part);
    if (at == std::string::npos)
    {
        return "";
    }
    // Only the first "/node" is swapped: "save/node/100" gives "save/bound/100", so whatever
    // follows must be the same in both names for the pair to meet.
    return nodeName.substr(0, at) + "/bound" + nodeName.substr(at + part.size());
}
}  // namespace

bool TakeShortFlag(int& argc, char** argv)
{
    bool found = false;
    int out = 1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--short") == 0)
        {
            found = true;
            continue;
        }
        argv[out++] = argv[i];
    }
    argc = out;
    // The terminator fits because out cannot pass the old argc: {prog, --short, x} becomes {prog,
    // x, null} with argc 2.
    argv[argc] = nullptr;
    return found;
}

std::string Human(double value)
{
    if (std::isnan(value))
    {
        return "-";
    }
    const char* prefixes[] = {"", "k", "M", "G", "T"};
    size_t i = 0;
    // Stops at the last prefix, so 5e15 prints as "5000T" instead of reading past the array.
    while (std::fabs(value) >= 1000.0 && i + 1 < sizeof(prefixes) / sizeof(prefixes[0]))
    {
        value /= 1000.0;
        ++i;
    }
    char text[32];
    std::snprintf(text, sizeof(text), std::fabs(value) >= 100 ? "%.0f%s" : (std::fabs(value) >= 10 ? "%.1f%s" : "%.2f%s"),
                  value, prefixes[i]);
    return text;
}

int RunAndPrint(int argc, char** argv, const TableLayout& layout)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::map<std::string, const benchmark::BenchmarkReporter::Run*> byName;
    bool failed = false;
    for (const auto& run : reporter.Runs())
    {
        // The pointers stay valid because the reporter gathers no more runs from here on. Among
        // runs of one name the last wins.
        byName[run.benchmark_name()] = &run;
        if (run.error_occurred)
        {
            std::fprintf(stderr, "%s failed: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
            failed = true;
        }
    }

    std::printf("\n%s\n", layout.title.c_str());
    std::printf("%-44s %22s %14s %7s", "benchmark", ("figure " + layout.unit).c_str(), "bound", "ratio");
    for (const auto& extra : layout.extras)
    {
        std::printf(" %14s", extra.label.c_str());
    }
    std::printf("\n");
    for (const auto& run : reporter.Runs())
    {
        const std::string name = run.benchmark_name();
        const std::string boundName = BoundName(name);
        if (boundName.empty() || run.error_occurred)
        {
            continue;
        }
        const double figure = CounterOf(run, kFigure) / layout.scale;
        double bound = NAN;
        if (auto it = byName.find(boundName); it != byName.end() && !it->second->error_occurred)
        {
            bound = CounterOf(*it->second, kFigure) / layout.scale;
        }
        // A NaN on either side makes the ratio NaN, which leaves the "-" below in place.
        const double ratio = figure / bound;
        char ratioText[16] = "-";
        if (!std::isnan(ratio))
        {
            std::snprintf(ratioText, sizeof(ratioText), "%.2f", ratio);
        }
        std::printf("%-44s %22s %14s %7s", name.c_str(), Human(figure).c_str(), Human(bound).c_str(), ratioText);
        for (const auto& extra : layout.extras)
        {
            std::printf(" %14s", Human(CounterOf(run, extra.counter) / extra.scale).c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    benchmark::Shutdown();
    return failed ? 1 : 0;
}

TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and pattern then
    // holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
    {
        throw std::runtime_error("cannot make a temporary directory " + pattern);
    }
    _path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(_path, ec);
}
}  // namespace zorbench
