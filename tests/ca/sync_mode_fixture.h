/*
 * Fills a SyncServices with closures over one FakeSync, so that sync code runs against prepared
 * data and leaves a record to check. A test adds peers, own blocks and queued replies, passes
 * Services() to the call and then reads the recorded lists. An exchange is logged first, its
 * requests are sent if callSend is on, and then the next reply is taken, so exchanges and replies
 * pair up by order. The closures point back to the FakeSync, which must outlive them and stay in
 * place. The global sync variables lie outside it and are reset by SyncStateGuard.
 */
#ifndef ZOR_TESTS_CA_SYNC_MODE_FIXTURE_H
#define ZOR_TESTS_CA_SYNC_MODE_FIXTURE_H

// A node without network or store for the sync modes: peers, an own chain of blocks,
// canned answers per exchange and the hand-overs to block acceptance, recorded.

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ca/algorithm_block.h"
#include "ca/sync_block.h"
#include "db/db_api.h"

namespace synctest
{
// Two digits keep text order equal to number order up to 99 (peer09 before peer10), which matters
// where ids come back from a sorted set; peer100 would sort before peer11.
inline std::string PeerId(size_t i) { return fmt::format("peer{:02}", i); }
// PeerId(0) .. PeerId(n - 1).
inline std::vector<std::string> Ids(size_t n)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
    {
        out.push_back(PeerId(i));
    }
    return out;
}

// A block whose hash matches its content; `salt` makes blocks of one height differ.
inline CBlock MakeBlock(uint64_t height, uint64_t time, const std::string& salt = "")
{
    CBlock block;
    block.set_height(height);
    block.set_time(time);
    block.set_prevhash("prev" + std::to_string(height) + salt);
    // Set last, over the finished fields. A field changed afterwards leaves the hash stale, which
    // is how a test makes an altered block.
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    return block;
}

struct Exchange
{
    uint32_t timeout = 0;
    uint32_t expected = 0;
    std::vector<std::string> ids;
};

struct Reply
{
    int ret = 0;
    std::vector<std::string> answers;
};

struct FakeSync
{
    std::vector<Node> peers;
    // Addresses listed here get -1 from qualify; while it is empty, all peers qualify.
    std::set<std::string> unqualified;
    uint64_t top = 0;
    int topStatus = 0;
    std::map<std::string, CBlock> blocks;  // own store by hash
    int hashesStatus = 0;
    // Counts microseconds and stands still unless a test moves it: now - 10000000 is 10 s ago.
    uint64_t now = 1000000000000ULL;
    // Running out is allowed: an exchange without a reply returns 1 and no answers.
    std::deque<Reply> replies;  // one per exchange, in order
    std::vector<Exchange> exchanges;
    // By exchange index: the answers made once its requests went out (from what was
    // asked), in place of the reply's.
    std::map<size_t, std::function<std::vector<std::string>()>> makeAnswers;
    std::vector<std::pair<SyncBlockMap, global::ca::SaveType>> synced;
    std::vector<std::pair<SyncBlockMap, global::ca::SaveType>> fastSynced;
    std::vector<SyncBlockMap> rollbacks;
    int feeders = 0;
    // Passes every exchange's requests to its sender (with a send hook installed).
    bool callSend = false;

    void AddPeers(size_t count, uint32_t height)
    {
        // end is fixed before the loop because push_back makes peers.size() grow. Ids go on from
        // those present: adding 5 and then 3 gives peer05 .. peer07 the second time.
        for (size_t i = peers.size(), end = peers.size() + count; i < end; ++i)
        {
            Node node(PeerId(i));
            node.height = height;
            peers.push_back(node);
        }
    }
    void Store(const CBlock& block)
    {
        blocks[block.hash()] = block;
        top = std::max<uint64_t>(top, block.height());
    }
    std::vector<std::string> Addrs() const
    {
        std::vector<std::string> out;
        for (const auto& p : peers)
        {
            out.push_back(p.address);
        }
        return out;
    }

    SyncServices Services()
    {
        SyncServices s;
        s.nodes.peers = [this] { return peers; };
        s.nodes.qualify = [this](const std::string& addr) { return unqualified.count(addr) ? -1 : 0; };
        s.nodes.top = [this](uint64_t& out) {
            out = top;
            return topStatus;
        };
        s.ask = [this](uint32_t timeout, uint32_t expected, const std::vector<std::string>& ids,
                       const SyncServices::Send& send, std::vector<std::string>& answers) {
            // Logged before the answers are made, so exchanges.size() - 1 below is the index of
            // this exchange.
            exchanges.push_back({timeout, expected, ids});
            for (const auto& id : ids)
            {
                if (callSend)
                {
                    send(id, "wait");
                }
            }
            if (replies.empty())
            {
                answers.clear();
                return 1;
            }
            Reply reply = replies.front();
            replies.pop_front();
            const auto made = makeAnswers.find(exchanges.size() - 1);
            // A reply must be queued even where makeAnswers has an entry: its code is still
            // returned, and with an empty queue this line is not reached.
            answers = made != makeAnswers.end() ? made->second() : reply.answers;
            return reply.ret;
        };
        s.hashesAt = [this](uint64_t height, std::vector<std::string>& out) {
            // A set status ends the call before out is touched, as a failing store would.
            if (hashesStatus != 0)
            {
                return hashesStatus;
            }
            out.clear();
            for (const auto& [hash, block] : blocks)
            {
                if (static_cast<uint64_t>(block.height()) == height)
                {
                    out.push_back(hash);
                }
            }
            // The casts give the returns one type, int, which the lambda's deduced return type
            // requires.
            return out.empty() ? static_cast<int>(DB_NOT_FOUND) : static_cast<int>(DB_SUCCESS);
        };
        s.blockByHash = [this](const std::string& hash, std::string& raw) {
            const auto it = blocks.find(hash);
            if (it == blocks.end())
            {
                return static_cast<int>(DB_NOT_FOUND);
            }
            raw = it->second.SerializeAsString();
            return static_cast<int>(DB_SUCCESS);
        };
        s.now = [this] { return now; };
        s.addSyncBlock = [this](const SyncBlockMap& m, global::ca::SaveType t) { synced.emplace_back(m, t); };
        s.addFastSyncBlock = [this](const SyncBlockMap& m, global::ca::SaveType t) { fastSynced.emplace_back(m, t); };
        s.addRollbackBlock = [this](const SyncBlockMap& m) { rollbacks.push_back(m); };
        s.startFeeder = [this](std::function<void()> feed) {
            ++feeders;
            // Runs in the calling thread, so the hand-overs are recorded before the tested call
            // returns.
            feed();
        };
        return s;
    }
};

// Heights of a block map, ascending, with each block's hash.
inline std::vector<std::pair<uint64_t, std::string>> Listed(const SyncBlockMap& m)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& [height, set] : m)
    {
        for (const auto& b : set)
        {
            out.emplace_back(height, b.hash());
        }
    }
    return out;
}

// Puts the sync variables back for every test.
struct SyncStateGuard
{
    SyncStateGuard() { sync_state::Reset(); }
    // Also runs when a failed ASSERT leaves the test early, so changed variables do not reach the
    // next test.
    ~SyncStateGuard() { sync_state::Reset(); }
};
}  // namespace synctest

#endif
