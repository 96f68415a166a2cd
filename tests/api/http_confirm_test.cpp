// "/ConfirmTransaction" over a scripted set of peers.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/http_endpoint.h"
#include "api/rpc_tx.h"
#include "common/global.h"
#include "common/global_data.h"
#include "proto/transaction.pb.h"

namespace
{
const std::string kHash = "c0ffee";

// `nodes` peers, the first `atHeight` of them at height 10 and answering that they
// hold the transaction (with a copy of it when chosen), the others at height 1.
ConfirmQueryView View(size_t nodes, size_t atHeight, std::string copy)
{
    auto peers = std::make_shared<std::vector<Node>>();
    for (size_t i = 0; i < nodes; ++i)
    {
        Node node("p" + std::to_string(i));
        node.height = i < atHeight ? 10 : 1;
        peers->push_back(node);
    }
    ConfirmQueryView view;
    view.peers = [peers] { return *peers; };
    view.send = [copy](const std::string& address, const CheckTxReq& q) {
        CheckTxAck a;
        a.set_version(kNodeVersion);
        a.set_msg_id(q.msg_id());
        a.set_addr(address);
        CorresHash* f = a.add_flaghash();
        f->set_hash(q.txhash(0));
        f->set_flag(1);
        if (q.isresponse() == 1)
        {
            a.set_tx(copy);
        }
        GlobalDataManager::GetGlobalDataManager().AddWaitData(q.msg_id(), address, a.SerializeAsString());
    };
    return view;
}

std::string Transfer()
{
    CTransaction tx;
    tx.set_hash(kHash);
    tx.set_type("Tx");
    tx.set_txtype(1);
    tx.set_time(5);
    return tx.SerializeAsString();
}

confirm_transaction_req Req(const std::string& height = "5")
{
    confirm_transaction_req req;
    req.txhash = "0x" + kHash;
    req.height = height;
    return req;
}
}  // namespace

TEST(ConfirmTransactionEndpoint, AnswersTheRateAndTheCopyOnceHalfTheNodeMapAnswered)
{
    confirm_transaction_ack ack;
    ConfirmTransaction(View(10, 5, Transfer()), Req(), ack);  // exactly half answer
    EXPECT_EQ(ack.code, 0);
    EXPECT_EQ(ack.message, "success");
    EXPECT_EQ(ack.txhash, "0x" + kHash);
    EXPECT_EQ(ack.percent, "1.000000");
    EXPECT_EQ(ack.sendsize, "5");
    EXPECT_EQ(ack.receivedsize, "5");
    EXPECT_EQ(ack.tx.at("txHash"), "0x" + kHash);
    EXPECT_EQ(ack.tx.at("Type"), "Tx");
}

TEST(ConfirmTransactionEndpoint, Refusals)
{
    struct Case
    {
        const char* name;
        size_t nodes;
        size_t atHeight;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no peer", 0, 0, -1, "Nodelist size is empty"},
        {"none at the height", 4, 0, -2, "FilterHeightNodeList size is empty"},
        {"fewer than half answered", 10, 4, -7, "The amount received was too small to verify transaction on-chain"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        confirm_transaction_ack ack;
        ConfirmTransaction(View(c.nodes, c.atHeight, Transfer()), Req(), ack);
        EXPECT_EQ(ack.code, c.code);
        EXPECT_EQ(ack.message, c.message);
    }
    // A copy that is not a transaction: refused, with the rate still shown.
    confirm_transaction_ack garbled;
    ConfirmTransaction(View(3, 3, "\xff\xff\xff"), Req(), garbled);
    EXPECT_EQ(garbled.code, 0);  // the query drops a copy that does not parse
    EXPECT_TRUE(garbled.tx.is_null());
    EXPECT_EQ(garbled.percent, "1.000000");
    // A height that is not decimal text is the endpoint's read failure, nobody asked.
    for (const std::string& height : std::vector<std::string>{"ten", "", "99999999999999999999", std::string(100000, '9')})
    {
        confirm_transaction_ack refused;
        ConfirmTransaction(View(3, 3, Transfer()), Req(height), refused);
        EXPECT_EQ(refused.code, kParseFailCode) << height.substr(0, 30);
        EXPECT_EQ(refused.message.rfind("pase fail:height is not a number: ", 0), 0u) << refused.message.substr(0, 80);
        EXPECT_LT(refused.message.size(), 200u);
        EXPECT_TRUE(refused.sendsize.is_null() || refused.sendsize == "");
    }
}

// A transaction this node accepted and then dropped is answered with its drop code.
TEST(ConfirmTransactionEndpoint, DroppedTransactionAnswersItsCode)
{
    ConfirmQueryView view = View(10, 10, Transfer());
    view.dropped = [](const std::string& hash, int32_t& code) {
        code = -105;
        return hash == kHash;
    };
    confirm_transaction_ack ack;
    ConfirmTransaction(view, Req(), ack);
    EXPECT_EQ(ack.code, kConfirmDropped);
    EXPECT_EQ(ack.message, "transaction dropped: hash " + kHash + " code -105");
}
