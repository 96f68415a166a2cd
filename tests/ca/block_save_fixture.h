#ifndef ZOR_TESTS_CA_BLOCK_SAVE_FIXTURE_H
#define ZOR_TESTS_CA_BLOCK_SAVE_FIXTURE_H

// Test support for block saving: a chain store holding the development genesis in a
// temporary directory, blocks signed by seven development node accounts, a full
// key/value dump of the store, and a model of the expected records that a test
// edits with the record operations the chain rules name.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../db/db_fixture.h"
#include "ca/block_save.h"
#include "ca/txhelper.h"
#include "db/db_api.h"
#include "db/db_init.h"
#include "db/genesis_block.h"
#include "db/list_value.h"
#include "proto/block.pb.h"
#include "tx_fixture.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/string_util.h"
#include "utils/time_util.h"

namespace savetest
{
using Dump = std::map<std::string, std::string>;

// 2025-06-15 15:06:40 UTC, and one day.
inline constexpr uint64_t kBlockTime = txtest::kTxTime;
inline constexpr uint64_t kDayUs = 86400ULL * 1000000ULL;
inline constexpr size_t kSigners = 7;

inline uint64_t Period(uint64_t time) { return MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(time); }

// The list digest written out: sorted, joined, last character dropped, SHA-256.
inline std::string Digest(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (const auto& text : texts)
    {
        joined += text;
    }
    if (!joined.empty())
    {
        joined.pop_back();
    }
    return Getsha256hash(joined);
}

// The block hash rule: SHA-256 of the block serialised with hash and signatures empty.
inline std::string BlockHash(CBlock block)
{
    block.clear_hash();
    block.clear_sign();
    return Getsha256hash(block.SerializeAsString());
}

// The keys of the records, as the key schema stores them.
inline std::string UtxoValueKey(const std::string& hash, const std::string& addr) { return addr + "_" + hash; }
inline std::string BalanceKey(const std::string& addr) { return "addr2bal_" + addr; }
inline std::string UtxoListKey(const std::string& addr) { return "addr2utxo_" + addr; }

// A stored list value after the adds of `items` in order: a bare item for one, else
// every item followed by "_".
inline std::string ListText(const std::vector<std::string>& items)
{
    return items.size() == 1 ? items.front() : JoinListValue(items);
}

// The expected content of a store, edited from a dump by record operations.
class Model
{
public:
    explicit Model(Dump start) : _records(std::move(start)) {}
    const Dump& Records() const { return _records; }

    void Set(const std::string& key, const std::string& value) { _records[key] = value; }
    void Erase(const std::string& key) { _records.erase(key); }
    std::optional<std::string> Get(const std::string& key) const
    {
        auto it = _records.find(key);
        return it == _records.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    // A list value gains the item (once), or loses it (the key goes with its last item).
    void ListAdd(const std::string& key, const std::string& item)
    {
        auto items = SplitListValue(Get(key).value_or(""));
        if (std::find(items.begin(), items.end(), item) == items.end())
        {
            items.push_back(item);
        }
        _records[key] = Get(key) ? JoinListValue(items) : item;
    }
    void ListRemove(const std::string& key, const std::string& item)
    {
        auto items = SplitListValue(Get(key).value_or(""));
        items.erase(std::remove(items.begin(), items.end(), item), items.end());
        if (items.empty())
        {
            _records.erase(key);
        }
        else if (Get(key))
        {
            _records[key] = JoinListValue(items);
        }
    }
    // A decimal record grows by delta (absent counts as 0).
    void AddNumber(const std::string& key, int64_t delta)
    {
        const int64_t now = Get(key) ? std::stoll(*Get(key)) : 0;
        _records[key] = std::to_string(now + delta);
    }
    int64_t Balance(const std::string& addr) const
    {
        auto text = Get(BalanceKey(addr));
        return text ? std::stoll(*text) : 0;
    }

    // A saved block's own records, the top and the day's signer and block counts.
    void BlockRecords(const CBlock& block, bool raisesTop = true)
    {
        Set("blkhs2blkht_" + block.hash(), std::to_string(block.height()));
        ListAdd("blkht2blkhs_" + std::to_string(block.height()), block.hash());
        Set("blkhs2blkraw_" + block.hash(), block.SerializeAsString());
        if (raisesTop)
        {
            Set("blktop_", std::to_string(block.height()));
        }
        const std::string period = std::to_string(Period(block.time()));
        for (const auto& sign : block.sign())
        {
            const std::string signer = GenerateAddr(sign.pub());
            ListAdd("signaddr_" + period, signer);
            AddNumber("signnumber_" + period + signer, 1);
        }
        AddNumber("blocknumber_" + period, 1);
    }
    // A spent output leaves its owner's list and value record and the balance (the
    // balance record goes when it reaches 0).
    void Spend(const std::string& addr, const std::string& hash)
    {
        ListRemove(UtxoListKey(addr), hash);
        const std::string value = Get(UtxoValueKey(hash, addr)).value();
        Erase(UtxoValueKey(hash, addr));
        int64_t amount = 0;
        for (const auto& piece : SplitListValue(value))
        {
            amount += std::stoll(piece);
        }
        const int64_t left = Balance(addr) - amount;
        if (left == 0)
        {
            Erase(BalanceKey(addr));
        }
        else
        {
            Set(BalanceKey(addr), std::to_string(left));
        }
    }
    // Outputs of the transaction to the address: its list gains the hash once, its
    // value record holds valueText, its balance the sum.
    void Credit(const std::string& addr, const std::string& hash, const std::vector<int64_t>& values,
                bool writesValue = true)
    {
        ListAdd(UtxoListKey(addr), hash);
        std::vector<std::string> texts;
        int64_t sum = 0;
        for (int64_t v : values)
        {
            texts.push_back(std::to_string(v));
            sum += v;
        }
        if (writesValue)
        {
            Set(UtxoValueKey(hash, addr), StringUtil::concat(texts, "_"));
        }
        AddNumber(BalanceKey(addr), sum);
    }
    void Burn(const CTransaction& tx)
    {
        for (const auto& out : tx.utxo().vout())
        {
            if (out.addr() == global::ca::kVirtualBurnGasAddr)
            {
                AddNumber("DM_", out.value());
                AddNumber("burnamount_" + std::to_string(Period(tx.time())), out.value());
            }
        }
    }
    void TxRecords(const CTransaction& tx, const CBlock& block)
    {
        Set("txhs2txraw_" + tx.hash(), tx.SerializeAsString());
        Set("txhs2blkhs_" + tx.hash(), block.hash());
    }

private:
    Dump _records;
};

// Each key whose value differs, with both sides; empty when the dumps are equal.
inline std::string DescribeDifference(const Dump& actual, const Dump& expected)
{
    std::string out;
    auto printable = [](const std::string& s) {
        std::string p;
        for (unsigned char c : s)
        {
            p += (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : "?";
        }
        return p.size() > 120 ? p.substr(0, 120) + "..." : p;
    };
    for (const auto& [key, value] : actual)
    {
        auto it = expected.find(key);
        if (it == expected.end())
        {
            out += "unexpected " + printable(key) + " = " + printable(value) + "\n";
        }
        else if (it->second != value)
        {
            out += "differs " + printable(key) + ": " + printable(value) + " expected " + printable(it->second) + "\n";
        }
    }
    for (const auto& [key, value] : expected)
    {
        if (actual.find(key) == actual.end())
        {
            out += "missing " + printable(key) + " = " + printable(value) + "\n";
        }
    }
    return out;
}

// The development chain: genesis stored in a temporary store; blocks signed by the
// first seven node accounts. Holds the development accounts for its life.
class SaveChain
{
public:
    SaveChain() : _accounts(kSigners)
    {
        char pattern[] = "/tmp/zor_save_XXXXXX";
        _dir = mkdtemp(pattern);
        _removeDir = true;
        Open((_dir / "data.db").string());
    }
    // The chain of the store at `path`, created with the genesis when new and kept on
    // release; the tip is its stored top block. Holds the first `accounts` node and
    // investor accounts (at least the seven signers).
    explicit SaveChain(const std::string& path, size_t accounts = kSigners) : _accounts(std::max(accounts, kSigners))
    {
        Open(path);
    }
    ~SaveChain()
    {
        ca_algorithm::SetSaveBlockNotices({});
        DBDestory();
        if (_removeDir)
        {
            std::error_code ec;
            std::filesystem::remove_all(_dir, ec);
        }
    }
    SaveChain(const SaveChain&) = delete;
    SaveChain& operator=(const SaveChain&) = delete;

    const txtest::DevAccountsHeld& Accounts() const { return _accounts; }
    const CBlock& Genesis() const { return _genesis; }
    const CBlock& Tip() const { return _tip; }
    std::string GenesisTxHash() const { return _genesis.txs(0).hash(); }

    // A block on `prev` (the tip by default) at its height + 1, hashed and signed.
    CBlock MakeBlock(const std::vector<CTransaction>& txs, uint64_t time = kBlockTime,
                     const CBlock* prev = nullptr) const
    {
        const CBlock& parent = prev ? *prev : _tip;
        CBlock block;
        block.set_version(0);
        block.set_time(time);
        block.set_prevhash(parent.hash());
        block.set_height(parent.height() + 1);
        for (const auto& tx : txs)
        {
            *block.add_txs() = tx;
        }
        Finish(block);
        return block;
    }
    // Hashes and signs a block after a test changed it.
    void Finish(CBlock& block) const
    {
        block.set_hash(BlockHash(block));
        std::vector<std::string> signers;
        for (size_t i = 0; i < kSigners; ++i)
        {
            signers.push_back(_accounts.Node(i));
        }
        SignWith(block, signers);
    }
    // Replaces the block's signatures with those of `signers`, in that order.
    static void SignWith(CBlock& block, const std::vector<std::string>& signers)
    {
        block.clear_sign();
        const std::string text = Getsha256hash(block.SerializeAsString());
        for (const auto& signer : signers)
        {
            std::string sig;
            std::string pub;
            ASSERT_EQ(TxHelper::Sign(signer, text, sig, pub), 0) << signer;
            CSign* sign = block.add_sign();
            sign->set_sign(sig);
            sign->set_pub(pub);
        }
    }

    // SaveBlock in a transaction of its own, committed on 0. The tip follows a saved
    // block that is higher than it.
    int Save(const CBlock& block)
    {
        DBReadWriter db("save test");
        int ret = ca_algorithm::SaveBlock(db, block, global::ca::SaveType::Broadcast,
                                          global::ca::BlockObtainMean::Normal);
        if (ret == 0)
        {
            EXPECT_EQ(db.TransactionCommit(), 0);
            if (block.height() > _tip.height())
            {
                _tip = block;
            }
        }
        return ret;
    }

    // Every record of the store (closed for the read and opened again).
    Dump DumpAll()
    {
        DBDestory();
        Dump all = DumpClosedStore(_path);
        EXPECT_TRUE(DBInit(_path));
        return all;
    }

    // The unspent output hashes of an address, read from the store.
    std::vector<std::string> Utxos(const std::string& addr) const
    {
        DBReader reader;
        std::vector<std::string> hashes;
        reader.GetUtxoHashsByAddress(addr, hashes);
        return hashes;
    }

    // A draft spending every unspent output of `from` (index 0 each).
    txtest::TxDraft Spending(const std::string& from, uint32_t txType) const
    {
        txtest::TxDraft d;
        d.txType = txType;
        d.identity = from;
        txtest::Input in{from, {}, ""};
        for (const auto& hash : Utxos(from))
        {
            in.prevOuts.push_back({hash, 0});
        }
        d.inputs = {in};
        return d;
    }

    // The stored block at `height` (false when it cannot be read).
    static bool StoredBlock(uint64_t height, CBlock& block)
    {
        DBReader reader;
        std::vector<std::string> hashes;
        std::string raw;
        return reader.GetBlockHashsByBlockHeight(height, hashes) == DB_SUCCESS && hashes.size() == 1 &&
               reader.GetBlockByBlockHash(hashes[0], raw) == DB_SUCCESS && block.ParseFromString(raw);
    }

private:
    void Open(const std::string& path)
    {
        _path = path;
        EXPECT_EQ(InitRocksDb(_path, kGenesisBlockHex), 0);
        EXPECT_TRUE(ParseBuiltInGenesisBlock(_genesis));
        _tip = _genesis;
        DBReader reader;
        uint64_t top = 0;
        if (reader.GetBlockTop(top) == DB_SUCCESS && top > 0)
        {
            EXPECT_TRUE(StoredBlock(top, _tip)) << "top block " << top;
        }
    }

    txtest::DevAccountsHeld _accounts;
    bool _removeDir = false;
    std::filesystem::path _dir;
    std::string _path;
    CBlock _genesis;
    CBlock _tip;
};
}  // namespace savetest

#endif
