/*
 * Asks peers whether they hold given transactions and turns their answers into a rate per hash and
 * one copy of a transaction. SendConfirmTransactionReq first settles what needs no network (too
 * many hashes, or every hash a known drop), then opens a wait in the GlobalDataManager registry,
 * registers and questions each eligible peer, and blocks in WaitData. The registry's message id
 * ties these steps together. Node map, network and drop record are reached through
 * ConfirmQueryView, so the same logic runs on substitutes.
 */
#include "ca/query_confirm_transaction.h"

#include <algorithm>
#include <random>
#include <set>

#include "ca/interface.h"
#include "ca/tx_drop_record.h"
#include "common/global_data.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"

namespace
{
// Answers needed of n asked peers: 80%, rounded down, but never none (one asked peer
// must answer, else a rate would be a division by zero).
uint32_t NeededAnswers(size_t asked)
{
    // 10 asked peers need 8 answers, 4 need 3, and 1 needs 1 where the division alone would give
    // 0.
    return std::max<uint32_t>(1, static_cast<uint32_t>(asked * 4 / 5));
}

int Fail(ConfirmTransactionAck& ack, int code, const char* message)
{
    ack.set_message(message);
    return code;
}
}  // namespace

ConfirmQueryView ConfirmQueryView::Default()
{
    ConfirmQueryView view;
    view.peers = [] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(); };
    view.send = [](const std::string& address, const CheckTxReq& question) {
        NetSendMessage(address, question, static_cast<net_com::Priority>(kAckPriority));
    };
    view.dropped = [](const std::string& hash, int32_t& code) {
        TxDrop drop;
        if (!MagicSingleton<TxDropRecord>::GetInstance()->Find(hash, drop))
        {
            return false;
        }
        code = drop.code;
        return true;
    };
    return view;
}

const std::map<int, std::string>& GetOnChianReqCode()
{
    static const std::map<int, std::string> codes = {
        {0, "Get  List Success"}, {-1, "version unCompatible"}, {-2, ""}, {-3, ""},
        {-4, ""},                 {-5, ""},                     {-6, "too many transaction hashes"},
        {kConfirmDropped, "transaction dropped"}};
    return codes;
}

int SendConfirmTransactionReq(const std::shared_ptr<ConfirmTransactionReq>& req, ConfirmTransactionAck& ack)
{
    return SendConfirmTransactionReq(ConfirmQueryView::Default(), req, ack);
}

int SendConfirmTransactionReq(const ConfirmQueryView& view, const std::shared_ptr<ConfirmTransactionReq>& req,
                              ConfirmTransactionAck& ack)
{
    if (req->txhash_size() > kConfirmMaxTxHashes)
    {
        ERRORLOG("SendConfirmTransactionReq: {} hashes, at most {}", req->txhash_size(), kConfirmMaxTxHashes);
        return Fail(ack, -6, "too many transaction hashes");
    }
    // The drops this node knows of answer without asking anyone when nothing else is
    // asked; asked with others, the peers' answers decide, and the message names each
    // dropped hash that no answering peer holds with its code.
    std::map<std::string, int32_t> drops;
    for (const auto& hash : req->txhash())
    {
        int32_t code = 0;
        if (view.dropped && view.dropped(hash, code))
        {
            drops[hash] = code;
        }
    }
    const std::set<std::string> asked(req->txhash().begin(), req->txhash().end());
    // Both sides count distinct hashes: asking A, A and B with A and B dropped compares 2 with 2.
    // The test for empty keeps a request without hashes, where 0 equals 0, from being answered as
    // dropped.
    if (!drops.empty() && drops.size() == asked.size())
    {
        ack.set_version(kNodeVersion);
        ack.set_time(req->time());
        std::string text;
        for (const auto& [hash, code] : drops)
        {
            SuccessRate* rate = ack.add_percentage();
            rate->set_hash(hash);
            rate->set_rate(0);
            text += (text.empty() ? "" : "; ") + DropText(TxDrop{hash, code, 0});
        }
        ERRORLOG("confirmation asked of dropped transactions: {}", text);
        ack.set_message(text);
        return kConfirmDropped;
    }
    const std::vector<Node> all = view.peers();
    if (all.empty())
    {
        ERRORLOG("Nodelist Size is empty");
        return Fail(ack, -1, "Nodelist size is empty");
    }
    DEBUGLOG("Nodelist Size {}", all.size());
    std::vector<Node> eligible;
    std::copy_if(all.begin(), all.end(), std::back_inserter(eligible),
                 [&](const Node& node) { return node.height >= req->height(); });
    if (eligible.empty())
    {
        ERRORLOG("FilterHeightNodeList is empty");
        return Fail(ack, -2, "FilterHeightNodeList size is empty");
    }
    DEBUGLOG("FilterHeightNodeList {}", eligible.size());
    const size_t n = eligible.size();
    ack.set_send_size(static_cast<uint32_t>(n));

    auto& registry = GlobalDataManager::GetGlobalDataManager();
    std::string msgId;
    // The wait has to exist before the first question goes out, since the answers are collected
    // under its message id.
    if (!registry.CreateWait(kConfirmWaitSeconds, NeededAnswers(n), msgId))
    {
        ERRORLOG("SendConfirmTransactionReq CreateWait is error");
        return Fail(ack, -3, "CreateWait error");
    }
    CheckTxReq question;
    question.set_version(kNodeVersion);
    question.set_msg_id(msgId);
    std::map<std::string, uint32_t> counts;
    for (const auto& hash : req->txhash())
    {
        question.add_txhash(hash);
        // The counters double as the set of requested hashes that answers are checked against. A
        // repeated hash gets one counter but is still repeated in the question.
        counts.emplace(hash, 0);
    }

    std::set<size_t> positions;
    std::random_device device;
    std::ranlux48 engine(device());
    std::uniform_int_distribution<size_t> draw(0, n - 1);
    // The set swallows repeated draws, so the loop runs until enough distinct positions are found.
    // The goal is capped at n because with 3 eligible peers a fourth position never comes. The
    // empty check above keeps n - 1 from wrapping.
    while (positions.size() < std::min(kConfirmChosenPeers, n))
    {
        positions.insert(draw(engine));
    }
    std::set<std::string> chosen;
    for (size_t i = 0; i < n; ++i)
    {
        const bool isChosen = positions.count(i) != 0;
        // One question object serves all the peers, so the flag is written in both cases;
        // otherwise it would stay 1 after the first chosen peer.
        question.set_isresponse(isChosen ? 1 : 0);
        if (isChosen)
        {
            chosen.insert(eligible[i].address);
        }
        // The peer is registered before it is asked, so that a fast answer already finds it in the
        // wait.
        if (!registry.AddResNode(msgId, eligible[i].address))
        {
            ERRORLOG("SendConfirmTransactionReq AddResNode is error");
            return Fail(ack, -4, " AddResNode error");
        }
        view.send(eligible[i].address, question);
    }

    std::vector<std::string> answers;
    // The count is checked besides WaitData's result; as NeededAnswers is at least 1, the rates
    // below never divide by zero.
    if (!registry.WaitData(msgId, answers) || answers.size() < NeededAnswers(n))
    {
        ERRORLOG("SendConfirmTransactionReq WaitData is error");
        return Fail(ack, -5, " WaitData error");
    }

    std::map<std::string, uint32_t> candidates;  // copy -> how often offered
    std::set<std::string> offered;               // chosen addresses that offered already
    for (const auto& raw : answers)
    {
        CheckTxAck answer;
        if (!answer.ParseFromString(raw))
        {
            continue;
        }
        // One answer confirms a hash once, however often it lists it (a hash asked
        // twice is listed twice), so no rate can pass 1.
        std::set<std::string> confirmed;
        for (const auto& flag : answer.flaghash())
        {
            auto it = counts.find(flag.hash());
            // Hashes that were not asked about are ignored. The insert stands last, so a hash
            // first listed with another flag can still be confirmed by a later entry with flag 1.
            if (flag.flag() == 1 && it != counts.end() && confirmed.insert(flag.hash()).second)
            {
                ++it->second;
                DEBUGLOG("success.second size = {}", it->second);
            }
        }
        // An answer that confirms nothing is turned away before offered.insert runs, so it does
        // not use up its address's one offer; a copy refused further down does.
        const bool confirmsOne = !confirmed.empty();
        // The answer's own address is what the peer wrote: a copy counts once per
        // chosen address, and only when it is a transaction that was asked about.
        if (!confirmsOne || chosen.count(answer.addr()) == 0 || !offered.insert(answer.addr()).second)
        {
            continue;
        }
        CTransaction copy;
        if (!copy.ParseFromString(answer.tx()) || counts.count(copy.hash()) == 0)
        {
            WARNLOG("SendConfirmTransactionReq: the copy from {} is not a requested transaction", answer.addr());
            continue;
        }
        ++candidates[answer.tx()];
    }
    // Copies are compared as raw bytes. On a tie max_element keeps the first, here the lowest in
    // byte order, so the choice does not depend on the order of arrival. Without a candidate the
    // answer carries no copy and the code is still 0.
    auto best = std::max_element(candidates.begin(), candidates.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best != candidates.end())
    {
        ack.set_tx(best->first);
    }
    ack.set_version(kNodeVersion);
    ack.set_time(req->time());
    std::string dropped;
    for (const auto& [hash, count] : counts)
    {
        SuccessRate* rate = ack.add_percentage();
        rate->set_hash(hash);
        // The divisor is the number of answers received, not of peers asked, and includes answers
        // that failed to parse: 6 confirmations in 8 answers from 10 peers give 0.75.
        rate->set_rate(static_cast<double>(count) / static_cast<double>(answers.size()));
        // A drop is named only while no answer confirmed the hash; one peer that holds it
        // outweighs this node's own record.
        if (auto drop = drops.find(hash); drop != drops.end() && count == 0)
        {
            dropped += "; " + DropText(TxDrop{hash, drop->second, 0});
        }
        DEBUGLOG("SendConfirmTransactionReq = {} , == {}, rate = ", count, n);
    }
    ack.set_received_size(static_cast<uint32_t>(answers.size()));
    if (!dropped.empty())
    {
        ERRORLOG("confirmation asked of dropped transactions among others{}", dropped);
        ack.set_message(GetOnChianReqCode().at(0) + dropped);
    }
    return 0;
}

int HandleConfirmTransactionReq(const std::shared_ptr<ConfirmTransactionReq>& req, const MsgData& from)
{
    // SendConfirmTransactionReq is overloaded, so its bare name could not initialise the
    // std::function; the lambda picks the two-argument form. The shift below is 0, so the table is
    // keyed by the codes as returned.
    const std::function<int(const std::shared_ptr<ConfirmTransactionReq>&, ConfirmTransactionAck&)> work =
        [](const std::shared_ptr<ConfirmTransactionReq>& r, ConfirmTransactionAck& ack) {
            return SendConfirmTransactionReq(r, ack);
        };
    return RunQuery<ConfirmTransactionReq, ConfirmTransactionAck>(req, GetOnChianReqCode(), 0, work,
                                                                  ReplyOn<ConfirmTransactionAck>(from));
}
