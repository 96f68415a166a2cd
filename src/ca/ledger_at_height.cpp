#include "ca/ledger_at_height.h"

#include <limits>
#include <vector>

#include "block.pb.h"
#include "ca/block_save.h"
#include "ca/block_tx_info.h"
#include "ca/stored_block_read.h"
#include "ca/tx_constants.h"
#include "ca/tx_ledger_records.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "include/logging.h"
#include "proto/transaction.pb.h"

namespace
{
// The stake or investment a release spends as its output 1 never was in the
// unspent set (saving and rollback skip it alike); empty for every other kind.
std::string ReleasedOutput(const CTransaction& tx)
{
    const std::string* key = nullptr;
    if (tx.txtype() == global::ca::kTxTypeUnstake)
    {
        key = &global::ca::kUnstakeUtxo;
    }
    else if (tx.txtype() == global::ca::kTxTypeDisinvest)
    {
        key = &global::ca::kDisinvestUtxo;
    }
    std::string released;
    nlohmann::json txInfo;
    if (key != nullptr && ReadTxInfo(tx, txInfo))
    {
        ReadTxInfoText(txInfo, *key, released);
    }
    return released;
}
}  // namespace

int LedgerAtHeight::Load()
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("top unreadable for the ledger at height {}", _height);
        return kTopUnreadable;
    }
    if (top <= _height)
    {
        return 0;
    }
    if (top - _height > kMaxUndoHeights)
    {
        ERRORLOG("the ledger at height {} lies {} heights below the top {}, more than {}", _height, top - _height, top,
                 kMaxUndoHeights);
        return kTooDeep;
    }
    // Outputs spent above, by owner, before the made-above filter.
    std::map<std::string, std::set<std::string>> spent;
    for (uint64_t height = _height + 1; height <= top; ++height)
    {
        std::vector<std::string> hashes;
        const DBStatus status = reader.GetBlockHashsByBlockHeight(height, hashes);
        if (status == DB_NOT_FOUND)
        {
            continue;
        }
        if (status != DB_SUCCESS)
        {
            ERRORLOG("block hashes of height {} unreadable: {}", height, static_cast<int>(status));
            return kBlockUnreadable;
        }
        for (const auto& hash : hashes)
        {
            CBlock block;
            if (const int ret = ca_algorithm::ReadStoredBlock(reader, hash, block); ret != 0)
            {
                ERRORLOG("block of height {} above the ledger's height {} not read", height, _height);
                return ret == ca_algorithm::kStoredBlockNotParsed ? kBlockNotParsed : kBlockUnreadable;
            }
            for (const auto& tx : block.txs())
            {
                _madeAbove.insert(tx.hash());
                if (tx.type() != global::ca::kTxSign)
                {
                    continue;
                }
                const std::string released = ReleasedOutput(tx);
                for (const auto& vin : tx.utxo().vin())
                {
                    std::string owner;
                    if (ca_algorithm::InputOwner(tx, vin, owner) != 0 || owner.empty())
                    {
                        continue;  // saving refused such a block; it spends nothing here
                    }
                    for (const auto& prevOut : vin.prevout())
                    {
                        if (!released.empty() && prevOut.hash() == released && prevOut.n() == 1)
                        {
                            continue;
                        }
                        spent[owner].insert(prevOut.hash());
                    }
                }
            }
        }
    }
    for (auto& [owner, hashes] : spent)
    {
        for (const auto& hash : hashes)
        {
            if (_madeAbove.count(hash) == 0)
            {
                _spentAbove[owner].insert(hash);
            }
        }
    }
    return 0;
}

int LedgerAtHeight::Utxos(const std::string& address, std::map<std::string, uint64_t>& utxos) const
{
    utxos.clear();
    DBReader reader;
    std::vector<std::string> hashes;
    const DBStatus status = reader.GetUtxoHashsByAddress(address, hashes);
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        ERRORLOG("outputs of {} unreadable: {}", address, static_cast<int>(status));
        return -1;
    }
    for (const auto& hash : hashes)
    {
        if (_madeAbove.count(hash) != 0 || utxos.count(hash) != 0)
        {
            continue;
        }
        std::string text;
        uint64_t value = 0;
        if (reader.GetUtxoValueByUtxoHashs(hash, address, text) != DB_SUCCESS || !ParseUtxoValue(text, value))
        {
            ERRORLOG("value of output {} of {} unreadable: {}", hash, address, text);
            return -2;
        }
        utxos[hash] = value;
    }
    const auto spent = _spentAbove.find(address);
    if (spent == _spentAbove.end())
    {
        return 0;
    }
    for (const auto& hash : spent->second)
    {
        CTransaction tx;
        if (ReadStoredTransaction(reader, hash, tx) != 0)
        {
            ERRORLOG("transaction {} of an output of {} spent above height {} unreadable", hash, address, _height);
            return -3;
        }
        uint64_t value = 0;
        for (const auto& out : tx.utxo().vout())
        {
            const uint64_t amount = out.value() > 0 ? static_cast<uint64_t>(out.value()) : 0;
            if (out.addr() == address)
            {
                if (value > std::numeric_limits<uint64_t>::max() - amount)
                {
                    ERRORLOG("outputs of {} to {} pass 64 bits", hash, address);
                    return -3;
                }
                value += amount;
            }
        }
        utxos[hash] = value;
    }
    return 0;
}

int LedgerAtHeight::Balance(const std::string& address, uint64_t& balance) const
{
    balance = 0;
    std::map<std::string, uint64_t> utxos;
    if (const int ret = Utxos(address, utxos); ret != 0)
    {
        return ret;
    }
    for (const auto& [hash, value] : utxos)
    {
        if (balance > std::numeric_limits<uint64_t>::max() - value)
        {
            ERRORLOG("balance of {} passes 64 bits", address);
            return -4;
        }
        balance += value;
    }
    return 0;
}

int64_t LedgerAtHeight::DeployedCount(const std::string& deployer) const
{
    DBReader reader;
    std::vector<std::string> contracts;
    const DBStatus status = reader.GetContractAddrByDeployerAddr(deployer, contracts);
    if (status == DB_NOT_FOUND)
    {
        return 0;
    }
    if (status != DB_SUCCESS)
    {
        ERRORLOG("contracts deployed by {} unreadable: {}", deployer, static_cast<int>(status));
        return -1;
    }
    if (_madeAbove.empty())
    {
        return static_cast<int64_t>(contracts.size());
    }
    int64_t count = 0;
    for (const auto& contract : contracts)
    {
        std::string deployHash;
        const DBStatus read = reader.ReadData(db_key::kContractAddr2DeployUtxo + contract, deployHash);
        if (read != DB_SUCCESS && read != DB_NOT_FOUND)
        {
            ERRORLOG("deploy record of {} unreadable: {}", contract, static_cast<int>(read));
            return -1;
        }
        if (read == DB_NOT_FOUND || _madeAbove.count(deployHash) == 0)
        {
            ++count;
        }
    }
    return count;
}
