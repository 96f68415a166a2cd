#ifndef ZOR_CA_EVM_BN254_PAIRING_H
#define ZOR_CA_EVM_BN254_PAIRING_H

#include <span>
#include <utility>

#include "ca/evm/bn254_curve.h"
#include "ca/evm/bn254_tower.h"

namespace zvm::bn254
{
// The optimal ate pairing of BN254. The points must be valid: G1 on its curve, G2
// on the twist and in the order-r subgroup (the caller checks). Stateless: any thread.

// The Miller loop of one pair (1 when either point is infinity), up to factors in
// proper subfields that the final exponentiation sends to 1.
Fp12 MillerLoop(const G1& p, const G2& q);
// The Miller loops of all pairs run in step on one accumulator (pairs with an
// infinity skipped): the product of their MillerLoop values, with one squaring per
// step for all pairs and the inversions of each step batched into one.
Fp12 MultiMillerLoop(std::span<const std::pair<G1, G2>> pairs);
// f^((p^12 - 1) / r).
Fp12 FinalExponentiation(const Fp12& f);
// True when the product of e(P_i, Q_i) over the pairs is 1 (also for no pairs).
bool PairingProductIsOne(std::span<const std::pair<G1, G2>> pairs);
}  // namespace zvm::bn254

#endif
