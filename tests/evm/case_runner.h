#ifndef ZOR_TESTS_EVM_CASE_RUNNER_H
#define ZOR_TESTS_EVM_CASE_RUNNER_H

// Runs an oracle case file (the format at the head of oracle.mjs: accounts, block,
// steps of kind deploy, create and call) on the own interpreter and the in-memory
// host, under the oracle's rules: sender, recipient, built-ins and coinbase warm
// before each step, no intrinsic gas, gasUsed before refunds. Answers the oracle's
// answer shape, so the two compare field by field.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zvmtest
{
nlohmann::json RunCase(const nlohmann::json& c);

// The differences between the own answer and the oracle's, one line each (empty
// when they agree): per step status (success, revert or any failure), output,
// gasUsed, logs and the creations that succeeded; per account code and non-zero
// storage (a contract the oracle saw created and destroyed in one step is gone on
// the own side, as at the end of its transaction).
std::vector<std::string> CompareAnswers(const nlohmann::json& own, const nlohmann::json& oracle);
}  // namespace zvmtest

#endif
