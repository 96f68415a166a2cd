/*
 * Exercises MsgQueue from outside: Entry builds items that differ in flag and fd, Push stores
 * them, TryWaitTop hands them back, and the fd shows which item came out. Two tests add a second
 * thread, one with a producer held back by a full queue and one with a taker that may arrive
 * before its item. The last test reads the names of the process-wide queues.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/msg_queue.h"

namespace
{
MsgData Entry(uint32_t flag, int fd)
{
    MsgData data;
    data.type = E_WORK;
    data.fd = fd;
    data.pack.flag = flag;
    return data;
}
}  // namespace

TEST(MsgQueue, PopsByPriorityNibble)
{
    MsgQueue queue("TestQueue");
    queue.Push(Entry(0, 1));
    queue.Push(Entry(15, 2));
    queue.Push(Entry(7, 3));
    queue.Push(Entry(15, 4));
    // High bits of the flag word are ignored: this one counts as priority 3.
    queue.Push(Entry(0xFFFFFFF3u, 5));

    MsgData out;
    queue.TryWaitTop(out);
    int first = out.fd;
    queue.TryWaitTop(out);
    int second = out.fd;
    // Both entries have priority 15, and either order between equals is accepted.
    EXPECT_TRUE((first == 2 && second == 4) || (first == 4 && second == 2));
    queue.TryWaitTop(out);
    EXPECT_EQ(out.fd, 3);
    queue.TryWaitTop(out);
    EXPECT_EQ(out.fd, 5);
    queue.TryWaitTop(out);
    EXPECT_EQ(out.fd, 1);
}

TEST(MsgQueue, FullQueueBlocksProducerUntilOneTake)
{
    MsgQueue queue("FullQueue");
    for (size_t i = 0; i < kMsgQueueCapacity; ++i)
    {
        queue.Push(Entry(0, static_cast<int>(i)));
    }

    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        queue.Push(Entry(1, -7));
        pushed = true;
    });
    // The producer must still be waiting after a generous pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(pushed.load());

    MsgData out;
    // This take has to come before the join: it frees the slot the producer waits for, and joining
    // first would hang.
    queue.TryWaitTop(out);
    producer.join();
    EXPECT_TRUE(pushed.load());

    // The late entry has the highest priority and comes out next.
    queue.TryWaitTop(out);
    EXPECT_EQ(out.fd, -7);
}

TEST(MsgQueue, TakerWaitsForAnEntry)
{
    MsgQueue queue("EmptyQueue");
    MsgData out;
    std::thread taker([&] { queue.TryWaitTop(out); });
    // Either thread may run first, and the result must be the same. Joining before reading `out`
    // keeps the two threads from touching it at once.
    queue.Push(Entry(4, 42));
    taker.join();
    EXPECT_EQ(out.fd, 42);
    EXPECT_EQ(out.type, E_WORK);
}

TEST(MsgQueue, ProcessQueuesAreNamed)
{
    EXPECT_EQ(global::g_queueRead.Name(), "ReadQueue");
    EXPECT_EQ(global::g_queueWork.Name(), "WorkQueue");
    EXPECT_EQ(global::g_queueWrite.Name(), "WriteQueue");
}
