#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/reference_wait.h"

namespace
{
constexpr uint64_t kT0 = 1'800'000'000'000'000;

// A wait on a clock and a store the test sets, counting what each entry ran.
struct WaitRig
{
    uint64_t now = kT0;
    std::set<std::string> stored;
    std::vector<std::string> retried;
    std::vector<std::string> expired;
    ReferenceWait wait{[this] { return now; }, [this](const std::string& hash) { return stored.count(hash) != 0; }};

    int Add(const std::string& name, std::set<std::string> awaited, size_t bytes = 100,
            const std::string& sender = "")
    {
        return wait.Add(
            sender.empty() ? name : sender, std::move(awaited), bytes, [this, name] { retried.push_back(name); },
            [this, name] { expired.push_back(name); });
    }
};
}  // namespace

// An entry is retried once, when the last block it named is stored, and never expires
// after; one that outlives the wait expires once, at the first event from then on, and
// is never retried.
TEST(ReferenceWait, RetriedWhenEveryNamedBlockIsStoredOrExpiredOnce)
{
    WaitRig rig;
    ASSERT_EQ(rig.Add("two", {"a", "b"}), 0);
    ASSERT_EQ(rig.Add("one", {"b"}), 0);
    EXPECT_EQ(rig.wait.Size(), 2u);
    EXPECT_EQ(rig.wait.Bytes(), 200u);

    rig.wait.BlockStored("a");
    EXPECT_TRUE(rig.retried.empty());
    rig.wait.BlockStored("unrelated");
    EXPECT_TRUE(rig.retried.empty());
    rig.wait.BlockStored("b");
    EXPECT_EQ(rig.retried, (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(rig.wait.Size(), 0u);
    EXPECT_EQ(rig.wait.Bytes(), 0u);
    rig.wait.BlockStored("b");
    rig.now += ReferenceWait::kWaitUs;
    rig.wait.Sweep();
    EXPECT_EQ(rig.retried.size(), 2u);
    EXPECT_TRUE(rig.expired.empty());

    // The end of the wait: still waiting 1 us before it, expired at it.
    ASSERT_EQ(rig.Add("late", {"c"}), 0);
    rig.now += ReferenceWait::kWaitUs - 1;
    rig.wait.Sweep();
    EXPECT_TRUE(rig.expired.empty());
    rig.now += 1;
    rig.wait.BlockStored("c");  // ends the wait before it looks for the entry
    EXPECT_EQ(rig.expired, (std::vector<std::string>{"late"}));
    EXPECT_EQ(rig.retried.size(), 2u);
    rig.wait.Sweep();
    EXPECT_EQ(rig.expired.size(), 1u);
    EXPECT_EQ(rig.wait.Bytes(), 0u);
}

// A block stored between the caller's look at the store and the entry does not leave
// the entry waiting for a save that has passed.
TEST(ReferenceWait, ABlockStoredBeforeTheEntryRetriesItAtOnce)
{
    WaitRig rig;
    rig.stored = {"a"};
    ASSERT_EQ(rig.Add("partly", {"a", "b"}), 0);
    EXPECT_TRUE(rig.retried.empty());
    rig.stored.insert("b");
    ASSERT_EQ(rig.Add("all", {"b"}), 0);
    EXPECT_EQ(rig.retried, (std::vector<std::string>{"partly", "all"}));
    EXPECT_EQ(rig.wait.Size(), 0u);
}

// The wait is bounded in entries and in bytes; a message it cannot take runs nothing,
// and an entry that leaves frees its room.
TEST(ReferenceWait, BoundedInEntriesAndBytes)
{
    struct Case
    {
        const char* name;
        size_t entries;      // entries taken first, each of `bytes`
        size_t bytes;
        size_t nextBytes;    // the message offered then
        int answer;
        int afterOneLeft;    // the same offer once the first entry has left
    };
    const size_t half = ReferenceWait::kMaxWaitingBytes / 2;
    const Case cases[] = {
        {"room left", ReferenceWait::kMaxWaiting - 1, 10, 10, 0, 0},
        {"every entry taken", ReferenceWait::kMaxWaiting, 10, 10, ReferenceWait::kWaitFull, 0},
        {"exactly the bytes left", 1, half, ReferenceWait::kMaxWaitingBytes - half, 0, 0},
        {"one byte more than left", 1, half, ReferenceWait::kMaxWaitingBytes - half + 1, ReferenceWait::kWaitFull, 0},
        {"larger than the whole wait", 1, 10, ReferenceWait::kMaxWaitingBytes + 1, ReferenceWait::kWaitFull,
         ReferenceWait::kWaitFull},
    };
    for (const Case& c : cases)
    {
        WaitRig rig;
        for (size_t i = 0; i < c.entries; ++i)
        {
            ASSERT_EQ(rig.Add("e" + std::to_string(i), {"block" + std::to_string(i)}, c.bytes), 0) << c.name;
        }
        EXPECT_EQ(rig.Add("next", {"next"}, c.nextBytes), c.answer) << c.name;
        if (c.answer != 0)
        {
            EXPECT_EQ(rig.wait.Size(), c.entries) << c.name;
            rig.wait.BlockStored("block0");
            EXPECT_EQ(rig.Add("next", {"next"}, c.nextBytes), c.afterOneLeft) << c.name;
        }
        rig.wait.BlockStored("next");
        EXPECT_TRUE(rig.expired.empty()) << c.name;
    }

    WaitRig rig;
    EXPECT_EQ(rig.Add("nothing named", {}), ReferenceWait::kNothingAwaited);
    EXPECT_EQ(rig.wait.Size(), 0u);

    // One sender takes no more than its share; the others still find room, and an
    // entry of the sender that leaves gives it room again.
    for (size_t i = 0; i < ReferenceWait::kMaxWaitingPerSender; ++i)
    {
        ASSERT_EQ(rig.Add("own " + std::to_string(i), {"own" + std::to_string(i)}, 10, "one peer"), 0);
    }
    EXPECT_EQ(rig.Add("one more", {"more"}, 10, "one peer"), ReferenceWait::kWaitFull);
    EXPECT_EQ(rig.Add("another's", {"more"}, 10, "another peer"), 0);
    rig.wait.BlockStored("own0");
    EXPECT_EQ(rig.Add("one more", {"more"}, 10, "one peer"), 0);
}
