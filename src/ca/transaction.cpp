/*
 * Answers questions about a single transaction: its kind, whether it is still in time, what gas it
 * costs, and how amounts add up without overflow. Gas runs through GasOf, which CalculateGas feeds
 * with the real output count and GenerateGas with a planned one. The summing helpers write their
 * result only on success, so a refused addition leaves the caller's total as it was.
 */
#include "ca/transaction.h"

#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/time_util.h"

int GetTransactionType(const CTransaction& tx)
{
    if (tx.type() == global::ca::kGenesisSign)
    {
        return global::ca::kTransactionTypeGenesis;
    }
    if (tx.type() == global::ca::kTxSign)
    {
        return global::ca::kTransactionTypeTx;
    }
    return global::ca::kTransactionTypeUnknown;
}

int IsMultiSign(const CTransaction& tx)
{
    // The size test comes first in the condition, so owner(0) is not read from an empty list.
    const CTxUtxo& utxo = tx.utxo();
    return (utxo.owner_size() == 1 && isValidAddress(utxo.owner(0)) && utxo.vin_size() == 1 &&
            tx.txtype() == global::ca::kTxTypeTx)
               ? 1
               : 0;
}

uint64_t TxTimeOutLimit(const CTransaction& tx)
{
    const uint32_t kind = tx.txtype();
    if (global::ca::IsContractTxType(kind))
    {
        return global::ca::kVerifyContractTxTimeOut;
    }
    return global::ca::kVerifyTxTimeOut;
}

int VerifyTxTimeOut(const CTransaction& tx, uint64_t now)
{
    const uint64_t limit = TxTimeOutLimit(tx);
    const uint64_t time = tx.time();
    // Both sides are written as sums because now - time would wrap for a time in the future. With
    // limit 10 and now 100, times 91 to 109 pass, while 90 and 110 are refused.
    if (now >= time + limit || time >= now + limit)
    {
        return -1;
    }
    return 0;
}

int VerifyTxTimeOut(const CTransaction& tx)
{
    return VerifyTxTimeOut(tx, MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
}

namespace
{
bool IsGasKind(const CTransaction& tx)
{
    const int kind = GetTransactionType(tx);
    return kind == global::ca::kTransactionTypeTx || kind == global::ca::kTransactionTypeGenesis;
}

uint64_t TextUnits(const CTransaction& tx)
{
    return tx.type().size() + tx.data().size() + tx.info().size() + tx.reserve0().size() + tx.reserve1().size();
}

// The units of owners, spent outputs, `voutCount` outputs and texts, times the price.
int GasOf(const CTransaction& tx, uint64_t voutCount, uint64_t& gas)
{
    // Any other kind adds no units, so a gas that starts at 0 stays 0 and ends in the error below.
    if (IsGasKind(tx))
    {
        uint64_t units = global::ca::kGasUnitsPerOwner * static_cast<uint64_t>(tx.utxo().owner_size());
        for (const auto& vin : tx.utxo().vin())
        {
            // An input is charged by the outputs it spends, so one input with three of them costs
            // as much as three inputs with one each.
            units += global::ca::kGasUnitsPerPrevOut * static_cast<uint64_t>(vin.prevout_size());
        }
        // With the unit prices 34, 64 and 34, one owner, one spent output, two outputs and 10
        // bytes of text give 34 + 64 + 68 + 10 = 176 units.
        units += global::ca::kGasUnitsPerVout * voutCount + TextUnits(tx);
        gas += units;
    }
    // The price multiplies everything in gas, including a value the caller brought in, so the
    // caller must start at 0.
    gas *= global::ca::kGasPrice;
    if (gas == 0)
    {
        ERRORLOG(" gas = 0 !");
        return -1;
    }
    return 0;
}
}  // namespace

int CalculateGas(const CTransaction& tx, uint64_t& gas)
{
    return GasOf(tx, static_cast<uint64_t>(tx.utxo().vout_size()), gas);
}

int GenerateGas(const CTransaction& tx, uint64_t voutCount, uint64_t& gas)
{
    return GasOf(tx, voutCount, gas);
}

int TestGenerateGas(const CTransaction& tx, uint64_t voutCount, uint64_t& count)
{
    if (IsGasKind(tx))
    {
        count += global::ca::kGasUnitsPerVout * voutCount + TextUnits(tx);
    }
    return 0;
}

bool AddAmount(int64_t& total, int64_t value)
{
    // The builtin stores a wrapped result even on overflow, so it writes to a local and total
    // changes after the check.
    int64_t sum = 0;
    if (__builtin_add_overflow(total, value, &sum))
    {
        return false;
    }
    total = sum;
    return true;
}

bool AddOutputAmount(uint64_t a, uint64_t b, uint64_t& sum)
{
    // Testing a first keeps the subtraction from wrapping. With a at the maximum, b may be 0,
    // while b = 1 is refused.
    if (a > kMaxOutputValue || b > kMaxOutputValue - a)
    {
        return false;
    }
    sum = a + b;
    return true;
}

bool SumVoutValues(const CTxUtxo& utxo, int64_t& total)
{
    // Summing starts from the caller's total, so a caller that wants the outputs alone passes 0.
    // The local copy keeps a late overflow from leaving a partial sum.
    int64_t sum = total;
    for (const auto& vout : utxo.vout())
    {
        if (!AddAmount(sum, vout.value()))
        {
            return false;
        }
    }
    total = sum;
    return true;
}

std::string MakeTxInfoData(const nlohmann::json& txInfo)
{
    nlohmann::json data;
    data[global::ca::kTxInfo] = txInfo;
    try
    {
        // dump() throws on invalid UTF-8 by default instead of replacing bytes, so the text never
        // differs silently from the input.
        return data.dump();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("TxInfo cannot be written: {}", e.what());
        return {};
    }
}
