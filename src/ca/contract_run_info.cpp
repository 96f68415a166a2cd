/*
 * Takes the run parameters of a contract transaction out of the JSON in its data field, answering
 * false instead of raising. Both readers go through TxInfoOf, which parses the text and hands over
 * its TxInfo object, and then test a member's JSON kind before converting it. The data is parsed
 * anew on each call and nothing is kept, so the readers may be called in either order.
 */
#include "ca/contract_run_info.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "ca/tx_constants.h"

namespace
{
// The TxInfo object of the transaction's data; false when there is none.
bool TxInfoOf(const CTransaction& tx, nlohmann::json& info)
{
    // With no callback and exceptions switched off, malformed text comes back as a discarded
    // value, which the next test turns into false.
    nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object() || !data.contains("TxInfo") || !data["TxInfo"].is_object())
    {
        return false;
    }
    info = std::move(data["TxInfo"]);
    return true;
}
}  // namespace

bool ReadContractRunInfo(const CTransaction& tx, ContractRunInfo& out)
{
    try
    {
        nlohmann::json info;
        if (!TxInfoOf(tx, info))
        {
            return false;
        }
        // An absent sender leaves out.sender as the caller had it, but one that is present and not
        // text refuses the whole transaction.
        if (info.contains("sender"))
        {
            if (!info["sender"].is_string()) return false;
            out.sender = info["sender"].get<std::string>();
        }
        if (!info.contains("virtualMachine") || !info["virtualMachine"].is_number_integer()) return false;
        out.vm = info["virtualMachine"].get<int64_t>();
        if (!info.contains("input") || !info["input"].is_string()) return false;
        out.input = info["input"].get<std::string>();
        const bool deploy = tx.txtype() == global::ca::kTxTypeDeployContract;
        // A call on another machine ends here with true while transfer and contract stay
        // untouched, so callers must look at vm before using those two.
        if (!deploy && out.vm != static_cast<int64_t>(global::ca::VmType::EVM))
        {
            return true;
        }
        if (!deploy)
        {
            // The parser marks a whole number without a minus sign as unsigned: 5 passes, while -5
            // and 5.0 are refused.
            if (!info.contains("transfer") || !info["transfer"].is_number_unsigned()) return false;
            out.transfer = info["transfer"].get<uint64_t>();
        }
        if (!info.contains("recipient") || !info["recipient"].is_string()) return false;
        out.contract = info["recipient"].get<std::string>();
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool ReadContractCallPayment(const CTransaction& tx, std::string& deployer, uint64_t& donation)
{
    try
    {
        nlohmann::json info;
        if (!TxInfoOf(tx, info))
        {
            return false;
        }
        // Both members are tested before either is assigned, so a member that is missing or of the
        // wrong kind leaves the caller's values as they were.
        if (!info.contains("contractDeployer") || !info["contractDeployer"].is_string()) return false;
        if (!info.contains("donation") || !info["donation"].is_number_unsigned()) return false;
        deployer = info["contractDeployer"].get<std::string>();
        donation = info["donation"].get<uint64_t>();
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}
