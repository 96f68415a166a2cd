// The console's transaction operations over a development chain: the node's real
// accounts, store and builders; only the height discovery is fixed and the hand-over
// recorded.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "builder_fixture.h"
#include "ca/console_tx.h"
#include "utils/base64.h"

using namespace buildtest;

namespace
{
// One hand-over as the network layer or the intake would have seen it.
struct HandOverCall
{
    std::string route;  // "here", "identity" or "to"
    // The transaction's identity for "identity", the given address for "to", and empty for "here".
    std::string to;
    // A copy of the message as it was at the hand-over, so the checks do not depend on what the
    // operation does with it afterwards.
    TxMsgReq request;
    CTransaction tx;
};

class ConsoleTx : public BuilderTest
{
protected:
    void SetUp() override
    {
        BuilderTest::SetUp();
        // The real services have to be in place first: the wrappers below save the default
        // builders before replacing them.
        _services = ConsoleTxServices::Default();
        _services.discoverHeight = [this](uint64_t& height) {
            // The height is filled in even when _heightResult reports a failure, so an operation
            // that ignored the code would carry on with a plausible value.
            height = Top();
            return _heightResult;
        };
        // The three hand-over routes end in the test: each records its call and returns
        // _handOverResult, and nothing is passed to the intake or the network.
        _services.handleHere = [this](const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx) {
            _calls.push_back({"here", "", *msg, tx});
            return _handOverResult;
        };
        _services.sendToIdentity = [this](const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx) {
            _calls.push_back({"identity", tx.identity(), *msg, tx});
            return _handOverResult;
        };
        _services.sendTo = [this](const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx,
                                  const std::string& addr) {
            _calls.push_back({"to", addr, *msg, tx});
            return _handOverResult;
        };
        // The builders run for real; what they were given is recorded.
        auto realStake = _services.createStake;
        // The real builder is captured by value before the member is replaced. Calling
        // _services.createStake from inside the wrapper would call the wrapper itself without end.
        _services.createStake = [this, realStake](const std::string& from, uint64_t amount, const std::string& info,
                                                  uint64_t height, TxHelper::emPledgeType kind, CTransaction& tx,
                                                  std::vector<TxHelper::Utxo>& vin, AgentType& type, Vrf& vrf,
                                                  double rate, bool find) {
            // Recorded before the real builder runs, so the values are there even when the builder
            // refuses them. Several tests rely on this and ignore the result of the run.
            _amounts.push_back(static_cast<int64_t>(amount));
            _heights.push_back(height);
            _rates.push_back(rate);
            return realStake(from, amount, info, height, kind, tx, vin, type, vrf, rate, find);
        };
        auto realInvest = _services.createInvest;
        _services.createInvest = [this, realInvest](const std::string& from, const std::string& to, uint64_t amount,
                                                    const std::string& info, uint64_t height,
                                                    TxHelper::emInvestType kind, CTransaction& tx,
                                                    std::vector<TxHelper::Utxo>& vin, AgentType& type, Vrf& vrf,
                                                    bool find) {
            _amounts.push_back(static_cast<int64_t>(amount));
            _heights.push_back(height);
            return realInvest(from, to, amount, info, height, kind, tx, vin, type, vrf, find);
        };
        auto realTx = _services.createTx;
        _services.createTx = [this, realTx](const std::vector<std::string>& from,
                                            const std::map<std::string, int64_t>& to, const std::string& info,
                                            uint64_t height, CTransaction& tx, AgentType& type, Vrf& vrf,
                                            bool find) {
            // A transfer can name several recipients, so each amount is recorded, in the order of
            // the map's keys.
            for (const auto& [addr, amount] : to)
            {
                _amounts.push_back(amount);
            }
            _heights.push_back(height);
            _infos.push_back(info);
            return realTx(from, to, info, height, tx, type, vrf, find);
        };
    }

    // Runs one operation on the typed text. The output is cleared first, so a check sees the last
    // run alone, and the text simply ends after its last character, which the operation meets as
    // the end of input.
    int Run(int (*operation)(std::istream&, std::ostream&, const ConsoleTxServices&), const std::string& typed)
    {
        std::istringstream in(typed);
        _out.str("");
        return operation(in, _out, _services);
    }

    // Answers in the order of the prompts: sender, recipient, amount, network check flag,
    // description. The recipient carries the 0x prefix and the sender does not, so both forms are
    // read in one go.
    std::string TransferInput(const std::string& amount, const std::string& description = "note") const
    {
        return Node(0) + "\n" + "0x" + Node(1) + "\n" + amount + "\n0\n" + description + "\n";
    }
    // Staking asks for no address: the answers are the amount, the commission percentage, the flag
    // and the description.
    std::string StakeInput(const std::string& amount, const std::string& percent = "20") const
    {
        return amount + "\n" + percent + "\n0\nnote\n";
    }
    std::string InvestInput(const std::string& amount) const
    {
        return Own() + "\n" + Node(1) + "\n" + amount + "\n0\nnote\n";
    }

    ConsoleTxServices _services;
    std::ostringstream _out;
    std::vector<HandOverCall> _calls;
    std::vector<int64_t> _amounts;
    // The heights given to the builders. An empty list shows that an operation stopped before
    // building anything.
    std::vector<uint64_t> _heights;
    std::vector<double> _rates;
    std::vector<std::string> _infos;
    // The code that the height discovery answers with; 0 is success.
    int _heightResult = 0;
    int _handOverResult = 0;
};

TEST_F(ConsoleTx, TransferIsBuiltAboveTheBaseAndHandedToItsIssuer)
{
    EXPECT_EQ(Run(HandleTransaction, TransferInput("0.29")), 0) << _out.str();
    ASSERT_EQ(_calls.size(), 1u);
    const HandOverCall& call = _calls[0];
    // The young chain's issuing node is this node: its intake runs here.
    EXPECT_EQ(call.route, "here");
    EXPECT_EQ(call.tx.identity(), Own());
    EXPECT_EQ(call.request.version(), kNodeVersion);
    EXPECT_EQ(call.request.txmsginfo().type(), 0u);
    // The message carries the current top, while the builder was given the height above it, as the
    // check on _heights shows.
    EXPECT_EQ(call.request.txmsginfo().nodeheight(), Top());
    ASSERT_EQ(_heights.size(), 1u);
    EXPECT_EQ(_heights[0], Top() + 1);
    EXPECT_FALSE(call.request.has_vrfinfo());
    // The message holds its own serialized transaction next to the object handed over; equal
    // hashes show that both are the same one.
    CTransaction sent;
    ASSERT_TRUE(sent.ParseFromString(call.request.txmsginfo().tx()));
    EXPECT_EQ(sent.hash(), call.tx.hash());
    EXPECT_EQ(sent.utxo().vout(0).addr(), Node(1));
    // One coin is 100000000 units. In floating point 0.29 times that comes out just below
    // 29000000, so cutting off the fraction would give 28999999; the amount must be converted
    // exactly.
    EXPECT_EQ(sent.utxo().vout(0).value(), 29000000);
    EXPECT_EQ(sent.info(), Base64Encode("note"));
    // Starts at 99 so that a height left unset could not match an empty field, which reads as 0.
    uint64_t utxoHeight = 99;
    ASSERT_EQ(TxHelper::GetTxUtxoHeight(sent, utxoHeight), 0);
    EXPECT_EQ(call.request.txmsginfo().txutxoheight(), utxoHeight);
    EXPECT_NE(_out.str().find("Transaction handed over, hash: " + sent.hash() + "\n"), std::string::npos);
}

TEST_F(ConsoleTx, AmountsAtAllThreePrompts)
{
    using Operation = int (*)(std::istream&, std::ostream&, const ConsoleTxServices&);
    struct Form
    {
        // The operation under test, the message it prints for a bad amount, and the number that
        // picks the matching input builder below.
        Operation operation;
        const char* refusal;
        int which;
    };
    const Form forms[] = {
        {HandleTransaction, "input amount error ! \n", 0},
        {HandleStake, "input stake amount error \n", 1},
        {HandleInvest, "Input delegate fee error!\n", 2},
    };
    const auto input = [this](int which, const std::string& amount) {
        return which == 0 ? TransferInput(amount) : which == 1 ? StakeInput(amount) : InvestInput(amount);
    };
    for (const auto& form : forms)
    {
        _amounts.clear();
        // The result is not checked: a builder may refuse so small an amount, but by then the
        // wrapper has recorded the value it was given.
        Run(form.operation, input(form.which, "0.29"));
        ASSERT_EQ(_amounts.size(), 1u) << form.which;
        EXPECT_EQ(_amounts[0], 29000000) << form.which;
        // An exponent, a sign and a missing digit on either side of the point are refused.
        // 92233720369 coins are the first whole number whose units exceed a signed 64-bit value,
        // which ends at 92233720368.54775807 coins; the last entry does not even fit 64 bits as
        // typed.
        for (const char* refused : {"1e5", "-1", ".5", "5.", "92233720369", "1000000000000000000000"})
        {
            _amounts.clear();
            EXPECT_EQ(Run(form.operation, input(form.which, refused)), kConsoleBadAmount) << refused;
            EXPECT_NE(_out.str().find(form.refusal), std::string::npos) << refused;
            EXPECT_TRUE(_amounts.empty()) << refused;
        }
    }
}

TEST_F(ConsoleTx, DescriptionUpTo768Bytes)
{
    EXPECT_EQ(Run(HandleTransaction, TransferInput("1", std::string(768, 'd'))), 0);
    ASSERT_EQ(_infos.size(), 1u);
    // Base64 turns each 3 bytes into 4 characters, so 768 bytes become 1024.
    EXPECT_EQ(_infos[0].size(), 1024u);
    EXPECT_EQ(Run(HandleTransaction, TransferInput("1", std::string(769, 'd'))), kConsoleLongDescription);
    EXPECT_NE(_out.str().find("The information entered exceeds the specified length\n"), std::string::npos);
    // Still one entry: the description of 769 bytes was refused before the builder was called.
    EXPECT_EQ(_infos.size(), 1u);
    // Blanks are part of the description; the rest of the flag's line is not (a
    // second sender: the first one's output is pending now).
    EXPECT_EQ(Run(HandleTransaction, Node(2) + "\n" + Node(1) + "\n1\n0 ignored\n two words \n"), 0);
    ASSERT_EQ(_infos.size(), 2u);
    EXPECT_EQ(_infos[1], Base64Encode(" two words "));
}

TEST_F(ConsoleTx, CommissionPercentages)
{
    // Both ends of the range from 1 to 50, and the step from one digit to two. The result of the
    // run is ignored because the real builder refuses a stake of 1 coin after the rate has been
    // recorded.
    for (const char* percent : {"1", "9", "10", "49", "50"})
    {
        _rates.clear();
        Run(HandleStake, StakeInput("1", percent));
        ASSERT_EQ(_rates.size(), 1u) << percent;
        EXPECT_DOUBLE_EQ(_rates[0], std::stoi(percent) / 100.0) << percent;
    }
    Run(HandleStake, StakeInput("1", "20"));
    EXPECT_NE(_out.str().find("\n0.20000000\n"), std::string::npos);
    // 0 and 51 lie just outside the range. "05" would be in range as a number but is refused for
    // its leading zero.
    for (const char* percent : {"0", "05", "51", "100"})
    {
        _rates.clear();
        EXPECT_EQ(Run(HandleStake, StakeInput("1", percent)), kConsoleBadPercent) << percent;
        EXPECT_NE(_out.str().find("input the bonus pumping percentage error\n"), std::string::npos);
        EXPECT_TRUE(_rates.empty());
    }
}

TEST_F(ConsoleTx, NetworkCheckFlagMustBeZeroOrOne)
{
    for (const char* flag : {"2", "yes"})
    {
        _heights.clear();
        EXPECT_EQ(Run(HandleTransaction, Own() + "\n" + Node(1) + "\n1\n" + flag + "\nnote\n"), kConsoleBadFlag);
        EXPECT_NE(_out.str().find("Error in parameter input\n"), std::string::npos);
        // A flag other than 0 or 1 stops the operation before the builder is called.
        EXPECT_TRUE(_heights.empty());
    }
}

TEST_F(ConsoleTx, FailuresAfterTheQuestionsAreShownWithTheirCode)
{
    LogCapture log;
    _heightResult = -5;
    EXPECT_EQ(Run(HandleTransaction, TransferInput("1")), kConsoleNoHeight);
    EXPECT_NE(_out.str().find("(code -5)"), std::string::npos);
    // Without a height there is nothing to build on, so the builder must not have been called.
    EXPECT_TRUE(_heights.empty());
    _heightResult = 0;

    // The stake builder refuses 1 coin: its code is shown, nothing is handed over.
    EXPECT_EQ(Run(HandleStake, StakeInput("1")), kConsoleNotBuilt);
    EXPECT_NE(_out.str().find("it could not be built (code -3)"), std::string::npos);
    EXPECT_TRUE(_calls.empty());

    // A refused hand-over: shifted by -100 for all but the transfer.
    _handOverResult = -7;
    EXPECT_EQ(Run(HandleTransaction, TransferInput("1")), kConsoleNotHandedOver);
    EXPECT_NE(_out.str().find("Transaction not handed over (code -7)"), std::string::npos);
    // Stands in for the real builder so that the run gets as far as the hand-over. The identity is
    // this node's own, which leads to the local intake and its code -7; shifted by -100 that is
    // shown as -107.
    _services.createInvest = [this](const std::string&, const std::string&, uint64_t, const std::string&, uint64_t,
                                    TxHelper::emInvestType, CTransaction& tx, std::vector<TxHelper::Utxo>&,
                                    AgentType& type, Vrf&, bool) {
        tx.set_identity(Own());
        tx.set_hash("investhash");
        type = AgentType::Default;
        return 0;
    };
    _services.txUtxoHeight = [](const CTransaction&, uint64_t& height) {
        height = 0;
        return 0;
    };
    EXPECT_EQ(Run(HandleInvest, InvestInput("1")), kConsoleNotHandedOver);
    EXPECT_NE(_out.str().find("Transaction not handed over (code -107), hash: investhash"), std::string::npos);
    // The failure must reach the log as well as the console, with the shifted code and the hash,
    // in any of the captured lines.
    bool recorded = false;
    for (const auto& line : log.Lines())
    {
        recorded = recorded || line.find("Transaction result,ret:-107  txHash:investhash") != std::string::npos;
    }
    EXPECT_TRUE(recorded);

    // Now the transaction is built but the height of its inputs is not found. That has a code of
    // its own, different from a failed build or a refused hand-over.
    _services.txUtxoHeight = [](const CTransaction&, uint64_t&) { return -2; };
    EXPECT_EQ(Run(HandleInvest, InvestInput("1")), kConsoleNoInputHeight);
    EXPECT_NE(_out.str().find("the height of its inputs was not found (code -2)"), std::string::npos);
}

TEST_F(ConsoleTx, HandOverRouteByIdentityAndAgentType)
{
    struct Case
    {
        bool bonus;
        AgentType type;
        bool self;
        const char* route;
    };
    // The type Vrf sends to the identity, unless that is this node. For the other types a transfer
    // goes to the identity's address or, when that is this node, stays here, while a bonus stays
    // here even when the identity is another node.
    const Case cases[] = {
        {false, AgentType::Vrf, false, "identity"}, {false, AgentType::Vrf, true, "here"},
        {false, AgentType::Default, true, "here"},  {false, AgentType::Default, false, "to"},
        {false, AgentType::Local, false, "to"},     {true, AgentType::Vrf, false, "identity"},
        {true, AgentType::Default, false, "here"},  {true, AgentType::Local, true, "here"},
    };
    _services.txUtxoHeight = [](const CTransaction&, uint64_t& height) {
        height = 3;
        return 0;
    };
    // Both reward checks pass, so the bonus rows get as far as the hand-over.
    _services.rewardQualification = [](const std::string&, uint64_t) { return 0; };
    _services.rewardNotClaimed = [](const std::string&, uint64_t) { return 0; };
    for (const auto& c : cases)
    {
        const std::string identity = c.self ? Own() : Node(2);
        Vrf proof;
        proof.mutable_vrfdata()->set_hash("proof");
        const auto fill = [&](CTransaction& tx, AgentType& type, Vrf& vrf) {
            tx.set_identity(identity);
            tx.set_hash("h");
            type = c.type;
            vrf = proof;
        };
        // Captures variables of this loop pass by reference, so it must not be called after the
        // pass ends. Each pass installs its own before running.
        _services.createTx = [&](const std::vector<std::string>&, const std::map<std::string, int64_t>&,
                                 const std::string&, uint64_t, CTransaction& tx, AgentType& type, Vrf& vrf, bool) {
            fill(tx, type, vrf);
            return 0;
        };
        _services.createBonus = [&](const std::string&, const std::string&, uint64_t, CTransaction& tx,
                                    std::vector<TxHelper::Utxo>&, AgentType& type, Vrf& vrf, bool) {
            fill(tx, type, vrf);
            return 0;
        };
        _calls.clear();
        EXPECT_EQ(c.bonus ? Run(HandleBonus, "0\nnote\n") : Run(HandleTransaction, TransferInput("1")), 0);
        // An ASSERT, since the checks that follow read the first call.
        ASSERT_EQ(_calls.size(), 1u);
        EXPECT_EQ(_calls[0].route, c.route) << c.bonus << static_cast<int>(c.type) << c.self;
        if (_calls[0].route == std::string("to"))
        {
            EXPECT_EQ(_calls[0].to, identity);
        }
        EXPECT_EQ(_calls[0].request.has_vrfinfo(), c.type == AgentType::Vrf);
        EXPECT_EQ(_calls[0].request.txmsginfo().txutxoheight(), 3u);
    }
}

TEST_F(ConsoleTx, BonusQualificationComesFirst)
{
    _services.rewardQualification = [](const std::string&, uint64_t) { return -1; };
    EXPECT_EQ(Run(HandleBonus, "0\nnote\n"), kConsoleNotQualified);
    // The whole output is the refusal: no question may be printed before the qualification is
    // known.
    EXPECT_EQ(_out.str(), "You do not meet the qualification for rewards\n");
    _services.rewardQualification = [](const std::string&, uint64_t) { return 0; };
    // The node now qualifies but the second check fails, which has a code and a message of its
    // own.
    _services.rewardNotClaimed = [](const std::string&, uint64_t) { return -3; };
    EXPECT_EQ(Run(HandleBonus, "0\nnote\n"), kConsoleAlreadyClaimed);
    EXPECT_EQ(_out.str(), "You have already received the reward\n");
}

TEST_F(ConsoleTx, EndOfInputAtAnyPromptEndsQuietly)
{
    const std::string full = TransferInput("1");
    // Cut the typed text after each of its lines but the last.
    size_t at = 0;
    // The input has five lines, so the text is cut after the first to the fourth. The last line
    // break is left out by the comparison with the size, because there the answers are complete.
    while ((at = full.find('\n', at)) != std::string::npos && at + 1 < full.size())
    {
        ++at;
        EXPECT_EQ(Run(HandleTransaction, full.substr(0, at)), kConsoleInputEnded) << at;
        // Input that ends is not a wrong answer, so none of the messages for bad input may appear.
        EXPECT_EQ(_out.str().find("error"), std::string::npos);
    }
    EXPECT_TRUE(_calls.empty());
    EXPECT_EQ(Run(HandleUnstake, ""), kConsoleInputEnded);
    EXPECT_EQ(Run(HandleUnstake, Own() + "\n"), kConsoleInputEnded);
    // The second unstake run got past the address, listed no pledges for this node and reached the
    // prompt for the utxo before the input ended.
    EXPECT_NE(_out.str().find("-- Current pledge amount: -- \n\nutxo:"), std::string::npos);
}
}  // namespace
