// The contract dispatcher with a fake clock, packager choice and transport: when a
// cycle goes, how its transactions are grouped and batched, the signed message, the
// own node's hand-over and the bounded retry of batches that could not go.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/contract_dispatcher.h"
#include "ca/contract_intake.h"
#include "ca/contract_packager.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "net/wire_bound.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "../utils/log_capture.h"
#include "tx_fixture.h"

namespace
{
// Times are Unix microseconds: one second is 1000000 units, so kNoon is the Unix second count
// multiplied by kSecond.
constexpr uint64_t kSecond = 1000000;
// 2026-12-16 12:00:00 UTC.
constexpr uint64_t kNoon = 1797422400ULL * kSecond;
// The cycle of 12:00:05.
constexpr uint64_t kCycle = kNoon + 5 * kSecond;

// Takes seconds after noon. Adding 0.5 before the cast rounds to the nearest microsecond. Without
// it, a product such as 11.1 * 1000000 that lands just below 11100000 would be cut to 11099999.
// The argument must not be negative, because the result is unsigned.
uint64_t At(double seconds)
{
    return kNoon + static_cast<uint64_t>(seconds * kSecond + 0.5);
}

ContractTxMsgReq Msg(const std::string& hash)
{
    CTransaction tx;
    tx.set_hash(hash);
    // One second after the start of kCycle, so the transaction's own time agrees with the cycle it
    // is filed under.
    tx.set_time(kCycle + kSecond);
    ContractTxMsgReq msg;
    msg.mutable_txmsgreq()->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
    return msg;
}

std::vector<std::string> Hashes(const ContractPackagerMsg& msg)
{
    std::vector<std::string> out;
    for (const auto& req : msg.txmsgreq())
    {
        CTransaction tx;
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A transaction
        // that does not parse marks the test failed, yet the loop goes on and still adds an entry,
        // so the count stays that of the message.
        EXPECT_TRUE(tx.ParseFromString(req.txmsginfo().tx()));
        out.push_back(tx.hash());
    }
    return out;
}

struct Sent
{
    std::string to;
    ContractPackagerMsg msg;
    bool local = false;
};

// The fake node: the clock, a packager per seed (default "p1"), failures per seed.
struct Fake
{
    uint64_t now = At(11);
    std::string self = "self";
    std::map<std::string, std::string> packagerOf;  // seed -> packager
    // A count of 2 fails the first two choices for that seed and lets the third through. A seed
    // that is not listed does not fail.
    std::map<std::string, int> failPasses;          // seed -> passes its choice fails
    bool sendOk = true;
    std::vector<std::string> seeds;
    std::vector<Sent> sent;

    // The lambdas capture this, so a test can change now, sendOk or the maps between passes and
    // the dispatcher sees the change. For the same reason the Fake must stay in place and outlive
    // the dispatcher, which is why the tests declare it first.
    ContractDispatcher::Services Services()
    {
        ContractDispatcher::Services s;
        s.now = [this] { return now; };
        s.findPackNode = [this](const std::string& seed, std::string& packager, Vrf& vrf,
                                std::set<std::string>& nodelist) {
            // Recorded before the failure check, so seeds also counts the tries that fail. The
            // retry test relies on this.
            seeds.push_back(seed);
            auto fail = failPasses.find(seed);
            if (fail != failPasses.end() && fail->second != 0)
            {
                --fail->second;
                return -6;
            }
            auto it = packagerOf.find(seed);
            packager = it == packagerOf.end() ? "p1" : it->second;
            // The seed comes back as the VRF hash, so a test can tell from the sent message which
            // seed its packager was chosen with.
            vrf.mutable_vrfdata()->set_hash(seed);
            nodelist = {"n2", "n1", "n3"};
            return 0;
        };
        s.defaultAddr = [this] { return self; };
        s.sign = [](const std::string& hash, std::string& signature, std::string& pub) {
            signature = "sig:" + hash;
            pub = "pub";
            return 0;
        };
        s.send = [this](const std::string& to, const ContractPackagerMsg& msg) {
            // Recorded even when sendOk is false, so sent lists attempts and not deliveries.
            sent.push_back({to, msg, false});
            return sendOk;
        };
        s.handleLocal = [this](const std::shared_ptr<ContractPackagerMsg>& msg, const MsgData& from) {
            // The own node's hand-over has no socket behind it, and the dispatcher marks that with
            // the descriptor -1.
            EXPECT_EQ(from.fd, -1);
            sent.push_back({self, *msg, true});
            // A non-zero result on purpose: the test with an own batch still expects the pass to
            // finish its cycle, so this code must not lead to a retry.
            return -11;
        };
        return s;
    }
};

// Hashes the plain concatenation, so order matters: {"hA", "hB", "hC"} gives the SHA-256 of
// "hAhBhC". Callers list the hashes in ascending order, as the dispatcher joins them, whatever
// order they were filed in.
std::string Seed(std::initializer_list<std::string> hashes)
{
    std::string joined;
    for (const auto& h : hashes) joined += h;
    return Getsha256hash(joined);
}

// Files both halves of a transaction, its contracts and then its message, under the same hash and
// cycle. A failed ASSERT leaves this helper but not the calling test, which runs on.
void File(ContractDispatcher& d, const std::string& hash, std::vector<std::string> contracts, uint64_t cycle = kCycle)
{
    ASSERT_EQ(d.AddContractInfo(hash, cycle, contracts), 0);
    ASSERT_EQ(d.AddContractMsgReq(hash, cycle, Msg(hash)), 0);
}

TEST(ContractDispatcher, ACycleGoesOneSecondAfterItEnds)
{
    Fake fake;
    ContractDispatcher d(fake.Services());
    File(d, "h1", {"x"});
    // The cycle starts at 12:00:05 and must still be held at 12:00:10.9. The next step at exactly
    // 12:00:11 pins the limit as inclusive.
    fake.now = At(10.9);
    EXPECT_EQ(d.DispatchPass(), 0u);
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ(d.CycleSize(kCycle), 1u);
    fake.now = At(11);
    EXPECT_EQ(d.DispatchPass(), 1u);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(d.CycleCount(), 0u);
    // Nothing is sent twice.
    fake.now = At(12);
    EXPECT_EQ(d.DispatchPass(), 0u);
    EXPECT_EQ(fake.sent.size(), 1u);
}

TEST(ContractDispatcher, LinkedTransactionsTravelInOneBatchWithTheSeedOfTheirHashes)
{
    Fake fake;
    ContractDispatcher d(fake.Services());
    // C links A and B whatever order the tables give; D is alone.
    File(d, "hC", {"x", "y"});
    File(d, "hA", {"x"});
    File(d, "hD", {"z"});
    File(d, "hB", {"y"});
    // Has to be read before the pass, which empties the cycle.
    const auto groups = d.GetDependentData(kCycle);
    ASSERT_EQ(groups.size(), 2u);
    // The result counts finished cycles, not batches: two batches go out here and it is still 1.
    EXPECT_EQ(d.DispatchPass(), 1u);
    // The order of the seeds is checked as it stands, the linked group before hD. The sent batches
    // are sorted first, so the test does not depend on which goes out first.
    EXPECT_EQ(fake.seeds, (std::vector<std::string>{Seed({"hA", "hB", "hC"}), Seed({"hD"})}));
    ASSERT_EQ(fake.sent.size(), 2u);
    std::vector<std::vector<std::string>> batches;
    for (const auto& s : fake.sent) batches.push_back(Hashes(s.msg));
    std::sort(batches.begin(), batches.end());
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"hA", "hB", "hC"}, {"hD"}}));
}

TEST(ContractDispatcher, TheMessageCarriesTheBatchTheVrfAndTheSortedCandidatesSigned)
{
    txtest::DevAccountsHeld accounts(1);
    Fake fake;
    auto services = fake.Services();
    // Swaps the fake signature for the real one, since the check at the end verifies it against
    // the default account. This must happen before the dispatcher is built from services.
    services.sign = ContractDispatcher::Services::Default().sign;
    ContractDispatcher d(services);
    File(d, "h2", {"x"});
    File(d, "h1", {"x"});
    ASSERT_EQ(d.DispatchPass(), 1u);
    ASSERT_EQ(fake.sent.size(), 1u);
    const ContractPackagerMsg& msg = fake.sent[0].msg;
    EXPECT_EQ(fake.sent[0].to, "p1");
    EXPECT_EQ(msg.version(), kNodeVersion);
    EXPECT_EQ(Hashes(msg), (std::vector<std::string>{"h1", "h2"}));
    // Compares the raw bytes, so the transaction must travel unchanged and not merely keep its
    // hash.
    EXPECT_EQ(msg.txmsgreq(0).txmsginfo().tx(), Msg("h1").txmsgreq().txmsginfo().tx());
    EXPECT_EQ(msg.vrfinfo().vrfdata().hash(), Seed({"h1", "h2"}));
    EXPECT_EQ(std::vector<std::string>(msg.vrfdatasource().vrfnodelist().begin(),
                                       msg.vrfdatasource().vrfnodelist().end()),
              (std::vector<std::string>{"n1", "n2", "n3"}));
    // The default account signed the message as it is without its signature.
    ContractPackagerMsg bare = msg;
    // The signature cannot cover itself: what was signed is the SHA-256 of the message serialised
    // with the sign field unset, so that state is rebuilt here.
    bare.clear_sign();
    Account account;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account), 0);
    EXPECT_EQ(msg.sign().pub(), account.GetPubStr());
    EXPECT_TRUE(account.Verify(Getsha256hash(bare.SerializeAsString()), msg.sign().sign()));
}

TEST(ContractDispatcher, OwnBatchesGoToTheOwnPackagerAndSharedPackagersGetOneMessageEach)
{
    Fake fake;
    // h2 and h3 share a packager but no contract. They must reach p2 as two messages of one
    // transaction each, not merged into one.
    fake.packagerOf = {{Seed({"h1"}), "self"}, {Seed({"h2"}), "p2"}, {Seed({"h3"}), "p2"}};
    ContractDispatcher d(fake.Services());
    File(d, "h1", {"a"});
    File(d, "h2", {"b"});
    File(d, "h3", {"c"});
    ASSERT_EQ(d.DispatchPass(), 1u);
    ASSERT_EQ(fake.sent.size(), 3u);
    // A multiset, so that the second message to p2 is not lost as a duplicate.
    std::multiset<std::string> to;
    for (const auto& s : fake.sent)
    {
        to.insert(s.to);
        EXPECT_EQ(s.local, s.to == "self");
        EXPECT_EQ(Hashes(s.msg).size(), 1u);
    }
    EXPECT_EQ(to, (std::multiset<std::string>{"p2", "p2", "self"}));
}

TEST(ContractDispatcher, OnlyFailedBatchesAreRetriedAndDroppedAfterThreePasses)
{
    LogCapture log;
    Fake fake;
    // h2 finds its packager at the third pass; h3 never does.
    fake.failPasses = {{Seed({"h2"}), 2}, {Seed({"h3"}), 100}};
    ContractDispatcher d(fake.Services());
    File(d, "h1", {"a"});
    File(d, "h2", {"b"});
    File(d, "h3", {"c"});
    std::vector<std::vector<std::string>> perPass;
    for (int pass = 0; pass < 5; ++pass)
    {
        fake.now = At(11 + 0.1 * pass);
        // Cleared so that each entry of perPass holds one pass. The seeds are left to add up,
        // because the last check counts h3's tries over the whole run.
        fake.sent.clear();
        d.DispatchPass();
        std::vector<std::string> hashes;
        for (const auto& s : fake.sent)
        {
            for (const auto& h : Hashes(s.msg)) hashes.push_back(h);
        }
        std::sort(hashes.begin(), hashes.end());
        perPass.push_back(hashes);
    }
    EXPECT_EQ(perPass, (std::vector<std::vector<std::string>>{{"h1"}, {}, {"h2"}, {}, {}}));
    EXPECT_EQ(d.CycleCount(), 0u);
    size_t dropLines = 0;
    for (const auto& line : log.Messages())
    {
        if (line.find("dropped after 3 failed passes") != std::string::npos)
        {
            ++dropLines;
            EXPECT_NE(line.find("h3"), std::string::npos) << line;
            EXPECT_EQ(line.find("h1"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(dropLines, 1u);
    // h3's choice was tried in three passes only.
    EXPECT_EQ(std::count(fake.seeds.begin(), fake.seeds.end(), Seed({"h3"})), 3);
}

TEST(ContractDispatcher, ABatchTheTransportRefusedIsTriedAgain)
{
    Fake fake;
    fake.sendOk = false;
    ContractDispatcher d(fake.Services());
    File(d, "h1", {"a"});
    // The refused batch keeps its cycle open, so the pass reports no finished cycle and the
    // transaction stays filed.
    EXPECT_EQ(d.DispatchPass(), 0u);
    EXPECT_EQ(d.CycleSize(kCycle), 1u);
    fake.sendOk = true;
    fake.now = At(11.1);
    EXPECT_EQ(d.DispatchPass(), 1u);
    // Both attempts count here: the refused one and the one that went.
    EXPECT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(d.CycleCount(), 0u);
}

TEST(ContractDispatcher, ACycleHoldsABoundedNumberOfTransactions)
{
    Fake fake;
    ContractDispatcher d(fake.Services());
    for (size_t i = 0; i < ContractDispatcher::kMaxCycleTransactions; ++i)
    {
        // No message is filed with these, so the bound applies to the entries made by
        // AddContractInfo alone.
        ASSERT_EQ(d.AddContractInfo("h" + std::to_string(i), kCycle, {}), 0);
    }
    EXPECT_EQ(d.AddContractInfo("one more", kCycle, {}), ContractDispatcher::kCycleFull);
    // An entry already held is no new one.
    EXPECT_EQ(d.AddContractInfo("h0", kCycle, {"x"}), 0);
    EXPECT_EQ(d.CycleSize(kCycle), ContractDispatcher::kMaxCycleTransactions);
    // The bound is per cycle: a full one does not keep another from taking transactions.
    EXPECT_EQ(d.AddContractInfo("other cycle", kCycle + 10 * kSecond, {}), 0);
}

TEST(ContractDispatcher, TheLoopDispatchesOnItsOwnAndStopJoinsIt)
{
    Fake fake;
    std::atomic<int> sends{0};
    auto services = fake.Services();
    // Process runs the passes on another thread while this one polls, so the count is atomic and
    // the fake's plain sent vector is not touched.
    services.send = [&sends](const std::string&, const ContractPackagerMsg&) {
        ++sends;
        return true;
    };
    ContractDispatcher d(services);
    File(d, "h1", {"a"});
    d.Process();
    // Waits at most about a second (50 times 20 ms), so a loop that never sends fails the test
    // instead of hanging it.
    for (int i = 0; i < 50 && sends.load() == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stop comes before the checks: with the thread joined, a pass still under way has ended and
    // the cycle count can no longer change.
    d.Stop();
    EXPECT_EQ(sends.load(), 1);
    EXPECT_EQ(d.CycleCount(), 0u);
}

TEST(ContractDispatcher, TheIntakeFilesAcceptedTransactionsWithTheNodesDispatcher)
{
    // The dispatcher is shared by the whole process, so it is discarded here and again at the end
    // to keep cycles from leaking between tests.
    MagicSingleton<ContractDispatcher>::DesInstance();
    const auto services = ContractIntakeServices::Default();
    ASSERT_TRUE(services.handOver);
    auto msg = std::make_shared<ContractTxMsgReq>(Msg("h1"));
    EXPECT_EQ(services.handOver("h1", kCycle, {"x"}, msg), 0);
    auto d = MagicSingleton<ContractDispatcher>::GetInstance();
    EXPECT_EQ(d->CycleSize(kCycle), 1u);
    const auto groups = d->GetDependentData(kCycle);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0][0].txmsginfo().tx(), msg->txmsgreq().txmsginfo().tx());
    MagicSingleton<ContractDispatcher>::DesInstance();
}
}  // namespace

// One group larger than the packager's byte bound: the batch takes the transactions in
// order while it fits, and the rest go at the next pass.
TEST(ContractDispatcher, ABatchOverItsByteBoundGoesInPartsThatFit)
{
    Fake fake;
    ContractDispatcher d(fake.Services());
    constexpr size_t kTxs = 24;
    const std::string padding(3u << 20, 'p');  // 24 of them pass the bound by 8 MiB
    for (size_t i = 0; i < kTxs; ++i)
    {
        // Zero-padded so that text order equals number order: "h02" sorts before "h10", whereas
        // "h2" would sort after it.
        const std::string hash = "h" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        ContractTxMsgReq msg = Msg(hash);
        // The bulk sits beside the transaction, not inside it, so Hashes parses small transactions
        // while the message's byte size still grows by 3 MiB each.
        msg.mutable_txmsgreq()->add_prevblkhashs(padding);
        ASSERT_EQ(d.AddContractInfo(hash, kCycle, {"a"}), 0);
        ASSERT_EQ(d.AddContractMsgReq(hash, kCycle, msg), 0);
    }
    // One batch has gone, but the cycle still holds the rest, so it does not count as finished.
    EXPECT_EQ(d.DispatchPass(), 0u);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(MessageByteBound(ContractPackagerMsg::descriptor()->name()), kMaxPackagerBatchBytes);
    EXPECT_LE(fake.sent[0].msg.ByteSizeLong(), kMaxPackagerBatchBytes);
    const auto first = Hashes(fake.sent[0].msg);
    // With 24 times 3 MiB being 72 MiB, 8 over the bound, the bound is 64 MiB: 21 transactions (63
    // MiB and a little) fit and 3 wait.
    ASSERT_GT(first.size(), kTxs / 2);
    ASSERT_LT(first.size(), kTxs);
    EXPECT_EQ(d.CycleSize(kCycle), kTxs - first.size());
    // The one that did not go would have passed the bound beside the rest.
    EXPECT_GT(fake.sent[0].msg.ByteSizeLong() + padding.size(), kMaxPackagerBatchBytes);

    fake.now = At(11.1);
    EXPECT_EQ(d.DispatchPass(), 1u);
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_LE(fake.sent[1].msg.ByteSizeLong(), kMaxPackagerBatchBytes);
    std::vector<std::string> all = first;
    const auto second = Hashes(fake.sent[1].msg);
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_EQ(all.size(), kTxs);
    // Joining the two parts in sending order must give h00 to h23, which shows that nothing was
    // lost, repeated or reordered at the split.
    for (size_t i = 0; i < kTxs; ++i) EXPECT_EQ(all[i], "h" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    EXPECT_EQ(d.CycleCount(), 0u);
}
