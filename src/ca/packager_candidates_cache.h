#ifndef ZOR_CA_PACKAGER_CANDIDATES_CACHE_H
#define ZOR_CA_PACKAGER_CANDIDATES_CACHE_H

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class DBReader;

// The packager candidates (PackagerCandidates) of stored blocks by block hash. Every
// agent-issued transaction names the reference block its issuer was drawn from, and
// every node checks every such transaction of a block: without this each check read
// and parsed the whole reference block again. A stored block's content is fixed by
// its hash, so its candidates are too; whether it is stored is asked of the store on
// every call (its hash-to-height record, which a rollback deletes with the block), so
// the answer is the uncached one after any save, rollback or restart.
// At most kPackagerCandidatesCacheEntries blocks are held; a full cache is emptied
// before it takes the next. Any thread.
class PackagerCandidatesCache
{
public:
    static constexpr size_t kPackagerCandidatesCacheEntries = 1024;

    // 0 with the candidates in `out`; -1 the block is not stored; -2 its stored bytes
    // do not parse.
    // Each failure is logged here.
    int CandidatesOf(DBReader& reader, const std::string& blockHash, std::vector<std::string>& out);

private:
    std::mutex _mutex;
    std::unordered_map<std::string, std::vector<std::string>> _candidates;
};

#endif
