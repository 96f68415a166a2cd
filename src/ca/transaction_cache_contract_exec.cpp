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
#include "ca/evm/contract_info.h"
#include "ca/evm/contract_registry.h"
#include "ca/evm/created_in_batch.h"
#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_host.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/evm_utils.h"
#include "ca/transaction.h"
#include "ca/transaction_cache.h"
#include "ca/tx_constants.h"
#include "include/logging.h"
#include "mpt/contract_data_cache.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
uint64_t NowUs()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

double SecondsSince(uint64_t startUs)
{
    const uint64_t now = NowUs();
    return now >= startUs ? static_cast<double>(now - startUs) / 1000000.0 : 0.0;
}

}  // namespace

std::pair<int, std::string> TransactionCache::_ExecuteContracts(const std::map<std::string, CTransaction>& group,
                                                                uint64_t height)
{
    // Runs on pool workers: nothing may escape.
    std::string running;
    try
    {
        const uint64_t start = NowUs();
        if (height >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && !group.empty())
        {
            ERRORLOG("block number of height {} passes int64, txHash:{}", height, group.begin()->first);
            return {-1, group.begin()->first};
        }
        ContractDataCache cache;
        CreatedInBatch created;
        std::map<std::string, std::string> preHashMap;
        for (const auto& [hash, tx] : group)
        {
            running = hash;
            const uint64_t txStart = NowUs();
            if (!IsContractTx(tx))
            {
                ERRORLOG("not a contract transaction in a contract group, type {}, txHash:{}", tx.txtype(), hash);
                return {-1, hash};
            }
            if (_RunContractTx(tx, preHashMap, &cache, &created, height + 1) != 0)
            {
                return {-1, hash};
            }
            DEBUGLOG("FFF _ExecuteContracts HHHHHHHHHH txHash:{}, time:{}", hash.substr(0, 6), SecondsSince(txStart));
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
    return {-1, running.empty() && !group.empty() ? group.begin()->first : running};
}

int TransactionCache::_AddContractInfoCache(const CTransaction& tx, std::map<std::string, std::string>& preHashMap,
                                            ContractDataCache* cache, uint64_t blockHeight)
{
    return _RunContractTx(tx, preHashMap, cache, nullptr, blockHeight);
}

int TransactionCache::_RunContractTx(const CTransaction& tx, std::map<std::string, std::string>& preHashMap,
                                     ContractDataCache* cache, CreatedInBatch* created, uint64_t blockHeight)
{
    if (!IsContractTx(tx))
    {
        return 0;
    }
    const std::string& txHash = tx.hash();
    const uint32_t type = tx.txtype();

    std::string fromAddr;
    int ret = ca_algorithm::GetCallContractFromAddr(tx, IsMultiSign(tx) == 1, fromAddr);
    if (ret != 0)
    {
        ERRORLOG("GetCallContractFromAddr fail ret: {}", ret);
        return -1;
    }

    ContractRunInfo info;
    if (!ReadContractRunInfo(tx, info))
    {
        ERRORLOG("json parse fail");
        return -2;
    }

    nlohmann::json record;
    std::vector<std::string> touched;
    std::string output;
    if (info.vm == static_cast<int64_t>(global::ca::VmType::EVM))
    {
        if (info.sender != fromAddr)
        {
            ERRORLOG("fromAddr {}  is not equal to detAddr {} ", fromAddr, info.sender);
            return -3;
        }
        if (blockHeight > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        {
            ERRORLOG("block number {} passes int64, txHash:{}", blockHeight, txHash);
            return kRunBlockNumberTooLarge;
        }
        const int64_t blockNumber = static_cast<int64_t>(blockHeight);

        EvmHost host(cache, created);
        zvm::Message message{};
        if (type == global::ca::kTxTypeDeployContract)
        {
            if (!ZorEvm::VerifyContractAddress(fromAddr, info.contract))
            {
                ERRORLOG("verify contract address fail, ret: {}", 0);
                return -100;
            }
            DEBUGLOG("888Output: {}", info.input);
            host.code = evm_utils::StringTobytes(info.input);
            if (host.code.empty())
            {
                ERRORLOG("fail to convert contract code to hex format");
                return -21;
            }
            const int64_t timestamp = evm_environment::GetBlockTimestamp(tx);
            if (timestamp < 0)
            {
                return -5;
            }
            DEBUGLOG("777Output: {}", evm_utils::BytesToString(host.code));
            const int64_t prevRandao = evm_environment::GetBlockPrevRandao(tx);
            if (prevRandao < 0)
            {
                return -6;
            }
            ret = ZorEvm::DeployContract(fromAddr, host, message, info.contract, timestamp, prevRandao, blockNumber);
            if (ret != 0)
            {
                ERRORLOG("VM failed to deploy contract!, ret {}", ret);
                return ret - 100;
            }
            output = host.output;
            DEBUGLOG("111Output: {}", output);
        }
        else
        {
            std::vector<uint8_t> code;
            if (evm_utils::GetContractCode(info.contract, code) != 0)
            {
                ERRORLOG("fail to get contract code");
                return -2;
            }
            host.code = code;
            const int64_t timestamp = evm_environment::GetBlockTimestamp(tx);
            if (timestamp < 0)
            {
                return -5;
            }
            const int64_t prevRandao = evm_environment::GetBlockPrevRandao(tx);
            if (prevRandao < 0)
            {
                return -6;
            }
            ret = ZorEvm::CallContract(fromAddr, info.input, host, info.transfer, info.contract, message, timestamp,
                                       prevRandao, blockNumber);
            if (ret != 0)
            {
                ERRORLOG("VM failed to call contract!, ret {}", ret);
                return ret - 200;
            }
            output = host.output;
        }

        ret = ZorEvm::ContractInfoAdd(host, txHash, type, tx.version(), record, preHashMap, 0);
        if (ret != 0)
        {
            ERRORLOG("ContractInfoAdd fail ret: {}", ret);
            return -4;
        }
        ZorEvm::GetCalledContract(host, touched);
        if (host.contractDataCache == nullptr)
        {
            ERRORLOG("no batch cache for the run of {}", txHash);
            return -7;
        }
        if (record.contains("storage") && record["storage"].is_object())
        {
            host.contractDataCache->set(record["storage"]);
        }
    }

    if (!_VerifyDirtyContract(txHash, touched))
    {
        ERRORLOG("_VerifyDirtyContract fail");
        return -7;
    }
    record["output"] = output;
    DEBUGLOG("999Output: {}", output);
    DEBUGLOG("888Output: {}", record.dump(4));
    AddContractInfoCache(txHash, record, tx.time());
    return 0;
}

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
