#ifndef ZOR_MPT_CONTRACT_DATA_CACHE_H
#define ZOR_MPT_CONTRACT_DATA_CACHE_H

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

// The state-trie records and root hashes that the transactions of one batch (or one
// block check) have produced before any of them is in the database, keyed
// contract address + "_" + node hash (and + "_rootHash" for a root). Entries are only
// added or overwritten. Safe for any number of threads at once: lookups share the
// lock, additions take it alone.
class ContractDataCache
{
public:
    // Copies every member of the JSON object into the map (replacing existing values),
    // all under one exclusive lock. A member whose value is not text raises the JSON
    // library's type error; the members before it stay copied.
    void set(const nlohmann::json& storage);

    // true with the value in `out` when the key is present; false with `out`
    // unchanged otherwise.
    bool get(const std::string& key, std::string& out);

private:
    std::unordered_map<std::string, std::string> _data;
    std::shared_mutex _mutex;
};

#endif
