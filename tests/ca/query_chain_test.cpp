// The block, balance, node, UTXO and height queries on a fed chain, answers compared
// as the frame sends them.
#include <gtest/gtest.h>

#include "ca/query_bounds.h"
#include "ca/query_chain.h"
#include "query_fixture.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"

using namespace querytest;

namespace
{
// The version is left unset here; Ask fills in kNodeVersion before the query runs.
GetBlockReq BlockAt(uint64_t height)
{
    GetBlockReq req;
    req.set_height(height);
    return req;
}

// A block at `height` with the given time, stored as the save path stores its own
// records (height lists and raw block), for heights no test chain reaches.
void StoreBareBlock(DBReadWriter& w, uint64_t height, uint64_t time, const std::string& label)
{
    // The hash and the signer key both derive from the label, so a test can work out the expected
    // block hash and signer address from the label alone.
    CBlock block;
    block.set_height(height);
    block.set_time(time);
    block.set_hash(Getsha256hash(label));
    CSign* sign = block.add_sign();
    sign->set_pub("pub of " + label);
    // Adds to the height's list instead of replacing it: two calls with height 500 leave two
    // hashes there, which the timestamp case below relies on.
    ASSERT_EQ(w.SetBlockHashByBlockHeight(static_cast<unsigned int>(height), block.hash()), DB_SUCCESS);
    ASSERT_EQ(w.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
}
}  // namespace

// Height 4 holds _b4, dated t + 600, and _b4early, saved after it but dated t + 550. The list must
// therefore follow block time and not the order of saving.
TEST_F(QueryChain, BlockQueryListsEveryBlockOfAHeightEarliestFirstWithItsSigners)
{
    const GetBlockAck ack = Ask(&GetBlockReqImpl, GetBlockReqCode(), -10, BlockAt(4));
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "");
    EXPECT_EQ(ack.version(), kNodeVersion);
    ASSERT_EQ(ack.list_size(), 2);
    EXPECT_EQ(ack.list(0).blockhash(), _b4early.hash());
    EXPECT_EQ(ack.list(1).blockhash(), _b4.hash());
    // Stops the test on a wrong signer count, since the loop below indexes addr up to kSigners.
    // The signers are expected in node order, starting at node 0.
    ASSERT_EQ(ack.list(0).addr_size(), static_cast<int>(savetest::kSigners));
    for (size_t i = 0; i < savetest::kSigners; ++i)
    {
        EXPECT_EQ(ack.list(0).addr(static_cast<int>(i)), Node(i));
    }
    EXPECT_EQ(ack.height(), 4u);
    // The height's time is that of its latest block: t + 600 from _b4, not t + 550 from _b4early,
    // although the latter is listed first.
    EXPECT_EQ(ack.timestamp(), _b4.time());
}

// Below 500 the blocks of the requested height itself are listed. From 500 on the list comes from
// ten heights lower, so 500 lists b490 and 505 lists b495, while height and timestamp still
// describe the requested height.
TEST_F(QueryChain, BlockQueryBelowAndFromFiveHundredAndAboveTheTop)
{
    Write([](DBReadWriter& w) {
        StoreBareBlock(w, 490, 4900, "b490");
        StoreBareBlock(w, 495, 4950, "b495");
        StoreBareBlock(w, 499, 4990, "b499");
        StoreBareBlock(w, 500, 5000, "b500");
        // A second, later block at 500, so that the expected timestamp 5001 shows the latest time
        // being taken even when the listed block comes from height 490.
        StoreBareBlock(w, 500, 5001, "b500 late");
    });
    struct Case
    {
        uint64_t requested;
        std::string firstListed;
        uint64_t height;     // 0: not set
        uint64_t timestamp;  // 0: not set
    } cases[] = {
        {499, Getsha256hash("b499"), 499, 4990},
        {500, Getsha256hash("b490"), 490, 5001},
        {505, Getsha256hash("b495"), 0, 0},  // 505 itself is not stored
    };
    for (const auto& c : cases)
    {
        const GetBlockAck ack = Ask(&GetBlockReqImpl, GetBlockReqCode(), -10, BlockAt(c.requested));
        EXPECT_EQ(ack.code(), 0) << c.requested;
        ASSERT_EQ(ack.list_size(), 1) << c.requested;
        EXPECT_EQ(ack.list(0).blockhash(), c.firstListed) << c.requested;
        // The address is derived from the public key in the block's signature, so it must belong
        // to the block listed, not to the height requested.
        EXPECT_EQ(ack.list(0).addr(0), GenerateAddr("pub of " + std::string(c.requested == 499   ? "b499"
                                                                            : c.requested == 500 ? "b490"
                                                                                                 : "b495")));
        EXPECT_EQ(ack.height(), c.height) << c.requested;
        EXPECT_EQ(ack.timestamp(), c.timestamp) << c.requested;
    }
    // Nothing is stored at 700 or at 690, so there is no block to list and the query fails, unlike
    // 505, which still has 495 to list.
    const GetBlockAck none = Ask(&GetBlockReqImpl, GetBlockReqCode(), -10, BlockAt(700));
    EXPECT_EQ(none.code(), -12);
    EXPECT_EQ(none.message(), "By block height failure");
}

TEST_F(QueryChain, BlockThatCannotBeReadIsLeftOutOfTheList)
{
    Write([](DBReadWriter& w) {
        // A hash in the height list with no raw block behind it.
        ASSERT_EQ(w.SetBlockHashByBlockHeight(2, Getsha256hash("never stored")), DB_SUCCESS);
        ASSERT_EQ(w.SetBlockHashByBlockHeight(2, Getsha256hash("garbage")), DB_SUCCESS);
        // Three bytes that each announce a further varint byte never complete a protobuf tag, so
        // parsing as a block fails. The explicit length keeps the string at exactly these three
        // bytes.
        ASSERT_EQ(w.SetBlockByBlockHash(Getsha256hash("garbage"), std::string("\xff\xff\xff", 3)), DB_SUCCESS);
    });
    const GetBlockAck ack = Ask(&GetBlockReqImpl, GetBlockReqCode(), -10, BlockAt(2));
    EXPECT_EQ(ack.code(), 0);
    ASSERT_EQ(ack.list_size(), 1);
    EXPECT_EQ(ack.list(0).blockhash(), _b2.hash());
    EXPECT_EQ(ack.list(0).addr_size(), static_cast<int>(savetest::kSigners));
    // The requested height holds an unreadable block: no time is claimed for it.
    EXPECT_EQ(ack.height(), 0u);
    EXPECT_EQ(ack.timestamp(), 0u);
}

TEST_F(QueryChain, BalanceQueryCodesAndSum)
{
    // A well-formed address that passes the format check, so its case reaches the balance lookup
    // and fails there.
    const std::string unfunded = GenerateAddr("never funded");
    struct Case
    {
        std::string address;
        int code;
        std::string message;
    } cases[] = {
        {"", -11, "addr is empty"},
        {"0x" + Node(3), -12, " addr invalid"},
        {unfunded, -13, "search balance not found"},
        {Node(3), 0, "Get Amount Success"},
    };
    for (const auto& c : cases)
    {
        GetBalanceReq req;
        req.set_address(c.address);
        const GetBalanceAck ack = Ask(&GetBalanceReqImpl, GetBalanceReqCode(), -10, req);
        EXPECT_EQ(ack.code(), c.code) << c.address;
        EXPECT_EQ(ack.message(), c.message) << c.address;
    }
    // Node 3 holds the change of its transfer; every output to it of each listed
    // transaction counts.
    GetBalanceReq req;
    req.set_address(Node(3));
    const GetBalanceAck ack = Ask(&GetBalanceReqImpl, GetBalanceReqCode(), -10, req);
    EXPECT_EQ(ack.address(), Node(3));
    // The transfer pays 1 coin to node 4 and 2 coins back to node 3, so only the 2 coins remain;
    // the input it spent no longer counts.
    EXPECT_EQ(ack.balance(), static_cast<uint64_t>(2 * kCoin));
    EXPECT_EQ(ack.height(), 4u);
}

// An empty and a malformed address share code -101 here, whereas the balance query tells them
// apart as -11 and -12.
TEST_F(QueryChain, UtxoQueryCodesAndOutputs)
{
    struct Case
    {
        std::string address;
        int code;
        std::string message;
    } cases[] = {
        {"", -101, "The addr is empty /  addr invalid"},
        {"0x" + Node(3), -101, "The addr is empty /  addr invalid"},
        {GenerateAddr("never funded"), -112, "GetUtxos : GetUtxoHashsByAddress failed !"},
        {Node(3), 0, "Get Utxo Success"},
    };
    for (const auto& c : cases)
    {
        GetUtxoReq req;
        req.set_address(c.address);
        const GetUtxoAck ack = Ask(&GetUtxoReqImpl, GetUtxoReqCode(), -100, req);
        EXPECT_EQ(ack.code(), c.code) << c.address;
        EXPECT_EQ(ack.message(), c.message) << c.address;
    }
    GetUtxoReq req;
    req.set_address(Node(3));
    const GetUtxoAck ack = Ask(&GetUtxoReqImpl, GetUtxoReqCode(), -100, req);
    EXPECT_EQ(ack.address(), Node(3));
    ASSERT_EQ(ack.utxos_size(), 1);
    EXPECT_EQ(ack.utxos(0).hash(), _transfer.hash());
    EXPECT_EQ(ack.utxos(0).value(), static_cast<uint64_t>(2 * kCoin));
    EXPECT_EQ(ack.utxos(0).n(), 0u);
}

TEST_F(QueryChain, BalanceAndUtxoQueriesRefuseAListPastTheBound)
{
    const std::string crowded = GenerateAddr("crowded");
    Write([&](DBReadWriter& w) {
        // The inclusive bound writes kQueryMaxListItems + 1 distinct hashes, one more than is
        // allowed. No transactions are stored for them, so the refusal has to come from the length
        // of the list and not from reading its entries.
        for (size_t i = 0; i <= kQueryMaxListItems; ++i)
        {
            ASSERT_EQ(w.SetUtxoHashsByAddress(crowded, Getsha256hash(std::to_string(i))), DB_SUCCESS);
        }
    });
    GetBalanceReq balance;
    balance.set_address(crowded);
    const GetBalanceAck b = Ask(&GetBalanceReqImpl, GetBalanceReqCode(), -10, balance);
    EXPECT_EQ(b.code(), -17);
    EXPECT_EQ(b.message(), "too many utxos");
    GetUtxoReq utxo;
    utxo.set_address(crowded);
    const GetUtxoAck u = Ask(&GetUtxoReqImpl, GetUtxoReqCode(), -100, utxo);
    EXPECT_EQ(u.code(), -103);
    EXPECT_EQ(u.message(), "too many utxos");
    // The refusal carries no partial list that a caller could take for the whole.
    EXPECT_EQ(u.utxos_size(), 0);
}

TEST_F(QueryChain, HeightAndNodeInformation)
{
    const GetHeightAck height = Ask(&GetHeightReqImpl, GetHeightReqCode(), -100, GetHeightReq());
    EXPECT_EQ(height.code(), 0);
    EXPECT_EQ(height.message(), " GetHeight Success ");
    EXPECT_EQ(height.height(), 4u);

    // The address is held with its first octet in the lowest byte: 0x0a, 0x00, 0x00, 0x02 read
    // upwards give 10.0.0.2. The fixture drops the PeerNode instance after each test, so the value
    // does not carry over.
    MagicSingleton<PeerNode>::GetInstance()->SetSelfIpPublic(0x0200000a);  // 10.0.0.2
    const GetNodeInfoAck info = Ask(&GetNodeInfoReqImpl, GetNodeInfoReqCode(), -10, GetNodeInfoReq());
    EXPECT_EQ(info.code(), 0);
    EXPECT_EQ(info.message(), "Get Node Info Success");
    EXPECT_EQ(info.address(), MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr());
    EXPECT_EQ(info.ip(), "10.0.0.2");
    EXPECT_EQ(info.height(), 4u);
    EXPECT_EQ(info.ver(), kNodeVersion);
    EXPECT_EQ(info.gas(), 0u);

    GetNodeInfoReq old;
    old.set_version("1_0.1.0_p");
    // Passing false keeps the version set above; otherwise Ask would overwrite it with
    // kNodeVersion and the refusal would not be reached.
    const GetNodeInfoAck refused = Ask(&GetNodeInfoReqImpl, GetNodeInfoReqCode(), -10, old, false);
    // The version refusal arrives as plain -1 even though a shift of -10 is passed.
    EXPECT_EQ(refused.code(), -1);
    EXPECT_EQ(refused.message(), "Invalid Version");
    // No node information is filled in for a refused version.
    EXPECT_EQ(refused.address(), "");
}
