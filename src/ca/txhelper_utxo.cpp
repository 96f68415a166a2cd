// Spendable outputs: the from-address checks, the two choosers and the peers'
// confirmation of the chosen outputs.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "ca/tx_ledger_records.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "common/global_data.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "proto/interface.pb.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/minstd_random.h"
#include "utils/murmur_hash.h"

namespace
{
// a + b, held at the largest value instead of wrapping round.
uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    // Compares before adding, because the sum itself could already have wrapped. With M as the
    // largest value, a = M - 2 and b = 5: a is above M - 5, so the result is M.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The hashes of the address's UTXO list, sorted, without repeats. The DB status.
DBStatus ReadUtxoHashes(DBReader& reader, const std::string& address, std::vector<std::string>& hashes)
{
    hashes.clear();
    DBStatus ret = reader.GetUtxoHashsByAddress(address, hashes);
    if (ret != DB_SUCCESS)
    {
        return ret;
    }
    // Sorting has to come first, since std::unique drops only neighbouring repeats. The hash order
    // also decides ties later in SortLargestFirst.
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return DB_SUCCESS;
}

// The value record of (hash, address) as a UTXO; false (logged) when it cannot be
// read or is no valid value text: such an output is not offered.
bool ReadUtxo(DBReader& reader, const std::string& address, const std::string& hash, TxHelper::Utxo& out,
              std::string* text = nullptr)
{
    std::string value;
    if (reader.GetUtxoValueByUtxoHashs(hash, address, value) != DB_SUCCESS)
    {
        ERRORLOG("GetTransactionByHash failed!");
        return false;
    }
    uint64_t amount = 0;
    // Text that doesn't parse is refused instead of being counted as 0, and out stays untouched in
    // both failure cases.
    if (!ParseUtxoValue(value, amount))
    {
        ERRORLOG("utxo value of {} at {} is no amount: {}", hash, address, value);
        return false;
    }
    out = TxHelper::Utxo{amount, address, hash, 0};
    if (text != nullptr)
    {
        *text = value;
    }
    return true;
}

// Appends the address's readable outputs, in hash order, to `out` (with the debug
// lines of the ring chooser when `logValues`). false, logged, when the UTXO list
// cannot be read.
bool AppendAddressUtxos(DBReader& reader, const std::string& address, std::vector<TxHelper::Utxo>& out,
                        bool logValues = false)
{
    // Only an unreadable list fails the call. A success can therefore still add nothing, when the
    // list is empty or none of its values can be read.
    std::vector<std::string> hashes;
    if (ReadUtxoHashes(reader, address, hashes) != DB_SUCCESS)
    {
        ERRORLOG("GetUtxoHashsByAddress failed!");
        return false;
    }
    for (const auto& hash : hashes)
    {
        TxHelper::Utxo utxo;
        std::string text;
        // One bad record costs only that output; the address's others are still offered.
        if (!ReadUtxo(reader, address, hash, utxo, &text))
        {
            continue;
        }
        if (logValues)
        {
            DEBUGLOG("FindUtxo addr: {}, hash: {}, balance:{}", address, hash, text);
            DEBUGLOG("FindUtxo utxo addr: {} , utxo value: {}", address, utxo.value);
        }
        out.push_back(std::move(utxo));
    }
    return true;
}

// Largest value first; equal values keep the order they were read in (hash order per
// address, addresses in the caller's order), the same on every node.
void SortLargestFirst(std::vector<TxHelper::Utxo>& utxos)
{
    // The sort must be stable for ties to keep their order: values 5 (a), 9 (b), 5 (c) come out as
    // b, a, c. A plain std::sort could swap a and c and so change which outputs are chosen.
    std::stable_sort(utxos.begin(), utxos.end(),
                     [](const TxHelper::Utxo& a, const TxHelper::Utxo& b) { return a.value > b.value; });
}
// The chooser's peer confirmation: 0, or -2 (logged) when it failed.
int ConfirmChosen(const std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>& chosen)
{
    // Every failure code is folded into -2, so the exact cause is found only in the log.
    int ret = TxHelper::SendConfirmUtxoHashReq(chosen);
    if (ret != 0)
    {
        ERRORLOG("SendConfirmUtxoHashReq error ret : {}", ret);
        return -2;
    }
    return 0;
}
}  // namespace

// Invalid text gives 0, the same as a real amount of 0. Code that has to tell them apart should
// use ParseUtxoValue and its bool result.
uint64_t TxHelper::calculateUtxoValue(const std::string& text)
{
    uint64_t value = 0;
    return ParseUtxoValue(text, value) ? value : 0;
}

// Refuses a request before any outputs are chosen, with a separate negative code per cause. The
// tests on the list as a whole run first, then the address format and the store for each address
// in turn, and the height last.
int TxHelper::Check(const std::vector<std::string>& fromAddr, uint64_t height)
{
    if (fromAddr.empty())
    {
        ERRORLOG("Fromaddr is empty!");
        return -1;
    }

    // Works on a copy, so the caller's address order is kept. {A, B, A} shrinks to two entries
    // against three and is refused.
    std::vector<std::string> distinct = fromAddr;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() != fromAddr.size())
    {
        ERRORLOG("Fromaddr have duplicate elements!");
        return -2;
    }

    DBReader reader;
    for (const auto& addr : fromAddr)
    {
        if (!isValidAddress(addr))
        {
            ERRORLOG("Fromaddr is a non  address! from:{}", addr);
            return -3;
        }
        std::vector<std::string> hashes;
        // Only the status counts here; the hashes are dropped, and the choosers read them again
        // later.
        if (reader.GetUtxoHashsByAddress(addr, hashes) != DB_SUCCESS)
        {
            ERRORLOG("\033[31mGetUtxoHashsByAddress failed!\033[0m");
            return -4;
        }
    }

    if (height == 0)
    {
        ERRORLOG("height is zero!");
        return -5;
    }
    return 0;
}

// Lists an address's readable outputs in hash order, not by value. An empty address returns before
// the clear and leaves the caller's list as it was; a failed read leaves it emptied.
int TxHelper::GetUtxos(const std::string& address, std::vector<Utxo>& utxos)
{
    if (address.empty())
    {
        ERRORLOG("GetUtxos: empty address");
        return -1;
    }
    utxos.clear();

    DBReader reader;
    if (!AppendAddressUtxos(reader, address, utxos))
    {
        return -2;
    }
    return 0;
}

// Here needUtxoAmount is a number of outputs, not a sum of money. The outputs of all addresses are
// pooled and the largest taken until that many are held. Finding fewer still returns 0, so the
// caller has to judge total. Pass an empty set: entries already in it count towards the number but
// not towards total.
int TxHelper::FindUtxo(const std::vector<std::string>& fromAddr, uint64_t needUtxoAmount, uint64_t& total,
                       std::multiset<Utxo, UtxoCompare>& setOutUtxos, bool isFindUtxo)
{
    DBReader reader;
    std::vector<Utxo> utxos;
    for (const auto& addr : fromAddr)
    {
        // One unreadable address fails the whole choice, with total not yet reset.
        if (!AppendAddressUtxos(reader, addr, utxos))
        {
            return -1;
        }
    }
    SortLargestFirst(utxos);

    // The sum of outputs of one chain fits an output value; a total that would not is
    // held at the largest value so that the caller refuses it.
    total = 0;
    for (const auto& utxo : utxos)
    {
        // With a need of 2 and values 9, 5 and 3, it takes 9 and 5 for a total of 14. A need of 0
        // takes nothing.
        if (setOutUtxos.size() >= needUtxoAmount)
        {
            break;
        }
        total = SaturatingAdd(total, utxo.value);
        setOutUtxos.insert(utxo);
    }

    // The outputs stay in the set even if the peers don't confirm them, so use the set only on a
    // result of 0.
    return isFindUtxo ? ConfirmChosen(setOutUtxos) : 0;
}

// The text alone seeds the generator, so equal text and ring size give the same start wherever it
// is computed. The result is used directly as an index, so the ring must not be empty.
uint64_t TxHelper::RingStart(const std::string& seedText, uint64_t ringSize)
{
    MinstdRandom generator(MurmurHash64A(seedText, kUtxoRingSeed));
    return generator.Below(ringSize);
}

// Chooses for one address by value: outputs are sorted into a ring, and a walk from a seeded start
// collects them until they cover the amount plus the gas. The unnamed count parameter has no
// effect.
int TxHelper::FindUtxo(const std::string& address, uint64_t /*count*/, uint64_t amount, uint64_t& total,
                       uint64_t extra, std::multiset<Utxo, UtxoCompare>& setOutUtxos, bool isFindUtxo,
                       const std::string& seed)
{
    DEBUGLOG("FindUtxo addr: {}", address);
    DBReader reader;
    std::vector<Utxo> ring;
    if (!AppendAddressUtxos(reader, address, ring, true))
    {
        return -1;
    }
    // Must come before RingStart and the modulo below, which both need a ring size above 0.
    if (ring.empty())
    {
        ERRORLOG("FindUtxo: no utxo with a value for {}", address);
        return -3;
    }

    SortLargestFirst(ring);
    DEBUGLOG("utxos largest first: {}", LogList(ring, [](const auto& utxo) {
                 return utxo.addr + " " + utxo.hash + " " + std::to_string(utxo.value);
             }));

    // Without a seed from the caller the address takes its place, so the start stays repeatable
    // for that address.
    std::string seedText = seed;
    if (!seedText.empty())
    {
        DEBUGLOG("FindUtxo radom seed string sender : {}", seedText);
    }
    else
    {
        seedText = address;
        DEBUGLOG("FindUtxo radom seed string addr : {}", seedText);
    }
    const uint64_t start = RingStart(seedText, ring.size());
    DEBUGLOG("FindUtxo randomDigit: {}", start);

    // target = amount + (extra + 64 k) x 100 + 3400, computed without wrapping.
    auto target = [&](uint64_t picked)
    {
        // The target moves, because each picked output adds its own gas. For amount 1000000 and
        // extra 0, one output gives 64 x 100 + 3400, a target of 1009800; two give 1016200.
        const uint64_t units = SaturatingAdd(extra, kGasUnitsPerChosenUtxo * picked);
        // Dividing the limit first shows whether the product would overflow, without computing it.
        const uint64_t gas = units > std::numeric_limits<uint64_t>::max() / kChooserGasPrice
                                 ? std::numeric_limits<uint64_t>::max()
                                 : units * kChooserGasPrice;
        return SaturatingAdd(SaturatingAdd(amount, gas), kChooserFixedGas);
    };

    uint64_t sum = 0;
    uint64_t picked = 0;
    uint64_t at = start;
    // A do loop, because at equals start before the first pick and a leading test would end at
    // once. It also means that at least one output is always taken.
    do
    {
        const Utxo& utxo = ring[at];
        sum = SaturatingAdd(sum, utxo.value);
        DEBUGLOG("FindUtxo add setOutUtxos hash: {}, value: {}", utxo.hash, utxo.value);
        setOutUtxos.insert(utxo);
        ++picked;
        // Wraps at the end of the ring: size 3 and start 2 visit 2, 0, 1. Being back at start
        // means every output was used once.
        at = (at + 1) % ring.size();
    } while (sum < target(picked) && at != start);

    // After a full round the sum may still be below the target, and the result is 0 all the same.
    // The caller has to compare total with what it needs.
    total = sum;
    return isFindUtxo ? ConfirmChosen(setOutUtxos) : 0;
}

// Picks the peers to ask for a confirmation: those at or above the own top, shuffled and cut to
// kMaxConfirmPeers. The result is appended to outNodes.
int GetRandomNodeLists(std::vector<Node>& outNodes)
{
    std::vector<Node> nodes = MagicSingleton<PeerNode>::GetInstance()->GetNodelist();
    if (nodes.empty())
    {
        ERRORLOG("Nodelist Size is empty");
        return -1;
    }
    DEBUGLOG("Nodelist Size {}", nodes.size());

    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("GetRandomNodeLists: db get top failed");
        return -2;
    }

    std::vector<Node> kept;
    for (const auto& node : nodes)
    {
        // A peer below the own top may not yet hold the blocks that made the newest outputs, so
        // its denial would mean little.
        if (node.height >= top)
        {
            kept.push_back(node);
        }
    }
    // The empty case has to leave here, because kept.size() - 1 in the loop below would wrap.
    const size_t count = std::min<size_t>(kept.size(), kMaxConfirmPeers);
    if (count == 0)
    {
        ERRORLOG("GetRandomNodeLists: no peer at the own top {}", top);
        return -3;
    }

    // Fisher-Yates from the back, driven by a generator at its default start: equal
    // kept lists always come out in the same order.
    MinstdRandom generator;
    // The shuffle covers the whole kept list before the cut, so peers beyond the cap can move into
    // the chosen part. Below(i + 1) may yield i itself, which leaves that entry in place.
    for (size_t i = kept.size() - 1; i > 0; --i)
    {
        std::swap(kept[i], kept[generator.Below(i + 1)]);
    }
    outNodes.insert(outNodes.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count));
    return 0;
}

// 10 peers need 8 answers, 4 need 3 (3.2 rounded down), and 1 would need 0 and is lifted to 1.
// Multiplying before dividing keeps the integer result from collapsing to 0.
uint32_t TxHelper::ConfirmQuorum(size_t peers)
{
    // 0.8 x peers rounded down, but never 0: a quorum of 0 would end the wait at once
    // and confirm outputs on no evidence.
    const auto quorum = static_cast<uint32_t>(peers * 8 / 10);
    return std::max<uint32_t>(1, quorum);
}

// Counts, per chosen output, the answers that confirm it, and refuses the whole choice if one
// output falls short.
int TxHelper::RateUtxoConfirmations(const std::multiset<Utxo, UtxoCompare>& setOutUtxos,
                                    const std::vector<std::string>& answers)
{
    std::map<std::string, uint64_t> tally;
    for (const auto& utxo : setOutUtxos)
    {
        // Every output starts at 0, so one that no peer mentions is still rated and fails. Entries
        // with the same hash at different addresses share one count.
        tally.emplace(utxo.hash, 0);
    }
    if (answers.empty())
    {
        // No answer is no evidence: refused like a wait that ended short.
        ERRORLOG("FAFAFAFA  SendConfirmTransactionReq WaitData is error, ret_datas size = {}", 0);
        return -4;
    }
    for (const auto& raw : answers)
    {
        GetUtxoHashAck ack;
        // An unreadable answer gives no votes but still counts in answers.size(), so it lowers
        // every rate.
        if (!ack.ParseFromString(raw))
        {
            continue;
        }
        // One vote per peer per output: an answer that repeats a hash counts it once.
        std::set<std::string> voted;
        for (const auto& item : ack.flaghash())
        {
            if (item.flag() != 1)
            {
                continue;
            }
            auto found = tally.find(item.hash());
            // The lookup comes first, so hashes that weren't asked for are ignored.
            // insert().second is true only for the first mention within this answer.
            if (found != tally.end() && voted.insert(item.hash()).second)
            {
                ++found->second;
            }
        }
    }
    for (const auto& [hash, count] : tally)
    {
        // Measured against the answers received, not the peers asked: 6 votes in 8 answers are
        // 0.75, even if 10 peers were asked. The division can't be by zero, as empty answers
        // returned above.
        const double rate = static_cast<double>(count) / static_cast<double>(answers.size());
        // A rate equal to the minimum passes.
        if (rate < kMinConfirmRate)
        {
            ERRORLOG("SendConfirmTransactionReq = {} , rate = {}", count, rate);
            return -5;
        }
    }
    return 0;
}

// Supplies the real network send; the overload below does the work and takes the sender as a
// parameter, so the same steps can run with another one.
int TxHelper::SendConfirmUtxoHashReq(const std::multiset<Utxo, UtxoCompare>& setOutUtxos)
{
    return SendConfirmUtxoHashReq(setOutUtxos, [](const Node& node, const GetUtxoHashReq& req) {
        return NetSendMessage<GetUtxoHashReq>(node.address, req, net_com::kCompress_False, net_com::kEncrypt_False,
                                              static_cast<net_com::Priority>(kConfirmPriority));
    });
}

// Opens a wait, sends the chosen hashes to each peer, blocks until the wait ends and has the
// answers rated. Codes -1 to -3 come from the setup; -4 and -5 mean too little evidence.
int TxHelper::SendConfirmUtxoHashReq(const std::multiset<Utxo, UtxoCompare>& setOutUtxos,
                                     const std::function<bool(const Node&, const GetUtxoHashReq&)>& send)
{
    std::vector<Node> peers;
    int ret = GetRandomNodeLists(peers);
    if (ret != 0)
    {
        ERRORLOG("GetRandomNodeLists ret : {}", ret);
        return -1;
    }

    auto& waits = GlobalDataManager::GetGlobalDataManager();
    const uint32_t quorum = ConfirmQuorum(peers.size());
    std::string msgId;
    // Comes before the request is built, because the request carries the msgId filled in here.
    if (!waits.CreateWait(kConfirmWaitSeconds, quorum, msgId))
    {
        ERRORLOG("SendConfirmTransactionReq CreateWait is error");
        return -2;
    }

    GetUtxoHashReq req;
    req.set_version(kNodeVersion);
    req.set_msg_id(msgId);
    for (const auto& utxo : setOutUtxos)
    {
        req.add_utxohash(utxo.hash);
    }

    for (const auto& peer : peers)
    {
        // The peer is registered before its request goes out, so that even an immediate answer
        // comes from a peer the wait already knows.
        if (!waits.AddResNode(msgId, peer.address))
        {
            ERRORLOG("SendConfirmTransactionReq AddResNode is error");
            return -3;
        }
        send(peer, req);  // a failed send shows as a missing answer
    }

    ERRORLOG("FAFAFAFA  waitData begin, randomNodeLists size = {}", peers.size());
    std::vector<std::string> answers;
    // The size is tested as well, so that fewer answers than the quorum are refused even if the
    // wait itself reports success.
    if (!waits.WaitData(msgId, answers) || answers.size() < quorum)
    {
        ERRORLOG("FAFAFAFA  SendConfirmTransactionReq WaitData is error, ret_datas size = {}", answers.size());
        return -4;
    }
    return RateUtxoConfirmations(setOutUtxos, answers);
}

// Finds the highest block height among the outputs a transaction spends, going from transaction
// hash to block hash to height. Use txUtxoHeight only on a result of 0: after an error it may hold
// the maximum of the inputs read so far.
int TxHelper::GetTxUtxoHeight(const CTransaction& tx, uint64_t& txUtxoHeight)
{
    txUtxoHeight = 0;
    DBReader reader;
    bool any = false;
    for (const auto& vin : tx.utxo().vin())
    {
        for (const auto& prevOut : vin.prevout())
        {
            std::string blockHash;
            if (reader.GetBlockHashByTransactionHash(prevOut.hash(), blockHash) != DB_SUCCESS)
            {
                ERRORLOG("GetTxUtxoHeight: no block holds {}", prevOut.hash());
                return -1;
            }
            unsigned int height = 0;
            if (reader.GetBlockHeightByBlockHash(blockHash, height) != DB_SUCCESS)
            {
                ERRORLOG("GetTxUtxoHeight: no height for block {}", blockHash);
                return -2;
            }
            // Tells a transaction that spends nothing from one whose outputs all lie at height 0;
            // both would leave txUtxoHeight at 0.
            any = true;
            // Keeps the maximum: heights 12, 40 and 7 give 40.
            if (height >= txUtxoHeight)
            {
                txUtxoHeight = height;
            }
        }
    }
    if (!any)
    {
        ERRORLOG("GetTxUtxoHeight: the transaction spends nothing");
        return -3;
    }
    return 0;
}
