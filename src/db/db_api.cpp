/*
 * Opens the process-wide store and gives readers and transactions their basic operations, turning
 * store statuses into DBStatus codes. A DBReader goes straight to committed data, while a
 * DBReadWriter works in one transaction and, once BeginOverlay has started gathering, keeps reads
 * and changes in a StoreOverlay. Gathered changes enter the transaction through _FlushOverlay, at
 * EndOverlay or just before a commit; a rollback forgets them. After a commit the writer marks the
 * touched bonus addresses dirty, so that the bonus cache does not keep a total from before the
 * change.
 */
#include "db/db_api.h"

#include <algorithm>

#include "db/bonus_addr_cache.h"
#include "db/stake_records_version.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"

bool DBInit(const std::string& path)
{
    auto store = MagicSingleton<RocksDB>::GetInstance();
    store->SetDBPath(path);
    rocksdb::Status status;
    if (!store->InitDB(status))
    {
        ERRORLOG("rocksdb init fail {}", status.ToString());
        return false;
    }
    // Whatever was computed from the records of the store open before is no answer
    // for this one.
    MagicSingleton<BonusAddrCache>::GetInstance()->DropAll();
    BumpStakeRecordsVersion();
    return true;
}

void DBDestory()
{
    MagicSingleton<RocksDB>::DesInstance();
}

DBReader::DBReader() : _reader(MagicSingleton<RocksDB>::GetInstance()) {}

DBStatus DBReader::ReadData(const std::string& key, std::string& value)
{
    if (key.empty())
    {
        return DB_EMPTY_KEY;
    }
    rocksdb::Status status;
    if (_reader.ReadData(key, value, status))
    {
        return DB_SUCCESS;
    }
    if (status.IsNotFound())
    {
        value.clear();
        return DB_NOT_FOUND;
    }
    return DB_ERROR;
}

namespace
{
// The slices point into the strings of keys and copy nothing, so the keys must outlive the
// multi-read that uses them.
std::vector<rocksdb::Slice> ToSlices(const std::vector<std::string>& keys)
{
    std::vector<rocksdb::Slice> slices;
    slices.reserve(keys.size());
    for (const auto& key : keys)
    {
        slices.emplace_back(key);
    }
    return slices;
}

// Folds the per-key statuses into one code. An absent key outranks other errors: one failed and
// one absent key give DB_NOT_FOUND, and only a failure with no absent key gives DB_ERROR.
DBStatus MultiReadResult(bool ok, size_t keyCount, const std::vector<std::string>& values,
                         const std::vector<rocksdb::Status>& statuses)
{
    if (ok)
    {
        // A successful read with a wrong number of values is an error, because callers match
        // values to keys by position.
        return values.size() == keyCount ? DB_SUCCESS : DB_ERROR;
    }
    for (const auto& status : statuses)
    {
        if (status.IsNotFound())
        {
            return DB_NOT_FOUND;
        }
    }
    return DB_ERROR;
}
}  // namespace

DBStatus DBReader::MultiReadData(const std::vector<std::string>& keys, std::vector<std::string>& values)
{
    if (keys.empty())
    {
        return DB_EMPTY_KEY;
    }
    std::vector<rocksdb::Status> statuses;
    bool ok = _reader.MultiReadData(ToSlices(keys), values, statuses);
    return MultiReadResult(ok, keys.size(), values, statuses);
}

DBReadWriter::DBReadWriter(const std::string& txnName)
    : _readWriter(MagicSingleton<RocksDB>::GetInstance(), txnName)
{
    ReTransactionInit();
}

DBReadWriter::~DBReadWriter()
{
    TransactionRollBack();
}

int DBReadWriter::ReTransactionInit()
{
    int ret = TransactionRollBack();
    if (ret != 0)
    {
        return ret;
    }
    _touchedBonusAddrs.clear();
    _touchedStakeRecords = false;
    _transactionOpen = true;
    if (!_readWriter.TransactionInit())
    {
        ERRORLOG("transction init error");
        return 1;
    }
    return 0;
}

int DBReadWriter::TransactionCommit()
{
    // Flushing comes first because the store commits only what is in the transaction, and records
    // still gathered in the overlay are not.
    if (_overlay && _FlushOverlay() != 0)
    {
        return 1;
    }
    rocksdb::Status status;
    if (!_readWriter.TransactionCommit(status))
    {
        ERRORLOG("TransactionCommit faild:{}:{}", static_cast<int>(status.code()), status.ToString());
        return 1;
    }
    _transactionOpen = false;
    // A recompute of the cache that ran between the change and the commit read the
    // store without the change; mark again now that the change is visible.
    if (!_touchedBonusAddrs.empty())
    {
        auto cache = MagicSingleton<BonusAddrCache>::GetInstance();
        for (const auto& bonusAddr : _touchedBonusAddrs)
        {
            cache->isDirty(bonusAddr, true);
        }
        _touchedBonusAddrs.clear();
    }
    if (_touchedStakeRecords)
    {
        // Raised after the commit, so that whoever sees the new version can already read the new
        // records.
        BumpStakeRecordsVersion();
        _touchedStakeRecords = false;
    }
    return 0;
}

int DBReadWriter::TransactionRollBack()
{
    // Done even when no transaction is open, as gathering can go on after a commit.
    if (_overlay)
    {
        _overlay->Clear();
    }
    if (!_transactionOpen)
    {
        return 0;
    }
    rocksdb::Status status;
    if (!_readWriter.TransactionRollBack(status))
    {
        ERRORLOG("transction rollback code:{} info:{}", static_cast<int>(status.code()), status.ToString());
        return 1;
    }
    return 0;
}

bool DBReadWriter::BeginOverlay()
{
    // A caller inside another's gathering gets false and so knows that the outer one, which got
    // true, has to call EndOverlay.
    if (_overlay || StoreOverlayBypassed())
    {
        return false;
    }
    _overlay = std::make_unique<StoreOverlay>();
    return true;
}

int DBReadWriter::EndOverlay()
{
    if (!_overlay)
    {
        return 0;
    }
    // Gathering ends whether or not the flush worked. On failure some records may already be in
    // the transaction, which is why it must be dropped.
    const int ret = _FlushOverlay();
    _overlay.reset();
    return ret;
}

void DBReadWriter::DiscardOverlay()
{
    if (_overlay)
    {
        _overlay->Clear();
    }
}

int DBReadWriter::_FlushOverlay()
{
    rocksdb::Status status;
    // The writes hold pointers to keys and values, so the overlay is cleared only after the last
    // one has been used.
    std::vector<StoreOverlay::Write> writes = _overlay->Changes();
    // In key order: the transaction's batch index and the memtable take ascending
    // keys far faster than the hash map's order.
    std::sort(writes.begin(), writes.end(),
              [](const StoreOverlay::Write& a, const StoreOverlay::Write& b) { return *a.key < *b.key; });
    for (const auto& write : writes)
    {
        // A null value stands for a deletion; an empty string is a real value and is written.
        const bool ok = write.value != nullptr ? _readWriter.WriteData(*write.key, *write.value, status)
                                               : _readWriter.DeleteData(*write.key, status);
        if (!ok)
        {
            ERRORLOG("gathered record {} not written: {}", *write.key, status.ToString());
            _overlay->Clear();
            return 1;
        }
    }
    _overlay->Clear();
    return 0;
}

bool DBReadWriter::_LoadForUpdate(const std::string& key)
{
    // A gathered record may carry changes the store has not seen, so it is not read again.
    if (_overlay->Find(key) != nullptr)
    {
        return true;
    }
    rocksdb::Status status;
    std::string stored;
    if (_readWriter.ReadForUpdate(key, stored, status))
    {
        _overlay->Load(key, true, stored);
        return true;
    }
    if (status.IsNotFound())
    {
        _overlay->Load(key, false, stored);
        return true;
    }
    return false;
}

DBStatus DBReadWriter::ReadData(const std::string& key, std::string& value)
{
    if (key.empty())
    {
        return DB_EMPTY_KEY;
    }
    if (!_overlay)
    {
        return _StoreRead(key, value);
    }
    if (const StoreOverlay::Record* record = _overlay->Find(key))
    {
        // A key known to be absent, or erased by this transaction, answers here although the store
        // may still hold it.
        if (!record->present)
        {
            value.clear();
            return DB_NOT_FOUND;
        }
        value = record->value;
        return DB_SUCCESS;
    }
    const DBStatus ret = _StoreRead(key, value);
    // Both answers are remembered, so a repeated read of a missing key does not reach the store
    // either. An error is not, and the next read tries again.
    if (ret == DB_SUCCESS || ret == DB_NOT_FOUND)
    {
        _overlay->Load(key, ret == DB_SUCCESS, value);
    }
    return ret;
}

DBStatus DBReadWriter::_StoreRead(const std::string& key, std::string& value)
{
    rocksdb::Status status;
    if (_readWriter.ReadData(key, value, status))
    {
        return DB_SUCCESS;
    }
    if (status.IsNotFound())
    {
        value.clear();
        return DB_NOT_FOUND;
    }
    return DB_ERROR;
}

DBStatus DBReadWriter::MultiReadData(const std::vector<std::string>& keys, std::vector<std::string>& values)
{
    if (keys.empty())
    {
        return DB_EMPTY_KEY;
    }
    if (!_overlay)
    {
        std::vector<rocksdb::Status> statuses;
        bool ok = _readWriter.MultiReadData(ToSlices(keys), values, statuses);
        return MultiReadResult(ok, keys.size(), values, statuses);
    }
    // Known keys answer from the overlay; the others in one multi-read.
    std::vector<std::string> answered(keys.size());
    // Positions in keys still to be read: for keys A, B, C with B gathered this is 0 and 2, so
    // read[1] fills answered[2].
    std::vector<size_t> unknown;
    bool absent = false;
    for (size_t i = 0; i < keys.size(); ++i)
    {
        if (const StoreOverlay::Record* record = _overlay->Find(keys[i]))
        {
            absent = absent || !record->present;
            answered[i] = record->present ? record->value : std::string();
        }
        else
        {
            unknown.push_back(i);
        }
    }
    bool failed = false;
    if (!unknown.empty())
    {
        std::vector<rocksdb::Slice> slices;
        slices.reserve(unknown.size());
        for (size_t i : unknown)
        {
            slices.emplace_back(keys[i]);
        }
        std::vector<std::string> read;
        std::vector<rocksdb::Status> statuses;
        // The overall result is not used, since each key's own status is examined below.
        _readWriter.MultiReadData(slices, read, statuses);
        if (statuses.size() != unknown.size() || read.size() != unknown.size())
        {
            return DB_ERROR;
        }
        for (size_t j = 0; j < unknown.size(); ++j)
        {
            const std::string& key = keys[unknown[j]];
            if (statuses[j].ok())
            {
                _overlay->Load(key, true, read[j]);
                answered[unknown[j]] = std::move(read[j]);
            }
            else if (statuses[j].IsNotFound())
            {
                _overlay->Load(key, false, std::string());
                absent = true;
            }
            else
            {
                failed = true;
            }
        }
    }
    // Found values are handed over even when another key is absent or failed. Absence then wins
    // over failure, in line with MultiReadResult.
    values = std::move(answered);
    if (absent)
    {
        return DB_NOT_FOUND;
    }
    return failed ? DB_ERROR : DB_SUCCESS;
}

DBStatus DBReadWriter::WriteData(const std::string& key, const std::string& value)
{
    rocksdb::Status status;
    if (!_overlay)
    {
        return _readWriter.WriteData(key, value, status) ? DB_SUCCESS : DB_ERROR;
    }
    // The real write comes only at the flush, so CheckWrite is asked now: a refusal reaches this
    // caller and leaves the overlay as it was.
    if (!_readWriter.CheckWrite(key, &value, status))
    {
        return DB_ERROR;
    }
    _overlay->Put(key, value);
    return DB_SUCCESS;
}

DBStatus DBReadWriter::WriteData(const std::string& key, std::string&& value)
{
    rocksdb::Status status;
    if (!_overlay)
    {
        return _readWriter.WriteData(key, value, status) ? DB_SUCCESS : DB_ERROR;
    }
    if (!_readWriter.CheckWrite(key, &value, status))
    {
        return DB_ERROR;
    }
    // The move comes after CheckWrite, which still needs the text, and is spelled out because a
    // named rvalue reference would otherwise be passed as an lvalue.
    _overlay->Put(key, std::move(value));
    return DB_SUCCESS;
}

DBStatus DBReadWriter::DeleteData(const std::string& key)
{
    rocksdb::Status status;
    if (!_overlay)
    {
        return _readWriter.DeleteData(key, status) ? DB_SUCCESS : DB_ERROR;
    }
    if (!_readWriter.CheckWrite(key, nullptr, status))
    {
        return DB_ERROR;
    }
    _overlay->Erase(key);
    return DB_SUCCESS;
}

DBStatus DBReadWriter::MergeValue(const std::string& key, const std::string& value, bool front)
{
    rocksdb::Status status;
    if (!_overlay)
    {
        return _readWriter.MergeValue(key, value, status, front) ? DB_SUCCESS : DB_ERROR;
    }
    // The list is edited in memory, so its current content has to be loaded first. The record is
    // then written once at the flush, however many items were added.
    if (!_readWriter.CheckWrite(key, &value, status) || !_LoadForUpdate(key))
    {
        return DB_ERROR;
    }
    return _overlay->MergeItem(key, value, front) ? DB_SUCCESS : DB_ERROR;
}

DBStatus DBReadWriter::RemoveMergeValue(const std::string& key, const std::string& value)
{
    rocksdb::Status status;
    if (!_overlay)
    {
        return _readWriter.RemoveMergeValue(key, value, status) ? DB_SUCCESS : DB_ERROR;
    }
    if (!_readWriter.CheckWrite(key, &value, status) || !_LoadForUpdate(key))
    {
        return DB_ERROR;
    }
    // A removal the overlay turns down is answered as DB_ERROR, the same as a store failure.
    return _overlay->RemoveItem(key, value) ? DB_SUCCESS : DB_ERROR;
}
