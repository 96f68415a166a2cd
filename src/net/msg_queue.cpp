/*
 * Passes entries between threads through a bounded heap guarded by one mutex, with one condition
 * for free room and one for waiting entries.
 */
#include "net/msg_queue.h"

#include <utility>

#include "include/logging.h"

MsgQueue::MsgQueue(std::string name) : _name(std::move(name)) {}

bool MsgQueue::Push(MsgData& data)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The test is repeated after each wake-up, because another producer may have taken the free
    // place or the wake-up may be spurious.
    while (IsFull())
    {
        DEBUGLOG(" {} the blocking queue is full,waiting...", _name);
        _notFull.wait(lock);
    }
    _queue.push(std::move(data));
    _notEmpty.notify_one();
    return true;
}

bool MsgQueue::TryWaitTop(MsgData& out)
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (IsEmpty())
    {
        _notEmpty.wait(lock);
    }
    // The heap's top is const; moving it out is safe because it is popped at once.
    out = std::move(const_cast<MsgData&>(_queue.top()));
    _queue.pop();
    _notFull.notify_one();
    return true;
}

bool MsgQueue::IsFull() const
{
    return _queue.size() >= _capacity;
}

bool MsgQueue::IsEmpty() const
{
    return _queue.empty();
}

size_t MsgQueue::Size()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _queue.size();
}
