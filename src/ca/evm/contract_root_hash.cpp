/*
 * Finds a contract's storage root by trying the batch cache first and then walking the store:
 * latest transaction, its block, the contract record in the block's data, and the root hash member
 * in that record's storage. The ledger decides just which transaction is the latest; the block and
 * the transaction come from the store. The result is written only at the cache hit and at the very
 * end, which keeps the caller's value intact on each failure.
 */
#include "ca/evm/contract_root_hash.h"

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/block_tx_info.h"
#include "ca/contract_state_at.h"
#include "ca/evm/contract_record.h"
#include "ca/tx_constants.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"
#include "utils/json_depth.h"

namespace
{
constexpr const char* kRootHashSuffix = "_rootHash";
}  // namespace

int GetContractRootHash(const std::string& contractAddress, std::string& rootHash, ContractDataCache* cache,
                        const LedgerAtHeight* ledger)
{
    const std::string key = contractAddress + kRootHashSuffix;
    if (cache != nullptr)
    {
        // A hit ends the search here, so a root left by an earlier run of the batch wins over the
        // stored one, whatever the ledger says.
        std::string cached;
        if (cache->get(key, cached))
        {
            rootHash = cached;
            return 0;
        }
    }
    DBReader reader;
    std::string txHash;
    if (LatestContractTxAt(contractAddress, ledger, txHash) != 0)
    {
        ERRORLOG("GetLatestUtxoByContractAddr failed! address: {}", contractAddress);
        return -1;
    }
    std::string blockHash;
    if (reader.GetBlockHashByTransactionHash(txHash, blockHash) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockHashByTransactionHash failed!, pretxhash: {}", txHash);
        return -2;
    }
    std::string raw;
    if (reader.GetBlockByBlockHash(blockHash, raw) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockByBlockHash failed! block: {}", blockHash);
        return -3;
    }
    CBlock block;
    if (!block.ParseFromString(raw))
    {
        ERRORLOG("parse failed! block: {}", blockHash);
        return -4;
    }
    // Decides below whose address the storage key is built from; it stays false when no
    // transaction in the block has this hash.
    bool isDeploy = false;
    for (const auto& tx : block.txs())
    {
        if (tx.hash() == txHash)
        {
            isDeploy = tx.txtype() == global::ca::kTxTypeDeployContract;
            break;
        }
    }
    nlohmann::json record;
    const int found = ZorEvm::FindContractInfoRecord(block.data(), txHash, record);
    if (found == ZorEvm::kDataNoRecord)
    {
        ERRORLOG("no contract record of {} in block {}", txHash, blockHash);
        return -5;
    }
    if (found != 0)
    {
        ERRORLOG("Parsing failed! block data of {}: {}", blockHash, found);
        return -6;
    }
    auto storage = record.find("storage");
    if (storage == record.end() || storage->is_null())
    {
        return 0;
    }
    // For a deploy the key uses the recipient named in the transaction's data; otherwise it is the
    // address that was asked for.
    std::string owner = contractAddress;
    if (isDeploy)
    {
        std::string txRaw;
        if (reader.GetTransactionByHash(txHash, txRaw) != DB_SUCCESS)
        {
            ERRORLOG("GetTransactionByHash failed! hash: {}", txHash);
            return -4;
        }
        CTransaction tx;
        if (!tx.ParseFromString(txRaw))
        {
            ERRORLOG("Transaction Parse failed! hash: {}", txHash);
            return -5;
        }
        nlohmann::json txInfo;
        // The order matters: the nesting is checked before the data is parsed, and the recipient
        // is read only from data that parsed.
        if (!JsonDepthWithin(tx.data()) || !ReadTxInfo(tx, txInfo) || !ReadTxInfoText(txInfo, "recipient", owner))
        {
            ERRORLOG("Parsing failed! no recipient in {}", txHash);
            return -6;
        }
    }
    auto member = storage->find(owner + kRootHashSuffix);
    if (member == storage->end())
    {
        ERRORLOG("Parsing failed! no root hash of {} in {}", owner, txHash);
        return -6;
    }
    // Cannot raise a type error, because the record check has already refused a storage object
    // with a member that is not a text.
    rootHash = member->get<std::string>();
    return 0;
}
