// Block saving beside its bound. The node side is SaveBlock of a block of 1, 100 or
// 1000 transfers into the chain store in a transaction of its own, committed, as the
// block saving thread does. The bound writes the very keys and values each of those
// saves made, one block's writes per RocksDB TransactionDB transaction, into a
// fresh store opened with the chain store's options and written with its write
// options. Each save's writes are recorded after the node runs, untimed, by saving
// the same blocks into a copy of the store taken before them and diffing the
// copy's full dumps before and after each save (a record rewritten with its old
// value is not written again by the bound).
//
// The chain: the development genesis; a set-up block in which every funded
// development account spreads its genesis output over kLanesPerAccount accounts;
// then blocks whose transfer j passes lane j's output on to the next account, so
// that every block spends what the one before created and the unspent lists keep
// their length. Transfers carry 13 verify-signatures of real size: the issuing
// node's over the transfer, the flow signers' made once over a fixed text (saving
// checks no signature, and signing each one would make set-up minutes long).

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/utilities/transaction_db.h>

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

// One write of a block save.
struct Write
{
    bool put = true;
    std::string key;
    std::string value;
};
using Batch = std::vector<Write>;

// The writes that turn `before` into `after`: a put per new or changed record, a
// delete per record gone.
Batch Difference(const savetest::Dump& before, const savetest::Dump& after)
{
    Batch batch;
    for (const auto& [key, value] : after)
    {
        auto it = before.find(key);
        if (it == before.end() || it->second != value)
        {
            batch.push_back({true, key, value});
        }
    }
    for (const auto& [key, value] : before)
    {
        if (after.count(key) == 0)
        {
            batch.push_back({false, key, ""});
        }
    }
    return batch;
}

// Every record of the store at `path`, read through a read-only instance so that
// the open store is neither closed nor flushed. Throws when it cannot be opened.
savetest::Dump DumpLiveStore(const std::string& path)
{
    rocksdb::DB* raw = nullptr;
    rocksdb::Status status = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), path, &raw);
    if (!status.ok())
    {
        throw std::runtime_error("dump of the store: " + status.ToString());
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    savetest::Dump all;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next())
    {
        all[it->key().ToString()] = it->value().ToString();
    }
    if (!it->status().ok())
    {
        throw std::runtime_error("dump of the store: " + it->status().ToString());
    }
    return all;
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

        // The bound's recording replays the saves on a copy of the store as it is now.
        DBDestory();
        std::filesystem::copy(_storePath, _recordPath, std::filesystem::copy_options::recursive);
        if (!DBInit(_storePath))
        {
            throw std::runtime_error("the chain store did not open again");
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
        const std::vector<Batch>& batches = _batches[size];
        if (batches.size() != Count(size))
        {
            state.SkipWithError("the saves of this size were not all recorded");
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
            if (!WriteBatchOf(batches[next], writeOptions))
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

    // Once, after the node runs: saves the same blocks again, in the same order, into
    // the copy of the store taken before them, and records each save's writes as the
    // difference of the store's dumps before and after it. The bound's store starts
    // fresh, holding the records the copy held before the first save.
    void PrepareBound()
    {
        if (_rawDb)
        {
            return;
        }
        DBDestory();
        if (!DBInit(_recordPath))
        {
            throw std::runtime_error("the store copy did not open");
        }
        savetest::Dump before = DumpLiveStore(_recordPath);
        Batch earlier = Difference({}, before);
        for (int64_t size : kBlockSizes)
        {
            for (const CBlock& block : _blocks.at(size))
            {
                DBReadWriter db("bench record");
                if (ca_algorithm::SaveBlock(db, block, global::ca::SaveType::Broadcast,
                                            global::ca::BlockObtainMean::Normal) != 0 ||
                    db.TransactionCommit() != 0)
                {
                    throw std::runtime_error("a save into the store copy failed");
                }
                savetest::Dump after = DumpLiveStore(_recordPath);
                _batches[size].push_back(Difference(before, after));
                before = std::move(after);
            }
        }
        DBDestory();

        const rocksdb::Options options = ChainStoreOptions();
        rocksdb::TransactionDB* db = nullptr;
        rocksdb::Status status =
            rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), _rawDir.Path(), &db);
        if (!status.ok())
        {
            throw std::runtime_error("bound store: " + status.ToString());
        }
        _rawDb.reset(db);
        if (!WriteBatchOf(earlier, ChainStoreWriteOptions()))
        {
            throw std::runtime_error("bound store: the earlier records were not written");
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
    std::map<int64_t, std::vector<Batch>> _batches;
    zorbench::TempDir _rawDir{"zor_bench_raw_"};
    zorbench::TempDir _recordDir{"zor_bench_record_"};
    const std::string _recordPath = _recordDir.Path() + "/data.db";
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

    zorbench::TableLayout layout;
    layout.title = "Block saving: blocks/s; bound = the same writes in one RocksDB transaction per block";
    layout.unit = "blocks/s";
    layout.extras = {{"txs", "transfers/s", 1.0}};
    const int rc = zorbench::RunAndPrint(argc, argv, layout);
    bench.reset();
    return rc;
}
