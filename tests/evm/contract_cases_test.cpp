// The compiled contracts of contracts/cases.json (deploys and calls of real solc
// output: CREATE/CREATE2, try/catch, receive/fallback, DELEGATECALL, transient
// storage, built-ins, arithmetic) give exactly what the oracle answered in
// contracts/expected.json.

#include <gtest/gtest.h>

#include "case_runner.h"
#include "test_data.h"

namespace zvmtest
{
namespace
{
class ContractCases : public ::testing::TestWithParam<size_t>
{
};

TEST_P(ContractCases, MatchTheOracle)
{
    static const nlohmann::json cases = LoadJson(EvmTestsDir() + "/contracts/cases.json");
    static const nlohmann::json expected = LoadJson(EvmTestsDir() + "/contracts/expected.json");
    const nlohmann::json& c = cases.at(GetParam());
    SCOPED_TRACE(c.at("name").get<std::string>());
    nlohmann::json own = RunCase(c);
    auto diffs = CompareAnswers(own, expected.at(GetParam()));
    for (const auto& d : diffs) ADD_FAILURE() << d;
}

INSTANTIATE_TEST_SUITE_P(Solc, ContractCases, ::testing::Range<size_t>(0, 8));
}  // namespace
}  // namespace zvmtest
