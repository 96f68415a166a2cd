// The host function registry of a WebAssembly engine: typed calls through the base,
// per-contract stores over the state trie, transfers, self-destruction by the
// deployer only, and the per-thread host error.
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ca/zor_wasmtime.h"
#include "db/db_api.h"
#include "proto/transaction.pb.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

namespace
{
using Bytes = std::vector<unsigned char>;

// Copies the text by its iterator range, so the bytes are exactly those of the string: a zero byte
// inside it is kept and no terminator is added.
Bytes B(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Gives each test its own directory, database and account keys. The host registry is a
// process-wide singleton that TearDown does not drop, so whatever a test leaves in it is still
// there for the next one.
class WasmHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _old = std::filesystem::current_path();
        // Process id and test name together keep test programs that run at the same time out of
        // each other's directories.
        _dir = std::filesystem::temp_directory_path() /
               ("zor_wasm_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended early can leave a directory of the same name behind; its old database
        // must not be opened again.
        std::filesystem::remove_all(_dir);
        std::filesystem::create_directories(_dir);
        // The account service keeps its keys under ./cert of the working directory.
        std::filesystem::current_path(_dir);
        // A fatal failure here leaves SetUp at once: the test body is skipped, while TearDown
        // still runs.
        ASSERT_TRUE(DBInit((_dir / "db").string()));
        ZOR::_wasm_time_init();
        _host = MagicSingleton<ZOR::WasmtimeVMhost>::GetInstance();
        // Reading the error also resets its code, so a code left on this thread by an earlier test
        // cannot show up in this one.
        _host->GetHostError();
    }

    // Undoes SetUp: the database is closed and the working directory restored before the directory
    // is deleted. Dropping the store manager discards the current contract, transfers and
    // destructions, which would otherwise be counted in the next test.
    void TearDown() override
    {
        DBDestory();
        MagicSingleton<ZOR::StoreManager>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        std::filesystem::current_path(_old);
        std::filesystem::remove_all(_dir);
    }

    // Hands out the registered caller itself and not a copy, so a test can call through one lookup
    // and read resultBytes through a second one.
    ZOR::HostCallerBase& Host(const std::string& name)
    {
        ZOR::HostCallerBase* caller = _host->GetHostFunction(name);
        EXPECT_NE(caller, nullptr) << name;
        return *caller;
    }

    // A stored transaction whose first owner is `owner`; answers its hash.
    static std::string StoreTx(const std::string& hash, const std::string& owner)
    {
        // Only the owner is filled in. The hash is a key picked by the test and is not computed
        // from the transaction.
        CTransaction tx;
        tx.mutable_utxo()->add_owner(owner);
        DBReadWriter writer("wasm test");
        EXPECT_EQ(writer.SetTransactionByHash(hash, tx.SerializeAsString()), DB_SUCCESS);
        EXPECT_EQ(writer.TransactionCommit(), 0);
        return hash;
    }

    std::filesystem::path _old;
    std::filesystem::path _dir;
    std::shared_ptr<ZOR::WasmtimeVMhost> _host;
};
}  // namespace

TEST(WasmHost, TypedFunctionsAreCalledWithConvertedBytes)
{
    // A local registry keeps these test functions out of the shared one, and needs neither
    // database nor account.
    ZOR::WasmtimeVMhost host;
    std::vector<std::string> seen;
    // The signature of the std::function decides how many arguments a call takes and how the bytes
    // are converted. The lambda holds seen by reference, so seen has to outlive the calls.
    ZOR::MakeHost(host, "Join", std::function<void(std::string, std::string)>([&](std::string a, std::string b) {
                      seen.push_back(a + "|" + b);
                  }));
    ZOR::MakeHost(host, "Echo", std::function<std::string(std::string)>([](std::string a) { return a + "!"; }));
    ZOR::MakeHost(host, "Minus", std::function<long long()>([] { return -2LL; }));

    // The explicit length 3 is needed because a plain literal would end at its zero byte.
    host.GetHostFunction("Join")->Call({B(std::string("a\0b", 3)), B("c")});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::string("a\0b|c", 5));
    // A function returning void leaves no result bytes.
    EXPECT_TRUE(host.GetHostFunction("Join")->resultBytes.empty());

    host.GetHostFunction("Echo")->Call({B("hi")});
    EXPECT_EQ(host.GetHostFunction("Echo")->resultBytes, B("hi!"));
    host.GetHostFunction("Minus")->Call({});
    // An integer result is its 64-bit two's complement with the low byte first: -2 is 0xfe
    // followed by seven 0xff.
    EXPECT_EQ(host.GetHostFunction("Minus")->resultBytes, (Bytes{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));

    // Registering a name again replaces the caller.
    ZOR::MakeHost(host, "Echo", std::function<std::string(std::string)>([](std::string a) { return "<" + a + ">"; }));
    // The caller is looked up again by name after the replacement; a pointer from before should
    // not be relied on.
    host.GetHostFunction("Echo")->Call({B("x")});
    EXPECT_EQ(host.GetHostFunction("Echo")->resultBytes, B("<x>"));
    EXPECT_EQ(host.GetHostFunction("None"), nullptr);
}

TEST_F(WasmHostTest, WrongArgumentCountChangesNothing)
{
    ZOR::HostCallerBase& time = Host("GetTime");
    testing::internal::CaptureStdout();
    time.Call({});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("input time:"), std::string::npos);
    // The number 100 as eight bytes, low byte first.
    EXPECT_EQ(time.resultBytes, (Bytes{100, 0, 0, 0, 0, 0, 0, 0}));

    testing::internal::CaptureStdout();
    // The function takes no argument and gets one. The mismatch is reported on stdout, and
    // resultBytes still reads as it did after the good call, so the result alone does not reveal a
    // refused call.
    time.Call({B("1")});
    const std::string error = testing::internal::GetCapturedStdout();
    EXPECT_NE(error.find("param num error expect 0 got 1"), std::string::npos) << error;
    EXPECT_NE(error.find("Error:["), std::string::npos) << error;
    EXPECT_EQ(time.resultBytes, (Bytes{100, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(WasmHostTest, BalanceOfAnAddressWithoutOutputsIsZero)
{
    ZOR::HostCallerBase& balance = Host("GetBalance");
    balance.Call({B("1vkS46QffeM4sDMBBjuJBiVkMQKY7Z8Tu")});
    // The balance comes back as decimal text, unlike the eight binary bytes of GetTime.
    EXPECT_EQ(balance.resultBytes, B("0"));
}

TEST_F(WasmHostTest, TransfersKeepTheirOrder)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    // Transfer is given only target and amount; the paying contract is the current address of the
    // store manager, so this has to be set first.
    manager->setCurrentContractAddr("contractA");
    Host("Transfer").Call({B("target1"), B("100")});
    Host("Transfer").Call({B("target2"), B("250")});
    const auto targets = manager->GetTransationTargets("contractA");
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].amountText, "100");
    EXPECT_EQ(targets[0].fromContract, "contractA");
    EXPECT_EQ(targets[0].targetAddr, "target1");
    EXPECT_EQ(targets[1].amountText, "250");
    EXPECT_EQ(targets[1].targetAddr, "target2");
    EXPECT_TRUE(manager->GetTransationTargets("contractB").empty());
}

TEST_F(WasmHostTest, StoresRoundTripThroughTheirTrie)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    auto store = std::make_shared<ZOR::WasmStore>();
    // The trie, the registration and the current address must all name the same contract, because
    // SetStore and GetStore get only a key and find their store through the current address.
    store->trie = std::make_shared<Trie>("contractA");
    manager->SetStore("contractA", store);
    manager->setCurrentContractAddr("contractA");

    const std::string key(64, '3');
    const std::string value(64, '9');
    Host("SetStore").Call({B(key), B(value)});
    // Reading the trie directly shows that the value reached it, which a GetStore answer alone
    // would not prove.
    EXPECT_EQ(store->trie->Get(key), value);
    Host("GetStore").Call({B(key)});
    EXPECT_EQ(Host("GetStore").resultBytes, B(value));
    EXPECT_EQ(_host->GetHostError().errorCode, 0);
    // A key that was never written reads as an empty string.
    EXPECT_EQ(store->GetValue(std::string(64, '4')), "");
}

TEST_F(WasmHostTest, AContractWithoutAStoreIsAHostError)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    // The address is made current but no store is registered under it.
    manager->setCurrentContractAddr("nostore");
    testing::internal::CaptureStdout();
    Host("SetStore").Call({B(std::string(64, '1')), B("v")});
    // This read resets the code to 0, so the same code found after GetStore must have been set by
    // GetStore itself.
    EXPECT_EQ(_host->GetHostError().errorCode, ZOR::kHostNoStore);
    Host("GetStore").Call({B(std::string(64, '1'))});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("not found contract nostore"), std::string::npos) << printed;
    // The caller outlives a single test and may hold a value from an earlier one; a failed read
    // must not hand that out.
    EXPECT_TRUE(Host("GetStore").resultBytes.empty());
    const wasmtime::_Error error = _host->GetHostError();
    EXPECT_EQ(error.errorCode, ZOR::kHostNoStore);
    EXPECT_EQ(error.errorText, "not found contract nostore");
}

TEST_F(WasmHostTest, OnlyTheDeployerMaySelfdestruct)
{
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    ASSERT_FALSE(self.empty());
    // The two records name different owners, so the outcome shows which one is checked: going by
    // the latest transaction would allow the call, going by the deploy transaction refuses it.
    const std::string deployHash = StoreTx(std::string(64, 'd'), "someoneElse");
    const std::string latestHash = StoreTx(std::string(64, 'e'), self);
    {
        DBReadWriter writer("wasm test");
        ASSERT_EQ(writer.SetContractDeployUtxoByContractAddr("contractA", deployHash), DB_SUCCESS);
        ASSERT_EQ(writer.SetLatestUtxoByContractAddr("contractA", latestHash), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();

    // The last caller was this account, but another one deployed the contract.
    testing::internal::CaptureStdout();
    Host("Selfdestruct").Call({B("contractA"), B("target")});
    testing::internal::GetCapturedStdout();
    const std::string ownerMessage =
        "The contract destruction error is executed, and the current account is not the contract owner";
    wasmtime::_Error error = _host->GetHostError();
    EXPECT_EQ(error.errorCode, ZOR::kHostNotOwner);
    EXPECT_EQ(error.errorText, ownerMessage);
    // Only the code is reset by a read, the text stays. Whether an error is pending must therefore
    // be judged by the code.
    error = _host->GetHostError();
    EXPECT_EQ(error.errorCode, 0);
    EXPECT_EQ(error.errorText, ownerMessage);
    EXPECT_TRUE(manager->GetDestructions().empty());

    // A contract this account deployed.
    const std::string ownHash = StoreTx(std::string(64, 'f'), self);
    {
        DBReadWriter writer("wasm test");
        // Only the deploy record is written for this contract; the call succeeds without a latest
        // transaction.
        ASSERT_EQ(writer.SetContractDeployUtxoByContractAddr("contractB", ownHash), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    Host("Selfdestruct").Call({B("contractB"), B("target")});
    EXPECT_EQ(_host->GetHostError().errorCode, 0);
    const auto destructions = manager->GetDestructions();
    // One entry in total: the refused call for contractA added nothing.
    ASSERT_EQ(destructions.size(), 1u);
    EXPECT_EQ(destructions[0].contractAddr, "contractB");
    EXPECT_EQ(destructions[0].targetAddr, "target");
    EXPECT_EQ(destructions[0].balanceText, "0");

    // No deploy record: the transaction cannot be read.
    testing::internal::CaptureStdout();
    Host("Selfdestruct").Call({B("unknown"), B("target")});
    testing::internal::GetCapturedStdout();
    // A missing record gives a different code than a wrong owner, so the two refusals can be told
    // apart.
    EXPECT_EQ(_host->GetHostError().errorCode, ZOR::kHostTxReadFail);
}

TEST_F(WasmHostTest, TheHostErrorIsPerThread)
{
    _host->SetHostError("main", -7);
    wasmtime::_Error other;
    // The join comes before other is read, so the two threads never touch it at the same time.
    std::thread([&] { other = _host->GetHostError(); }).join();
    EXPECT_EQ(other.errorCode, 0);
    EXPECT_EQ(other.errorText, "");
    // The read on the other thread did not reset the code of this one.
    EXPECT_EQ(_host->GetHostError().errorCode, -7);
}
