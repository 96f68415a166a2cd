// The rates endpoint over a store of its own: the answer at fixed times and the
// refusals of each daily total.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/rpc_tx.h"
#include "db/db_api.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

#include "../db/db_fixture.h"
#include "handler_call.h"

namespace
{
// 1 June 00:00:00 UTC of 2023 (first year of the inflation table), 2026 and 2050
// (outside the table), in microseconds.
constexpr uint64_t kJune2023 = 1685577600ULL * 1000000;
constexpr uint64_t kJune2026 = 1780272000ULL * 1000000;
constexpr uint64_t kJune2050 = 2537654400ULL * 1000000;

class HttpRatesTest : public StoreTest
{
protected:
    // Running totals only: no day records, so yesterday's figures equal them.
    void StoreTotals(uint64_t circulation, uint64_t burn, uint64_t investment)
    {
        DBReadWriter writer("rates test");
        ASSERT_EQ(writer.SetTotalCirculation(circulation), DB_SUCCESS);
        ASSERT_EQ(writer.SetDM(burn), DB_SUCCESS);
        ASSERT_EQ(writer.SetTotalInvestAmount(investment), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

    static uint64_t Period(uint64_t time)
    {
        return MagicSingleton<TimeUtil>::GetInstance()->GetPeriod(time);
    }

    static GetRatesInfoAck Rates(uint64_t now)
    {
        GetRatesInfoAck ack;
        ack.code = 99;
        GetRatesInfo(now, ack);
        return ack;
    }
};

TEST_F(HttpRatesTest, AnswersSupplyStakeAndEarningRateByStakingPercentage)
{
    struct Case
    {
        uint64_t now;
        uint64_t investment;  // of a supply of 1000 after a burn of 50
        const char* stakingRate;
        const char* apr;
    };
    // 2026 inflation: 0.0595 up to index 24, then 0.001275 less per index, at least 0.015.
    const Case cases[] = {
        {kJune2026, 100, "0.100000", "0.238000"},  // P 10 raised to 25, index 24
        {kJune2026, 300, "0.300000", "0.177083"},  // 30.5 -> 30, index 29: 0.053125 / 0.3
        {kJune2026, 304, "0.304000", "0.177083"},  // 30.9 -> 30
        {kJune2026, 305, "0.305000", "0.167258"},  // 31.0 -> 31, index 30: 0.05185 / 0.31
        {kJune2026, 950, "0.950000", "0.016667"},  // 95 lowered to 90, index 89: 0.015 / 0.9
        {kJune2023, 100, "0.100000", "0.340000"},  // 0.085 / 0.25: the ceiling itself is answered
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.investment) + " at " + std::to_string(c.now));
        StoreTotals(1050, 50, c.investment);
        const GetRatesInfoAck ack = Rates(c.now);
        EXPECT_EQ(ack.code, 0);
        EXPECT_EQ(ack.message, "success");
        EXPECT_EQ(ack.TotalCirculatingSupply, "1000");
        EXPECT_EQ(ack.TotalBurn, "50");
        EXPECT_EQ(ack.TotalStaked, std::to_string(c.investment));
        EXPECT_EQ(ack.StakingRate, c.stakingRate);
        EXPECT_EQ(ack.CurrentAPR, c.apr);
    }
}

TEST_F(HttpRatesTest, RouteAnswersTheRecordAndRefusesAnUnreadableBody)
{
    StoreTotals(1050, 50, 300);
    const apitest::Json reply = apitest::Call(_ApiGetRatesInfo, {{"id", "7"}, {"jsonrpc", "2.0"}});
    EXPECT_EQ(reply["id"], "7");
    EXPECT_EQ(reply["method"], "GetRatesInfo");
    const apitest::Json& result = reply["result"];
    EXPECT_EQ(result["code"], 0);
    EXPECT_EQ(result["TotalCirculatingSupply"], "1000");
    EXPECT_EQ(result["StakingRate"], "0.300000");
    EXPECT_FALSE(result["CurrentAPR"].get<std::string>().empty());

    httplib::Request request;
    request.body = "{";
    httplib::Response response;
    _ApiGetRatesInfo(request, response);
    EXPECT_EQ(apitest::Json::parse(response.body)["result"]["code"], 9090);
}

TEST_F(HttpRatesTest, RefusesWithTheFailingTotalsCodeAndKeepsWhatWasFilled)
{
    // No running circulation at all.
    GetRatesInfoAck ack = Rates(kJune2026);
    EXPECT_EQ(ack.code, -101);
    EXPECT_EQ(ack.message, "Failed to obtain the total flux");
    EXPECT_TRUE(ack.TotalCirculatingSupply.empty());

    // A day's claim that does not parse: a code the list lacks.
    StoreTotals(1050, 50, 300);
    {
        DBReadWriter writer("rates test");
        ASSERT_EQ(writer.SetBonusUtxoByPeriod(Period(kJune2026), "claim"), DB_SUCCESS);
        ASSERT_EQ(writer.SetTransactionByHash("claim", "not a transaction"), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    ack = Rates(kJune2026);
    EXPECT_EQ(ack.code, -105);
    EXPECT_EQ(ack.message, "GetTotalCirculationYesterday error");

    // The day burned more than the running burn: only code and message.
    ack = Rates(kJune2023);
    ASSERT_EQ(ack.code, 0);
    {
        DBReadWriter writer("rates test");
        ASSERT_EQ(writer.SetburnAmountByPeriod(Period(kJune2023), 51), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    ack = Rates(kJune2023);
    EXPECT_EQ(ack.code, -203);
    EXPECT_EQ(ack.message, "The amount destroyed on the day was greater than the total amount destroyed");
    EXPECT_TRUE(ack.TotalCirculatingSupply.empty());
    EXPECT_TRUE(ack.TotalBurn.empty());

    // A day's investment that is not stored: supply and burn already answered.
    const uint64_t later = kJune2023 + 86400ULL * 1000000;
    {
        DBReadWriter writer("rates test");
        ASSERT_EQ(writer.SetInvestUtxoByPeriod(Period(later), "missing"), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    ack = Rates(later);
    EXPECT_EQ(ack.code, -303);
    EXPECT_EQ(ack.message, "Failure to retrieve transaction via hash");
    EXPECT_EQ(ack.TotalCirculatingSupply, "1000");
    EXPECT_EQ(ack.TotalBurn, "50");
    EXPECT_TRUE(ack.TotalStaked.empty());
    EXPECT_TRUE(ack.StakingRate.empty());
}

TEST_F(HttpRatesTest, RefusesABurnThatLeavesNoSupplyAndAYearWithoutRates)
{
    for (uint64_t burn : {1050ULL, 2000ULL})
    {
        StoreTotals(1050, burn, 0);
        const GetRatesInfoAck ack = Rates(kJune2026);
        EXPECT_EQ(ack.code, kRatesNoCirculatingSupply) << burn;
        EXPECT_TRUE(ack.TotalCirculatingSupply.empty());
        EXPECT_TRUE(ack.StakingRate.empty());
    }
    StoreTotals(1050, 50, 300);
    EXPECT_THROW(Rates(kJune2050), std::runtime_error);
}
}  // namespace
