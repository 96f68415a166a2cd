// The registry of deployed contracts on a scratch chain store: the next address of a
// deployer, the deployer lists as contracts are saved and deleted, an address that is
// already registered, and the hold a builder takes on a pending deploy's address.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/evm/contract_registry.h"
#include "ca/evm/pending_deploys.h"
#include "db/key_schema.h"
#include "evm_store_fixture.h"
#include "utils/address_util.h"

using namespace evmtest;
using global::ca::VmType;

namespace
{
std::vector<std::string> EvmDeployers()
{
    DBReader reader;
    std::vector<std::string> deployers;
    const DBStatus ret = reader.GetAllEvmDeployerAddr(deployers);
    EXPECT_TRUE(ret == DB_SUCCESS || ret == DB_NOT_FOUND);
    return deployers;
}

std::vector<std::string> ContractsOf(const std::string& deployer)
{
    DBReader reader;
    std::vector<std::string> contracts;
    reader.GetContractAddrByDeployerAddr(deployer, contracts);
    return contracts;
}

std::string Read(const std::string& key)
{
    DBReader reader;
    std::string value;
    reader.ReadData(key, value);
    return value;
}

int Save(const std::string& deployer, const std::string& hash, const std::string& contract, const std::string& code,
         VmType vm = VmType::EVM)
{
    DBReadWriter w("save contract");
    const int ret = ZorEvm::SaveContract(deployer, hash, contract, code, w, vm);
    if (ret == 0)
    {
        EXPECT_EQ(w.TransactionCommit(), 0);
    }
    return ret;
}

int Delete(const std::string& deployer, const std::string& contract, VmType vm = VmType::EVM)
{
    DBReadWriter w("delete contract");
    const int ret = ZorEvm::DeleteContract(deployer, contract, w, vm);
    if (ret == 0)
    {
        EXPECT_EQ(w.TransactionCommit(), 0);
    }
    return ret;
}

std::string Nth(const std::string& deployer, int n)
{
    return GenerateAddr(deployer + std::to_string(n));
}
}  // namespace

class ContractRegistryStore : public EvmStoreTest
{
protected:
    const std::string D = Addr("d1d1"), E = Addr("e2e2");
};

// The next address is GenerateAddr(deployer + nonce) with the nonce counting the
// stored contracts; the deployer lists grow and shrink with saves and deletions, and
// after a rollback the same addresses come again.
TEST_F(ContractRegistryStore, AddressesAndListsFollowSavesAndDeletions)
{
    enum class Op
    {
        kSave,
        kDelete,
    };
    struct Step
    {
        const char* name;
        Op op;
        std::string deployer;
        int nth;  // which of the deployer's addresses
        VmType vm;
        std::vector<std::string> evmDeployers;
        int dNext, eNext;  // the nonces of the next addresses afterwards
    };
    const Step steps[] = {
        {"D's first contract", Op::kSave, D, 1, VmType::EVM, {D}, 2, 1},
        {"D's second: the EVM list keeps D once", Op::kSave, D, 2, VmType::EVM, {D}, 3, 1},
        {"E's first, not on the EVM", Op::kSave, E, 1, VmType::WASM, {D}, 3, 2},
        {"deleting one of D's two keeps D", Op::kDelete, D, 2, VmType::EVM, {D}, 2, 2},
        {"deleting D's last removes D", Op::kDelete, D, 1, VmType::EVM, {}, 1, 2},
        {"E's removal leaves the EVM list alone", Op::kDelete, E, 1, VmType::WASM, {}, 1, 1},
    };
    EXPECT_EQ(ZorEvm::GetLatestContractAddress(D), Nth(D, 1));
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.name);
        const std::string contract = Nth(s.deployer, s.nth);
        if (s.op == Op::kSave)
        {
            const std::string hash = Getsha256hash(std::string("deploy ") + s.name);
            ASSERT_EQ(Save(s.deployer, hash, contract, "6000", s.vm), 0);
            EXPECT_EQ(Read(db_key::kContractAddr2DeployUtxo + contract), hash);
            EXPECT_EQ(Read(db_key::kContractAddr2LatestUtxo + contract), hash);
            EXPECT_EQ(Read(db_key::kContractAddr2ContractCode + contract), "6000");
        }
        else
        {
            ASSERT_EQ(Delete(s.deployer, contract, s.vm), 0);
            EXPECT_EQ(Read(db_key::kContractAddr2DeployUtxo + contract), "");
            EXPECT_EQ(Read(db_key::kContractAddr2LatestUtxo + contract), "");
            EXPECT_EQ(Read(db_key::kContractAddr2ContractCode + contract), "");
        }
        EXPECT_EQ(EvmDeployers(), s.evmDeployers);
        EXPECT_EQ(ZorEvm::GetLatestContractAddress(D), Nth(D, s.dNext));
        EXPECT_EQ(ZorEvm::GetLatestContractAddress(E), Nth(E, s.eNext));
    }
}

TEST_F(ContractRegistryStore, VerifyComparesTheExactText)
{
    const std::string first = Nth(D, 1);
    std::string otherCase = first;
    for (char& c : otherCase) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    ASSERT_NE(otherCase, first);
    EXPECT_TRUE(ZorEvm::VerifyContractAddress(D, first));
    EXPECT_FALSE(ZorEvm::VerifyContractAddress(D, otherCase));
    EXPECT_FALSE(ZorEvm::VerifyContractAddress(D, Nth(D, 2)));
}

// Until the first deploy's block is saved a second deploy of the deployer derives the
// same address; saving it there is refused and leaves the first registration whole:
// its code, deploy and latest transaction, and the address listed once.
TEST_F(ContractRegistryStore, AnAddressHoldingCodeIsNeverRegisteredAgain)
{
    const std::string first = Nth(D, 1);
    const std::string h1 = Getsha256hash("first deploy"), h2 = Getsha256hash("second deploy");
    ASSERT_EQ(ZorEvm::GetLatestContractAddress(D), first);
    ASSERT_EQ(ZorEvm::GetLatestContractAddress(D), first);  // the second build sees the same
    ASSERT_EQ(Save(D, h1, first, "6001"), 0);
    EXPECT_EQ(Save(D, h2, first, "6002"), ZorEvm::kSaveAddressTaken);
    EXPECT_EQ(Save(E, h2, first, "6002"), ZorEvm::kSaveAddressTaken);
    EXPECT_EQ(Read(db_key::kContractAddr2ContractCode + first), "6001");
    EXPECT_EQ(Read(db_key::kContractAddr2DeployUtxo + first), h1);
    EXPECT_EQ(Read(db_key::kContractAddr2LatestUtxo + first), h1);
    EXPECT_EQ(ContractsOf(D), std::vector<std::string>{first});
    EXPECT_TRUE(ContractsOf(E).empty());
    EXPECT_EQ(EvmDeployers(), std::vector<std::string>{D});

    // Two registrations of one address in one block's transaction: the second sees the
    // first, uncommitted.
    {
        const std::string second = Nth(D, 2);
        DBReadWriter w("one block");
        ASSERT_EQ(ZorEvm::SaveContract(D, h1, second, "6005", w, VmType::EVM), 0);
        EXPECT_EQ(ZorEvm::SaveContract(D, h2, second, "6006", w, VmType::EVM), ZorEvm::kSaveAddressTaken);
        std::string code;
        EXPECT_EQ(w.GetContractCodeByContractAddr(second, code), DB_SUCCESS);
        EXPECT_EQ(code, "6005");
    }

    // Code stored without a registration (a contract the fixtures store directly).
    const std::string coded = Addr("c0de");
    StoreContract(coded, "6003", nullptr);
    EXPECT_EQ(Save(E, h2, coded, "6004"), ZorEvm::kSaveAddressTaken);
    EXPECT_EQ(Read(db_key::kContractAddr2ContractCode + coded), "6003");
}

// A builder's second deploy of one deployer is refused while the first is pending; the
// hold ends when the first is saved (the next address moves on), when it is released,
// or after its time.
TEST_F(ContractRegistryStore, PendingDeployHoldsTheDeployersNextAddress)
{
    const uint64_t t0 = 1800000000000000;
    std::string address;
    ASSERT_EQ(ZorEvm::ReserveDeployAddress(D, t0, address), 0);
    EXPECT_EQ(address, Nth(D, 1));
    std::string second = "untouched";
    EXPECT_EQ(ZorEvm::ReserveDeployAddress(D, t0 + 1, second), ZorEvm::kReservePending);
    EXPECT_EQ(second, "untouched");
    std::string other;
    EXPECT_EQ(ZorEvm::ReserveDeployAddress(E, t0 + 1, other), 0);  // another deployer is not held up

    ASSERT_EQ(Save(D, Getsha256hash("held deploy"), address, "6001"), 0);
    ASSERT_EQ(ZorEvm::ReserveDeployAddress(D, t0 + 2, second), 0);
    EXPECT_EQ(second, Nth(D, 2));

    ZorEvm::ReleaseDeployAddress(D, second);
    EXPECT_EQ(ZorEvm::ReserveDeployAddress(D, t0 + 3, second), 0);
    EXPECT_EQ(ZorEvm::ReserveDeployAddress(D, t0 + 3 + PendingDeploys::kHoldUs - 1, second), ZorEvm::kReservePending);
    EXPECT_EQ(ZorEvm::ReserveDeployAddress(D, t0 + 3 + PendingDeploys::kHoldUs, second), 0);
}

TEST(ContractRegistryHolds, FullHoldsRefuseUntilSomeExpire)
{
    PendingDeploys holds;
    const uint64_t t0 = 1000;
    for (size_t i = 0; i < PendingDeploys::kMaxHolds; ++i)
        ASSERT_EQ(holds.Hold("deployer" + std::to_string(i), "a", t0 + (i == 0 ? 0 : 1)), 0);
    EXPECT_EQ(holds.Hold("one more", "a", t0 + PendingDeploys::kHoldUs - 1), PendingDeploys::kHoldFull);
    EXPECT_EQ(holds.Hold("deployer1", "b", t0 + 2), 0);  // a held deployer's new address replaces its hold
    EXPECT_EQ(holds.Size(), PendingDeploys::kMaxHolds);
    // The first hold has expired by then: it gives way.
    EXPECT_EQ(holds.Hold("one more", "a", t0 + PendingDeploys::kHoldUs), 0);
    EXPECT_EQ(holds.Size(), PendingDeploys::kMaxHolds);
}
