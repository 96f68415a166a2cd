#ifndef ZOR_CA_ALGORITHM_H
#define ZOR_CA_ALGORITHM_H

#include <cstdint>
#include <string>

#include "proto/block.pb.h"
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

// The stateless rules every received transaction must pass. 0 when all hold, else
// the code of the first rule that fails, the rules running in this order:
//  envelope   -1 version not 0; -2 type not "Tx"; -3 time <= kTxTimeFloor; -4 hash
//             not 64 characters; -5 hash differs from CalcTransactionHash; -6 no
//             identity; -7 identity not a valid address; -8 no owner; -9 inputs not
//             1..100; -10 fewer than 3 outputs; -11 no owner signature; -12 (not for
//             transfers) data not JSON or no "TxInfo" to take; -13 (not for
//             transfers) consensus not 7
//  TxInfo     -14 stake type; -15 unstake utxo; -16 invest bonus address; -17 invest
//             type; -18 disinvest utxo; -19 bonus output count; -20 multi-sign: output 0
//             is not the address of "MultiSignPub"; -21 signer count not
//             2..100; -22 signer not an address; -23 signer twice; -24 threshold above
//             the signers; -25 unknown txType; -26 a member missing or mistyped
//  owners     -27 an account kind without exactly 3 outputs; -30 owner not an
//             address; -31 account kind of other than one owner; -32 owner repeated;
//             -33 several owners outside the contract kinds
//  inputs     -34 input without key; -35 contract input with a key; -36 signer not
//             an address; -37 input spends nothing; -38 previous hash not 64
//             characters; -39 signers differ from the owners; -40 sequence out of
//             order; -41 unstake/disinvest repeats more than one output; -42 other
//             kinds repeat an output; -43 more than 1000 outputs; -44 top height
//             unreadable
//  outputs    -44 last output not "VirtualBurnGas"; -45 gas not computed; -46 burn
//             differs from the gas; -47/-48 stake output or below the least stake;
//             -49 stake change address; -51/-52 invest output, change address;
//             -54/-55 multi-sign outputs; -57 deploy cost output; -58/-59 address or
//             negative value of the other kinds; -60 a negative output value of any
//             kind; -61 output values whose sum overflows
//  signatures -66 input signature (every input of a contract kind, and of a
//             transfer but the one-owner shape its owner signature covers); -68
//             owner signature; -69 single-input transfer not signed first by its
//             owner; -70 owner signers differ from the owners (for a contract kind,
//             from the owners but its contract addresses); -71 more than 13
//             verify signatures; -72 verify signer is not the identity; -73
//             verify signer not an address; -74 verify signature; -75 designated
//             signer not an address
//  sizes      -76 info above 1024 bytes; -77 reserve0 or reserve1 set
//  set-up     -78 a multi-sign set-up whose last multiSign entry (after the owner
//             signatures) is not its "MultiSignPub" key's signature over
//             TxHelper::MultiSignSetupBase
// One database read (the top height); the time-out is not checked here. Each
// failure is logged once.
int MemVerifyTransactionTx(const CTransaction& tx);

// Short uncoloured dumps to standard output (the block builder shows every block it
// built with them). Lines written by several threads at once may interleave.
void PrintTx(const CTransaction& tx);
void PrintBlock(const CBlock& block);
}  // namespace ca_algorithm

#endif
