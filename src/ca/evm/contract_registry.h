#ifndef ZOR_CA_EVM_CONTRACT_REGISTRY_H
#define ZOR_CA_EVM_CONTRACT_REGISTRY_H

#include <optional>
#include <string>

#include "ca/tx_constants.h"

class DBReadWriter;

// The store's registry of deployed contracts (deploy transaction, code, latest
// transaction, the deployer's list, the EVM deployers) and the address of a deployer's
// next contract. The writes go into the caller's transaction (the block being saved or
// deleted): a failure leaves it for the caller to drop. Any thread; each call uses the
// writer it is given, or a reader of its own.
namespace ZorEvm
{
// SaveContract's answers.
inline constexpr int kSaveDeployWrite = -84;       // deploy transaction or code not written
inline constexpr int kSaveLatestWrite = -90;
inline constexpr int kSaveDeployerListWrite = -91;
inline constexpr int kSaveEvmDeployersRead = -92;
inline constexpr int kSaveEvmDeployersWrite = -93;
inline constexpr int kSaveAddressTaken = -95;      // the address already holds code or a deploy record
inline constexpr int kSaveAddressUnreadable = -96;  // its records could not be read
// DeleteContract's answers.
inline constexpr int kDeleteDeployRecord = -88;
inline constexpr int kDeleteCode = -89;
inline constexpr int kDeleteLatest = -92;
inline constexpr int kDeleteFromDeployerList = -93;
inline constexpr int kDeleteFromEvmDeployers = -94;
inline constexpr int kDeleteDeployerListRead = -95;  // the deployer's list unreadable after the removal

// Registers the contract created by `deployHash` (a deploy, or a call whose run
// created it) under `deployer`, with its runtime code; an EVM contract's deployer
// joins the EVM deployers. An address that already holds code or a deploy record is
// refused (kSaveAddressTaken) before anything is written, so no registration is ever
// overwritten. 0 or a code above, logged.
int SaveContract(const std::string& deployer, const std::string& deployHash, const std::string& contractAddress,
                 const std::string& code, DBReadWriter& db, global::ca::VmType vmType);

// Removes what SaveContract wrote; the deployer leaves the EVM deployers with its
// last EVM contract. 0 or a code above, logged.
int DeleteContract(const std::string& deployer, const std::string& contractAddress, DBReadWriter& db,
                   global::ca::VmType vmType);

// GenerateAddr(deployer + next nonce in decimal), the next nonce being the number of
// the deployer's stored contracts plus one: the same until the deployer's pending
// deploy is saved. None (logged) when the deployer's list cannot be read.
std::optional<std::string> GetLatestContractAddress(const std::string& deployer);

// true when GetLatestContractAddress gives exactly `contractAddress` (letter case too).
bool VerifyContractAddress(const std::string& deployer, const std::string& contractAddress);
// The same with the deployer's contracts counted as `deployed` (its count in the
// ledger a run is judged on); false for a negative count.
bool VerifyContractAddress(const std::string& deployer, const std::string& contractAddress, int64_t deployed);
}  // namespace ZorEvm

#endif
