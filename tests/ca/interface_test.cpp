// The query frame (one answer, version, shifted code, message from the table) and
// the handler registration against the full table of chain-layer rows.
#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ca/interface.h"
#include "net/protobuf_dispatcher.h"
#include "utils/magic_singleton.h"

#include "interface.pb.h"

namespace
{
// Record of what the reply callback did during one run of the frame. Each query run gets a fresh
// one, so a count of 1 proves that the callback was neither skipped nor called twice.
struct Captured
{
    int answers = 0;
    GetBlockAck ack;
};

// Builds the callback that the frame calls with its code table, the ack and the final code. The
// lambda holds the record by reference, so the record must outlive the call to RunQuery.
AckReply<GetBlockAck> Capture(Captured& c)
{
    return [&c](const std::map<int, std::string>& codes, GetBlockAck& ack, int code) {
        ++c.answers;
        // The empty text leaves the message to the code table; a non-empty text would be used in
        // its place.
        CompleteAck(codes, ack, code, "");
        // Copied only after CompleteAck, so that the record holds the final code and message.
        c.ack = ack;
    };
}

// The key -12 is work code -2 after a shift of -10. The table has no entry for -2 itself, so a
// lookup done before the shift would find no text and fail the test.
const std::map<int, std::string> kCodes = {{-1, "The version is wrong"}, {-12, "minus twelve"}};
}  // namespace

TEST(QueryFrame, IncompatibleVersionIsAnsweredOnceWithoutWork)
{
    auto req = std::make_shared<GetBlockReq>();
    req->set_version("1_0.0.1_t");
    Captured c;
    // Set only inside the work, so it tells a frame that refused early from one that did the work
    // and then overwrote its code.
    bool ran = false;
    std::function<int(const std::shared_ptr<GetBlockReq>&, GetBlockAck&)> work =
        [&](const std::shared_ptr<GetBlockReq>&, GetBlockAck&) { ran = true; return 0; };
    // The version code comes back unshifted: with shift -10 it is still -1, not -11. The
    // parentheses around the template call keep the comma between its arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((RunQuery<GetBlockReq, GetBlockAck>)(req, kCodes, -10, work, Capture(c)), -1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.ack.code(), -1);
    EXPECT_EQ(c.ack.version(), kNodeVersion);
    EXPECT_EQ(c.ack.message(), "The version is wrong");
    // Height still has its protobuf default, as nothing filled the body of the ack.
    EXPECT_EQ(c.ack.height(), 0u);
}

// Runs the same work, which returns -2, under several shifts and checks that both the return value
// and the ack carry code plus shift.
TEST(QueryFrame, WorkCodeIsShiftedAndTheNodeVersionWins)
{
    struct Row
    {
        // Added to the work's code: -2 with -10 gives -12, with -100 gives -102, and with 0 stays
        // -2.
        int shift;
        int code;
        const char* message;
    };
    // Only the first row lands on a key of the table. The other two expect an empty message, which
    // also proves that the text set by the work does not survive.
    const std::vector<Row> rows = {{-10, -12, "minus twelve"}, {-100, -102, ""}, {0, -2, ""}};
    for (const auto& row : rows)
    {
        auto req = std::make_shared<GetBlockReq>();
        req->set_version(kNodeVersion);
        Captured c;
        std::function<int(const std::shared_ptr<GetBlockReq>&, GetBlockAck&)> work =
            [](const std::shared_ptr<GetBlockReq>&, GetBlockAck& ack) {
                // The work fills in fields that belong to the frame. Both values must be gone from
                // the answer, replaced by the node's version and the table's text.
                ack.set_version("forged");
                ack.set_message("work's own");
                return -2;
            };
        EXPECT_EQ((RunQuery<GetBlockReq, GetBlockAck>)(req, kCodes, row.shift, work, Capture(c)), row.code);
        EXPECT_EQ(c.answers, 1);
        EXPECT_EQ(c.ack.code(), row.code);
        EXPECT_EQ(c.ack.version(), kNodeVersion);
        EXPECT_EQ(c.ack.message(), row.message);
    }
}

// An exception in the work must not leave RunQuery, or the caller would get no answer. It becomes
// an ordinary code that is answered once.
TEST(QueryFrame, ThrowingWorkIsAnsweredOnceWithAFailureCode)
{
    auto req = std::make_shared<GetBlockReq>();
    req->set_version(kNodeVersion);
    Captured c;
    // The explicit int return type is needed: a lambda that only throws is deduced to return void
    // and would not convert to this function type.
    std::function<int(const std::shared_ptr<GetBlockReq>&, GetBlockAck&)> work =
        [](const std::shared_ptr<GetBlockReq>&, GetBlockAck&) -> int { throw std::runtime_error("boom"); };
    // The code for a throw takes the shift like a code returned by the work, unlike the version
    // code.
    EXPECT_EQ((RunQuery<GetBlockReq, GetBlockAck>)(req, kCodes, -10, work, Capture(c)), kQueryWorkThrew - 10);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.ack.code(), kQueryWorkThrew - 10);
}

// Calls CompleteAck directly, without the frame, to settle where the message comes from.
TEST(QueryFrame, MissingCodeGetsTheEmptyMessage)
{
    GetBlockAck ack;
    CompleteAck(kCodes, ack, 0, "");
    EXPECT_EQ(ack.code(), 0);
    EXPECT_EQ(ack.message(), "");
    // Code -1 has a text in the table, yet the given text wins. The same ack is used again, so
    // this also shows that an earlier message is replaced.
    CompleteAck(kCodes, ack, -1, "given");
    EXPECT_EQ(ack.message(), "given");
}

// Every registered row stands in its map; the rows still open are listed.
TEST(Registration, RegisteredRowsAgainstTheTable)
{
    // Must come before the dispatcher is asked for its types. The dispatcher is a singleton, so
    // what is registered here stays for later tests in the same process.
    RegisterInterface();
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    const auto& table = HandlerTable();
    // The sum of the rows per map below: 30 + 26 + 3 + 1 + 3 = 63.
    ASSERT_EQ(table.size(), 63u);
    std::map<std::string, int> perMap;
    for (const auto& row : table)
    {
        ++perMap[row.map];
    }
    // Comparing whole maps also catches a row filed under an unknown map name, which single
    // lookups would miss.
    EXPECT_EQ(perMap, (std::map<std::string, int>{{"ca", 30}, {"syncBlock", 26}, {"tx", 3}, {"saveBlock", 1},
                                                   {"block", 3}}));

    std::set<std::string> registered;
    size_t open = 0;
    for (const auto& row : table)
    {
        // Each type is looked for in the map its own row names, so a handler registered under a
        // different map counts as open.
        const auto types = dispatcher->RegisteredTypes(row.map);
        if (std::find(types.begin(), types.end(), row.type) != types.end())
        {
            registered.insert(row.type);
        }
        else
        {
            ++open;
            std::cout << "open row: " << row.type << " " << row.handler << " (" << row.map << ")\n";
        }
    }
    // The 61 types expected to have a handler. Registering a further row means adding its type
    // here and taking it out of the open set below.
    const std::set<std::string> built = {"GetBlockReq",
                                         "GetBalanceReq",
                                         "GetNodeInfoReq",
                                         "GetStakeListReq",
                                         "GetInvestListReq",
                                         "GetUtxoReq",
                                         "GetAllInvestAddressReq",
                                         "GetAllStakeNodeListReq",
                                         "GetSignCountListReq",
                                         "GetHeightReq",
                                         "GetBonusListReq",
                                         "GetSDKReq",
                                         "GetRestInvestAmountReq",
                                         "ConfirmTransactionReq",
                                         "MultiSignTxReq",
                                         "BlockStatus",
                                         "CheckVinReq",
                                         "CheckVinAck",
                                         "CheckContractPreHashReq",
                                         "CheckContractPreHashAck",
                                         "FastSyncGetHashReq",
                                         "FastSyncGetHashAck",
                                         "FastSyncGetBlockReq",
                                         "FastSyncGetBlockAck",
                                         "SyncGetSumHashReq",
                                         "SyncGetSumHashAck",
                                         "SyncGetHeightHashReq",
                                         "SyncGetHeightHashAck",
                                         "SyncGetBlockHeightAndHashReq",
                                         "SyncGetBlockHeightAndHashAck",
                                         "SyncGetBlockReq",
                                         "SyncGetBlockAck",
                                         "SyncFromZeroGetSumHashReq",
                                         "SyncFromZeroGetSumHashAck",
                                         "SyncFromZeroGetBlockReq",
                                         "SyncFromZeroGetBlockAck",
                                         "SyncNodeHashReq",
                                         "SyncNodeHashAck",
                                         "GetBlockByUtxoReq",
                                         "GetBlockByUtxoAck",
                                         "GetBlockByHashReq",
                                         "GetBlockByHashAck",
                                         "SeekPreHashByHightReq",
                                         "SeekPreHashByHightAck",
                                         "TxMsgReq",
                                         "ContractTxMsgReq",
                                         "ContractPackagerMsg",
                                         "BuildBlockBroadcastMsg",
                                         "BlockMsg",
                                         "newSeekContractPreHashReq",
                                         "newSeekContractPreHashAck",
                                         "GetLogReq",
                                         "GetLogAck",
                                         "GetRpcBlockReq",
                                         "GetRpcBlockAck",
                                         "GetRpcBlockInfoReq",
                                         "GetRpcBlockInfoAck",
                                         "GetRpcSySInfoReq",
                                         "GetRpcSySInfoAck",
                                         "GetRpcPubReq",
                                         "GetRpcPubAck"};
    EXPECT_EQ(registered, built);
    // Open rows are counted one by one while the registered types form a set, so 63 - 61 = 2 holds
    // only if no registered type appears in two rows.
    EXPECT_EQ(open, table.size() - built.size());
    // The rows still open: those of the check-sum answers, which their own service
    // brings.
    std::set<std::string> openRows;
    for (const auto& row : table)
    {
        if (registered.count(row.type) == 0)
        {
            openRows.insert(row.type);
        }
    }
    EXPECT_EQ(openRows, (std::set<std::string>{"GetCheckSumHashReq", "GetCheckSumHashAck"}));
    // Nothing outside the table is registered in the chain-layer maps.
    size_t inMaps = 0;
    // The same five map names as in the count per map; a new map has to be added in both places.
    for (const auto& map : {"ca", "syncBlock", "tx", "saveBlock", "block"})
    {
        inMaps += dispatcher->RegisteredTypes(map).size();
    }
    // The rows above were matched from the table to the dispatcher. This total covers the other
    // direction: a handler without a row would push it past 61.
    EXPECT_EQ(inMaps, built.size());
    // A second registration replaces, it does not add.
    RegisterInterface();
    // The small tx map serves as the sample for the repeated registration.
    const auto txTypes = dispatcher->RegisteredTypes("tx");
    EXPECT_EQ(std::set<std::string>(txTypes.begin(), txTypes.end()),
              (std::set<std::string>{"TxMsgReq", "ContractTxMsgReq", "ContractPackagerMsg"}));
    // The set above would hide duplicates, so the length of the list is checked as well.
    EXPECT_EQ(txTypes.size(), 3u);
}
