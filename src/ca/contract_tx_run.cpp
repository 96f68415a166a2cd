/*
 * Runs one contract deploy or call in the EVM on a given ledger and checks that what the
 * transaction declares agrees with what the run did. RunContractTx reads the parameters, settles
 * the sender, runs the code, writes the record, compares the touched contracts and finally
 * rebuilds the outputs to hold them against the transaction's own. The first step that fails ends
 * the run, and its name and code go into the result. The data cache carries storage from one run
 * to the next, so the order of runs within a batch matters.
 */
#include "ca/contract_tx_run.h"

#include <limits>

#include "ca/algorithm_contract_block.h"
#include "ca/algorithm_ledger.h"
#include "ca/contract.h"
#include "ca/contract_state_at.h"
#include "ca/ledger_at_height.h"
#include "ca/evm/contract_info.h"
#include "ca/evm/contract_registry.h"
#include "ca/evm/created_in_batch.h"
#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_host.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/evm_utils.h"
#include "ca/tx_constants.h"
#include "include/logging.h"
#include "mpt/contract_data_cache.h"

namespace
{
// Hands back the object it was given, so that a failing step can be a single return statement.
// Fields filled by earlier steps stay in the result.
ContractRunResult& Fail(ContractRunResult& result, ContractRunStep step, int code = 0)
{
    result.step = step;
    result.code = code;
    return result;
}
}  // namespace

ContractRunResult RunContractTx(const CTransaction& tx, uint64_t blockNumber, ContractDataCache* cache,
                                CreatedInBatch* created, std::map<std::string, std::string>& preHashMap,
                                const std::vector<std::string>* declared, const LedgerAtHeight& ledger)
{
    ContractRunResult result;
    const std::string& txHash = tx.hash();
    const uint32_t type = tx.txtype();
    const bool deploy = type == global::ca::kTxTypeDeployContract;

    if (!ReadContractRunInfo(tx, result.info))
    {
        ERRORLOG("parse tx data fail, tx hash: {}", txHash);
        return Fail(result, ContractRunStep::kTxInfo);
    }
    const ContractRunInfo& info = result.info;
    std::string& fromAddr = result.fromAddr;
    // The sender is worked out from the transaction itself and compared below with the one its
    // data names.
    int ret = ca_algorithm::GetCallContractFromAddr(tx, false, fromAddr);
    if (ret != 0)
    {
        ERRORLOG("GetCallContractFromAddr fail ret : {}", ret);
        return Fail(result, ContractRunStep::kSender, ret);
    }
    // Must come before transfer and contract are used: for a call on another machine
    // ReadContractRunInfo succeeds without filling them.
    if (info.vm != static_cast<int64_t>(global::ca::VmType::EVM))
    {
        ERRORLOG("transaction {} names virtual machine {}, which is not run here", txHash, info.vm);
        return Fail(result, ContractRunStep::kOtherMachine);
    }
    // A deploy has no payment to read, so it keeps this fixed address and a donation of 0 through
    // to RebuildCallOut.
    std::string deployer = global::ca::kVirtualDeployContractAddr;
    uint64_t donation = 0;
    if (!deploy && !ReadContractCallPayment(tx, deployer, donation))
    {
        ERRORLOG("parse tx data fail: no call payment, tx hash: {}", txHash);
        return Fail(result, ContractRunStep::kPayment);
    }
    // A sender missing from the data reads as an empty text, so it fails here against a non-empty
    // fromAddr.
    if (fromAddr != info.sender)
    {
        ERRORLOG("fromAddr {} is not equal to sender {}, tx hash: {}", fromAddr, info.sender, txHash);
        return Fail(result, ContractRunStep::kSenderDiffers);
    }
    // The EVM calls take a signed number. 9223372036854775807 still fits, while one more would
    // turn negative in the cast below.
    if (blockNumber > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    {
        ERRORLOG("block number {} passes int64, txHash:{}", blockNumber, txHash);
        return Fail(result, ContractRunStep::kBlockNumber);
    }
    const int64_t number = static_cast<int64_t>(blockNumber);

    EvmHost host(cache, created);
    // The host keeps only a pointer to the caller's ledger; being local to this call, it does not
    // outlive it.
    host.ledger = &ledger;
    zvm::Message message{};
    if (deploy)
    {
        // An address other than the deployer's next one, or one that holds code
        // already, never reaches the EVM.
        if (!ZorEvm::VerifyContractAddress(fromAddr, info.contract, ledger.DeployedCount(fromAddr)))
        {
            ERRORLOG("deploy address {} is not the next of {}, tx hash: {}", info.contract, fromAddr, txHash);
            return Fail(result, ContractRunStep::kDeployNotNext);
        }
        host.code = evm_utils::StringTobytes(info.input);
        // An input that yields no bytes is refused here, before the timestamp is read or the EVM
        // started.
        if (host.code.empty())
        {
            ERRORLOG("fail to convert contract code to hex format");
            return Fail(result, ContractRunStep::kNoInitCode);
        }
        const int64_t timestamp = evm_environment::GetBlockTimestamp(tx);
        // A negative value is how this helper and the one for prevRandao report failure, so
        // neither may be passed on to the EVM.
        if (timestamp < 0)
        {
            return Fail(result, ContractRunStep::kTimestamp);
        }
        const int64_t prevRandao = evm_environment::GetBlockPrevRandao(tx);
        if (prevRandao < 0)
        {
            return Fail(result, ContractRunStep::kPrevRandao);
        }
        if (host.HoldsCode(evm_utils::StringToEvmAddr(info.contract)))
        {
            ERRORLOG("deploy address {} already holds code, tx hash: {}", info.contract, txHash);
            return Fail(result, ContractRunStep::kAddressTaken);
        }
        ret = ZorEvm::DeployContract(fromAddr, host, message, info.contract, timestamp, prevRandao, number);
        if (ret != 0)
        {
            ERRORLOG("VM failed to deploy contract!, ret {}", ret);
            // A run that was cut off by time has not shown the transaction to be wrong, so it gets
            // a step of its own instead of kDeploy. The call branch makes the same distinction.
            return Fail(result, ret == ZorEvm::kRunTimedOut ? ContractRunStep::kNotDecided : ContractRunStep::kDeploy,
                        ret);
        }
    }
    else
    {
        std::vector<uint8_t> code;
        // The code is the one held at the ledger's height: a contract registered above it is
        // refused here, while one destroyed above it still runs with the code it had.
        if (ContractCodeAt(info.contract, &ledger, code) != 0)
        {
            ERRORLOG("fail to get contract code");
            return Fail(result, ContractRunStep::kNoContractCode);
        }
        host.code = code;
        const int64_t timestamp = evm_environment::GetBlockTimestamp(tx);
        if (timestamp < 0)
        {
            return Fail(result, ContractRunStep::kTimestamp);
        }
        const int64_t prevRandao = evm_environment::GetBlockPrevRandao(tx);
        if (prevRandao < 0)
        {
            return Fail(result, ContractRunStep::kPrevRandao);
        }
        uint64_t transfer = info.transfer;
        ret = ZorEvm::CallContract(fromAddr, info.input, host, transfer, info.contract, message, timestamp,
                                   prevRandao, number);
        if (ret != 0)
        {
            ERRORLOG("VM failed to call contract!, ret {}", ret);
            return Fail(result, ret == ZorEvm::kRunTimedOut ? ContractRunStep::kNotDecided : ContractRunStep::kCall,
                        ret);
        }
    }
    // The host counts gas in a signed number. Cast as it is, -5 would become 18446744073709551611
    // and be charged as such, so a value below zero counts as 0.
    const uint64_t gasUsed = host.gasUsed > 0 ? static_cast<uint64_t>(host.gasUsed) : 0;
    result.output = host.output;

    // Fills result.record, from which the storage for the next runs is taken below, so it has to
    // come first.
    ret = ZorEvm::ContractInfoAdd(host, txHash, type, tx.version(), result.record, preHashMap, 0);
    if (ret != 0)
    {
        ERRORLOG("ContractInfoAdd fail! ret {}", ret);
        return Fail(result, ContractRunStep::kRecord, ret);
    }
    // Without a cache this run's storage could not reach the later runs of the batch, so the
    // transaction is refused before the pointer is used.
    if (host.contractDataCache == nullptr)
    {
        ERRORLOG("no batch cache for the run of {}", txHash);
        return Fail(result, ContractRunStep::kNoCache);
    }
    // The later runs of the batch start from this one's storage.
    if (result.record.contains("storage") && result.record["storage"].is_object())
    {
        host.contractDataCache->set(result.record["storage"]);
    }

    if (declared == nullptr)
    {
        ERRORLOG("no declared contracts of {}", txHash);
        return Fail(result, ContractRunStep::kNoDeclared);
    }
    // The list is gathered from the host after the run, so the declaration is measured against the
    // contracts that were really called.
    std::vector<std::string> executed;
    ZorEvm::GetCalledContract(host, executed);
    if (!ca_algorithm::VerifyDirtyContract(*declared, executed))
    {
        ERRORLOG("dirty contract doesn't match execute result, tx hash: {}", txHash);
        return Fail(result, ContractRunStep::kUndeclared);
    }

    // The outputs the run makes, paid from the inputs the transaction names: its
    // builder chose them, every judge weighs that choice in the same ledger.
    CTransaction callOut;
    // The rebuilt transaction starts with the data and info of the one being judged;
    // RebuildCallOut then works on it with the run's transfers, gas and donation.
    callOut.set_type(global::ca::kTxSign);
    callOut.set_data(tx.data());
    callOut.set_info(tx.info());
    ret = ZorEvm::RebuildCallOut(fromAddr, deployer, type, host.transfers, gasUsed, donation, tx, ledger, callOut);
    // Only a negative answer is a failure here and for VerifyUtxo below, unlike the deploy, call
    // and record steps, where anything but 0 is.
    if (ret < 0)
    {
        ERRORLOG("RebuildCallOut fail !!! ret:{}, tx hash: {}", ret, txHash);
        return Fail(result, ContractRunStep::kCallOutNotMade, ret);
    }
    // Needs the finished callOut, because it holds the transaction's own outputs against those
    // rebuilt from the run. A mismatch gets its own step, apart from a rebuild that failed.
    ret = ZorEvm::VerifyUtxo(fromAddr, tx, callOut, ledger);
    if (ret < 0)
    {
        ERRORLOG("VerifyUtxo fail !!! ret:{}, tx hash: {}", ret, txHash);
        return Fail(result, ContractRunStep::kCallOutDiffers, ret);
    }
    return result;
}
