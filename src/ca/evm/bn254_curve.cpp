#include "ca/evm/bn254_curve.h"

namespace zvm::bn254
{
const Fp& G1CurveB()
{
    static const Fp b = FpFromU64(3);
    return b;
}

const Fp2& G2CurveB()
{
    static const Fp2 b = Fp2{FpFromU64(3), Fp()} * Fp2Inverse(Fp2{FpFromU64(9), FpOne()});
    return b;
}

bool IsInG2Subgroup(const G2& p)
{
    if (p.infinity) return true;
    return Multiply(ToJacobian(p, Fp2One()), kGroupOrder).IsInfinity();
}
}  // namespace zvm::bn254
