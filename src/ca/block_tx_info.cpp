/*
 * The JSON readers test presence and type before converting and write their output only on
 * success, so malformed content ends in a return value.
 */
#include "ca/block_tx_info.h"

#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"

bool ReadTxInfo(const CTransaction& tx, nlohmann::json& txInfo)
{
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // tested next.
    nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
    {
        return false;
    }
    auto it = data.find(global::ca::kTxInfo);
    if (it == data.end() || !it->is_object())
    {
        return false;
    }
    txInfo = *it;
    return true;
}

bool ReadTxInfoAmount(const nlohmann::json& txInfo, const std::string& key, uint64_t& value)
{
    auto it = txInfo.find(key);
    // The parser marks non-negative integers as unsigned, so -1, 1.0 and the text "5" are all
    // refused, as is a number too large for 64 bits.
    if (it == txInfo.end() || !it->is_number_unsigned())
    {
        return false;
    }
    value = it->get<uint64_t>();
    return true;
}

bool ReadTxInfoText(const nlohmann::json& txInfo, const std::string& key, std::string& value)
{
    auto it = txInfo.find(key);
    if (it == txInfo.end() || !it->is_string())
    {
        return false;
    }
    value = it->get<std::string>();
    return true;
}

int ReadStoredTransaction(DBReader& db, const std::string& hash, CTransaction& tx)
{
    std::string raw;
    DBStatus ret = db.GetTransactionByHash(hash, raw);
    if (ret != DB_SUCCESS)
    {
        ERRORLOG("GetTransactionByHash failed, hash:{} status:{}", hash, static_cast<int>(ret));
        return -1;
    }
    // A failed parse may leave tx partly filled, so it is usable only after a 0.
    if (!tx.ParseFromString(raw))
    {
        ERRORLOG("stored transaction {} does not parse", hash);
        return -2;
    }
    return 0;
}
