/*
 * Checks a circular list whose indices and iterators wrap in both directions. The tests fill a
 * ring in order, then compare positions by node identity and contents by value. Since end() is the
 * last element and not a position past it, stepping once from end() leads to begin(), and a null
 * iterator appears only where there is no node.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/cycliclist.h"

namespace
{

void Fill(Cycliclist<std::string>& ring, const std::vector<std::string>& values)
{
    for (const auto& v : values) ring.push_back(v);
}

TEST(Cycliclist, IndexWrapsBothWays)
{
    Cycliclist<std::string> ring;
    Fill(ring, {"a", "b", "c", "d"});
    ASSERT_EQ(ring.size(), 4);
    struct Case
    {
        int index;
        const char* expected;
    };
    // With four elements the index counts modulo 4: 9 leaves 1, which is "b", while -5 and -9 both
    // leave -1, the last element "d".
    const Case cases[] = {
        {0, "a"}, {3, "d"}, {-1, "d"}, {-4, "a"}, {-5, "d"}, {4, "a"}, {9, "b"}, {-9, "d"},
    };
    for (const auto& c : cases) EXPECT_EQ(ring[c.index], c.expected) << "index " << c.index;
}

TEST(Cycliclist, IteratorStepsAndIdentity)
{
    Cycliclist<std::string> ring;
    Fill(ring, {"a", "b", "c"});
    auto b = ring.begin();
    auto e = ring.end();
    EXPECT_EQ(e->value, "c");  // end() is the last element itself
    // A loop that runs from begin() and stops on reaching end() would therefore miss the last
    // element.
    EXPECT_EQ((b - 1), e);
    EXPECT_EQ((e + 1), b);
    EXPECT_EQ((b + -3), (b - 3));
    EXPECT_EQ((b + 3), b);
    EXPECT_EQ((b + 0), b);
    // Subtracting a negative count moves forward: two steps from "a" reach "c".
    EXPECT_EQ((b - -2)->value, "c");
    auto it = ring.begin();
    // Unlike the usual postfix operators, these yield the iterator after its move, so the first
    // reads "b" and the second is back at "a".
    EXPECT_EQ(it++.operator->()->value, "b");  // already moved
    EXPECT_EQ(it--.operator->()->value, "a");
    it--;
    EXPECT_EQ(it, e);
    // Equality is identity of the node, not of the values.
    Cycliclist<std::string> twins;
    Fill(twins, {"x", "x"});
    EXPECT_NE(twins.begin(), twins.end());
    EXPECT_EQ(twins.begin()->value, twins.end()->value);
}

TEST(Cycliclist, OneElementRingStaysOnItself)
{
    Cycliclist<int> ring;
    ring.push_back(7);
    auto b = ring.begin();
    EXPECT_EQ(b, ring.end());
    EXPECT_EQ(b + 5, b);
    EXPECT_EQ(b - 5, b);
    auto it = b;
    it++;
    EXPECT_EQ(it, b);
    it--;
    EXPECT_EQ(it, b);
    EXPECT_EQ(ring[-3], 7);
}

TEST(Cycliclist, NullIteratorStaysNull)
{
    Cycliclist<int> empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.begin().isNull());
    EXPECT_TRUE(empty.end().isNull());
    // A default-constructed iterator belongs to no ring, so stepping it must neither move nor
    // dereference anything.
    ListIter<Cycliclist<int>::RingNode> it;
    it++;
    EXPECT_TRUE(it.isNull());
    it--;
    EXPECT_TRUE(it.isNull());
    EXPECT_TRUE((it + 3).isNull());
    EXPECT_TRUE((it - 3).isNull());
}

TEST(Cycliclist, FilterOffersEveryElementOnceInOrder)
{
    Cycliclist<std::string> ring;
    Fill(ring, {"a", "b", "c"});
    std::vector<std::string> offered;
    // The predicate receives an iterator, not a value, and the hits are iterators too, which lets
    // them be compared with begin() and end() below.
    auto hits = ring.filter([&](auto it) {
        offered.push_back(it->value);
        return it->value != "b";
    });
    EXPECT_EQ(offered, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(hits.size(), 2U);
    EXPECT_EQ(hits[0], ring.begin());
    EXPECT_EQ(hits[1], ring.end());

    Cycliclist<std::string> empty;
    int calls = 0;
    // The predicate accepts whatever it gets, so an empty result means that it was offered
    // nothing.
    EXPECT_TRUE(empty.filter([&](auto) {
                         ++calls;
                         return true;
                     }).empty());
    EXPECT_EQ(calls, 0);
}

TEST(Cycliclist, ClearEmptiesAndRingRefills)
{
    Cycliclist<std::string> ring;
    Fill(ring, {"a", "b", "c"});
    ring.clear();
    EXPECT_TRUE(ring.isEmpty());
    EXPECT_EQ(ring.size(), 0);
    EXPECT_TRUE(ring.begin().isNull());
    ring.push_back("z");
    EXPECT_EQ(ring.size(), 1);
    // With one element, index 1 wraps round to index 0.
    EXPECT_EQ(ring[1], "z");
    EXPECT_EQ(ring.begin(), ring.end());
    ring.clear();
    ring.clear();  // clearing an empty ring is harmless
    EXPECT_TRUE(ring.isEmpty());
}

}  // namespace
