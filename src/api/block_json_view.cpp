/*
 * Turns stored protobuf blocks and transactions into JSON trees. BlockInvert builds the block's
 * own members, passes each transaction through TxObject and then FixTxField, and moves both parts
 * into the caller's object; TxInvet takes the same path for one transaction and returns text. The
 * members of data.TxInfo are therefore prefixed in two stages, some in TxObject and the rest in
 * FixTxField. Much of the code relies on a default Json being null until something is written to
 * it, which is why empty collections leave out a key or give null.
 */
#include "api/block_json_view.h"

#include <algorithm>
#include <set>

#include "api/json_record.h"
#include "ca/tx_constants.h"
#include "common/global.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/base64.h"
#include "utils/magic_singleton.h"

namespace
{
using Json = nlohmann::json;

// A "Tx" output to a virtual holding address keeps its address as stored.
const std::string kVirtualPrefix = "Virtua";

// The signer's address is derived from the raw public key, not from its Base64 text. Block
// signatures and verifySign entries carry it; signatures inside the utxo do not.
Json SignObject(const CSign& sign, bool withSigner)
{
    Json out;
    out["sign"] = Base64Encode(sign.sign());
    out["pub"] = Base64Encode(sign.pub());
    if (withSigner)
    {
        out["signaddr"] = addHexPrefix(GenerateAddr(sign.pub()));
    }
    return out;
}

bool KeepsGenesisAddress(const std::string& addr)
{
    using namespace global::ca;
    return addr == kVirtualStakeAddr || addr == kVirtualInvestAddr || addr == kVirtualBurnGasAddr ||
           addr == kVirtualDeployContractAddr || addr == kVirtualCallContractAddr;
}

void PrefixText(Json& object, const char* key)
{
    // Tested first because operator[] would insert a null member for a missing key. A value that
    // is not a text makes get throw.
    if (object.contains(key))
    {
        object[key] = addHexPrefix(object[key].get<std::string>());
    }
}

Json UtxoView(const CTxUtxo& utxo, bool genesis)
{
    Json out;
    for (const auto& owner : utxo.owner())
    {
        out["owner"].push_back(addHexPrefix(owner));
    }
    for (const auto& vin : utxo.vin())
    {
        for (const auto& prev : vin.prevout())
        {
            // The hashes of all inputs go into one flat array, while vinsign gets one entry per
            // input. Two inputs with 2 and 1 prevouts give 3 hashes and 2 signatures.
            out["vin"]["prevout"]["hash"].push_back(addHexPrefix(prev.hash()));
        }
        out["vin"]["vinsign"].push_back(SignObject(vin.vinsign(), false));
    }
    for (const auto& vout : utxo.vout())
    {
        const std::string& addr = vout.addr();
        // A genesis output must equal one of five fixed addresses to stay unprefixed; in a "Tx"
        // the first six characters decide. An address shorter than that compares as different and
        // gets the prefix.
        const bool asStored = genesis ? KeepsGenesisAddress(addr) : addr.compare(0, kVirtualPrefix.size(), kVirtualPrefix) == 0;
        Json item;
        item["addr"] = asStored ? addr : addHexPrefix(addr);
        item["value"] = vout.value();
        out["vout"].push_back(item);
    }
    if (!genesis)
    {
        for (const auto& sign : utxo.multisign())
        {
            out["multisign"].push_back(SignObject(sign, false));
        }
    }
    return out;
}

// The view of one transaction before FixTxField; null for a type without a view.
Json TxObject(const CTransaction& tx, bool inBlock)
{
    const bool genesis = tx.type() == global::ca::kGenesisSign;
    if (!genesis && tx.type() != global::ca::kTxSign)
    {
        // Becomes a JSON null, which both callers test for before going on.
        return nullptr;
    }
    Json out;
    out["time"] = tx.time();
    out["txHash"] = addHexPrefix(tx.hash());
    out["identity"] = addHexPrefix(tx.identity());
    Json utxo = UtxoView(tx.utxo(), genesis);
    // Null when the utxo had nothing to show; the key is then left out.
    if (!utxo.is_null())
    {
        out["utxo"] = std::move(utxo);
    }
    out["Type"] = tx.type();
    if (genesis)
    {
        return out;
    }
    out["info"] = tx.info();
    out["Consensus"] = tx.consensus();
    out["txType"] = tx.txtype();
    // The data of a plain kTxTypeTx transaction is not parsed at all, so text there that is not
    // JSON cannot make the view fail.
    if (tx.txtype() != global::ca::kTxTypeTx)
    {
        // Cleaned before parsing, because the parser rejects invalid UTF-8.
        Json data = Json::parse(json_record::ValidUtf8(tx.data()));
        if (data.is_object() && data.contains("TxInfo") && data["TxInfo"].is_object())
        {
            Json& info = data["TxInfo"];
            PrefixText(info, "BonusAddr");
            PrefixText(info, "DisinvestUtxo");
            if (inBlock)
            {
                PrefixText(info, "UnstakeUtxo");
            }
        }
        out["data"] = std::move(data);
    }
    for (const auto& sign : tx.verifysign())
    {
        out["verifySign"].push_back(SignObject(sign, true));
    }
    return out;
}

Json ContractInfoView(const Json& record)
{
    Json out = record;
    if (!record.is_object())
    {
        return out;
    }
    if (record.contains("dependentCTx"))
    {
        // The set sorts the hashes and removes duplicates: "b2", "a1", "b2" become "0xa1", "0xb2".
        std::set<std::string> hashes;
        for (const auto& hash : record["dependentCTx"])
        {
            hashes.insert(addHexPrefix(hash.get<std::string>()));
        }
        out["dependentCTx"] = Json(std::vector<std::string>(hashes.begin(), hashes.end()));
    }
    if (record.contains("creation") && record["creation"].is_object())
    {
        Json creation;
        for (const auto& [addr, value] : record["creation"].items())
        {
            creation[addHexPrefix(addr)] = value;
        }
        out["creation"] = creation;  // an empty object becomes null
    }
    return out;
}

Json BlockDataView(const std::string& data)
{
    if (data.empty())
    {
        // This is an empty JSON string, unlike the null that the text "{}" yields below.
        return "";
    }
    const Json parsed = Json::parse(json_record::ValidUtf8(data));
    if (!parsed.is_object())
    {
        return parsed;
    }
    Json out;  // an empty object gives null
    for (const auto& [hash, record] : parsed.items())
    {
        out[addHexPrefix(hash)] = ContractInfoView(record);
    }
    return out;
}
}  // namespace

nlohmann::json FixTxField(const nlohmann::json& tx)
{
    Json out = tx;
    // The order of these tests matters: each level is known to be an object before the next key is
    // looked up in it.
    if (!out.is_object() || !out.contains("data") || !out["data"].is_object() || !out["data"].contains("TxInfo") ||
        !out["data"]["TxInfo"].is_object())
    {
        return out;
    }
    Json& info = out["data"]["TxInfo"];
    if (info.contains("recipient") && info.contains("sender"))
    {
        PrefixText(info, "recipient");
        PrefixText(info, "sender");
    }
    PrefixText(info, "contractDeployer");
    return out;
}

void BlockInvert(const CBlock& block, nlohmann::json& out)
{
    // Both parts are filled in locals and moved out at the end, so an exception on the way leaves
    // the caller's object as it was.
    Json view;
    view["hash"] = addHexPrefix(block.hash());
    view["prevhash"] = addHexPrefix(block.prevhash());
    view["merkleroot"] = addHexPrefix(block.merkleroot());
    view["height"] = block.height();
    view["time"] = block.time();
    // The size of the block in protobuf's serialized form, not the length of this JSON.
    view["bytes"] = block.ByteSizeLong();
    view["data"] = BlockDataView(block.data());
    for (const auto& sign : block.sign())
    {
        view["blocksign"].push_back(SignObject(sign, true));
    }

    Json txs;
    for (const auto& tx : block.txs())
    {
        Json item = TxObject(tx, true);
        // Skipped transactions leave no gap: with three in the block and the middle one of another
        // type, tx has two entries, so its positions need not match those in the block.
        if (!item.is_null())
        {
            txs.push_back(FixTxField(item));
        }
    }
    out["block"] = std::move(view);
    out["tx"] = std::move(txs);
}

std::string TxInvet(const CTransaction& tx)
{
    const Json view = TxObject(tx, false);
    if (view.is_null())
    {
        return "null";
    }
    return json_record::Dump(FixTxField(view));
}
