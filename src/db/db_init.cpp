/*
 * Fills an empty chain store with its genesis block and records the running version at each start.
 * InitRocksDb opens the store, then sends every read and write through one DBReadWriter, which
 * WriteGenesis borrows when no chain top is found. The single TransactionCommit at the end comes
 * after all writes, so each earlier return leaves before it.
 */
#include "db/db_init.h"

#include "common/global.h"
#include "db/db_api.h"
#include "db/genesis_block.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "utils/address_util.h"

namespace
{
// Writes the genesis block and the indexes of its first transaction. 0, or the
// InitRocksDb code of the failure.
int WriteGenesis(DBReadWriter& writer, const std::string& genesisHex)
{
    // All three content checks come before the first write, so a malformed genesis text leaves the
    // writer untouched.
    CBlock block;
    if (!ParseGenesisBlockHex(genesisHex, block))
    {
        return -2;
    }
    if (block.txs_size() == 0)
    {
        return -3;
    }
    const CTransaction tx = block.txs(0);
    if (tx.utxo().vout_size() == 0)
    {
        return -4;
    }

    // Logs which write failed and yields false, so the || chains below stop at the first failure
    // instead of queueing further writes.
    auto written = [](DBStatus ret, const char* what)
    {
        if (ret != DB_SUCCESS)
        {
            ERRORLOG("(rocksdb init) genesis write failed: {}", what);
            return false;
        }
        return true;
    };
    const unsigned int height = static_cast<unsigned int>(block.height());
    if (!written(writer.SetBlockHeightByBlockHash(block.hash(), height), "block height") ||
        !written(writer.SetBlockHashByBlockHeight(height, block.hash(), true), "block hash") ||
        !written(writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), "block") ||
        !written(writer.SetBlockTop(0), "chain top"))
    {
        return -7;
    }
    // Outputs without a valid address are skipped rather than treated as a failure; they get no
    // utxo list entry, value or balance.
    for (const auto& out : tx.utxo().vout())
    {
        if (!isValidAddress(out.addr()))
        {
            continue;
        }
        if (!written(writer.SetUtxoHashsByAddress(out.addr(), tx.hash()), "utxo list") ||
            !written(writer.SetUtxoValueByUtxoHashs(tx.hash(), out.addr(), std::to_string(out.value())), "utxo value") ||
            !written(writer.SetBalanceByAddress(out.addr(), out.value()), "balance"))
        {
            return -7;
        }
    }
    // The owner_size() test guards owner(0), since the owner list may be empty; vout(0) exists
    // because of the check above.
    if (!written(writer.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), "transaction") ||
        !written(writer.SetBlockHashByTransactionHash(tx.hash(), block.hash()), "transaction block") ||
        (tx.utxo().owner_size() > 0 &&
         !written(writer.SetBalanceByAddress(tx.utxo().owner(0), tx.utxo().vout(0).value()), "genesis balance")) ||
        !written(writer.SetTotalCirculation(kGenesisTotalCirculation), "circulation"))
    {
        return -7;
    }
    return 0;
}
}  // namespace

int InitRocksDb()
{
    return InitRocksDb(kDatabasePath, kGenesisBlockHex);
}

int InitRocksDb(const std::string& path, const std::string& genesisHex)
{
    if (!DBInit(path))
    {
        return -1;
    }
    DBReadWriter writer("");
    uint64_t top = 0;
    DBStatus ret = writer.GetBlockTop(top);
    // Only an absent top means a new store. A top that is present but not decimal comes back as
    // DB_ERROR and ends in -6.
    if (ret == DB_NOT_FOUND)
    {
        int genesis = WriteGenesis(writer, genesisHex);
        if (genesis != 0)
        {
            return genesis;
        }
    }
    else if (ret != DB_SUCCESS)
    {
        // Never overwrite a chain that cannot be read with a fresh genesis.
        ERRORLOG("(rocksdb init) reading the chain top failed: {}", static_cast<int>(ret));
        return -6;
    }
    // Runs for an existing chain too, so the stored version follows the program that last started
    // successfully.
    if (writer.SetInitVer(kNodeVersion) != DB_SUCCESS)
    {
        ERRORLOG("(rocksdb init) writing the version failed");
        return -7;
    }
    if (writer.TransactionCommit() != 0)
    {
        ERRORLOG("(rocksdb init) TransactionCommit failed !");
        return -5;
    }
    return 0;
}
