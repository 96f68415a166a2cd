#ifndef ZOR_CA_TRANSACTION_H
#define ZOR_CA_TRANSACTION_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ca/tx_constants.h"
#include "proto/transaction.pb.h"

// Small rules about one transaction record: its kind, shape, time-out and gas, and
// the JSON text of its `data`. Every function here reads only its arguments (and the
// clock where said), keeps no state and may run on any thread at once.

// The kind of the `type` text: kTransactionTypeGenesis (0) for "Genesis",
// kTransactionTypeTx (1) for "Tx", kTransactionTypeUnknown (-1) for any other text
// (case matters: "tx" is -1).
int GetTransactionType(const CTransaction& tx);

// 1 for the shape of a transfer spent from one address with one input, whose owner
// signatures may carry co-signers: exactly one `owner` entry that is a valid address,
// exactly one input, `txType` 1. Else 0. The chain's multi-signature addresses are
// not consulted.
int IsMultiSign(const CTransaction& tx);

// The time-out of the transaction's kind: kVerifyContractTxTimeOut for deploy and
// call (`txType` 7, 8), else kVerifyTxTimeOut.
uint64_t TxTimeOutLimit(const CTransaction& tx);

// 0 while `tx.time` lies strictly within the time-out of its kind on either side of
// `now` (UTC microseconds); -1 when now >= time + limit or time >= now + limit.
int VerifyTxTimeOut(const CTransaction& tx, uint64_t now);
// The same against the current UTC time.
int VerifyTxTimeOut(const CTransaction& tx);

// The gas of a finished transaction: kGasPrice x (34 per owner entry + 64 per spent
// output + 34 per output + the byte lengths of `type`, `data`, `info`, `reserve0` and
// `reserve1`) for the kinds "Tx" and "Genesis", 0 for any other `type`. 0 with `gas`
// set (added to the value the caller starts at 0); -1 when the gas is 0 (logged
// " gas = 0 !").
int CalculateGas(const CTransaction& tx, uint64_t& gas);

// The same for a transaction under construction whose owners, inputs and texts are
// final, with `voutCount` outputs in place of the outputs it has. 0 or -1 as above.
int GenerateGas(const CTransaction& tx, uint64_t voutCount, uint64_t& gas);

// For the kinds "Tx" and "Genesis": count += 34 x voutCount + the byte lengths of the
// five texts (no owners, no inputs, no price factor); any other kind leaves count
// unchanged. Always 0.
int TestGenerateGas(const CTransaction& tx, uint64_t voutCount, uint64_t& count);

// total += value, refused (false, total unchanged) when the signed 64-bit sum would
// overflow in either direction. For summing amounts of inputs and outputs.
bool AddAmount(int64_t& total, int64_t value);

// The largest value one output can carry.
inline constexpr uint64_t kMaxOutputValue = static_cast<uint64_t>(INT64_MAX);

// a + b into `sum`; false (sum unchanged) when either or the sum passes
// kMaxOutputValue. For the amounts a builder adds up before it makes outputs.
bool AddOutputAmount(uint64_t a, uint64_t b, uint64_t& sum);

// The sum of the values of every output of `utxo` into `total`; false (total
// unchanged) when it overflows a signed 64-bit integer.
bool SumVoutValues(const CTxUtxo& utxo, int64_t& total);

// The `data` text of a kind that carries one: {"TxInfo": txInfo} written compact with
// keys in ascending byte order at every level and non-ASCII characters unescaped. This
// text enters the transaction hash: verifiers hash the text as received. A text member
// that is not valid UTF-8 cannot be written: the empty text, logged.
std::string MakeTxInfoData(const nlohmann::json& txInfo);

#endif
