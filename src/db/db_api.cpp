#include "db/db_api.h"

#include "db/bonus_addr_cache.h"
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

DBStatus MultiReadResult(bool ok, size_t keyCount, const std::vector<std::string>& values,
                         const std::vector<rocksdb::Status>& statuses)
{
    if (ok)
    {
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
    return 0;
}

int DBReadWriter::TransactionRollBack()
{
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

DBStatus DBReadWriter::ReadData(const std::string& key, std::string& value)
{
    if (key.empty())
    {
        return DB_EMPTY_KEY;
    }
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
    std::vector<rocksdb::Status> statuses;
    bool ok = _readWriter.MultiReadData(ToSlices(keys), values, statuses);
    return MultiReadResult(ok, keys.size(), values, statuses);
}

DBStatus DBReadWriter::WriteData(const std::string& key, const std::string& value)
{
    rocksdb::Status status;
    return _readWriter.WriteData(key, value, status) ? DB_SUCCESS : DB_ERROR;
}

DBStatus DBReadWriter::DeleteData(const std::string& key)
{
    rocksdb::Status status;
    return _readWriter.DeleteData(key, status) ? DB_SUCCESS : DB_ERROR;
}

DBStatus DBReadWriter::MergeValue(const std::string& key, const std::string& value, bool front)
{
    rocksdb::Status status;
    return _readWriter.MergeValue(key, value, status, front) ? DB_SUCCESS : DB_ERROR;
}

DBStatus DBReadWriter::RemoveMergeValue(const std::string& key, const std::string& value)
{
    rocksdb::Status status;
    return _readWriter.RemoveMergeValue(key, value, status) ? DB_SUCCESS : DB_ERROR;
}
