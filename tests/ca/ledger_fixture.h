#ifndef ZOR_TESTS_CA_LEDGER_FIXTURE_H
#define ZOR_TESTS_CA_LEDGER_FIXTURE_H

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "db/bonus_addr_cache.h"
#include "db/db_api.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"

// A fresh chain store per test, written through the store layer's own writers and
// removed afterwards. The bonus-address cache starts empty in every test.
class LedgerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        _dir = std::filesystem::temp_directory_path() /
               ("zor_ca_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        std::filesystem::remove_all(_dir);
        ASSERT_TRUE(DBInit(_dir.string()));
        MagicSingleton<BonusAddrCache>::DesInstance();
    }

    void TearDown() override
    {
        DBDestory();
        MagicSingleton<BonusAddrCache>::DesInstance();
        std::filesystem::remove_all(_dir);
    }

public:
    // Runs the writes in one store transaction and commits it.
    static void Write(const std::function<void(DBReadWriter&)>& writes)
    {
        DBReadWriter writer("ledger test");
        writes(writer);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    static void SetTop(unsigned int top)
    {
        Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetBlockTop(top), DB_SUCCESS); });
    }

    // A record with the given outputs; `data` is its JSON data text.
    static CTransaction MakeTx(const std::string& hash, uint64_t time, uint32_t txType,
                               const std::vector<std::pair<std::string, int64_t>>& outputs,
                               const std::string& data = "")
    {
        CTransaction tx;
        tx.set_hash(hash);
        tx.set_time(time);
        tx.set_txtype(txType);
        tx.set_type("Tx");
        tx.set_data(data);
        for (const auto& [addr, value] : outputs)
        {
            auto* out = tx.mutable_utxo()->add_vout();
            out->set_addr(addr);
            out->set_value(value);
        }
        return tx;
    }

    static void StoreTx(DBReadWriter& w, const CTransaction& tx)
    {
        ASSERT_EQ(w.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
    }

    // A stake of `addr` as block saving records it.
    static void RecordStake(DBReadWriter& w, const std::string& addr, const CTransaction& tx)
    {
        StoreTx(w, tx);
        ASSERT_EQ(w.SetStakeAddresses(addr), DB_SUCCESS);
        ASSERT_EQ(w.SetStakeAddressUtxo(addr, tx.hash()), DB_SUCCESS);
    }

    // An investment of `investor` in `node` as block saving records it.
    static void RecordInvest(DBReadWriter& w, const std::string& investor, const std::string& node,
                             const CTransaction& tx)
    {
        StoreTx(w, tx);
        ASSERT_EQ(w.SetInvestAddrByBonusAddr(node, investor), DB_SUCCESS);
        ASSERT_EQ(w.SetBonusAddrByInvestAddr(investor, node), DB_SUCCESS);
        ASSERT_EQ(w.SetBonusAddrInvestAddrUtxoByBonusAddr(node, investor, tx.hash()), DB_SUCCESS);
    }

protected:
    std::filesystem::path _dir;
};

// Fixed instants (UTC microseconds) of the cases.
inline constexpr uint64_t kSecond = 1000000ULL;
inline constexpr uint64_t kDay20240720 = 1721433600ULL * kSecond;  // 2024-07-20 00:00:00 UTC
inline constexpr uint64_t kHour = 3600ULL * kSecond;
inline constexpr uint64_t kCoin = 100000000ULL;

#endif
