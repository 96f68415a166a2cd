#ifndef ZOR_API_RPC_CREATE_TRANSACTION_H
#define ZOR_API_RPC_CREATE_TRANSACTION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/rpc_tx.h"

// Server-side building of unsigned transactions for clients that sign themselves.
// Nothing is signed, stored or sent; the one lasting effect of a success is the
// pending-spend registration of the spent outputs. Any HTTP worker thread.

// The amount texts the building routes accept are those of IsAmountText
// (api/number_text.h): unsigned decimal, no exponent, no superfluous leading zero, at
// most kMaxAmountTextLength bytes.
// The refusal of any other amount text ("input value error:<text as shown>").
inline constexpr int kAmountTextRefused = -3004;
// The longest Base64 information text.
inline constexpr size_t kMaxInfoLength = 1024;

// Converts an amount text (coins) to units: the double + 5e-9, times 1e8, truncated.
// false (`units` unchanged) when the text is not an amount text; a text whose
// value is past a double or whose unit value is not below 2^63 gives 0 units (the
// range is checked before any cast; the builders refuse 0 as "Value is zero!").
bool AmountTextToUnits(const std::string& text, int64_t& units);

// 0 when the senders are usable: -1 none, -2 one twice, -3 one not a valid address.
int CheckFromaddr(const std::vector<std::string>& fromAddr);

// Builds the unsigned transfer into `ack` (code, message; gas and time from the gas
// step on; txJson, vrfJson, height, txType on success). Codes: -1 top unreadable, -2
// senders unusable, -3 no recipient, -4 recipient invalid, -5 recipient is a sender,
// -6 amount <= 0, -7 info too long, -8 FindUtxo failed, -9 nothing chosen, -10 no
// owner, -11 no gas, -12 shortfall (also a sum past 2^63 - 1), -13 VRF draw failed,
// -14 "utxo is using!", -15 no issuing node.
void ReplaceCreateTxTransaction(const std::vector<std::string>& fromAddr, const std::map<std::string, int64_t>& toAddr,
                                bool isFindUtxo, const std::string& encodedInfo, txAck* ack);

#endif
