#ifndef ZOR_TESTS_CA_ROLLBACK_FIXTURE_H
#define ZOR_TESTS_CA_ROLLBACK_FIXTURE_H

// Test support for block deletion and rollback: the store dump with the differences
// that deletion documents folded away, a recorder of the rolled-back blocks pushed
// to the block callback, random chains of every non-contract transaction kind, and
// a store transaction whose reads of one key fail.

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_save_fixture.h"
#include "ca/block_push.h"
#include "ca/block_rollback.h"
#include "ca/transaction.h"
#include "db/db_api.h"
#include "db/key_schema.h"
#include "utils/base64.h"

namespace rollbacktest
{
using savetest::Dump;
using txtest::kCoin;
namespace gca = global::ca;

inline bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The store as a rollback must leave it, compared with the store of saving the
// shorter chain. Folded, as deletion documents:
//  - list records compare as the set of their items (deletion re-adds items at the
//    end, and a list left with one item keeps its "_"-ended form);
//  - a value record compares by the sum of its amounts (an output given back holds
//    one decimal where saving may have joined the amounts with "_");
//  - a balance, the burned totals and the total invested compare equal when 0 and
//    absent (deletion keeps them as 0 where saving had created them).
// The sum hash of a range the shortened chain still reaches into would differ too;
// the chains compared this way stay below height 100, where no sum hash is kept.
inline Dump Folded(const Dump& dump)
{
    using namespace db_key;
    static const std::vector<std::string> lists = {
        kBlockHeight2BlockHash, kAddr2Utxo,          kStakeAddr,          kMutliSign,
        kBonusAddr,             kBonusAddr2InvestAddr, kInvestAddr2BonusAddr, kBonusAddrInvestAddr2Utxo,
        kBonusUtxoByPeriod,     kInvestUtxoByPeriod, kSignAddrByPeriod};
    static const std::vector<std::string> zeroIsAbsent = {kAddr2Balance, kBurnAmountByPeriod, kTotalBurn,
                                                          kTotalInvestAmount};
    auto any = [](const std::string& key, const std::vector<std::string>& prefixes) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return StartsWith(key, p); });
    };
    auto amounts = [](const std::string& value) {
        return !value.empty() && value.find_first_not_of("0123456789_") == std::string::npos &&
               value.front() != '_' && value.back() != '_';
    };
    Dump out;
    for (const auto& [key, stored] : dump)
    {
        std::string value = stored;
        if (any(key, lists))
        {
            auto items = SplitListValue(stored);
            std::sort(items.begin(), items.end());
            value = JoinListValue(items);
        }
        else if (amounts(stored))
        {
            int64_t sum = 0;
            for (const auto& piece : SplitListValue(stored))
            {
                sum += std::stoll(piece);
            }
            value = std::to_string(sum);
        }
        if (value == "0" && any(key, zeroIsAbsent))
        {
            continue;
        }
        out.emplace(key, std::move(value));
    }
    return out;
}

// The rolled-back blocks handed to the block push, for the life of the object.
class PushRecorder
{
public:
    PushRecorder()
    {
        BlockPushHooks hooks;
        hooks.isRunning = [] { return true; };
        hooks.rollbackBlock = [this](const CBlock& block) {
            _pushed.push_back(block.hash());
            return true;
        };
        SetBlockPushHooks(std::move(hooks));
    }
    ~PushRecorder() { SetBlockPushHooks({}); }
    PushRecorder(const PushRecorder&) = delete;
    PushRecorder& operator=(const PushRecorder&) = delete;

    std::vector<std::string> Take()
    {
        auto out = std::move(_pushed);
        _pushed.clear();
        return out;
    }

private:
    std::vector<std::string> _pushed;
};

// A store transaction whose reads of one key fail as a store error would.
class FailingReadWriter : public DBReadWriter
{
public:
    explicit FailingReadWriter(std::string failKey) : DBReadWriter("failing reads"), _failKey(std::move(failKey)) {}
    DBStatus ReadData(const std::string& key, std::string& value) override
    {
        if (key == _failKey)
        {
            return DB_ERROR;
        }
        return DBReadWriter::ReadData(key, value);
    }

private:
    std::string _failKey;
};

// The stored chain top; a failed read fails the calling test.
inline uint64_t Top()
{
    DBReader reader;
    uint64_t top = 0;
    EXPECT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
    return top;
}

inline int64_t Balance(const std::string& addr)
{
    DBReader reader;
    int64_t balance = 0;
    reader.GetBalanceByAddress(addr, balance);
    return balance;
}

// Random blocks of transfers, stakes, unstakes, invests, disinvests, bonus claims and
// multi-sign registrations, built on the chain's tip from what its store holds, each
// signed by its owners. Nodes stake and claim, investors invest in nodes, every
// account transfers and registers multi-sign addresses.
class RandomChain
{
public:
    RandomChain(savetest::SaveChain& chain, uint32_t seed) : _chain(chain), _rng(seed), _seed(seed) {}

    // The next block at `time` with one to three transactions of distinct senders.
    CBlock Next(uint64_t time)
    {
        std::vector<std::string> actors;
        for (size_t i = 0; i < savetest::kSigners; ++i)
        {
            actors.push_back(Node(i));
            actors.push_back(Inv(i));
        }
        std::shuffle(actors.begin(), actors.end(), _rng);
        const size_t count = 1 + _rng() % 3;
        std::vector<CTransaction> txs;
        for (size_t i = 0; i < count; ++i)
        {
            txs.push_back(One(actors[i], time - 1000 * (i + 1)));
        }
        return _chain.MakeBlock(txs, time);
    }

    // How many transactions of each kind were built.
    const std::map<uint32_t, size_t>& Kinds() const { return _kinds; }

private:
    std::string Node(size_t i) const { return _chain.Accounts().Node(i); }
    std::string Inv(size_t i) const { return _chain.Accounts().Investor(i); }
    bool IsNode(const std::string& addr) const
    {
        for (size_t i = 0; i < savetest::kSigners; ++i)
        {
            if (Node(i) == addr)
            {
                return true;
            }
        }
        return false;
    }

    CTransaction One(const std::string& actor, uint64_t time)
    {
        std::vector<uint32_t> kinds = {gca::kTxTypeTx, gca::kTxTypeTx, gca::kTxTypeDeclaration};
        if (IsNode(actor))
        {
            kinds.insert(kinds.end(), {gca::kTxTypeStake, gca::kTxTypeBonus});
            if (!_stakes[actor].empty())
            {
                kinds.insert(kinds.end(), {gca::kTxTypeUnstake, gca::kTxTypeUnstake});
            }
        }
        else
        {
            kinds.push_back(gca::kTxTypeInvest);
            if (!_invests[actor].empty())
            {
                kinds.insert(kinds.end(), {gca::kTxTypeDisinvest, gca::kTxTypeDisinvest});
            }
        }
        const uint32_t kind = kinds[_rng() % kinds.size()];
        ++_kinds[kind];
        txtest::TxDraft d = _chain.Spending(actor, kind);
        d.time = time;
        const int64_t balance = Balance(actor);
        switch (kind)
        {
        case gca::kTxTypeStake:
            d.data = MakeTxInfoData({{gca::kStakeType, gca::kNetSign},
                                     {gca::kStakeAmount, static_cast<uint64_t>(kStake)},
                                     {gca::kCommissionRate, 0.1}});
            d.vouts = {{gca::kVirtualStakeAddr, kStake}, {actor, balance - kStake - kCoin}};
            break;
        case gca::kTxTypeUnstake:
        {
            const std::string stake = TakeRandom(_stakes[actor]);
            d.data = MakeTxInfoData({{gca::kUnstakeUtxo, stake}});
            d.inputs.insert(d.inputs.begin(), txtest::Input{actor, {{stake, 1}}, ""});
            d.vouts = {{actor, kStake}, {actor, balance - kCoin}};
            break;
        }
        case gca::kTxTypeInvest:
        {
            const std::string node = Node(_rng() % 3);
            d.data = MakeTxInfoData({{gca::kInvestType, gca::kNormalSign},
                                     {gca::kBonusAddr, node},
                                     {gca::kInvestAmount, static_cast<uint64_t>(kInvest)}});
            d.vouts = {{gca::kVirtualInvestAddr, kInvest}, {actor, balance - kInvest - kCoin}};
            break;
        }
        case gca::kTxTypeDisinvest:
        {
            auto& mine = _invests[actor];
            const size_t at = _rng() % mine.size();
            const auto [node, invest] = mine[at];
            mine.erase(mine.begin() + static_cast<long>(at));
            d.data = MakeTxInfoData({{gca::kBonusAddr, node}, {gca::kDisinvestUtxo, invest}});
            d.inputs.insert(d.inputs.begin(), txtest::Input{actor, {{invest, 1}}, ""});
            d.vouts = {{actor, kInvest}, {actor, balance - kCoin}};
            break;
        }
        case gca::kTxTypeBonus:
            d.data = MakeTxInfoData({{gca::kBonusAmount, static_cast<uint64_t>(3 * kCoin)}, {gca::kBonusAddrList, 3}});
            d.vouts = {{Inv(_rng() % savetest::kSigners), 3 * kCoin}, {actor, balance - kCoin}};
            break;
        case gca::kTxTypeDeclaration:
        {
            const std::string key = "multi-sign " + std::to_string(_seed) + " " + std::to_string(++_multi);
            const std::string multi = GenerateAddr(key);
            d.data = MakeTxInfoData({{gca::kMultiSignPub, Base64Encode(key)},
                                     {gca::kSignAddrList, {Inv(0), Inv(1)}},
                                     {gca::kSignThreshold, 2}});
            d.vouts = {{multi, kCoin}, {actor, balance - 2 * kCoin}};
            if (_rng() % 2 == 0)
            {
                // The registered address is the first output that is an address.
                d.vouts.insert(d.vouts.begin(), {gca::kVirtualStakeAddr, kCoin});
            }
            break;
        }
        default:
        {
            std::string to = actor;
            while (to == actor)
            {
                to = _rng() % 2 ? Node(_rng() % savetest::kSigners) : Inv(_rng() % savetest::kSigners);
            }
            const int64_t amount = (1 + static_cast<int64_t>(_rng() % 50)) * kCoin;
            d.vouts = {{to, amount}, {actor, balance - amount - kCoin}};
            // Now and then two outputs to one address, whose value record is joined.
            if (_rng() % 3 == 0)
            {
                d.vouts.push_back({to, kCoin / 2});
            }
            break;
        }
        }
        const CTransaction tx = txtest::Finish(d);
        if (kind == gca::kTxTypeStake)
        {
            _stakes[actor].push_back(tx.hash());
        }
        else if (kind == gca::kTxTypeInvest)
        {
            _invests[actor].push_back({Node(0), tx.hash()});
            nlohmann::json info = nlohmann::json::parse(tx.data())[gca::kTxInfo];
            _invests[actor].back().first = info[gca::kBonusAddr].get<std::string>();
        }
        return tx;
    }

    std::string TakeRandom(std::vector<std::string>& items)
    {
        const size_t at = _rng() % items.size();
        std::string item = items[at];
        items.erase(items.begin() + static_cast<long>(at));
        return item;
    }

    static constexpr int64_t kStake = 1000 * kCoin;
    static constexpr int64_t kInvest = 500 * kCoin;

    savetest::SaveChain& _chain;
    std::mt19937 _rng;
    uint32_t _seed;
    size_t _multi = 0;
    std::map<std::string, std::vector<std::string>> _stakes;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> _invests;
    std::map<uint32_t, size_t> _kinds;
};
}  // namespace rollbacktest

#endif
