#ifndef ZOR_CA_EVM_BN254_TOWER_H
#define ZOR_CA_EVM_BN254_TOWER_H

#include "ca/evm/bn254_field.h"

namespace zvm::bn254
{
// The tower the pairing lands in: Fp6 = Fp2[v]/(v^3 - xi) with xi = 9 + u, and
// Fp12 = Fp6[w]/(w^2 - v). Plain values: any thread.

struct Fp6
{
    Fp2 c0, c1, c2;  // c0 + c1 v + c2 v^2
    friend bool operator==(const Fp6& x, const Fp6& y) { return x.c0 == y.c0 && x.c1 == y.c1 && x.c2 == y.c2; }
};

inline Fp6 operator+(const Fp6& x, const Fp6& y) { return {x.c0 + y.c0, x.c1 + y.c1, x.c2 + y.c2}; }
inline Fp6 operator-(const Fp6& x, const Fp6& y) { return {x.c0 - y.c0, x.c1 - y.c1, x.c2 - y.c2}; }
inline Fp6 operator-(const Fp6& x) { return {-x.c0, -x.c1, -x.c2}; }
Fp6 operator*(const Fp6& x, const Fp6& y);
// x * v.
inline Fp6 MulByV(const Fp6& x) { return {MulByXi(x.c2), x.c0, x.c1}; }
Fp6 Fp6Inverse(const Fp6& x);

struct Fp12
{
    Fp6 c0, c1;  // c0 + c1 w
    friend bool operator==(const Fp12& x, const Fp12& y) { return x.c0 == y.c0 && x.c1 == y.c1; }
};

Fp12 Fp12One();
Fp12 operator*(const Fp12& x, const Fp12& y);
// x^2 by two Fp6 products instead of three.
Fp12 Square(const Fp12& x);
// x * (1 + (b0 + b1 v) w): the shape of a pairing's line scaled to a leading 1, at
// ten Fp2 products instead of eighteen.
Fp12 MulByUnitLine(const Fp12& x, const Fp2& b0, const Fp2& b1);
// x^(p^6): the conjugate over Fp6, the inverse of an element of norm 1.
inline Fp12 Conjugate(const Fp12& x) { return {x.c0, -x.c1}; }
Fp12 Fp12Inverse(const Fp12& x);
// x^p.
Fp12 Frobenius(const Fp12& x);

// xi^((p-1)/6), whose powers the Frobenius maps of the tower and of the twist use.
const Fp2& FrobeniusGamma(int power);
}  // namespace zvm::bn254

#endif
