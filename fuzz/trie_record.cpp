// A contract trie loading records of arbitrary text: the input is lines of
// "<name> <record text>"; every record goes into the batch cache under its name, the
// first names the root, and a few keys are read and written through it. Records that
// cannot be read must end in one of the trie's or RLP's errors, never in a crash, a
// hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_env.h"
#include "mpt/contract_data_cache.h"
#include "mpt/trie.h"

namespace
{
const std::string kAddr = "00000000000000000000000000000000000000f2";
// Lines beyond this are ignored: a block's storage object is bounded the same way.
constexpr size_t kMaxRecords = 256;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty store: a reference to a name not in the input reads the database.
    fuzz_env::OpenStore();
    const std::string input(reinterpret_cast<const char*>(data), size);
    nlohmann::json storage = nlohmann::json::object();
    std::string rootHash;
    size_t start = 0;
    for (size_t records = 0; start < input.size() && records < kMaxRecords; ++records)
    {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
        {
            end = input.size();
        }
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos || space == 0)
        {
            continue;
        }
        const std::string name = line.substr(0, space);
        if (rootHash.empty())
        {
            rootHash = name;
        }
        storage[kAddr + "_" + name] = line.substr(space + 1);
    }
    if (rootHash.empty())
    {
        return 0;
    }
    ContractDataCache cache;
    try
    {
        cache.set(storage);
    }
    catch (const nlohmann::json::exception&)
    {
        return 0;  // text that is not UTF-8 cannot be a JSON member
    }

    const std::string keys[] = {std::string(64, '0'), std::string(64, 'f'), "0123456789abcdef" + std::string(48, '7')};
    try
    {
        Trie trie(rootHash, kAddr, &cache);
        for (const auto& key : keys)
        {
            trie.Get(key);
        }
        for (const auto& key : keys)
        {
            trie.Update(key, std::string(64, '1'));
        }
        trie.Save();
        std::pair<std::string, std::string> root;
        std::map<std::string, std::string> nodes;
        trie.GetBlockStorage(root, nodes);
    }
    catch (const dev::Exception&)
    {
    }
    return 0;
}
