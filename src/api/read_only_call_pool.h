#ifndef ZOR_API_READ_ONLY_CALL_POOL_H
#define ZOR_API_READ_ONLY_CALL_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/connection_gate.h"

// The workers of the HTTP API's read-only contract calls: a fixed set of threads, a
// bounded queue in front of them and a share per client address. A call beyond the
// client's share or beyond workers + queue is refused at once, never queued. Any
// thread may call Run; the workers start with the pool and are joined when it is
// destroyed (after the calls already admitted have run).
class ReadOnlyCallPool
{
public:
    // What Run answered.
    enum class Verdict
    {
        kDone,
        kClientFull,
        kPoolFull,
    };

    ReadOnlyCallPool(size_t workers, size_t queue, size_t perClient);
    ~ReadOnlyCallPool();
    ReadOnlyCallPool(const ReadOnlyCallPool&) = delete;
    ReadOnlyCallPool& operator=(const ReadOnlyCallPool&) = delete;

    // The node's pool, sized by api/http_limits.h for this machine's processors; never
    // destroyed (HTTP workers may still wait on it at exit).
    static ReadOnlyCallPool& Node();

    // Runs `task` on a worker for `client` and waits until it has run (kDone), or
    // refuses it at once. An exception out of the task is thrown here, on the caller.
    Verdict Run(const std::string& client, std::function<void()> task);

    size_t Workers() const { return _threads.size(); }
    // Calls admitted now (running or waiting), in all and from `client`.
    size_t Admitted() const { return _admission.Open(); }
    size_t AdmittedFrom(const std::string& client) const { return _admission.OpenFrom(client); }

private:
    struct Job;

    void _Work();

    ConnectionGate _admission;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job*> _queue;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

#endif
