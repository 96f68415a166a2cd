/*
 * Keeps the store's records of deployed contracts in step with one another: SaveContract refuses a
 * used address and then writes the records one by one, DeleteContract takes them out again, and
 * both stop at the first failure. The deployer's list links the records to addressing, because the
 * number of contracts in it decides the address the next deploy must have. The address functions
 * therefore give another answer once a save or a removal has reached the store.
 */
#include "ca/evm/contract_registry.h"

#include <algorithm>
#include <vector>

#include "ca/evm/evm_environment.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "include/logging.h"
#include "utils/address_util.h"

namespace ZorEvm
{
namespace
{
// 0 free; kSaveAddressTaken when the address has code or a deploy record;
// kSaveAddressUnreadable when either cannot be read.
int CheckAddressFree(DBReadWriter& db, const std::string& contractAddress)
{
    // Both reads share this buffer because just their statuses matter. One success is enough to
    // call the address taken, even when the other read failed; otherwise both must be
    // DB_NOT_FOUND, so that a store error is not mistaken for a free address.
    std::string value;
    DBStatus code = db.GetContractCodeByContractAddr(contractAddress, value);
    DBStatus deploy = db.ReadData(db_key::kContractAddr2DeployUtxo + contractAddress, value);
    if (code == DB_SUCCESS || deploy == DB_SUCCESS)
    {
        ERRORLOG("contract address {} already registered, not overwritten", contractAddress);
        return kSaveAddressTaken;
    }
    if (code != DB_NOT_FOUND || deploy != DB_NOT_FOUND)
    {
        ERRORLOG("records of contract address {} unreadable: {} {}", contractAddress, static_cast<int>(code),
                 static_cast<int>(deploy));
        return kSaveAddressUnreadable;
    }
    return 0;
}
// The address of the deployer's contract numbered `nonce` (from 1).
std::string AddressAtNonce(const std::string& deployer, int64_t nonce)
{
    // The number follows the deployer's text in decimal with nothing between them: deployer "ab"
    // with nonce 3 gives GenerateAddr("ab3").
    return GenerateAddr(deployer + std::to_string(nonce));
}
}  // namespace

int SaveContract(const std::string& deployer, const std::string& deployHash, const std::string& contractAddress,
                 const std::string& code, DBReadWriter& db, global::ca::VmType vmType)
{
    // Has to come before the writes below, which would themselves make the address look taken.
    int ret = CheckAddressFree(db, contractAddress);
    if (ret != 0)
    {
        return ret;
    }
    if (db.SetContractDeployUtxoByContractAddr(contractAddress, deployHash) != DB_SUCCESS ||
        db.SetContractCodeByContractAddr(contractAddress, code) != DB_SUCCESS)
    {
        ERRORLOG("deploy record of {} not written", contractAddress);
        return kSaveDeployWrite;
    }
    DEBUGLOG("AAABBBCCC SaveContract SetLatestUtxoByContractAddr begin, contractAddress: {}, deployHash: {}",
             contractAddress, deployHash);
    if (db.SetLatestUtxoByContractAddr(contractAddress, deployHash) != DB_SUCCESS)
    {
        ERRORLOG("latest transaction of {} not written", contractAddress);
        return kSaveLatestWrite;
    }
    DEBUGLOG("AAABBBCCC SaveContract SetLatestUtxoByContractAddr end");
    // Lengthens the list that GetNonce counts, which moves the deployer's next contract address on
    // by one.
    if (db.SetContractAddrByDeployerAddr(deployer, contractAddress) != DB_SUCCESS)
    {
        ERRORLOG("contract {} not added to the list of {}", contractAddress, deployer);
        return kSaveDeployerListWrite;
    }
    if (vmType != global::ca::VmType::EVM)
    {
        return 0;
    }
    // DB_NOT_FOUND means that no EVM deployer is stored yet: the list stays empty and the deployer
    // is added. The search keeps a deployer's second contract from adding it again.
    std::vector<std::string> deployers;
    DBStatus read = db.GetAllEvmDeployerAddr(deployers);
    if (read != DB_SUCCESS && read != DB_NOT_FOUND)
    {
        ERRORLOG("EVM deployer list unreadable: {}", static_cast<int>(read));
        return kSaveEvmDeployersRead;
    }
    if (std::find(deployers.begin(), deployers.end(), deployer) == deployers.end() &&
        db.SetEvmDeployerAddr(deployer) != DB_SUCCESS)
    {
        ERRORLOG("deployer {} not added to the EVM deployers", deployer);
        return kSaveEvmDeployersWrite;
    }
    return 0;
}

int DeleteContract(const std::string& deployer, const std::string& contractAddress, DBReadWriter& db,
                   global::ca::VmType vmType)
{
    if (db.RemoveContractDeployUtxoByContractAddr(contractAddress) != DB_SUCCESS)
    {
        ERRORLOG("deploy record of {} not removed", contractAddress);
        return kDeleteDeployRecord;
    }
    if (db.RemoveContractCodeByContractAddr(contractAddress) != DB_SUCCESS)
    {
        ERRORLOG("code of {} not removed", contractAddress);
        return kDeleteCode;
    }
    DEBUGLOG("AAABBBCCC DeleteContract RemoveLatestUtxoByContractAddr begin, contractAddress: {}", contractAddress);
    if (db.RemoveLatestUtxoByContractAddr(contractAddress) != DB_SUCCESS)
    {
        ERRORLOG("latest transaction of {} not removed", contractAddress);
        return kDeleteLatest;
    }
    DEBUGLOG("AAABBBCCC DeleteContract RemoveLatestUtxoByContractAddr end");
    if (db.RemoveContractAddrByDeployerAddr(deployer, contractAddress) != DB_SUCCESS)
    {
        ERRORLOG("contract {} not removed from the list of {}", contractAddress, deployer);
        return kDeleteFromDeployerList;
    }
    // Read after the removal and through the same writer, so that this contract is no longer
    // counted. DB_NOT_FOUND stands for an empty list; another error has to stop here, since an
    // unread list would look empty too and could drop a deployer that still has contracts.
    std::vector<std::string> left;
    const DBStatus read = db.GetContractAddrByDeployerAddr(deployer, left);
    if (read != DB_SUCCESS && read != DB_NOT_FOUND)
    {
        ERRORLOG("list of {} unreadable after the removal: {}", deployer, static_cast<int>(read));
        return kDeleteDeployerListRead;
    }
    // The removal is the last operand, so it runs only when the list is empty and the contract is
    // an EVM one.
    if (left.empty() && vmType == global::ca::VmType::EVM && db.RemoveEvmDeployerAddr(deployer) != DB_SUCCESS)
    {
        ERRORLOG("deployer {} not removed from the EVM deployers", deployer);
        return kDeleteFromEvmDeployers;
    }
    return 0;
}

std::optional<std::string> GetLatestContractAddress(const std::string& deployer)
{
    const int64_t nonce = evm_environment::GetNextNonce(deployer);
    if (nonce < 0)
    {
        ERRORLOG("can't read nonce of {}", deployer);
        return std::nullopt;
    }
    return AddressAtNonce(deployer, nonce);
}

bool VerifyContractAddress(const std::string& deployer, const std::string& contractAddress)
{
    const std::optional<std::string> expected = GetLatestContractAddress(deployer);
    return expected.has_value() && *expected == contractAddress;
}

bool VerifyContractAddress(const std::string& deployer, const std::string& contractAddress, int64_t deployed)
{
    // With 2 contracts deployed the expected address is the one for nonce 3; with none, the one
    // for nonce 1.
    return deployed >= 0 && AddressAtNonce(deployer, deployed + 1) == contractAddress;
}
}  // namespace ZorEvm
