/*
 * Partitions transactions by shared contract text and hands the parts out together with their
 * transaction bodies. Add files a hash's contract list and its transaction in two maps under one
 * lock. GetDependentData runs the first map through GroupByDependency and looks each resulting
 * hash up in the second, so both must hold the same hashes.
 */
#include "ca/contract_grouping.h"

#include <numeric>
#include <unordered_set>

#include "include/logging.h"

bool HasDuplicate(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    // Hashing `a` once keeps the check roughly linear in the two lengths instead of comparing each
    // pair.
    const std::unordered_set<std::string> in(a.begin(), a.end());
    for (const auto& entry : b)
    {
        if (in.count(entry) != 0)
        {
            return true;
        }
    }
    return false;
}

namespace
{
size_t Root(std::vector<size_t>& parent, size_t i)
{
    while (parent[i] != i)
    {
        // Halves the path while climbing, which shortens later lookups. With parents 3->2->1->0,
        // Root(3) points 3 at 1, moves to 1 and then reaches 0.
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}
}  // namespace

std::vector<std::vector<std::string>> GroupByDependency(
    const std::map<std::string, std::vector<std::string>>& deps)
{
    // Union-find over the transactions, joined through the first holder of each
    // contract: linear in the total list length, whatever the order.
    std::vector<std::string> hashes;
    hashes.reserve(deps.size());
    std::vector<size_t> parent(deps.size());
    std::iota(parent.begin(), parent.end(), size_t{0});
    std::unordered_map<std::string, size_t> holder;
    size_t index = 0;
    for (const auto& [hash, contracts] : deps)
    {
        hashes.push_back(hash);
        for (const auto& contract : contracts)
        {
            // emplace keeps an earlier holder. For A:{x}, B:{y}, C:{x,y} at indices 0, 1, 2,
            // contract x sets parent[2] = 0, then y finds roots 1 and 0 and sets parent[1] = 0:
            // one component.
            auto [it, fresh] = holder.emplace(contract, index);
            if (!fresh)
            {
                const size_t a = Root(parent, it->second);
                const size_t b = Root(parent, index);
                // The smaller index stays root, so a component is named by its first hash.
                if (a < b)
                    parent[b] = a;
                else if (b < a)
                    parent[a] = b;
            }
        }
        ++index;
    }
    std::vector<std::vector<std::string>> components;
    std::unordered_map<size_t, size_t> slot;
    for (size_t i = 0; i < hashes.size(); ++i)
    {
        const size_t root = Root(parent, i);
        auto [it, fresh] = slot.emplace(root, components.size());
        if (fresh)
        {
            components.emplace_back();
        }
        components[it->second].push_back(hashes[i]);
    }
    return components;
}

void packDispatch::Add(const std::string& txHash, const std::vector<std::string>& dependentContracts,
                       const CTransaction& tx)
{
    std::lock_guard<std::mutex> lock(_mutex);
    DEBUGLOG("packDispatch Add {}", txHash);
    _dependencies.emplace(txHash, dependentContracts);
    _transactions.emplace(txHash, tx);
}

void packDispatch::GetDependentData(std::map<uint32_t, std::map<std::string, CTransaction>>& groups,
                                    std::map<std::string, CTransaction>& independent)
{
    std::lock_guard<std::mutex> lock(_mutex);
    DEBUGLOG("DependencyGrouping");
    uint32_t number = 0;
    for (const auto& component : GroupByDependency(_dependencies))
    {
        // Counted before the size test: components {a,c}, {b}, {d,e} give groups 1 and 3, with b
        // in `independent`.
        ++number;
        if (component.size() == 1)
        {
            independent.emplace(component.front(), _transactions.at(component.front()));
            continue;
        }
        auto& group = groups[number];
        for (const auto& hash : component)
        {
            group.emplace(hash, _transactions.at(hash));
        }
    }
}
