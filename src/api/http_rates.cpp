// The rates endpoint: yesterday's supply, burn and stake, and the current earning rate.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/rpc_tx.h"
#include "ca/algorithm_reward.h"
#include "ca/block_economic_totals.h"
#include "include/logging.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
// Messages of the daily-total codes; filled once at start-up, read only afterwards.
const std::map<int32_t, std::string> ratesInfoErrorList = {
    {-101, "Failed to obtain the total flux"},
    {-102, "Failed to claim Utxo via periodic fetch"},
    {-103, "Failure to retrieve transaction via hash"},
    {-104, "Deserialization transaction failed"},
    {-201, "Failed to obtain the total burn amount"},
    {-202, "Failed to get the burn amount through the cycle"},
    {-203, "The amount destroyed on the day was greater than the total amount destroyed"},
    {-301, "Failure to obtain the total investment amount"},
    {-302, "Obtaining investment utxo through the cycle fails"},
    {-303, "Failure to retrieve transaction via hash"},
    {-304, "Deserialization transaction failed"},
};

// Looks the code up in the table above: -203 gets its own text, while a code without an entry,
// such as -105, gets the general circulation message. The code itself is passed on unchanged
// either way.
void RefuseTotal(GetRatesInfoAck& ack, int code)
{
    const auto found = ratesInfoErrorList.find(code);
    Refuse(ack, code, found != ratesInfoErrorList.end() ? found->second : "GetTotalCirculationYesterday error");
}
}  // namespace

// Works in a fixed order, since each step needs the earlier ones: circulation and burn give the
// supply, supply and investment give the staked percentage, and that gives the earning rate.
// Answer fields are filled along the way, so a late refusal comes after the earlier totals were
// already set.
void GetRatesInfo(uint64_t now, GetRatesInfoAck& ack)
{
    uint64_t circulation = 0;
    if (const int ret = GetTotalCirculationYesterday(now, circulation); ret < 0)
    {
        return RefuseTotal(ack, ret);
    }
    uint64_t burn = 0;
    if (const int ret = GetTotalBurnYesterday(now, burn); ret < 0)
    {
        return RefuseTotal(ack, ret);
    }
    // Nothing left to stake against: the ratio below would divide by zero.
    if (burn >= circulation)
    {
        ERRORLOG("total burn {} is not below the total circulation {}", burn, circulation);
        return Refuse(ack, kRatesNoCirculatingSupply, "The total burn is not below the total circulation");
    }
    // The check above keeps this unsigned subtraction from wrapping and leaves a supply of at
    // least 1.
    const uint64_t supply = circulation - burn;
    ack.TotalCirculatingSupply = std::to_string(supply);
    ack.TotalBurn = std::to_string(burn);

    uint64_t investment = 0;
    if (const int ret = GetTotalInvestmentYesterday(now, investment); ret < 0)
    {
        return RefuseTotal(ack, ret);
    }
    ack.TotalStaked = std::to_string(investment);
    // A fraction, not a percentage, with six decimals: 300 staked of a supply of 1200 gives
    // "0.250000".
    ack.StakingRate = std::to_string(static_cast<double>(investment) / static_cast<double>(supply));

    // The rate table is indexed from 0, so the lookup below uses one less than the percentage: 25
    // reads index 24 and 90 reads index 89. CalcEarningRate takes the percentage itself, without
    // that shift.
    const uint64_t percentage = ca_algorithm::CalcInvestPercentage(investment, supply);
    double rate = 0.0;
    // Percentages 25 ... 90 give indexes inside the table; only a year outside it fails,
    // and the endpoint frame answers that as its failed-work code.
    if (ca_algorithm::GetInflationRate(now, percentage - 1, rate) != 0)
    {
        throw std::runtime_error("no inflation rate for the current year");
    }
    const double earningRate = ca_algorithm::CalcEarningRate(rate, percentage);
    // A rate exactly at the maximum is still accepted.
    if (earningRate > ca_algorithm::kMaxEarningRate)
    {
        ERRORLOG("earning rate {} is above {}", earningRate, ca_algorithm::kMaxEarningRate);
        return Refuse(ack, -1, "The earning Rate is greater than the threshold");
    }
    // Set only after the limit check, so a rate above the maximum is logged but not written to
    // this field.
    ack.CurrentAPR = std::to_string(earningRate);
    Refuse(ack, 0, "success");
}

void _ApiGetRatesInfo(const httplib::Request& request, httplib::Response& response)
{
    ServeJsonEndpoint<GetRatesInfoReq, GetRatesInfoAck>(
        request, response, "GetRatesInfo", [](const GetRatesInfoReq&, GetRatesInfoAck& ack) {
            // The clock is read once per request, so all totals and the inflation rate are judged
            // at the same instant, even across midnight.
            GetRatesInfo(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(), ack);
        });
}
