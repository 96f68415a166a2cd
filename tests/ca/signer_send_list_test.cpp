// The verifier send list of a new block: ring windows, the counts of 6, 7, 12, 13 and
// 20 candidates, the record made with the creator's key.

#include <algorithm>
#include <set>
#include <cstdio>

#include <gtest/gtest.h>

#include "ca/block_send_list.h"
#include "ca/block_sign.h"
#include "ca/block_stroage.h"
#include "ca/txhelper.h"
#include "ca/vrf.h"
#include "utils/address_util.h"

#include "tx_fixture.h"

namespace
{
// Checks how the verifiers of a new block are picked from the co-signers of its transactions,
// first on a plain ring of addresses and then through the whole send path with real keys. A
// callback collects the addresses instead of sending anything, so a test can compare them with the
// expected choice. A successful send also leaves a record and a node list in the shared VRF
// instance under the block hash. That instance outlives a single test, so blocks need different
// hashes unless a test wants the earlier record.
std::string Addr(int i)
{
    char buf[48];
    // Zero padding to 40 digits makes text order equal to number order; with the terminator it
    // fits the 48 bytes.
    std::snprintf(buf, sizeof(buf), "%040d", i);
    return buf;
}

TEST(SendList, CountsWindowsAndDuplicates)
{
    struct Case
    {
        const char* name;
        int n;
        int start;
        int expected;
        std::vector<int> taken;  // ring indexes
    };
    // Up to 13 candidates are all taken whatever the start. Above that a window of 13 is cut from
    // the ring: with 20 entries, start -6 gives indexes 14 to 19 and then 0 to 6, and start 10
    // gives 10 to 19 and then wraps to 0 to 2.
    const Case cases[] = {
        {"6 candidates", 6, 0, -1, {}},
        {"7 candidates: all", 7, -3, 0, {0, 1, 2, 3, 4, 5, 6}},
        {"12 candidates: all", 12, 5, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"13 candidates: all", 13, -6, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"20 candidates from -6: last 6 and first 7", 20, -6, 0, {14, 15, 16, 17, 18, 19, 0, 1, 2, 3, 4, 5, 6}},
        {"20 candidates from 10", 20, 10, 0, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 1, 2}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Cycliclist<std::string> ring;
        for (int i = 0; i < c.n; ++i)
        {
            ring.push_back(Addr(i));
        }
        int start = c.start;
        std::vector<std::string> out;
        EXPECT_EQ(FilterSendList(start, ring, out), c.expected);
        std::vector<std::string> expected;
        for (int i : c.taken)
        {
            expected.push_back(Addr(i));
        }
        // The list comes back sorted by address, not in ring order.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(out, expected);
    }

    // A ring that loses addresses to duplicates.
    Cycliclist<std::string> small;
    // Seven entries meet the minimum count, but only four of them are distinct.
    for (int i : {1, 1, 2, 2, 3, 3, 4})
    {
        small.push_back(Addr(i));
    }
    int start = 0;
    std::vector<std::string> out;
    EXPECT_EQ(FilterSendList(start, small, out), -2);
    Cycliclist<std::string> window;
    for (int i = 0; i < 13; ++i)
    {
        // The thirteenth entry repeats the first, leaving 12 distinct addresses. Twelve candidates
        // alone are accepted above, yet a window of 13 that shrinks to 12 is refused.
        window.push_back(Addr(i == 12 ? 0 : i));
    }
    EXPECT_EQ(FilterSendList(start, window, out), -3);
}

class SendListTest : public ::testing::Test
{
protected:
    // Nodes 0 to 19 at most serve as co-signers, and node 23 is kept apart as the signer who must
    // not be chosen.
    void SetUp() override { _accounts = std::make_unique<txtest::DevAccountsHeld>(24); }
    void TearDown() override
    {
        MagicSingleton<BlockStroage>::DesInstance();
        _accounts.reset();
    }

    // A block whose "Tx" transactions are co-signed by nodes [0, signers), each by
    // up to three transactions, first signed by the default account.
    BlockMsg Msg(int signers, uint64_t height = 0)
    {
        CBlock block;
        // The hash depends on both arguments, so the same arguments name the same block again and
        // different ones do not meet in the cache.
        block.set_hash(Getsha256hash("block " + std::to_string(signers) + " at " + std::to_string(height)));
        block.set_height(height);
        block.set_time(txtest::kTxTime);
        // All three transactions carry the same signers, so the candidates have to be counted
        // without duplicates.
        for (int t = 0; t < 3; ++t)
        {
            CTransaction* tx = block.add_txs();
            tx->set_type(global::ca::kTxSign);
            for (int i = 0; i < signers; ++i)
            {
                tx->add_verifysign()->set_pub(txtest::DevAccountsHeld::Pub(_accounts->Node(i)));
            }
        }
        // Signers of a non-ordinary transaction are no candidates.
        CTransaction* genesis = block.add_txs();
        genesis->set_type(global::ca::kGenesisSign);
        genesis->add_verifysign()->set_pub(txtest::DevAccountsHeld::Pub(_accounts->Node(23)));
        // Signing comes last because the signature covers the transactions. EXPECT is used since
        // ASSERT cannot return from a function that has a result.
        EXPECT_EQ(AddBlockSign(block), 0);
        BlockMsg msg;
        msg.set_block(block.SerializeAsString());
        return msg;
    }

    std::unique_ptr<txtest::DevAccountsHeld> _accounts;
};

TEST_F(SendListTest, ChosenVerifiersReceiveTheBlockAndTheRecordIsTheCreators)
{
    for (int signers : {6, 7, 12, 13, 20})
    {
        const BlockMsg msg = Msg(signers);
        CBlock block;
        ASSERT_TRUE(block.ParseFromString(msg.block()));
        EXPECT_EQ(BlockSignerCandidates(block).size(), static_cast<size_t>(signers));
        std::vector<std::string> sent;
        const int ret = SearchNodeToSendMsg(msg, [&](const std::string& a, const BlockMsg&) { sent.push_back(a); });
        std::pair<std::string, Vrf> rec;
        const bool cached = MagicSingleton<VRF>::GetInstance()->getVrfInfo(block.hash(), rec);
        // Six candidates are one too few: nothing is sent and no record may remain.
        if (signers == 6)
        {
            EXPECT_EQ(ret, -3);
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(cached);
            continue;
        }
        ASSERT_EQ(ret, 0) << signers;
        // The expected counts are 7, 12, 13 and 13 for the four remaining sizes.
        EXPECT_EQ(sent.size(), static_cast<size_t>(std::min(signers, 13))) << signers;
        EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
        EXPECT_EQ(std::find(sent.begin(), sent.end(), _accounts->Node(23)), sent.end());
        std::pair<std::string, std::vector<std::string>> nodes;
        ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getVerifyNodes(block.hash(), nodes));
        EXPECT_EQ(nodes.second, sent);
        ASSERT_TRUE(cached);
        // Starts below the valid range, so the check after the call fails if the value was not
        // written.
        double r = -1;
        EXPECT_EQ(CheckBlockVrf(block, rec.second, r), 0);
        EXPECT_GE(r, 0.0);
    }

    // The record must be the block creator's: a proof with another key is refused,
    // and so is the creator's key with a proof it did not make.
    const BlockMsg msg = Msg(20);
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(msg.block()));
    std::pair<std::string, Vrf> rec;
    ASSERT_TRUE(MagicSingleton<VRF>::GetInstance()->getVrfInfo(block.hash(), rec));
    Account other;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->FindAccount(_accounts->Node(0), other), 0);
    std::string output, proof;
    ASSERT_EQ(MagicSingleton<VRF>::GetInstance()->CreateVRF(other.GetKey(), block.hash(), output, proof), 0);
    Vrf forged = rec.second;
    SetVrf(forged, proof, other.GetPubStr());
    double r = 0;
    // The proof fits its key and the block hash, but the key is not that of the block's first
    // signature.
    EXPECT_EQ(CheckBlockVrf(block, forged, r), -2);
    SetVrf(forged, proof, rec.second.vrfsign().pub());
    // Now the key is right and the proof is still the one made by node 0.
    EXPECT_EQ(CheckBlockVrf(block, forged, r), -4);
    Vrf elsewhere = rec.second;
    elsewhere.mutable_vrfdata()->set_hash(std::string(64, 'e'));
    // Key and proof are untouched; only the block named in the record differs.
    EXPECT_EQ(CheckBlockVrf(block, elsewhere, r), -1);
}

TEST_F(SendListTest, ABlockFirstSignedByAnotherNodeIsNotSent)
{
    CBlock block;
    BlockMsg msg = Msg(13);
    ASSERT_TRUE(block.ParseFromString(msg.block()));
    // The old signature goes first, then the hash changes, and only then is the block signed, so
    // that the new signature covers the new hash.
    block.clear_sign();
    block.set_hash(Getsha256hash("a block of another creator"));  // not cached by another test
    std::string sig, pub;
    ASSERT_EQ(TxHelper::Sign(_accounts->Node(0), CalcBlockSignText(block), sig, pub), 0);
    block.add_sign()->set_pub(pub);
    block.mutable_sign(0)->set_sign(sig);
    msg.set_block(block.SerializeAsString());
    std::vector<std::string> sent;
    // Thirteen candidates would be enough, so the failure is due to the creator and not to the
    // count.
    EXPECT_EQ(SearchNodeToSendMsg(msg, [&](const std::string& a, const BlockMsg&) { sent.push_back(a); }), -4);
    EXPECT_TRUE(sent.empty());
    std::pair<std::string, Vrf> rec;
    EXPECT_FALSE(MagicSingleton<VRF>::GetInstance()->getVrfInfo(block.hash(), rec));
    msg.set_block("not a block");
    // A body that does not parse ends with the same code as a foreign creator.
    EXPECT_EQ(SearchNodeToSendMsg(msg, [&](const std::string& a, const BlockMsg&) { sent.push_back(a); }), -4);
}
// A block of ordinary transactions needs signers qualified as of its height: the
// verifiers come from the candidates that are, and a creator that is not, or a height
// whose set cannot be loaded, sends nothing.
TEST_F(SendListTest, ABlockNeedingQualifiedSignersIsSentOnlyToThoseQualifiedAtItsHeight)
{
    constexpr uint64_t kHeight = 600;
    std::set<std::string> qualified;
    // Takes the even nodes 0 to 18, ten in all: at least 7 and at most 13, so none of them is
    // dropped by a window.
    for (int i = 0; i < 20; i += 2)
    {
        qualified.insert(_accounts->Node(i));
    }
    const std::string creator = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    uint64_t asked = 0;
    auto at = [&](int load, bool creatorQualified) -> QualifierSource {
        // The two parameters are captured by value because they end when the outer lambda returns,
        // while the references reach locals of the test that outlive the call.
        return [&, load, creatorQualified](uint64_t height, Qualifier& out) {
            // Noted before the load can fail, so the failing case can check the height too.
            asked = height;
            if (load != 0)
            {
                return load;
            }
            out = [&, creatorQualified](const std::string& addr) {
                // The whole "or" is the condition: either side gives 0, otherwise -2.
                return qualified.count(addr) != 0 || (creatorQualified && addr == creator) ? 0 : -2;
            };
            return 0;
        };
    };
    struct Case
    {
        const char* name;
        int load;
        bool creatorQualified;
        int expected;
    };
    const std::vector<Case> cases = {
        {"ten of twenty qualified", 0, true, 0},
        {"the creator not qualified", 0, false, -6},
        {"the height not loadable", kQualificationTooOld, true, -5},
    };
    for (const auto& c : cases)
    {
        // Each case gets its own height and so its own hash: 600, 594 and 595. The cast of a
        // negative code wraps, and the unsigned addition wraps back to the intended height.
        const BlockMsg msg = Msg(20, kHeight + static_cast<uint64_t>(c.expected));
        std::vector<std::string> sent;
        asked = 0;
        const int ret =
            SearchNodeToSendMsg(msg, [&](const std::string& a, const BlockMsg&) { sent.push_back(a); },
                                at(c.load, c.creatorQualified));
        EXPECT_EQ(ret, c.expected) << c.name;
        EXPECT_EQ(asked, kHeight + static_cast<uint64_t>(c.expected)) << c.name;
        if (c.expected != 0)
        {
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        // The creator is absent although it counts as qualified, because it co-signed none of the
        // transactions and so is no candidate.
        EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), qualified) << c.name;
    }
}
}  // namespace
