// The interpreter beside its bounds. The node side runs both programs of the shared
// bench/loop.json (a hand-written loop and the same loop compiled by solc:
// acc = acc * 0x7fffffffffffffff + i, modulo 2^256) for 100,000 iterations as one
// top-level frame of the node's interpreter. The bound is the same arithmetic as
// plain C++ over four 64-bit limbs in this process. Figures are loop iterations per
// second. When ZOR_EVM_ORACLE_BENCH names the JSON answer of "node oracle.mjs bench"
// (scripts/bench makes it), a second table sets each program's time beside the
// independent EVM's.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_table.h"
#include "ca/evm/hex.h"
#include "ca/evm/interpreter.h"
#include "memory_host.h"

namespace
{
// The speed-up over the independent EVM this interpreter is built for.
constexpr double kOracleGoal = 30.0;

struct Program
{
    std::string name;
    std::vector<uint8_t> code;
    std::vector<uint8_t> data;  // call data without the iteration count word
};

nlohmann::json LoopFile()
{
    std::ifstream in(std::string(ZOR_EVM_TESTS_DIR) + "/bench/loop.json");
    return nlohmann::json::parse(in);
}

std::vector<uint8_t> Bytes(const std::string& hex) { return zvm::FromHex(hex).value_or(std::vector<uint8_t>{}); }

// The loop as plain C++: four limbs, the same wrap-around.
zvm::Word NativeLoop(uint64_t n)
{
    const zvm::Word k(0x7fffffffffffffffULL);
    zvm::Word acc;
    for (uint64_t i = 0; i < n; ++i) acc = acc * k + zvm::Word(i);
    return acc;
}

double g_ownMs[2] = {0, 0};
}  // namespace

int main(int argc, char** argv)
{
    const bool isShort = zorbench::TakeShortFlag(argc, argv);
    const uint64_t iterations = isShort ? 1000 : 100000;
    const nlohmann::json loop = LoopFile();
    std::vector<Program> programs;
    for (const auto& p : loop.at("programs"))
    {
        std::vector<uint8_t> data = Bytes(p.at("data"));
        data.resize(data.size() - 32);
        programs.push_back({p.at("name"), Bytes(p.at("code")), data});
    }
    const zvm::Word expected = NativeLoop(iterations);

    for (size_t index = 0; index < programs.size(); ++index)
    {
        const Program& program = programs[index];
        benchmark::RegisterBenchmark(("evm/node/" + program.name).c_str(), [&, index](benchmark::State& state) {
            std::vector<uint8_t> input = program.data;
            zvm::Bytes32 n = zvm::Word(iterations).ToBytes32();
            input.insert(input.end(), n.bytes.begin(), n.bytes.end());
            zvmtest::MemoryHost host;
            zvm::Address self;
            self.bytes[18] = 0x10;
            host.accounts[self].code = program.code;
            zvm::Message m;
            m.recipient = m.codeAddress = self;
            m.gas = 1000000000;
            m.input = input;
            double best = 1e300;
            for (auto _ : state)
            {
                auto start = std::chrono::steady_clock::now();
                zvm::Result r = zvm::Execute(host, m, program.code);
                best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                if (r.status != zvm::StatusCode::kSuccess || r.output.size() != 32 ||
                    zvm::Word::FromBigEndian(r.output.data(), 32) != expected)
                {
                    state.SkipWithError("wrong result");
                    break;
                }
            }
            g_ownMs[index] = best;
            state.counters[zorbench::kFigure] =
                benchmark::Counter(static_cast<double>(iterations) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("evm/bound/" + program.name).c_str(), [&](benchmark::State& state) {
            for (auto _ : state)
            {
                zvm::Word acc = NativeLoop(iterations);
                benchmark::DoNotOptimize(acc);
            }
            state.counters[zorbench::kFigure] =
                benchmark::Counter(static_cast<double>(iterations) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        })->Unit(benchmark::kMillisecond);
    }

    zorbench::TableLayout layout;
    layout.title = "EVM interpreter: loop iterations per second; bound = the same arithmetic as plain C++ (4 x 64-bit limbs)";
    layout.unit = "it/s";
    int rc = zorbench::RunAndPrint(argc, argv, layout);

    const char* oracleFile = std::getenv("ZOR_EVM_ORACLE_BENCH");
    if (oracleFile != nullptr && oracleFile[0] != 0 && !isShort)
    {
        std::ifstream in(oracleFile);
        nlohmann::json oracle = nlohmann::json::parse(in, nullptr, false);
        if (oracle.is_discarded() || !oracle.contains("rows"))
        {
            std::fprintf(stderr, "no oracle figures in %s\n", oracleFile);
            return rc;
        }
        std::printf("\nEVM interpreter beside the independent EVM (%s), best run of %llu iterations; goal %.0fx\n",
                    oracle.value("oracle", std::string("?")).c_str(), static_cast<unsigned long long>(iterations), kOracleGoal);
        std::printf("%-10s %12s %12s %8s\n", "program", "own ms", "oracle ms", "ratio");
        for (size_t i = 0; i < programs.size() && i < oracle["rows"].size(); ++i)
        {
            double oracleMs = oracle["rows"][i].value("bestMs", 0.0);
            std::printf("%-10s %12.2f %12.2f %7.1fx\n", programs[i].name.c_str(), g_ownMs[i], oracleMs,
                        g_ownMs[i] > 0 ? oracleMs / g_ownMs[i] : 0.0);
        }
    }
    return rc;
}
