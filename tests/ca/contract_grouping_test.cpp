// Splitting contract transactions by the contracts they touch, and packing the
// groups into batches: connected components whatever the order they are met in.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/contract_grouping.h"

namespace
{
using Deps = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Groups = std::vector<std::vector<std::string>>;

// The split of `deps` added in the given order through packDispatch, as sets of
// hashes: groups by number, then each independent transaction alone.
Groups Split(const Deps& deps)
{
    // A fresh dispatcher for each call, so that the orders tried by the callers share no state.
    packDispatch dispatch;
    for (const auto& [hash, contracts] : deps)
    {
        CTransaction tx;
        tx.set_hash(hash);
        dispatch.Add(hash, contracts, tx);
    }
    // Both results come from one call. The inner maps iterate by hash, so each group's hashes are
    // collected already sorted.
    std::map<uint32_t, std::map<std::string, CTransaction>> groups;
    std::map<std::string, CTransaction> independent;
    dispatch.GetDependentData(groups, independent);
    Groups out;
    for (const auto& [number, members] : groups)
    {
        // A group must have at least two members, because a transaction linked to no other belongs
        // in `independent`. A component reported as a group of one fails here even if the final
        // split would look right.
        EXPECT_GE(members.size(), 2u) << "group " << number;
        std::vector<std::string> hashes;
        for (const auto& [hash, tx] : members)
        {
            EXPECT_EQ(tx.hash(), hash);
            hashes.push_back(hash);
        }
        out.push_back(hashes);
    }
    for (const auto& [hash, tx] : independent)
    {
        out.push_back({hash});
    }
    // Group numbers can depend on the order of adding, and the independent ones are appended last.
    // Sorting removes both effects: {"B"} and {"A", "C"} come out as {"A", "C"}, {"B"} either way.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ContractGrouping, LinkedTransactionsShareOneGroupInEveryOrder)
{
    struct Case
    {
        const char* name;
        Deps deps;
        // Must be sorted inside each group and between groups, since it is compared directly with
        // the sorted result of `Split`.
        Groups expected;  // sorted
    };
    const std::vector<Case> cases = {
        {"nothing added", {}, {}},
        {"one transaction is independent", {{"A", {"x"}}}, {{"A"}}},
        {"two sharing a contract", {{"A", {"x"}}, {"B", {"x"}}}, {{"A", "B"}}},
        {"A(x) B(y) C(x)", {{"A", {"x"}}, {"B", {"y"}}, {"C", {"x"}}}, {{"A", "C"}, {"B"}}},
        {"an empty list links to nothing", {{"A", {"x"}}, {"B", {}}, {"C", {"x"}}}, {{"A", "C"}, {"B"}}},
        // The middle transaction links the two ends: one group, never two.
        {"chain A(x) B(x,y) C(y)", {{"A", {"x"}}, {"B", {"x", "y"}}, {"C", {"y"}}}, {{"A", "B", "C"}}},
        {"chain through four", {{"A", {"w"}}, {"B", {"w", "x"}}, {"C", {"x", "y"}}, {"D", {"y"}}, {"E", {"z"}}},
         {{"A", "B", "C", "D"}, {"E"}}},
        // Z links the sets {A, C} and {B, D}, which sort before it.
        {"late link of two sets", {{"A", {"p"}}, {"B", {"q"}}, {"C", {"p"}}, {"D", {"q"}}, {"Z", {"p", "q"}}},
         {{"A", "B", "C", "D", "Z"}}},
    };
    for (const auto& c : cases)
    {
        Deps order = c.deps;
        // `next_permutation` visits every order only when it starts from the smallest one. It
        // returns false on wrapping round, so five transactions give 120 splits. The body runs
        // before the test, so the empty case is still checked once.
        std::sort(order.begin(), order.end());
        // Every order in which the transactions can be met gives the same split.
        do
        {
            EXPECT_EQ(Split(order), c.expected) << c.name;
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(ContractGrouping, EveryTransactionStandsInExactlyOneComponent)
{
    std::map<std::string, std::vector<std::string>> deps = {
        {"h1", {"c1"}}, {"h2", {"c2"}}, {"h3", {"c1", "c3"}}, {"h4", {"c3", "c2"}}, {"h5", {"c5"}}, {"h6", {}}};
    // h1 and h3 meet at c1, h3 and h4 at c3, h4 and h2 at c2, so four transactions are joined
    // although h1 and h2 share nothing directly. h5 has a contract of its own and h6 has none, and
    // each still appears as a component of one.
    const Groups components = GroupByDependency(deps);
    EXPECT_EQ(components, (Groups{{"h1", "h2", "h3", "h4"}, {"h5"}, {"h6"}}));
}

TEST(ContractGrouping, AddingAHashTwiceKeepsTheFirstEntries)
{
    packDispatch dispatch;
    CTransaction first;
    first.set_hash("A");
    first.set_identity("first");
    CTransaction second = first;
    // Same hash, different identity: this is how the test tells which of the two was kept.
    second.set_identity("second");
    CTransaction other;
    other.set_hash("B");
    dispatch.Add("A", {"x"}, first);
    // The repeated add brings contract y, which B also touches. Were its list merged or put in
    // place of the first, A and B would be linked and `groups` would not be empty.
    dispatch.Add("A", {"y"}, second);
    dispatch.Add("B", {"y"}, other);
    std::map<uint32_t, std::map<std::string, CTransaction>> groups;
    std::map<std::string, CTransaction> independent;
    dispatch.GetDependentData(groups, independent);
    EXPECT_TRUE(groups.empty());
    ASSERT_EQ(independent.size(), 2u);
    EXPECT_EQ(independent.at("A").identity(), "first");
}

TEST(ContractGrouping, HasDuplicateIsExactTextOverlap)
{
    // One shared entry is enough, wherever it stands in either list. Letters of another case do
    // not match, and an empty list on either side overlaps with nothing.
    EXPECT_TRUE(HasDuplicate({"a", "b"}, {"c", "b"}));
    EXPECT_FALSE(HasDuplicate({"a", "b"}, {"A", "B"}));
    EXPECT_FALSE(HasDuplicate({}, {"a"}));
    EXPECT_FALSE(HasDuplicate({"a"}, {}));
}

TEST(ContractBatching, AtMostEightBatchesOfWholeGroupsInOrder)
{
    struct Case
    {
        size_t groups;
        // How many consecutive groups each batch takes. Up to eight groups go one to a batch.
        // Beyond that each batch takes the whole quotient by eight and the first also takes the
        // remainder: 20 / 8 is 2 with 4 left, so 6 and then seven times 2.
        std::vector<size_t> groupsPerBatch;
    };
    const Case cases[] = {
        {3, {1, 1, 1}},
        {8, {1, 1, 1, 1, 1, 1, 1, 1}},
        {9, {2, 1, 1, 1, 1, 1, 1, 1}},
        {20, {6, 2, 2, 2, 2, 2, 2, 2}},
    };
    for (const auto& c : cases)
    {
        // Group g holds g + 1 members, so a batch shows which groups it took.
        std::vector<std::vector<std::string>> groups;
        std::vector<std::string> all;
        for (size_t g = 0; g < c.groups; ++g)
        {
            std::vector<std::string> group;
            for (size_t m = 0; m <= g; ++m)
            {
                group.push_back("g" + std::to_string(g + 1) + "m" + std::to_string(m));
            }
            all.insert(all.end(), group.begin(), group.end());
            groups.push_back(group);
        }
        const auto batches = BatchGroups(groups);
        // Fatal on a mismatch, because the loop below indexes `groupsPerBatch` by batch number.
        ASSERT_EQ(batches.size(), c.groupsPerBatch.size()) << c.groups << " groups";
        // Runs on across the batches and is not reset, so each batch must start at the group after
        // the last one taken.
        size_t next = 0;
        std::vector<std::string> joined;
        for (size_t b = 0; b < batches.size(); ++b)
        {
            std::vector<std::string> expected;
            for (size_t i = 0; i < c.groupsPerBatch[b]; ++i, ++next)
            {
                expected.insert(expected.end(), groups[next].begin(), groups[next].end());
            }
            EXPECT_EQ(batches[b], expected) << c.groups << " groups, batch " << b + 1;
            joined.insert(joined.end(), batches[b].begin(), batches[b].end());
        }
        EXPECT_EQ(joined, all) << "every group in exactly one batch, " << c.groups << " groups";
    }
}
}  // namespace
