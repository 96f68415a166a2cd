/*
 * Holds the shared steps that turn chosen outputs into an unsigned transaction and its reply. A
 * builder derives the owners with OwnersOf, adds inputs, outputs and header, has the issuing node
 * chosen over the text of VrfInputText, registers the spent hashes and ends in AnswerBuilt.
 * ChooseIdentity may change the agent type, so AnswerBuilt has to get the type as it stands
 * afterwards.
 */
#include "api/rpc_build_common.h"

#include <google/protobuf/util/json_util.h>

#include "api/http_endpoint.h"
#include "api/refusal_log.h"
#include "ca/double_spend_cache.h"
#include "ca/tx_constants.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"

namespace rpc_build
{
std::string ToJson(const google::protobuf::Message& message)
{
    std::string out;
    if (!google::protobuf::util::MessageToJsonString(message, &out).ok())
    {
        ERRORLOG("{} cannot be written as JSON", message.GetTypeName());
    }
    return out;
}

void Fail(txAck* ack, int code, const std::string& message)
{
    // The message serves as the kind, so each distinct text has its own one-minute window per
    // client; the code is only the detail.
    LogRefusal(message, std::to_string(code));
    Refuse(*ack, code, message);
}

std::vector<std::string> OwnersOf(const UtxoSet& chosen)
{
    std::set<std::string> owners;
    for (const auto& utxo : chosen)
    {
        owners.insert(utxo.addr);
    }
    return {owners.begin(), owners.end()};
}

void AppendUnsignedInputs(CTransaction& tx, const UtxoSet& chosen, const std::vector<std::string>& owners,
                          uint32_t sequence, std::vector<std::string>& spent)
{
    // Owners [A, B] with sequence 1 give A's input number 1 and B's number 2. An owner absent from
    // `chosen` would still get an input, one without prevouts, so the list should come from
    // OwnersOf(chosen).
    for (const auto& owner : owners)
    {
        tx.mutable_utxo()->add_owner(owner);
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        for (const auto& utxo : chosen)
        {
            if (utxo.addr == owner)
            {
                CTxPrevOutput* prevOut = vin->add_prevout();
                prevOut->set_hash(utxo.hash);
                prevOut->set_n(utxo.n);
                spent.push_back(utxo.hash);
            }
        }
        vin->set_sequence(sequence++);
    }
}

void AppendVout(CTransaction& tx, const std::string& addr, uint64_t value)
{
    CTxOutput* vout = tx.mutable_utxo()->add_vout();
    vout->set_addr(addr);
    // The field is signed: a value above the int64 range would turn negative, hence the bound the
    // callers keep.
    vout->set_value(static_cast<int64_t>(value));
}

void SetHeader(CTransaction& tx, uint64_t time, uint32_t txType)
{
    tx.set_time(time);
    tx.set_version(0);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(txType);
}

std::string VrfInputText(const std::string& released, const UtxoSet& chosen, uint64_t time)
{
    // No separators are written: an empty `released`, the hashes "ab" and "cd" and time 5 give
    // "abcd5".
    std::string text = released;
    for (const auto& utxo : chosen)
    {
        text += utxo.hash;
    }
    return text + std::to_string(time);
}

int ChooseIdentity(TxHelper::vrfAgentType& type, const std::string& vrfInput, std::string& identity, Vrf& vrf)
{
    if (type == TxHelper::vrfAgentType::Vrf && !TxHelper::blockPackager)
    {
        // The VRF draw is registered by block production; without it no proof can be
        // made and the issuing node is chosen as on a quiet chain.
        ERRORLOG("no VRF issuing-node draw available; the issuing node is chosen without a proof");
        // Written back to the caller, so the reply carries type Default and "{}" in place of a
        // proof.
        type = TxHelper::vrfAgentType::Default;
    }
    if (type == TxHelper::vrfAgentType::Vrf)
    {
        const int ret = TxHelper::blockPackager(identity, vrfInput, vrf);
        if (ret != 0)
        {
            ERRORLOG("the VRF draw of the issuing node failed: {}", ret);
        }
        return ret;
    }
    identity = TxHelper::ChooseIssuingNode();
    if (identity.empty())
    {
        ERRORLOG("No eligible nodes");
        return kNoEligibleNode;
    }
    return 0;
}

bool RegisterPendingSpend(const std::string& fromAddr, uint64_t time, std::vector<std::string> spent,
                          const char* builder)
{
    DoubleSpendCache::doubleSpendsuc record;
    record.time = time;
    record.utxoVec = std::move(spent);
    if (MagicSingleton<DoubleSpendCache>::GetInstance()->AddFromAddr({fromAddr, record}) != 0)
    {
        ERRORLOG("{}: utxo is using!", builder);
        return false;
    }
    return true;
}

void AnswerBuilt(txAck* ack, const CTransaction& tx, const Vrf& vrf, TxHelper::vrfAgentType type, uint64_t height)
{
    DEBUGLOG("built tx time = {}, package = {}", tx.time(), tx.identity());
    ack->txJson = ToJson(tx);
    ack->vrfJson = type == TxHelper::vrfAgentType::Vrf ? ToJson(vrf) : "{}";
    // A build height of 101 is answered as "100"; 0 would wrap round and must not be passed.
    ack->height = std::to_string(height - 1);
    ack->txType = std::to_string(static_cast<int>(type));
    Refuse(*ack, 0, "success");
}
}  // namespace rpc_build
