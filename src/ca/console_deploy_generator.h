#ifndef ZOR_CA_CONSOLE_DEPLOY_GENERATOR_H
#define ZOR_CA_CONSOLE_DEPLOY_GENERATOR_H

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "ca/console_contract.h"

// The test console's deploy generator: the code of ./contract/contract deployed once
// from each of the node's accounts, with a pause between deployments. Console thread
// only; it blocks that thread, pauses included.

// What the generator reaches; Default() is the node's own. A test replaces it.
struct DeployGeneratorServices
{
    // Height discovery, the deploy builder, the next contract address, DropCallShippingTx.
    ConsoleContractServices contract;
    std::function<bool(const std::string&)> isValidAddress;
    // The default code file through readContractFile ("0", kDefaultContractFile): its
    // code, 0 on success.
    std::function<int(std::string& code, std::ostream& out)> readCode;
    // The node's accounts (any order).
    std::function<std::vector<std::string>()> accounts;
    std::function<void(uint64_t seconds)> sleepSeconds;

    static DeployGeneratorServices Default();
};

// The longest pause between two deployments the operator may ask for (one day).
inline constexpr uint64_t kMaxDeployPauseSeconds = 86400;

// Results of the one-account deployment beyond the hand-over's own result.
inline constexpr int kMultiDeployBadAddress = -1;
inline constexpr int kMultiDeployNoHeight = -2;
inline constexpr int kMultiDeployNoCode = -3;
inline constexpr int kMultiDeployNoContractAddress = -4;
inline constexpr int kMultiDeployNotBuilt = -5;
// Results of the generator.
inline constexpr int kDeployGeneratorBadPause = -6;

// Builds the deployment of the default code from `deployer`, signed with its key, and
// hands it to its distribution manager when one was drawn by VRF. One of the codes
// above, else the hand-over's result (0 when nothing was to be handed over), which
// is also printed as "Transaction result : <r>".
int HandleMultiDeployContract(const std::string& deployer, std::ostream& out, const DeployGeneratorServices& services);
void HandleMultiDeployContract(const std::string& deployer);

// Asks the pause in seconds (0 ... kMaxDeployPauseSeconds), then deploys from every
// account in address order with that pause after each. 0, or kDeployGeneratorBadPause
// (nothing deployed) for another answer or the end of input.
int CreateAutomaticDeployContract(std::istream& in, std::ostream& out, const DeployGeneratorServices& services);
void CreateAutomaticDeployContract();

#endif
