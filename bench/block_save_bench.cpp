// Block saving beside its bound. The node side is SaveBlock of a block of 1, 100 or
// 1000 transfers into the chain store in a transaction of its own, committed, as the
// block saving thread does. The bound writes the very keys and values each of those
// saves committed, one block's writes per RocksDB TransactionDB transaction, into a
// second store opened with the chain store's options and written with its write
// options. The committed writes are read back from the chain store's write-ahead
// log after the node runs.
//
// The chain: the development genesis; a set-up block in which every funded
// development account spreads its genesis output over kLanesPerAccount accounts;
// then blocks whose transfer j passes lane j's output on to the next account, so
// that every block spends what the one before created and the unspent lists keep
// their length. Transfers carry 13 verify-signatures of real size: the issuing
// node's over the transfer, the flow signers' made once over a fixed text (saving
// checks no signature, and signing each one would make set-up minutes long).

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/transaction_log.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/write_batch.h>

#include "../tests/ca/block_save_fixture.h"
#include "bench_table.h"
#include "ca/algorithm_block.h"
#include "ca/block_save.h"
#include "db/rocksdb.h"

namespace
{
using txtest::kCoin;

// Outputs each account's set-up transfer makes: 129 funded accounts give 1032
// lanes, enough for the largest block.
constexpr size_t kLanesPerAccount = 8;
constexpr int64_t kLaneAmount = 1 * kCoin;
const std::vector<int64_t> kBlockSizes = {1, 100, 1000};

// Blocks saved per size: the full run and the short one.
size_t BlockCount(int64_t size, bool shortMode)
{
    if (shortMode)
    {
        return 1;
    }
    return size == 1 ? 300 : (size == 100 ? 30 : 5);
}

struct Lane
{
    std::string hash;  // the transaction whose output the lane holds
    uint32_t n = 0;
    size_t owner = 0;  // index into the account list
};

// One committed write of a block save.
struct Write
{
    bool put = true;
    std::string key;
    std::string value;
};
using Batch = std::vector<Write>;

class BatchCollector : public rocksdb::WriteBatch::Handler
{
public:
    void Put(const rocksdb::Slice& key, const rocksdb::Slice& value) override
    {
        batch.push_back({true, key.ToString(), value.ToString()});
    }
    void Delete(const rocksdb::Slice& key) override { batch.push_back({false, key.ToString(), ""}); }
    // Anything else a save never writes; counted so that the log reader refuses it.
    rocksdb::Status MergeCF(uint32_t, const rocksdb::Slice&, const rocksdb::Slice&) override
    {
        ++unexpected;
        return rocksdb::Status::OK();
    }
    rocksdb::Status SingleDeleteCF(uint32_t, const rocksdb::Slice&) override
    {
        ++unexpected;
        return rocksdb::Status::OK();
    }
    rocksdb::Status DeleteRangeCF(uint32_t, const rocksdb::Slice&, const rocksdb::Slice&) override
    {
        ++unexpected;
        return rocksdb::Status::OK();
    }
    size_t unexpected = 0;
    Batch batch;
};

// Every batch in the write-ahead log of the closed store at `path`, in commit order.
// The store is opened with the log archived so that the logs it replays stay
// readable. Throws when the log cannot be read.
std::vector<Batch> ReadCommittedBatches(const std::string& path)
{
    rocksdb::Options options = ChainStoreOptions();
    options.WAL_ttl_seconds = 3600;
    rocksdb::DB* raw = nullptr;
    rocksdb::Status status = rocksdb::DB::Open(options, path, &raw);
    if (!status.ok())
    {
        throw std::runtime_error("reopen for the log: " + status.ToString());
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    std::unique_ptr<rocksdb::TransactionLogIterator> it;
    status = db->GetUpdatesSince(0, &it);
    if (!status.ok())
    {
        throw std::runtime_error("log iterator: " + status.ToString());
    }
    std::vector<Batch> batches;
    for (; it->Valid(); it->Next())
    {
        rocksdb::BatchResult result = it->GetBatch();
        BatchCollector collector;
        status = result.writeBatchPtr->Iterate(&collector);
        if (!status.ok() || collector.unexpected != 0)
        {
            throw std::runtime_error("log batch: " + status.ToString());
        }
        batches.push_back(std::move(collector.batch));
    }
    if (!it->status().ok() && !it->status().IsNotFound())
    {
        throw std::runtime_error("log read: " + it->status().ToString());
    }
    it.reset();
    db->Close();
    return batches;
}

class SaveBench
{
public:
    explicit SaveBench(bool shortMode) : _shortMode(shortMode)
    {
        _storePath = MagicSingleton<RocksDB>::GetInstance()->GetDBPath();
        const CTransaction& genesisTx = _chain.Genesis().txs(0);
        std::map<std::string, size_t> index;
        std::vector<std::pair<size_t, uint32_t>> funded;  // account, output index
        for (int i = 0; i < genesisTx.utxo().vout_size(); ++i)
        {
            const std::string& addr = genesisTx.utxo().vout(i).addr();
            if (!Held(addr) || index.count(addr) != 0)
            {
                continue;
            }
            index[addr] = _accounts.size();
            _accounts.push_back(addr);
            funded.push_back({index[addr], static_cast<uint32_t>(i)});
        }
        for (int i = 1; i < ca_algorithm::kBlockTxVerifySignCount; ++i)
        {
            CSign sign;
            std::string sig;
            std::string pub;
            if (TxHelper::Sign(_held.Node(static_cast<size_t>(i)), Getsha256hash("flow signer"), sig, pub) != 0)
            {
                throw std::runtime_error("a flow signer cannot sign");
            }
            sign.set_sign(sig);
            sign.set_pub(pub);
            _flowSigns.push_back(sign);
        }
        if (_accounts.size() * kLanesPerAccount < static_cast<size_t>(kBlockSizes.back()))
        {
            throw std::runtime_error("too few funded development accounts for the largest block");
        }

        // The set-up block, saved before any measurement.
        std::vector<CTransaction> spread;
        for (const auto& [owner, n] : funded)
        {
            txtest::TxDraft d;
            d.identity = _accounts[owner];
            d.inputs = {{_accounts[owner], {{genesisTx.hash(), n}}, ""}};
            for (size_t k = 0; k < kLanesPerAccount; ++k)
            {
                d.vouts.push_back({_accounts[(owner + k) % _accounts.size()], kLaneAmount});
            }
            spread.push_back(txtest::Finish(d));
        }
        for (size_t t = 0; t < spread.size(); ++t)
        {
            for (size_t k = 0; k < kLanesPerAccount; ++k)
            {
                _lanes.push_back({spread[t].hash(), static_cast<uint32_t>(k), (funded[t].first + k) % _accounts.size()});
            }
        }
        CBlock setup = _chain.MakeBlock(spread);
        if (_chain.Save(setup) != 0)
        {
            throw std::runtime_error("the set-up block was not saved");
        }

        CBlock prev = setup;
        for (int64_t size : kBlockSizes)
        {
            for (size_t b = 0; b < BlockCount(size, _shortMode); ++b)
            {
                CBlock block = _chain.MakeBlock(NextTransfers(static_cast<size_t>(size)), savetest::kBlockTime, &prev);
                _blocks[size].push_back(block);
                prev = std::move(block);
            }
        }
    }

    size_t Count(int64_t size) const { return _blocks.at(size).size(); }

    // The node side: saves the size's blocks in chain order, one per iteration.
    void Node(benchmark::State& state)
    {
        const int64_t size = state.range(0);
        const std::vector<CBlock>& blocks = _blocks.at(size);
        size_t next = 0;
        for (auto _ : state)
        {
            if (next == blocks.size())
            {
                state.SkipWithError("no block left to save");
                break;
            }
            DBReadWriter db("bench save");
            int ret = ca_algorithm::SaveBlock(db, blocks[next], global::ca::SaveType::Broadcast,
                                              global::ca::BlockObtainMean::Normal);
            if (ret != 0 || db.TransactionCommit() != 0)
            {
                state.SkipWithError(("SaveBlock failed: " + std::to_string(ret)).c_str());
                break;
            }
            ++next;
        }
        SetRates(state, size);
    }

    // The bound: the same blocks' committed writes, one transaction per block.
    void Bound(benchmark::State& state)
    {
        const int64_t size = state.range(0);
        try
        {
            PrepareBound();
        }
        catch (const std::exception& e)
        {
            state.SkipWithError(e.what());
            return;
        }
        const std::vector<const Batch*>& batches = _batches[size];
        if (batches.size() != Count(size))
        {
            state.SkipWithError("the saves of this size were not all found in the log");
            return;
        }
        const rocksdb::WriteOptions writeOptions = ChainStoreWriteOptions();
        size_t next = 0;
        for (auto _ : state)
        {
            if (next == batches.size())
            {
                state.SkipWithError("no batch left to write");
                break;
            }
            if (!WriteBatchOf(*batches[next], writeOptions))
            {
                state.SkipWithError("a raw transaction failed");
                break;
            }
            ++next;
        }
        SetRates(state, size);
    }

private:
    static void SetRates(benchmark::State& state, int64_t size)
    {
        const auto n = static_cast<double>(state.iterations());
        state.counters[zorbench::kFigure] = benchmark::Counter(n, benchmark::Counter::kIsRate);
        state.counters["txs"] = benchmark::Counter(n * static_cast<double>(size), benchmark::Counter::kIsRate);
    }

    bool Held(const std::string& addr) const
    {
        Account account;
        return MagicSingleton<AccountManager>::GetInstance()->FindAccount(addr, account) == 0;
    }

    // One transfer per lane 0..count-1, each passing the lane's output to the next
    // account; the lanes move on to the new outputs.
    std::vector<CTransaction> NextTransfers(size_t count)
    {
        std::vector<CTransaction> txs;
        txs.reserve(count);
        for (size_t j = 0; j < count; ++j)
        {
            Lane& lane = _lanes[j];
            const size_t to = (lane.owner + 1) % _accounts.size();
            txtest::TxDraft d;
            d.identity = _accounts[lane.owner];
            d.inputs = {{_accounts[lane.owner], {{lane.hash, lane.n}}, ""}};
            d.vouts = {{_accounts[to], kLaneAmount}};
            CTransaction tx = txtest::Finish(d);
            for (const auto& sign : _flowSigns)
            {
                *tx.add_verifysign() = sign;
            }
            lane = {tx.hash(), 0, to};
            txs.push_back(std::move(tx));
        }
        return txs;
    }

    // Once, after the node runs: closes the chain store, reads what its saves
    // committed, and opens the bound's store with the earlier writes in it.
    void PrepareBound()
    {
        if (_rawDb)
        {
            return;
        }
        DBDestory();
        _log = ReadCommittedBatches(_storePath);
        std::map<std::string, int64_t> sizeOf;
        for (const auto& [size, blocks] : _blocks)
        {
            for (const auto& block : blocks)
            {
                sizeOf["blkhs2blkraw_" + block.hash()] = size;
            }
        }
        const rocksdb::Options options = ChainStoreOptions();
        rocksdb::TransactionDB* db = nullptr;
        rocksdb::Status status = rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), _rawDir.Path(), &db);
        if (!status.ok())
        {
            throw std::runtime_error("bound store: " + status.ToString());
        }
        _rawDb.reset(db);
        const rocksdb::WriteOptions writeOptions = ChainStoreWriteOptions();
        for (const Batch& batch : _log)
        {
            int64_t size = 0;
            for (const Write& w : batch)
            {
                if (auto it = sizeOf.find(w.key); w.put && it != sizeOf.end())
                {
                    size = it->second;
                }
            }
            if (size != 0)
            {
                _batches[size].push_back(&batch);
            }
            else if (!WriteBatchOf(batch, writeOptions))
            {
                throw std::runtime_error("bound store: an earlier write failed");
            }
        }
    }

    bool WriteBatchOf(const Batch& batch, const rocksdb::WriteOptions& writeOptions)
    {
        std::unique_ptr<rocksdb::Transaction> txn(_rawDb->BeginTransaction(writeOptions));
        for (const Write& w : batch)
        {
            rocksdb::Status status = w.put ? txn->Put(w.key, w.value) : txn->Delete(w.key);
            if (!status.ok())
            {
                return false;
            }
        }
        return txn->Commit().ok();
    }

    bool _shortMode;
    savetest::SaveChain _chain;
    // Every funded development account, held after the chain's seven signers.
    txtest::DevAccountsHeld _held{64};
    std::string _storePath;
    std::vector<std::string> _accounts;
    std::vector<CSign> _flowSigns;
    std::vector<Lane> _lanes;
    std::map<int64_t, std::vector<CBlock>> _blocks;
    std::vector<Batch> _log;
    std::map<int64_t, std::vector<const Batch*>> _batches;
    zorbench::TempDir _rawDir{"zor_bench_raw_"};
    std::unique_ptr<rocksdb::TransactionDB> _rawDb;
};
}  // namespace

int main(int argc, char** argv)
{
    const bool shortMode = zorbench::TakeShortFlag(argc, argv);
    std::unique_ptr<SaveBench> bench;
    try
    {
        bench = std::make_unique<SaveBench>(shortMode);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "block saving set-up failed: %s\n", e.what());
        return 1;
    }
    // Every node run comes first: the bound reads what they committed.
    for (int64_t size : kBlockSizes)
    {
        benchmark::RegisterBenchmark("save/node", [&](benchmark::State& s) { bench->Node(s); })
            ->Arg(size)
            ->Iterations(static_cast<benchmark::IterationCount>(bench->Count(size)))
            ->UseRealTime();
    }
    for (int64_t size : kBlockSizes)
    {
        benchmark::RegisterBenchmark("save/bound", [&](benchmark::State& s) { bench->Bound(s); })
            ->Arg(size)
            ->Iterations(static_cast<benchmark::IterationCount>(bench->Count(size)))
            ->UseRealTime();
    }

    zorbench::TableSpec spec;
    spec.title = "Block saving: blocks/s; bound = the same writes in one RocksDB transaction per block";
    spec.unit = "blocks/s";
    spec.extras = {{"txs", "transfers/s", 1.0}};
    const int rc = zorbench::RunAndPrint(argc, argv, spec);
    bench.reset();
    return rc;
}
