/*
 * Draws the co-signers of a transaction at its issuing node and holds the filter and ring walk
 * that a checker repeats. filterVrfSignatureNodes makes the proof, gathers the peers at the build
 * height, filters, sorts and qualifies them, walks the ring with the proof's fraction, and writes
 * the record only when enough candidates came out. Chooser and checker agree only if both keep the
 * same order of steps and the same thresholds, so a change to the filter or the walk alters the
 * verdict on records made by other nodes. What the choice reads of the node comes through
 * SignerChoiceView, mostly so that callers can supply their own sources.
 */
#include "ca/tx_signer_choice.h"

#include "ca/failed_transaction_cache.h"
#include "ca/tx_intake.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <utility>

#include "ca/algorithm.h"
#include "ca/tx_constants.h"
#include "ca/tx_verify_node.h"
#include "ca/txhelper.h"
#include "ca/vrf.h"
#include "common/global.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
std::vector<std::string> SplitCentres(const std::string& record)
{
    std::vector<std::string> pieces;
    size_t begin = 0;
    // The bound is <= so that the last piece, which has no '_' after it, is handled by the same
    // code; begin then becomes size + 1 and ends the loop. Empty pieces are dropped: "A__B" gives
    // A and B, which later fails the count of four.
    while (begin <= record.size())
    {
        size_t end = record.find('_', begin);
        if (end == std::string::npos)
        {
            end = record.size();
        }
        if (end > begin)
        {
            pieces.push_back(record.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return pieces;
}

std::string JoinForLog(const std::vector<Node>& nodes)
{
    std::string out;
    for (const auto& node : nodes)
    {
        out += node.address + " ";
    }
    return out;
}

// The message waits in the retry cache until enough peers reach the height. Answers
// `shortage` when parked (or when there is nothing to park, or the caller retries
// itself: no park service), kSignerChoiceParkRefused when the cache refused it: the
// message would be lost unseen.
int ParkForRetry(const SignerChoiceView& view, uint64_t height, const std::shared_ptr<TxMsgReq>& msg,
                 const std::string& hash, int shortage)
{
    if (!view.park)
    {
        DEBUGLOG("tx {} kept by its caller for a retry at height {}", hash, height);
        return shortage;
    }
    if (msg == nullptr)
    {
        ERRORLOG("tx {} not parked at height {}: no message", hash, height);
        return shortage;
    }
    const int parked = view.park(height, *msg);
    if (parked != 0)
    {
        ERRORLOG("tx {} not parked at height {}: the retry cache refused it, ret {} (shortage {})", hash, height,
                 parked, shortage);
        return kSignerChoiceParkRefused;
    }
    return shortage;
}
}  // namespace

SignerChoiceView SignerChoiceView::Default()
{
    SignerChoiceView view;
    view.defaultAccount = [](Account& out) { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(out); };
    view.peers = [] { return MagicSingleton<PeerNode>::GetInstance()->GetNodelist(); };
    // Captured by value in both lambdas, since this local is gone when the view is used. Sharing
    // the memo lets the qualification test and the data-source check judge a height by the same
    // qualified set.
    const QualifierMemo memo;
    view.qualifierAt = [memo](uint64_t height, Qualifier& out) { return memo.At(height, out); };
    view.selfId = [] { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); };
    view.dataSource = [memo](const std::vector<Node>& nodes, uint64_t height, bool status) {
        return verifyVrfDataSource(nodes, height, status, VrfSourceView::Default(height, &memo));
    };
    view.park = [](uint64_t height, const TxMsgReq& msg) {
        return MagicSingleton<FailedTransactionCache>::GetInstance()->Add(height, msg);
    };
    return view;
}

bool TxConsensusStatusAt(const CTransaction& tx, uint64_t height)
{
    // Only the answer 1 means bootstrap; every other value, an error code included, counts as the
    // ordinary case with its stricter demand for qualified peers.
    return CheckTxConsensusStatus(tx, true, height) == 1;
}

void FilterConsensusNodeList(const std::vector<Node>& nodes, const CTransaction& tx, std::vector<Node>& out)
{
    if (nodes.empty())
    {
        ERRORLOG("vrfNodelist  fail!!!");
        return;
    }
    std::set<std::string> recipients;
    const auto& vout = tx.utxo().vout();
    // A bonus transaction paying A, B and C in that order bars only C here, so A and B stay
    // possible signers; any other type bars all three. The emptiness test is needed because
    // rbegin() of an empty list cannot be dereferenced.
    if (tx.txtype() == global::ca::kTxTypeBonus)
    {
        if (!vout.empty())
        {
            recipients.insert(vout.rbegin()->addr());
        }
    }
    else
    {
        for (const auto& o : vout)
        {
            recipients.insert(o.addr());
        }
    }
    const std::set<std::string> senders(tx.utxo().owner().begin(), tx.utxo().owner().end());

    for (const auto& node : nodes)
    {
        if (senders.count(node.address) != 0)
        {
            DEBUGLOG("FilterConsensusNodeList filter: from addr {}", node.address);
            continue;
        }
        if (recipients.count(node.address) != 0)
        {
            DEBUGLOG("FilterConsensusNodeList filter: to addr {}", node.address);
            continue;
        }
        if (node.address == tx.identity())
        {
            DEBUGLOG("FilterConsensusNodeList filter: identity addr {}", node.address);
            continue;
        }
        out.push_back(node);
    }
}

void insertOutNodes(AddrRingIter start, AddrRingIter end, int& count, std::unordered_set<std::string>& out,
                    bool verify, const std::string& selfId)
{
    for (AddrRingIter it = start; it != end; it++)
    {
        // Counts positions, not insertions, so a skipped own address still uses up its place.
        // Otherwise the chooser would go on to a fifth window and record five centres, while the
        // checker accepts exactly four.
        ++count;
        // Four windows of five insert at most 20 addresses, so this stops the walk only when the
        // caller passed in a set that already held some.
        if (out.size() > static_cast<size_t>(kSignNodeThreshold))
        {
            DEBUGLOG("outNodes size = {} > signNodeThreshold = {}, count = {}", out.size(), kSignNodeThreshold, count);
            break;
        }
        if (!verify && it->value == selfId)
        {
            DEBUGLOG("currPos->data.address == ownerID:{}", selfId);
            continue;
        }
        out.insert(it->value);
    }
}

void updateCentralNodeInterval(const std::string& computedAddr, const std::string& recordedAddr,
                               AddrRingIter& centre, AddrRingIter& start, AddrRingIter& end)
{
    if (computedAddr == recordedAddr)
    {
        return;
    }
    // The search covers only the computed window, so a centre moves by two positions at most. With
    // computed centre 15, a recorded address at 17 gives the window 15 to 19; one at 18 is not
    // found and 13 to 17 stands.
    for (AddrRingIter it = start; it != end; it++)
    {
        if (it->value == recordedAddr)
        {
            DEBUGLOG("updateCentralNodeInterval startPos : {} , endPos : {} ", start->value, end->value);
            centre = it;
            start = centre - 2;
            end = centre + 3;
            // Has to leave at once: `end` has just been moved, and the loop condition compares
            // against it.
            return;
        }
    }
}

void RandomSelectTxNode(const std::vector<Node>& nodes, double randNum, std::unordered_set<std::string>& out,
                        std::string& targetAddr, bool verify)
{
    // The checker needs no own address, as insertOutNodes looks at it only with `verify` clear, so
    // the node map is not asked.
    const std::string self = verify ? std::string() : MagicSingleton<PeerNode>::GetInstance()->GetSelfId();
    RandomSelectTxNode(nodes, randNum, out, targetAddr, verify, self);
}

void RandomSelectTxNode(const std::vector<Node>& nodes, double randNum, std::unordered_set<std::string>& out,
                        std::string& targetAddr, bool verify, const std::string& selfId)
{
    const int n = static_cast<int>(nodes.size());
    // Truncation of the double product, as every checker computes it.
    const int pos = static_cast<int>(static_cast<double>(n) * randNum);

    std::vector<std::string> recorded;
    if (verify)
    {
        // Split before the walk, which overwrites targetAddr with the computed centre. On a wrong
        // number of pieces `out` gains nothing.
        recorded = SplitCentres(targetAddr);
        if (recorded.size() != kSignNodeWindows)
        {
            ERRORLOG("The correct number of addresses = {}, The number of the addressee = {}", kSignNodeWindows,
                     recorded.size());
            return;
        }
    }
    // Without re-centring, the four windows reach from 14 below the first centre to 8 above it, 23
    // positions, so a ring of 25 holds them without overlap.
    if (n < kSignNodeMinRing)
    {
        ERRORLOG("The number of looping linked lists = {} is less than the threshold number = {}", n, kSignNodeMinRing);
        return;
    }

    AddrRing ring;
    for (const auto& node : nodes)
    {
        ring.push_back(node.address);
    }

    size_t piece = 0;
    // Iterators are taken only after the ring is filled. Their arithmetic wraps: in a ring of 30
    // with centre 0, the window is 28, 29, 0, 1, 2.
    AddrRingIter centre = ring.begin() + pos;
    // Written before any re-centring: for the chooser it is the first piece of the record, for the
    // checker the computed centre handed back to the caller.
    targetAddr = centre->value;
    AddrRingIter start = centre - 2;
    AddrRingIter end = centre + 3;
    if (verify)
    {
        updateCentralNodeInterval(centre->value, recorded[piece++], centre, start, end);
    }
    int count = 0;
    insertOutNodes(start, end, count, out, verify, selfId);

    // One further window around `c`: recorded (chooser) or re-centred (checker), then
    // visited. Answers its [start, end).
    auto window = [&](AddrRingIter c) {
        AddrRingIter from = c - 2;
        AddrRingIter to = c + 3;
        if (!verify)
        {
            targetAddr += "_" + c->value;
        }
        else if (piece < recorded.size())
        {
            // The pieces are used up in the order the chooser wrote them, so the windows must be
            // visited in the same order on both sides.
            updateCentralNodeInterval(c->value, recorded[piece++], c, from, to);
        }
        insertOutNodes(from, to, count, out, verify, selfId);
        return std::make_pair(from, to);
    };
    // With 30 nodes and fraction 0.5 the first window is 13 to 17. Then start - 4 gives centre 9
    // (7 to 11), end + 3 gives centre 21 (19 to 23), and the next lower one is centre 3 (1 to 5),
    // which brings the count to 20. Both steps build on the re-centred edges, so a first centre
    // moved from 15 to 16 moves the next two computed centres to 10 and 22.
    while (count < kSignNodeThreshold)
    {
        start = window(start - 4).first;  // 6 below the lowest centre so far
        // The fourth window is a lower one, so without this test a fifth would be opened above and
        // recorded.
        if (count >= kSignNodeThreshold)
        {
            break;
        }
        end = window(end + 3).second;  // 6 above the highest centre so far
    }
    DEBUGLOG("RandomSelectTxNode targetAddr = {}, randNum: {}, range: {}", targetAddr, randNum, 1);
}

int FindSignNode(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, std::unordered_set<std::string>& out,
                 uint64_t height)
{
    return filterVrfSignatureNodes(tx, msg, TxConsensusStatusAt(tx, height), out, height);
}

int FindSignNode(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, std::unordered_set<std::string>& out,
                 uint64_t height, const SignerChoiceView& view)
{
    return filterVrfSignatureNodes(tx, msg, TxConsensusStatusAt(tx, height), out, height, view);
}

// Used on both sides: the chooser compares its default account with it before making the proof,
// and CheckTxSignerVrf compares the address of the proof's key.
std::string SignerChoiceIssuer(const CTransaction& tx)
{
    if (global::ca::IsContractTxType(tx.txtype()))
    {
        return tx.verifysign_size() > 0 ? GenerateAddr(tx.verifysign(0).pub()) : std::string();
    }
    return tx.identity();
}

int filterVrfSignatureNodes(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, bool consensusStatus,
                            std::unordered_set<std::string>& out, uint64_t height)
{
    return filterVrfSignatureNodes(tx, msg, consensusStatus, out, height, SignerChoiceView::Default());
}

int filterVrfSignatureNodes(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, bool consensusStatus,
                            std::unordered_set<std::string>& out, uint64_t height, const SignerChoiceView& view)
{
    Account account;
    if (view.defaultAccount(account) != 0)
    {
        ERRORLOG("signer choice: no default account");
        return -1;
    }
    // A proof made with any other key would let a chooser grind keys for its signers.
    const std::string issuer = SignerChoiceIssuer(tx);
    if (account.GetAddr() != issuer)
    {
        ERRORLOG("signer choice: default account {} is not the issuing node {}", account.GetAddr(), issuer);
        return -8;
    }

    Qualifier qualify;
    // Asked before the proof is made or any peer is read, so an unjudged height leaves the
    // message, the caches and the retry queue untouched. The load's own code goes to the log only.
    if (const int ret = view.qualifierAt(height, qualify); ret != 0)
    {
        ERRORLOG("signer choice: no qualified set judged at height {}, ret {}", height, ret);
        return kSignerChoiceHeightUnjudged;
    }

    const std::string digest = ca_algorithm::CalcTransactionHash(tx);
    std::string output;
    std::string proof;
    auto vrf = MagicSingleton<VRF>::GetInstance();
    const int created = vrf->CreateVRF(account.GetKey(), digest, output, proof);
    if (created != 0)
    {
        std::cout << "error create:" << created << std::endl;
        return -2;
    }

    std::vector<Node> heightAddrs;
    for (const auto& node : view.peers())
    {
        // A peer below the build height is left out: for height 100, one at 99 is dropped and one
        // at 100 stays.
        if (node.height >= height)
        {
            heightAddrs.push_back(node);
        }
    }
    const int source = view.dataSource(heightAddrs, height, consensusStatus);
    if (source != 0)
    {
        ERRORLOG("local verifyVrfDataSource fail!!!,txhash:{}, HeightAddrs.size:{}, buildBlockHeight:{}, ret:{}",
                 digest, heightAddrs.size(), height, source);
        return ParkForRetry(view, height, msg, digest, kSignerChoiceNoDataSource);
    }
    // Records the list before the filter and the qualification, because the checker runs its
    // data-source check on this list and then repeats both steps itself.
    std::vector<std::string> vrfList;
    for (const auto& node : heightAddrs)
    {
        vrfList.push_back(node.address);
    }

    std::vector<Node> outNodes;
    FilterConsensusNodeList(heightAddrs, tx, outNodes);
    if (outNodes.empty())
    {
        ERRORLOG("signer choice: no peer left after the filter, tx {}", digest);
        return -4;
    }
    // Fixes the ring order the checker also sorts into, whatever order the view's peers came in.
    std::sort(outNodes.begin(), outNodes.end(), [](const Node& a, const Node& b) { return a.address < b.address; });

    std::vector<Node> satisfied;
    for (const auto& node : outNodes)
    {
        if (qualify(node.address) == 0)
        {
            satisfied.push_back(node);
        }
    }
    DEBUGLOG("HeightAddrs size:{}, outnodelist size:{}, satisfiedAddrs size:{}", heightAddrs.size(), outNodes.size(),
             satisfied.size());
    DEBUGLOG("HeightAddrs: {}", JoinForLog(heightAddrs));
    DEBUGLOG("outnodelist: {}", JoinForLog(outNodes));
    DEBUGLOG("satisfiedAddrs: {}", JoinForLog(satisfied));

    const double randNum = VRF::GetRandNum(output);
    const std::vector<Node>* ringList = nullptr;
    // The ring list is used by pointer, so both vectors must outlive the walk below. The
    // thresholds and the fallback match those in VerifyTxFlowSignNode.
    if (satisfied.size() >= kSignNodeMinQualified)
    {
        ringList = &satisfied;
    }
    else if (consensusStatus)
    {
        ringList = &outNodes;
    }
    else
    {
        ERRORLOG("Insufficient qualified signature nodes");
        return ParkForRetry(view, height, msg, digest, kSignerChoiceFewQualified);
    }

    std::string targetAddr;
    // `out` is not cleared first, so addresses already in it would be stored and counted as
    // candidates; callers should pass it empty.
    RandomSelectTxNode(*ringList, randNum, out, targetAddr, false, view.selfId());

    const std::vector<std::string> chosen(out.begin(), out.end());
    vrf->addVerifyNodes(digest, chosen);
    DEBUGLOG("signer candidates: {}", LogList(chosen));

    if (out.size() < global::ca::kConsensus)
    {
        ERRORLOG("Insufficient number of nodes = {}", out.size());
        // Only a lack of peers at the height is parked. For a bootstrap transaction with 10 peers
        // left, the ring is below 25 and nothing is chosen, yet the 10 peers pass this test, so
        // the answer is kSignerChoiceFewCandidates with no retry.
        if (heightAddrs.size() < global::ca::kConsensus)
        {
            ERRORLOG("HeightAddrs = {} Less than Consensus = {}", heightAddrs.size(), global::ca::kConsensus);
            return ParkForRetry(view, height, msg, digest, kSignerChoiceFewPeersAtHeight);
        }
        return kSignerChoiceFewCandidates;
    }

    // Carries what a checker needs to repeat the walk: candidates, height, centres, proof and
    // public key. The fraction is not written, as the checker derives it from the proof.
    Vrf info;
    VrfData* data = info.mutable_vrfdata();
    data->set_hash(digest);
    data->set_targetaddr(targetAddr);
    for (const auto& address : vrfList)
    {
        data->add_vrflist(address);
    }
    data->set_height(height);
    SetVrf(info, proof, account.GetPubStr());
    if (msg)
    {
        msg->mutable_txvrfinfo()->CopyFrom(info);
    }
    vrf->addVrfInfo(digest, info);

    // A transaction that reached this node as its VRF-chosen issuing node keeps the
    // record of that choice for the block built from it.
    if (msg && TxHelper::GetVrfAgentType(tx, msg->txmsginfo().nodeheight()) == TxHelper::vrfAgentType::Vrf)
    {
        // This is the earlier record that came in with the message (vrfinfo), not the one just
        // made, which went into txvrfinfo.
        vrf->addTxVrfInfo(digest, msg->vrfinfo());
    }
    return 0;
}
