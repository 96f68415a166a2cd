// The built-in contracts 0x01-0x09 against every call the public state tests make
// (precompiles/*.json) and the examples printed with their definitions
// (eip-vectors.json): output and price of each success, failure with no gas left
// for each refused input, out of gas one unit below the price.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ca/evm/hex.h"
#include "ca/evm/precompile_hook.h"
#include "test_data.h"

namespace zvmtest
{
namespace
{
// Gas given to a vector that must be refused: more than any of them could cost.
constexpr int64_t kGasForRefusedVector = 10'000'000;

// `input`/`output`, or their run-length forms `inputRuns`/`outputRuns`.
std::vector<uint8_t> VectorBytes(const nlohmann::json& v, const std::string& field)
{
    if (v.contains(field)) return ParseBytes(v.at(field).get<std::string>());
    std::vector<uint8_t> bytes;
    for (const auto& run : v.at(field + "Runs"))
    {
        std::vector<uint8_t> b = ParseBytes(run.at(0).get<std::string>());
        bytes.insert(bytes.end(), run.at(1).get<size_t>(), b.at(0));
    }
    return bytes;
}

int64_t VectorGas(const nlohmann::json& v)
{
    const auto& g = v.at("gas");
    return g.is_number() ? g.get<int64_t>() : std::stoll(g.get<std::string>());
}

zvm::Result Call(uint8_t address, const std::vector<uint8_t>& input, int64_t gas)
{
    zvm::Message m;
    m.codeAddress.bytes[19] = address;
    m.recipient = m.codeAddress;
    m.input = input;
    m.gas = gas;
    auto r = zvm::CallPrecompile(m);
    EXPECT_TRUE(r.has_value()) << "no answer from 0x" << int(address);
    return r ? std::move(*r) : zvm::Result();
}

// Checks one vector; answers whether it held.
bool CheckVector(uint8_t address, const nlohmann::json& v, const std::string& label)
{
    std::vector<uint8_t> input = VectorBytes(v, "input");
    bool ok = true;
    if (v.contains("error"))
    {
        zvm::Result r = Call(address, input, kGasForRefusedVector);
        bool failed = r.status == zvm::StatusCode::kPrecompileFailure || r.status == zvm::StatusCode::kOutOfGas;
        EXPECT_TRUE(failed) << label << ": status " << int(r.status);
        EXPECT_EQ(r.gasLeft, 0) << label;
        EXPECT_TRUE(r.output.empty()) << label;
        return failed && r.gasLeft == 0 && r.output.empty();
    }
    std::vector<uint8_t> expected = VectorBytes(v, "output");
    int64_t price = VectorGas(v);
    // Exactly the price: success with nothing left.
    zvm::Result r = Call(address, input, price);
    ok = r.status == zvm::StatusCode::kSuccess && r.gasLeft == 0 && r.output == expected;
    EXPECT_EQ(r.status, zvm::StatusCode::kSuccess) << label;
    EXPECT_EQ(r.gasLeft, 0) << label;
    EXPECT_EQ(zvm::Hex(r.output), zvm::Hex(expected)) << label;
    // More gas than the price: the rest comes back.
    zvm::Result more = Call(address, input, price + 1000);
    EXPECT_EQ(more.gasLeft, 1000) << label;
    ok = ok && more.gasLeft == 1000;
    if (price > 0)
    {
        zvm::Result low = Call(address, input, price - 1);
        EXPECT_EQ(low.status, zvm::StatusCode::kOutOfGas) << label;
        EXPECT_EQ(low.gasLeft, 0) << label;
        ok = ok && low.status == zvm::StatusCode::kOutOfGas && low.gasLeft == 0;
    }
    return ok;
}

struct VectorFile
{
    const char* name;
    uint8_t address;
    size_t count;
};

class PrecompileVectors : public ::testing::TestWithParam<VectorFile>
{
};

TEST_P(PrecompileVectors, MatchTheStateTests)
{
    const VectorFile& f = GetParam();
    nlohmann::json file = LoadJson(EvmTestsDir() + "/precompiles/" + f.name + ".json");
    ASSERT_EQ(ParseAddress(file.at("address").get<std::string>()).bytes[19], f.address);
    const auto& vectors = file.at("vectors");
    ASSERT_EQ(vectors.size(), f.count);
    size_t passed = 0;
    for (size_t i = 0; i < vectors.size(); ++i)
        if (CheckVector(f.address, vectors[i], std::string(f.name) + " #" + std::to_string(i))) ++passed;
    std::printf("%s: %zu of %zu vectors passed\n", f.name, passed, vectors.size());
    EXPECT_EQ(passed, f.count);
}

INSTANTIATE_TEST_SUITE_P(Files, PrecompileVectors,
                         ::testing::Values(VectorFile{"ecrecover", 1, 216}, VectorFile{"sha256", 2, 9},
                                           VectorFile{"ripemd160", 3, 9}, VectorFile{"identity", 4, 26},
                                           VectorFile{"modexp", 5, 131}, VectorFile{"bn254_add", 6, 20},
                                           VectorFile{"bn254_mul", 7, 99}, VectorFile{"bn254_pairing", 8, 170},
                                           VectorFile{"blake2f", 9, 31}),
                         [](const auto& info) { return std::string(info.param.name); });

// BLAKE2F vectors 0-7 and the five modexp examples; vector 8 (2^32 - 1 rounds) is
// the long test below.
TEST(PrecompileEipVectors, Blake2fAndModexpExamples)
{
    nlohmann::json e = LoadJson(EvmTestsDir() + "/eip-vectors.json");
    size_t checked = 0;
    for (const auto& v : e.at("blake2f"))
    {
        if (v.contains("slow")) continue;
        EXPECT_TRUE(CheckVector(9, v, v.at("name").get<std::string>()));
        ++checked;
    }
    EXPECT_EQ(checked, 8u);
    ASSERT_EQ(e.at("modexp").size(), 5u);
    for (const auto& v : e.at("modexp")) EXPECT_TRUE(CheckVector(5, v, v.at("name").get<std::string>()));
}

// 2^32 - 1 rounds take minutes; skipped unless ZOR_LONG_TESTS is set.
TEST(PrecompileEipVectors, Blake2fMaximumRoundsLong)
{
    if (std::getenv("ZOR_LONG_TESTS") == nullptr)
        GTEST_SKIP() << "2^32-1 BLAKE2F rounds take minutes; set ZOR_LONG_TESTS=1 to run";
    nlohmann::json e = LoadJson(EvmTestsDir() + "/eip-vectors.json");
    const auto& v = e.at("blake2f").at(8);
    zvm::Result r = Call(9, VectorBytes(v, "input"), VectorGas(v));
    EXPECT_EQ(r.status, zvm::StatusCode::kSuccess);
    EXPECT_EQ(zvm::Hex(r.output), v.at("output").get<std::string>());
}
}  // namespace
}  // namespace zvmtest
