// Intake of a contract transaction at its distribution manager, with the node's
// services replaced by a fake: the checks of the message, the forward to the
// manager, and the cycle a transaction may still join.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/contract_intake.h"
#include "common/global.h"

#include "../utils/log_capture.h"

namespace
{
// Times are in microseconds, so this is one second.
constexpr uint64_t kSecond = 1000000;
// 2026-12-16 12:00:00 UTC.
constexpr uint64_t kNoon = 1797422400ULL * kSecond;
constexpr int kPeerFd = 17;

uint64_t At(double seconds)
{
    // Adding 0.5 rounds to the nearest microsecond. Plain truncation could turn 10.999999 seconds
    // into one microsecond less when the product falls just under the whole number, and the cases
    // at the edge of a cycle depend on exact values.
    return kNoon + static_cast<uint64_t>(seconds * kSecond + 0.5);
}

MsgData FromPeer()
{
    MsgData from;
    from.fd = kPeerFd;
    return from;
}

struct Fake
{
    // Fields from here to `topReadable` set how the services answer; the vectors after them record
    // what the handler asked for. The lambdas hold `this`, so the fake must outlive the services
    // made from it.
    uint64_t now = At(8.5);
    int verify = 0;
    // Equal to the default identity in `Message`, so a test that changes neither plays the
    // manager's part.
    std::string self = "manager";
    bool managerKnown = true;
    bool forwardOk = true;
    bool withDispatcher = true;
    int handOverRet = 0;
    uint64_t top = 77;
    bool topReadable = true;

    std::vector<uint64_t> verifiedHeights;
    std::vector<std::string> verifiedSources;
    std::vector<std::string> forwardedTo;
    std::vector<ContractTxMsgReq> forwarded;
    struct HandOver
    {
        std::string hash;
        uint64_t cycle;
        std::vector<std::string> contracts;
    };
    std::vector<HandOver> handed;

    ContractIntakeServices Services()
    {
        ContractIntakeServices s;
        // Only `kPeerFd` belongs to a known peer; any other descriptor is an unknown sender.
        s.findSender = [](int fd, Node&) { return fd == kPeerFd; };
        s.readTop = [this](uint64_t& out) {
            out = top;
            return topReadable ? 0 : -1;
        };
        s.verifyManager = [this](const CTransaction&, uint64_t height, const Vrf& vrf) {
            verifiedHeights.push_back(height);
            verifiedSources.push_back(vrf.vrfdata().hash());
            return verify;
        };
        s.defaultAddr = [this] { return self; };
        s.findNode = [this](const std::string& id, Node& out) {
            out.address = id;
            return managerKnown;
        };
        s.forward = [this](const std::string& id, const ContractTxMsgReq& msg) {
            // Recorded before the answer is given, so a send that the transport refuses still
            // counts as one attempt.
            forwardedTo.push_back(id);
            forwarded.push_back(msg);
            return forwardOk;
        };
        s.now = [this] { return now; };
        // Read when `Services` is called, unlike the other settings, which the lambdas read when
        // they run. With false, `handOver` stays an empty function, which is how a missing
        // dispatcher is represented.
        if (withDispatcher)
        {
            s.handOver = [this](const std::string& hash, uint64_t cycle, const std::vector<std::string>& contracts,
                                const std::shared_ptr<ContractTxMsgReq>&) {
                handed.push_back({hash, cycle, contracts});
                return handOverRet;
            };
        }
        return s;
    }
};

std::shared_ptr<ContractTxMsgReq> Message(uint64_t txTime, const std::string& identity = "manager")
{
    CTransaction tx;
    tx.set_time(txTime);
    tx.set_identity(identity);
    tx.set_hash("txhash");
    tx.set_txtype(8);
    auto msg = std::make_shared<ContractTxMsgReq>();
    msg->set_version(kNodeVersion);
    TxMsgReq* req = msg->mutable_txmsgreq();
    req->set_version(kNodeVersion);
    req->mutable_vrfinfo()->mutable_vrfdata()->set_hash("source");
    TxMsgInfo* info = req->mutable_txmsginfo();
    info->set_tx(tx.SerializeAsString());
    // Equal to the fake's default `top`, so the claimed height passes unless a test changes one of
    // the two.
    info->set_nodeheight(77);
    // B before A on purpose: a handler that sorted the list would be noticed where the handed-over
    // contracts are compared.
    info->add_contractstoragelist("contractB");
    info->add_contractstoragelist("contractA");
    return msg;
}
}  // namespace

TEST(ContractIntake, TheManagerTakesATransactionOnlyBeforeItsCycleClosesAndNeverOneOfTheBlackout)
{
    struct Case
    {
        // Both times are seconds after `kNoon`, which is itself a multiple of five seconds, so
        // cycles start at 0, 5, 10 and so on.
        double txTime;
        double arrives;
        int code;
    };
    // A cycle stays open for one second after its five are over: a transaction of 7.9 belongs to
    // the cycle 5 to 10 and is taken up to 10.999999, but not at 11.0. Times from 8.0 to 9.999999
    // are refused even on immediate arrival. That blackout is not the tail of every cycle, as 14.5
    // lies equally late in its own and is taken.
    const Case cases[] = {
        {7.9, 10.9, 0},
        {7.9, 10.999999, 0},
        {7.9, 11.0, kContractIntakeLate},
        {7.9, 40.0, kContractIntakeLate},
        {8.0, 8.0, kContractIntakeLate},
        {8.0, 8.2, kContractIntakeLate},
        {8.0, 10.5, kContractIntakeLate},
        {8.0, 13.0, kContractIntakeLate},
        {9.999999, 10.0, kContractIntakeLate},
        {10.0, 10.1, 0},
        {14.5, 15.9, 0},
        {0.0, 0.0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.txTime << " at " << c.arrives);
        Fake fake;
        fake.now = At(c.arrives);
        EXPECT_EQ(DoHandleContractTx(Message(At(c.txTime)), FromPeer(), fake.Services()), c.code);
        // Fatal, because `handed[0]` is read below. A refused transaction must not reach the
        // dispatcher at all.
        ASSERT_EQ(fake.handed.size(), c.code == 0 ? 1U : 0U);
        if (c.code == 0)
        {
            // The start of the cycle is the transaction's own time rounded down to five seconds,
            // whatever the arrival: 7.9 gives 5 and 14.5 gives 10, although the latter arrives at
            // 15.9.
            const uint64_t cycle = At(c.txTime) - At(c.txTime) % (5 * kSecond);
            EXPECT_EQ(fake.handed[0].cycle, cycle);
            EXPECT_EQ(fake.handed[0].hash, "txhash");
            EXPECT_EQ(fake.handed[0].contracts, (std::vector<std::string>{"contractB", "contractA"}));
        }
    }
}

TEST(ContractIntake, TheManagerCheckReadsTheBuildHeightAndVrfRecordOfTheMessage)
{
    Fake fake;
    fake.now = At(10.5);
    EXPECT_EQ(DoHandleContractTx(Message(At(10.0)), FromPeer(), fake.Services()), 0);
    // One entry in each list: the manager check runs once for a message.
    EXPECT_EQ(fake.verifiedHeights, (std::vector<uint64_t>{77}));
    EXPECT_EQ(fake.verifiedSources, (std::vector<std::string>{"source"}));

    // Whatever the reason the check gives, the caller sees the same refusal code. This node has
    // the manager's address here, so without the failed check the transaction would be handed
    // over.
    for (int failed : {-2, -3, -4})
    {
        Fake refusing;
        refusing.verify = failed;
        refusing.now = At(10.5);
        EXPECT_EQ(DoHandleContractTx(Message(At(10.0)), FromPeer(), refusing.Services()), kContractIntakeNotManager);
        EXPECT_TRUE(refusing.handed.empty());
        EXPECT_TRUE(refusing.forwarded.empty());
    }
}

TEST(ContractIntake, ANodeThatIsNotTheManagerSendsTheMessageOnUnchangedOrRefusesIt)
{
    struct Case
    {
        const char* what;
        bool known;
        bool sent;
        int code;
        // Attempts to send, not successes. A refusing transport counts one; an unknown manager
        // counts none, as the lookup fails before there is anywhere to send.
        size_t sends;
    };
    const Case cases[] = {
        {"manager in the node map", true, true, 0, 1},
        {"transport refuses", true, false, kContractIntakeNotManager, 1},
        {"manager unknown", false, true, kContractIntakeManagerUnknown, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Fake fake;
        // Differs from the transaction's identity, which makes this node a relay.
        fake.self = "relay";
        fake.managerKnown = c.known;
        fake.forwardOk = c.sent;
        // The forward does not judge the time: that is the manager's.
        fake.now = At(30.0);
        // A manager would refuse this one twice over: 8.5 lies in the blackout, and its cycle
        // closed at 11 while the clock shows 30. Code 0 in the first case therefore shows that the
        // relay judges neither.
        auto msg = Message(At(8.5), "manager");
        EXPECT_EQ(DoHandleContractTx(msg, FromPeer(), fake.Services()), c.code);
        ASSERT_EQ(fake.forwarded.size(), c.sends);
        if (c.sends == 1)
        {
            EXPECT_EQ(fake.forwardedTo[0], "manager");
            // Comparing the serialised bytes covers the fields of the whole message, including
            // those the handler has no reason to touch.
            EXPECT_EQ(fake.forwarded[0].SerializeAsString(), msg->SerializeAsString());
        }
        EXPECT_TRUE(fake.handed.empty());
    }
}

TEST(ContractIntake, HostileOrBrokenMessagesAreRefusedWithTheirCodesBeforeAnythingIsKept)
{
    struct Case
    {
        const char* what;
        // Takes the pointer itself by reference, so that a case can drop the message altogether,
        // and the sender data, so that it can change the connection.
        std::function<void(std::shared_ptr<ContractTxMsgReq>&, MsgData&)> spoil;
        int code;
    };
    // Each case puts one fault into a message that would otherwise be accepted, so the code
    // returned can be traced to that fault.
    const Case cases[] = {
        {"no message", [](auto& m, MsgData&) { m.reset(); }, kContractIntakeBadTx},
        {"connection of no peer", [](auto&, MsgData& f) { f.fd = kPeerFd + 1; }, kContractIntakeUnknownSender},
        {"message past its bound",
         [](auto& m, MsgData&) { m->add_contractdependentaddress(std::string(kMaxContractTxMsgBytes, 'x')); },
         kContractIntakeTooLarge},
        {"too many touched contracts",
         [](auto& m, MsgData&) {
             // Adds until the list is one entry past its bound: the loop still runs when the size
             // equals the maximum.
             auto* info = m->mutable_txmsgreq()->mutable_txmsginfo();
             while (static_cast<size_t>(info->contractstoragelist_size()) <= kMaxContractStorageEntries)
             {
                 info->add_contractstoragelist("c");
             }
         },
         kContractIntakeBadContractList},
        {"touched contract too long",
         [](auto& m, MsgData&) {
             // One character over the permitted length, in a list whose other entries are short.
             m->mutable_txmsgreq()->mutable_txmsginfo()->add_contractstoragelist(
                 std::string(kMaxContractAddressLength + 1, 'a'));
         },
         kContractIntakeBadContractList},
        {"incompatible version", [](auto& m, MsgData&) { m->set_version("1_0.0.1_t"); }, kContractIntakeBadVersion},
        {"own top unreadable", [](auto&, MsgData&) {}, kContractIntakeNoTop},
        {"sender claims height 2^31 - 1",
         [](auto& m, MsgData&) { m->mutable_txmsgreq()->mutable_txmsginfo()->set_nodeheight((1ULL << 31) - 1); },
         kContractIntakeClaimedHeightAhead},
        {"sender claims two above the top",
         [](auto& m, MsgData&) { m->mutable_txmsgreq()->mutable_txmsginfo()->set_nodeheight(79); },
         kContractIntakeClaimedHeightAhead},
        {"bad serialised transaction",
         [](auto& m, MsgData&) { m->mutable_txmsgreq()->mutable_txmsginfo()->set_tx("\xff\xff\xff"); },
         kContractIntakeBadTx},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Fake fake;
        fake.now = At(10.5);
        // For this one case the fault lies in the node and not in the message, so its `spoil` does
        // nothing and the code selects the failure.
        fake.topReadable = c.code != kContractIntakeNoTop;
        auto msg = Message(At(10.0));
        MsgData from = FromPeer();
        c.spoil(msg, from);
        EXPECT_EQ(DoHandleContractTx(msg, from, fake.Services()), c.code);
        // No refusal here gets as far as the manager check, so a bad message costs no proof
        // verification and leaves nothing handed over or forwarded.
        EXPECT_TRUE(fake.verifiedHeights.empty());
        EXPECT_TRUE(fake.handed.empty());
        EXPECT_TRUE(fake.forwarded.empty());
    }
    // The own builder's hand-over carries no connection and is not a peer's.
    Fake fake;
    fake.now = At(10.5);
    // The fake's `findSender` knows only `kPeerFd`, so acceptance shows that a message without a
    // connection does not depend on that lookup.
    EXPECT_EQ(DoHandleContractTx(Message(At(10.0)), MsgData{}, fake.Services()), 0);
    // A sender one block ahead is honest.
    Fake behind;
    behind.now = At(10.5);
    // The message claims 77, which is 76 + 1 and still allowed. Two above the top is refused, as
    // the case with 79 against 77 shows.
    behind.top = 76;
    EXPECT_EQ(DoHandleContractTx(Message(At(10.0)), FromPeer(), behind.Services()), 0);
}

TEST(ContractIntake, WithoutADispatcherTheManagerRefusesAtTheHandOverWithALoggedCode)
{
    // Has to exist before the handler runs, or the line it looks for would not be captured.
    LogCapture log;
    Fake fake;
    // Must be set before `Services` is called, which decides then whether to fill in `handOver`.
    fake.withDispatcher = false;
    fake.now = At(10.5);
    EXPECT_EQ(DoHandleContractTx(Message(At(10.0)), FromPeer(), fake.Services()), kContractIntakeNoDispatcher);
    const auto lines = log.Messages();
    // Searches all captured lines, so other messages logged on the way do not disturb the test.
    // The code must stand in the text as well as in the return value.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("no contract dispatcher, ret:" + std::to_string(kContractIntakeNoDispatcher)) !=
               std::string::npos;
    }));

    Fake refusing;
    // A dispatcher that is present but answers with an error gets a code of its own; its -1 is not
    // passed through.
    refusing.handOverRet = -1;
    refusing.now = At(10.5);
    EXPECT_EQ(DoHandleContractTx(Message(At(10.0)), FromPeer(), refusing.Services()),
              kContractIntakeDispatcherRefused);
}
