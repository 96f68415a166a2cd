/*
 * Turns the JSON kept in a contract block into checked C++ values, and the block's transactions
 * into groups that are walked in a fixed order. The parsed block data goes to OrderTransactions,
 * which looks up each transaction by hash and hands its dependency list to packDispatch. Single
 * records are split into text maps, and two key helpers sort out trie roots and rename deploy
 * nodes. JSON types are tested before values are taken, because a mismatched get in nlohmann::json
 * throws. The functions share no state.
 */
#include "ca/block_contract_data.h"

#include <limits>

#include "ca/block_tx_info.h"
#include "ca/contract_grouping.h"
#include "ca/evm/contract_record.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/json_depth.h"

namespace contract_block
{
namespace
{
const std::string kRootHashName = "rootHash";

// An object whose values are all texts into `out`; absent and null read as empty.
bool ReadTextMap(const nlohmann::json& record, const char* member, TextMap& out)
{
    // Clearing first makes an absent member read as empty instead of keeping an earlier record's
    // pairs. After a false result the map may hold the pairs read before the bad one.
    out.clear();
    auto it = record.find(member);
    if (it == record.end() || it->is_null())
    {
        return true;
    }
    if (!it->is_object())
    {
        return false;
    }
    for (const auto& [key, value] : it->items())
    {
        if (!value.is_string())
        {
            return false;
        }
        out.emplace(key, value.get<std::string>());
    }
    return true;
}

bool IsTextList(const nlohmann::json& value)
{
    if (!value.is_array())
    {
        return false;
    }
    for (const auto& item : value)
    {
        if (!item.is_string())
        {
            return false;
        }
    }
    return true;
}
}  // namespace

bool ParseBlockData(const std::string& text, nlohmann::json& data)
{
    // The nesting depth is measured on the raw text, before a JSON tree is built from it.
    if (!JsonDepthWithin(text, ZorEvm::kContractDataDepth))
    {
        return false;
    }
    // With exceptions switched off, a syntax error gives a discarded value, and data keeps its
    // former content.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
    {
        return false;
    }
    data = std::move(parsed);
    return true;
}

// Nothing is put into maps until the whole block has passed the checks, so after an error code it
// is empty.
int OrderTransactions(const CBlock& block, const nlohmann::json& data,
                      std::vector<std::map<std::string, CTransaction>>& maps)
{
    maps.clear();
    packDispatch dispatch;
    for (const auto& tx : block.txs())
    {
        // find() answers end() on data that is no object, so such data holds no entry.
        auto entry = data.find(tx.hash());
        if (entry == data.end() || !entry->is_object() || !entry->contains("dependentCTx"))
        {
            ERRORLOG("blockData.find(txHash) error notFoundTx:{}", tx.hash());
            return kNoRecord;
        }
        const nlohmann::json& dependents = entry->at("dependentCTx");
        if (!IsTextList(dependents))
        {
            ERRORLOG("dependentCTx of {} is not a list of texts", tx.hash());
            return kBadDependentList;
        }
        dispatch.Add(tx.hash(), dependents.get<std::vector<std::string>>(), tx);
    }
    std::map<uint32_t, std::map<std::string, CTransaction>> groups;
    std::map<std::string, CTransaction> independent;
    dispatch.GetDependentData(groups, independent);
    // std::map iterates by ascending key, which gives the group order without a sort.
    for (auto& [number, group] : groups)
    {
        maps.push_back(std::move(group));
    }
    if (!independent.empty())
    {
        maps.push_back(std::move(independent));
    }
    return 0;
}

bool ReadContractTxInfo(const CTransaction& tx, ContractTxInfo& info)
{
    nlohmann::json txInfo;
    // The depth test comes first, so text nested too deeply never reaches ReadTxInfo.
    if (!JsonDepthWithin(tx.data()) || !ReadTxInfo(tx, txInfo))
    {
        return false;
    }
    auto vm = txInfo.find("virtualMachine");
    if (vm == txInfo.end() || !vm->is_number_integer())
    {
        return false;
    }
    const int64_t vmNumber = vm->get<int64_t>();
    // The number is read as 64 bits and tested before it is narrowed; 4294967297 would otherwise
    // turn into 1 and pass as another machine type.
    if (vmNumber < std::numeric_limits<int32_t>::min() || vmNumber > std::numeric_limits<int32_t>::max())
    {
        return false;
    }
    std::string recipient;
    if (!ReadTxInfoText(txInfo, "recipient", recipient))
    {
        return false;
    }
    // info is written only after both members have passed, so a false result leaves it unchanged.
    info.vm = static_cast<global::ca::VmType>(static_cast<int32_t>(vmNumber));
    info.recipient = std::move(recipient);
    return true;
}

// Stops at the first unsound member, so the answer names that one, and the members read before it
// are already filled in.
BadMember ReadRecordMembers(const nlohmann::json& record, bool withOutput, RecordMembers& members)
{
    if (withOutput)
    {
        auto output = record.find("output");
        if (output == record.end() || !output->is_string())
        {
            return BadMember::kOutput;
        }
        members.output = output->get<std::string>();
    }
    if (!ReadTextMap(record, "creation", members.creation))
    {
        return BadMember::kCreation;
    }
    if (!ReadTextMap(record, "preHash", members.preHash))
    {
        return BadMember::kPreHash;
    }
    if (!ReadTextMap(record, "destruction", members.destruction))
    {
        return BadMember::kDestruction;
    }
    if (!ReadTextMap(record, "storage", members.storage))
    {
        return BadMember::kStorage;
    }
    return BadMember::kNone;
}

std::string SignerAddress(const CTransaction& tx)
{
    return GenerateAddr(tx.utxo().vin(0).vinsign().pub());
}

bool IsRootHashKey(const std::string& key)
{
    // The size test must come first, because the subtraction is unsigned and would wrap for a
    // shorter key. For "abcrootHash", 11 - 8 = 3, and the comparison starts at index 3.
    return key.size() >= kRootHashName.size() &&
           key.compare(key.size() - kRootHashName.size(), kRootHashName.size(), kRootHashName) == 0;
}

std::string DeployNodeKey(const std::string& key, const std::string& contract)
{
    // Only the first "_" counts: with contract "C", "a_b_c" becomes "C_b_c".
    const size_t joint = key.find('_');
    if (joint == std::string::npos)
    {
        return key;
    }
    return contract + key.substr(joint);
}
}  // namespace contract_block
