#ifndef ZOR_CA_TX_VERIFY_NODE_H
#define ZOR_CA_TX_VERIFY_NODE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ca/qualification_cache.h"
#include "common/global.h"

// The one test of a signing and verifying node: enough node stake and enough stake
// plus investment received, with thresholds by the chain top. Amounts in units of
// 10^-8 coin. What they read from the store is kept in QualificationCache while the
// stake and investment records stay as they were, but for the live test's invested
// total, which is BonusAddrCache's; any thread.

// Chain top 0 (only the genesis block).
inline constexpr uint64_t kVerifyNodeMinStakeAtGenesis = 200000000000ULL;           // 2 000 coins
inline constexpr uint64_t kVerifyNodeMinStakeAndInvestAtGenesis = 2500000000000ULL;  // 25 000 coins
// Chain top above 0.
inline constexpr uint64_t kVerifyNodeMinStake = 2000000000000ULL;              // 20 000 coins
inline constexpr uint64_t kVerifyNodeMinStakeAndInvest = 52000000000000ULL;    // 520 000 coins

// Totals the "VirtualStake" outputs of the stake transactions listed for `address`.
// With StakeType::Net only stakes whose data says TxInfo.StakeType "Net" count (the
// live test's stake, served from the cache).
// 0 with the total in `stake`; -1 when the stake list cannot be read (`stake` then
// untouched). A listed stake that is not stored, does not parse or whose data is
// not JSON with a text StakeType is skipped (the last two logged); never throws.
int SearchStake(const std::string& address, uint64_t& stake, global::ca::StakeType stakeType);

// 0 when `address` qualifies. -1 no stake list ("{} No pledge"); -2 chain top
// unreadable or node stake below the minimum; -3 invested total unreadable; -4 stake
// plus invested total below the minimum. An amount equal to a minimum passes.
int CheckVerifyNodeQualification(const std::string& address);

// The same test as of a height, the one every signer choice and every check of a
// choice applies to the height its record names, so that a record gets one verdict
// on every node whatever each stored after the choice was drawn.
//
// As of height h count the stakes and investments stored in blocks at heights s with
// s + kQualificationMargin < h, and only those: released (unstaked, withdrawn) at a
// height u they still count while u + kQualificationMargin >= h. Blocks of the heights
// just below a choice can still arrive (the builders one or two rounds behind finish
// theirs within the 10 s a block has for its signatures); the margin leaves them out
// on every side alike. The minimums are those of a chain top equal to h. Everything is
// read from the store's own records: the stake and investment indexes, the heights of
// the blocks that hold their transactions, and the unstake and withdrawal
// transactions of the blocks at or above the cut.
inline constexpr uint64_t kQualificationMargin = 2;
// A height more than this below the top is not judged: an honest choice is at most a
// contract cycle or two old, and the releases read above the cut stay few.
inline constexpr uint64_t kQualificationMaxLag = 50;

// Load codes.
inline constexpr int kQualificationTopUnread = -11;
inline constexpr int kQualificationAboveTop = -12;      // height above the top + 1
inline constexpr int kQualificationTooOld = -13;        // height more than kQualificationMaxLag below the top
inline constexpr int kQualificationReleasesUnread = -14;

// The stake and investment state of one height. Load reads it, then Check judges any
// number of addresses; a loaded value is read only, so any thread may use it. Made
// per choice or check (see Qualifier below for the shared form); the state of a
// height and the amounts Check reads are kept in QualificationCache, copies share
// them.
class QualifiedSetAt
{
public:
    // 0 loaded for `height`; kQualificationTopUnread, kQualificationAboveTop,
    // kQualificationTooOld (nothing read beyond the top), kQualificationReleasesUnread
    // (a block at or above the cut unreadable). Each failure is logged.
    int Load(uint64_t height);

    // CheckVerifyNodeQualification's codes as of the loaded height: 0 qualifies; -1 no
    // stake ever listed for the address; -2 node stake below the minimum; -3 the
    // investments unreadable; -4 stake plus investments below the minimum.
    int Check(const std::string& address) const;

    // Node stake ("Net") and the invested total of `address` as of the height, read
    // from the store on every call. 0 with the amount; -1 the address never had a
    // stake listed (Stake) or its investors are unreadable (Invested); -2 a listed
    // record unreadable.
    int Stake(const std::string& address, uint64_t& stake) const;
    int Invested(const std::string& bonusAddr, uint64_t& amount) const;

    uint64_t Height() const { return _height; }
    // Whether a record of a block at `blockHeight` counts as of the loaded height.
    bool Counts(uint64_t blockHeight) const { return blockHeight + kQualificationMargin < _height; }

private:
    // The releases at or above the cut (none before a Load).
    const QualificationReleases& Releases() const;

    uint64_t _height = 0;
    std::shared_ptr<QualificationHeightState> _state;  // set by a Load that passed
};

// The qualification test of one height, each address judged once per value: a loaded
// QualifiedSetAt behind a memo. Copies share the memo; any thread.
using Qualifier = std::function<int(const std::string&)>;

// 0 with `out` judging as of `height`; otherwise QualifiedSetAt::Load's code and
// `out` untouched.
int QualifierAt(uint64_t height, Qualifier& out);

// Qualifiers made on first use per height and kept for the life of the value: one
// choice or one block check asks for one or a few heights. Copies share; any thread.
class QualifierMemo
{
public:
    QualifierMemo();
    // As QualifierAt; a height whose load failed is tried again on the next call.
    int At(uint64_t height, Qualifier& out) const;

private:
    struct Shared;
    std::shared_ptr<Shared> _shared;
};

// One address as of a height (QualifierAt's load code, else Check's).
int CheckVerifyNodeQualificationAt(const std::string& address, uint64_t height);

#endif
