#include <vector>

#include "ca/evm/bn254_curve.h"
#include "ca/evm/bn254_pairing.h"
#include "ca/evm/precompile_result.h"
#include "ca/evm/precompiles.h"

namespace zvm
{
namespace
{
using namespace bn254;

constexpr uint64_t kBn254AddGas = 150;
constexpr uint64_t kBn254MulGas = 6000;
constexpr uint64_t kBn254PairingBaseGas = 45000;
constexpr uint64_t kBn254PairingPerPairGas = 34000;
constexpr size_t kG1Size = 64;
constexpr size_t kG2Size = 128;
constexpr size_t kPairSize = kG1Size + kG2Size;

// A G1 point as x, y (32 bytes each); (0, 0) is infinity. False for a coordinate
// not below p or a point off the curve.
bool ReadG1(const uint8_t* bytes, G1& out)
{
    G1 p;
    if (!FpFromBytes(bytes, p.x) || !FpFromBytes(bytes + 32, p.y)) return false;
    p.infinity = p.x.IsZero() && p.y.IsZero();
    if (!IsOnCurve(p)) return false;
    out = p;
    return true;
}

// A G2 point as x, y over Fp2, each written imaginary part first; all zeros is
// infinity. False for a coordinate not below p, a point off the twist, or one
// outside the order-r subgroup.
bool ReadG2(const uint8_t* bytes, G2& out)
{
    G2 q;
    if (!FpFromBytes(bytes, q.x.b) || !FpFromBytes(bytes + 32, q.x.a) || !FpFromBytes(bytes + 64, q.y.b) ||
        !FpFromBytes(bytes + 96, q.y.a))
        return false;
    q.infinity = q.x.IsZero() && q.y.IsZero();
    if (!IsOnCurve(q) || !IsInG2Subgroup(q)) return false;
    out = q;
    return true;
}

std::vector<uint8_t> WriteG1(const G1& p)
{
    std::vector<uint8_t> out(kG1Size, 0);
    if (!p.infinity)
    {
        FpToBytes(p.x, out.data());
        FpToBytes(p.y, out.data() + 32);
    }
    return out;
}
}  // namespace

Result RunBn254Add(std::span<const uint8_t> input, int64_t gas)
{
    if (kBn254AddGas > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    uint8_t in[2 * kG1Size];
    CopyPadded(input, 0, in, sizeof in);
    G1 a, b;
    if (!ReadG1(in, a) || !ReadG1(in + kG1Size, b)) return PrecompileRefused();
    JacobianPoint<Fp> sum = Add(ToJacobian(a, FpOne()), ToJacobian(b, FpOne()));
    return PrecompileDone(gas, kBn254AddGas, WriteG1(ToAffine(sum)));
}

Result RunBn254Mul(std::span<const uint8_t> input, int64_t gas)
{
    if (kBn254MulGas > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    uint8_t in[kG1Size + 32];
    CopyPadded(input, 0, in, sizeof in);
    G1 a;
    if (!ReadG1(in, a)) return PrecompileRefused();
    uint64_t scalar[4];
    for (int i = 0; i < 4; ++i)
    {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j) w = (w << 8) | in[kG1Size + static_cast<size_t>(i * 8 + j)];
        scalar[3 - i] = w;
    }
    return PrecompileDone(gas, kBn254MulGas, WriteG1(ToAffine(Multiply(ToJacobian(a, FpOne()), scalar))));
}

Result RunBn254Pairing(std::span<const uint8_t> input, int64_t gas)
{
    uint64_t pairs = input.size() / kPairSize;
    uint64_t cost = kBn254PairingBaseGas + kBn254PairingPerPairGas * pairs;
    if (cost > static_cast<uint64_t>(gas)) return PrecompileOutOfGas();
    if (input.size() % kPairSize != 0) return PrecompileRefused();
    // The count is bounded by the gas just paid for it.
    std::vector<std::pair<G1, G2>> points;
    points.reserve(static_cast<size_t>(pairs));
    for (uint64_t i = 0; i < pairs; ++i)
    {
        const uint8_t* at = input.data() + i * kPairSize;
        G1 p;
        G2 q;
        if (!ReadG1(at, p) || !ReadG2(at + kG1Size, q)) return PrecompileRefused();
        if (!p.infinity && !q.infinity) points.emplace_back(p, q);
    }
    std::vector<uint8_t> out(32, 0);
    out[31] = PairingProductIsOne(points) ? 1 : 0;
    return PrecompileDone(gas, cost, std::move(out));
}
}  // namespace zvm
