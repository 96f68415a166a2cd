// The transaction success monitor of BlockMonitor.
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "ca/block_monitor.h"
#include "db/db_api.h"
#include "include/logging.h"

namespace
{
// The caller must hold _txVecMutex. Dropping the oldest hash before appending keeps the list from
// ever exceeding the limit: at 100000 entries one leaves and one enters.
void Record(std::deque<std::string>& list, const std::string& txHash)
{
    if (list.size() >= BlockMonitor::kMaxMonitoredTxs)
    {
        list.pop_front();
    }
    list.push_back(txHash);
}

// Judges by the block hash read, not by the returned status: a lookup that leaves the string empty
// counts as not stored, whatever the reason.
bool Stored(DBReader& reader, const std::string& txHash)
{
    std::string blockHash;
    reader.GetBlockHashByTransactionHash(txHash, blockHash);
    return !blockHash.empty();
}
}  // namespace

void BlockMonitor::addDropshippingTxVec(const std::string& txHash)
{
    std::lock_guard<std::mutex> lock(_txVecMutex);
    Record(_dropshippingTxVec, txHash);
}

void BlockMonitor::addDoHandleTxTxVec(const std::string& txHash)
{
    std::lock_guard<std::mutex> lock(_txVecMutex);
    Record(_doHandleTxTxVec, txHash);
}

void BlockMonitor::checkTxSuccessRate()
{
    // Held through all lookups and output, so both add methods wait meanwhile, and a hash they
    // bring then belongs to the next check instead of being cleared unseen.
    std::lock_guard<std::mutex> lock(_txVecMutex);
    DBReader reader;
    std::vector<std::string> failed;
    int32_t failures = 0;
    for (const auto& txHash : _dropshippingTxVec)
    {
        if (!Stored(reader, txHash))
        {
            failed.push_back(txHash);
            DEBUGLOG("failTxhashVec, txHash:{}", txHash);
            ++failures;
        }
    }
    // Truncating leaves only this run's failures in the file, and an empty file when there are
    // none. If it cannot be opened, the report goes on without it.
    std::ofstream file(kFailTxHashFile, std::ios::trunc);
    if (file.is_open())
    {
        for (const auto& txHash : failed)
        {
            file << txHash << "\n";
        }
        file.close();
    }

    const size_t recorded = _dropshippingTxVec.size();
    if (recorded == 0)
    {
        // No rate without a recorded transaction.
        DEBUGLOG("\033[32maddDropshippingTxVec Txsize: 0, no transaction recorded\033[0m");
        std::cout << "\033[32m" << "addDropshippingTxVec Txsize:0" << "\033[0m" << std::endl;
        std::cout << "\033[32m" << "no handed-on transaction recorded" << "\033[0m" << std::endl;
    }
    else
    {
        // With 200 recorded and 5 failures this gives 100 * (1 - 0.025) = 97.5. The casts matter,
        // as integer division would yield 0 for any partial failure.
        const double rate = 100 * (1 - static_cast<double>(failures) / static_cast<double>(recorded));
        DEBUGLOG("\033[32maddDropshippingTxVec Txsize: {}, DropshippingTxVecFail size:{}, SuccessRate:{}%\033[0m",
                 recorded, failures, rate);
        std::cout << "\033[32m" << "addDropshippingTxVec Txsize:" << recorded << "\033[0m" << std::endl;
        std::cout << "\033[32m" << "DropshippingTxVecFail size:" << failures << "\033[0m" << std::endl;
        // Formatted apart: another printer may have left std::cout fixed or with a precision.
        std::ostringstream rateText;
        rateText << rate;
        std::cout << "\033[32m" << "SuccessRate:" << rateText.str() << "%" << "\033[0m" << std::endl;
    }
    // Each hash is judged once: one that reaches the store after this check stays counted as a
    // failure and is not looked up again.
    _dropshippingTxVec.clear();

    // The node's own intake is only counted and logged, with no file, rate or console line. These
    // failures stay out of the rate above.
    int32_t localFailures = 0;
    for (const auto& txHash : _doHandleTxTxVec)
    {
        if (!Stored(reader, txHash))
        {
            ++localFailures;
        }
    }
    DEBUGLOG("\033[32maddDoHandleTxTxVec Txsize: {}, DoHandleTxVecFailFail size:{}\033[0m", _doHandleTxTxVec.size(),
             localFailures);
    _doHandleTxTxVec.clear();
}
