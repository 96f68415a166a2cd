/*
 * Opens and closes one RocksDB TransactionDB and runs reads, writes and list edits on it, on
 * committed data or inside a pessimistic transaction. A read or write takes the usage lock shared,
 * checks the open flag, calls RocksDB and turns its status into a bool. Closing clears the flag
 * first and then takes the same lock exclusively. Ended transaction objects go back to the store,
 * which keeps one for the next begin. An I/O error on a read, or a background error, leads to
 * DBFatalExit, which is entered only after the usage lock is dropped.
 */
#include "db/rocksdb.h"

#include <rocksdb/utilities/write_batch_with_index.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "db/db_api.h"
#include "db/list_value.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"

namespace
{
// RocksDB's Status::Code of an I/O error.
bool IsIOError(const rocksdb::Status& status)
{
    return status.code() == rocksdb::Status::kIOError;
}

const char* const kNotInit = "rocksdb not init";
const char* const kTxnNull = "transaction is null";
const char* const kKeyEmpty = "key is empty";
const char* const kValueEmpty = "value is empty";
}  // namespace

// Fills the code, subcode, severity and info placeholders. The status expression is evaluated four
// times, so pass a plain variable.
#define ZOR_STATUS_ARGS(s) static_cast<int>((s).code()), static_cast<int>((s).subcode()), static_cast<int>((s).severity()), (s).ToString()

rocksdb::Options ChainStoreOptions()
{
    rocksdb::Options options;
    options.create_if_missing = true;
    options.IncreaseParallelism(16);
    // A memtable budget of 512 MiB (512 * 1024 * 1024 bytes), from which RocksDB derives its write
    // buffer and level sizes.
    options.OptimizeLevelStyleCompaction(536870912);
    options.listeners.emplace_back(std::make_shared<BackgroundErrorListener>());
    return options;
}

rocksdb::WriteOptions ChainStoreWriteOptions()
{
    return rocksdb::WriteOptions();
}

RocksDB::~RocksDB()
{
    DestoryDB();
    std::lock_guard<std::mutex> lock(_mutex);
    _db = nullptr;
    _initSuccess = false;
}

void RocksDB::SetDBPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _path = path;
}

std::string RocksDB::GetDBPath() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _path;
}

bool RocksDB::InitDB(rocksdb::Status& status)
{
    // The lock order is _usage before _mutex, as in the operations, which hold _usage while
    // IsInitSuccess takes _mutex. The other way round could deadlock.
    std::unique_lock<std::shared_mutex> usage(_usage);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The handle is tested as well as the flag: after a failed Close the flag is false but the
        // handle is still set, and opening over it would lose that handle.
        if (_initSuccess || _db != nullptr)
        {
            return false;
        }
        // Copied so that Open runs without _mutex and IsInitSuccess can answer false meanwhile.
        path = _path;
    }

    const rocksdb::Options options = ChainStoreOptions();
    rocksdb::TransactionDBOptions txnDbOptions;

    rocksdb::TransactionDB* db = nullptr;
    status = rocksdb::TransactionDB::Open(options, txnDbOptions, path, &db);
    if (!status.ok())
    {
        ERRORLOG("rocksdb {} Open failed code:({}),subcode:({}),severity:({}),info:({})", path, ZOR_STATUS_ARGS(status));
        delete db;
        return false;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _db = db;
    _initSuccess = true;
    return true;
}

void RocksDB::DestoryDB()
{
    {
        // Clearing the flag first turns away operations that start from now on, so the wait below
        // covers only those already past their check. _mutex is released before _usage is
        // requested, because a running operation may need _mutex to finish.
        std::lock_guard<std::mutex> lock(_mutex);
        _initSuccess = false;
    }
    // Waits until no operation still uses the handle.
    std::unique_lock<std::shared_mutex> usage(_usage);
    if (_db == nullptr)
    {
        return;
    }
    {
        // The spare belongs to this database and must be deleted before it.
        std::lock_guard<std::mutex> spare(_spareMutex);
        delete _spare;
        _spare = nullptr;
        _spareBatchBytes = 0;
    }
    rocksdb::Status status = _db->Close();
    if (!status.ok())
    {
        ERRORLOG("rocksdb {} Close failed code:({}),subcode:({}),severity:({}),info:({})", GetDBPath(), ZOR_STATUS_ARGS(status));
        // The handle stays, so a later call tries Close again; the flag stays false, so operations
        // remain refused.
        return;
    }
    delete _db;
    _db = nullptr;
}

bool RocksDB::IsInitSuccess()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _initSuccess;
}

void RocksDB::GetDBMemoryUsage(std::string& text)
{
    std::shared_lock<std::shared_mutex> usage(_usage);
    if (!IsInitSuccess() || _db == nullptr)
    {
        return;
    }
    static const std::pair<const char*, const char*> kProperties[] = {
        {"rocksdb.block-cache-usage", "block_cache_usage: "},
        {"rocksdb.estimate-table-readers-mem", "estimate_table_readers_mem: "},
        {"rocksdb.cur-size-all-mem-tables", "cur_size_all_mem_tables: "},
        {"rocksdb.block-cache-pinned-usage", "block_cache_pinned_usage: "},
    };
    for (const auto& [property, label] : kProperties)
    {
        std::string value;
        if (_db->GetProperty(property, &value))
        {
            text += label;
            text += value;
            text += "\n";
        }
    }
}

// Empties the slot under its own mutex, so two threads beginning transactions at once cannot get
// the same object. The caller owns the result, which is null with a size of 0 when nothing was
// kept.
rocksdb::Transaction* RocksDB::_TakeSpare(size_t& batchBytes)
{
    std::lock_guard<std::mutex> lock(_spareMutex);
    rocksdb::Transaction* txn = _spare;
    batchBytes = _spareBatchBytes;
    _spare = nullptr;
    _spareBatchBytes = 0;
    return txn;
}

// Takes ownership of txn. With a spare of 4000 bytes, a candidate of 9000 replaces it and the old
// one is deleted; a candidate of 4000 or less is deleted itself, since only a strictly larger one
// wins.
void RocksDB::_KeepSpare(rocksdb::Transaction* txn, size_t batchBytes)
{
    rocksdb::Transaction* dropped = txn;
    {
        std::lock_guard<std::mutex> lock(_spareMutex);
        if (_spare == nullptr || batchBytes > _spareBatchBytes)
        {
            dropped = _spare;
            _spare = txn;
            _spareBatchBytes = batchBytes;
        }
    }
    delete dropped;
}

void DBFatalExit()
{
    static std::atomic<bool> exiting{false};
    // exchange returns false to the first caller only. Later callers must not return either,
    // because the read methods have no return statement after this call, so they sleep until the
    // process ends.
    if (exiting.exchange(true))
    {
        // Another thread is already ending the process.
        for (;;)
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    // Holding the pointer here and in the closing thread keeps the store alive after DBDestory,
    // even when the close overruns its wait.
    std::shared_ptr<RocksDB> store = MagicSingleton<RocksDB>::GetInstance();
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    // The close gets its own thread because it may wait without limit for an operation that keeps
    // the usage lock; this thread waits on the future instead, for at most 3000 ms.
    std::thread(
        [store, closed]()
        {
            store->DestoryDB();
            closed->set_value();
        })
        .detach();
    if (done.wait_for(std::chrono::milliseconds(kBackgroundErrorCloseWaitMs)) != std::future_status::ready)
    {
        ERRORLOG("rocksdb close did not finish within {} ms", kBackgroundErrorCloseWaitMs);
    }
    DBDestory();
    // std::_Exit skips destructors and exit handlers, so buffered log lines would be lost without
    // this flush.
    if (auto logger = MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN))
    {
        logger->flush();
    }
    std::_Exit(255);
}

void BackgroundErrorListener::OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* status)
{
    if (status != nullptr)
    {
        ERRORLOG("RocksDB Background Error {} code:({}),subcode:({}),severity:({}),info:({})", static_cast<int>(reason),
                 ZOR_STATUS_ARGS(*status));
    }
    else
    {
        ERRORLOG("RocksDB Background Error {}", static_cast<int>(reason));
    }
    // Closing waits for RocksDB's background work, this callback included: never
    // close from here.
    std::thread([]() { DBFatalExit(); }).detach();
}

RocksDBReader::RocksDBReader(std::shared_ptr<RocksDB> store) : _store(std::move(store)) {}

// The inner block releases the usage lock before DBFatalExit. If it were still held there,
// DestoryDB could not get the lock exclusively and the close would use up its whole wait. The
// other reads and the list edits have the same shape.
bool RocksDBReader::ReadData(const std::string& key, std::string& value, rocksdb::Status& status)
{
    {
        std::shared_lock<std::shared_mutex> usage(_store->_usage);
        if (!_store->IsInitSuccess())
        {
            ERRORLOG("{}", kNotInit);
            // Aborted keeps a refusal apart from a missing record, which answers IsNotFound; both
            // return false.
            status = rocksdb::Status::Aborted();
            return false;
        }
        if (key.empty())
        {
            ERRORLOG("{}", kKeyEmpty);
            status = rocksdb::Status::Aborted();
            return false;
        }
        status = _store->_db->Get(_readOptions, key, &value);
        if (status.ok())
        {
            return true;
        }
        if (status.IsNotFound())
        {
            TRACELOG("rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", key, ZOR_STATUS_ARGS(status));
            return false;
        }
        ERRORLOG("rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", key, ZOR_STATUS_ARGS(status));
        if (!IsIOError(status))
        {
            return false;
        }
    }
    DBFatalExit();
}

bool RocksDBReader::MultiReadData(const std::vector<rocksdb::Slice>& keys, std::vector<std::string>& values,
                                  std::vector<rocksdb::Status>& statuses)
{
    statuses.clear();
    {
        std::shared_lock<std::shared_mutex> usage(_store->_usage);
        if (!_store->IsInitSuccess())
        {
            ERRORLOG("{}", kNotInit);
            statuses.push_back(rocksdb::Status::Aborted());
            return false;
        }
        if (keys.empty())
        {
            ERRORLOG("{}", kKeyEmpty);
            statuses.push_back(rocksdb::Status::Aborted());
            return false;
        }
        // The slices only point at key bytes, which the caller must keep alive until this returns.
        statuses = _store->_db->MultiGet(_readOptions, keys, &values);
        bool ok = true;
        bool fatal = false;
        // A miss fails the call but not the loop: with keys k1, k2, k3 and only k2 absent, the
        // statuses are ok, not found, ok, the values of k1 and k3 are filled, and the answer is
        // false. An I/O error stops the loop at once.
        for (size_t i = 0; i < statuses.size(); ++i)
        {
            const rocksdb::Status& s = statuses[i];
            if (s.ok())
            {
                continue;
            }
            ok = false;
            if (s.IsNotFound())
            {
                TRACELOG("rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", keys[i].ToString(), ZOR_STATUS_ARGS(s));
                continue;
            }
            ERRORLOG("rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", keys[i].ToString(), ZOR_STATUS_ARGS(s));
            if (IsIOError(s))
            {
                fatal = true;
                break;
            }
        }
        if (!fatal)
        {
            return ok;
        }
    }
    DBFatalExit();
}

RocksDBReadWriter::RocksDBReadWriter(std::shared_ptr<RocksDB> store, const std::string& txnName)
    : _txnName(txnName), _store(std::move(store))
{
}

RocksDBReadWriter::~RocksDBReadWriter()
{
    if (_txn == nullptr)
    {
        return;
    }
    // Keeps DestoryDB from deleting the handle while the transaction object, which refers to it,
    // is being deleted.
    std::shared_lock<std::shared_mutex> usage(_store->_usage);
    // On a closed store the handle is gone and the transaction object with it must
    // not be touched; it is left behind unwritten.
    if (_store->_db != nullptr)
    {
        // Deleting an unfinished transaction drops its batch and releases its key locks. The
        // handle is tested, not the open flag, so this also works while a close is waiting.
        delete _txn;
    }
    _txn = nullptr;
}

// Reports the first guard that fails, in this order, and leaves status alone when all pass. A null
// value means that there is none to check; MultiReadData passes an empty key list as an empty key.
bool RocksDBReadWriter::_CheckGuards(bool keyEmpty, const std::string* value, rocksdb::Status& status)
{
    const char* failure = nullptr;
    if (!_store->IsInitSuccess())
    {
        failure = kNotInit;
    }
    else if (_txn == nullptr)
    {
        failure = kTxnNull;
    }
    else if (keyEmpty)
    {
        failure = kKeyEmpty;
    }
    else if (value != nullptr && value->empty())
    {
        failure = kValueEmpty;
    }
    if (failure == nullptr)
    {
        return true;
    }
    ERRORLOG("{}", failure);
    status = rocksdb::Status::Aborted();
    return false;
}

bool RocksDBReadWriter::TransactionInit()
{
    std::shared_lock<std::shared_mutex> usage(_store->_usage);
    if (!_store->IsInitSuccess())
    {
        ERRORLOG("{}", kNotInit);
        return false;
    }
    // A transaction left over (a failed commit or rollback) is discarded first.
    delete _txn;
    rocksdb::Transaction* spare = _store->_TakeSpare(_txnBatchBytes);
    // Given a spare, BeginTransaction reinitialises it and returns the same pointer, so its batch
    // memory is reused.
    _txn = _store->_db->BeginTransaction(_writeOptions, rocksdb::TransactionOptions(), spare);
    // Taken when there was no spare (deleting null does nothing) or it was not reused; the batch
    // is then a new one, so its recorded size restarts at 0.
    if (_txn != spare)
    {
        delete spare;
        _txnBatchBytes = 0;
    }
    return _txn != nullptr;
}

bool RocksDBReadWriter::TransactionCommit(rocksdb::Status& status)
{
    return _EndTransaction(true, status);
}

bool RocksDBReadWriter::TransactionRollBack(rocksdb::Status& status)
{
    return _EndTransaction(false, status);
}

bool RocksDBReadWriter::_EndTransaction(bool commit, rocksdb::Status& status)
{
    std::shared_lock<std::shared_mutex> usage(_store->_usage);
    if (!_store->IsInitSuccess() || _txn == nullptr)
    {
        ERRORLOG("{}", _store->IsInitSuccess() ? kTxnNull : kNotInit);
        status = rocksdb::Status::Aborted();
        return false;
    }
    // Ending the transaction empties its batch; how large it grew is read first.
    const size_t batchBytes = std::max(_txnBatchBytes, _txn->GetWriteBatch()->GetWriteBatch()->GetDataSize());
    status = commit ? _txn->Commit() : _txn->Rollback();
    if (!status.ok())
    {
        ERRORLOG("{} transction {} failed code:({}),subcode:({}),severity:({}),info:({})", _txnName,
                 commit ? "commit" : "rollback", ZOR_STATUS_ARGS(status));
        // _txn stays set, so the caller can still roll back; otherwise the next TransactionInit
        // discards it.
        return false;
    }
    // Ownership moves to the store, which may hand the object to another thread or delete it at
    // once, so _txn must be cleared and not used again.
    _store->_KeepSpare(_txn, batchBytes);
    _txn = nullptr;
    _txnBatchBytes = 0;
    return true;
}

bool RocksDBReadWriter::ReadData(const std::string& key, std::string& value, rocksdb::Status& status)
{
    {
        std::shared_lock<std::shared_mutex> usage(_store->_usage);
        if (!_CheckGuards(key.empty(), nullptr, status))
        {
            return false;
        }
        // Looks in the transaction's own batch first, then in the store, and takes no key lock:
        // another transaction may change the key afterwards. ReadForUpdate prevents that.
        status = _txn->Get(_readOptions, key, &value);
        if (status.ok())
        {
            return true;
        }
        if (status.IsNotFound())
        {
            TRACELOG("{} rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, key, ZOR_STATUS_ARGS(status));
            return false;
        }
        ERRORLOG("{} rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, key, ZOR_STATUS_ARGS(status));
        if (!IsIOError(status))
        {
            return false;
        }
    }
    DBFatalExit();
}

bool RocksDBReadWriter::MultiReadData(const std::vector<rocksdb::Slice>& keys, std::vector<std::string>& values,
                                      std::vector<rocksdb::Status>& statuses)
{
    {
        std::shared_lock<std::shared_mutex> usage(_store->_usage);
        // _CheckGuards reports one status while this method answers with a list, hence the local.
        rocksdb::Status guard;
        if (!_CheckGuards(keys.empty(), nullptr, guard))
        {
            statuses.push_back(guard);
            return false;
        }
        statuses = _txn->MultiGet(_readOptions, keys, &values);
        bool ok = true;
        bool fatal = false;
        for (size_t i = 0; i < statuses.size(); ++i)
        {
            const rocksdb::Status& s = statuses[i];
            if (s.ok())
            {
                continue;
            }
            ok = false;
            if (s.IsNotFound())
            {
                TRACELOG("{} rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, keys[i].ToString(), ZOR_STATUS_ARGS(s));
                continue;
            }
            ERRORLOG("{} rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, keys[i].ToString(), ZOR_STATUS_ARGS(s));
            if (IsIOError(s))
            {
                fatal = true;
                break;
            }
        }
        if (!fatal)
        {
            return ok;
        }
    }
    DBFatalExit();
}

// Runs under the caller's usage lock and so must not call DBFatalExit itself; it sets fatal, and
// the caller exits after releasing the lock.
bool RocksDBReadWriter::_ReadForUpdateLocked(const std::string& key, std::string& value, rocksdb::Status& status,
                                             bool& fatal)
{
    fatal = false;
    // The two flags ask for an exclusive lock and for validation against the transaction's
    // snapshot, if one is set. The lock is taken even when the key is absent, so two transactions
    // cannot both find a list missing and create it.
    status = _txn->GetForUpdate(_readOptions, key, &value, true, true);
    if (status.ok())
    {
        return true;
    }
    if (status.IsNotFound())
    {
        TRACELOG("{} rocksdb ReadForUpdate failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, key, ZOR_STATUS_ARGS(status));
        return false;
    }
    ERRORLOG("{} rocksdb ReadForUpdate failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, key, ZOR_STATUS_ARGS(status));
    fatal = IsIOError(status);
    return false;
}

bool RocksDBReadWriter::ReadForUpdate(const std::string& key, std::string& value, rocksdb::Status& status)
{
    {
        std::shared_lock<std::shared_mutex> usage(_store->_usage);
        if (!_CheckGuards(key.empty(), nullptr, status))
        {
            return false;
        }
        bool fatal = false;
        bool ok = _ReadForUpdateLocked(key, value, status, fatal);
        if (!fatal)
        {
            return ok;
        }
    }
    DBFatalExit();
}

// Put locks the key and adds the record to the batch; the store changes only at commit. It can
// fail on a lock timeout, for instance.
bool RocksDBReadWriter::_WriteLocked(const std::string& key, const std::string& value, rocksdb::Status& status)
{
    status = _txn->Put(key, value);
    if (status.ok())
    {
        return true;
    }
    if (status.IsNotFound())
    {
        TRACELOG("{} rocksdb WriteData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, key, ZOR_STATUS_ARGS(status));
    }
    else
    {
        ERRORLOG("{} rocksdb WriteData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, key, ZOR_STATUS_ARGS(status));
    }
    return false;
}

bool RocksDBReadWriter::_DeleteLocked(const std::string& key, rocksdb::Status& status)
{
    // Deleting an absent key succeeds too, since RocksDB does not look for it.
    status = _txn->Delete(key);
    if (status.ok())
    {
        return true;
    }
    if (status.IsNotFound())
    {
        TRACELOG("{} rocksdb DeleteData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, key, ZOR_STATUS_ARGS(status));
    }
    else
    {
        ERRORLOG("{} rocksdb DeleteData failed key:{} code:({}),subcode:({}),severity:({}),info:({})", _txnName, key, ZOR_STATUS_ARGS(status));
    }
    return false;
}

bool RocksDBReadWriter::WriteData(const std::string& key, const std::string& value, rocksdb::Status& status)
{
    std::shared_lock<std::shared_mutex> usage(_store->_usage);
    if (!_CheckGuards(key.empty(), &value, status))
    {
        return false;
    }
    return _WriteLocked(key, value, status);
}

bool RocksDBReadWriter::DeleteData(const std::string& key, rocksdb::Status& status)
{
    std::shared_lock<std::shared_mutex> usage(_store->_usage);
    if (!_CheckGuards(key.empty(), nullptr, status))
    {
        return false;
    }
    return _DeleteLocked(key, status);
}

// A null value skips the value check, which gives the guards of DeleteData; a non-null one gives
// those of WriteData.
bool RocksDBReadWriter::CheckWrite(const std::string& key, const std::string* value, rocksdb::Status& status)
{
    std::shared_lock<std::shared_mutex> usage(_store->_usage);
    return _CheckGuards(key.empty(), value, status);
}

// Reads, edits and writes back under the key's exclusive lock, so no other transaction can change
// the list in between. It uses the Locked helpers because ReadForUpdate and WriteData would lock
// _usage again, which a thread must not do with std::shared_mutex.
bool RocksDBReadWriter::MergeValue(const std::string& key, const std::string& value, rocksdb::Status& status, bool front)
{
    {
        std::shared_lock<std::shared_mutex> usage(_store->_usage);
        if (!_CheckGuards(key.empty(), &value, status))
        {
            return false;
        }
        std::string stored;
        bool fatal = false;
        if (_ReadForUpdateLocked(key, stored, status, fatal))
        {
            std::vector<std::string> items = SplitListValue(stored);
            bool present = false;
            for (const auto& item : items)
            {
                if (item == value)
                {
                    present = true;
                    break;
                }
            }
            // From "a_b_", adding "c" gives "a_b_c_", or "c_a_b_" with front; an item already
            // present keeps its place.
            if (!present)
            {
                if (front)
                {
                    items.insert(items.begin(), value);
                }
                else
                {
                    items.push_back(value);
                }
            }
            // Written even when the item was present, which turns a bare "a" into "a_".
            return _WriteLocked(key, JoinListValue(items), status);
        }
        // status still holds the result of the read. A new list is stored as the bare item,
        // without "_".
        if (status.IsNotFound())
        {
            return _WriteLocked(key, value, status);
        }
        if (!fatal)
        {
            return false;
        }
    }
    DBFatalExit();
}

bool RocksDBReadWriter::RemoveMergeValue(const std::string& key, const std::string& value, rocksdb::Status& status)
{
    {
        std::shared_lock<std::shared_mutex> usage(_store->_usage);
        if (!_CheckGuards(key.empty(), &value, status))
        {
            return false;
        }
        std::string stored;
        bool fatal = false;
        if (_ReadForUpdateLocked(key, stored, status, fatal))
        {
            std::vector<std::string> items = SplitListValue(stored);
            std::vector<std::string> kept;
            // "a_b_a_" without "a" becomes "b_". When the value is not in the list the items stay
            // as they are, but the text is still rewritten in normal form.
            for (auto& item : items)
            {
                if (item != value)
                {
                    kept.push_back(std::move(item));
                }
            }
            // An emptied list removes its key, so the next MergeValue finds it absent and stores a
            // bare item again.
            if (kept.empty())
            {
                return _DeleteLocked(key, status);
            }
            return _WriteLocked(key, JoinListValue(kept), status);
        }
        if (status.IsNotFound())
        {
            // Nothing to remove counts as success, so the caller must go by the return value, not
            // by status.ok().
            return true;
        }
        if (!fatal)
        {
            return false;
        }
    }
    DBFatalExit();
}
