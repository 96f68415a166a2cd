#ifndef ZOR_TESTS_DB_DB_FIXTURE_H
#define ZOR_TESTS_DB_DB_FIXTURE_H

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include "db/db_api.h"
#include "utils/magic_singleton.h"

// Every key and value of a closed store at the path, read with RocksDB itself.
inline std::map<std::string, std::string> DumpClosedStore(const std::string& path)
{
    std::map<std::string, std::string> all;
    rocksdb::DB* db = nullptr;
    rocksdb::Options options;
    rocksdb::Status status = rocksdb::DB::OpenForReadOnly(options, path, &db);
    EXPECT_TRUE(status.ok()) << status.ToString();
    if (!status.ok())
    {
        return all;
    }
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next())
    {
        all[it->key().ToString()] = it->value().ToString();
    }
    it.reset();
    delete db;
    return all;
}

// A fresh store in its own temporary directory, opened through DBInit and released
// (and removed) after the test.
class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _dir = std::filesystem::temp_directory_path() /
               ("zor_db_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(_dir);
        ASSERT_TRUE(DBInit(_dir.string()));
    }

    void TearDown() override
    {
        DBDestory();
        std::filesystem::remove_all(_dir);
    }

    std::filesystem::path _dir;
};

#endif
