#ifndef ZOR_DB_ROCKSDB_H
#define ZOR_DB_ROCKSDB_H

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

// The options the chain store is opened with and the write options of its
// transactions (the write-ahead log is written, not synced, per commit). For
// anything that must open or write a store the way the node does.
rocksdb::Options ChainStoreOptions();
rocksdb::WriteOptions ChainStoreWriteOptions();

// The one chain store of the process, a pessimistic RocksDB TransactionDB, reached
// as MagicSingleton<RocksDB>. Nothing outside src/db touches RocksDB directly.
//
// Every operation of RocksDBReader and RocksDBReadWriter holds the store's usage
// lock shared for its whole run; closing takes it exclusively, so a close waits for
// the operations in flight and no operation ever runs on a closed handle.
class RocksDB
{
public:
    RocksDB() = default;
    ~RocksDB();
    RocksDB(const RocksDB&) = delete;
    RocksDB& operator=(const RocksDB&) = delete;

    // Directory of the store; called before InitDB.
    void SetDBPath(const std::string& path);
    std::string GetDBPath() const;

    // Opens (creating when missing) the store at the path. true on success. false
    // when already open (status untouched) or when RocksDB refuses (status of the
    // open, logged). Called once at start-up, before other threads use the store.
    bool InitDB(rocksdb::Status& status);

    // Closes the store. From its first step every wrapper operation fails with
    // "rocksdb not init". Waits for operations in flight. A failed Close is logged
    // and keeps the handle. Any thread; more than one call is harmless.
    void DestoryDB();

    // Whether the store is open. Any thread.
    bool IsInitSuccess();

    // Appends one "label: value\n" line per available memory property; nothing on
    // a closed store. Any thread.
    void GetDBMemoryUsage(std::string& text);

private:
    friend class RocksDBReader;
    friend class RocksDBReadWriter;

    std::string _path;
    rocksdb::TransactionDB* _db = nullptr;
    // Guards the open flag.
    mutable std::mutex _mutex;
    bool _initSuccess = false;
    // Held shared by every wrapper operation, exclusively by DestoryDB.
    std::shared_mutex _usage;

    // One finished transaction object, kept for the next TransactionInit to reuse:
    // its write batch keeps the memory it grew into, so a block of many records is
    // not copied into a batch grown afresh (and faulted in) on every save. Of two
    // candidates the one whose batch grew larger is kept. The caller holds _usage
    // shared (DestoryDB exclusively).
    rocksdb::Transaction* _TakeSpare(size_t& batchBytes);
    void _KeepSpare(rocksdb::Transaction* txn, size_t batchBytes);
    std::mutex _spareMutex;
    rocksdb::Transaction* _spare = nullptr;
    size_t _spareBatchBytes = 0;
};

// Logs RocksDB background errors and ends the process with status 255. The close of
// the store is handed to another thread (bounded by kBackgroundErrorCloseWaitMs) so
// that it never runs inside RocksDB's own callback.
class BackgroundErrorListener : public rocksdb::EventListener
{
public:
    void OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* status) override;
};

// How long the process waits for the store to close after a background error or a
// read I/O error before it ends anyway.
inline constexpr int kBackgroundErrorCloseWaitMs = 3000;

// Closes the store (bounded by kBackgroundErrorCloseWaitMs), releases the singleton
// and ends the process with status 255. Never returns. Must not be called while the
// calling thread holds the store's usage lock.
[[noreturn]] void DBFatalExit();

// Plain reads of committed data, outside any transaction. One thread per object.
class RocksDBReader
{
public:
    explicit RocksDBReader(std::shared_ptr<RocksDB> store);

    // true: value filled. false: status says why (not found: trace log; other:
    // error log). Refused before RocksDB with Status::Aborted when the store is
    // closed or the key empty. An I/O error ends the process (status 255).
    bool ReadData(const std::string& key, std::string& value, rocksdb::Status& status);

    // One MultiGet; values and statuses get one entry per key, in key order. true
    // when every key was found. An empty key list or a closed store appends one
    // Aborted status and answers false. An I/O error ends the process.
    bool MultiReadData(const std::vector<rocksdb::Slice>& keys, std::vector<std::string>& values,
                       std::vector<rocksdb::Status>& statuses);

private:
    rocksdb::ReadOptions _readOptions;
    std::shared_ptr<RocksDB> _store;
};

// One pessimistic RocksDB transaction. Used by one thread. Destroying it does not
// roll back: its owner (DBReadWriter) does; an uncommitted transaction object left
// behind is discarded without being written.
class RocksDBReadWriter
{
public:
    RocksDBReadWriter(std::shared_ptr<RocksDB> store, const std::string& txnName);
    ~RocksDBReadWriter();
    RocksDBReadWriter(const RocksDBReadWriter&) = delete;
    RocksDBReadWriter& operator=(const RocksDBReadWriter&) = delete;

    // Begins a transaction; false when the store is closed or none was obtained.
    bool TransactionInit();
    // Commits. Success ends the transaction (its object goes back to the store for
    // reuse). Failure is logged and keeps the transaction open so the owner can roll
    // it back.
    bool TransactionCommit(rocksdb::Status& status);
    // Rolls back. Success ends the transaction as a commit does; failure keeps it.
    bool TransactionRollBack(rocksdb::Status& status);

    // Reads inside the transaction (its own writes are seen); as RocksDBReader.
    bool ReadData(const std::string& key, std::string& value, rocksdb::Status& status);
    bool MultiReadData(const std::vector<rocksdb::Slice>& keys, std::vector<std::string>& values,
                       std::vector<rocksdb::Status>& statuses);
    // Read taking the key's exclusive lock until the transaction ends.
    bool ReadForUpdate(const std::string& key, std::string& value, rocksdb::Status& status);

    // Put / Delete in the transaction. Empty keys (and empty values) are refused.
    // A write failure never ends the process.
    bool WriteData(const std::string& key, const std::string& value, rocksdb::Status& status);
    bool DeleteData(const std::string& key, rocksdb::Status& status);

    // List values: items joined as "a_b_", a bare "a" when created by one add.
    // MergeValue adds the item (front or back) unless present and rewrites the
    // list normalised. RemoveMergeValue removes every occurrence, deleting the key
    // when nothing remains; an absent key answers true with a not-found status.
    bool MergeValue(const std::string& key, const std::string& value, rocksdb::Status& status,
                    bool front = false);
    bool RemoveMergeValue(const std::string& key, const std::string& value, rocksdb::Status& status);

    // The guards of a write (store open, transaction begun, key and value not
    // empty) without writing: false (logged, Aborted status) when one fails.
    bool CheckWrite(const std::string& key, const std::string* value, rocksdb::Status& status);

private:
    // Commits or rolls back the open transaction and releases it on success.
    bool _EndTransaction(bool commit, rocksdb::Status& status);
    // The guards shared by every operation; the caller holds the usage lock.
    bool _CheckGuards(bool keyEmpty, const std::string* value, rocksdb::Status& status);
    bool _ReadForUpdateLocked(const std::string& key, std::string& value, rocksdb::Status& status,
                              bool& fatal);
    bool _WriteLocked(const std::string& key, const std::string& value, rocksdb::Status& status);
    bool _DeleteLocked(const std::string& key, rocksdb::Status& status);

    std::string _txnName;
    std::shared_ptr<RocksDB> _store;
    rocksdb::Transaction* _txn = nullptr;
    // The largest write batch _txn has held over its reuses (see RocksDB::_KeepSpare).
    size_t _txnBatchBytes = 0;
    rocksdb::WriteOptions _writeOptions = ChainStoreWriteOptions();
    rocksdb::ReadOptions _readOptions;
};

#endif
