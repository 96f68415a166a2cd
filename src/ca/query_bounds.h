#ifndef ZOR_CA_QUERY_BOUNDS_H
#define ZOR_CA_QUERY_BOUNDS_H

#include <cstddef>
#include <cstdint>

#include "net/net_pack.h"

// The bounds of the peer query answers. Every answer must fit one transport frame;
// the envelope around the answer (type name, flags) takes well under the margin.

// Largest serialised answer a query builds; past it the query refuses.
inline constexpr size_t kQueryAnswerMaxBytes = kFrameMaxLen - 1000000;
// Items a list answer (stakes, investments, investors, unspent outputs of a balance
// or UTXO query) may hold; a longer stored list is refused before it is read.
inline constexpr size_t kQueryMaxListItems = 10000;
// Addresses one light-wallet snapshot may ask for.
inline constexpr int kSdkMaxAddresses = 100;
// Stake transactions one snapshot may carry (every staking address together).
inline constexpr size_t kSdkMaxStakeTxs = 10000;

// Counts the bytes an answer has gathered. Take() answers false, and keeps refusing,
// once the total would pass the limit, so a caller stops before storing the item.
class AnswerBudget
{
public:
    explicit AnswerBudget(size_t limit = kQueryAnswerMaxBytes, size_t used = 0) : _limit(limit), _used(used) {}
    // `bytes` of payload plus the few bytes of its field key and length.
    bool Take(size_t bytes)
    {
        // Compared without adding to `bytes` first, which could wrap.
        if (_exceeded || bytes > _limit || kItemOverhead > _limit - bytes || _used > _limit - bytes - kItemOverhead)
        {
            _exceeded = true;
            return false;
        }
        _used += bytes + kItemOverhead;
        return true;
    }
    bool Exceeded() const { return _exceeded; }
    size_t Used() const { return _used; }

private:
    static constexpr size_t kItemOverhead = 16;
    size_t _limit;
    size_t _used;
    bool _exceeded = false;
};

#endif
