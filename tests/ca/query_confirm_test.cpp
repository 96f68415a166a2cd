// The on-chain confirmation query over a scripted set of peers that answer through
// the wait registry as the network handler of CheckTxAck does.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ca/query_confirm_transaction.h"
#include "common/global.h"
#include "common/global_data.h"
#include "proto/transaction.pb.h"

namespace
{
const std::string kHeld = "a1";
const std::string kUnknown = "b2";

std::string Copy(const std::string& hash, uint64_t time = 1)
{
    CTransaction tx;
    tx.set_hash(hash);
    tx.set_time(time);
    return tx.SerializeAsString();
}

// Peers "p0".."p<n-1>" at height 10 (those below `low` at height 1). `answer` says
// what a peer answers (nothing when it returns false).
struct Network
{
    std::vector<Node> nodes;
    std::map<std::string, uint32_t> asked;  // address -> isresponse
    std::function<bool(const std::string& address, const CheckTxReq& q, CheckTxAck& a)> answer;

    explicit Network(size_t n, size_t low = 0)
    {
        for (size_t i = 0; i < n; ++i)
        {
            Node node("p" + std::to_string(i));
            node.height = i < low ? 1 : 10;
            nodes.push_back(node);
        }
    }
    ConfirmQueryView View()
    {
        ConfirmQueryView view;
        view.peers = [this] { return nodes; };
        view.send = [this](const std::string& address, const CheckTxReq& q) {
            asked[address] = q.isresponse();
            CheckTxAck a;
            a.set_version(kNodeVersion);
            a.set_msg_id(q.msg_id());
            a.set_addr(address);
            if (answer && answer(address, q, a))
            {
                GlobalDataManager::GetGlobalDataManager().AddWaitData(q.msg_id(), address, a.SerializeAsString());
            }
        };
        return view;
    }
    size_t Chosen() const
    {
        return std::count_if(asked.begin(), asked.end(), [](const auto& e) { return e.second == 1; });
    }
};

std::shared_ptr<ConfirmTransactionReq> Request(std::vector<std::string> hashes, uint64_t height = 5)
{
    auto req = std::make_shared<ConfirmTransactionReq>();
    req->set_version(kNodeVersion);
    req->set_height(height);
    req->set_time(777);
    for (const auto& h : hashes)
    {
        req->add_txhash(h);
    }
    return req;
}

void Flag(CheckTxAck& a, const std::string& hash, bool held)
{
    CorresHash* f = a.add_flaghash();
    f->set_hash(hash);
    f->set_flag(held ? 1 : 0);
}

int Index(const std::string& address)
{
    return std::stoi(address.substr(1));
}
}  // namespace

TEST(ConfirmTransactionQuery, RatesPerDistinctHashOverTheAnswersOfThePeersAtTheHeight)
{
    // 27 peers, 2 below the height: 25 asked, 10 chosen, 20 answers needed; 20 answer,
    // 18 of them hold the transaction.
    Network net(27, 2);
    net.answer = [](const std::string& address, const CheckTxReq& q, CheckTxAck& a) {
        const int i = Index(address);
        if (i >= 22)
        {
            return false;  // p22..p26 stay silent
        }
        for (const auto& h : q.txhash())
        {
            Flag(a, h, h == kHeld && i >= 4);  // p2, p3 do not hold it
        }
        if (q.isresponse() == 1 && i >= 4)
        {
            a.set_tx(Copy(kHeld));
        }
        return true;
    };
    ConfirmTransactionAck ack;
    ASSERT_EQ(SendConfirmTransactionReq(net.View(), Request({kUnknown, kHeld, kHeld}), ack), 0);
    EXPECT_EQ(net.asked.size(), 25u);
    EXPECT_EQ(net.asked.count("p0") + net.asked.count("p1"), 0u);
    EXPECT_EQ(net.Chosen(), kConfirmChosenPeers);
    EXPECT_EQ(ack.send_size(), 25u);
    EXPECT_EQ(ack.received_size(), 20u);
    ASSERT_EQ(ack.percentage_size(), 2);  // the hash asked twice counts once, sorted
    EXPECT_EQ(ack.percentage(0).hash(), kHeld);
    EXPECT_DOUBLE_EQ(ack.percentage(0).rate(), 0.9);
    EXPECT_EQ(ack.percentage(1).hash(), kUnknown);
    EXPECT_DOUBLE_EQ(ack.percentage(1).rate(), 0.0);
    EXPECT_EQ(ack.time(), 777u);
    EXPECT_EQ(ack.version(), kNodeVersion);
    // Some chosen peer among p4..p21 answered with the copy (10 of 25 chosen, only
    // 7 of the 25 give none).
    bool anyChosenOffers = false;
    for (const auto& [address, isresponse] : net.asked)
    {
        anyChosenOffers |= isresponse == 1 && Index(address) >= 4 && Index(address) < 22;
    }
    EXPECT_EQ(ack.tx().empty(), !anyChosenOffers);
}

TEST(ConfirmTransactionQuery, OnlyChosenPeersSupplyTheCopyAndTheMostCommonWins)
{
    // Five peers: all chosen. Three return copy A, one copy B, one a transaction that
    // was never asked about.
    Network net(5);
    net.answer = [](const std::string& address, const CheckTxReq& q, CheckTxAck& a) {
        EXPECT_EQ(q.isresponse(), 1u);
        Flag(a, kHeld, true);
        const int i = Index(address);
        a.set_tx(i < 3 ? Copy(kHeld, 1) : i == 3 ? Copy(kHeld, 2) : Copy("ffff"));
        return true;
    };
    ConfirmTransactionAck ack;
    ASSERT_EQ(SendConfirmTransactionReq(net.View(), Request({kHeld}), ack), 0);
    EXPECT_EQ(ack.tx(), Copy(kHeld, 1));

    // An answer that names another peer's address offers nothing beyond that address.
    Network liars(5);
    liars.answer = [](const std::string&, const CheckTxReq&, CheckTxAck& a) {
        Flag(a, kHeld, true);
        a.set_addr("p0");
        a.set_tx(a.tx().empty() ? Copy(kHeld, 9) : a.tx());
        return true;
    };
    ConfirmTransactionAck once;
    ASSERT_EQ(SendConfirmTransactionReq(liars.View(), Request({kHeld}), once), 0);
    EXPECT_EQ(once.tx(), Copy(kHeld, 9));
    EXPECT_DOUBLE_EQ(once.percentage(0).rate(), 1.0);

    // Unchosen peers never supply it: with 25 peers only 10 are asked for it.
    Network wide(25);
    wide.answer = [](const std::string& address, const CheckTxReq& q, CheckTxAck& a) {
        Flag(a, kHeld, q.isresponse() == 0);  // only the unchosen hold it
        a.set_tx(Copy(kHeld));
        return true;
    };
    ConfirmTransactionAck none;
    ASSERT_EQ(SendConfirmTransactionReq(wide.View(), Request({kHeld}), none), 0);
    EXPECT_TRUE(none.tx().empty());
    EXPECT_DOUBLE_EQ(none.percentage(0).rate(), 15.0 / 25.0);
}

TEST(ConfirmTransactionQuery, RefusalsBeforeAnyoneIsAsked)
{
    struct Case
    {
        const char* name;
        size_t peers;
        size_t low;
        int hashes;
        int code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no peer", 0, 0, 1, -1, "Nodelist size is empty"},
        {"none at the height", 3, 3, 1, -2, "FilterHeightNodeList size is empty"},
        {"too many hashes", 3, 0, kConfirmMaxTxHashes + 1, -6, "too many transaction hashes"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Network net(c.peers, c.low);
        ConfirmTransactionAck ack;
        EXPECT_EQ(SendConfirmTransactionReq(net.View(), Request(std::vector<std::string>(c.hashes, kHeld)), ack),
                  c.code);
        EXPECT_EQ(ack.message(), c.message);
        EXPECT_TRUE(net.asked.empty());
    }
    // At the bound the request goes out.
    Network net(1);
    net.answer = [](const std::string&, const CheckTxReq&, CheckTxAck& a) { return true; };
    ConfirmTransactionAck ack;
    EXPECT_EQ(SendConfirmTransactionReq(net.View(), Request(std::vector<std::string>(kConfirmMaxTxHashes, kHeld)), ack),
              0);
}

TEST(ConfirmTransactionQuery, OnePeerMustAnswerAndTooFewAnswersFail)
{
    // A single peer: its answer is needed (80% of one rounds to none).
    Network one(1);
    ConfirmTransactionAck silent;
    one.answer = nullptr;
    EXPECT_EQ(SendConfirmTransactionReq(one.View(), Request({kHeld}), silent), -5);
    EXPECT_EQ(silent.message(), " WaitData error");
    EXPECT_EQ(silent.send_size(), 1u);
    EXPECT_EQ(silent.percentage_size(), 0);

    // Five peers need four answers; three are not enough.
    Network five(5);
    five.answer = [](const std::string& address, const CheckTxReq&, CheckTxAck& a) {
        Flag(a, kHeld, true);
        return Index(address) < 3;
    };
    ConfirmTransactionAck ack;
    EXPECT_EQ(SendConfirmTransactionReq(five.View(), Request({kHeld}), ack), -5);
    EXPECT_EQ(ack.send_size(), 5u);
}

// A transaction this node accepted and dropped answers with its drop code, not as one
// nobody holds, without asking anyone; asked with others, the peers decide.
TEST(ConfirmTransactionQuery, DroppedHashesAnswerTheirCode)
{
    const std::string kDropped = "c3";
    const std::string kDroppedToo = "d4";
    Network net(10);
    net.answer = [](const std::string&, const CheckTxReq& q, CheckTxAck& a) {
        for (const auto& h : q.txhash())
        {
            Flag(a, h, h == kHeld);
        }
        return true;
    };
    ConfirmQueryView view = net.View();
    view.dropped = [&](const std::string& hash, int32_t& code) {
        if (hash == kDropped || hash == kDroppedToo)
        {
            code = hash == kDropped ? -105 : -15;
            return true;
        }
        return false;
    };

    ConfirmTransactionAck alone;
    EXPECT_EQ(SendConfirmTransactionReq(view, Request({kDropped, kDroppedToo, kDropped}), alone), kConfirmDropped);
    EXPECT_TRUE(net.asked.empty());
    EXPECT_EQ(alone.message(), "transaction dropped: hash c3 code -105; transaction dropped: hash d4 code -15");
    ASSERT_EQ(alone.percentage_size(), 2);
    EXPECT_EQ(alone.percentage(0).hash(), kDropped);
    EXPECT_DOUBLE_EQ(alone.percentage(0).rate(), 0.0);
    EXPECT_EQ(alone.percentage(1).hash(), kDroppedToo);
    EXPECT_EQ(alone.time(), 777u);

    ConfirmTransactionAck mixed;
    ASSERT_EQ(SendConfirmTransactionReq(view, Request({kHeld, kDropped, kUnknown}), mixed), 0);
    EXPECT_EQ(net.asked.size(), 10u);
    ASSERT_EQ(mixed.percentage_size(), 3);
    const std::vector<std::pair<std::string, double>> expected = {{kHeld, 1.0}, {kUnknown, 0.0}, {kDropped, 0.0}};
    for (const auto& [hash, rate] : expected)
    {
        auto found = std::find_if(mixed.percentage().begin(), mixed.percentage().end(),
                                  [&hash](const SuccessRate& r) { return r.hash() == hash; });
        ASSERT_NE(found, mixed.percentage().end()) << hash;
        EXPECT_DOUBLE_EQ(found->rate(), rate) << hash;
    }
    // The dropped hash asked among others is named with its code; the held and the
    // unknown ones are not.
    EXPECT_EQ(mixed.message(), "Get  List Success; transaction dropped: hash c3 code -105");

    // Both dropped hashes among others, one of them held by the peers after all (stored
    // by another node's block): only the one nobody holds is named.
    net.answer = [&](const std::string&, const CheckTxReq& q, CheckTxAck& a) {
        for (const auto& h : q.txhash())
        {
            Flag(a, h, h == kHeld || h == kDropped);
        }
        return true;
    };
    ConfirmTransactionAck heldAfterAll;
    ASSERT_EQ(SendConfirmTransactionReq(view, Request({kDroppedToo, kHeld, kDropped}), heldAfterAll), 0);
    EXPECT_EQ(heldAfterAll.message(), "Get  List Success; transaction dropped: hash d4 code -15");

    // Nothing dropped among the hashes: the message stays empty for the table's text.
    ConfirmTransactionAck plain;
    ASSERT_EQ(SendConfirmTransactionReq(view, Request({kHeld, kUnknown}), plain), 0);
    EXPECT_EQ(plain.message(), "");
}
