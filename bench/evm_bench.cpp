// The interpreter beside its bounds. The node side runs each program for 100,000
// iterations as one top-level frame of the node's interpreter: the two loops of the
// shared bench/loop.json (a hand-written loop and the same loop compiled by solc:
// acc = acc * 0x7fffffffffffffff + i, modulo 2^256) and the programs of
// bench/evm_programs.json (solc's keccak chain with memory growing every iteration,
// a warm SLOAD loop, an MLOAD/MSTORE loop over 64 KiB). Each program's bound is the
// same work as plain C++ in this process (its "native loop"), which also gives the
// result every run must return. Figures are iterations per second. When
// ZOR_EVM_ORACLE_BENCH names the JSON answer of "node oracle.mjs bench" and
// ZOR_EVM_ORACLE_PROGRAMS that of bench/evm_oracle_programs.mjs (scripts/bench makes
// both), a second table sets each program's time beside the independent EVM's.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_table.h"
#include "ca/evm/hex.h"
#include "ca/evm/interpreter.h"
#include "ca/evm/keccak.h"
#include "memory_host.h"

namespace
{
// The speed-up over the independent EVM this interpreter is built for.
constexpr double kOracleGoal = 30.0;
// How far the hand-written loop may stay behind its native loop.
constexpr double kNativeGoal = 4.0;

struct Program
{
    std::string name;
    std::vector<uint8_t> code;
    std::vector<uint8_t> data;  // call data without the iteration count word
    std::map<zvm::Bytes32, zvm::Bytes32> storage;
    // The same work as plain C++: the answer the program must return.
    std::function<std::vector<uint8_t>(uint64_t)> native;
    double ownMs = 0;
    double nativeMs = 0;
};

nlohmann::json ReadJson(const std::string& path)
{
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

std::vector<uint8_t> Bytes(const std::string& hex) { return zvm::FromHex(hex).value_or(std::vector<uint8_t>{}); }

std::vector<uint8_t> WordBytes(const zvm::Word& w)
{
    zvm::Bytes32 b = w.ToBytes32();
    return {b.bytes.begin(), b.bytes.end()};
}

// The loops of loop.json: four limbs, the same wrap-around.
std::vector<uint8_t> NativeLoop(uint64_t n)
{
    const zvm::Word k(0x7fffffffffffffffULL);
    zvm::Word acc;
    for (uint64_t i = 0; i < n; ++i) acc = acc * k + zvm::Word(i);
    return WordBytes(acc);
}

// h = keccak256(h ++ i) over one 64-byte buffer.
std::vector<uint8_t> NativeHash(uint64_t n)
{
    std::array<uint8_t, 64> buffer{};
    for (uint64_t i = 0; i < n; ++i)
    {
        zvm::Bytes32 index = zvm::Word(i).ToBytes32();
        std::memcpy(buffer.data() + 32, index.bytes.data(), 32);
        zvm::Bytes32 h = zvm::Keccak256(buffer);
        std::memcpy(buffer.data(), h.bytes.data(), 32);
    }
    return {buffer.begin(), buffer.begin() + 32};
}

// acc += slot 0 (3), read from an ordered map as the in-memory host keeps storage.
std::vector<uint8_t> NativeSload(uint64_t n)
{
    std::map<zvm::Bytes32, zvm::Bytes32> storage{{zvm::Bytes32{}, zvm::Word(3).ToBytes32()}};
    zvm::Word acc;
    for (uint64_t i = 0; i < n; ++i)
    {
        zvm::Bytes32 key;
        benchmark::DoNotOptimize(key);
        acc = acc + zvm::Word::FromBytes32(storage.find(key)->second);
    }
    return WordBytes(acc);
}

// words[i mod 2048] += i, then keccak256 of the 64 KiB as big-endian words.
std::vector<uint8_t> NativeMemory(uint64_t n)
{
    constexpr size_t kWords = 65536 / 32;
    std::vector<zvm::Word> words(kWords);
    for (uint64_t i = 0; i < n; ++i) words[i % kWords] = words[i % kWords] + zvm::Word(i);
    std::vector<uint8_t> memory;
    memory.reserve(65536);
    for (const auto& w : words)
    {
        zvm::Bytes32 b = w.ToBytes32();
        memory.insert(memory.end(), b.bytes.begin(), b.bytes.end());
    }
    zvm::Bytes32 h = zvm::Keccak256(memory);
    return {h.bytes.begin(), h.bytes.end()};
}

std::vector<Program> LoadPrograms()
{
    std::vector<Program> programs;
    const nlohmann::json loops = ReadJson(std::string(ZOR_EVM_TESTS_DIR) + "/bench/loop.json");
    for (const auto& p : loops.at("programs"))
    {
        std::vector<uint8_t> data = Bytes(p.at("data"));
        data.resize(data.size() - 32);
        programs.push_back({p.at("name"), Bytes(p.at("code")), data, {}, NativeLoop});
    }
    const std::map<std::string, std::function<std::vector<uint8_t>(uint64_t)>> natives = {
        {"hash", NativeHash}, {"sload", NativeSload}, {"memory", NativeMemory}};
    const nlohmann::json more = ReadJson(std::string(ZOR_BENCH_DIR) + "/evm_programs.json");
    for (const auto& p : more.at("programs"))
    {
        Program program{p.at("name"), Bytes(p.at("code")), Bytes(p.at("data")), {}, natives.at(p.at("name"))};
        for (const auto& [key, value] : p.at("storage").items())
            program.storage[zvm::Word::FromBigEndian(Bytes(key).data(), Bytes(key).size()).ToBytes32()] =
                zvm::Word::FromBigEndian(Bytes(value).data(), Bytes(value).size()).ToBytes32();
        programs.push_back(std::move(program));
    }
    return programs;
}

// Best time of a finished Google Benchmark run loop, in milliseconds.
template <typename Body>
double BestMs(benchmark::State& state, Body body)
{
    double best = 1e300;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        if (!body()) break;
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The oracle's rows by program name: "node oracle.mjs bench" names the loops by
// their order in loop.json, evm_oracle_programs.mjs by name.
void ReadOracleRows(const char* file, const std::vector<Program>& programs, bool byOrder,
                    std::map<std::string, nlohmann::json>& rows, std::string& oracleName)
{
    if (file == nullptr || file[0] == 0) return;
    std::ifstream in(file);
    nlohmann::json oracle = nlohmann::json::parse(in, nullptr, false);
    if (oracle.is_discarded() || !oracle.contains("rows"))
    {
        std::fprintf(stderr, "no oracle figures in %s\n", file);
        return;
    }
    oracleName = oracle.value("oracle", std::string("?"));
    for (size_t i = 0; i < oracle["rows"].size(); ++i)
    {
        const nlohmann::json& row = oracle["rows"][i];
        if (byOrder && i < programs.size()) rows[programs[i].name] = row;
        if (!byOrder) rows[row.value("program", std::string())] = row;
    }
}
}  // namespace

int main(int argc, char** argv)
{
    const bool isShort = zorbench::TakeShortFlag(argc, argv);
    const uint64_t iterations = isShort ? 1000 : 100000;
    std::vector<Program> programs = LoadPrograms();

    for (Program& program : programs)
    {
        const std::vector<uint8_t> expected = program.native(iterations);
        benchmark::RegisterBenchmark(("evm/node/" + program.name).c_str(), [&program, expected, iterations](benchmark::State& state) {
            std::vector<uint8_t> input = program.data;
            zvm::Bytes32 n = zvm::Word(iterations).ToBytes32();
            input.insert(input.end(), n.bytes.begin(), n.bytes.end());
            zvmtest::MemoryHost host;
            zvm::Address self;
            self.bytes[18] = 0x10;
            host.accounts[self].code = program.code;
            for (const auto& [key, value] : program.storage) host.accounts[self].storage[key] = zvmtest::Slot{value, value};
            zvm::Message m;
            m.recipient = m.codeAddress = self;
            m.gas = 1000000000;
            m.input = input;
            program.ownMs = BestMs(state, [&] {
                zvm::Result r = zvm::Execute(host, m, program.code);
                if (r.status == zvm::StatusCode::kSuccess && r.output == expected) return true;
                state.SkipWithError("wrong result");
                return false;
            });
            state.counters[zorbench::kFigure] =
                benchmark::Counter(static_cast<double>(iterations) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("evm/bound/" + program.name).c_str(), [&program, iterations](benchmark::State& state) {
            program.nativeMs = BestMs(state, [&] {
                auto answer = program.native(iterations);
                benchmark::DoNotOptimize(answer);
                return true;
            });
            state.counters[zorbench::kFigure] =
                benchmark::Counter(static_cast<double>(iterations) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        })->Unit(benchmark::kMillisecond);
    }

    zorbench::TableLayout layout;
    layout.title = "EVM interpreter: iterations per second; bound = the same work as plain C++ (the native loop)";
    layout.unit = "it/s";
    int rc = zorbench::RunAndPrint(argc, argv, layout);
    if (isShort) return rc;

    std::map<std::string, nlohmann::json> rows;
    std::string oracleName;
    ReadOracleRows(std::getenv("ZOR_EVM_ORACLE_BENCH"), programs, true, rows, oracleName);
    ReadOracleRows(std::getenv("ZOR_EVM_ORACLE_PROGRAMS"), programs, false, rows, oracleName);
    if (rows.empty()) return rc;
    std::printf("\nEVM interpreter beside the independent EVM (%s) and the native loop, best run of %llu iterations;\n"
                "goal %.0fx the independent EVM on every program, within %.0fx of the native loop on the hand loop\n",
                oracleName.c_str(), static_cast<unsigned long long>(iterations), kOracleGoal, kNativeGoal);
    std::printf("%-10s %10s %10s %8s %12s %8s\n", "program", "own ms", "native ms", "/native", "oracle ms", "speed-up");
    for (const Program& p : programs)
    {
        auto it = rows.find(p.name);
        const double oracleMs = it == rows.end() ? 0.0 : it->second.value("bestMs", 0.0);
        std::printf("%-10s %10.2f %10.2f %7.1fx %12.2f %7.1fx\n", p.name.c_str(), p.ownMs, p.nativeMs,
                    p.nativeMs > 0 ? p.ownMs / p.nativeMs : 0.0, oracleMs, p.ownMs > 0 ? oracleMs / p.ownMs : 0.0);
        if (it != rows.end() && it->second.contains("output"))
        {
            // The oracle answered for the same code: it must be the native loop's answer.
            const std::vector<uint8_t> answer = Bytes(it->second.at("output").get<std::string>());
            if (answer != p.native(iterations)) std::printf("  %s: the independent EVM answered otherwise\n", p.name.c_str());
        }
    }
    return rc;
}
