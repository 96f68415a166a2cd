/*
 * Turns what the store holds as bytes or text into usable values: a transaction by its hash, the
 * amount of one output, the TxInfo object and a summed amount. Results come back through reference
 * parameters, and the return value tells the caller whether they may be used. Outcomes are
 * reported without logging, so the message and the error code are left to the caller.
 */
#include "ca/tx_ledger_records.h"

#include <charconv>

StoredTxRead ReadStoredTx(DBReader& reader, const std::string& hash, CTransaction& tx)
{
    std::string raw;
    DBStatus ret = reader.GetTransactionByHash(hash, raw);
    if (ret == DB_NOT_FOUND)
    {
        return StoredTxRead::kNotFound;
    }
    if (ret != DB_SUCCESS)
    {
        return StoredTxRead::kError;
    }
    if (!tx.ParseFromString(raw))
    {
        return StoredTxRead::kBadRecord;
    }
    return StoredTxRead::kOk;
}

bool FirstOutputValue(const CTransaction& tx, const std::string& addr, uint64_t& value)
{
    for (const auto& out : tx.utxo().vout())
    {
        if (out.addr() == addr)
        {
            value = static_cast<uint64_t>(out.value());
            return true;
        }
    }
    return false;
}

bool ParseTxInfo(const CTransaction& tx, nlohmann::json& txInfo)
{
    // The false argument makes a syntax error come back as a discarded value instead of an
    // exception.
    nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
    {
        return false;
    }
    auto it = data.find("TxInfo");
    if (it == data.end() || !it->is_object())
    {
        return false;
    }
    txInfo = *it;
    return true;
}

bool ParseUtxoValue(const std::string& text, uint64_t& amount)
{
    uint64_t total = 0;
    size_t start = 0;
    while (true)
    {
        size_t end = text.find('_', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        // For "5_7" the pieces 5 and 7 give 12. For "5_" the second piece starts at the end of the
        // text, is empty and fails.
        uint64_t piece = 0;
        const char* first = text.data() + start;
        const char* last = text.data() + end;
        auto [ptr, ec] = std::from_chars(first, last, piece, 10);
        // A piece such as "12a" converts but stops before its end, which the ptr test catches. The
        // last test runs before the addition, so total cannot wrap.
        if (first == last || ec != std::errc() || ptr != last || piece > UINT64_MAX - total)
        {
            return false;
        }
        total += piece;
        if (end == text.size())
        {
            break;
        }
        start = end + 1;
    }
    amount = total;
    return true;
}
