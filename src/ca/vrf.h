#ifndef ZOR_CA_VRF_H
#define ZOR_CA_VRF_H

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "ca/tx_verify_node.h"
#include "net/node.h"
#include "utils/ctimer.h"

#include "ca_protomsg.pb.h"

// The node's verifiable random function and the short-lived caches of the VRF records
// and chosen node lists it produced.
//
// A proof is the Ed25519 signature, with an account key, of the SHA-256 hex text of an
// input; the output is the SHA-256 hex text of the proof. Ed25519 is deterministic, so
// the output is fixed by key and input and anyone holding the public key can check it.
//
// One process-wide instance (MagicSingleton<VRF>); its construction starts the expiry
// timer. Every member may be called from any thread. The record caches (vrfCache,
// txvrfCache) share one reader/writer lock, the verify-node cache has its own; no
// operation holds both. Getters copy values out under the shared lock.
class VRF
{
public:
    // UTC microseconds; injectable so that expiry boundaries can be tested.
    using Clock = std::function<uint64_t()>;

    // An entry lives this long after its last write (plus up to one timer period).
    static constexpr uint64_t kCacheLifetimeUs = 300000000;
    static constexpr unsigned int kExpiryIntervalMs = 3000;

    // Reads TimeUtil's UTC clock and starts the expiry timer.
    VRF();
    // The given clock; the timer only when `startTimer`.
    explicit VRF(Clock clock, bool startTimer = true);
    ~VRF();

    VRF(const VRF&) = delete;
    VRF& operator=(const VRF&) = delete;

    // Proof and output of `input` under `key` (an Ed25519 private key, still owned by
    // the caller). 0; -1 when signing fails (output and proof then unspecified).
    int CreateVRF(EVP_PKEY* key, const std::string& input, std::string& output, std::string& proof);
    // 0 when `proof` is a valid signature of Getsha256hash(input) under `key`, and then
    // `output` = Getsha256hash(proof); -1 otherwise (`output` untouched). Logs nothing.
    int VerifyVRF(EVP_PKEY* key, const std::string& input, std::string& output, const std::string& proof);

    // (stringToll(output) mod 100) / 100.0: one of 0.00 ... 0.99 for a hex output; the
    // remainder keeps the sign of the sum.
    static double GetRandNum(const std::string& output);
    // An index in [0, limit): the non-negative remainder of stringToll(output) by
    // `limit`. A limit of 0 is refused with 0 (logged): no index exists.
    static uint32_t GetRandNum(const std::string& output, uint32_t limit);
    // The sum of the characters taken as signed 8-bit values; 0 for the empty text.
    static int64_t stringToll(const std::string& text);

    // Look-ups: true with the key in out.first and a copy of the value in out.second;
    // false with `out` unchanged when `hash` is not cached.
    bool getVrfInfo(const std::string& hash, std::pair<std::string, Vrf>& out);
    bool getTxVrfInfo(const std::string& hash, std::pair<std::string, Vrf>& out);
    bool getVerifyNodes(const std::string& hash, std::pair<std::string, std::vector<std::string>>& out);

    // Insert or overwrite, stamped with the clock's current time.
    void addVrfInfo(const std::string& hash, const Vrf& vrf);
    void addTxVrfInfo(const std::string& hash, const Vrf& vrf);
    void addVerifyNodes(const std::string& hash, const std::vector<std::string>& nodes);

    // One expiry pass at the clock's current time: erases every entry whose age, as an
    // unsigned difference, exceeds kCacheLifetimeUs (so an entry stamped in the future
    // goes too). The timer runs it every kExpiryIntervalMs.
    void ExpiredDeleteCheck();

    // Entries held, each under its cache's lock; ClearCaches drops them all.
    size_t VrfCacheSize();
    size_t TxVrfCacheSize();
    size_t VerifyNodesCacheSize();
    void ClearCaches();

    // Cancels the expiry timer (shutdown); entries no longer expire afterwards.
    void StopTimer();

private:
    template <typename V>
    using Cache = std::map<std::string, std::pair<V, uint64_t>>;

    Clock _clock;
    std::shared_mutex _vrfMutex;  // vrfCache and txvrfCache
    Cache<Vrf> _vrfCache;
    Cache<Vrf> _txvrfCache;
    std::shared_mutex _verifyNodesMutex;
    Cache<std::vector<std::string>> _verifyNodesCache;
    CTimer _timer;
};

// Sets vrf.Vrfsign: pub = `pub`, sign = `proof`; the data part is untouched.
void SetVrf(Vrf& vrf, const std::string& proof, const std::string& pub);
// Copies vrfdata.hash and vrfdata.range (narrowed to 32 bits). Answers 0.
int getVrfdata(const Vrf& vrf, std::string& hash, int& range);
// Copies vrfdata.hash and vrfdata.targetAddr. Answers 0.
int getVrfdata(const Vrf& vrf, std::string& hash, std::string& targetAddr);

// What verifyVrfDataSource reads of the node's own view. The default view reads the
// verify-node qualification as of the source's height, the node-list agreement's
// consensus lists and the node map.
struct VrfSourceView
{
    // 0 when the address qualifies as a verify node (as of the source's height).
    std::function<int(const std::string&)> qualify;
    // Address -> count of the stake consensus list / the whole consensus list.
    std::function<std::map<std::string, int>()> stakeConsensus;
    std::function<std::map<std::string, int>()> consensus;
    // true with the node's chain height when the address is in the node map.
    std::function<bool(const std::string&, uint64_t&)> findNodeHeight;

    // Qualification as of `height` (QualifierAt, through `memo` when given: the memo
    // must outlive the view); a height not judged here qualifies nobody.
    static VrfSourceView Default(uint64_t height, const QualifierMemo* memo = nullptr);
};

// Largest share of eligible consensus nodes that may be missing from a VRF source.
inline constexpr double kVrfSourceMaxDifference = 0.25;
// From this many qualified candidates on, the stake rule applies.
inline constexpr size_t kVrfStakeRuleMinQualified = 25;
// The small-network rule needs more candidates than this.
inline constexpr size_t kVrfSmallNetworkMinNodes = 6;

// Checks the candidate list a VRF choice was made from against the node's consensus
// lists at `vrfTxHeight` (candidates qualified as of that height). 0 when at most a quarter of the eligible consensus nodes are
// missing; -1 empty list; stake rule (at least 25 qualified candidates): -2 empty stake
// consensus list, -3 none eligible, -4 too many missing; small-network rule (when
// allowed and more than 6 candidates): -5, -6, -7 likewise; -8 neither rule applies.
int verifyVrfDataSource(const std::vector<Node>& vrfNodelist, const uint64_t& vrfTxHeight, bool allowSmallNetwork);
int verifyVrfDataSource(const std::vector<Node>& vrfNodelist, const uint64_t& vrfTxHeight, bool allowSmallNetwork,
                        const VrfSourceView& view);

#endif
