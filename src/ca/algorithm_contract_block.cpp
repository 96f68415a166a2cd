/*
 * Checks a block's contract deploys and calls by running them again on the ledger one height below
 * and comparing the results with what the block's data records. VerifyContractBlock parses and
 * bounds that data, splits the transactions into groups by their declared contracts, hands each
 * group to a worker pool and folds the group codes into one block code. Within a group the
 * transactions run one after another on a shared GroupState, so later runs see what earlier ones
 * left; groups share only read-only data. A run that outlasts its wait is neither passed nor
 * failed: the group is tried again from the start, and if it stays undecided the block answers
 * "not decided".
 */
#include "ca/algorithm_contract_block.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <utility>

#include "ca/algorithm_ledger.h"
#include "ca/algorithm_block.h"
#include "ca/contract.h"
#include "ca/contract_grouping.h"
#include "ca/contract_intake.h"
#include "ca/contract_prehash.h"
#include "ca/contract_run_info.h"
#include "ca/contract_tx_run.h"
#include "ca/block_save.h"
#include "ca/evm/contract_info.h"
#include "ca/evm/contract_record.h"
#include "ca/evm/contract_registry.h"
#include "ca/evm/created_in_batch.h"
#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_host.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/evm_utils.h"
#include "ca/ledger_at_height.h"
#include "ca/tx_constants.h"
#include "ca/contract_pipeline.h"
#include "common/thread_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "mpt/contract_data_cache.h"
#include "utils/json_depth.h"
#include "utils/magic_singleton.h"

namespace
{
using Json = nlohmann::json;
using Dependencies = std::map<std::string, std::vector<std::string>>;


// A read of the block data or a TxInfo that found a missing key or a wrong type.
constexpr int kParseFail = -20;

// What every transaction of one group shares: the cache its runs read and write, the
// contracts they created and the contracts' latest transactions in the group.
struct GroupState
{
    // The runs of one group work on this cache and nothing here writes it to the database, so a
    // failed or repeated check is dropped together with the GroupState.
    ContractDataCache cache;
    CreatedInBatch created;
    std::map<std::string, std::string> preHashMap;
};

// Only logs. The transaction order is printed because the runs of a group build on one another, so
// a mismatch can stem from an earlier transaction.
void LogStorageMismatch(const std::string& txHash, const CBlock& block, const Json& blockData, const Json& computed)
{
    ERRORLOG("VerifyContractStorage fail TX HASH {}\nblock: {} \n expect: {}", txHash, blockData.dump(4),
             computed.dump(4));
    ERRORLOG("tx order:");
    for (const auto& tx : block.txs())
    {
        ERRORLOG("{}", tx.hash());
    }
    ERRORLOG("this may caused by data inconsistent");
}

// The group check's answer for a failed step of a run (the codes of
// verifyContractDependenciesTx); kOtherMachine is the caller's.
int GroupCode(const ContractRunResult& run, bool deploy)
{
    // The switch has no default; a step value outside the cases falls through to kParseFail at the
    // end, so an unknown step refuses the transaction.
    switch (run.step)
    {
        case ContractRunStep::kDone:
        // VerifyContractTx handles kOtherMachine before it asks for a code, so this 0 does not let
        // such a transaction pass.
        case ContractRunStep::kOtherMachine:
            return 0;
        case ContractRunStep::kTxInfo:
        case ContractRunStep::kPayment:
            return kParseFail;
        case ContractRunStep::kSender:
            return -2;
        case ContractRunStep::kSenderDiffers:
            return -3;
        case ContractRunStep::kBlockNumber:
            return ca_algorithm::kContractTxBlockNumberTooLarge;
        case ContractRunStep::kDeployNotNext:
            return ca_algorithm::kContractTxDeployNotNext;
        case ContractRunStep::kNoInitCode:
            return -6;
        case ContractRunStep::kTimestamp:
            // One step, two codes: a timestamp failure is -7 for a deploy and -10 for a call.
            // kPrevRandao below is split in the same way.
            return deploy ? -7 : -10;
        case ContractRunStep::kPrevRandao:
            return deploy ? -8 : -11;
        case ContractRunStep::kAddressTaken:
            return ca_algorithm::kContractTxAddressTaken;
        case ContractRunStep::kDeploy:
            // The run's own code is shifted so that it stays readable and apart from the step
            // codes: -3 becomes -103 for a deploy and, below, -203 for a call.
            return run.code - 100;
        case ContractRunStep::kNoContractCode:
            return -9;
        case ContractRunStep::kCall:
            return run.code - 200;
        case ContractRunStep::kRecord:
            return -12;
        case ContractRunStep::kNoCache:
            return -17;
        case ContractRunStep::kNoDeclared:
            return -13;
        case ContractRunStep::kUndeclared:
            return -14;
        case ContractRunStep::kCallOutNotMade:
            return -15;
        case ContractRunStep::kCallOutDiffers:
            return -16;
        case ContractRunStep::kNotDecided:
            return ca_algorithm::kContractTxNotDecided;
    }
    return kParseFail;
}

// One deploy or call of the group, run on the group's state and compared with what
// the block records of it. Raises on a member of the wrong shape (the caller turns
// that into kParseFail).
int VerifyContractTx(const CTransaction& tx, const Dependencies& dependencies, const CBlock& block,
                     const Json& blockData, GroupState& group, const LedgerAtHeight& ledger)
{
    const std::string& txHash = tx.hash();
    const bool deploy = tx.txtype() == global::ca::kTxTypeDeployContract;

    // contains() is asked first so that a transaction without a record gets -1 instead of the
    // exception that at() would raise.
    if (!blockData.is_object() || !blockData.contains(txHash))
    {
        ERRORLOG("can't find {} storage in block {}", txHash, block.hash());
        return -1;
    }
    const Json& member = blockData.at(txHash);
    // Raises when "output" is missing or not a string, and CheckGroupOnce turns that into
    // kParseFail. It is read before the run, so a malformed record costs no execution.
    const std::string recordedOutput = member.at("output").get<std::string>();

    const auto found = dependencies.find(txHash);
    // Null means that the transaction has no list at all, which differs from a declared list that
    // is empty. ReadBlockData makes an entry for each transaction, even for an empty list.
    const std::vector<std::string>* declared = found != dependencies.end() ? &found->second : nullptr;
    const ContractRunResult run =
        RunContractTx(tx, block.height(), &group.cache, &group.created, group.preHashMap, declared, ledger);
    // Both answers below refuse the transaction; whether the block recorded an output only selects
    // the code.
    if (run.step == ContractRunStep::kOtherMachine)
    {
        // Nothing runs, so there is no record to compare the block's with.
        return recordedOutput.empty() ? kParseFail : -18;
    }
    if (run.step != ContractRunStep::kDone)
    {
        const int code = GroupCode(run, deploy);
        ERRORLOG("contract transaction {} refused, code {} (step code {})", txHash, code, run.code);
        return code;
    }

    // The output is not among the keys VerifyContractStorage compares, so it has to be compared
    // here.
    if (recordedOutput != run.output)
    {
        ERRORLOG("output doesn't match\ntx: {} \n expect: {}", recordedOutput, run.output);
        return -18;
    }
    if (ca_algorithm::VerifyContractStorage(member, run.record) != 0)
    {
        LogStorageMismatch(txHash, block, blockData, run.record);
        return -19;
    }
    return 0;
}

// One run of the group's transactions on a fresh group state: 0 or the first failure.
int CheckGroupOnce(const std::map<std::string, CTransaction>& txs, const Dependencies& dependencies,
                   const CBlock& block, const Json& blockData, const LedgerAtHeight& ledger)
{
    // Built anew for each try: a repeated run must not find storage, created contracts or latest
    // transactions left by the try before.
    GroupState group;
    for (const auto& [hash, tx] : txs)
    {
        // Groups are built from all transactions of the block, so plain transfers can be among
        // them; they have nothing to run.
        if (!IsContractTx(tx))
        {
            continue;
        }
        int ret = 0;
        // The record comes from the block, so a member of the wrong type must end as a code for
        // this transaction and not as an exception out of the task.
        try
        {
            ret = VerifyContractTx(tx, dependencies, block, blockData, group, ledger);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("parse tx data fail: {}, tx hash: {}", e.what(), hash);
            ret = kParseFail;
        }
        catch (...)
        {
            ERRORLOG("parse tx data fail, tx hash: {}", hash);
            ret = kParseFail;
        }
        if (ret != 0)
        {
            // Later transactions of the group would run on the state of a failed one, so the first
            // failure ends the group.
            return ret;
        }
    }
    return 0;
}

// The block's "dependentCTx" of `member` into `out`: 0, -2, or the codes of the
// list's shape and bounds.
int ReadDependencies(const Json& member, std::vector<std::string>& out)
{
    // The -2 for a missing list is the code ReadBlockData also uses for a missing record, so both
    // end in the same log line and answer.
    if (!member.is_object() || !member.contains("dependentCTx"))
    {
        return -2;
    }
    const Json& list = member["dependentCTx"];
    if (!list.is_array())
    {
        return ca_algorithm::kContractBlockBadDependencies;
    }
    // The bound comes before reserve(), so that the size of the list in the block's data cannot
    // dictate the allocation.
    if (list.size() > kMaxContractStorageEntries)
    {
        return ca_algorithm::kContractBlockTooManyDependencies;
    }
    out.reserve(list.size());
    for (const Json& entry : list)
    {
        if (!entry.is_string())
        {
            return ca_algorithm::kContractBlockBadDependencies;
        }
        const std::string& address = entry.get_ref<const std::string&>();
        // An address that is too long shares the code of a list that is too long: both are
        // breaches of a size bound, not of the list's shape.
        if (address.size() > kMaxContractAddressLength)
        {
            return ca_algorithm::kContractBlockTooManyDependencies;
        }
        out.push_back(address);
    }
    return 0;
}

// What every group task of one block check reads; kept alive by the tasks, so that
// a check that ends early leaves nothing dangling behind its running tasks.
struct BlockCheck
{
    // A copy, not a reference: group tasks may still run after the caller's block is gone.
    CBlock block;
    Json blockData;
    Dependencies dependencies;
    std::shared_ptr<const LedgerAtHeight> ledger;
};

// No output is spent twice within the block (ca_algorithm::SpendsAnOutputTwice). 0,
// or kContractBlockSpentTwice (logged).
int CheckSpentOnce(const CBlock& block)
{
    return ca_algorithm::SpendsAnOutputTwice(block) ? ca_algorithm::kContractBlockSpentTwice : 0;
}

// Reads the block's data into `check` and its transactions with their declared
// lists into `dispatch`: 0 or the block-level code. Never raises.
int ReadBlockData(const CBlock& block, BlockCheck& check, packDispatch& dispatch)
{
    try
    {
        // The depth bound first: the JSON library copies and writes documents
        // recursively, and this one comes from a peer.
        if (JsonDepthWithin(block.data(), ZorEvm::kContractDataDepth))
        {
            // With exceptions switched off the parser answers malformed text with a discarded
            // value.
            check.blockData = Json::parse(block.data(), nullptr, false);
        }
        else
        {
            // Text nested too deeply is marked like text that does not parse, so the single test
            // below refuses both with -1.
            check.blockData = Json::value_t::discarded;
        }
        if (check.blockData.is_discarded())
        {
            ERRORLOG("fail to parse block data");
            return -1;
        }
        for (const auto& tx : block.txs())
        {
            const std::string& txHash = tx.hash();
            std::vector<std::string> declared;
            // Starts as "missing", so a transaction without a record takes the same way out as a
            // record without "dependentCTx".
            int ret = -2;
            if (check.blockData.is_object() && check.blockData.contains(txHash))
            {
                ret = ReadDependencies(check.blockData[txHash], declared);
            }
            if (ret == -2)
            {
                ERRORLOG("blockData.find(txHash) error notFoundTx:{}", txHash);
                return -2;
            }
            if (ret != 0)
            {
                ERRORLOG("dependentCTx of {} is not a bounded list of contract addresses, code {}", txHash, ret);
                return ret;
            }
            // The record's form is checked before any contract runs, so the comparison after the
            // run starts from records that passed it.
            const int form = ZorEvm::CheckContractInfoRecord(check.blockData[txHash], ZorEvm::RecordPlace::kBlock);
            if (form != 0)
            {
                ERRORLOG("contract-info record of {} refused: {}", txHash, form);
                return ca_algorithm::kContractBlockBadRecord;
            }
            // Must come before the next line, whose move empties `declared`.
            dispatch.Add(txHash, declared, tx);
            check.dependencies[txHash] = std::move(declared);
        }
        // Every record is one of a transaction of the block: the block's later readers
        // (the pre-hash seeks among them) take each member for one.
        if (check.blockData.size() != check.dependencies.size())
        {
            ERRORLOG("block data of {} holds {} records for {} transactions", block.hash(), check.blockData.size(),
                     check.dependencies.size());
            return ca_algorithm::kContractBlockBadRecord;
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        ERRORLOG("fail to parse block data: {}", e.what());
        return -1;
    }
}
}  // namespace

namespace
{
// The workers of the block checks' groups: as many as the packager's, so that a
// check runs its groups in parallel as the packager ran them, and apart from the
// task pools whose threads wait for the check.
ThreadPool& ContractCheckWorkers()
{
    // Created on the first call, which C++ makes once even with several threads arriving together,
    // and shared by all block checks from then on.
    static ThreadPool workers("contractCheck", kContractExecThreads);
    return workers;
}
}  // namespace

namespace ca_algorithm
{
int LoadLedgerBelow(const CBlock& block, std::shared_ptr<const LedgerAtHeight>& ledger)
{
    // A block at height 100 is judged on the ledger of height 99. Height 0 stays at 0, since
    // subtracting there would turn into a huge unsigned number.
    const uint64_t height = block.height() > 0 ? block.height() - 1 : 0;
    auto loaded = std::make_shared<LedgerAtHeight>(height);
    if (const int ret = loaded->Load(); ret != 0)
    {
        ERRORLOG("ledger below block {} at height {} not read: {}", block.hash(), height, ret);
        // On failure the caller's pointer is cleared, so it cannot go on with a ledger from an
        // earlier call.
        ledger.reset();
        return kContractBlockNoLedger;
    }
    ledger = std::move(loaded);
    return 0;
}

int64_t ContractGasOf(size_t contractTxs)
{
    // An upper bound and not a measurement: each contract transaction counts with the full gas
    // limit of one run, whatever it really uses. The cast comes first, so the product is formed in
    // signed 64 bits.
    return static_cast<int64_t>(contractTxs) * ZorEvm::kMaxRunGas;
}

// The steps go from cheap to costly: stored or contract-free blocks return 0, then come the count
// of runs, the block data and the double-spend rule, and only then the ledger load and the runs.
// Tasks get their data from `check`, not from the parameters, because they can outlive this call.
int VerifyContractBlock(const CBlock& block, global::ca::SaveType saveType,
                        std::shared_ptr<const LedgerAtHeight> below)
{
    {
        // The inner scope ends the reader's life before the contract runs, which may take long.
        DBReader reader;
        std::string stored;
        if (reader.GetBlockByBlockHash(block.hash(), stored) == DBStatus::DB_SUCCESS)
        {
            return 0;
        }
    }
    if (!IsContractBlock(block))
    {
        return 0;
    }
    size_t contractTxs = 0;
    for (const auto& tx : block.txs())
    {
        contractTxs += IsContractTx(tx) ? 1 : 0;
    }
    // Judged on the bare count, before the block data is parsed, so an overfull block costs
    // neither parsing nor runs.
    if (contractTxs > static_cast<size_t>(kMaxBlockContractRuns))
    {
        ERRORLOG("block {} holds {} contract transactions: gas {} passes the bound {}", block.hash(), contractTxs,
                 ContractGasOf(contractTxs), kMaxBlockContractGas);
        return kContractBlockGasTooHigh;
    }

    auto check = std::make_shared<BlockCheck>();
    packDispatch dispatch;
    if (const int ret = ReadBlockData(block, *check, dispatch); ret != 0)
    {
        return ret;
    }
    if (const int ret = CheckSpentOnce(block); ret != 0)
    {
        return ret;
    }
    // A ledger handed in by the caller is shared, not loaded again; VerifyBlock passes the one its
    // transaction jobs read, so both judge on the same state.
    if (below != nullptr)
    {
        check->ledger = std::move(below);
    }
    else if (const int ret = LoadLedgerBelow(block, check->ledger); ret != 0)
    {
        return ret;
    }
    // Copied only now, so that a block refused by the checks above is not copied at all.
    check->block = block;

    std::map<uint32_t, std::map<std::string, CTransaction>> groups;
    std::map<std::string, CTransaction> independent;
    // Splits the transactions by the lists added in ReadBlockData: `groups` holds those that must
    // run together, `independent` those that can run alone.
    dispatch.GetDependentData(groups, independent);
    std::vector<std::map<std::string, CTransaction>> runs;
    runs.reserve(groups.size() + independent.size());
    for (auto& [number, group] : groups)
    {
        runs.push_back(std::move(group));
    }
    // A transaction that depends on no other becomes a group of one. Two groups and three
    // independent transactions make five runs, which may go on at the same time.
    for (auto& [hash, tx] : independent)
    {
        runs.push_back({{hash, std::move(tx)}});
    }

    ThreadPool& workers = ContractCheckWorkers();
    // Waiting on the workers from one of their own threads could leave every worker
    // waiting: such a caller runs the groups itself.
    const bool inline_ = workers.IsWorkerThread();
    std::vector<std::future<int>> futures;
    futures.reserve(runs.size());
    for (auto& run : runs)
    {
        try
        {
            // The task owns its group and a share of `check`, so it stays valid wherever and
            // whenever it runs.
            auto task = std::make_shared<std::packaged_task<int()>>(
                [check, group = std::move(run), saveType]() {
                    return verifyContractDependenciesTx(group, check->dependencies, check->block, check->blockData,
                                                        saveType, check->ledger.get());
                });
            futures.push_back(task->get_future());
            if (inline_)
            {
                (*task)();
            }
            else
            {
                workers.Schedule([task] { (*task)(); });
            }
        }
        catch (const std::exception& e)
        {
            ERRORLOG("contract group task not made: {}, blockHash:{}", e.what(), block.hash());
            // Tasks scheduled before this point are not awaited; they finish on their own share of
            // `check` and their results are dropped.
            return kContractBlockTaskNotMade;
        }
    }

    bool failed = false;
    bool undecided = false;
    // Every result is collected before the verdict, because an undecided group must not hide a
    // failure in a later one.
    for (auto& future : futures)
    {
        int result = 0;
        try
        {
            result = future.get();
        }
        catch (const std::exception& e)
        {
            ERRORLOG("contract group task failed: {}", e.what());
            result = kParseFail;
        }
        if (result == kContractTxNotDecided)
        {
            ERRORLOG("contract group of block {} not decided", block.hash());
            undecided = true;
        }
        else if (result != 0)
        {
            ERRORLOG("\033[31mcontract Tx verify fail!!! ret:{}\033[0m", result);
            failed = true;
        }
    }
    // A failure outweighs an undecided group: results of 0, kContractTxNotDecided and -19 give
    // kContractBlockGroupFailed, since checking again could not make the block pass.
    if (failed)
    {
        return kContractBlockGroupFailed;
    }
    return undecided ? kContractBlockNotDecided : 0;
}

int verifyContractDependenciesTx(const std::map<std::string, CTransaction>& txs,
                                 const std::map<std::string, std::vector<std::string>>& dependencies,
                                 const CBlock& block, const nlohmann::json& blockData, global::ca::SaveType saveType,
                                 const LedgerAtHeight* ledger)
{
    (void)saveType;  // the checks are the same on every road
    // Owns the ledger when the caller gave none; it has to live to the end of the function because
    // `ledger` then points into it.
    std::shared_ptr<const LedgerAtHeight> own;
    if (ledger == nullptr)
    {
        if (const int ret = LoadLedgerBelow(block, own); ret != 0)
        {
            return ret;
        }
        ledger = own.get();
    }
    int ret = 0;
    // Only "not decided" is tried again, since it depends on how long the runs took on this node.
    // Success and every other failure are final and returned at once.
    for (int tries = 0; tries < kContractGroupTries; ++tries)
    {
        ret = CheckGroupOnce(txs, dependencies, block, blockData, *ledger);
        if (ret != kContractTxNotDecided)
        {
            return ret;
        }
        WARNLOG("contract group of block {} outlasted the run wait, try {} of {}", block.hash(), tries + 1,
                kContractGroupTries);
    }
    // Reached when the tries are used up; the undecided code goes to the caller, which keeps it
    // apart from a failure.
    return ret;
}

// Asks whether the executed contracts are a subset of the declared ones. Declared {A, B} with
// executed {A} passes, as a contract may be declared and not touched; executed {A, C} fails
// because of C. Order and duplicates play no part.
bool VerifyDirtyContract(const std::vector<std::string>& declared, const std::vector<std::string>& executed)
{
    const std::set<std::string> found(declared.begin(), declared.end());
    std::set<std::string> result;
    for (const std::string& address : executed)
    {
        if (found.count(address) == 0)
        {
            result.insert(address);
        }
    }
    if (result.empty())
    {
        return true;
    }
    for (const std::string& address : executed) ERRORLOG("executed {}", address);
    for (const std::string& address : declared) ERRORLOG("found {}", address);
    for (const std::string& address : result) ERRORLOG("result {}", address);
    return false;
}

// Compares five members of the two records and answers with the code of the first that differs, in
// table order: when both "storage" and "log" differ the answer is -2. Other members of the record
// are not looked at here.
int VerifyContractStorage(const nlohmann::json& recorded, const nlohmann::json& computed)
{
    // Needed before the lookups: find() on a value that is not an object finds nothing, so two
    // such values would count as equal in all members.
    if (!recorded.is_object() || !computed.is_object())
    {
        ERRORLOG("contract-info record is not an object\ntx: {} \n expect: {}", recorded.dump(4), computed.dump(4));
        return kContractStorageNotRecord;
    }
    struct Key
    {
        const char* name;
        int code;
        const char* text;
    };
    static constexpr Key kKeys[] = {
        {"preHash", -1, "prevHash doesn't match"},
        {"storage", -2, "storage doesn't match"},
        {"log", -3, "log doesn't match"},
        {"destruction", -4, "selfdestructed doesn't match"},
        {"creation", -5, "creation doesn't match"},
    };
    // Stands for a missing member, so that a member absent on one side equals an explicit null on
    // the other. It is static because valueOf returns a reference to it.
    static const Json kAbsent = nullptr;
    const auto valueOf = [](const Json& record, const char* key) -> const Json& {
        const auto found = record.find(key);
        return found != record.end() ? *found : kAbsent;
    };
    for (const Key& key : kKeys)
    {
        const Json& want = valueOf(recorded, key.name);
        const Json& got = valueOf(computed, key.name);
        // Compares JSON values and not their text, so the order of keys within an object makes no
        // difference, while the order within an array does.
        if (want != got)
        {
            ERRORLOG("{}\ntx: {} \n expect: {}", key.text, want.dump(4), got.dump(4));
            return key.code;
        }
    }
    return 0;
}
}  // namespace ca_algorithm
