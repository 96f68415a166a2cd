#include "ca/tx_verify_node.h"

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/block_economic_totals.h"
#include "ca/block_tx_info.h"
#include "ca/qualification_cache.h"
#include "ca/tx_constants.h"
#include "db/bonus_addr_cache.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "proto/transaction.pb.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
// The stake kind written in the data of a stake transaction; empty when the data is
// not JSON or holds no text at TxInfo.StakeType.
std::string StakeKindOf(const CTransaction& tx)
{
    const nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
    {
        return {};
    }
    auto info = data.find("TxInfo");
    if (info == data.end() || !info->is_object())
    {
        return {};
    }
    auto kind = info->find("StakeType");
    if (kind == info->end() || !kind->is_string())
    {
        return {};
    }
    return kind->get<std::string>();
}

// Whether a stored transaction counts: every one for the live test, those of the
// blocks the height's cut keeps for the test as of a height.
using CountsTx = std::function<bool(DBReader&, const std::string& hash)>;

// The "VirtualStake" outputs of the listed stakes of the kind that count.
uint64_t SumStakes(DBReader& reader, const std::string& address, const std::set<std::string>& hashes,
                   global::ca::StakeType stakeType, const CountsTx& counts)
{
    uint64_t total = 0;
    for (const auto& hash : hashes)
    {
        std::string raw;
        if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS)
        {
            continue;  // the index names a stake the store no longer holds
        }
        CTransaction tx;
        if (!tx.ParseFromString(raw))
        {
            ERRORLOG("stake transaction {} of {} does not parse, skipped", hash, address);
            continue;
        }
        const std::string kind = StakeKindOf(tx);
        if (kind.empty())
        {
            ERRORLOG("stake transaction {} of {} has no readable StakeType, skipped", hash, address);
            continue;
        }
        if (stakeType == global::ca::StakeType::Net && kind != global::ca::kNetSign)
        {
            continue;
        }
        if (counts && !counts(reader, hash))
        {
            continue;
        }
        for (const auto& out : tx.utxo().vout())
        {
            if (out.addr() == global::ca::kVirtualStakeAddr && out.value() > 0)
            {
                total += static_cast<uint64_t>(out.value());
            }
        }
    }
    return total;
}

// The minimums of a chain top against the stake and the invested total read on
// demand; CheckVerifyNodeQualification's codes from -2 on.
int JudgeAmounts(const std::string& address, uint64_t top, uint64_t stake,
                 const std::function<int(uint64_t&)>& readInvested)
{
    const uint64_t minStake = top == 0 ? kVerifyNodeMinStakeAtGenesis : kVerifyNodeMinStake;
    const uint64_t minTotal = top == 0 ? kVerifyNodeMinStakeAndInvestAtGenesis : kVerifyNodeMinStakeAndInvest;
    if (stake < minStake)
    {
        ERRORLOG("stake amount less than {}", minStake);
        return -2;
    }
    uint64_t invested = 0;
    const int ret = readInvested(invested);
    if (ret < 0)
    {
        ERRORLOG("invest BonusAddr: {}, ret:{}", address, ret);
        return -3;
    }
    const uint64_t sum = stake + invested;
    if (sum < stake || sum < minTotal)  // a wrapped sum is no qualification
    {
        ERRORLOG("pledgeamount + invest_amount = {} less than {}", sum, minTotal);
        return -4;
    }
    return 0;
}

// The height of the block that holds the stored transaction; false when the store
// does not say.
bool TxBlockHeight(DBReader& reader, const std::string& hash, uint64_t& height)
{
    std::string blockHash;
    unsigned int blockHeight = 0;
    if (reader.GetBlockHashByTransactionHash(hash, blockHash) != DB_SUCCESS ||
        reader.GetBlockHeightByBlockHash(blockHash, blockHeight) != DB_SUCCESS)
    {
        return false;
    }
    height = blockHeight;
    return true;
}

// The address whose stake index lists a stake transaction (the signer of its first
// input, as block saving keys it); empty when the transaction does not say.
std::string StakerOf(const CTransaction& stake)
{
    return stake.utxo().vin_size() > 0 ? GenerateAddr(stake.utxo().vin(0).vinsign().pub()) : std::string();
}

// The stake list of `address` totalled; SearchStake's codes. `lasting` tells whether
// the answer holds until the records change (false for a failed store read).
int ReadStake(const std::string& address, uint64_t& stake, global::ca::StakeType stakeType, bool& lasting)
{
    DBReader reader;
    std::vector<std::string> hashes;
    const DBStatus status = reader.GetStakeAddressUtxo(address, hashes);
    if (status != DB_SUCCESS)
    {
        ERRORLOG("GetStakeAddressUtxo fail dbStatus:{}", static_cast<int>(status));
        lasting = status == DB_NOT_FOUND;
        return -1;
    }
    stake = SumStakes(reader, address, std::set<std::string>(hashes.begin(), hashes.end()), stakeType, nullptr);
    lasting = true;
    return 0;
}

// The live test's node stake of `address`, read once per version of the stake and
// investment records.
QualificationStake LiveStake(const std::string& address)
{
    return MagicSingleton<QualificationCache>::GetInstance()->Live()->Get(address, [&address](QualificationStake& read) {
        bool lasting = false;
        read.stakeCode = ReadStake(address, read.stake, global::ca::StakeType::Net, lasting);
        return lasting;
    });
}

// The live test's invested total of `address` at the chain top `top`: BonusAddrCache's,
// computed again from the store while the qualification cache is bypassed.
// BonusAddrCache's codes.
int LiveInvested(const std::string& address, uint64_t top, uint64_t& invested)
{
    auto cache = MagicSingleton<BonusAddrCache>::GetInstance();
    if (QualificationCacheBypassed())
    {
        cache->isDirty(address, true);
    }
    return cache->AmountAtTop(address, top, invested);
}

// What the blocks at or above the cut of `height` released (see QualifiedSetAt):
// 0, or kQualificationReleasesUnread when a block there cannot be read.
int ReadReleases(DBReader& reader, uint64_t height, uint64_t top, QualificationReleases& releases)
{
    const uint64_t cut = height > kQualificationMargin ? height - kQualificationMargin : 0;
    for (uint64_t h = cut; h <= top; ++h)
    {
        std::vector<std::string> hashes;
        const DBStatus listed = reader.GetBlockHashsByBlockHeight(h, hashes);
        if (listed == DB_NOT_FOUND)
        {
            continue;
        }
        std::vector<std::string> raws;
        if (listed != DB_SUCCESS || reader.GetBlocksByBlockHash(hashes, raws) != DB_SUCCESS)
        {
            ERRORLOG("qualification at {}: the blocks at height {} cannot be read", height, h);
            return kQualificationReleasesUnread;
        }
        for (const auto& raw : raws)
        {
            CBlock block;
            if (!block.ParseFromString(raw))
            {
                ERRORLOG("qualification at {}: a block at height {} does not parse", height, h);
                return kQualificationReleasesUnread;
            }
            for (const auto& tx : block.txs())
            {
                const bool unstake = tx.txtype() == global::ca::kTxTypeUnstake;
                if (!unstake && tx.txtype() != global::ca::kTxTypeDisinvest)
                {
                    continue;
                }
                nlohmann::json info;
                std::string released;
                std::string bonusAddr;
                if (!ReadTxInfo(tx, info) ||
                    !ReadTxInfoText(info, unstake ? global::ca::kUnstakeUtxo : global::ca::kDisinvestUtxo, released) ||
                    (!unstake && !ReadTxInfoText(info, global::ca::kBonusAddr, bonusAddr)))
                {
                    continue;  // saved blocks hold none such; nothing was released
                }
                if (!unstake)
                {
                    releases.invests[bonusAddr].insert(released);
                    continue;
                }
                CTransaction stake;
                if (ReadStoredTransaction(reader, released, stake) != 0)
                {
                    continue;  // a stake the store does not hold counts nowhere
                }
                const std::string staker = StakerOf(stake);
                if (!staker.empty())
                {
                    releases.stakes[staker].insert(released);
                }
            }
        }
    }
    return 0;
}
}  // namespace

int SearchStake(const std::string& address, uint64_t& stake, global::ca::StakeType stakeType)
{
    if (stakeType == global::ca::StakeType::Net)
    {
        const QualificationStake kept = LiveStake(address);
        if (kept.stakeCode != 0)
        {
            return -1;
        }
        stake = kept.stake;
        return 0;
    }
    bool lasting = false;
    return ReadStake(address, stake, stakeType, lasting);
}

int CheckVerifyNodeQualification(const std::string& address)
{
    const QualificationStake kept = LiveStake(address);
    if (kept.stakeCode != 0)
    {
        ERRORLOG("{} No pledge", address);
        return -1;
    }

    uint64_t top = 0;
    {
        DBReader reader;
        if (reader.GetBlockTop(top) != DB_SUCCESS)
        {
            ERRORLOG("db get top failed!!");
            return -2;
        }
    }
    return JudgeAmounts(address, top, kept.stake,
                        [&address, top](uint64_t& invested) { return LiveInvested(address, top, invested); });
}

int QualifiedSetAt::Load(uint64_t height)
{
    _height = height;
    _state.reset();

    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("qualification at {}: db get top failed!!", height);
        return kQualificationTopUnread;
    }
    // The state of a height above the top + 1 is not this node's to know yet.
    if (height > top + 1)
    {
        ERRORLOG("qualification at {}: above the top {} + 1", height, top);
        return kQualificationAboveTop;
    }
    if (height + kQualificationMaxLag < top)
    {
        ERRORLOG("qualification at {}: more than {} below the top {}", height, kQualificationMaxLag, top);
        return kQualificationTooOld;
    }
    // A block saved above the top read here releases nothing without changing the
    // records the cache is keyed by, so a kept state serves any later top.
    return MagicSingleton<QualificationCache>::GetInstance()->AtHeight(
        height, [&](QualificationReleases& releases) { return ReadReleases(reader, height, top, releases); },
        _state);
}

int QualifiedSetAt::Stake(const std::string& address, uint64_t& stake) const
{
    DBReader reader;
    std::vector<std::string> listed;
    const DBStatus status = reader.GetStakeAddressUtxo(address, listed);
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        ERRORLOG("GetStakeAddressUtxo fail dbStatus:{}", static_cast<int>(status));
        return -2;
    }
    std::set<std::string> hashes(listed.begin(), listed.end());
    const QualificationReleases& releases = Releases();
    if (auto released = releases.stakes.find(address); released != releases.stakes.end())
    {
        hashes.insert(released->second.begin(), released->second.end());
    }
    if (hashes.empty())
    {
        return -1;
    }
    stake = SumStakes(reader, address, hashes, global::ca::StakeType::Net,
                      [this](DBReader& r, const std::string& hash) {
                          uint64_t at = 0;
                          return TxBlockHeight(r, hash, at) && Counts(at);
                      });
    return 0;
}

int QualifiedSetAt::Invested(const std::string& bonusAddr, uint64_t& amount) const
{
    DBReader reader;
    std::vector<std::string> investors;
    DBStatus status = reader.GetInvestAddrsByBonusAddr(bonusAddr, investors);
    if (status != DB_SUCCESS && status != DB_NOT_FOUND)
    {
        ERRORLOG("investors of {} unreadable: {}", bonusAddr, static_cast<int>(status));
        return -1;
    }
    std::set<std::string> hashes;
    for (const auto& investor : investors)
    {
        std::vector<std::string> utxos;
        status = reader.GetBonusAddrInvestUtxosByBonusAddr(bonusAddr, investor, utxos);
        if (status != DB_SUCCESS && status != DB_NOT_FOUND)
        {
            ERRORLOG("investments of {} in {} unreadable: {}", investor, bonusAddr, static_cast<int>(status));
            return -2;
        }
        hashes.insert(utxos.begin(), utxos.end());
    }
    const QualificationReleases& releases = Releases();
    if (auto released = releases.invests.find(bonusAddr); released != releases.invests.end())
    {
        hashes.insert(released->second.begin(), released->second.end());
    }
    uint64_t total = 0;
    for (const auto& hash : hashes)
    {
        uint64_t at = 0;
        if (!TxBlockHeight(reader, hash, at) || !Counts(at))
        {
            continue;
        }
        CTransaction tx;
        if (ReadStoredTransaction(reader, hash, tx) != 0)
        {
            return -2;
        }
        const uint64_t value = FirstVirtualInvestValue(tx);
        if (value > UINT64_MAX - total)
        {
            ERRORLOG("investments in {} overflow", bonusAddr);
            return -2;
        }
        total += value;
    }
    amount = total;
    return 0;
}

const QualificationReleases& QualifiedSetAt::Releases() const
{
    static const QualificationReleases kNone;
    return _state ? _state->releases : kNone;
}

int QualifiedSetAt::Check(const std::string& address) const
{
    auto read = [this, &address](QualificationAmounts& amounts) {
        amounts.stakeCode = Stake(address, amounts.stake);
        if (amounts.stakeCode != 0)
        {
            return amounts.stakeCode == -1;  // never listed holds; an unreadable record may not
        }
        amounts.investedCode = Invested(address, amounts.invested);
        return amounts.investedCode == 0;
    };
    QualificationAmounts amounts;
    if (_state)
    {
        amounts = _state->amounts.Get(address, read);
    }
    else
    {
        read(amounts);
    }
    if (amounts.stakeCode == -1)
    {
        ERRORLOG("{} No pledge", address);
        return -1;
    }
    if (amounts.stakeCode != 0)
    {
        return -2;
    }
    return JudgeAmounts(address, _height, amounts.stake, [&amounts](uint64_t& invested) {
        invested = amounts.invested;
        return amounts.investedCode;
    });
}

int QualifierAt(uint64_t height, Qualifier& out)
{
    auto set = std::make_shared<QualifiedSetAt>();
    if (const int ret = set->Load(height); ret != 0)
    {
        return ret;
    }
    struct Judged
    {
        std::mutex mutex;
        std::map<std::string, int> codes;
    };
    auto judged = std::make_shared<Judged>();
    out = [set, judged](const std::string& address) {
        {
            std::lock_guard<std::mutex> lock(judged->mutex);
            if (auto found = judged->codes.find(address); found != judged->codes.end())
            {
                return found->second;
            }
        }
        const int code = set->Check(address);
        std::lock_guard<std::mutex> lock(judged->mutex);
        judged->codes.emplace(address, code);
        return code;
    };
    return 0;
}

struct QualifierMemo::Shared
{
    std::mutex mutex;
    std::map<uint64_t, Qualifier> byHeight;
};

QualifierMemo::QualifierMemo() : _shared(std::make_shared<Shared>()) {}

int QualifierMemo::At(uint64_t height, Qualifier& out) const
{
    std::lock_guard<std::mutex> lock(_shared->mutex);
    if (auto found = _shared->byHeight.find(height); found != _shared->byHeight.end())
    {
        out = found->second;
        return 0;
    }
    Qualifier made;
    if (const int ret = QualifierAt(height, made); ret != 0)
    {
        return ret;
    }
    _shared->byHeight.emplace(height, made);
    out = made;
    return 0;
}

int CheckVerifyNodeQualificationAt(const std::string& address, uint64_t height)
{
    QualifiedSetAt set;
    if (const int ret = set.Load(height); ret != 0)
    {
        return ret;
    }
    return set.Check(address);
}
