#ifndef ZOR_TESTS_API_BUILT_TX_CHECK_H
#define ZOR_TESTS_API_BUILT_TX_CHECK_H

// Checks of an unsigned transaction a building route answered.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/transaction.h"
#include "proto/transaction.pb.h"

namespace apitest
{
// Three outputs: `paidValue` to `paidAddr`, the change to `from`, the gas burnt; the
// gas is the one the reply names and the outputs with it spend exactly `funds`.
inline void ExpectPaidChangeAndGas(const CTransaction& tx, const nlohmann::json& result, const std::string& paidAddr,
                                   int64_t paidValue, const std::string& from, uint64_t funds)
{
    ASSERT_EQ(tx.utxo().vout_size(), 3);
    EXPECT_EQ(tx.utxo().vout(0).addr(), paidAddr);
    EXPECT_EQ(tx.utxo().vout(0).value(), paidValue);
    EXPECT_EQ(tx.utxo().vout(1).addr(), from);
    EXPECT_EQ(tx.utxo().vout(2).addr(), "VirtualBurnGas");
    uint64_t gas = 0;
    ASSERT_EQ(CalculateGas(tx, gas), 0);
    EXPECT_EQ(std::to_string(gas), result["gas"]);
    EXPECT_EQ(static_cast<uint64_t>(tx.utxo().vout(2).value()), gas);
    EXPECT_EQ(static_cast<uint64_t>(tx.utxo().vout(0).value() + tx.utxo().vout(1).value()) + gas, funds);
}
}  // namespace apitest

#endif
