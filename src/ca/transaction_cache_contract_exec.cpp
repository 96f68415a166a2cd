// Group execution of the packager's contract batches: each group's transactions run
// one after the other on one batch cache, so that every run sees what the earlier
// ones wrote before any of it is stored, and each successful run's record is cached
// for block creation.
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract_prehash.h"
#include "ca/algorithm_ledger.h"
#include "ca/contract_run_info.h"
#include "ca/contract_tx_run.h"
#include "ca/evm/contract_info.h"
#include "ca/evm/contract_registry.h"
#include "ca/evm/created_in_batch.h"
#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_host.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/evm_utils.h"
#include "ca/ledger_at_height.h"
#include "ca/transaction.h"
#include "ca/transaction_cache.h"
#include "ca/tx_constants.h"
#include "include/logging.h"
#include "mpt/contract_data_cache.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
// Runs the transactions of a group in ascending hash order on shared batch state and turns each
// outcome into a packager code. _ExecuteContracts owns that state and the retries, _RunContractTx
// runs one transaction against the ledger one below its block, and PackagerCode maps the step at
// which a run stopped. Declared contracts must be recorded before a run starts, because the run
// looks them up by hash. Only a finished run leaves a record in the contract-info cache.
uint64_t NowUs()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

// A clock set back between the two readings gives 0.0 instead of a wrapped unsigned difference;
// 2500000 microseconds give 2.5.
double SecondsSince(uint64_t startUs)
{
    const uint64_t now = NowUs();
    return now >= startUs ? static_cast<double>(now - startUs) / 1000000.0 : 0.0;
}

}  // namespace

// Returns 0 and an empty string when the whole group ran, otherwise -1 and the hash that stopped
// it; the finer code of a run is only logged. Records of members that ran before the stop stay
// cached here, and a later run of the same hash overwrites them.
std::pair<int, std::string> TransactionCache::_ExecuteContracts(const std::map<std::string, CTransaction>& group,
                                                                uint64_t height)
{
    // Runs on pool workers: nothing may escape.
    std::string running;
    try
    {
        const uint64_t start = NowUs();
        // The runs use height + 1 as block number, so the largest height let through is the int64
        // maximum less one, which gives exactly the maximum. An empty group has nothing to run and
        // ends as a success.
        if (height >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && !group.empty())
        {
            ERRORLOG("block number of height {} passes int64, txHash:{}", height, group.begin()->first);
            return {-1, group.begin()->first};
        }
        // A run that outlasted its wait decides nothing: the group runs again from its
        // start, on fresh state, a bounded number of times.
        for (int tries = 1;; ++tries)
        {
            ContractDataCache cache;
            CreatedInBatch created;
            std::map<std::string, std::string> preHashMap;
            int ret = 0;
            for (const auto& [hash, tx] : group)
            {
                running = hash;
                const uint64_t txStart = NowUs();
                // _RunContractTx answers 0 for such a transaction without caching a record, so
                // without this check it would count as executed.
                if (!IsContractTx(tx))
                {
                    ERRORLOG("not a contract transaction in a contract group, type {}, txHash:{}", tx.txtype(), hash);
                    return {-1, hash};
                }
                ret = _RunContractTx(tx, preHashMap, &cache, &created, height + 1);
                if (ret != 0)
                {
                    break;
                }
                DEBUGLOG("FFF _ExecuteContracts HHHHHHHHHH txHash:{}, time:{}", hash.substr(0, 6), SecondsSince(txStart));
            }
            if (ret == 0)
            {
                break;
            }
            // Only kRunNotDecided leads to another try. The count starts at 1, so the failure of
            // try number kContractGroupTries is final.
            if (ret != kRunNotDecided || tries >= kContractGroupTries)
            {
                return {-1, running};
            }
            WARNLOG("contract group of {} outlasted the run wait, try {} of {}", running, tries, kContractGroupTries);
        }
        DEBUGLOG("FFF _ExecuteContracts HHHHHHHHHH txSize:{}, Time:{}", group.size(), SecondsSince(start));
        return {0, ""};
    }
    catch (const std::exception& e)
    {
        ERRORLOG("contract group run raised: {}, txHash:{}", e.what(), running);
    }
    catch (...)
    {
        ERRORLOG("contract group run raised, txHash:{}", running);
    }
    // An exception raised before the first member was noted is charged to the group's first hash;
    // an empty group gives an empty hash.
    return {-1, running.empty() && !group.empty() ? group.begin()->first : running};
}

// Runs one transaction on a cache and hash map the caller owns, with no set of created contracts.
// blockHeight is the number of the block itself, not the height below it.
int TransactionCache::_AddContractInfoCache(const CTransaction& tx, std::map<std::string, std::string>& preHashMap,
                                            ContractDataCache* cache, uint64_t blockHeight)
{
    return _RunContractTx(tx, preHashMap, cache, nullptr, blockHeight);
}

namespace
{
// The packager's answer for a failed step of a run (TransactionCache::
// _AddContractInfoCache); kOtherMachine is the caller's.
int PackagerCode(const ContractRunResult& run)
{
    // Codes of deploy and call runs are shifted into ranges of their own: a run code of -3 becomes
    // -103 for a deploy and -203 for a call. Several steps share one code, so a code does not
    // always name a single step.
    switch (run.step)
    {
        case ContractRunStep::kDone:
        case ContractRunStep::kOtherMachine:
            return 0;
        case ContractRunStep::kSender:
            return -1;
        case ContractRunStep::kTxInfo:
        case ContractRunStep::kNoContractCode:
            return -2;
        case ContractRunStep::kSenderDiffers:
            return -3;
        case ContractRunStep::kRecord:
            return -4;
        case ContractRunStep::kTimestamp:
            return -5;
        case ContractRunStep::kPrevRandao:
            return -6;
        case ContractRunStep::kNoCache:
        case ContractRunStep::kNoDeclared:
        case ContractRunStep::kUndeclared:
            return -7;
        case ContractRunStep::kBlockNumber:
            return TransactionCache::kRunBlockNumberTooLarge;
        case ContractRunStep::kPayment:
            return TransactionCache::kRunNoCallPayment;
        case ContractRunStep::kNoInitCode:
            return -21;
        case ContractRunStep::kDeployNotNext:
            return -100;
        case ContractRunStep::kAddressTaken:
            return TransactionCache::kRunAddressTaken;
        case ContractRunStep::kDeploy:
            return run.code - 100;
        case ContractRunStep::kCall:
            return run.code - 200;
        case ContractRunStep::kCallOutNotMade:
            return TransactionCache::kRunCallOutNotMade;
        case ContractRunStep::kCallOutDiffers:
            return TransactionCache::kRunCallOutDiffers;
        case ContractRunStep::kNotDecided:
            return TransactionCache::kRunNotDecided;
    }
    return -2;
}
}  // namespace

// Returns 0 with a cached record after a finished run, 0 without a record for a transaction that
// is not a contract one, and the refusal code otherwise. A refusal caches nothing.
int TransactionCache::_RunContractTx(const CTransaction& tx, std::map<std::string, std::string>& preHashMap,
                                     ContractDataCache* cache, CreatedInBatch* created, uint64_t blockHeight)
{
    if (!IsContractTx(tx))
    {
        return 0;
    }
    const std::string& txHash = tx.hash();

    std::set<std::string> declaredSet;
    // No declaration reaches the run as a null pointer, an empty declaration as a pointer to an
    // empty vector, so the run can tell the two apart.
    const bool hasDeclared = GetDirtyContractMap(txHash, declaredSet);
    const std::vector<std::string> declared(declaredSet.begin(), declaredSet.end());
    // The steps and the ledger of every signer's check (the chain below the block),
    // so that what is built here is what they pass.
    LedgerAtHeight ledger(blockHeight > 0 ? blockHeight - 1 : 0);
    // For block 101 the ledger is that of height 100; block 0 stays at 0 instead of wrapping. The
    // ledger's own code is only logged and the caller gets kRunNoLedger.
    if (const int ret = ledger.Load(); ret != 0)
    {
        ERRORLOG("ledger below height {} not read for {}: {}, refused with {}", blockHeight, txHash, ret,
                 kRunNoLedger);
        return kRunNoLedger;
    }
    const ContractRunResult run =
        RunContractTx(tx, blockHeight, cache, created, preHashMap, hasDeclared ? &declared : nullptr, ledger);
    nlohmann::json record = run.record;
    // Must come before the general failure branch, because PackagerCode answers 0 for this step
    // and the refusal would read as a success.
    if (run.step == ContractRunStep::kOtherMachine)
    {
        // Nothing runs here, and every signer refuses a block holding such a
        // transaction whatever its record says: it goes alone, not with the block.
        ERRORLOG("contract transaction {} names another machine than the EVM: refused with {}", txHash,
                 kRunOtherMachine);
        return kRunOtherMachine;
    }
    if (run.step != ContractRunStep::kDone)
    {
        const int code = PackagerCode(run);
        if (run.step == ContractRunStep::kCallOutDiffers)
        {
            ERRORLOG("the call-out part of {} is not its run's: refused with {}, VerifyUtxo {}", txHash, code,
                     run.code);
        }
        else
        {
            ERRORLOG("contract transaction {} refused with {} (step code {})", txHash, code, run.code);
        }
        return code;
    }

    record["output"] = run.output;
    DEBUGLOG("888Output: {}", record.dump(4));
    AddContractInfoCache(txHash, record, tx.time());
    return 0;
}

// Passes when each touched address was declared; declared but untouched ones do not matter. With A
// and B declared, touching B passes, while touching B and C fails on C. A transaction without a
// recorded declaration fails even when it touched nothing.
bool TransactionCache::_VerifyDirtyContract(const std::string& txHash, const std::vector<std::string>& touched)
{
    std::set<std::string> declared;
    if (!GetDirtyContractMap(txHash, declared))
    {
        ERRORLOG("dirty contract not found hash: {}", txHash);
        return false;
    }
    std::set<std::string> extra;
    for (const std::string& address : touched)
    {
        if (declared.count(address) == 0)
        {
            extra.insert(address);
        }
    }
    if (extra.empty())
    {
        return true;
    }
    for (const std::string& address : touched) ERRORLOG("executed {}", address);
    for (const std::string& address : declared) ERRORLOG("found {}", address);
    for (const std::string& address : extra) ERRORLOG("result {}", address);
    ERRORLOG("dirty contract doesn't match execute result, tx hash: {}", txHash);
    return false;
}
