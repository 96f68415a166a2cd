// The host function registry of a WebAssembly engine: typed calls through the base,
// per-contract stores over the state trie, transfers, self-destruction by the
// deployer only, the per-thread host error, and what a hostile contract may not do.
#include <cctype>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ca/zor_wasmtime.h"
#include "db/db_api.h"
#include "proto/transaction.pb.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
using Bytes = std::vector<unsigned char>;

// Copies by length, so zero bytes inside the text survive as they would in an argument passed by a
// contract.
Bytes B(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A valid address of its own for each seed.
std::string Addr(const std::string& seed)
{
    return GenerateAddr("wasm test " + seed);
}

// The trie is built under the contract's own name because SetStore refuses one that belongs to
// another contract. Tests that need such a mismatch pass a different name here.
std::shared_ptr<ZOR::WasmStore> StoreOf(const std::string& contract)
{
    auto store = std::make_shared<ZOR::WasmStore>();
    store->trie = std::make_shared<Trie>(contract);
    return store;
}

// Gives each test its own directory, database and account keys. The host registry is a singleton
// that TearDown leaves alone, so state held there can reach the next test, whereas stores,
// transfers and destructions go away with the StoreManager.
class WasmHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _old = std::filesystem::current_path();
        // Process id and test name together keep test processes that run side by side out of each
        // other's files.
        _dir = std::filesystem::temp_directory_path() /
               ("zor_wasm_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(_dir);
        std::filesystem::create_directories(_dir);
        // The account service keeps its keys under ./cert of the working directory.
        std::filesystem::current_path(_dir);
        // If this fails, the test body is skipped but TearDown still runs, so the working
        // directory is restored either way.
        ASSERT_TRUE(DBInit((_dir / "db").string()));
        // Has to come before the first Host() call, which looks the functions up by name in the
        // singleton.
        ZOR::_wasm_time_init();
        _host = MagicSingleton<ZOR::WasmtimeVMhost>::GetInstance();
        // Reading the error sets its code back to 0, so a code left on this thread by an earlier
        // test can't be taken for one of this test. The text may remain.
        _host->GetHostError();
    }

    void TearDown() override
    {
        // The database is shut down before its files are removed below.
        DBDestory();
        MagicSingleton<ZOR::StoreManager>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        // Leave the directory before deleting it: the next SetUp asks for the current path, which
        // fails once that directory is gone.
        std::filesystem::current_path(_old);
        std::filesystem::remove_all(_dir);
    }

    // Answers the registered caller itself, not a copy. That is why a test can run
    // Host(name).Call(...) and read resultBytes through a second Host(name).
    ZOR::HostCallerBase& Host(const std::string& name)
    {
        ZOR::HostCallerBase* caller = _host->GetHostFunction(name);
        EXPECT_NE(caller, nullptr) << name;
        return *caller;
    }

    // A stored transaction whose first owner is `owner`; answers its hash.
    static std::string StoreTx(const std::string& hash, const std::string& owner)
    {
        // The hash is a key chosen by the test and is not computed from the transaction. The first
        // owner is what Selfdestruct later compares with this node's default account.
        CTransaction tx;
        tx.mutable_utxo()->add_owner(owner);
        // Commits through a writer of its own, so the record is stored by the time the hash is
        // returned and can be named in a deploy record.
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

// Uses a registry of its own, so it needs neither the database nor the built-in functions.
TEST(WasmHost, TypedFunctionsAreCalledWithConvertedBytes)
{
    ZOR::WasmtimeVMhost host;
    std::vector<std::string> seen;
    ZOR::MakeHost(host, "Join", std::function<void(std::string, std::string)>([&](std::string a, std::string b) {
                      seen.push_back(a + "|" + b);
                  }));
    ZOR::MakeHost(host, "Echo", std::function<std::string(std::string)>([](std::string a) { return a + "!"; }));
    ZOR::MakeHost(host, "Minus", std::function<long long()>([] { return -2LL; }));

    // The explicit length 3 matters: built from the bare literal, the string would end at the zero
    // byte and the test would no longer show that arguments are passed by length.
    host.GetHostFunction("Join")->Call({B(std::string("a\0b", 3)), B("c")});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::string("a\0b|c", 5));
    // A function that returns nothing leaves an empty result.
    EXPECT_TRUE(host.GetHostFunction("Join")->resultBytes.empty());

    host.GetHostFunction("Echo")->Call({B("hi")});
    EXPECT_EQ(host.GetHostFunction("Echo")->resultBytes, B("hi!"));
    host.GetHostFunction("Minus")->Call({});
    // Integers are handed back as 8 bytes, lowest first, in two's complement: -2 is 0xfe followed
    // by seven 0xff.
    EXPECT_EQ(host.GetHostFunction("Minus")->resultBytes, (Bytes{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));

    // Registering a name again replaces the caller.
    ZOR::MakeHost(host, "Echo", std::function<std::string(std::string)>([](std::string a) { return "<" + a + ">"; }));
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
    // The number 100 as 8 bytes, lowest first. It also serves as the earlier result that the
    // refused call below must not disturb.
    EXPECT_EQ(time.resultBytes, (Bytes{100, 0, 0, 0, 0, 0, 0, 0}));

    testing::internal::CaptureStdout();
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
    // The balance travels as decimal text, so zero is the one character '0' and not eight zero
    // bytes.
    EXPECT_EQ(balance.resultBytes, B("0"));
}

TEST_F(WasmHostTest, TransfersKeepTheirOrder)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    const std::string contract = Addr("contractA");
    // Transfer takes only a target and an amount. The payer is whatever contract is current at the
    // time of the call, so this must be set first.
    manager->setCurrentContractAddr(contract);
    Host("Transfer").Call({B(Addr("target1")), B("100")});
    Host("Transfer").Call({B(Addr("target2")), B("250")});
    EXPECT_EQ(_host->GetHostError().errorCode, 0);
    const auto targets = manager->GetTransationTargets(contract);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].amountText, "100");
    EXPECT_EQ(targets[0].fromContract, contract);
    EXPECT_EQ(targets[0].targetAddr, Addr("target1"));
    EXPECT_EQ(targets[1].amountText, "250");
    EXPECT_EQ(targets[1].fromContract, contract);
    EXPECT_EQ(targets[1].targetAddr, Addr("target2"));
    // Requests are kept per paying contract, and asking for one without requests gives an empty
    // list.
    EXPECT_TRUE(manager->GetTransationTargets(Addr("contractB")).empty());
}

TEST_F(WasmHostTest, StoresRoundTripThroughTheirTrie)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    const std::string contract = Addr("contractA");
    auto store = StoreOf(contract);
    // The manager and the test share this one store, which lets the test look directly into the
    // trie after the host call.
    ASSERT_EQ(manager->SetStore(contract, store), 0);
    manager->setCurrentContractAddr(contract);

    // 64 lowercase hex digits, a form of key that the trie accepts.
    const std::string key(64, '3');
    const std::string value(64, '9');
    Host("SetStore").Call({B(key), B(value)});
    EXPECT_EQ(store->trie->Get(key), value);
    Host("GetStore").Call({B(key)});
    EXPECT_EQ(Host("GetStore").resultBytes, B(value));
    EXPECT_EQ(_host->GetHostError().errorCode, 0);
    // A well-formed key that was never written reads as empty text. It doesn't raise, unlike a
    // malformed key.
    EXPECT_EQ(store->GetValue(std::string(64, '4')), "");
}

TEST_F(WasmHostTest, AContractWithoutAStoreIsAHostError)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    // Setting the current contract doesn't check the address; the missing store shows only when a
    // store function runs.
    manager->setCurrentContractAddr("nostore");
    testing::internal::CaptureStdout();
    Host("SetStore").Call({B(std::string(64, '1')), B("v")});
    // This read also clears the code, so the one checked after GetStore must have been set by
    // GetStore.
    EXPECT_EQ(_host->GetHostError().errorCode, ZOR::kHostNoStore);
    Host("GetStore").Call({B(std::string(64, '1'))});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("not found contract nostore"), std::string::npos) << printed;
    EXPECT_TRUE(Host("GetStore").resultBytes.empty());
    const wasmtime::_Error error = _host->GetHostError();
    EXPECT_EQ(error.errorCode, ZOR::kHostNoStore);
    EXPECT_EQ(error.errorText, "not found contract nostore");
}

TEST_F(WasmHostTest, OnlyTheDeployerMaySelfdestruct)
{
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    // An empty default address would make the ownership checks below meaningless, so the test
    // stops here.
    ASSERT_FALSE(self.empty());
    const std::string contractA = Addr("contractA");
    const std::string contractB = Addr("contractB");
    const std::string target = Addr("target");
    const std::string deployHash = StoreTx(std::string(64, 'd'), Addr("someoneElse"));
    // Deploy and latest transaction have different owners on purpose. If Selfdestruct looked at
    // the latest one, this account would pass for the deployer and the first call would wrongly
    // succeed.
    const std::string latestHash = StoreTx(std::string(64, 'e'), self);
    {
        DBReadWriter writer("wasm test");
        ASSERT_EQ(writer.SetContractDeployUtxoByContractAddr(contractA, deployHash), DB_SUCCESS);
        ASSERT_EQ(writer.SetLatestUtxoByContractAddr(contractA, latestHash), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();

    // The last caller was this account, but another one deployed the contract.
    manager->setCurrentContractAddr(contractA);
    testing::internal::CaptureStdout();
    Host("Selfdestruct").Call({B(contractA), B(target)});
    testing::internal::GetCapturedStdout();
    const std::string ownerMessage =
        "The contract destruction error is executed, and the current account is not the contract owner";
    wasmtime::_Error error = _host->GetHostError();
    EXPECT_EQ(error.errorCode, ZOR::kHostNotOwner);
    EXPECT_EQ(error.errorText, ownerMessage);
    // A second read shows what reading does: the code goes back to 0 while the text stays. Callers
    // must therefore decide by the code and never by whether there is text.
    error = _host->GetHostError();
    EXPECT_EQ(error.errorCode, 0);
    EXPECT_EQ(error.errorText, ownerMessage);
    EXPECT_TRUE(manager->GetDestructions().empty());

    // A contract this account deployed.
    const std::string ownHash = StoreTx(std::string(64, 'f'), self);
    {
        // The inner block ends the writer before the host function reads the record.
        DBReadWriter writer("wasm test");
        ASSERT_EQ(writer.SetContractDeployUtxoByContractAddr(contractB, ownHash), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    manager->setCurrentContractAddr(contractB);
    Host("Selfdestruct").Call({B(contractB), B(target)});
    EXPECT_EQ(_host->GetHostError().errorCode, 0);
    const auto destructions = manager->GetDestructions();
    ASSERT_EQ(destructions.size(), 1u);
    EXPECT_EQ(destructions[0].contractAddr, contractB);
    EXPECT_EQ(destructions[0].targetAddr, target);
    // No outputs were stored for the contract, so the balance recorded with the destruction is
    // zero.
    EXPECT_EQ(destructions[0].balanceText, "0");

    // No deploy record: the transaction cannot be read.
    manager->setCurrentContractAddr(Addr("unknown"));
    testing::internal::CaptureStdout();
    // The contract names itself and a valid target, so the missing deploy record is what stops the
    // call.
    Host("Selfdestruct").Call({B(Addr("unknown")), B(target)});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(_host->GetHostError().errorCode, ZOR::kHostTxReadFail);
}

TEST_F(WasmHostTest, TheHostErrorIsPerThread)
{
    // Set on the main thread and left unread until the other thread has looked, because a read
    // would clear the code.
    _host->SetHostError("main", -7);
    wasmtime::_Error other;
    // The join makes the other thread's write to `other` visible here before it is compared.
    std::thread([&] { other = _host->GetHostError(); }).join();
    EXPECT_EQ(other.errorCode, 0);
    EXPECT_EQ(other.errorText, "");
    EXPECT_EQ(_host->GetHostError().errorCode, -7);
}

// A contract decides how many arguments it passes: a wrong count must reach no
// function (too few would be read past the end), print both counts and leave every
// record and the previous result as they were.
TEST_F(WasmHostTest, EveryHostFunctionChecksItsArgumentCount)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    const std::string contract = Addr("counted");
    // The store, the current contract and the deploy record below are all in order, so a call that
    // slipped past the count check could succeed and leave a trace for the checks after the loop.
    ASSERT_EQ(manager->SetStore(contract, StoreOf(contract)), 0);
    manager->setCurrentContractAddr(contract);
    const std::string key(64, 'a');
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    {
        DBReadWriter writer("wasm test");
        // StoreTx runs first and commits through its own writer; this writer then adds the deploy
        // record that points to that hash.
        ASSERT_EQ(writer.SetContractDeployUtxoByContractAddr(contract, StoreTx(std::string(64, 'c'), self)),
                  DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    // Put into resultBytes before each call, so a refused call that cleared or replaced the result
    // would be noticed.
    const Bytes sentinel = B("previous");
    const struct
    {
        const char* name;
        std::vector<Bytes> args;
        size_t expected;
    } cases[] = {
        {"GetBalance", {}, 1},
        {"GetBalance", {B(contract), B("x")}, 1},
        {"Transfer", {B(Addr("t"))}, 2},
        {"Transfer", {B(Addr("t")), B("5"), B("6")}, 2},
        {"SetStore", {B(key)}, 2},
        {"SetStore", {B(key), B("7"), B("8")}, 2},
        {"GetStore", {}, 1},
        {"GetStore", {B(key), B(key)}, 1},
        {"GetTime", {B("1")}, 0},
        {"Selfdestruct", {B(contract)}, 2},
        {"Selfdestruct", {B(contract), B(Addr("t")), B("x")}, 2},
    };
    // The functions that take arguments are tried with one too few and one too many. GetTime
    // expects none, so it has only the second case.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.args.size()));
        ZOR::HostCallerBase& caller = Host(c.name);
        caller.resultBytes = sentinel;
        testing::internal::CaptureStdout();
        caller.Call(c.args);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("Error:["), std::string::npos) << printed;
        EXPECT_NE(printed.find("param num error expect " + std::to_string(c.expected) + " got " +
                               std::to_string(c.args.size())),
                  std::string::npos)
            << printed;
        // GetTime prints this text when it really runs, so its absence shows that the function was
        // not reached.
        EXPECT_EQ(printed.find("input time:"), std::string::npos) << printed;
        EXPECT_EQ(caller.resultBytes, sentinel);
    }
    EXPECT_TRUE(manager->GetTransationTargets(contract).empty());
    EXPECT_TRUE(manager->GetDestructions().empty());
    EXPECT_EQ(manager->GetStore(contract)->GetValue(key), "");
    // A wrong count is reported by printing alone and sets no host error code, so code that looks
    // only at the error can't tell that the call was refused.
    EXPECT_EQ(_host->GetHostError().errorCode, 0);
}

// The engine that calls a host function runs no C++ frames: whatever a function
// raises must end in the host error, with the previous result kept.
TEST_F(WasmHostTest, NothingRaisedLeavesAHostFunction)
{
    ZOR::WasmtimeVMhost host;
    ZOR::MakeHost(host, "Throws", std::function<std::string(std::string)>([](std::string text) -> std::string {
                      throw std::runtime_error("bad " + text);
                  }));
    ZOR::HostCallerBase* caller = host.GetHostFunction("Throws");
    ASSERT_NE(caller, nullptr);
    // Stands for the result of an earlier call. The exception comes before there is a new value,
    // so this one must remain.
    caller->resultBytes = B("kept");
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(caller->Call({B("input")}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(caller->resultBytes, B("kept"));
    // The call went through the local registry, yet the error is read through the singleton: it
    // belongs to the thread and not to one registry.
    const wasmtime::_Error error = _host->GetHostError();
    EXPECT_EQ(error.errorCode, ZOR::kHostCallFailed);
    EXPECT_NE(error.errorText.find("bad input"), std::string::npos) << error.errorText;

    // The keys come from the contract; the trie raises on those it cannot hold.
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    const std::string contract = Addr("keys");
    ASSERT_EQ(manager->SetStore(contract, StoreOf(contract)), 0);
    manager->setCurrentContractAddr(contract);
    Host("SetStore").Call({B(std::string(64, '1')), B("first")});
    ASSERT_EQ(_host->GetHostError().errorCode, 0);
    // Each key breaks one rule: empty, not a hex digit, uppercase, one character short, one too
    // long. The last has the right length, 3 + 61 = 64, but holds a zero byte.
    const std::string badKeys[] = {"", std::string(64, 'G'), std::string(64, 'A'), std::string(63, '1'),
                                   std::string(65, '1'), std::string("12\0", 3) + std::string(61, '1')};
    for (const std::string& key : badKeys)
    {
        SCOPED_TRACE("key of " + std::to_string(key.size()) + " bytes");
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(Host("SetStore").Call({B(key), B("v")}));
        // Read between the two calls so that SetStore and GetStore are each seen to set the code
        // themselves.
        EXPECT_EQ(_host->GetHostError().errorCode, ZOR::kHostStoreFail);
        Host("GetStore").resultBytes = B("kept");
        EXPECT_NO_THROW(Host("GetStore").Call({B(key)}));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(_host->GetHostError().errorCode, ZOR::kHostStoreFail);
        // Unlike the throwing function above, GetStore gives an empty result for a bad key, so the
        // marker is gone. A contract therefore can't take the value of its previous read for the
        // value of this key.
        EXPECT_TRUE(Host("GetStore").resultBytes.empty());
        EXPECT_NE(printed.find("SetStore fail"), std::string::npos) << printed;
        EXPECT_NE(printed.find("GetStore fail"), std::string::npos) << printed;
    }
    // The refused writes must have left the trie usable and the first value in place.
    Host("GetStore").Call({B(std::string(64, '1'))});
    EXPECT_EQ(Host("GetStore").resultBytes, B("first"));
}

// A store is kept only for a contract address, with a trie of that same contract
// (its nodes are recorded under the contract's name), and for a bounded number of
// contracts.
TEST_F(WasmHostTest, AStoreIsSetOnlyForItsOwnValidContract)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    const std::string contract = Addr("owned");
    std::string lowered = contract;
    for (char& c : lowered)
    {
        // std::tolower is defined only for unsigned char values and EOF, so a plain char, which
        // may be negative, is converted first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ASSERT_NE(lowered, contract);  // the checksum case is part of the address
    auto noTrie = std::make_shared<ZOR::WasmStore>();
    // Each row has a single fault, so the code names the rule that was broken: -1 for the address,
    // -2 for a missing store or trie, -3 for a trie of another contract. The rows with a bad
    // address carry a trie of that same name to keep -3 out of play.
    const struct
    {
        const char* what;
        std::string address;
        std::shared_ptr<ZOR::WasmStore> store;
        int expected;
    } cases[] = {
        {"empty address", "", StoreOf(""), -1},
        {"free text", "contractA", StoreOf("contractA"), -1},
        {"wrong checksum case", lowered, StoreOf(lowered), -1},
        {"0x prefix", "0x" + contract, StoreOf("0x" + contract), -1},
        {"no store", contract, nullptr, -2},
        {"no trie", contract, noTrie, -2},
        {"another contract's trie", contract, StoreOf(Addr("other")), -3},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases)
    {
        EXPECT_EQ(manager->SetStore(c.address, c.store), c.expected) << c.what;
        // A refused store must leave nothing behind under that address.
        EXPECT_EQ(manager->GetStore(c.address), nullptr) << c.what;
    }
    testing::internal::GetCapturedStdout();

    auto first = StoreOf(contract);
    auto second = StoreOf(contract);
    EXPECT_EQ(manager->SetStore(contract, first), 0);
    EXPECT_EQ(manager->SetStore(contract, second), 0);
    // Setting a store for a known contract replaces the earlier one and doesn't merge the two.
    EXPECT_EQ(manager->GetStore(contract), second);

    // Starts at 1 because `contract` already takes one place; after the loop exactly
    // kMaxContractStores contracts are held.
    for (size_t i = 1; i < ZOR::kMaxContractStores; ++i)
    {
        const std::string address = Addr("store " + std::to_string(i));
        ASSERT_EQ(manager->SetStore(address, StoreOf(address)), 0) << i;
    }
    const std::string oneTooMany = Addr("one too many");
    // The bound applies to new contracts. The replacement on the next line adds no entry and so
    // still works at the limit.
    EXPECT_EQ(manager->SetStore(oneTooMany, StoreOf(oneTooMany)), -4);
    EXPECT_EQ(manager->SetStore(contract, first), 0);  // a known contract may still replace its store
    EXPECT_EQ(manager->GetStore(contract), first);
}

// What a contract asks to transfer is recorded only when it could be paid: from a
// contract being executed, to a valid address, an amount of decimal digits that fits
// 64 bits, and not without end.
TEST_F(WasmHostTest, TransferRequestsAreCheckedAndBounded)
{
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    const std::string contract = Addr("payer");
    const std::string target = Addr("payee");
    std::string lowered = target;
    for (char& c : lowered)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The amount limits sit close together: 18446744073709551615 is 2^64 - 1 and passes, one more
    // is refused. The 21-digit row would fit 64 bits by value, since its leading zero is followed
    // by twenty ones, so it is refused for its length alone. Zero is a valid amount.
    const struct
    {
        const char* what;
        std::string current;
        std::string target;
        std::string amount;
        int32_t expected;
    } cases[] = {
        {"no contract executed", "", target, "1", ZOR::kHostNoContract},
        {"empty target", contract, "", "1", ZOR::kHostBadTarget},
        {"free text target", contract, "target1", "1", ZOR::kHostBadTarget},
        {"target in the wrong case", contract, lowered, "1", ZOR::kHostBadTarget},
        {"empty amount", contract, target, "", ZOR::kHostBadAmount},
        {"negative amount", contract, target, "-1", ZOR::kHostBadAmount},
        {"amount with a letter", contract, target, "12a", ZOR::kHostBadAmount},
        {"amount with a space", contract, target, " 1", ZOR::kHostBadAmount},
        {"amount with a plus", contract, target, "+1", ZOR::kHostBadAmount},
        {"21 digits", contract, target, "0" + std::string(20, '1'), ZOR::kHostBadAmount},
        {"over 64 bits", contract, target, "18446744073709551616", ZOR::kHostBadAmount},
        {"20 nines", contract, target, std::string(20, '9'), ZOR::kHostBadAmount},
        {"largest amount", contract, target, "18446744073709551615", 0},
        {"zero", contract, target, "0", 0},
    };
    size_t recorded = 0;
    for (const auto& c : cases)
    {
        manager->setCurrentContractAddr(c.current);
        testing::internal::CaptureStdout();
        Host("Transfer").Call({B(c.target), B(c.amount)});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(_host->GetHostError().errorCode, c.expected) << c.what;
        // Counts the accepted rows, so the size check shows both that a good request is added and
        // that a refused one leaves the list alone.
        recorded += c.expected == 0 ? 1 : 0;
        EXPECT_EQ(manager->GetTransationTargets(contract).size(), recorded) << c.what;
        // A request made while no contract is current must not be filed under the empty name
        // either.
        EXPECT_TRUE(manager->GetTransationTargets("").empty()) << c.what;
    }

    manager->setCurrentContractAddr(contract);
    // Goes on from the two requests accepted above. Each amount is its own position in the list,
    // so the last one accepted is kMaxTransfersPerContract - 1.
    while (recorded < ZOR::kMaxTransfersPerContract)
    {
        Host("Transfer").Call({B(target), B(std::to_string(recorded))});
        ASSERT_EQ(_host->GetHostError().errorCode, 0) << recorded;
        ++recorded;
    }
    testing::internal::CaptureStdout();
    Host("Transfer").Call({B(target), B("1")});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(_host->GetHostError().errorCode, ZOR::kHostTransferLimit);
    const auto targets = manager->GetTransationTargets(contract);
    ASSERT_EQ(targets.size(), ZOR::kMaxTransfersPerContract);
    // The refused request had the amount 1, so this also shows that it neither replaced the last
    // entry nor pushed out an older one.
    EXPECT_EQ(targets.back().amountText, std::to_string(ZOR::kMaxTransfersPerContract - 1));

    // The number of contracts with transfers is bounded too; those known go on.
    const ZOR::transation_target one{"1", "", target};
    // A new manager, because the singleton already holds transfers for one contract and would
    // reach the bound one step early.
    auto fresh = std::make_shared<ZOR::StoreManager>();
    for (size_t i = 0; i < ZOR::kMaxTransferContracts; ++i)
    {
        ASSERT_EQ(fresh->InstertTransationTarget(Addr("transfers " + std::to_string(i)), one), 0) << i;
    }
    EXPECT_EQ(fresh->InstertTransationTarget(Addr("one too many"), one), -2);
    EXPECT_EQ(fresh->InstertTransationTarget(Addr("transfers 0"), one), 0);
    // One request from the loop and one added after the bound was reached.
    EXPECT_EQ(fresh->GetTransationTargets(Addr("transfers 0")).size(), 2u);
    EXPECT_TRUE(fresh->GetTransationTargets(Addr("one too many")).empty());
}

// A contract destroys itself only, pays to a valid address, and only once: each
// recorded destruction pays the contract's balance out.
TEST_F(WasmHostTest, AContractIsDestroyedByItselfAndOnce)
{
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    const std::string running = Addr("running");
    const std::string sibling = Addr("sibling");
    const std::string target = Addr("heir");
    {
        DBReadWriter writer("wasm test");
        ASSERT_EQ(writer.SetContractDeployUtxoByContractAddr(running, StoreTx(std::string(64, 'a'), self)),
                  DB_SUCCESS);
        // Deployed by this account as well, so the ownership check would let it through and only
        // the rule that a contract names itself can refuse it.
        ASSERT_EQ(writer.SetContractDeployUtxoByContractAddr(sibling, StoreTx(std::string(64, 'b'), self)),
                  DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    auto manager = MagicSingleton<ZOR::StoreManager>::GetInstance();
    manager->setCurrentContractAddr(running);
    // The order counts. The refused rows come first and must not use up the one destruction
    // allowed, so the fourth row still succeeds; the fifth repeats it and meets the limit.
    const struct
    {
        const char* what;
        std::string contract;
        std::string target;
        int32_t expected;
    } cases[] = {
        {"another contract of the same deployer", sibling, target, ZOR::kHostNotSelf},
        {"an empty contract", "", target, ZOR::kHostNotSelf},
        {"a target that is no address", running, "heir", ZOR::kHostBadTarget},
        {"itself", running, target, 0},
        {"itself again", running, target, ZOR::kHostDestructionLimit},
    };
    for (const auto& c : cases)
    {
        testing::internal::CaptureStdout();
        Host("Selfdestruct").Call({B(c.contract), B(c.target)});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(_host->GetHostError().errorCode, c.expected) << c.what;
    }
    const auto destructions = manager->GetDestructions();
    // Of five requests one is recorded, so the balance is paid out once.
    ASSERT_EQ(destructions.size(), 1u);
    EXPECT_EQ(destructions[0].contractAddr, running);
    EXPECT_EQ(destructions[0].targetAddr, target);

    auto fresh = std::make_shared<ZOR::StoreManager>();
    for (size_t i = 0; i < ZOR::kMaxDestructions; ++i)
    {
        // The manager takes these names though they are no addresses; that check is made in the
        // host function. The names differ so that only the total number can reach a limit.
        ASSERT_EQ(fresh->AddDestruction({"contract " + std::to_string(i), target, "0"}), 0) << i;
    }
    // Another new name, refused with -2 for the total alone, and the count below stays at the
    // bound.
    EXPECT_EQ(fresh->AddDestruction({"one too many", target, "0"}), -2);
    EXPECT_EQ(fresh->GetDestructions().size(), ZOR::kMaxDestructions);
}
