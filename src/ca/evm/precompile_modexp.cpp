#include <gmp.h>

#include <algorithm>

#include "ca/evm/precompile_result.h"
#include "ca/evm/precompiles.h"
#include "include/logging.h"

namespace zvm
{
namespace
{
constexpr uint64_t kModexpMinGas = 200;
constexpr uint64_t kModexpGasDivisor = 3;
constexpr size_t kModexpHeaderSize = 96;  // three 32-byte lengths
// Largest base, exponent or modulus worked on. Its price alone, about 1.5e12 gas
// for a base or modulus, is far beyond any block; the bound keeps a caller holding
// the gas of a whole balance from making the node allocate gigabytes.
constexpr uint64_t kModexpMaxOperandBytes = 16u * 1024u * 1024u;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b)
{
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}

// A 32-byte big-endian length of the header, UINT64_MAX when it does not fit.
uint64_t ReadLength(std::span<const uint8_t> input, uint64_t offset)
{
    uint8_t word[32];
    CopyPadded(input, offset, word, sizeof word);
    for (int i = 0; i < 24; ++i)
        if (word[i] != 0) return UINT64_MAX;
    uint64_t v = 0;
    for (int i = 24; i < 32; ++i) v = (v << 8) | word[i];
    return v;
}

struct Lengths
{
    uint64_t base, exponent, modulus;
};

Lengths ReadLengths(std::span<const uint8_t> input)
{
    return {ReadLength(input, 0), ReadLength(input, 32), ReadLength(input, 64)};
}

// Where the exponent starts in the input (saturated: past the end reads zeros).
uint64_t ExponentOffset(const Lengths& n) { return SaturatingAdd(kModexpHeaderSize, n.base); }

unsigned BitLength(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return static_cast<unsigned>((size - i - 1) * 8 + (32 - __builtin_clz(bytes[i])));
    return 0;
}

// The operand of `length` bytes at `offset`, zero-padded, as a number.
void ImportOperand(mpz_t out, std::span<const uint8_t> input, uint64_t offset, uint64_t length)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    CopyPadded(input, offset, bytes.data(), bytes.size());
    mpz_import(out, bytes.size(), 1, 1, 1, 0, bytes.data());
}
}  // namespace

uint64_t ModexpGas(std::span<const uint8_t> input)
{
    Lengths n = ReadLengths(input);
    uint64_t words = SaturatingAdd(std::max(n.base, n.modulus), 7) / 8;
    uint64_t multiplier = SaturatingMul(words, words);

    // The adjusted exponent length: the bit length of the exponent's first word plus
    // eight per byte after it.
    uint8_t head[32];
    size_t headSize = static_cast<size_t>(std::min<uint64_t>(n.exponent, 32));
    CopyPadded(input, ExponentOffset(n), head, headSize);
    unsigned headBits = BitLength(head, headSize);
    uint64_t iterations = headBits > 0 ? headBits - 1 : 0;
    if (n.exponent > 32) iterations = SaturatingAdd(SaturatingMul(8, n.exponent - 32), iterations);
    iterations = std::max<uint64_t>(iterations, 1);

    unsigned __int128 gas = static_cast<unsigned __int128>(multiplier) * iterations / kModexpGasDivisor;
    if (gas > UINT64_MAX) return UINT64_MAX;
    return std::max<uint64_t>(static_cast<uint64_t>(gas), kModexpMinGas);
}

Result RunModexp(std::span<const uint8_t> input, int64_t gas)
{
    uint64_t cost = ModexpGas(input);
    if (cost > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    Lengths n = ReadLengths(input);
    if (n.modulus == 0) return PrecompileDone(gas, cost, {});
    if (n.base > kModexpMaxOperandBytes || n.exponent > kModexpMaxOperandBytes || n.modulus > kModexpMaxOperandBytes)
    {
        WARNLOG("modexp refused: operand lengths {}, {}, {} above {}", n.base, n.exponent, n.modulus,
                kModexpMaxOperandBytes);
        return PrecompileRefused();
    }

    uint64_t modulusOffset = SaturatingAdd(ExponentOffset(n), n.exponent);
    std::vector<uint8_t> out(static_cast<size_t>(n.modulus), 0);
    mpz_t base, exponent, modulus, result;
    mpz_inits(base, exponent, modulus, result, nullptr);
    ImportOperand(modulus, input, modulusOffset, n.modulus);
    if (mpz_sgn(modulus) != 0)
    {
        ImportOperand(base, input, kModexpHeaderSize, n.base);
        ImportOperand(exponent, input, ExponentOffset(n), n.exponent);
        mpz_powm(result, base, exponent, modulus);
        size_t size = (mpz_sizeinbase(result, 2) + 7) / 8;
        if (mpz_sgn(result) != 0 && size <= out.size())
            mpz_export(out.data() + (out.size() - size), nullptr, 1, 1, 1, 0, result);
    }
    mpz_clears(base, exponent, modulus, result, nullptr);
    return PrecompileDone(gas, cost, std::move(out));
}
}  // namespace zvm
