// Small case files of tests/evm/cases, each with the independent EVM's answer
// beside it ("oracle": what "node oracle.mjs run -" answered for "case"): warm
// built-ins, creation collisions, self-destruct under the same-transaction rule,
// failed init code. The own interpreter over the in-memory host gives the same.

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "case_runner.h"
#include "test_data.h"

namespace zvmtest
{
namespace
{
std::vector<std::string> CaseFiles()
{
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(ZOR_SOURCE_DIR) + "/tests/evm/cases"))
        if (e.path().extension() == ".json") files.insert(e.path().string());
    return {files.begin(), files.end()};
}

class OracleCases : public ::testing::TestWithParam<std::string>
{
};

TEST_P(OracleCases, MatchTheOracle)
{
    const nlohmann::json file = LoadJson(GetParam());
    SCOPED_TRACE(file.value("why", std::string()));
    for (const auto& d : CompareAnswers(RunCase(file.at("case")), file.at("oracle"))) ADD_FAILURE() << d;
}

INSTANTIATE_TEST_SUITE_P(Files, OracleCases, ::testing::ValuesIn(CaseFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return std::filesystem::path(info.param).stem().string();
                         });
}  // namespace
}  // namespace zvmtest
