#ifndef ZOR_NET_MSG_QUEUE_H
#define ZOR_NET_MSG_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "net/msg_data.h"

// Entries per queue; producers wait when it is reached.
inline constexpr size_t kMsgQueueCapacity = 50000;

// Orders entries by the priority nibble of their frame's flag, highest first.
// Entries of equal priority leave in heap order, not in arrival order.
struct MsgDataCompare
{
    bool operator()(const MsgData& a, const MsgData& b) const
    {
        return (a.pack.flag & kFramePriorityMask) < (b.pack.flag & kFramePriorityMask);
    }
};

// A named, bounded, blocking priority queue of MsgData. Every operation may be
// called from any thread at once.
class MsgQueue
{
public:
    explicit MsgQueue(std::string name);

    // Moves the entry in; waits without limit while the queue holds
    // kMsgQueueCapacity entries, logging each time it is woken still full.
    // Always true.
    bool Push(MsgData& data);
    bool Push(MsgData&& data) { return Push(data); }

    // Waits without limit for an entry, then moves the highest-priority one
    // into out. Always true.
    bool TryWaitTop(MsgData& out);

    const std::string& Name() const { return _name; }
    // The entries waiting now, under the queue's lock.
    size_t Size();

private:
    // Both called with _mutex held.
    bool IsFull() const;
    bool IsEmpty() const;

    const std::string _name;
    std::priority_queue<MsgData, std::vector<MsgData>, MsgDataCompare> _queue;
    std::mutex _mutex;
    std::condition_variable _notEmpty;
    std::condition_variable _notFull;
    const size_t _capacity = kMsgQueueCapacity;
};

// The three process-wide queues. Built at program load and never destroyed, so
// that the detached network threads may still wait on them while the process ends.
namespace global
{
inline MsgQueue& g_queueRead = *new MsgQueue("ReadQueue");
inline MsgQueue& g_queueWork = *new MsgQueue("WorkQueue");
inline MsgQueue& g_queueWrite = *new MsgQueue("WriteQueue");
}  // namespace global

#endif
