/*
 * Checks a verifiable random function from three sides: proofs made and checked with real keys,
 * numbers drawn from character sums, and cached records that age under a clock the test sets. The
 * cache tests write an entry, move the clock and then run the expiry pass by hand, since no timer
 * does it. The last test hands node lists and small lookup functions to the data source check and
 * compares its return code.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/vrf.h"
#include "utils/account_manager.h"
#include "utils/hash_util.h"

namespace
{
// A VRF without timer whose clock the test moves.
struct ClockedVrf
{
    // In microseconds. Declared before vrf because members are built in order of declaration and
    // the clock function reads this one.
    std::atomic<uint64_t> now{1'000'000'000'000};
    // The function holds this object's address, so the object must stay where it was built; the
    // atomic member already rules out copies and moves.
    VRF vrf{[this] { return now.load(); }, false};
};
}  // namespace

TEST(VrfProof, DeterministicPerKeyAndInputAndCheckedWithTheKeyOnly)
{
    ClockedVrf c;
    Account a(true);
    Account b(true);
    ASSERT_NE(a.GetKey(), nullptr);
    ASSERT_NE(b.GetKey(), nullptr);

    std::string out1, proof1, out2, proof2;
    // Two runs over one input must agree byte for byte, since Ed25519 signing takes no fresh
    // randomness. The output is the SHA-256 text of the proof, so equal proofs give equal outputs.
    ASSERT_EQ(c.vrf.CreateVRF(a.GetKey(), "block-hash-1", out1, proof1), 0);
    ASSERT_EQ(c.vrf.CreateVRF(a.GetKey(), "block-hash-1", out2, proof2), 0);
    EXPECT_EQ(out1, out2);
    EXPECT_EQ(proof1, proof2);
    EXPECT_EQ(proof1.size(), kEd25519SignatureSize);
    EXPECT_EQ(out1, Getsha256hash(proof1));
    // The proof signs the hex text of the input's digest.
    EXPECT_TRUE(a.Verify(Getsha256hash("block-hash-1"), proof1));

    std::string out3, proof3;
    ASSERT_EQ(c.vrf.CreateVRF(a.GetKey(), "block-hash-2", out3, proof3), 0);
    EXPECT_NE(out3, out1);
    EXPECT_NE(proof3, proof1);

    // The marker shows that a wrong key or a wrong input returns -1 and leaves the caller's string
    // as it was; a successful check overwrites it.
    std::string checked = "untouched";
    EXPECT_EQ(c.vrf.VerifyVRF(a.GetKey(), "block-hash-1", checked, proof1), 0);
    EXPECT_EQ(checked, out1);
    checked = "untouched";
    EXPECT_EQ(c.vrf.VerifyVRF(b.GetKey(), "block-hash-1", checked, proof1), -1);
    EXPECT_EQ(c.vrf.VerifyVRF(a.GetKey(), "block-hash-2", checked, proof1), -1);
    EXPECT_EQ(checked, "untouched");

    std::string o, p;
    EXPECT_EQ(c.vrf.CreateVRF(nullptr, "x", o, p), -1);
}

TEST(VrfNumbers, CharacterSumAndDraws)
{
    EXPECT_EQ(VRF::stringToll(""), 0);
    EXPECT_EQ(VRF::stringToll("abc"), 294);
    EXPECT_EQ(VRF::stringToll("09af"), 48 + 57 + 97 + 102);
    EXPECT_EQ(VRF::stringToll(std::string(1, static_cast<char>(0xff))), -1);  // signed 8-bit
    EXPECT_DOUBLE_EQ(VRF::GetRandNum(""), 0.0);

    // The last two decimal digits of the sum become the fraction: 4200 leaves 0, and the added 'c'
    // (99) makes 4299, which leaves 99 and gives 0.99.
    const std::string sum4200(42, 'd');  // 42 x 100
    const std::string sum4299 = sum4200 + "c";
    ASSERT_EQ(VRF::stringToll(sum4200), 4200);
    ASSERT_EQ(VRF::stringToll(sum4299), 4299);
    EXPECT_DOUBLE_EQ(VRF::GetRandNum(sum4200), 0.00);
    EXPECT_DOUBLE_EQ(VRF::GetRandNum(sum4299), 0.99);

    // The index is the sum modulo the limit: 294 = 58 x 5 + 4 and 294 = 22 x 13 + 8.
    EXPECT_EQ(VRF::GetRandNum("abc", 5), 4u);
    EXPECT_EQ(VRF::GetRandNum("abc", 13), 8u);
    EXPECT_EQ(VRF::GetRandNum(Getsha256hash("anything"), 1), 0u);
    // No index exists for limit 0 and a negative sum never gives a negative index.
    EXPECT_EQ(VRF::GetRandNum("abc", 0), 0u);
    // The sum is -1 and wraps up to 4. C++'s own remainder would give -1, and converting to
    // unsigned 64 bits first would give 0.
    EXPECT_EQ(VRF::GetRandNum(std::string(1, static_cast<char>(0xff)), 5), 4u);
}

TEST(VrfCache, EntryLivesExactly300SecondsAfterItsLastWrite)
{
    ClockedVrf c;
    const uint64_t t0 = c.now;
    Vrf record;
    record.mutable_vrfdata()->set_hash("h");
    c.vrf.addVrfInfo("h", record);
    c.vrf.addTxVrfInfo("h", record);
    c.vrf.addVerifyNodes("h", {"a", "b"});

    std::pair<std::string, Vrf> vrfOut;
    std::pair<std::string, std::vector<std::string>> nodesOut;
    // An age equal to the lifetime still counts as alive; one microsecond more ends it.
    c.now = t0 + VRF::kCacheLifetimeUs;
    c.vrf.ExpiredDeleteCheck();
    EXPECT_TRUE(c.vrf.getVrfInfo("h", vrfOut));
    EXPECT_TRUE(c.vrf.getTxVrfInfo("h", vrfOut));
    ASSERT_TRUE(c.vrf.getVerifyNodes("h", nodesOut));
    EXPECT_EQ(nodesOut.first, "h");
    EXPECT_EQ(nodesOut.second, (std::vector<std::string>{"a", "b"}));

    // Re-adding one entry renews only its stamp.
    c.vrf.addVrfInfo("h", record);
    // The two entries not written again are now one microsecond too old, while the renewed one has
    // an age of 1.
    c.now = t0 + VRF::kCacheLifetimeUs + 1;
    c.vrf.ExpiredDeleteCheck();
    EXPECT_TRUE(c.vrf.getVrfInfo("h", vrfOut));
    EXPECT_FALSE(c.vrf.getTxVrfInfo("h", vrfOut));
    EXPECT_FALSE(c.vrf.getVerifyNodes("h", nodesOut));

    c.now = t0 + 2 * VRF::kCacheLifetimeUs + 1;
    c.vrf.ExpiredDeleteCheck();
    EXPECT_FALSE(c.vrf.getVrfInfo("h", vrfOut));
}

TEST(VrfCache, MissingEntryLeavesThePairAndFutureStampsExpire)
{
    ClockedVrf c;
    // Filled beforehand, because a miss must return false without clearing what the caller passed.
    std::pair<std::string, Vrf> out;
    out.first = "keep";
    out.second.mutable_vrfdata()->set_hash("keep");
    EXPECT_FALSE(c.vrf.getVrfInfo("absent", out));
    EXPECT_EQ(out.first, "keep");
    EXPECT_EQ(out.second.vrfdata().hash(), "keep");

    // Stamped after a clock that later steps back: erased at the next pass.
    const uint64_t t0 = c.now;
    c.vrf.addVrfInfo("future", Vrf());
    c.now = t0 - 1;
    c.vrf.ExpiredDeleteCheck();
    EXPECT_FALSE(c.vrf.getVrfInfo("future", out));
}

TEST(VrfRecord, SetAndGetData)
{
    Vrf vrf;
    vrf.mutable_vrfdata()->set_hash("input");
    vrf.mutable_vrfdata()->set_range(7);
    vrf.mutable_vrfdata()->set_targetaddr("target");
    SetVrf(vrf, "proof", "pub");
    EXPECT_EQ(vrf.vrfsign().sign(), "proof");
    EXPECT_EQ(vrf.vrfsign().pub(), "pub");
    EXPECT_EQ(vrf.vrfdata().hash(), "input");

    std::string hash;
    int range = 0;
    std::string target;
    // The type of the third argument picks the overload: an int receives the range, a string the
    // target address.
    EXPECT_EQ(getVrfdata(vrf, hash, range), 0);
    EXPECT_EQ(hash, "input");
    EXPECT_EQ(range, 7);
    EXPECT_EQ(getVrfdata(vrf, hash, target), 0);
    EXPECT_EQ(target, "target");
}

namespace
{
// View reads the number back from behind the first letter, so the two must change together.
std::string Addr(int i)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "n%03d", i);
    return buf;
}

std::vector<Node> Nodes(int from, int to)
{
    std::vector<Node> nodes;
    for (int i = from; i < to; ++i)
    {
        nodes.emplace_back(Addr(i));
    }
    return nodes;
}

std::map<std::string, int> List(int from, int to)
{
    std::map<std::string, int> list;
    for (int i = from; i < to; ++i)
    {
        list[Addr(i)] = 1;
    }
    return list;
}

// Qualified: the addresses below `qualifiedBelow`; consensus lists as given; node map
// heights: `heights` (absent addresses are not in the node map).
VrfSourceView View(int qualifiedBelow, std::map<std::string, int> stake, std::map<std::string, int> all,
                   std::map<std::string, uint64_t> heights = {})
{
    VrfSourceView view;
    // The functions capture copies, because the view outlives this call's arguments. A bound of 0
    // qualifies nobody.
    view.qualify = [qualifiedBelow](const std::string& a) { return std::stoi(a.substr(1)) < qualifiedBelow ? 0 : -1; };
    view.stakeConsensus = [stake] { return stake; };
    view.consensus = [all] { return all; };
    view.findNodeHeight = [heights](const std::string& a, uint64_t& h) {
        auto it = heights.find(a);
        if (it == heights.end()) return false;
        h = it->second;
        return true;
    };
    return view;
}
}  // namespace

TEST(VrfDataSource, RulesAndBoundaries)
{
    struct Case
    {
        const char* name;
        std::vector<Node> nodes;
        bool allowSmall;
        VrfSourceView view;
        int expected;
    };
    // The heights in both maps lie below the 10 that the check is given.
    std::map<std::string, uint64_t> lowHeights;
    for (int i = 0; i < 40; ++i) lowHeights[Addr(i)] = 5;
    std::map<std::string, uint64_t> someLow = {{Addr(100), 5}, {Addr(101), 5}, {Addr(102), 9}};

    // The ratio cases turn on the share of missing members. With nodes 0 to 24, the list 19 to 26
    // lacks 25 and 26, 2/8 = 0.25, while 20 to 27 lacks three, 3/8 = 0.375. With 40 nodes of which
    // 25 qualify, 15/40 = 0.375 are missing.
    std::vector<Case> cases = {
        {"empty list", {}, true, View(100, List(0, 5), List(0, 5)), -1},
        // 25 qualified: the stake rule even without the small-network permission.
        {"stake rule 25 qualified", Nodes(0, 25), false, View(100, List(0, 25), {}), 0},
        {"24 qualified no permission", Nodes(0, 24), false, View(100, List(0, 24), List(0, 24)), -8},
        {"stake list empty", Nodes(0, 25), false, View(100, {}, List(0, 25)), -2},
        {"no stake node at height", Nodes(0, 25), false, View(100, List(0, 25), {}, lowHeights), -3},
        // 8 eligible, 2 missing: exactly a quarter passes; 3 of 8 fail.
        {"ratio exactly 0.25", Nodes(0, 25), false, View(100, List(19, 27), {}), 0},
        {"ratio above 0.25", Nodes(0, 25), false, View(100, List(20, 28), {}), -4},
        // A qualified-only view: unqualified members count as missing.
        {"unqualified members missing", Nodes(0, 40), false, View(25, List(0, 40), {}), -4},
        {"six nodes with permission", Nodes(0, 6), true, View(0, {}, List(0, 6)), -8},
        {"seven nodes small rule", Nodes(0, 7), true, View(0, {}, List(0, 7)), 0},
        {"small rule list empty", Nodes(0, 7), true, View(0, {}, {}), -5},
        {"small rule none at height", Nodes(0, 7), true, View(0, {}, List(0, 7), lowHeights), -6},
        // Of 4 eligible, 2 are unknown to the node map and absent from the list.
        {"unknown consensus node counts as missing", Nodes(0, 7), true, View(0, {}, List(5, 9)), -7},
        // Nodes known below the height are not eligible (counted, 3 of 10 would fail).
        {"nodes below height screened out", Nodes(0, 7), true,
         View(0, {}, [] { auto l = List(0, 7); l[Addr(100)] = l[Addr(101)] = l[Addr(102)] = 1; return l; }(), someLow), 0},
    };
    for (auto& c : cases)
    {
        EXPECT_EQ(verifyVrfDataSource(c.nodes, 10, c.allowSmall, c.view), c.expected) << c.name;
    }
}
