// The contract host: transfers of a run, self-destruct, storage answers and commits,
// creation addresses and collisions, and unreadable storage records.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/evm/created_in_batch.h"
#include "ca/evm/evm_environment.h"
#include "ca/evm/evm_runner.h"
#include "ca/evm/hex.h"
#include "ca/evm/keccak.h"
#include "evm_store_fixture.h"
#include "utils/address_util.h"

using namespace evmtest;

namespace
{
zvm::Bytes32 W(uint64_t v)
{
    zvm::Bytes32 w;
    for (int i = 0; i < 8; ++i) w.bytes[31 - i] = static_cast<uint8_t>(v >> (8 * i));
    return w;
}

bool SameTransfers(const std::vector<TransferInfo>& a, const std::vector<TransferInfo>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].from != b[i].from || a[i].to != b[i].to || a[i].amount != b[i].amount) return false;
    return true;
}
}  // namespace

class EvmHostStore : public EvmStoreTest
{
protected:
    const std::string P = Addr("00aa"), C = Addr("00cc"), R = Addr("00ee");

    // A contract record whose storage holds slot 1 = 5, with the code (none when
    // empty).
    void StoreWithSlotOne(const std::string& contract, const std::string& codeHex)
    {
        Trie trie(contract);
        trie.Update(zvm::Hex(W(1)), zvm::Hex(W(5)));
        trie.Save();
        std::pair<std::string, std::string> root;
        std::map<std::string, std::string> nodes;
        trie.GetBlockStorage(root, nodes);
        std::map<std::string, std::string> records{{contract + "_" + root.first, root.second}};
        for (const auto& [hash, node] : nodes) records[contract + "_" + hash] = node;
        StoreContract(contract, codeHex, {{contract + "_rootHash", root.first}}, records);
    }
};



TEST_F(EvmHostStore, ContractTransferPassesOnWhatArrivedFirst)
{
    struct Case
    {
        const char* name;
        uint64_t incoming;  // P -> C earlier in the run (0: none)
        int64_t cOutputs;   // C's unspent outputs
        uint64_t amount;    // C -> R
        int ret;
        std::vector<TransferInfo> out;
        uint64_t incomingLeft;
        uint64_t spent;
    };
    const Case cases[] = {
        {"covered by what arrived", 10, 0, 4, 0, {{P, R, 4}, {C, R, 0}}, 6, 0},
        {"nothing arrived", 0, 0, 4, 0, {{C, R, 4}}, 0, 0},
        {"rest from outputs", 3, 10, 5, 0, {{P, R, 3}, {C, R, 2}}, 0, 2},
        {"outputs too small", 3, 1, 5, -1, {{P, R, 3}}, 0, 2},
        {"nothing sent", 10, 0, 0, 0, {}, 10, 0},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case on a contract of its own: the store is shared by the table.
        const std::string own = Addr("00c" + std::to_string(++index));
        auto mapped = c.out;
        for (auto& t : mapped)
        {
            if (t.from == C) t.from = own;
        }
        if (c.cOutputs > 0) Fund({{own, c.cOutputs}});
        EvmHost host;
        if (c.incoming > 0) host.transfers.push_back({P, own, c.incoming});
        std::vector<TransferInfo> out;
        EXPECT_EQ(host.getContractTransfer(c.amount, own, R, out), c.ret);
        EXPECT_TRUE(SameTransfers(out, mapped));
        if (c.incoming > 0)
        {
            EXPECT_EQ(host.transfers[0].amount, c.incomingLeft);
        }
        EXPECT_EQ(host.spentAmounts.count(own) ? host.spentAmounts[own] : 0, c.spent);
    }
}

TEST_F(EvmHostStore, SelfDestructRedirectsWhatArrivedAndSendsTheRest)
{
    const std::string B = Addr("00bb");
    Fund({{C, 7}});
    EvmHost host;
    host.transfers.push_back({P, C, 10});
    EXPECT_TRUE(host.SelfDestruct(evm_utils::StringToEvmAddr(C), evm_utils::StringToEvmAddr(B)));
    EXPECT_TRUE(SameTransfers(host.transfers, {{P, B, 10}, {C, B, 7}}));
    ASSERT_EQ(host.selfDestructed.size(), 1u);
    EXPECT_EQ(host.selfDestructed[0].beneficiary, evm_utils::StringToEvmAddr(B));
}

// The built-ins 0x01 ... 0x0a (point evaluation included) are warm from the start;
// the first access of any other address is cold.
TEST_F(EvmHostStore, BuiltInsAreWarm)
{
    EvmHost host;
    for (uint8_t i = 1; i <= 11; ++i)
    {
        zvm::Address a;
        a.bytes[19] = i;
        EXPECT_EQ(host.AccessAccount(a), i <= 10 ? zvm::AccessStatus::kWarm : zvm::AccessStatus::kCold) << int(i);
        EXPECT_EQ(host.AccessAccount(a), zvm::AccessStatus::kWarm) << int(i);
    }
}

TEST_F(EvmHostStore, BlockHashIsZeroForEveryNumber)
{
    EvmHost host;
    for (int64_t n : {0LL, 1LL, 99LL, 1LL << 40}) EXPECT_TRUE(host.GetBlockHash(n).IsZero()) << n;
}

// SSTORE is priced by the slot's value at the start of the run and its current one,
// also for a slot the trie already holds.
TEST_F(EvmHostStore, SetStorageAnswersAgainstTheRunStartValue)
{
    const std::string contract = Addr("c0de");
    StoreWithSlotOne(contract, "00");
    using S = zvm::StorageStatus;
    struct Case
    {
        const char* name;
        uint64_t key;
        std::vector<std::pair<uint64_t, S>> writes;
    };
    const Case cases[] = {
        {"stored slot", 1, {{7, S::kModified}, {5, S::kModifiedRestored}}},
        {"stored slot cleared", 1, {{0, S::kDeleted}, {5, S::kDeletedRestored}}},
        {"stored slot same value", 1, {{5, S::kAssigned}}},
        {"new slot", 2, {{3, S::kAdded}, {0, S::kAddedDeleted}}},
    };
    const zvm::Address a = evm_utils::StringToEvmAddr(contract);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EvmHost host;
        ASSERT_EQ(evm_environment::MakeCallHost(Addr("a11ce"), contract, 0, {0x00}, host, 1, 1, 1), 0);
        for (const auto& [value, status] : c.writes) EXPECT_EQ(host.SetStorage(a, W(c.key), W(value)), status);
        EXPECT_EQ(host.GetStorage(a, W(c.key)), W(c.writes.back().first));
    }
}

TEST_F(EvmHostStore, ZeroIntoASlotTheTrieLacksIsStoredAsZeroDigits)
{
    const std::string contract = Addr("c0de");
    EvmHost host;
    ASSERT_EQ(evm_environment::MakeDeployHost(Addr("a11ce"), contract, host, 1, 1, 1, 0), 0);
    const zvm::Address a = evm_utils::StringToEvmAddr(contract);
    EXPECT_EQ(host.SetStorage(a, W(9), W(0)), zvm::StorageStatus::kAssigned);
    EXPECT_EQ(host.accounts[a].trie->Get(zvm::Hex(W(9))), "");  // nothing before the run ends
    ASSERT_EQ(host.CommitStorage(), 0);
    EXPECT_EQ(host.accounts[a].trie->Get(zvm::Hex(W(9))), std::string(64, '0'));
}

TEST_F(EvmHostStore, CreateAddressDependsOnTheTransactionSender)
{
    const zvm::Address factory = evm_utils::StringToEvmAddr("fac0");
    EvmHost first, second;
    first.txContext.origin = evm_utils::StringToEvmAddr("a11ce");
    second.txContext.origin = evm_utils::StringToEvmAddr("0b0b");
    EXPECT_NE(first.CalculateCreateAddress(factory, 1), second.CalculateCreateAddress(factory, 1));
    EXPECT_NE(first.CalculateCreateAddress(factory, 1), first.CalculateCreateAddress(factory, 2));
    EXPECT_EQ(first.CalculateCreateAddress(factory, 1), GenerateAddr(Addr("fac0") + Addr("a11ce") + "1"));
}

// A contract whose storage record is missing or damaged: the run fails as a whole
// with the code of an unreadable store, and nothing of it is used.
TEST_F(EvmHostStore, UnreadableTrieRecordFailsTheRunWithItsOwnCode)
{
    // SLOAD of slot 2, returned.
    const std::string code = "6002545f5260205ff3";
    enum class Damage
    {
        kChildMissing,
        kChildNotHex,
        kRootDamaged,
    };
    struct Case
    {
        const char* name;
        Damage damage;
        int ret;
    };
    const Case cases[] = {
        {"child missing", Damage::kChildMissing, -35},
        {"child not hex", Damage::kChildNotHex, -35},
        {"root damaged", Damage::kRootDamaged, -14},
    };
    Fund({{Addr("a11ce"), 1000000}});
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string contract = Addr("c0d" + std::to_string(++index));
        Trie trie(contract);
        trie.Update(zvm::Hex(W(1)), zvm::Hex(W(5)));
        trie.Update(zvm::Hex(W(2)), zvm::Hex(W(6)));
        trie.Save();
        std::pair<std::string, std::string> root;
        std::map<std::string, std::string> nodes;
        trie.GetBlockStorage(root, nodes);
        ASSERT_FALSE(nodes.empty());
        std::map<std::string, std::string> records{{contract + "_" + root.first, root.second}};
        if (c.damage == Damage::kChildNotHex)
            for (const auto& [h, n] : nodes) records[contract + "_" + h] = "zz" + n;
        if (c.damage == Damage::kRootDamaged) records[contract + "_" + root.first] = "c0ffee";
        StoreContract(contract, code, {{contract + "_rootHash", root.first}}, records);
        EvmHost host;
        host.code = *zvm::FromHex(code);
        zvm::Message m;
        uint64_t amount = 0;
        EXPECT_EQ(ZorEvm::CallContract(Addr("a11ce"), "00", host, amount, contract, m, 1, 1, 1), c.ret);
        EXPECT_EQ(host.output, "");
        EXPECT_EQ(host.gasUsed, 0);
    }
}

class EvmHostRuns : public EvmHostStore
{
protected:
    // Stores the code as a contract without storage and calls it with `input`.
    int Call(EvmHost& host, const std::string& contract, const std::string& codeHex, uint64_t amount,
             const std::string& input = "00")
    {
        StoreContract(contract, codeHex, nullptr);
        host.code = *zvm::FromHex(codeHex);
        zvm::Message m;
        return ZorEvm::CallContract(Addr("a11ce"), input, host, amount, contract, m, 1, 1, 1);
    }
    void SetUp() override
    {
        EvmHostStore::SetUp();
        Fund({{Addr("a11ce"), 10 * txtest::kCoin}});
    }
};

// Only a plain call moves value: a delegate call runs on its caller's value and a
// call-code's value stays with the caller.
TEST_F(EvmHostRuns, DelegateCallAndCallCodeMoveNothing)
{
    const std::string a = Addr("0a0a"), b = Addr("0b0b0b");
    StoreContract(b, "00", nullptr);
    const std::string bHex = zvm::Hex(evm_utils::StringToEvmAddr(b));
    // DELEGATECALL(gas, b, 0, 0, 0, 0); CALLCODE(gas, b, 3, 0, 0, 0, 0); STOP
    const std::string code = "5f5f5f5f73" + bHex + "5af450" + "5f5f5f5f600373" + bHex + "5af25000";
    EvmHost host;
    ASSERT_EQ(Call(host, a, code, 5), 0);
    EXPECT_TRUE(SameTransfers(host.transfers, {{Addr("a11ce"), a, 5}}));
}

// A call back into the top-level contract works on the same trie: it sees the outer
// frame's write, and both writes reach the trie.
TEST_F(EvmHostRuns, ReentrantCallSeesTheOuterFramesWrites)
{
    const std::string a = Addr("0a0a");
    // With input: slot0 = 7, then call itself without input. Without: slot1 = slot0.
    const std::string code = "361560135760075f555f5f5f5f5f305af150005b5f5460015500";
    EvmHost host;
    ASSERT_EQ(Call(host, a, code, 0), 0);
    Trie& trie = *host.accounts.at(evm_utils::StringToEvmAddr(a)).trie;
    EXPECT_EQ(trie.Get(zvm::Hex(W(0))), zvm::Hex(W(7)));
    EXPECT_EQ(trie.Get(zvm::Hex(W(1))), zvm::Hex(W(7)));
}

TEST_F(EvmHostRuns, FailedRunWritesNothingIntoTheTrie)
{
    const std::string a = Addr("0a0a");
    // slot1 = 1, then REVERT(0, 0).
    EvmHost host;
    ASSERT_EQ(Call(host, a, "60016001555f5ffd", 0), -34);
    EXPECT_EQ(host.accounts.at(evm_utils::StringToEvmAddr(a)).trie->Get(zvm::Hex(W(1))), "");
}

TEST_F(EvmHostRuns, NestedCallsThatRunNoCode)
{
    const std::string caller = Addr("0a0a"), plain = Addr("0e0e"), gone = Addr("0d0d");
    struct Case
    {
        const char* name;
        std::string target;
        bool destroyed;
        zvm::StatusCode status;
        size_t transfersAdded;
    };
    const Case cases[] = {
        {"address without code", plain, false, zvm::StatusCode::kSuccess, 2},
        {"contract destroyed in the run", gone, true, zvm::StatusCode::kFailure, 0},
    };
    StoreContract(gone, "00", nullptr);
    StoreContract(caller, "00", nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EvmHost host;
        ASSERT_EQ(evm_environment::MakeCallHost(Addr("a11ce"), caller, 9, {0x00}, host, 1, 1, 1), 0);
        if (c.destroyed) host.selfDestructed.push_back({evm_utils::StringToEvmAddr(c.target), zvm::Address{}});
        const std::vector<uint8_t> input{1, 2, 3, 4};
        zvm::Message m;
        m.kind = zvm::CallKind::kCall;
        m.depth = 1;
        m.gas = 50000;
        m.sender = evm_utils::StringToEvmAddr(caller);
        m.recipient = m.codeAddress = evm_utils::StringToEvmAddr(c.target);
        m.input = input;
        m.value = W(4);
        const size_t before = host.transfers.size();
        zvm::Result r = host.Call(m);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.gasLeft, 50000);
        EXPECT_EQ(host.transfers.size(), before + c.transfersAdded);
        if (c.transfersAdded == 2)
        {
            // Paid out of what the caller received from the sender at the top.
            const std::vector<TransferInfo> added(host.transfers.begin() + 1, host.transfers.end());
            EXPECT_TRUE(SameTransfers(added, {{Addr("a11ce"), c.target, 4}, {caller, c.target, 0}}));
            EXPECT_EQ(host.transfers[0].amount, 5u);
        }
    }
}

namespace
{
// Init code of a one-byte contract: returns the code 00.
const std::string kInit = "60005f5360015ff3";

// A factory that creates the contract of kInit (CREATE2 with salt 0x42, or CREATE)
// and returns the address it got, 0 for a failed creation. With two bytes of input
// it creates twice and returns the second address; `revert` ends it with REVERT
// after the first creation instead.
std::string Factory(bool create2, bool revert = false)
{
    const std::string make = create2 ? "6042600860185ff5" : "600860185ff0";
    const std::string head = "67" + kInit + "5f52" + make;
    if (revert) return head + "5f5ffd";
    const std::string branch = "36600114";  // CALLDATASIZE == 1
    const std::string again = "50" + make;
    const size_t dest = (head.size() + branch.size()) / 2 + 3 + again.size() / 2;
    char jump[8];
    std::snprintf(jump, sizeof jump, "60%02zx57", dest);
    return head + branch + jump + again + "5b5f5260205ff3";
}

std::string Create2Address(const std::string& factory)
{
    std::vector<uint8_t> data{0xff};
    const zvm::Address f = evm_utils::StringToEvmAddr(factory);
    data.insert(data.end(), f.bytes.begin(), f.bytes.end());
    const zvm::Bytes32 salt = W(0x42);
    data.insert(data.end(), salt.bytes.begin(), salt.bytes.end());
    const zvm::Bytes32 initHash = zvm::Keccak256(*zvm::FromHex(kInit));
    data.insert(data.end(), initHash.bytes.begin(), initHash.bytes.end());
    const zvm::Bytes32 h = zvm::Keccak256(data);
    return zvm::Hex(h).substr(24);
}
}  // namespace

// An address that already holds code, storage or a nonce is a collision for CREATE
// and CREATE2: code stored there, a stored contract record with storage but no
// code, an address that has deployed contracts, a contract an earlier run of the
// same batch created there (not yet stored), or one this run created. A run that
// failed created nothing.
TEST_F(EvmHostRuns, CreationAtATakenAddressFails)
{
    enum class Earlier
    {
        kNothing,
        kStoredCode,
        kStoredStorageOnly,
        kDeployedContracts,
        kRunOfTheBatch,
        kRevertedRunOfTheBatch,
        kThisRun,
    };
    struct Case
    {
        const char* name;
        bool create2;
        Earlier earlier;
        bool collides;
    };
    const Case cases[] = {
        {"CREATE2 at a fresh address", true, Earlier::kNothing, false},
        {"CREATE2 where code is stored", true, Earlier::kStoredCode, true},
        {"CREATE2 where only storage is stored", true, Earlier::kStoredStorageOnly, true},
        {"CREATE2 at an address that deployed contracts", true, Earlier::kDeployedContracts, true},
        {"CREATE2 where an earlier run of the batch created", true, Earlier::kRunOfTheBatch, true},
        {"CREATE2 where an earlier run of the batch reverted", true, Earlier::kRevertedRunOfTheBatch, false},
        {"CREATE2 where this run created", true, Earlier::kThisRun, true},
        {"CREATE at a fresh address", false, Earlier::kNothing, false},
        {"CREATE where code is stored", false, Earlier::kStoredCode, true},
        {"CREATE where only storage is stored", false, Earlier::kStoredStorageOnly, true},
        {"CREATE at an address that deployed contracts", false, Earlier::kDeployedContracts, true},
        {"CREATE where an earlier run of the batch created", false, Earlier::kRunOfTheBatch, true},
        {"CREATE where an earlier run of the batch reverted", false, Earlier::kRevertedRunOfTheBatch, false},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Two digits after "fa": an address text of an even number of digits.
        const std::string factory = Addr("fa" + std::to_string(10 + ++index));
        // The sender has deployed nothing, so CREATE's counter starts at 1 in every run.
        const std::string target = c.create2 ? Create2Address(factory)
                                              : zvm::Hex(evm_utils::StringToEvmAddr(
                                                    GenerateAddr(factory + Addr("a11ce") + "1")));
        const std::string code = Factory(c.create2);
        StoreContract(factory, code, nullptr);
        CreatedInBatch batch;
        if (c.earlier == Earlier::kStoredCode) StoreContract(Addr(target), "00", nullptr);
        if (c.earlier == Earlier::kStoredStorageOnly) StoreWithSlotOne(Addr(target), "");
        if (c.earlier == Earlier::kDeployedContracts)
        {
            DBReadWriter w("evm deployer");
            ASSERT_EQ(w.SetContractAddrByDeployerAddr(Addr(target), Addr("de" + std::to_string(10 + index))), DB_SUCCESS);
            ASSERT_EQ(w.TransactionCommit(), 0);
        }
        if (c.earlier == Earlier::kRunOfTheBatch || c.earlier == Earlier::kRevertedRunOfTheBatch)
        {
            const bool reverts = c.earlier == Earlier::kRevertedRunOfTheBatch;
            EvmHost earlier(nullptr, &batch);
            earlier.code = *zvm::FromHex(Factory(c.create2, reverts));
            zvm::Message m;
            uint64_t amount = 0;
            ASSERT_EQ(ZorEvm::CallContract(Addr("a11ce"), "01", earlier, amount, factory, m, 1, 1, 1),
                      reverts ? -34 : 0);
            EXPECT_EQ(batch.Size(), reverts ? 0u : 1u);
        }
        EvmHost host(nullptr, &batch);
        host.code = *zvm::FromHex(code);
        zvm::Message m;
        uint64_t amount = 0;
        const std::string input = c.earlier == Earlier::kThisRun ? "0202" : "01";
        ASSERT_EQ(ZorEvm::CallContract(Addr("a11ce"), input, host, amount, factory, m, 1, 1, 1), 0);
        EXPECT_EQ(host.output, std::string(24, '0') + (c.collides ? std::string(40, '0') : target));
        EXPECT_EQ(host.createdContracts.size(), c.collides && c.earlier != Earlier::kThisRun ? 0u : 1u);
        EXPECT_TRUE(batch.Contains(evm_utils::StringToEvmAddr(target)) || c.earlier == Earlier::kStoredCode ||
                    c.earlier == Earlier::kStoredStorageOnly || c.earlier == Earlier::kDeployedContracts);
    }
}

// A top-level deploy to an address that holds code does not run: stored code, or a
// contract an earlier deploy of the same batch made there. A deploy that failed made
// nothing, and a deploy outside any batch record sees only the store.
TEST_F(EvmHostRuns, DeployToAnAddressHoldingCodeFails)
{
    struct Case
    {
        const char* name;
        bool stored;
        std::string earlierInit;  // an earlier deploy to the address in the batch ("" none)
        int earlierRet;
        int ret;
    };
    const Case cases[] = {
        {"fresh address", false, "", 0, 0},
        {"code stored there", true, "", 0, -6},
        {"created there earlier in the batch", false, kInit, 0, -6},
        {"an earlier deploy there reverted", false, "5f5ffd", -34, 0},
        {"an earlier deploy there returned no code", false, "00", -5, 0},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string contract = Addr("de0" + std::to_string(++index));
        const zvm::Address a = evm_utils::StringToEvmAddr(contract);
        CreatedInBatch batch;
        if (c.stored) StoreContract(contract, "00", nullptr);
        if (!c.earlierInit.empty())
        {
            EvmHost earlier(nullptr, &batch);
            earlier.code = *zvm::FromHex(c.earlierInit);
            zvm::Message m;
            ASSERT_EQ(ZorEvm::DeployContract(Addr("a11ce"), earlier, m, contract, 1, 1, 1), c.earlierRet);
        }
        EvmHost host(nullptr, &batch);
        host.code = *zvm::FromHex(kInit);
        zvm::Message m;
        EXPECT_EQ(ZorEvm::DeployContract(Addr("a11ce"), host, m, contract, 1, 1, 1), c.ret);
        EXPECT_EQ(host.output, c.ret == 0 ? "00" : "");
        EXPECT_TRUE(batch.Contains(a) || c.stored);
    }
}
