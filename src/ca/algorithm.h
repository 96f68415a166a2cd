#ifndef ZOR_CA_ALGORITHM_H
#define ZOR_CA_ALGORITHM_H

#include <cstdint>
#include <string>

#include "proto/sign.pb.h"
#include "proto/transaction.pb.h"

// The transaction rules of ca_algorithm: the transaction hash, the check of one
// signature and the stateless verification. Other rule sets of ca_algorithm (ledger
// rules, blocks, rewards, saving) are declared in their own headers. Every function
// here keeps no state and may run on many threads at once.
namespace ca_algorithm
{
// The transaction hash: Getsha256hash of the serialised transaction with `hash` and
// `verifySign` cleared (64 lower-case hex characters). Works on its own copy.
std::string CalcTransactionHash(CTransaction tx);

// 0 when `sign.sign` is a valid Ed25519 signature by the DER public key `sign.pub`
// over the bytes of `message`. -1 when `sign.sign` or `sign.pub` is empty; -2 when
// `message` is empty; -3 when `sign.pub` is no public key; -4 when the signature does
// not verify.
int VerifySign(const CSign& sign, const std::string& message);

// The stateless rules every received transaction must pass: envelope, hash, issuing
// node, the kind's TxInfo, owners, inputs, outputs and gas, input, owner and verify
// signatures, sizes. 0 when all hold, else the code of the first rule that fails, in
// this order (see the stage tables of the implementation for each code's rule):
//   -1..-13 envelope, -14..-26 TxInfo, -27..-33 output count and owners,
//   -34..-44 inputs and the top-height read, -44..-61 outputs (-60 a negative output
//   value of any kind, -61 output values whose sum overflows), -66..-75 signatures,
//   -76..-77 sizes.
// One database read (the top height). The time-out is not checked here.
int MemVerifyTransactionTx(const CTransaction& tx);
}  // namespace ca_algorithm

#endif
