#ifndef ZOR_TESTS_EVM_HOST_EVM_STORE_FIXTURE_H
#define ZOR_TESTS_EVM_HOST_EVM_STORE_FIXTURE_H

// A scratch chain store for contract runs: a genesis hash, balances made of the
// outputs of a transfer built with the transaction fixtures, and contracts stored as
// saving their block would leave them (code, latest transaction, its block's record
// with the storage root, the trie's nodes).

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ca/tx_fixture.h"
#include "block.pb.h"
#include "ca/evm/evm_host.h"
#include "ca/evm/evm_utils.h"
#include "db/db_api.h"
#include "utils/hash_util.h"

namespace evmtest
{
// Its first 8 characters add up to 424, the chain id of the shared scenarios.
inline const std::string kGenesisHash = std::string(8, '5') + std::string(56, 'a');

// The node's text of an address given in any hex form.
inline std::string Addr(const std::string& hex)
{
    return evm_utils::EvmAddrToString(evm_utils::StringToEvmAddr(hex));
}

class EvmStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DBReadWriter w("evm genesis");
        ASSERT_EQ(w.SetBlockHashByBlockHeight(0, kGenesisHash, true), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }

    // Each (address, amount) becomes an unspent output of one signed transfer of the
    // fixtures, with the balance record block saving keeps beside it.
    void Fund(const std::vector<std::pair<std::string, int64_t>>& outs) { Credit(Payment(outs)); }

    // The same transfer saved in a block of its own at `height` as saving leaves it:
    // outputs credited, the transaction and the block stored, the block indexed at
    // its height, the top raised to it. Its input names a contract of no address, so
    // that it spends nothing an address holds. The transfer is returned.
    CTransaction FundAt(uint64_t height, const std::vector<std::pair<std::string, int64_t>>& outs)
    {
        const CTransaction tx = Payment(outs, Addr("f0f0"));
        Credit(tx);
        StoreInBlock(height, tx);
        return tx;
    }

    // Stores `tx` in a block of its own at `height`, indexed there and by the
    // transaction, raising the top to it.
    void StoreInBlock(uint64_t height, const CTransaction& tx)
    {
        CBlock block;
        block.set_height(height);
        block.set_hash(Getsha256hash("block of " + tx.hash()));
        *block.add_txs() = tx;
        DBReadWriter w("evm block at height");
        EXPECT_EQ(w.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
        EXPECT_EQ(w.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        EXPECT_EQ(w.SetBlockHashByTransactionHash(tx.hash(), block.hash()), DB_SUCCESS);
        EXPECT_EQ(w.SetBlockHeightByBlockHash(block.hash(), static_cast<unsigned int>(height)), DB_SUCCESS);
        EXPECT_EQ(w.SetBlockHashByBlockHeight(static_cast<unsigned int>(height), block.hash()), DB_SUCCESS);
        uint64_t top = 0;
        w.GetBlockTop(top);
        if (height > top)
        {
            EXPECT_EQ(w.SetBlockTop(static_cast<unsigned int>(height)), DB_SUCCESS);
        }
        EXPECT_EQ(w.TransactionCommit(), 0);
    }

    // A signed transfer of the fixtures paying each (address, amount) out of a
    // previous output no address holds (an input of `contractInput` when given).
    CTransaction Payment(const std::vector<std::pair<std::string, int64_t>>& outs,
                         const std::string& contractInput = "")
    {
        txtest::TxDraft d = txtest::TransferDraft(_accounts.Node(0), _accounts.Node(0), _accounts.Node(0));
        d.inputs[0].prevOuts = {{txtest::PrevHash("fund " + std::to_string(_funded++)), 0}};
        d.inputs[0].contractAddr = contractInput;
        d.vouts = outs;
        return txtest::Finish(d);
    }

    // The transfer's outputs (but the fee's) unspent, with their balance records.
    void Credit(const CTransaction& tx)
    {
        DBReadWriter w("evm fund");
        for (const auto& out : tx.utxo().vout())
        {
            if (out.addr() == global::ca::kVirtualBurnGasAddr) continue;
            ASSERT_EQ(w.SetUtxoHashsByAddress(out.addr(), tx.hash()), DB_SUCCESS);
            ASSERT_EQ(w.SetUtxoValueByUtxoHashs(tx.hash(), out.addr(), std::to_string(out.value())), DB_SUCCESS);
            int64_t balance = 0;
            w.GetBalanceByAddress(out.addr(), balance);
            ASSERT_EQ(w.SetBalanceByAddress(out.addr(), balance + out.value()), DB_SUCCESS);
        }
        ASSERT_EQ(w.TransactionCommit(), 0);
    }

    // Stores the contract's code (when given) and a latest transaction whose block
    // record carries `storage` (an object of "<addr>_rootHash" and nodes, or null).
    void StoreContract(const std::string& addr, const std::string& codeHex, const nlohmann::json& storage,
                       const std::map<std::string, std::string>& nodes = {})
    {
        const std::string txHash = Getsha256hash("contract tx " + std::to_string(_stored));
        const std::string blockHash = Getsha256hash("contract block " + std::to_string(_stored++));
        CBlock block;
        block.set_hash(blockHash);
        CTransaction* tx = block.add_txs();
        tx->set_hash(txHash);
        tx->set_txtype(global::ca::kTxTypeCallContract);
        nlohmann::json data;
        data[txHash] = {{"storage", storage}, {"output", ""}, {"dependentCTx", {addr}}};
        block.set_data(data.dump());
        DBReadWriter w("evm contract");
        ASSERT_EQ(w.SetBlockByBlockHash(blockHash, block.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHashByTransactionHash(txHash, blockHash), DB_SUCCESS);
        ASSERT_EQ(w.SetLatestUtxoByContractAddr(addr, txHash), DB_SUCCESS);
        if (!codeHex.empty())
        {
            ASSERT_EQ(w.SetContractCodeByContractAddr(addr, codeHex), DB_SUCCESS);
        }
        for (const auto& [key, value] : nodes) ASSERT_EQ(w.SetMptValueByMptKey(key, value), DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }

    // After a successful run: commits every trie of the host and stores each touched
    // contract as saving the block would; `codes` gives the code of new contracts.
    void Persist(EvmHost& host, const std::map<std::string, std::string>& codes = {})
    {
        for (auto& [address, account] : host.accounts)
        {
            const std::string text = evm_utils::EvmAddrToString(address);
            account.trie->Save();
            std::pair<std::string, std::string> root;
            std::map<std::string, std::string> nodes;
            account.trie->GetBlockStorage(root, nodes);
            std::map<std::string, std::string> records;
            if (!root.second.empty()) records[text + "_" + root.first] = root.second;
            for (const auto& [hash, node] : nodes) records[text + "_" + hash] = node;
            nlohmann::json storage = nullptr;
            if (!root.first.empty()) storage = {{text + "_rootHash", root.first}};
            auto code = codes.find(text);
            auto created = host.createdContracts.find(text);
            std::string codeHex = code != codes.end() ? code->second
                                  : created != host.createdContracts.end() ? created->second : "";
            if (storage.is_null() && codeHex.empty()) continue;
            StoreContract(text, codeHex, storage, records);
        }
    }

    txtest::DevAccountsHeld _accounts{1};
    txtest::ScratchStore _store{3};
    int _funded = 0;
    int _stored = 0;
};
// A JSON file of the shared EVM test material.
inline nlohmann::json ReadShared(const std::string& path)
{
    std::ifstream in(std::string(ZOR_EVM_TESTS_DIR) + "/" + path);
    EXPECT_TRUE(in.good()) << path;
    return nlohmann::json::parse(in);
}

// Hex text without its "0x".
inline std::string NoPrefix(const std::string& hex)
{
    return hex.rfind("0x", 0) == 0 ? hex.substr(2) : hex;
}

}  // namespace evmtest

#endif
