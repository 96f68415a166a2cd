/*
 * Answers which transaction was a contract's newest, and what its code was, at a ledger's height,
 * by laying the changes of higher blocks over the present store. Each lookup asks the ledger for
 * those changes first and reads the store only when they do not settle the answer. ContractCodeAt
 * follows the same rules as ContractCodeTextAt and ends in bytes instead of text.
 */
#include "ca/contract_state_at.h"

#include "ca/evm/evm_utils.h"
#include "ca/ledger_at_height.h"
#include "db/db_api.h"
#include "include/logging.h"

namespace
{
// The changes above the ledger's height, when any block above touched the contract.
const LedgerAtHeight::ContractAbove* ChangedAbove(const std::string& contract, const LedgerAtHeight* ledger)
{
    return ledger == nullptr ? nullptr : ledger->ContractChangedAbove(contract);
}
}  // namespace

int LatestContractTxAt(const std::string& contract, const LedgerAtHeight* ledger, std::string& txHash)
{
    if (const auto* above = ChangedAbove(contract, ledger); above != nullptr)
    {
        if (above->registered)
        {
            return kContractAbsentAtHeight;
        }
        // Say the ledger stands at height 100 and the contract was used in blocks 98 and 103: the
        // store names the transaction of 103, and latestAt the one of 98.
        if (!above->latestAt.empty())
        {
            txHash = above->latestAt;
            return 0;
        }
    }
    DBReader reader;
    std::string latest;
    const DBStatus status = reader.GetLatestUtxoByContractAddr(contract, latest);
    if (status == DB_NOT_FOUND)
    {
        return kContractAbsentAtHeight;
    }
    if (status != DB_SUCCESS)
    {
        ERRORLOG("latest transaction of contract {} unreadable, status: {}", contract, static_cast<int>(status));
        return kContractLatestUnreadable;
    }
    // The store knows only the newest transaction as of now. Returning one made above the height
    // would let a run start from storage that did not exist yet, so this is an error and not an
    // answer.
    if (ledger != nullptr && ledger->MadeAbove(latest))
    {
        ERRORLOG("latest transaction {} of contract {} lies above height {} and no record there names an earlier one",
                 latest, contract, ledger->Height());
        return kContractLatestNotBelow;
    }
    txHash = latest;
    return 0;
}

int ContractCodeTextAt(const std::string& contract, const LedgerAtHeight* ledger, std::string& code)
{
    if (const auto* above = ChangedAbove(contract, ledger); above != nullptr)
    {
        // Tested before destroyed: a contract both registered and destroyed above the height did
        // not exist at it, so its kept code must not be returned.
        if (above->registered)
        {
            return 1;
        }
        if (above->destroyed)
        {
            code = above->code;
            return 0;
        }
    }
    DBReader reader;
    const DBStatus status = reader.GetContractCodeByContractAddr(contract, code);
    if (status == DB_SUCCESS)
    {
        return 0;
    }
    // Both outcomes answer 1; only a read that failed, as opposed to code that is not stored,
    // leaves a log line.
    if (status != DB_NOT_FOUND)
    {
        ERRORLOG("fail to read contract code of {}, status: {}", contract, static_cast<int>(status));
    }
    return 1;
}

int ContractCodeAt(const std::string& contract, const LedgerAtHeight* ledger, std::vector<uint8_t>& code)
{
    const auto* above = ChangedAbove(contract, ledger);
    // Calls made above the height do not matter here. Unless the contract was registered or
    // destroyed there, its stored code is still the right one.
    if (above == nullptr || (!above->registered && !above->destroyed))
    {
        return evm_utils::GetContractCode(contract, code);
    }
    std::string text;
    if (ContractCodeTextAt(contract, ledger, text) != 0)
    {
        // The ledger can be used without a null test, because a null one gives no changes and has
        // already returned above.
        DEBUGLOG("no contract code of {} at height {}", contract, ledger->Height());
        return 1;
    }
    return evm_utils::ContractCodeFromText(contract, text, code);
}
