/*
 * The transaction checks share one pattern: a TxMap finds the transaction a record names, a called
 * function judges the record, and its code is turned into one of this code's own. verifyVrfInfo
 * looks through a map of transactions to be signed for, while verifyTxVrfInfo and
 * UnstoredIssuingReferences use the agent-issued ones. UnstoredIssuingReferences tells beforehand
 * which reference blocks the store lacks. RunVrfChecks runs prepared checks side by side on the
 * work pool and gathers their results.
 */
#include "ca/block_vrf_check.h"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <set>
#include <vector>

#include "ca/block_packager.h"
#include "ca/block_send_list.h"
#include "ca/contract_distribution_manager.h"
#include "ca/contract_prehash.h"
#include "ca/stored_block_read.h"
#include "ca/transaction.h"
#include "ca/tx_signer_check.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "include/logging.h"
#include "net/node.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
}  // namespace

TxMap BlockTxMap(const CBlock& block)
{
    TxMap out;
    for (const auto& tx : block.txs())
    {
        // The loop variable must stay a reference: the address kept here points to the block's own
        // element, and that of a copy would dangle after the step.
        out[tx.hash()] = &tx;
    }
    return out;
}

TxMap AgentIssuedTxMap(const CBlock& block)
{
    TxMap out;
    for (const auto& tx : block.txs())
    {
        // A contract transaction's issuer is its distribution manager, proven by the
        // record its packager always carries, also when the manager is its own sender.
        bool ownerIssued = false;
        if (!IsContractTx(tx))
        {
            // One signature whose public key gives the issuer's address is enough to make the
            // transaction owner-issued.
            for (const auto& sign : tx.utxo().multisign())
            {
                if (GenerateAddr(sign.pub()) == tx.identity())
                {
                    ownerIssued = true;
                    break;
                }
            }
        }
        if (!ownerIssued)
        {
            out[tx.hash()] = &tx;
        }
    }
    return out;
}

int verifyVrfInfo(const google::protobuf::RepeatedPtrField<Vrf>& records, const TxMap& txs)
{
    // Holds the hashes whose record passed every step, for the completeness test after the loop.
    std::set<std::string> proven;
    // One view for the block: records of one height share its qualified set.
    const SignerChoiceView view = SignerChoiceView::Default();
    for (const auto& record : records)
    {
        auto found = txs.find(record.vrfdata().hash());
        if (found == txs.end())
        {
            return -1;
        }
        const CTransaction& tx = *found->second;
        std::vector<Node> candidates;
        for (const auto& addr : record.vrfdata().vrflist())
        {
            candidates.emplace_back(addr);
        }
        // CheckTxSignerVrf fills randNum from the proof and VerifyTxFlowSignNode draws with it, so
        // the proof has to be accepted before the signers are compared.
        double randNum = 0;
        const int proof = CheckTxSignerVrf(tx, record, randNum);
        // The two codes with their own answer are tested first; any other non-zero code, such as
        // -1, falls through to the general test and gives -5.
        if (proof == -3)
        {
            ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
            return -2;
        }
        if (proof == -4)
        {
            ERRORLOG("\033[31mVerify VRF Info fail\033[0m");
            return -3;
        }
        if (proof != 0)
        {
            ERRORLOG("signer-choice record of tx {} is not its issuing node's own, ret:{}", tx.hash(), proof);
            return -5;
        }
        std::string targetAddr = record.vrfdata().targetaddr();
        const int ret = VerifyTxFlowSignNode(candidates, record.vrfdata().height(), tx, randNum, targetAddr, view);
        if (ret != 0)
        {
            ERRORLOG("vrf Failed to verify nodes in the interval : tx hash : {}, ret = {}", tx.hash(), ret);
            return -4;
        }
        proven.insert(tx.hash());
    }
    // Completeness can be judged only after all records were read. It runs over the transactions,
    // since the loop above sees just those that a record names.
    for (const auto& [hash, tx] : txs)
    {
        if (GetTransactionType(*tx) == global::ca::kTransactionTypeTx && proven.count(hash) == 0)
        {
            ERRORLOG("tx {} carries no signer-choice record", hash);
            return -6;
        }
    }
    return 0;
}

int verifyTxVrfInfo(const google::protobuf::RepeatedPtrField<Vrf>& records, const TxMap& agentTxs,
                    const CBlock& block)
{
    const auto start = std::chrono::steady_clock::now();
    for (const auto& record : records)
    {
        // An issuing record names its transaction in txvrfinfohash; its hash field names the
        // reference block instead. A signer-choice record in verifyVrfInfo uses hash for the
        // transaction.
        auto found = agentTxs.find(record.vrfdata().txvrfinfohash());
        if (found == agentTxs.end())
        {
            ERRORLOG("AAAA verifyTxVrfInfo not found tx hash: {}", record.vrfdata().txvrfinfohash());
            return -1;
        }
        // The height test in the choice below keeps height - 1 from wrapping: at height 0 a
        // contract transaction is judged by IsVrfVerifyNode like the others.
        const CTransaction& tx = *found->second;
        // A contract transaction's issuer is the distribution manager its time drew on
        // the chain below the block.
        const int ret = IsContractTx(tx) && block.height() > 0
                            ? VerifyContractDistributionManager(tx, block.height() - 1, record)
                            : IsVrfVerifyNode(tx, record);
        if (ret != 0)
        {
            ERRORLOG("The issuing node = {} is not the specified node, ret: {}", tx.identity(), ret);
            // The shift keeps the called check's negative codes apart from the -1 above: its -2
            // comes out as -12.
            return ret - 10;
        }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DEBUGLOG("CCCCCC 11111, blockhash:{}, time:{}, txsize:{}", block.hash().substr(0, 6), elapsed, block.txs_size());
    return 0;
}

std::set<std::string> UnstoredIssuingReferences(const google::protobuf::RepeatedPtrField<Vrf>& records,
                                                const TxMap& agentTxs,
                                                const std::function<bool(const std::string&)>& stored)
{
    std::set<std::string> unstored;
    for (const auto& record : records)
    {
        auto found = agentTxs.find(record.vrfdata().txvrfinfohash());
        if (found == agentTxs.end() || IsContractTx(*found->second))
        {
            continue;
        }
        const std::string& reference = record.vrfdata().hash();
        // The set is asked before the store, so a reference already found missing is not looked up
        // again. An empty reference names no block and is passed over.
        if (!reference.empty() && unstored.count(reference) == 0 && !stored(reference))
        {
            unstored.insert(reference);
        }
    }
    return unstored;
}

std::set<std::string> UnstoredIssuingReferences(const google::protobuf::RepeatedPtrField<Vrf>& records,
                                                const CBlock& block)
{
    // The temporary map lives until the call returns, and its pointers lead into the caller's
    // block; the result holds copied hashes and depends on neither.
    return UnstoredIssuingReferences(records, AgentIssuedTxMap(block), StoreHoldsBlock);
}

int verifyBlockVrfInfo(const Vrf& record, const CBlock& block)
{
    double randNum = 0;
    // The codes are renumbered for the caller: -3 becomes -2, -4 becomes -3, -1 becomes -4 and any
    // other failure -5. The drawn number is needed for the call but not used afterwards.
    switch (CheckBlockVrf(block, record, randNum))
    {
    case 0:
        DEBUGLOG("VVVVVVVVVVVVV");
        return 0;
    case -3:
        ERRORLOG("\033[31mHandleBuildBlockBroadcastMsg Get public key from bytes failed!\033[0m");
        return -2;
    case -4:
        ERRORLOG("\033[31mHandleBuildBlockBroadcastMsg Verify VRF Info fail\033[0m");
        return -3;
    case -1:
        return -4;
    default:
        return -5;
    }
}

int RunVrfChecks(const std::map<std::string, std::function<int()>>& checks, std::string& failedKey)
{
    std::map<std::string, std::future<int>> results;
    for (const auto& [key, check] : checks)
    {
        // Points into the caller's map instead of copying the check, which is valid because this
        // function does not return before the tasks have finished.
        const std::function<int()>* run = &check;
        // A packaged task can only be moved, so the pool's closure shares it through a pointer,
        // which also keeps it alive until it has run.
        auto task = std::make_shared<std::packaged_task<int()>>([run]() -> int {
            // Caught here because the exception would otherwise come out of future.get() below and
            // end the waiting while other checks still use the caller's data.
            try
            {
                return (*run)();
            }
            catch (const std::exception& e)
            {
                ERRORLOG("vrf check threw: {}", e.what());
                return -1;
            }
        });
        results.emplace(key, task->get_future());
        MagicSingleton<TaskPool>::GetInstance()->CommitWorkTask([task] { (*task)(); });
    }
    // Every check is waited for, also after a failure: they read the caller's data.
    int first = 0;
    // The order is that of the keys, not of finishing: with a = 0, b = -3 and c = -1 the answer is
    // -3 and failedKey is b, even when c failed earlier. failedKey stays untouched when all pass.
    for (auto& [key, future] : results)
    {
        const int ret = future.get();
        if (ret != 0 && first == 0)
        {
            failedKey = key;
            first = ret;
        }
    }
    return first;
}
