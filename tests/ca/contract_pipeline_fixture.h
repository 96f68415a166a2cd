// A fake node for the packager's bucket pipeline: verification, group runs, the chain
// top and block building, all recorded; the cache's own maps stay real.
#ifndef ZOR_TESTS_CA_CONTRACT_PIPELINE_FIXTURE_H
#define ZOR_TESTS_CA_CONTRACT_PIPELINE_FIXTURE_H

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/transaction_cache.h"

namespace pipetest
{
using Group = std::map<std::string, CTransaction>;

// A contract call declaring `contracts`, sent by a manager at `nodeHeight`.
inline TxMsgReq Req(const std::string& hash, const std::vector<std::string>& contracts, uint64_t nodeHeight = 9,
                    int64_t blockTimestamp = 1750000005)
{
    CTransaction tx;
    tx.set_hash(hash);
    tx.set_txtype(8);
    tx.set_type("Tx");
    tx.set_time(1750000005000000);
    tx.set_data(nlohmann::json{{"TxInfo", {{"blockTimestamp", blockTimestamp}}}}.dump());
    TxMsgReq req;
    req.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
    req.mutable_txmsginfo()->set_nodeheight(nodeHeight);
    for (const auto& c : contracts)
    {
        req.mutable_txmsginfo()->add_contractstoragelist(c);
    }
    return req;
}

struct FakeNode
{
    struct Built
    {
        std::vector<std::string> txs;  // block order
        uint64_t height = 0;
        std::map<std::string, nlohmann::json> records;  // as the build found them
        std::set<std::string> withoutRecord;
    };
    std::mutex mutex;
    std::map<std::string, int> verifyFails;
    std::vector<std::string> verified;  // hashes, in the order their checks began
    std::map<std::string, int> runFails;
    std::vector<std::pair<std::vector<std::string>, uint64_t>> runs;  // members, height
    // Called in a run before it writes its records, with the run's number (from 1).
    std::function<void(const Group&, int)> beforeWrite;
    // Called in a run once it has written, with the same number.
    std::function<void(const Group&, int)> afterRun;
    std::atomic<uint64_t> top{9};
    std::map<int, uint64_t> topAfterRun;  // run number -> the new top once it ended
    bool topReadable = true;
    std::vector<uint64_t> seeks;
    std::map<std::string, int> drops;  // hash -> code, as recorded
    std::vector<Built> blocks;
    int buildCode = 0;
    // Called first in the recording build.
    std::function<void()> beforeBuild;
    // Replaces the recording build when set.
    std::function<int(TransactionCache&, const std::list<CTransaction>&, uint64_t)> build;

    ContractPipelineServices Services()
    {
        ContractPipelineServices s;
        s.verify = [this](TransactionCache& cache, const TxMsgReq& req) {
            CTransaction tx;
            tx.ParseFromString(req.txmsginfo().tx());
            {
                std::lock_guard<std::mutex> lock(mutex);
                verified.push_back(tx.hash());
                const auto found = verifyFails.find(tx.hash());
                if (found != verifyFails.end()) return found->second;
            }
            return cache.AddCache(tx, std::make_shared<TxMsgReq>(req));
        };
        s.execute = [this](TransactionCache& cache, const Group& group, uint64_t height) {
            int number = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                std::vector<std::string> members;
                for (const auto& [hash, tx] : group) members.push_back(hash);
                runs.emplace_back(members, height);
                number = static_cast<int>(runs.size());
            }
            if (beforeWrite) beforeWrite(group, number);
            std::pair<int, std::string> result{0, ""};
            for (const auto& [hash, tx] : group)
            {
                std::lock_guard<std::mutex> lock(mutex);
                const auto found = runFails.find(hash);
                if (found != runFails.end())
                {
                    result = {found->second, hash};
                    break;
                }
                cache.AddContractInfoCache(hash, {{"run", number}, {"height", height}}, tx.time());
            }
            if (afterRun) afterRun(group, number);
            std::lock_guard<std::mutex> lock(mutex);
            const auto moved = topAfterRun.find(number);
            if (moved != topAfterRun.end()) top = moved->second;
            return result;
        };
        s.readTop = [this](uint64_t& out) {
            out = top;
            return topReadable ? 0 : -1;
        };
        s.commitSeek = [this](uint64_t height) {
            std::lock_guard<std::mutex> lock(mutex);
            seeks.push_back(height);
        };
        s.drop = [this](const CTransaction& tx, int code) {
            std::lock_guard<std::mutex> lock(mutex);
            drops[tx.hash()] = code;
        };
        s.buildBlock = [this](TransactionCache& cache, const std::list<CTransaction>& txs, uint64_t height) {
            if (build) return build(cache, txs, height);
            if (beforeBuild) beforeBuild();
            Built b;
            b.height = height;
            for (const auto& tx : txs)
            {
                b.txs.push_back(tx.hash());
                nlohmann::json record;
                if (cache.GetContractInfoCache(tx.hash(), record) == 0) b.records[tx.hash()] = record;
                else b.withoutRecord.insert(tx.hash());
            }
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back(b);
            return buildCode;
        };
        return s;
    }
    std::vector<std::vector<std::string>> RunMembers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<std::string>> out;
        for (const auto& r : runs) out.push_back(r.first);
        return out;
    }
};
}  // namespace pipetest

#endif
