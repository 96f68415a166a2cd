#ifndef ZOR_API_RPC_BUILD_COMMON_H
#define ZOR_API_RPC_BUILD_COMMON_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "api/rpc_tx.h"
#include "ca/txhelper.h"
#include "proto/transaction.pb.h"

// The steps every HTTP transaction builder shares: unsigned inputs, outputs, the
// issuing node, the pending-spend registration and the success reply. Nothing here
// signs. Stateless; any thread.

namespace rpc_build
{
using UtxoSet = std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>;

// A negative code of ChooseIdentity: no node may issue the transaction.
inline constexpr int kNoEligibleNode = -1000000;

// The message in protobuf's JSON mapping with default options.
std::string ToJson(const google::protobuf::Message& message);

// Logs `message` at error level once and sets it with `code` as the reply's refusal.
void Fail(txAck* ack, int code, const std::string& message);

// The distinct owners of the chosen outputs, ascending.
std::vector<std::string> OwnersOf(const UtxoSet& chosen);

// Per owner, in order: an `owner` entry and one unsigned input holding that owner's
// chosen outputs (in the set's order), sequence numbers counting from `sequence`.
// Each spent hash is appended to `spent`.
void AppendUnsignedInputs(CTransaction& tx, const UtxoSet& chosen, const std::vector<std::string>& owners,
                          uint32_t sequence, std::vector<std::string>& spent);

// Appends one output; every caller keeps `value` within kMaxOutputValue.
void AppendVout(CTransaction& tx, const std::string& addr, uint64_t value);

// `version` 0, `time`, `consensus` 7 and `txType`.
void SetHeader(CTransaction& tx, uint64_t time, uint32_t txType);

// The VRF input text: `released` (may be empty), the chosen hashes in the set's order,
// the decimal time.
std::string VrfInputText(const std::string& released, const UtxoSet& chosen, uint64_t time);

// The issuing node of a transaction whose agent type is `type`: drawn by VRF for type
// Vrf (the proof into `vrf`), else the one issuing-node choice of every builder
// (TxHelper::ChooseIssuingNode). While no VRF draw is registered the type becomes
// Default and the node is chosen without a proof. 0 with `identity` set; the draw's
// own non-zero code; kNoEligibleNode (logged) when nobody may issue it.
int ChooseIdentity(TxHelper::vrfAgentType& type, const std::string& vrfInput, std::string& identity, Vrf& vrf);

// Registers `spent` as pending for `fromAddr` under the transaction time. false,
// logged "utxo is using!" with `builder`, when one of them is already pending.
bool RegisterPendingSpend(const std::string& fromAddr, uint64_t time, std::vector<std::string> spent,
                          const char* builder);

// The success reply: "txJson", "vrfJson" ("{}" unless the type is Vrf), "height"
// `height` - 1, "txType" the agent type, code 0 "success".
void AnswerBuilt(txAck* ack, const CTransaction& tx, const Vrf& vrf, TxHelper::vrfAgentType type, uint64_t height);
}  // namespace rpc_build

#endif
