// The unsigned transfer built for a client that signs it itself.
#include "api/rpc_create_transaction.h"

#include <algorithm>
#include <limits>
#include <string>
#include <set>

#include <google/protobuf/util/json_util.h>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/number_text.h"
#include "api/refusal_log.h"
#include "api/rpc_build_common.h"
#include "ca/double_spend_cache.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/base64.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
using namespace rpc_build;

// Amounts are converted for the whole request before anything is built, so the first text that is
// no amount ends the call with kAmountTextRefused and no output is looked up or registered.
// Senders and recipients lose their 0x prefix in the same way, which lets the builder compare them
// as plain text.
void GetTransaction(const tx_req& req, txAck& ack)
{
    std::map<std::string, int64_t> recipients;
    for (const auto& [addr, amount] : req.toAddr.entries)
    {
        int64_t units = 0;
        if (!AmountTextToUnits(amount, units))
        {
            LogRefusal("GetTransaction amount text", ShownText(amount));
            return Refuse(ack, kAmountTextRefused, "input value error:" + ShownText(amount));
        }
        recipients[StripLeading0x(addr)] = units;
    }
    std::vector<std::string> senders;
    for (const auto& addr : req.fromAddr)
    {
        senders.push_back(StripLeading0x(addr));
    }
    ReplaceCreateTxTransaction(senders, recipients, req.isFindUtxo, Base64Encode(req.txInfo), &ack);
}
}  // namespace

bool AmountTextToUnits(const std::string& text, int64_t& units)
{
    // The syntax check has to come before std::stod, which by itself would also accept forms such
    // as "1e3", leading blanks or a number followed by other characters.
    if (!IsAmountText(text))
    {
        return false;
    }
    // Range-checked before the cast (a double past the integer's range has no defined
    // conversion); an amount with no unit value is 0, which the builders refuse.
    double coins = 0;
    try
    {
        coins = std::stod(text);
    }
    catch (const std::exception&)
    {
        // The text is well formed, so the result is true with 0 units; the caller then refuses it
        // as a zero value and not as a bad text.
        WARNLOG("amount text {} is past the range of a double", text);
        units = 0;
        return true;
    }
    // Adding half a unit before the truncating cast rounds to the nearest unit and absorbs binary
    // fractions that land just below a whole one. For "1.5" the product is about 150000000.5,
    // which becomes 150000000.
    const double scaled = (coins + 5e-9) * 100000000.0;
    // 2^63 is exact as a double; anything at or above it has no signed 64-bit value.
    if (!(scaled < 9223372036854775808.0))
    {
        LogRefusal("amount past the unit range", text);
        units = 0;
        return true;
    }
    units = static_cast<int64_t>(scaled);
    return true;
}

int CheckFromaddr(const std::vector<std::string>& fromAddr)
{
    if (fromAddr.empty())
    {
        LogRefusal("Fromaddr is empty!", "");
        return -1;
    }
    // The set drops repeats, so a smaller size means a duplicate: three senders with one given
    // twice leave two elements.
    if (std::set<std::string>(fromAddr.begin(), fromAddr.end()).size() != fromAddr.size())
    {
        LogRefusal("Fromaddr have duplicate elements!", "");
        return -2;
    }
    for (const auto& addr : fromAddr)
    {
        if (!isValidAddress(addr))
        {
            LogRefusal("Fromaddr is a non  address!", ShownText(addr));
            return -3;
        }
    }
    return 0;
}

// Parameter checks run before FindUtxo, the expensive step, which can wait for peers when
// isFindUtxo is set. Gas, shortfall and the VRF draw follow, and registration of the spent outputs
// comes last.
void ReplaceCreateTxTransaction(const std::vector<std::string>& fromAddr, const std::map<std::string, int64_t>& toAddr,
                                bool isFindUtxo, const std::string& encodedInfo, txAck* ack)
{
    // Counted ahead of all checks, so refused requests are included.
    MagicSingleton<ZORbenchmark>::GetInstance()->IncreaseTransactionInitiateAmount();
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return Refuse(*ack, -1, " db get top failed!!");
    }
    const uint64_t height = top + 1;
    // The detailed code, shifted by 100, goes to the log only; the client sees -2 whatever the
    // cause.
    if (int r = CheckFromaddr(fromAddr); r != 0)
    {
        LogRefusal("Check parameters failed!", std::to_string(r - 100));
        return Refuse(*ack, -2, "Check parameters failed!");
    }
    if (toAddr.empty())
    {
        return Fail(ack, -3, "to addr is empty");
    }
    uint64_t amount = 0;
    for (const auto& [addr, value] : toAddr)
    {
        if (!isValidAddress(addr))
        {
            return Fail(ack, -4, "To address is not  address!");
        }
        // Besides refusing a transfer to oneself, this keeps the change output, paid to the last
        // sender, apart from the recipients' outputs.
        if (std::find(fromAddr.begin(), fromAddr.end(), addr) != fromAddr.end())
        {
            return Fail(ack, -5, "from address is same with toaddr");
        }
        // Also catches the 0 that AmountTextToUnits gives for out-of-range texts. The casts to
        // uint64_t further down rely on it, since a negative value would turn into a huge one.
        if (value <= 0)
        {
            return Fail(ack, -6, "Value is zero!");
        }
    }
    // The limit applies to the Base64 text, not the raw information: 768 raw bytes encode to 1024
    // characters and pass, one byte more does not.
    if (encodedInfo.size() > kMaxInfoLength)
    {
        return Fail(ack, -7, "The information entered exceeds the specified length");
    }
    // An overflow is only remembered here and answered with -12 after the gas step, so that
    // refusal carries gas and time like any other shortfall. Once set, the flag short-circuits the
    // remaining additions.
    bool amountOverflow = false;
    for (const auto& [addr, value] : toAddr)
    {
        amountOverflow = amountOverflow || !AddOutputAmount(amount, static_cast<uint64_t>(value), amount);
    }

    uint64_t total = 0;
    UtxoSet chosen;
    if (int r = TxHelper::FindUtxo(fromAddr, TxHelper::kMaxVinSize, total, chosen, isFindUtxo); r != 0)
    {
        ERRORLOG("FindUtxo failed! The error code is {}", r - 200);
        return Refuse(*ack, -8, "FindUtxo failed!");
    }
    if (chosen.empty())
    {
        return Fail(ack, -9, "Utxo is empty!");
    }
    const std::vector<std::string> owners = OwnersOf(chosen);
    if (owners.empty())
    {
        return Fail(ack, -10, "Tx owner is empty!");
    }

    CTransaction tx;
    std::vector<std::string> spent;
    // The inputs, information and type go in before GenerateGas is handed the transaction. The
    // spent list filled here is what gets registered as pending at the end.
    AppendUnsignedInputs(tx, chosen, owners, 0, spent);
    tx.set_data("");
    tx.set_info(encodedInfo);
    tx.set_type(global::ca::kTxSign);

    uint64_t gas = 0;
    // The outputs are not appended yet, so their number is passed in: one for each recipient plus
    // change and burned gas, which makes 5 for three recipients.
    if (GenerateGas(tx, toAddr.size() + 2, gas) != 0)
    {
        return Fail(ack, -11, "Generate Gas failed!");
    }
    // Read once and reused for the agent type, the answer, the header, the VRF input and the
    // pending registration, so that all of them agree on the time.
    const uint64_t time = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType::Default;
    TxHelper::GetTxStartIdentity(height, time, type);
    DEBUGLOG("GetTxStartIdentity currentTime = {} type = {}", time, static_cast<int>(type));
    ack->gas = std::to_string(gas);
    ack->time = std::to_string(time);

    // An amount sum or cost past 2^63 - 1 is a shortfall: no chain holds that much.
    uint64_t cost = 0;
    if (amountOverflow || !AddOutputAmount(amount, gas, cost) || total > kMaxOutputValue || total < cost)
    {
        return Fail(ack, -12,
                    "The total cost = " + std::to_string(total) + " is less than the cost = " +
                        std::to_string(cost) + "gas is " + std::to_string(gas) + "toAddr amount is " +
                        std::to_string(amount));
    }
    for (const auto& [addr, value] : toAddr)
    {
        AppendVout(tx, addr, static_cast<uint64_t>(value));
    }
    // The shortfall check above guarantees that this subtraction cannot wrap. With inputs of 1000,
    // recipients 700 and gas 50, the cost is 750 and the change 250, so the outputs add up to the
    // inputs again. An exact match still appends a change output, of 0.
    AppendVout(tx, fromAddr.back(), total - cost);
    AppendVout(tx, global::ca::kVirtualBurnGasAddr, gas);
    SetHeader(tx, time, global::ca::kTxTypeTx);

    Vrf vrf;
    std::string identity;
    // An absent issuing node has its own code, -15; any other failure of the draw is reported as
    // -13.
    if (int r = ChooseIdentity(type, VrfInputText("", chosen, time), identity, vrf); r != 0)
    {
        return r == kNoEligibleNode ? Refuse(*ack, -15, "No eligible nodes")
                                    : Refuse(*ack, -13, "Find packager failed");
    }
    tx.set_identity(identity);
    // The last step that can refuse, so no earlier refusal leaves outputs registered as pending.
    // The entry is made under the last sender, even when several senders contribute inputs.
    if (!RegisterPendingSpend(fromAddr.back(), time, std::move(spent), "ReplaceCreateTxTransaction"))
    {
        return Refuse(*ack, -14, "utxo is using!");
    }
    AnswerBuilt(ack, tx, vrf, type, height);
}

void _GetTransaction(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<tx_req, txAck>(request, response, "GetTransaction", GetTransaction);
}
