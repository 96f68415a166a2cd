/*
 * Produces and checks verifiable random values, caches them, and tests whether a list of nodes is
 * a fair source for such a draw. A value is the hash of an Ed25519 signature, so anyone with the
 * public key can check the proof and derive the same value, which is then reduced to a fraction or
 * an index. Results are cached by hash with a time stamp, handed out as copies under shared locks,
 * and dropped by a periodic timer. The source check reads its data through a view of callbacks,
 * picks one of two rules, and compares the given nodes with a consensus list.
 */
#include "ca/vrf.h"

#include <mutex>
#include <set>

#include "ca/tx_verify_node.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "net/unregister_node.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
// The default clock. A replacement passed to the constructor has to use the same unit, because
// stamps are compared with kCacheLifetimeUs.
uint64_t SystemUtcNow()
{
    return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
}

// Copies the entry while the shared lock is held, so the result stays valid after the timer erases
// the original. The caller must pass the mutex that guards this cache. On a miss out is left
// unchanged; age isn't tested, so an overdue entry is still found until the next sweep.
template <typename Cache, typename Value>
bool CopyOut(std::shared_mutex& mutex, const Cache& cache, const std::string& hash,
             std::pair<std::string, Value>& out)
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = cache.find(hash);
    if (it == cache.end())
    {
        return false;
    }
    out.first = it->first;
    out.second = it->second.first;
    return true;
}

// Erases the entries older than the lifetime; answers the erased keys with their stamps.
template <typename Cache>
std::vector<std::pair<std::string, uint64_t>> EraseExpired(Cache& cache, uint64_t now)
{
    // Takes no lock itself: the caller must hold the cache's mutex exclusively.
    std::vector<std::pair<std::string, uint64_t>> erased;
    for (auto it = cache.begin(); it != cache.end();)
    {
        // Unsigned on purpose: a stamp from the future (clock stepped back) looks huge.
        if (now - it->second.second > VRF::kCacheLifetimeUs)
        {
            // Copied before the erase, which invalidates the iterator. A clock at 100 and a stamp
            // of 105 give 2^64 - 5, so that entry goes too; an age exactly equal to the lifetime
            // stays.
            erased.emplace_back(it->first, it->second.second);
            // erase answers the next entry, so only the other branch advances the iterator.
            it = cache.erase(it);
        }
        else
        {
            ++it;
        }
    }
    return erased;
}
}  // namespace

VRF::VRF() : VRF(SystemUtcNow, true) {}

// With startTimer false nothing expires by itself; entries then leave only through
// ExpiredDeleteCheck or ClearCaches.
VRF::VRF(Clock clock, bool startTimer) : _clock(std::move(clock))
{
    if (startTimer)
    {
        // The callback holds a bare this pointer, which is why the destructor cancels the timer.
        _timer.AsyncLoop(kExpiryIntervalMs, [this] { ExpiredDeleteCheck(); });
    }
}

VRF::~VRF()
{
    _timer.Cancel();
}

// The proof is the signature over the hash of the input, and the output is the hash of the proof.
// Ed25519 signing is deterministic, so the same key and input give the same output, and the signer
// can't draw again for a better one. On -1 the output is not set.
int VRF::CreateVRF(EVP_PKEY* key, const std::string& input, std::string& output, std::string& proof)
{
    const std::string digest = Getsha256hash(input);
    if (!ED25519SignMessage(digest, key, proof))
    {
        ERRORLOG("VRF proof signing failed");
        return -1;
    }
    output = Getsha256hash(proof);
    return 0;
}

// Repeats the hashing of CreateVRF and sets output only after the proof has been verified, so an
// output is never derived from a proof that failed.
int VRF::VerifyVRF(EVP_PKEY* key, const std::string& input, std::string& output, const std::string& proof)
{
    const std::string digest = Getsha256hash(input);
    if (!ED25519VerifyMessage(digest, key, proof))
    {
        return -1;
    }
    output = Getsha256hash(proof);
    return 0;
}

// Adds up the characters, so their order has no effect: "ab1" gives 97 + 98 + 49 = 244. The cast
// to int8_t gives equal sums on platforms where plain char is unsigned.
int64_t VRF::stringToll(const std::string& text)
{
    int64_t sum = 0;
    for (char c : text)
    {
        sum += static_cast<int8_t>(c);
    }
    return sum;
}

// Keeps the last two digits of the sum as a fraction: 244 becomes 0.44. Plain ASCII text thus
// gives one of the hundred steps from 0.00 to 0.99.
double VRF::GetRandNum(const std::string& output)
{
    return static_cast<double>(stringToll(output) % 100) / 100.0;
}

// Reduces the same sum to an index below limit: 244 with limit 7 gives 6. A limit of 0 would
// divide by zero, so it answers 0 with a log line, and callers should rule out an empty list
// beforehand.
uint32_t VRF::GetRandNum(const std::string& output, uint32_t limit)
{
    if (limit == 0)
    {
        ERRORLOG("GetRandNum with limit 0");
        return 0;
    }
    int64_t r = stringToll(output) % static_cast<int64_t>(limit);
    // In C++ the remainder keeps the sign of the sum: -5 % 3 is -2, and adding 3 gives 1.
    if (r < 0)
    {
        r += limit;  // an index is never negative, whatever the text held
    }
    return static_cast<uint32_t>(r);
}

bool VRF::getVrfInfo(const std::string& hash, std::pair<std::string, Vrf>& out)
{
    return CopyOut(_vrfMutex, _vrfCache, hash, out);
}

// A separate cache from getVrfInfo's, though both share _vrfMutex.
bool VRF::getTxVrfInfo(const std::string& hash, std::pair<std::string, Vrf>& out)
{
    return CopyOut(_vrfMutex, _txvrfCache, hash, out);
}

bool VRF::getVerifyNodes(const std::string& hash, std::pair<std::string, std::vector<std::string>>& out)
{
    return CopyOut(_verifyNodesMutex, _verifyNodesCache, hash, out);
}

// Adding a hash again replaces the value and renews its stamp, so its lifetime starts over. The
// clock is read before the lock to keep the locked part short.
void VRF::addVrfInfo(const std::string& hash, const Vrf& vrf)
{
    const uint64_t now = _clock();
    std::unique_lock<std::shared_mutex> lock(_vrfMutex);
    _vrfCache[hash] = {vrf, now};
}

void VRF::addTxVrfInfo(const std::string& hash, const Vrf& vrf)
{
    const uint64_t now = _clock();
    std::unique_lock<std::shared_mutex> lock(_vrfMutex);
    _txvrfCache[hash] = {vrf, now};
}

void VRF::addVerifyNodes(const std::string& hash, const std::vector<std::string>& nodes)
{
    const uint64_t now = _clock();
    std::unique_lock<std::shared_mutex> lock(_verifyNodesMutex);
    _verifyNodesCache[hash] = {nodes, now};
}

// Runs on the timer and can also be called directly. One reading of the clock serves all three
// caches, and the two mutexes are held one after the other, not together, so no lock order arises.
void VRF::ExpiredDeleteCheck()
{
    const uint64_t now = _clock();
    {
        std::unique_lock<std::shared_mutex> lock(_vrfMutex);
        for (const auto& [hash, stamp] : EraseExpired(_vrfCache, now))
        {
            DEBUGLOG("vrfCache erase hash : {}  time", hash, stamp);
        }
        for (const auto& [hash, stamp] : EraseExpired(_txvrfCache, now))
        {
            DEBUGLOG("txvrfCache erase hash : {}  time", hash, stamp);
        }
    }
    std::unique_lock<std::shared_mutex> lock(_verifyNodesMutex);
    EraseExpired(_verifyNodesCache, now);
}

// Counts overdue entries too, as long as no sweep has removed them.
size_t VRF::VrfCacheSize()
{
    std::shared_lock<std::shared_mutex> lock(_vrfMutex);
    return _vrfCache.size();
}

size_t VRF::TxVrfCacheSize()
{
    std::shared_lock<std::shared_mutex> lock(_vrfMutex);
    return _txvrfCache.size();
}

size_t VRF::VerifyNodesCacheSize()
{
    std::shared_lock<std::shared_mutex> lock(_verifyNodesMutex);
    return _verifyNodesCache.size();
}

// The two locks are taken in turn, so for a moment a reader can find the vrf caches empty and the
// verify nodes still there.
void VRF::ClearCaches()
{
    {
        std::unique_lock<std::shared_mutex> lock(_vrfMutex);
        _vrfCache.clear();
        _txvrfCache.clear();
    }
    std::unique_lock<std::shared_mutex> lock(_verifyNodesMutex);
    _verifyNodesCache.clear();
}

// Ends the automatic expiry; the cached entries remain.
void VRF::StopTimer()
{
    _timer.Cancel();
}

// Fills only the signature part of the message; vrfdata has to be set separately.
void SetVrf(Vrf& vrf, const std::string& proof, const std::string& pub)
{
    CSign* sign = vrf.mutable_vrfsign();
    sign->set_pub(pub);
    sign->set_sign(proof);
}

// Always answers 0. With protobuf an unset vrfdata reads as an empty hash and range 0, so the
// result doesn't show that data was present.
int getVrfdata(const Vrf& vrf, std::string& hash, int& range)
{
    hash = vrf.vrfdata().hash();
    range = static_cast<int>(vrf.vrfdata().range());
    return 0;
}

// Chosen by the type of the third argument: a string asks for the target address, an int for the
// range.
int getVrfdata(const Vrf& vrf, std::string& hash, std::string& targetAddr)
{
    hash = vrf.vrfdata().hash();
    targetAddr = vrf.vrfdata().targetaddr();
    return 0;
}

// Builds the view on this node's own data. The qualifier is fixed to the given height, taken from
// the memo if there is one.
VrfSourceView VrfSourceView::Default(uint64_t height, const QualifierMemo* memo)
{
    VrfSourceView view;
    Qualifier qualifier;
    const int loaded = memo != nullptr ? memo->At(height, qualifier) : QualifierAt(height, qualifier);
    if (loaded != 0)
    {
        ERRORLOG("vrf source at height {}: no qualified set judged here, ret {}", height, loaded);
        // If the set can't be loaded, every address gets the error code and none counts as
        // qualified. verifyVrfDataSource can then only use its small-network rule or refuse.
        qualifier = [loaded](const std::string&) { return loaded; };
    }
    view.qualify = qualifier;
    // The list is fetched when the callback runs, not when the view is built, so only the rule
    // that applies pays for it.
    view.stakeConsensus = [] {
        std::map<std::string, int> out;
        MagicSingleton<UnregisterNode>::GetInstance()->GetConsensusStakeNodelist(out);
        return out;
    };
    view.consensus = [] {
        std::map<std::string, int> out;
        MagicSingleton<UnregisterNode>::GetInstance()->GetConsensusNodelist(out);
        return out;
    };
    view.findNodeHeight = [](const std::string& address, uint64_t& height) {
        Node node;
        if (!MagicSingleton<PeerNode>::GetInstance()->FindNode(address, node))
        {
            return false;
        }
        height = node.height;
        return true;
    };
    return view;
}

namespace
{
// The kept (eligible) consensus nodes: those known below the height are left out, the
// unknown ones count as eligible. `logNodes` logs the stake rule's screening in one record.
std::set<std::string> ScreenConsensus(const std::map<std::string, int>& list, uint64_t height,
                                      const VrfSourceView& view, bool logNodes)
{
    // At height 100, with A at 120, B at 90 and C unknown, A and C are kept.
    std::set<std::string> kept;
    std::vector<std::string> below;
    std::vector<std::string> unknown;
    for (const auto& entry : list)
    {
        const std::string& address = entry.first;
        uint64_t nodeHeight = 0;
        if (view.findNodeHeight(address, nodeHeight))
        {
            if (nodeHeight < height)
            {
                // The texts are built only when debug logging is on, which saves the work in
                // normal running.
                if (logNodes && Log::Enabled(spdlog::level::debug))
                {
                    below.push_back(address + ":" + std::to_string(nodeHeight));
                }
                continue;
            }
        }
        else if (logNodes && Log::Enabled(spdlog::level::debug))
        {
            unknown.push_back(address);
        }
        kept.insert(address);
    }
    if (logNodes)
    {
        DEBUGLOG("consensus stake nodes at {}: kept {}; below the height {}; not known {}", height, LogList(kept),
                 LogList(below), LogList(unknown));
    }
    return kept;
}

std::vector<std::string> Missing(const std::set<std::string>& kept, const std::set<std::string>& members)
{
    // Works in one direction: kept {A, B, C} against members {B, C, D} gives {A}, and the extra D
    // is ignored.
    std::vector<std::string> diff;
    for (const auto& address : kept)
    {
        if (members.count(address) == 0)
        {
            DEBUGLOG("difference, id:{}", address);
            diff.push_back(address);
        }
    }
    return diff;
}

// One rule of the source check: `members` against the eligible nodes of `list`.
// 0, or firstCode (list empty), firstCode - 1 (none eligible), firstCode - 2 (more than
// a quarter missing). The stake rule writes the per-node screening lines.
int CompareWithConsensus(const std::map<std::string, int>& list, const std::set<std::string>& members,
                         uint64_t height, const VrfSourceView& view, bool stakeRule, int firstCode)
{
    // The stake rule starts at -2 and the other at -5, so the codes -2 to -4 and -5 to -7 don't
    // overlap.
    if (list.empty())
    {
        ERRORLOG("{} list is empty", stakeRule ? "stake consensus" : "consensus");
        return firstCode;
    }
    const std::set<std::string> kept = ScreenConsensus(list, height, view, stakeRule);
    if (kept.empty())
    {
        ERRORLOG(stakeRule ? "consensusStakeNodelist.empty() == true" : "consensNodelist.empty() == true");
        return firstCode - 1;
    }
    const auto diff = Missing(kept, members);
    // kept is not empty here, so the division is defined. Of 8 eligible nodes, 2 missing give 0.25
    // and pass, while 3 missing give 0.375 and are refused.
    const double ratio = static_cast<double>(diff.size()) / static_cast<double>(kept.size());
    if (stakeRule)
    {
        DEBUGLOG("difference size:{}, vrfStakeNodelist size:{}, consensusStakeNodelist size:{}, differenceRatio:{}, "
                 "stakeNodeMap size:{}",
                 diff.size(), members.size(), kept.size(), ratio, list.size());
    }
    else
    {
        DEBUGLOG("difference size:{}, vrfNodeIdlist size:{}, consensNodelist size:{}, differenceRatio:{}", diff.size(),
                 members.size(), kept.size(), ratio);
    }
    if (ratio > kVrfSourceMaxDifference)
    {
        ERRORLOG("vrf source differs from the {} list, ratio {}", stakeRule ? "stake consensus" : "consensus", ratio);
        return firstCode - 2;
    }
    return 0;
}
}  // namespace

int verifyVrfDataSource(const std::vector<Node>& vrfNodelist, const uint64_t& vrfTxHeight, bool allowSmallNetwork)
{
    return verifyVrfDataSource(vrfNodelist, vrfTxHeight, allowSmallNetwork, VrfSourceView::Default(vrfTxHeight));
}

// Sorts the listed nodes into all and qualified, then applies exactly one rule and returns its
// result.
int verifyVrfDataSource(const std::vector<Node>& vrfNodelist, const uint64_t& vrfTxHeight, bool allowSmallNetwork,
                        const VrfSourceView& view)
{
    if (vrfNodelist.empty())
    {
        ERRORLOG("vrf source node list is empty");
        return -1;
    }

    // As sets, an address listed twice counts once and can't raise the number of qualified nodes.
    std::set<std::string> all;
    std::set<std::string> qualified;
    for (const auto& node : vrfNodelist)
    {
        all.insert(node.address);
        if (view.qualify(node.address) == 0)
        {
            qualified.insert(node.address);
        }
    }
    DEBUGLOG("vrf source at {}: {} listed ({}), {} qualified ({})", vrfTxHeight, all.size(), LogList(all),
             qualified.size(), LogList(qualified));

    // With enough qualified nodes the stake rule alone decides: its refusal is returned as it is
    // and does not fall through to the small-network rule.
    if (qualified.size() >= kVrfStakeRuleMinQualified)
    {
        return CompareWithConsensus(view.stakeConsensus(), qualified, vrfTxHeight, view, true, -2);
    }
    // The fallback needs the caller's consent and compares every listed node, qualified or not,
    // with the plain consensus list.
    if (allowSmallNetwork && vrfNodelist.size() > kVrfSmallNetworkMinNodes)
    {
        return CompareWithConsensus(view.consensus(), all, vrfTxHeight, view, false, -5);
    }

    ERRORLOG("vrf source: {} qualified nodes of {}, no rule applies", qualified.size(), vrfNodelist.size());
    return -8;
}
