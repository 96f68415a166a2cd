#ifndef ZOR_BENCH_BENCH_TABLE_H
#define ZOR_BENCH_BENCH_TABLE_H

// Shared frame of the benchmark programs: each program registers pairs of Google
// Benchmark runs, the node's own path ("<name>/node...") and its bound measured the
// same way in the same process ("<name>/bound..."), each publishing the compared
// rate as the counter kFigure. After the runs a table prints, per node run, its
// figure, the bound's figure and their ratio (node / bound), so that a figure
// reads the same on any machine. Figures are printed, never checked.

#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zorbench
{
// The counter every run sets to its compared rate (a kIsRate counter).
inline const char* const kFigure = "figure";

// How a program prints its rows.
struct TableLayout
{
    std::string title;        // the table's heading
    std::string unit;         // unit of kFigure after scaling, e.g. "sig/s"
    double scale = 1.0;       // kFigure is divided by this before printing
    // Further node-run counters printed beside the figure: counter name, label, scale.
    struct Extra
    {
        std::string counter;
        std::string label;
        double scale = 1.0;
    };
    std::vector<Extra> extras;
};

// Takes "--short" out of argv (true when it was there): the mode in which CI runs
// each benchmark once, with the smallest iteration counts, to prove it still runs.
bool TakeShortFlag(int& argc, char** argv);

// Initialises Google Benchmark with the remaining arguments, runs the benchmarks
// registered so far, then prints the table. 0 when every run finished without an
// error; 1 when a run reported an error (it is printed) or the flags were refused.
int RunAndPrint(int argc, char** argv, const TableLayout& layout);

// Rate text with a k/M/G prefix, three significant digits: 12345 -> "12.3k".
std::string Human(double value);

// A fresh directory under /tmp ("<prefix>XXXXXX"), removed with its content on
// release. Throws std::runtime_error when it cannot be made.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return _path; }

private:
    std::string _path;
};
}  // namespace zorbench

#endif
