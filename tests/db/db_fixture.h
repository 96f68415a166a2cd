#ifndef ZOR_TESTS_DB_DB_FIXTURE_H
#define ZOR_TESTS_DB_DB_FIXTURE_H

#include <cstdlib>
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

// For death tests: a death-test child runs the test again in a new process, so a
// directory named by its own pid would be left behind when the child ends with
// _exit. The parent makes the directory and hands its path to the child through the
// environment; the child opens the store there and only the parent removes it.
class StoreDeathTestBase : public ::testing::Test
{
protected:
    static constexpr const char* kDirVariable = "ZOR_DB_DEATH_TEST_DIR";

    void SetUp() override
    {
        if (const char* inherited = std::getenv(kDirVariable))
        {
            _dir = inherited;  // the child: the parent's directory
            _owner = false;
        }
        else
        {
            _dir = std::filesystem::temp_directory_path() /
                   ("zor_db_death_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
            std::filesystem::remove_all(_dir);
            std::filesystem::create_directories(_dir);
            ::setenv(kDirVariable, _dir.c_str(), 1);
            _owner = true;
        }
    }

    void TearDown() override
    {
        DBDestory();
        if (_owner)
        {
            ::unsetenv(kDirVariable);
            std::filesystem::remove_all(_dir);
        }
    }

    // Opens the store in the shared directory; call it inside the death statement.
    static bool OpenStore()
    {
        const char* dir = std::getenv(kDirVariable);
        return dir != nullptr && DBInit(std::string(dir) + "/db");
    }

    std::filesystem::path _dir;
    bool _owner = false;
};

#endif
