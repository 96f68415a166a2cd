#ifndef ZOR_CA_BOUNDED_THREADS_H
#define ZOR_CA_BOUNDED_THREADS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// The detached worker threads of a load generator, at most a fixed number alive at
// once, so that a fast generator cannot exhaust the process's threads.
class BoundedThreads
{
public:
    explicit BoundedThreads(unsigned max) : _max(max) {}

    // Runs `body` on a new detached thread when fewer than the bound are alive; its
    // slot is given back when the thread ends. An exception from `body` is logged
    // with `what`. false, counted as skipped, when the bound is reached or the
    // thread cannot be started; the process goes on either way.
    bool Start(std::function<void()> body, const std::string& what);

    unsigned Alive() const { return _alive.load(); }
    uint64_t Skipped() const { return _skipped.load(); }

private:
    const unsigned _max;
    std::atomic<unsigned> _alive{0};
    std::atomic<uint64_t> _skipped{0};
};

#endif
