/*
 * Assembles an unsigned block from a list of transactions, taking the clock, caches and chain
 * state through the functions of a BlockCreateView. The contract records are gathered first, then
 * the previous hash is awaited, and the merkle root and block hash come last because they are
 * computed from the filled block. A failure returns at once and leaves the block partly filled, so
 * it is usable only after 0.
 */
#include "ca/block_create.h"

#include "ca/algorithm_block.h"
#include "ca/block_stroage.h"
#include "ca/stored_block_read.h"
#include "ca/transaction_cache.h"
#include "ca/tx_constants.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

BlockCreateView BlockCreateView::Default()
{
    BlockCreateView view;
    view.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    view.prehash = [](uint64_t height) { return MagicSingleton<BlockStroage>::GetInstance()->GetPrehash(height); };
    view.contractRecord = [](const std::string& hash, nlohmann::json& record) {
        return MagicSingleton<TransactionCache>::GetInstance()->GetContractInfoCache(hash, record);
    };
    view.declaredContracts = [](const std::string& hash, std::set<std::string>& contracts) {
        return MagicSingleton<TransactionCache>::GetInstance()->GetDirtyContractMap(hash, contracts);
    };
    view.stored = StoreHoldsBlock;
    return view;
}

int CreateBlock(const std::list<CTransaction>& txs, const uint64_t& buildHeight, CBlock& block,
                const BlockCreateView& view)
{
    block.Clear();
    block.set_version(0);
    block.set_time(view.now());
    DEBUGLOG("block set time ======");
    block.set_height(buildHeight + 1);

    nlohmann::json storage;
    for (const auto& tx : txs)
    {
        *block.add_txs() = tx;
        // Other transactions are copied into the block but leave no entry in its data.
        if (!global::ca::IsContractTxType(tx.txtype()))
        {
            continue;
        }
        nlohmann::json record;
        if (!view.contractRecord || view.contractRecord(tx.hash(), record) != 0)
        {
            ERRORLOG("can't find storage of tx {}", tx.hash());
            return -1;
        }
        std::set<std::string> declared;
        if (!view.declaredContracts || !view.declaredContracts(tx.hash(), declared))
        {
            ERRORLOG("GetDirtyContractMap fail!!! txHash:{}", tx.hash());
            return -2;
        }
        // A std::set is sorted and free of duplicates, so the same declared contracts give the
        // same text and with it the same block hash.
        record["dependentCTx"] = declared;
        storage[tx.hash()] = std::move(record);
    }
    // Compact, members in key order; without contract transactions the empty value.
    try
    {
        // dump throws when a record holds text that is not valid UTF-8; the handler turns that
        // into -1.
        block.set_data(storage.dump());
    }
    catch (const nlohmann::json::exception& e)
    {
        ERRORLOG("contract records of the block are no text: {}", e.what());
        return -1;
    }

    std::shared_future<std::pair<std::string, uint16_t>> future = view.prehash(buildHeight);
    // Waiting on an invalid future is undefined behaviour, so this test has to precede wait_for.
    if (!future.valid())
    {
        ERRORLOG("futurePrehash invalid,hight:{}", buildHeight);
        return -2;
    }
    if (future.wait_for(kPrehashWait) != std::future_status::ready)
    {
        ERRORLOG("seek prehash timeout, hight:{}", buildHeight);
        return -3;
    }
    // The future is shared, so reading it here does not use up the result for other holders.
    const std::string prevHash = future.get().first;
    if (prevHash.empty())
    {
        ERRORLOG("seek prehash <fail>!!!,hight:{},prehash:{}", buildHeight, prevHash);
        return -4;
    }
    if (!view.stored(prevHash))
    {
        ERRORLOG("previous block {} of height {} not stored here yet", prevHash, buildHeight);
        return -5;
    }
    DEBUGLOG("seek prehash <success>!!!,hight:{},prehash:{},blockHeight:{}", buildHeight, prevHash, block.height());
    // The previous hash, like the data and the time, must be in place before the two calculations
    // below; a field changed afterwards would no longer agree with the block hash.
    block.set_prevhash(prevHash);
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    DEBUGLOG("blockHash:{}, \n storage:{}", block.hash().substr(0, 6), storage.dump(4, ' ', false, nlohmann::json::error_handler_t::replace));
    DEBUGLOG("block hash = {} set time ", block.hash());
    return 0;
}
