// The built-in contracts over arbitrary input: the first byte chooses the address
// (1 ... 9, and 10, which must not answer), the rest is the call's input, the gas is
// bounded. Whatever the bytes, a call ends in one of the three ways the contracts
// allow, with an output of the size its contract promises.
#include <cstddef>
#include <cstdint>

#include "ca/evm/precompile_hook.h"
#include "fuzz_env.h"

namespace
{
// Enough for every contract at the sizes fuzzing reaches (a pairing of 28 pairs,
// a million BLAKE2F rounds), small enough that no input runs for seconds.
constexpr int64_t kFuzzGas = 1'000'000;

size_t ModulusLength(const uint8_t* input, size_t size)
{
    // The third header word; only reached when the call succeeded, which bounds it.
    size_t length = 0;
    for (size_t i = 64; i < 96; ++i) length = (length << 8) | (i < size ? input[i] : 0);
    return length;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t address = static_cast<uint8_t>(data[0] % 10 + 1);
    zvm::Message m;
    m.codeAddress.bytes[19] = address;
    m.recipient = m.codeAddress;
    m.input = std::span<const uint8_t>(data + 1, size - 1);
    m.gas = kFuzzGas;
    std::optional<zvm::Result> r = zvm::CallPrecompile(m);
    if (address == 10)
    {
        // Point evaluation: warm and present, but with no trusted setup every call
        // fails with all its gas.
        FUZZ_EXPECT(r.has_value() && r->status != zvm::StatusCode::kSuccess && r->gasLeft == 0);
        return 0;
    }
    FUZZ_EXPECT(r.has_value());
    if (r->status != zvm::StatusCode::kSuccess)
    {
        FUZZ_EXPECT(r->status == zvm::StatusCode::kPrecompileFailure || r->status == zvm::StatusCode::kOutOfGas);
        FUZZ_EXPECT(r->gasLeft == 0 && r->output.empty());
        return 0;
    }
    FUZZ_EXPECT(r->gasLeft >= 0 && r->gasLeft <= kFuzzGas);
    const size_t out = r->output.size();
    switch (address)
    {
        case 1: FUZZ_EXPECT(out == 0 || (out == 32 && r->output[0] == 0)); break;
        case 2: case 3: FUZZ_EXPECT(out == 32); break;
        case 4: FUZZ_EXPECT(out == size - 1); break;
        case 5: FUZZ_EXPECT(out == ModulusLength(data + 1, size - 1)); break;
        case 6: case 7: case 9: FUZZ_EXPECT(out == 64); break;
        case 8: FUZZ_EXPECT(out == 32 && r->output[31] <= 1); break;
        default: break;
    }
    return 0;
}
