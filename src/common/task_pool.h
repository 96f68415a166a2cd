#ifndef ZOR_COMMON_TASK_POOL_H
#define ZOR_COMMON_TASK_POOL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "common/thread_pool.h"

namespace google::protobuf
{
class Message;
}

// The eight named worker pools on which the node runs message handlers and
// follow-up jobs. Reached as MagicSingleton<TaskPool>; every commit and count may
// be called from any thread. Commits never block and never fail; a job that
// throws is logged and dropped. Destruction waits for every queued and running
// job, the pools in reverse order.
class TaskPool
{
public:
    static constexpr size_t kCaThreads = 15;
    static constexpr size_t kNetThreads = 15;
    static constexpr size_t kBroadcastThreads = 10;
    static constexpr size_t kTxThreads = 50;
    static constexpr size_t kSyncBlockThreads = 25;
    static constexpr size_t kSaveBlockThreads = 50;
    static constexpr size_t kBlockThreads = 50;
    static constexpr size_t kWorkThreads = 50;
    // Warm-up probes per pool thread.
    static constexpr size_t kProbesPerThread = 100;

    using Msg = std::shared_ptr<google::protobuf::Message>;
    // A handler as the dispatcher registers it; Data is the connection record
    // (MsgData) handed with every received message.
    template <typename Data>
    using Handler = std::function<int(const Msg&, const std::type_identity_t<Data>&)>;

    TaskPool();
    ~TaskPool();

    // Handler commits: the job owns a copy of the handler, a second owner of the
    // message and a copy of the connection record taken now; the handler's answer
    // is dropped.
    template <typename Data>
    void CommitCaTask(Handler<Data> func, Msg msg, const Data& data) { _CommitHandler(_ca, std::move(func), std::move(msg), data); }
    template <typename Data>
    void CommitNetTask(Handler<Data> func, Msg msg, const Data& data) { _CommitHandler(_net, std::move(func), std::move(msg), data); }
    template <typename Data>
    void CommitBroadcastTask(Handler<Data> func, Msg msg, const Data& data) { _CommitHandler(_broadcast, std::move(func), std::move(msg), data); }
    template <typename Data>
    void CommitTxTask(Handler<Data> func, Msg msg, const Data& data) { _CommitHandler(_tx, std::move(func), std::move(msg), data); }
    template <typename Data>
    void CommitSyncBlockTask(Handler<Data> func, Msg msg, const Data& data) { _CommitHandler(_syncBlock, std::move(func), std::move(msg), data); }
    template <typename Data>
    void CommitSaveBlockTask(Handler<Data> func, Msg msg, const Data& data) { _CommitHandler(_saveBlock, std::move(func), std::move(msg), data); }
    template <typename Data>
    void CommitBlockTask(Handler<Data> func, Msg msg, const Data& data) { _CommitHandler(_block, std::move(func), std::move(msg), data); }

    // Plain job on the broadcast pool.
    void CommitBroadcastTask(std::function<void()> job) { _broadcast.Schedule(std::move(job)); }

    // Any callable without arguments, copied into a job on the ca, syncBlock, saveBlock or
    // block pool
    template <typename F>
    void CommitCaTask(F&& f) { _ca.Schedule(std::function<void()>(std::forward<F>(f))); }
    template <typename F>
    void CommitSyncBlockTask(F&& f) { _syncBlock.Schedule(std::function<void()>(std::forward<F>(f))); }
    template <typename F>
    void CommitSaveBlockTask(F&& f) { _saveBlock.Schedule(std::function<void()>(std::forward<F>(f))); }
    template <typename F>
    void CommitBlockTask(F&& f) { _block.Schedule(std::function<void()>(std::forward<F>(f))); }
    // ... and on the tx pool (retries of parked transactions).
    template <typename F>
    void CommitTxTask(F&& f) { _tx.Schedule(std::function<void()>(std::forward<F>(f))); }

    // Plain job on the work pool (per-transaction verification of a block).
    template <typename F>
    void CommitWorkTask(F&& f) { _work.Schedule(std::function<void()>(std::forward<F>(f))); }
    // true when the calling thread is a worker of the work or the block pool: such a
    // caller runs the work it would wait for inline.
    bool OnWorkPool() const { return _work.IsWorkerThread(); }
    bool OnBlockPool() const { return _block.IsWorkerThread(); }

    // Load counts: jobs running now and jobs queued.
    uint64_t CaActive() const { return _ca.Active(); }
    uint64_t CaPending() const { return _ca.Pending(); }
    uint64_t NetActive() const { return _net.Active(); }
    uint64_t NetPending() const { return _net.Pending(); }
    uint64_t BroadcastActive() const { return _broadcast.Active(); }
    uint64_t BroadcastPending() const { return _broadcast.Pending(); }
    uint64_t TxActive() const { return _tx.Active(); }
    uint64_t TxPending() const { return _tx.Pending(); }
    uint64_t SyncBlockActive() const { return _syncBlock.Active(); }
    uint64_t SyncBlockPending() const { return _syncBlock.Pending(); }
    uint64_t SaveBlockActive() const { return _saveBlock.Active(); }
    uint64_t SaveBlockPending() const { return _saveBlock.Pending(); }
    uint64_t BlockActive() const { return _block.Active(); }
    uint64_t BlockPending() const { return _block.Pending(); }
    uint64_t WorkActive() const { return _work.Active(); }
    uint64_t WorkPending() const { return _work.Pending(); }

    // Start-up warm-up: 100 probes per thread on every pool, waits for them,
    // prints "ThreadNumber:<threads that ran a probe>" and pins each of those
    // threads to one processor, round robin (GetCpuIndex). Call once.
    void TaskPoolInit();

private:
    template <typename Data>
    static void _CommitHandler(ThreadPool& pool, Handler<Data> func, Msg msg, const Data& data)
    {
        pool.Schedule([func = std::move(func), msg = std::move(msg), data]() { func(msg, data); });
    }

    // Member order is the warm-up, report and pinning order; destruction runs in reverse.
    ThreadPool _ca{"ca", kCaThreads};
    ThreadPool _net{"net", kNetThreads};
    ThreadPool _broadcast{"broadcast", kBroadcastThreads};
    ThreadPool _tx{"tx", kTxThreads};
    ThreadPool _syncBlock{"syncBlock", kSyncBlockThreads};
    ThreadPool _saveBlock{"saveBlock", kSaveBlockThreads};
    ThreadPool _block{"block", kBlockThreads};
    ThreadPool _work{"work", kWorkThreads};
};

// Warm-up bookkeeping: the POSIX handles of the pool threads that ran a probe.
extern std::set<unsigned long> threadIds;
extern std::mutex getTidMutex;

// The warm-up probe: under getTidMutex, a short busy wait, then records the
// calling thread's handle in threadIds.
void Gettid();

#endif
