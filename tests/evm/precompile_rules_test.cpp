// How the built-in contracts end a call: which addresses answer, refused inputs and
// too little gas, every precompile asked whatever the input length, and work bounded
// before it starts (modexp lengths the gas cannot pay, a pairing of 100 pairs).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "ca/evm/hex.h"
#include "ca/evm/precompile_hook.h"
#include "ca/evm/precompiles.h"
#include "case_runner.h"
#include "test_data.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZOR_TEST_ASAN 1
#endif
#ifdef ZOR_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace zvmtest
{
namespace
{
using zvm::StatusCode;

std::optional<zvm::Result> CallAt(const zvm::Address& address, const std::vector<uint8_t>& input, int64_t gas)
{
    zvm::Message m;
    m.codeAddress = address;
    m.recipient = address;
    m.input = input;
    m.gas = gas;
    return zvm::CallPrecompile(m);
}

zvm::Result Call(uint8_t address, const std::vector<uint8_t>& input, int64_t gas)
{
    zvm::Address a;
    a.bytes[19] = address;
    auto r = CallAt(a, input, gas);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : zvm::Result();
}

std::vector<uint8_t> Hex(const std::string& text) { return ParseBytes(text); }
std::string Zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

// The largest single allocation while `watching` is set, where the sanitizer lets
// the test see allocations; 0 elsewhere.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largestAllocation{0};
#ifdef ZOR_TEST_ASAN
void OnMalloc(const volatile void*, size_t size)
{
    if (!g_watching.load(std::memory_order_relaxed)) return;
    size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {}
}
void OnFree(const volatile void*) {}
#endif
bool WatchAllocations()
{
#ifdef ZOR_TEST_ASAN
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    return installed;
#else
    return false;
#endif
}

TEST(PrecompileRules, OnlyAddressesOneToTenAnswer)
{
    zvm::Address zero, eleven, high;
    eleven.bytes[19] = 11;
    high.bytes[0] = 1;
    high.bytes[19] = 10;
    for (const auto& a : {zero, eleven, high})
    {
        EXPECT_FALSE(CallAt(a, {}, 100000).has_value()) << zvm::Hex(a);
        EXPECT_FALSE(zvm::IsPrecompileAddress(a)) << zvm::Hex(a);
    }
    for (uint8_t i = 1; i <= 10; ++i)
    {
        EXPECT_TRUE(Call(i, {}, 100000).gasLeft >= 0);
        zvm::Address a;
        a.bytes[19] = i;
        EXPECT_TRUE(zvm::IsPrecompileAddress(a)) << int(i);
    }
}

// Every built-in is asked for an empty input too: hashes of nothing, infinity for
// the curve operations, 1 for an empty pairing; BLAKE2F and point evaluation refuse it.
TEST(PrecompileRules, EmptyInputIsAnswered)
{
    struct Row
    {
        uint8_t address;
        StatusCode status;
        std::string output;
        int64_t gasUsed;
    };
    const Row rows[] = {
        {1, StatusCode::kSuccess, "", 3000},
        {2, StatusCode::kSuccess, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 60},
        {3, StatusCode::kSuccess, Zeros(12) + "9c1185a5c5e9fc54612808977ee8f548b2258d31", 600},
        {4, StatusCode::kSuccess, "", 15},
        {5, StatusCode::kSuccess, "", 200},
        {6, StatusCode::kSuccess, Zeros(64), 150},
        {7, StatusCode::kSuccess, Zeros(64), 6000},
        {8, StatusCode::kSuccess, Zeros(31) + "01", 45000},
        {9, StatusCode::kPrecompileFailure, "", 100000},
        {10, StatusCode::kPrecompileFailure, "", 100000},
    };
    for (const Row& row : rows)
    {
        zvm::Result r = Call(row.address, {}, 100000);
        EXPECT_EQ(r.status, row.status) << int(row.address);
        EXPECT_EQ(zvm::Hex(r.output), row.output) << int(row.address);
        EXPECT_EQ(100000 - r.gasLeft, row.gasUsed) << int(row.address);
    }
}

// A refused input ends with status 12, too little gas with status 3; neither
// leaves gas or output. A malformed ecrecover signature is no failure.
TEST(PrecompileRules, RefusalsAndTooLittleGas)
{
    const std::string prime = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";
    const std::string blake2f = "0000000c" + Zeros(208) + "00";
    std::string blake2fBadFlag = blake2f;
    blake2fBadFlag.back() = '2';
    const std::string hash = "456e9aea5e197a1f1af7a3e85a3212fa4049a3ba34c2289b4c860fc0b0c64ef3";
    const std::string s = "1b6c2e6c6d8f6a8c1b6c2e6c6d8f6a8c1b6c2e6c6d8f6a8c1b6c2e6c6d8f6a8c";
    struct Row
    {
        const char* what;
        uint8_t address;
        std::string input;
        int64_t gas;
        StatusCode status;
        int64_t gasLeft;
    };
    const Row rows[] = {
        {"sha256 one unit short", 2, Zeros(32), 71, StatusCode::kOutOfGas, 0},
        {"identity one unit short", 4, Zeros(33), 20, StatusCode::kOutOfGas, 0},
        {"ecrecover one unit short", 1, "", 2999, StatusCode::kOutOfGas, 0},
        {"G1 x equal to the prime", 6, prime + Zeros(32), 1000, StatusCode::kPrecompileFailure, 0},
        {"G1 point off the curve", 7, Zeros(31) + "01" + Zeros(31) + "01" + Zeros(32), 10000,
         StatusCode::kPrecompileFailure, 0},
        {"pairing of 191 bytes", 8, Zeros(191), 1000000, StatusCode::kPrecompileFailure, 0},
        {"pairing below its base price", 8, Zeros(192), 78999, StatusCode::kOutOfGas, 0},
        {"BLAKE2F flag 2", 9, blake2fBadFlag, 1000, StatusCode::kPrecompileFailure, 0},
        {"BLAKE2F of 212 bytes", 9, blake2f.substr(2), 1000, StatusCode::kPrecompileFailure, 0},
        {"BLAKE2F rounds above the gas", 9, blake2f, 11, StatusCode::kOutOfGas, 0},
        // No trusted setup: a well-formed proof of 192 bytes is refused like any other.
        {"point evaluation of 192 bytes", 10, Zeros(192), 60000, StatusCode::kPrecompileFailure, 0},
        {"point evaluation below its price", 10, Zeros(192), 49999, StatusCode::kOutOfGas, 0},
        {"ecrecover v = 29", 1, hash + Zeros(31) + "1d" + s + s, 5000, StatusCode::kSuccess, 2000},
        {"ecrecover r = 0", 1, hash + Zeros(31) + "1b" + Zeros(32) + s, 5000, StatusCode::kSuccess, 2000},
        {"ecrecover s = n", 1,
         hash + Zeros(31) + "1c" + s + "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", 5000,
         StatusCode::kSuccess, 2000},
        {"ecrecover v with a high byte", 1, hash + "01" + Zeros(30) + "1b" + s + s, 5000, StatusCode::kSuccess, 2000},
    };
    for (const Row& row : rows)
    {
        zvm::Result r = Call(row.address, Hex(row.input), row.gas);
        EXPECT_EQ(r.status, row.status) << row.what;
        EXPECT_EQ(r.gasLeft, row.gasLeft) << row.what;
        EXPECT_TRUE(r.output.empty()) << row.what;
    }
}

// Through the interpreter: 0x0a is warm (100), and a call to it fails and takes
// all the gas it was given: 90,000 of a CALL, 40,000 of a STATICCALL (below price).
TEST(PrecompileRules, PointEvaluationCallFailsAndUsesItsGas)
{
    const std::string a = "0x00000000000000000000000000000000000000a3";
    const std::string b = "0x00000000000000000000000000000000000000a4";
    const nlohmann::json c = {
        {"accounts",
         {{a, {{"code", "0x60006000600060006000600a62015f90f160005260206000f3"}}},
          {b, {{"code", "0x6000600060006000600a619c40fa60005260206000f3"}}}}},
        {"steps", {{{"kind", "call"}, {"to", a}, {"gas", 200000}}, {{"kind", "call"}, {"to", b}, {"gas", 200000}}}}};
    const nlohmann::json own = RunCase(c);
    const auto& steps = own.at("steps");
    EXPECT_EQ(steps[0].at("gasUsed"), std::to_string(15 + 6 + 100 + 90000 + 9 + 6));
    EXPECT_EQ(steps[1].at("gasUsed"), std::to_string(12 + 6 + 100 + 40000 + 9 + 6));
    for (const auto& step : steps)
    {
        EXPECT_EQ(step.at("status"), "success");
        EXPECT_EQ(step.at("output"), "0x" + Zeros(32));
    }
}

std::string Length(const std::string& hexWord) { return std::string(64 - hexWord.size(), '0') + hexWord; }

// Lengths the gas cannot pay for are refused from the three header words alone:
// at once, and (under the sanitizer) without any large allocation.
TEST(PrecompileBounds, ModexpHugeLengthsRefusedAtOnce)
{
    const std::string max = std::string(64, 'f'), l32 = "100000000", l20 = "100000";
    const std::string one = "1";
    struct Row
    {
        const char* what;
        std::string base, exponent, modulus;
    };
    const Row rows[] = {
        {"all 2^256-1", max, max, max},   {"all 2^32", l32, l32, l32},       {"all 2^20", l20, l20, l20},
        {"base 2^256-1", max, one, one},  {"base 2^32", l32, one, one},      {"base 2^20", l20, one, one},
        {"modulus 2^256-1", one, one, max}, {"modulus 2^32", one, one, l32}, {"modulus 2^20", one, one, l20},
        {"exponent 2^256-1", one, max, one}, {"exponent 2^32", one, l32, one},
    };
    const bool watched = WatchAllocations();
    for (const Row& row : rows)
    {
        std::vector<uint8_t> input = Hex(Length(row.base) + Length(row.exponent) + Length(row.modulus) + "ff03");
        g_largestAllocation = 0;
        g_watching = true;
        auto start = std::chrono::steady_clock::now();
        zvm::Result r = Call(5, input, 100'000'000);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        g_watching = false;
        EXPECT_EQ(r.status, StatusCode::kOutOfGas) << row.what;
        EXPECT_EQ(r.gasLeft, 0) << row.what;
        EXPECT_LT(ms, 50.0) << row.what;
        if (watched)
        {
            EXPECT_LT(g_largestAllocation.load(), 64u * 1024u) << row.what;
        }
        EXPECT_GT(zvm::ModexpGas(input), 100'000'000u) << row.what;
    }
}

// Even with the gas of a whole balance an operand the node would have to hold in
// gigabytes is refused before anything is allocated.
TEST(PrecompileBounds, ModexpOperandTooLargeForAnyGas)
{
    std::vector<uint8_t> input = Hex(Length("1") + Length("1") + Length("40000000") + "0203");
    ASSERT_LT(zvm::ModexpGas(input), static_cast<uint64_t>(INT64_MAX));
    const bool watched = WatchAllocations();
    g_largestAllocation = 0;
    g_watching = true;
    zvm::Result r = Call(5, input, INT64_MAX);
    g_watching = false;
    EXPECT_EQ(r.status, StatusCode::kPrecompileFailure);
    EXPECT_EQ(r.gasLeft, 0);
    if (watched)
    {
        EXPECT_LT(g_largestAllocation.load(), 64u * 1024u);
    }
}

// 100 pairs (a pair that cancels its twin, 50 times over) with enough gas: the
// pairing completes and holds; its time is printed.
TEST(PrecompileBounds, PairingOfHundredPairsCompletes)
{
    nlohmann::json file = LoadJson(EvmTestsDir() + "/precompiles/bn254_pairing.json");
    std::vector<uint8_t> twoPairs;
    for (const auto& v : file.at("vectors"))
        if (v.contains("output") && v.contains("input") && v.at("input").get<std::string>().size() == 2 * 384 &&
            v.at("output").get<std::string>() == Zeros(31) + "01")
        {
            twoPairs = Hex(v.at("input").get<std::string>());
            break;
        }
    ASSERT_EQ(twoPairs.size(), 384u);
    std::vector<uint8_t> input;
    for (int i = 0; i < 50; ++i) input.insert(input.end(), twoPairs.begin(), twoPairs.end());
    const int64_t price = 45000 + 34000 * 100;
    auto start = std::chrono::steady_clock::now();
    zvm::Result r = Call(8, input, price);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("pairing of 100 pairs: %.1f ms\n", ms);
    EXPECT_EQ(r.status, StatusCode::kSuccess);
    EXPECT_EQ(r.gasLeft, 0);
    EXPECT_EQ(zvm::Hex(r.output), Zeros(31) + "01");
}
}  // namespace
}  // namespace zvmtest
