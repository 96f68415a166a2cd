/*
 * Checks and unpacks a fixed-size BLAKE2b compression request, runs the compression on h in place,
 * and returns h as 64 little-endian bytes.
 */
#include "ca/evm/blake2f.h"
#include "ca/evm/precompile_result.h"
#include "ca/evm/precompiles.h"

namespace zvm
{
namespace
{
// rounds (4, big-endian), h (64), m (128), t (16), final flag (1).
constexpr size_t kBlake2fInputSize = 213;

uint64_t LoadLittleEndian(const uint8_t* p)
{
    uint64_t v = 0;
    // Goes from the last byte down, so p[0] ends up lowest: 01 followed by seven zeros gives 1.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
}  // namespace

Result RunBlake2f(std::span<const uint8_t> input, int64_t gas)
{
    if (input.size() != kBlake2fInputSize) return PrecompileRefused();
    const uint8_t* in = input.data();
    uint32_t rounds = (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
                      (static_cast<uint32_t>(in[2]) << 8) | in[3];
    // One gas per round: bytes 00 00 00 0c mean 12 rounds and cost 12. This comes before the flag
    // check, so a bad flag with too little gas ends as out of gas.
    if (rounds > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    uint8_t flag = in[212];
    if (flag > 1) return PrecompileRefused();
    uint64_t h[8], m[16], t[2];
    for (int i = 0; i < 8; ++i) h[i] = LoadLittleEndian(in + 4 + 8 * i);
    for (int i = 0; i < 16; ++i) m[i] = LoadLittleEndian(in + 68 + 8 * i);
    for (int i = 0; i < 2; ++i) t[i] = LoadLittleEndian(in + 196 + 8 * i);
    Blake2bCompress(rounds, h, m, t, flag == 1);
    std::vector<uint8_t> out(64);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out[static_cast<size_t>(8 * i + j)] = static_cast<uint8_t>(h[i] >> (8 * j));
    return PrecompileDone(gas, rounds, std::move(out));
}
}  // namespace zvm
