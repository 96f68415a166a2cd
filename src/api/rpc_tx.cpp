/*
 * Converts the RPC request and reply records between JSON text and their C++ fields. Recipient
 * lists have hand-written conversion because they accept several JSON shapes, while the records
 * get thin member functions from macros that forward to the json_record templates. Requests and
 * replies go through separate template pairs, and some replies are only ever written here. No
 * state is shared between records; each conversion works on the object it is called on.
 */
#include "api/rpc_tx.h"

#include "api/console_error.h"

// Adds to the entries already present and does not clear them; a missing key is reported and
// leaves them as they were.
void ToAddrMap::ReadFrom(nlohmann::json& object, const std::string& key)
{
    if (!object.contains(key))
    {
        API_CONSOLE_ERROR("not found key toAddr");
        return;
    }
    // The contains check above matters, because operator[] on a non-const object would insert a
    // null member under a missing key.
    const nlohmann::json value = object[key];
    // A missing field is reported and read as an empty string. A field of another type, such as
    // the number 5 for "value", makes get throw, which ends the reading with the earlier entries
    // kept. For a repeated address the last amount wins.
    auto readOne = [this](const nlohmann::json& element) {
        std::string addr;
        std::string amount;
        if (element.is_object() && element.contains("addr"))
        {
            addr = element["addr"].get<std::string>();
        }
        else
        {
            API_CONSOLE_ERROR("not found key addr");
        }
        if (element.is_object() && element.contains("value"))
        {
            amount = element["value"].get<std::string>();
        }
        else
        {
            API_CONSOLE_ERROR("not found key value");
        }
        entries[addr] = amount;
    };
    // Iterating an object visits its member values and ignores their names, so {"x": {"addr": "A",
    // "value": "5"}} reads the same as an array holding that one element.
    if (value.is_array() || value.is_object())
    {
        for (const auto& element : value)
        {
            readOne(element);
        }
    }
    else if (!value.is_null())
    {
        readOne(value);
    }
}

nlohmann::json ToAddrMap::ToJson() const
{
    if (entries.empty())
    {
        // An empty list is written as null, not as [], and ReadFrom takes null as no recipients.
        return nullptr;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [addr, amount] : entries)
    {
        // The nested braces form one object with two members. Elements come out in address order,
        // and amounts stay strings, so no digits are lost to number conversion.
        out.push_back({{"addr", addr}, {"value", amount}});
    }
    return out;
}

// The record's class must declare both members. Passing *this lets the template work on the
// concrete record type.
#define ZOR_REQUEST_RECORD(R)                                                                   \
    std::string R::_paseFromJson(const std::string& json) { return json_record::ReadRequest(json, *this); } \
    std::string R::_paseToString() const { return json_record::WriteRequest(*this); }
#define ZOR_REPLY_RECORD(R)                                                                     \
    std::string R::_paseFromJson(const std::string& json) { return json_record::ReadReply(json, *this); } \
    std::string R::_paseToString() const { return json_record::WriteReply(*this); }
// For replies that are written but not parsed back, so only the writer is defined.
#define ZOR_REPLY_RECORD_WITHOUT_READER(R) \
    std::string R::_paseToString() const { return json_record::WriteReply(*this); }

// One line for each record; a second line for the same record would define its members twice. The
// macros supply complete function bodies, so no semicolon follows.
ZOR_REQUEST_RECORD(tx_req)
ZOR_REQUEST_RECORD(getStakeReq)
ZOR_REQUEST_RECORD(getUnStakeReq)
ZOR_REQUEST_RECORD(getInvestReq)
ZOR_REQUEST_RECORD(getDisinvestreq)
ZOR_REQUEST_RECORD(getBonusReq)
ZOR_REQUEST_RECORD(get_stakeutxo_req)
ZOR_REPLY_RECORD_WITHOUT_READER(get_stakeutxo_ack)
ZOR_REQUEST_RECORD(get_disinvestutxo_req)
ZOR_REPLY_RECORD_WITHOUT_READER(get_disinvestutxo_ack)
ZOR_REQUEST_RECORD(confirm_transaction_req)
ZOR_REPLY_RECORD_WITHOUT_READER(confirm_transaction_ack)
ZOR_REQUEST_RECORD(get_tx_info_req)
ZOR_REPLY_RECORD(get_tx_info_ack)
ZOR_REQUEST_RECORD(getAllbonusInfoReq)
ZOR_REPLY_RECORD_WITHOUT_READER(getAllbonusInfoAck)
ZOR_REQUEST_RECORD(get_all_stake_node_list_req)
ZOR_REPLY_RECORD(get_all_stake_node_list_ack)
ZOR_REQUEST_RECORD(getblocknumberReq)
ZOR_REPLY_RECORD(getblocknumberAck)
ZOR_REQUEST_RECORD(getversionReq)
ZOR_REPLY_RECORD(getversionAck)
ZOR_REQUEST_RECORD(balanceReq)
ZOR_REPLY_RECORD(txAck)
ZOR_REQUEST_RECORD(deploy_contract_req)
ZOR_REQUEST_RECORD(call_contract_req)
ZOR_REPLY_RECORD(contractAck)
ZOR_REPLY_RECORD(rpcAck)
ZOR_REQUEST_RECORD(getBlockInfoByHashReq)
ZOR_REPLY_RECORD_WITHOUT_READER(getBlockInfoByHashAck)
ZOR_REQUEST_RECORD(getBlockInfoByHeightReq)
ZOR_REPLY_RECORD_WITHOUT_READER(getBlockInfoByHeightAck)
ZOR_REQUEST_RECORD(GetDelegateReq)
ZOR_REPLY_RECORD(GetDelegateAck)
ZOR_REQUEST_RECORD(getAddrTypeReq)
ZOR_REPLY_RECORD(getAddrTypeAck)
ZOR_REPLY_RECORD(balanceAck)
ZOR_REQUEST_RECORD(getblocktransactioncountReq)
ZOR_REPLY_RECORD(getblocktransactioncountAck)
ZOR_REQUEST_RECORD(getaccountsReq)
ZOR_REPLY_RECORD(getaccountsAck)
ZOR_REQUEST_RECORD(getchainidReq)
ZOR_REPLY_RECORD(getchainidAck)
ZOR_REQUEST_RECORD(getpeerlistReq)
ZOR_REPLY_RECORD_WITHOUT_READER(getpeerlistAck)
ZOR_REQUEST_RECORD(getTransactionInfoReq)
ZOR_REPLY_RECORD_WITHOUT_READER(getTransactionInfoAck)
ZOR_REQUEST_RECORD(getBlockInfoByTxHashReq)
ZOR_REPLY_RECORD_WITHOUT_READER(getBlockInfoByTxHashAck)
ZOR_REQUEST_RECORD(GetRatesInfoReq)
ZOR_REPLY_RECORD(GetRatesInfoAck)
