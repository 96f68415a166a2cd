#ifndef ZOR_CA_SYNC_VOTE_TALLY_H
#define ZOR_CA_SYNC_VOTE_TALLY_H

// The one tally of every vote among peers (sync from zero, fast sync, the fetch by
// hash): values voted for under a key (a height, a sought hash), each with the set
// of peers that named it. A peer counts at most once per key and exact value, so an
// answer that repeats an entry, or a peer that answers twice, gains nothing. What a
// key agrees on comes from here alone, never from the first answer naming it.
// Not thread-safe: one tally belongs to one run.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

template <typename Key>
class SyncVoteTally
{
public:
    using Voters = std::set<std::string>;
    using Values = std::map<std::string, Voters>;

    // Records `voter` for `value` under `key`; false when it was counted there already.
    bool Add(const Key& key, const std::string& value, const std::string& voter)
    {
        return _votes[key][value].insert(voter).second;
    }

    // The votes of one value (0 when nobody named it).
    size_t Votes(const Key& key, const std::string& value) const
    {
        const auto k = _votes.find(key);
        if (k == _votes.end())
        {
            return 0;
        }
        const auto v = k->second.find(value);
        return v == k->second.end() ? 0 : v->second.size();
    }

    // The values of `key` named by at least `share` × `total` peers (compared as
    // floating-point numbers), in value order.
    std::vector<std::string> Agreed(const Key& key, double share, size_t total) const
    {
        std::vector<std::string> out;
        const auto k = _votes.find(key);
        if (k == _votes.end())
        {
            return out;
        }
        for (const auto& [value, voters] : k->second)
        {
            if (Reaches(voters.size(), share, total))
            {
                out.push_back(value);
            }
        }
        return out;
    }

    // Every key with its values, in key order.
    const std::map<Key, Values>& All() const { return _votes; }
    bool Empty() const { return _votes.empty(); }

    static bool Reaches(size_t votes, double share, size_t total)
    {
        return static_cast<double>(votes) >= share * static_cast<double>(total);
    }

private:
    std::map<Key, Values> _votes;
};

#endif
