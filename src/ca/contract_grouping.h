#ifndef ZOR_CA_CONTRACT_GROUPING_H
#define ZOR_CA_CONTRACT_GROUPING_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/transaction.pb.h"

// Splitting contract transactions by the contracts they touch. Two transactions are
// linked when their contract lists share an address (exact text); a group is a
// connected component of that link relation, so a transaction that links two earlier
// sets joins them into one and never stands in two groups. The split depends only
// on the transactions and their lists, never on the order they are met in: the
// dispatcher, the packager and every block check arrive at the same groups.

// true when some entry of `b` is also in `a`; an empty list overlaps nothing.
// Stateless, any thread.
bool HasDuplicate(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The connected components of `deps` (transaction hash -> touched contracts). Each
// component is in ascending hash order and the components in ascending order of their
// first hash; every hash stands in exactly one. A transaction touching nothing is a
// component of its own. Stateless, any thread.
std::vector<std::vector<std::string>> GroupByDependency(
    const std::map<std::string, std::vector<std::string>>& deps);

// At most kMaxContractBatches batches of `groups`, each group whole and in order:
// with n <= 8 groups each is a batch; otherwise the first batch takes n/8 + n%8
// groups and the seven others n/8 each.
inline constexpr size_t kMaxContractBatches = 8;
template <typename T>
std::vector<std::vector<T>> BatchGroups(const std::vector<std::vector<T>>& groups)
{
    std::vector<std::vector<T>> batches;
    if (groups.size() <= kMaxContractBatches)
    {
        return groups;
    }
    const size_t per = groups.size() / kMaxContractBatches;
    const size_t rem = groups.size() % kMaxContractBatches;
    size_t next = 0;
    for (size_t b = 0; b < kMaxContractBatches; ++b)
    {
        const size_t take = per + (b == 0 ? rem : 0);
        std::vector<T> batch;
        for (size_t i = 0; i < take; ++i, ++next)
        {
            batch.insert(batch.end(), groups[next].begin(), groups[next].end());
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

// The record of one batch's or one block's transactions and their split, made by its
// caller and dropped after use. Both operations take the object's mutex.
class packDispatch
{
public:
    packDispatch() = default;
    ~packDispatch() = default;
    packDispatch(const packDispatch&) = delete;
    packDispatch& operator=(const packDispatch&) = delete;

    // Records a transaction and its touched contracts; a hash already recorded keeps
    // its first entries.
    void Add(const std::string& txHash, const std::vector<std::string>& dependentContracts, const CTransaction& tx);

    // Numbers the components of GroupByDependency 1, 2, ... in its order: one of two
    // or more members goes into `groups` under its number, a single member into
    // `independent` (its number is used up). The record is left as it is.
    void GetDependentData(std::map<uint32_t, std::map<std::string, CTransaction>>& groups,
                          std::map<std::string, CTransaction>& independent);

private:
    std::mutex _mutex;
    std::map<std::string, std::vector<std::string>> _dependencies;
    std::unordered_map<std::string, CTransaction> _transactions;
};

#endif
