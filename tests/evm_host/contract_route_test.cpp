// The HTTP building of unsigned contract transactions on a scratch chain: the solc
// Token deployed and called through the routes' work, as a client would see it.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_contract.h"
#include "api/http_endpoint.h"
#include "api/http_limits.h"
#include "api/read_only_call_pool.h"
#include "ca/evm/contract_registry.h"
#include "ca/rpc_error.h"
#include "contract_builder_fixture.h"
#include "proto/ca_protomsg.pb.h"
#include "utils/address_util.h"

#include "../utils/log_capture.h"

using namespace evmtest;

namespace
{
// The height the stubbed discoverHeight reports. It reappears as nodeheight in the messages built
// from an answered request, so a test can tell the height came through the service and not from
// elsewhere.
constexpr uint64_t kBaseHeight = 3;

// Left-pads hex digits with zeros to one 32-byte ABI word, so a 40-digit address gets 24 zeros.
// The text must have no "0x" and at most 64 digits: a longer one would wrap the unsigned
// subtraction and ask for an impossible string length.
std::string Word(const std::string& addr) { return std::string(64 - addr.size(), '0') + addr; }

// Collects the hex digits from the lowest up, each put in front of the last: 4321 gives 1, e, 0, 1
// and so "10e1", which the other overload pads. The do-while makes zero yield one digit before
// padding.
std::string Word(uint64_t value)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    do
    {
        hex.insert(hex.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return Word(hex);
}

// The expectation is not fatal, so after a failed parse the caller still gets a message, perhaps
// an empty one, and its later checks fail too. A field name the message type does not know also
// counts as a failure here.
template <class M>
M FromJson(const std::string& json)
{
    M message;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &message).ok()) << json;
    return message;
}

// The uint256 of a one-word output, as long as it fits 64 bits.
uint64_t WordValue(const std::string& hex)
{
    EXPECT_EQ(hex.size(), 64u);
    // The first 48 digits are the upper 192 bits. They have to be zero, or reading just the last
    // 16 digits below would silently drop part of the value.
    EXPECT_EQ(hex.substr(0, 48), std::string(48, '0'));
    return std::stoull(hex.substr(48), nullptr, 16);
}
}  // namespace

// Runs DeployContractWork and CallContractWork directly, with no HTTP server: the tests fill a
// request, pass _services in place of the node's height, clock and sleep, and read the answer from
// a contractAck. DeployReq and CallReq give requests that succeed, and a test then changes the one
// field it is about. CallReq also writes the contract and its deploy transaction to the store,
// which has to happen before a call can be answered.
class ContractRouteTest : public ContractBuilderManagedTest
{
protected:
    void SetUp() override
    {
        ContractBuilderManagedTest::SetUp();
        // The lambdas read the fixture's members when they are called, so a test can change
        // _heightRet or _now between two requests without installing the service again. The height
        // is written even when the return code reports failure, so the code alone decides.
        _services.discoverHeight = [this](uint64_t& height) {
            height = kBaseHeight;
            return _heightRet;
        };
        _services.now = [this] { return _now; };
        // Counts the sleeps but leaves _now where it is. A test whose time falls into the blackout
        // has to install a sleep that also moves the clock.
        _services.sleepSecond = [this] { ++_sleeps; };
        const nlohmann::json token = ReadShared("contracts/compiled.json").at("contracts").at("Token");
        _tokenCode = NoPrefix(token.at("bytecode").get<std::string>());
    }

    // The code goes in without "0x" but the constructor input with it: the input is ignored
    // without that prefix, while the code is accepted as it is here.
    deploy_contract_req DeployReq() const
    {
        deploy_contract_req req;
        req.addr = "0x" + Me();
        req.nContractType = "0";
        req.info = "{}";
        req.contract = _tokenCode;
        req.data = "0x" + Word(kSupply);
        return req;
    }

    // A stored deploy (its TxInfo naming the virtual machine) and the Token saved at
    // _contract with the whole supply held by this node's account.
    call_contract_req CallReq(const std::string& input)
    {
        StoreToken(Me(), _contract);
        nlohmann::json data;
        data["TxInfo"] = {{"virtualMachine", 0}};
        StoreDeploy(data.dump());
        call_contract_req req;
        req.addr = "0x" + Addr("0b0b");
        req.deployer = "0x" + Me();
        req.deployutxo = "0x" + _deployHash;
        req.args = "0x" + input;
        req.tip = "0";
        req.money = "0";
        req.istochain = "false";
        req.contractAddress = "0x" + _contract;
        return req;
    }

    // Returns void because the ASSERT macros need it, so a failed assertion ends this function and
    // not its caller. The record is kept under the fixed _deployHash, which lets a later call
    // replace the deploy a request already points to. With parses false the stored bytes are no
    // serialized transaction, and data is not used.
    void StoreDeploy(const std::string& data, bool parses = true)
    {
        CTransaction deploy;
        deploy.set_hash(_deployHash);
        deploy.set_data(data);
        DBReadWriter w("route deploy");
        ASSERT_EQ(w.SetTransactionByHash(_deployHash, parses ? deploy.SerializeAsString() : "\xff\xff not a tx"),
                  DB_SUCCESS);
        ASSERT_EQ(w.TransactionCommit(), 0);
    }

    // Call data for balanceOf(address): the 4-byte selector followed by one word, 72 hex digits in
    // all.
    std::string BalanceOf(const std::string& addr) const { return "70a08231" + Word(addr); }

    static constexpr uint64_t kSupply = 1000000;  // what the shared scenario's deploy mints
    ContractRouteServices _services;
    int _heightRet = 0;
    int _sleeps = 0;
    std::string _tokenCode;
    // The hash of a fixed text, not of the stored transaction, so the key stays the same whatever
    // data StoreDeploy writes.
    const std::string _deployHash = Getsha256hash("the token's deploy");
};

TEST_F(ContractRouteTest, ADeployIsAnsweredUnsignedWithTheMessageThatWillCarryIt)
{
    contractAck ack;
    DeployContractWork(DeployReq(), ack, _services);
    ASSERT_EQ(ack.code, 0) << ack.message;
    EXPECT_EQ(ack.message, "success");

    const CTransaction tx = FromJson<CTransaction>(ack.txJson);
    EXPECT_EQ(tx.txtype(), static_cast<uint32_t>(global::ca::kTxTypeDeployContract));
    // No hash and no input signature yet: both are left to the client, which gets the transaction
    // to sign.
    EXPECT_TRUE(tx.hash().empty());
    ASSERT_GT(tx.utxo().vin_size(), 0);
    EXPECT_FALSE(tx.utxo().vin(0).has_vinsign());
    // The deployer's first contract, with the constructor input after the code.
    const std::string contract = GenerateAddr(Me() + "1");
    const nlohmann::json info = TxInfoOf(tx);
    EXPECT_EQ(info.at("recipient"), contract);
    EXPECT_EQ(info.at("input"), _tokenCode + Word(kSupply));

    const auto msg = FromJson<ContractTxMsgReq>(ack.contractJs);
    EXPECT_EQ(msg.version(), kNodeVersion);
    EXPECT_EQ(msg.txmsgreq().version(), kNodeVersion);
    EXPECT_EQ(msg.txmsgreq().txmsginfo().type(), 0u);
    EXPECT_EQ(msg.txmsgreq().txmsginfo().nodeheight(), kBaseHeight);
    // The transaction is handed over in txJson alone, and the tx field of the message that goes
    // with it stays empty.
    EXPECT_TRUE(msg.txmsgreq().txmsginfo().tx().empty());
    const auto& list = msg.txmsgreq().txmsginfo().contractstoragelist();
    EXPECT_NE(std::find(list.begin(), list.end(), contract), list.end());
    EXPECT_TRUE(msg.txmsgreq().has_vrfinfo());

    // The same deployer again before its first contract is saved: refused, and why.
    contractAck second;
    // The same request again. Nothing was sent or saved in between, so building the first deploy
    // is by itself enough to make the deployer pending.
    DeployContractWork(DeployReq(), second, _services);
    EXPECT_EQ(second.code, TxHelper::kDeployPending + kContractBuilderShift);
    EXPECT_NE(second.message.find("a deploy is pending"), std::string::npos) << second.message;
}

// Each row spoils a valid request and names the code it must answer. Codes from the transaction
// builder are moved by kContractBuilderShift, which keeps its -2 apart from the route's own -2 for
// a missing height.
TEST_F(ContractRouteTest, DeployInputsAreCheckedInOrderAndTheConstructorInputNeedsItsPrefix)
{
    struct Case
    {
        const char* name;
        void (*spoil)(deploy_contract_req&);
        int heightRet;
        int code;
        // Null where the text comes from the EVM run; then just the fixed start of the message is
        // compared.
        const char* message;
    };
    const Case refused[] = {
        {"address", [](deploy_contract_req& r) { r.addr = "0x1234"; }, 0, -1, "Input addr error!"},
        {"no height", [](deploy_contract_req&) {}, -1, -2, "Created a deal height failed"},
        // The length check comes before the type check.
        {"long info and type 1",
         [](deploy_contract_req& r) {
             // Two faults in one request: type "1" alone answers -5, as the next row shows, so the
             // -3 here proves which check ran first.
             r.txInfo = std::string(769, 'i');
             r.nContractType = "1";
         },
         0, -3, "The information entered exceeds the specified length"},
        {"type 1", [](deploy_contract_req& r) { r.nContractType = "1"; }, 0, -5, "nContractType Invalid"},
        {"type not a number", [](deploy_contract_req& r) { r.nContractType = "evm"; }, 0, kParseFailCode,
         "pase fail:nContractType is not a number: evm"},
        {"code that fails its run", [](deploy_contract_req& r) { r.contract = "fe"; }, 0, -300, nullptr},
        {"code that is not hex", [](deploy_contract_req& r) { r.contract = "0x60zz"; }, 0, -2 + kContractBuilderShift,
         "Failed to create DeployContract transaction!"},
        {"code of half a byte", [](deploy_contract_req& r) { r.contract = "608"; r.data = "0"; }, 0,
         -2 + kContractBuilderShift, "Failed to create DeployContract transaction!"},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.name);
        // A fresh request for each row, so that one row's fault does not carry over into the next.
        deploy_contract_req req = DeployReq();
        c.spoil(req);
        _heightRet = c.heightRet;
        contractAck ack;
        DeployContractWork(req, ack, _services);
        EXPECT_EQ(ack.code, c.code);
        if (c.message != nullptr)
        {
            EXPECT_EQ(ack.message, c.message);
        }
        else
        {
            // Searching backwards from position 0 can match at the very start alone, which makes
            // this a prefix test.
            EXPECT_EQ(ack.message.rfind("Evm failed to call contract! error:", 0), 0u) << ack.message;
        }
        EXPECT_TRUE(ack.txJson.empty());
    }
    // The rows write _heightRet, so it is put back for the deploys below, whichever row came last.
    _heightRet = 0;

    // An "info" that is not JSON text ends on the frame's failure path.
    for (const char* info : {"", "{", "not json"})
    {
        deploy_contract_req req = DeployReq();
        req.info = info;
        contractAck ack;
        // The failure leaves DeployContractWork as an exception and not as a code in the ack, so
        // there is no answer to compare.
        EXPECT_THROW(DeployContractWork(req, ack, _services), std::exception) << info;
    }

    // "0" adds nothing and hex without "0x" is ignored: the Token's constructor then
    // finds no supply and reverts.
    for (const std::string& data : {std::string("0"), Word(kSupply)})
    {
        SCOPED_TRACE(data);
        deploy_contract_req req = DeployReq();
        req.data = data;
        contractAck ack;
        DeployContractWork(req, ack, _services);
        EXPECT_EQ(ack.code, -300);
        EXPECT_NE(ack.message.find("Execution terminated with REVERT opcode."), std::string::npos) << ack.message;
        // A deploy whose run failed must not stay pending. If it did, the second turn of this
        // loop, with the same deployer, would be refused as pending before its constructor could
        // revert.
        EXPECT_EQ(MagicSingleton<PendingDeploys>::GetInstance()->Size(), 0u);
    }
}

TEST_F(ContractRouteTest, BalanceOfOnTheSavedTokenAnswersWhatTheTestComputes)
{
    call_contract_req req = CallReq(BalanceOf(Me()));
    // Move some tokens to 0b0b first and save the run, as its block would.
    const uint64_t moved = 4321;
    {
        EvmHost host;
        ASSERT_EQ(evm_utils::GetContractCode(_contract, host.code), 0);
        zvm::Message m;
        uint64_t amount = 0;
        // A transfer(address,uint256) run straight on the EVM, outside the route. The host needs
        // the contract's code before the run, and the changed balances reach the store through
        // Persist, where the route's own calls then read them.
        ASSERT_EQ(ZorEvm::CallContract(Me(), "a9059cbb" + Word(Addr("0b0b")) + Word(moved), host, amount, _contract, m,
                                       1, 1, 4),
                  0);
        Persist(host);
    }
    struct Case
    {
        std::string holder;
        uint64_t balance;
    };
    // Of the 1000000 minted, 4321 moved, so the holders must show 995679 and 4321. The third
    // address never took part and reads as zero.
    for (const Case& c : {Case{Me(), kSupply - moved}, Case{Addr("0b0b"), moved}, Case{Addr("0ca7"), 0}})
    {
        SCOPED_TRACE(c.holder);
        req.args = "0x" + BalanceOf(c.holder);
        contractAck ack;
        CallContractWork(req, ack, _services);
        ASSERT_EQ(ack.code, 0) << ack.message;
        const CTransaction tx = FromJson<CTransaction>(ack.txJson);
        EXPECT_EQ(tx.utxo().vin_size(), 0);  // run only: nothing to spend
        EXPECT_EQ(WordValue(TxInfoOf(tx).at("output").get<std::string>()), c.balance);
        EXPECT_EQ(FromJson<ContractTxMsgReq>(ack.contractJs).txmsgreq().txmsginfo().nodeheight(), kBaseHeight);
    }
}

TEST_F(ContractRouteTest, CallInputsAnswerTheirCodes)
{
    // The token and its deploy are stored once here; the rows change copies of the request and
    // share that stored state.
    const call_contract_req base = CallReq(BalanceOf(Me()));
    struct Case
    {
        const char* name;
        void (*spoil)(call_contract_req&);
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"caller", [](call_contract_req& r) { r.addr = "0xnot"; }, -1, "from addr error!"},
        {"deployer", [](call_contract_req& r) { r.deployer = ""; }, -2, "to addr error!"},
        {"tip .5", [](call_contract_req& r) { r.tip = ".5"; }, -3, "input contract tip error !"},
        {"tip 1.", [](call_contract_req& r) { r.tip = "1."; }, -3, "input contract tip error !"},
        {"tip -1", [](call_contract_req& r) { r.tip = "-1"; }, -3, "input contract tip error !"},
        {"tip 1e3", [](call_contract_req& r) { r.tip = "1e3"; }, -3, "input contract tip error !"},
        {"money blank", [](call_contract_req& r) { r.money = " 1"; }, -4, "money regex match error"},
        {"long info", [](call_contract_req& r) { r.txInfo = std::string(769, 'i'); }, -6,
         "The information entered exceeds the specified length"},
        {"unknown deploy", [](call_contract_req& r) { r.deployutxo = std::string(64, 'e'); }, -7,
         "get contract transaction failed!!"},
        {"tip 1.5 and money 0 pass", [](call_contract_req& r) { r.tip = "1.5"; }, 0, "success"},
        {"leading zeros pass", [](call_contract_req& r) { r.tip = "007.10"; }, 0, "success"},
        // An unknown selector reverts; the client sees the EVM's own code and text.
        {"reverting call", [](call_contract_req& r) { r.args = "deadbeef"; }, -300,
         "Execution terminated with REVERT opcode."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        call_contract_req req = base;
        c.spoil(req);
        contractAck ack;
        CallContractWork(req, ack, _services);
        EXPECT_EQ(ack.code, c.code);
        // A search and not an equality, because the EVM's text may stand inside a longer message.
        EXPECT_NE(ack.message.find(c.message), std::string::npos) << ack.message;
        // A transaction is present exactly when the code is 0, so a refused client is never handed
        // one.
        EXPECT_EQ(ack.txJson.empty(), c.code != 0);
    }

    _heightRet = -1;
    contractAck noHeight;
    CallContractWork(base, noHeight, _services);
    EXPECT_EQ(noHeight.code, -5);
    _heightRet = 0;

    // A deploy that does not parse, or that names another virtual machine.
    StoreDeploy("", false);
    contractAck unparsable;
    CallContractWork(base, unparsable, _services);
    EXPECT_EQ(unparsable.code, -8);
    EXPECT_EQ(unparsable.message, "contract transaction parse failed!!");
    // Overwrites the unparsable record under the same hash. Both cases answer -8, and the message
    // is what tells them apart.
    StoreDeploy(R"({"TxInfo":{"virtualMachine":1}})");
    contractAck otherVm;
    CallContractWork(base, otherVm, _services);
    EXPECT_EQ(otherVm.code, -8);
    EXPECT_EQ(otherVm.message, "VmType is not EVM");
    // With the virtualMachine key absent the work throws instead of answering -8.
    StoreDeploy(R"({"TxInfo":{}})");
    contractAck noVm;
    EXPECT_THROW(CallContractWork(base, noVm, _services), std::exception);
}

TEST_F(ContractRouteTest, OnlyTrueBuildsTheSpendingCallAndTheBlackoutIsWaitedOut)
{
    const call_contract_req base = CallReq(BalanceOf(Me()));
    // The flag is compared exactly: "True", "1" and an empty text are all served as read-only
    // calls, which shows in the transaction having no inputs.
    for (const char* flag : {"True", "1", ""})
    {
        call_contract_req req = base;
        req.istochain = flag;
        contractAck ack;
        CallContractWork(req, ack, _services);
        ASSERT_EQ(ack.code, 0) << flag << ack.message;
        EXPECT_EQ(FromJson<CTransaction>(ack.txJson).utxo().vin_size(), 0) << flag;
    }

    // Asked at second 8.4 of a cycle: answered with the time after the blackout.
    call_contract_req req = base;
    // The roles of CallReq are swapped: a spending call needs inputs, so the sender is now this
    // node's account.
    req.addr = "0x" + Me();
    req.deployer = "0x" + Addr("0b0b");
    req.istochain = "true";
    const uint64_t start = txtest::kTxTime + 8 * kSecondUs + 400000;
    _now = start;
    // This sleep moves the clock as well: from 8.4 to 9.4, which is still held back, and then to
    // 10.4, where the call is built. That makes the two sleeps expected below. Without the step
    // each new look at the time would find the blackout again.
    _services.sleepSecond = [this] {
        ++_sleeps;
        _now += kSecondUs;
    };
    contractAck ack;
    CallContractWork(req, ack, _services);
    ASSERT_EQ(ack.code, 0) << ack.message;
    EXPECT_EQ(_sleeps, 2);
    const CTransaction tx = FromJson<CTransaction>(ack.txJson);
    // The transaction carries the time after the wait, not the time of the request.
    EXPECT_EQ(tx.time(), start + 2 * kSecondUs);
    EXPECT_EQ(tx.txtype(), static_cast<uint32_t>(global::ca::kTxTypeCallContract));
    EXPECT_GT(tx.utxo().vin_size(), 0);
    EXPECT_TRUE(tx.hash().empty());
    EXPECT_FALSE(tx.identity().empty());
}

TEST_F(ContractRouteTest, AReadOnlyCallRunsOnItsOwnGasAndALoopEndsOutOfGasThere)
{
    call_contract_req req = CallReq(BalanceOf(Me()));
    // The small contracts below ignore their input, so any valid hex will do.
    req.args = "0x00";
    struct Case
    {
        const char* name;
        std::string code;
        int answer;
    };
    const Case cases[] = {
        // Returns GAS: what the run was given, less the two gas of GAS itself.
        {"gas", "5a5f5260205ff3", 0},
        // JUMPDEST PUSH0 JUMP, for ever.
        {"loop", "5b5f56", -300},
    };
    // The first contract measures the gas a read-only call gets, and the second shows that this
    // gas is what stops a call that would never end by itself.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string contract = Addr(c.answer == 0 ? "09a5" : "100b");
        StoreContract(contract, c.code, nullptr);
        req.contractAddress = "0x" + contract;
        contractAck ack;
        CallContractWork(req, ack, _services);
        ASSERT_EQ(ack.code, c.answer) << ack.message;
        if (c.answer == 0)
        {
            // GAS is the first instruction and reports what is left after its own cost of 2. The
            // result therefore also shows that nothing else was taken from the allowance before
            // the code started.
            EXPECT_EQ(WordValue(TxInfoOf(FromJson<CTransaction>(ack.txJson)).at("output").get<std::string>()),
                      static_cast<uint64_t>(kReadOnlyCallGas - 2));
        }
        else
        {
            EXPECT_NE(ack.message.find("Execution ran out of gas."), std::string::npos) << ack.message;
        }
    }
}

// The node's sizes on a machine of 16 processors. The places are held by calls that
// end only when the test lets them: a busy answer given meanwhile did not wait.
TEST_F(ContractRouteTest, AReadOnlyCallPastItsShareOrThePoolIsAnsweredBusyAtOnceAndOthersAreServed)
{
    // The worker count is worked out for 16 processors and not for the machine running the test,
    // so the number of places is the same everywhere. The services hold a plain pointer, so the
    // pool must outlive every call made through them.
    ReadOnlyCallPool pool(ReadOnlyCallWorkerCount(16), kReadOnlyCallQueue, kReadOnlyCallsPerClient);
    _services.readOnlyCalls = &pool;
    const call_contract_req req = CallReq(BalanceOf(Me()));
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::vector<std::thread> held;
    const auto hold = [&](const std::string& client) {
        // Client and gate are copied into the thread, since the text passed to hold may be a
        // temporary that is gone before the thread runs. The work waits on the gate and so keeps
        // its place in the pool.
        held.emplace_back([&pool, gate, client] { pool.Run(client, [gate] { gate.wait(); }); });
    };
    for (size_t i = 0; i < kReadOnlyCallsPerClient; ++i) hold("10.0.0.1");
    const auto admitted = [&](size_t n) {
        // Threads enter the pool in their own time, so the test polls until the exact number is
        // in, for at most about 5 seconds (2500 waits of 2 ms). Asking earlier could find a place
        // still free and get a normal answer.
        for (int i = 0; i < 2500 && pool.Admitted() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pool.Admitted() == n;
    };
    ASSERT_TRUE(admitted(kReadOnlyCallsPerClient));

    contractAck refused;
    CallContractWork(req, refused, _services, "10.0.0.1");
    EXPECT_EQ(refused.code, kReadOnlyClientBusyCode);
    EXPECT_EQ(refused.message, "too many read-only calls from this address, try again later");
    EXPECT_TRUE(refused.txJson.empty());

    contractAck served;
    // Another client is served while the first one's share is still held. This needs a free
    // worker: if one client's share could take them all, this call would queue behind calls that
    // end only once the gate opens, and the test would hang.
    CallContractWork(req, served, _services, "10.0.0.2");
    ASSERT_EQ(served.code, 0) << served.message;
    EXPECT_EQ(WordValue(TxInfoOf(FromJson<CTransaction>(served.txJson)).at("output").get<std::string>()), kSupply);

    // Every place held: any client is answered busy; the call to the chain is not a
    // read-only call and is built as ever.
    const size_t places = pool.Workers() + kReadOnlyCallQueue;
    // Each filler call has its own address, so none is refused for its client's share. Counting
    // starts at the share because that many places are already taken by 10.0.0.1.
    for (size_t i = kReadOnlyCallsPerClient; i < places; ++i) hold("10.0.1." + std::to_string(i));
    ASSERT_TRUE(admitted(places));
    contractAck full;
    CallContractWork(req, full, _services, "10.0.0.3");
    EXPECT_EQ(full.code, kReadOnlyPoolBusyCode);
    EXPECT_EQ(full.message, "read-only calls busy, try again later");
    EXPECT_TRUE(full.txJson.empty());
    call_contract_req onChain = req;
    onChain.addr = "0x" + Me();
    onChain.deployer = "0x" + Addr("0b0b");
    onChain.istochain = "true";
    contractAck built;
    // Sent by the client whose share is used up, while the pool is full as well, so neither limit
    // applies to a call that goes to the chain.
    CallContractWork(onChain, built, _services, "10.0.0.1");
    ASSERT_EQ(built.code, 0) << built.message;
    EXPECT_GT(FromJson<CTransaction>(built.txJson).utxo().vin_size(), 0);

    // The gate has to open before the joins, or they would wait for ever. Queued calls then run
    // too, and every place is given back.
    open.set_value();
    for (std::thread& t : held) t.join();
    EXPECT_EQ(pool.Admitted(), 0u);
}

// One whole coin is 100000000 units, so "1.5" gives 150000000 and "0.00000001" gives 1. Signs,
// exponents, blanks and a point without digits on both sides are refused, as is a text of 65
// digits.
TEST(ContractAmountText, DigitsWithAnOptionalFractionOnly)
{
    struct Case
    {
        std::string text;
        bool accepted;
        uint64_t units;
    };
    const Case cases[] = {
        {"0", true, 0},          {"1.5", true, 150000000},   {"007", true, 700000000}, {"0.00000001", true, 1},
        {".5", false, 0},        {"1.", false, 0},           {"-1", false, 0},         {"1e3", false, 0},
        {"", false, 0},          {"1 ", false, 0},           {"1.2.3", false, 0},      {"+1", false, 0},
        {std::string(65, '1'), false, 0},
    };
    for (const Case& c : cases)
    {
        // The 99 is a marker: a refused text must leave the caller's value as it was, not set it
        // to zero.
        uint64_t units = 99;
        EXPECT_EQ(ContractAmountToUnits(c.text, units), c.accepted) << c.text;
        EXPECT_EQ(units, c.accepted ? c.units : 99) << c.text;
    }
}

TEST(RpcErrorSlot, APairNobodyFetchedIsLoggedWhenReplaced)
{
    LogCapture log;
    // A new thread starts with an untouched slot, so errors left by other tests on the main thread
    // do not count. It is joined before the log is read, so its lines are complete by then.
    std::thread([] {
        EXPECT_EQ(GetRpcError(), std::make_pair(std::string("0"), std::string("")));
        SetRpcError("-9", "fail to get contract code");  // the initial pair was fetched: not logged
        SetRpcError("-300", "run failed");               // "-9" was never fetched: logged
        EXPECT_EQ(GetRpcError().first, "-300");
        SetRpcError("-10", "no time");  // fetched: not logged
        RpcErrorClear();
        EXPECT_EQ(GetRpcError(), std::make_pair(std::string("0"), std::string("")));
    }).join();
    std::vector<std::string> logged;
    for (const auto& line : log.Messages())
    {
        // Leaving off the first letter matches the level tag whether it is written with a capital
        // or not.
        if (line.find("rror]") != std::string::npos) logged.push_back(line);
    }
    ASSERT_EQ(logged.size(), 1u) << (logged.empty() ? "" : logged[0]);
    EXPECT_NE(logged[0].find(" -9 , fail to get contract code"), std::string::npos) << logged[0];

    // Each thread has its own slot.
    SetRpcError("-1", "main");
    std::thread([] { EXPECT_EQ(GetRpcError().first, "0"); }).join();
    EXPECT_EQ(GetRpcError().first, "-1");
}
