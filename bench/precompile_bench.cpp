// The built-in contracts 0x01-0x09 at typical sizes: calls per second of each,
// through the same entry the interpreter's host uses. ecrecover runs beside its
// bound, the raw library recovery of the same signature in this process (parse,
// recover, serialise the key), without the address hashing and checks around it.
// Inputs come from the shared vectors: a valid ecrecover signature, a two-pair
// pairing that holds, BLAKE2F with 12 rounds (2^32 - 1 rounds is the long test of
// tests/evm); modexp has 256-byte base and modulus
// and a 32-byte exponent.

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_table.h"
#include "ca/evm/hex.h"
#include "ca/evm/precompile_hook.h"

namespace
{
constexpr int64_t kBenchGas = 100'000'000;

nlohmann::json Load(const std::string& relative)
{
    std::ifstream in(std::string(ZOR_EVM_TESTS_DIR) + "/" + relative);
    return nlohmann::json::parse(in);
}

std::vector<uint8_t> Bytes(const std::string& hex) { return zvm::FromHex(hex).value_or(std::vector<uint8_t>{}); }

// The first vector of a file that succeeds with an output of `outputSize` bytes
// (and, when given, whose input has `inputSize` bytes and output ends in `lastByte`).
std::vector<uint8_t> VectorInput(const std::string& file, size_t outputSize, size_t inputSize = 0, int lastByte = -1)
{
    const nlohmann::json vectors = Load("precompiles/" + file + ".json").at("vectors");
    for (const auto& v : vectors)
    {
        if (!v.contains("output") || !v.contains("input")) continue;
        std::vector<uint8_t> in = Bytes(v.at("input")), out = Bytes(v.at("output"));
        if (out.size() != outputSize || (inputSize != 0 && in.size() != inputSize)) continue;
        if (lastByte >= 0 && (out.empty() || out.back() != lastByte)) continue;
        bool zero = true;
        for (uint8_t b : out) zero = zero && b == 0;
        if (!zero) return in;
    }
    return {};
}

std::vector<uint8_t> ModexpInput()
{
    std::vector<uint8_t> in(96, 0);
    in[30] = 1;   // base length 256
    in[63] = 32;  // exponent length
    in[94] = 1;   // modulus length 256
    for (int i = 0; i < 256; ++i) in.push_back(static_cast<uint8_t>(i * 7 + 3));
    for (int i = 0; i < 32; ++i) in.push_back(static_cast<uint8_t>(0xa5 ^ i));
    for (int i = 0; i < 256; ++i) in.push_back(static_cast<uint8_t>(0xff - i));
    return in;
}

struct Case
{
    std::string name;
    uint8_t address;
    std::vector<uint8_t> input;
};

void RunCall(benchmark::State& state, const Case& c)
{
    zvm::Message m;
    m.codeAddress.bytes[19] = c.address;
    m.recipient = m.codeAddress;
    m.input = c.input;
    m.gas = kBenchGas;
    for (auto _ : state)
    {
        auto r = zvm::CallPrecompile(m);
        if (!r || r->status != zvm::StatusCode::kSuccess)
        {
            state.SkipWithError("the call did not succeed");
            break;
        }
        benchmark::DoNotOptimize(r->output.data());
    }
    state.counters[zorbench::kFigure] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
}  // namespace

int main(int argc, char** argv)
{
    const bool isShort = zorbench::TakeShortFlag(argc, argv);
    std::vector<Case> cases;
    cases.push_back({"ecrecover", 1, VectorInput("ecrecover", 32, 128)});
    cases.push_back({"sha256_256B", 2, std::vector<uint8_t>(256, 0x61)});
    cases.push_back({"ripemd160_256B", 3, std::vector<uint8_t>(256, 0x61)});
    cases.push_back({"identity_256B", 4, std::vector<uint8_t>(256, 0x61)});
    cases.push_back({"modexp_256B", 5, ModexpInput()});
    cases.push_back({"bn254_add", 6, VectorInput("bn254_add", 64, 128)});
    cases.push_back({"bn254_mul", 7, VectorInput("bn254_mul", 64, 96)});
    cases.push_back({"bn254_pairing_2", 8, VectorInput("bn254_pairing", 32, 384, 1)});
    const nlohmann::json blake2f = Load("eip-vectors.json").at("blake2f");
    for (const auto& v : blake2f)
        if (v.value("name", std::string()) == "vector 5") cases.push_back({"blake2f_12", 9, Bytes(v.at("input"))});

    for (const Case& c : cases)
    {
        auto* b = benchmark::RegisterBenchmark(("precompile/node/" + c.name).c_str(),
                                              [&c](benchmark::State& state) { RunCall(state, c); });
        if (isShort) b->Iterations(1);
    }

    // The bound of ecrecover: the library's own recovery of the same signature.
    const std::vector<uint8_t>& sig = cases[0].input;
    auto* bound = benchmark::RegisterBenchmark("precompile/bound/ecrecover", [&sig](benchmark::State& state) {
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
        for (auto _ : state)
        {
            secp256k1_ecdsa_recoverable_signature s;
            secp256k1_pubkey key;
            uint8_t out[65];
            size_t size = sizeof out;
            if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &s, sig.data() + 64, sig[63] - 27) != 1 ||
                secp256k1_ecdsa_recover(ctx, &key, &s, sig.data()) != 1)
            {
                state.SkipWithError("recovery failed");
                break;
            }
            secp256k1_ec_pubkey_serialize(ctx, out, &size, &key, SECP256K1_EC_UNCOMPRESSED);
            benchmark::DoNotOptimize(out);
        }
        secp256k1_context_destroy(ctx);
        state.counters[zorbench::kFigure] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    });
    if (isShort) bound->Iterations(1);

    zorbench::TableLayout layout;
    layout.title = "Built-in contracts: calls per second; bound of ecrecover = raw library recovery of the same signature";
    layout.unit = "call/s";
    return zorbench::RunAndPrint(argc, argv, layout);
}
