#ifndef ZOR_CA_QUALIFICATION_CACHE_H
#define ZOR_CA_QUALIFICATION_CACHE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

// What the verify-node test reads from the store, kept while the stake and investment
// records it was read from are unchanged (db/stake_records_version.h): the live test's
// node stake per address (its invested total is BonusAddrCache's), and per judged
// height the releases at or above its cut and the amounts per address as of it. Only
// the store reads are kept; the verdicts (the minimums, the chain top, their log
// lines) are drawn on every call. A value read while the version was v is served
// only while it still is v, so a save or rollback that touched the records, or the
// opening of a store, makes everything read again.
// MagicSingleton<QualificationCache>; any thread.

// The node stake of one address with the code of its read (0 read; else the reading
// rule's failure code, the stake then 0).
struct QualificationStake
{
    int stakeCode = 0;
    uint64_t stake = 0;
};

// The node stake and the invested total of one address as of a height, each with the
// code of its read (as QualificationStake).
struct QualificationAmounts : QualificationStake
{
    int investedCode = 0;
    uint64_t invested = 0;
};

// Stakes (by staker) and investments (by node) that blocks at or above a height's cut
// released: gone from the indexes, still part of the state as of the height.
struct QualificationReleases
{
    std::map<std::string, std::set<std::string>> stakes;
    std::map<std::string, std::set<std::string>> invests;
};

// Values per address read at one version; at most kAddressesKept of them, the lot
// dropped when one more comes (an address named by a peer costs one entry at most).
// Made for QualificationStake and QualificationAmounts.
template <class Value>
class QualificationMemo
{
public:
    static constexpr size_t kAddressesKept = 1024;

    explicit QualificationMemo(uint64_t version) : _version(version) {}
    uint64_t Version() const { return _version; }

    // The value kept for `address`, else the one `read` fills; `read` answers whether
    // it may be kept (false for a failed read that another try could pass).
    using Read = std::function<bool(Value&)>;
    Value Get(const std::string& address, const Read& read);

private:
    const uint64_t _version;
    std::mutex _mutex;
    std::unordered_map<std::string, Value> _byAddress;
};

using QualificationStakeMemo = QualificationMemo<QualificationStake>;
using QualificationAmountsMemo = QualificationMemo<QualificationAmounts>;

// The state of one judged height: its releases and its amounts per address.
struct QualificationHeightState
{
    explicit QualificationHeightState(uint64_t version) : amounts(version) {}
    QualificationReleases releases;
    QualificationAmountsMemo amounts;
};

class QualificationCache
{
public:
    // Heights kept: more than the span a height may be judged in (the top + 1 down
    // to kQualificationMaxLag below the top), so the heights in use stay; the lowest
    // goes first.
    static constexpr size_t kHeightsKept = 64;

    // The state of `height` current at the store's version: kept, or filled by `load`
    // (0 kept and `out` set; its code otherwise, `out` untouched and nothing kept).
    using Load = std::function<int(QualificationReleases&)>;
    int AtHeight(uint64_t height, const Load& load, std::shared_ptr<QualificationHeightState>& out);

    // The live test's node stakes, current at the store's version.
    std::shared_ptr<QualificationStakeMemo> Live();

    size_t HeightsKept();

private:
    std::mutex _mutex;
    std::map<uint64_t, std::shared_ptr<QualificationHeightState>> _heights;
    std::shared_ptr<QualificationStakeMemo> _live;
};

// While set, nothing is kept or served: every call reads the store as the uncached
// rule does (the live test has BonusAddrCache compute the invested total again). For
// the tests and benchmarks that compare both; the node never sets it.
void SetQualificationCacheBypass(bool bypass);
bool QualificationCacheBypassed();

#endif
