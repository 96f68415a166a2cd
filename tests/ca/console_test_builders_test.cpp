// The test-console builders over a development chain: the real accounts, store and
// transfer builder; only the hand-over (and, where a case needs it, one service) is
// replaced.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "../utils/temp_cwd.h"
#include "builder_fixture.h"
#include "ca/algorithm_block.h"
#include "ca/console_test_builders.h"
#include "proto/block.pb.h"
#include "utils/hex_code.h"

using namespace buildtest;

namespace
{
// Matches any part of a captured line, so callers need not know the prefix a log line carries.
bool Logged(const LogCapture& log, const std::string& text)
{
    for (const auto& line : log.Lines())
    {
        if (line.find(text) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// One recorded hand-over. The message is copied, not shared, so a test can still read it after the
// builder has returned.
struct HandOver
{
    std::string route;  // "here" or "identity"
    TxMsgReq request;
    CTransaction tx;
};

// Fixture for the builders that submit transfers. SetUp starts from the default services and
// replaces the two ways of handing a transaction over with recorders, so nothing is sent.
// Transaction building stays real but is recorded too, which lets a test tell a refusal before
// building (_built unchanged) from one after it (_built grown, _calls empty).
class TestBuilders : public BuilderTest
{
protected:
    void SetUp() override
    {
        BuilderTest::SetUp();
        _services = TestTransferServices::Default();
        _services.handleHere = [this](const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx) {
            _calls.push_back({"here", *msg, tx});
            return _handOverResult;
        };
        _services.sendToIdentity = [this](const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx) {
            _calls.push_back({"identity", *msg, tx});
            return _handOverResult;
        };
        // The real builder is copied out before the slot is overwritten, and the lambda holds that
        // copy. Calling through _services.createTx from inside would call the lambda itself
        // without end.
        auto realTx = _services.createTx;
        _services.createTx = [this, realTx](const std::vector<std::string>& from,
                                            const std::map<std::string, int64_t>& to, const std::string& info,
                                            uint64_t height, CTransaction& tx, AgentType& type, Vrf& vrf,
                                            bool find) {
            _built.push_back({from, to});
            return realTx(from, to, info, height, tx, type, vrf, find);
        };
    }

    // The whole typed session is given at once, so running out of input shows up as an ended
    // stream. The output is cleared first and holds the text of the latest run only.
    int Run(int (*tool)(std::istream&, std::ostream&, const TestTransferServices&), const std::string& typed)
    {
        std::istringstream in(typed);
        _out.str("");
        return tool(in, _out, _services);
    }

    // The recipients of the one transaction handed over (outputs before change and gas).
    std::map<std::string, int64_t> Paid() const
    {
        std::map<std::string, int64_t> paid;
        // The check does not stop the helper, so the empty case still needs its own return before
        // _calls[0] is read. Tests with several runs must clear _calls between them.
        EXPECT_EQ(_calls.size(), 1u);
        if (_calls.empty())
        {
            return paid;
        }
        // Decodes the bytes inside the request instead of using the transaction recorded beside
        // it, so the amounts are those a receiver of the message would see.
        CTransaction sent;
        EXPECT_TRUE(sent.ParseFromString(_calls[0].request.txmsginfo().tx()));
        const auto& vouts = sent.utxo().vout();
        // The last two outputs are left out. With three outputs only index 0 is taken; with two or
        // fewer the loop does not run, as the size is signed and nothing wraps.
        for (int i = 0; i + 2 < vouts.size(); ++i)
        {
            paid[vouts[i].addr()] = vouts[i].value();
        }
        return paid;
    }

    TestTransferServices _services;
    std::ostringstream _out;
    std::vector<HandOver> _calls;
    std::vector<std::pair<std::vector<std::string>, std::map<std::string, int64_t>>> _built;
    int _handOverResult = 0;
};
}  // namespace

TEST(TestBuilderInput, TypedAmountsAreTruncatedAndIntervalsFitThePause)
{
    // One coin is 100000000 units, so 0.000000019 is 1.9 units and is cut to 1. The largest whole
    // amount is 92233720368: scaled it still fits a signed 64-bit value, while 92233720369 does
    // not and is refused below.
    const std::pair<const char*, int64_t> amounts[] = {
        {"0.000000019", 1},  // a half-unit rounding term would give 2
        {"1", 100000000},
        {"0.5", 50000000},
        {"92233720368", 9223372036800000000},
    };
    for (const auto& [text, units] : amounts)
    {
        EXPECT_EQ(TruncatedAmountUnits(text), std::optional<int64_t>(units)) << text;
    }
    for (const std::string& text : std::vector<std::string>{"", "-1", "1.", ".5", "1e5", "abc", "1.2.3", "92233720369",
                                                           std::string(129, '1')})
    {
        EXPECT_EQ(TruncatedAmountUnits(text), std::nullopt) << text;
    }

    // Seconds become microseconds in an int. 2147 gives 2147000000, below the 32-bit limit of
    // 2147483647, and 2148 would pass it. The fraction is cut here too: 0.0000019 seconds is 1.9
    // microseconds and gives 1.
    const std::pair<const char*, int> pauses[] = {{"2.5", 2500000}, {"0", 0}, {"2147", 2147000000}, {"0.0000019", 1}};
    for (const auto& [text, micros] : pauses)
    {
        EXPECT_EQ(AutoTxPauseMicros(text), std::optional<int>(micros)) << text;
    }
    for (const char* text : {"2148", "-1", "1e3", "", "x", "99999999999999999999"})
    {
        EXPECT_EQ(AutoTxPauseMicros(text), std::nullopt) << text;
    }
}

TEST_F(TestBuilders, SubmittedTransferMessageAndRoute)
{
    LogCapture log;
    struct Case
    {
        AgentType type;
        bool self;
        const char* route;
        bool proof;
    };
    // Only a Vrf transaction whose identity is another node goes to that identity; when the
    // identity is this node, it is handled here but still carries the proof. The stub below fills
    // the proof for every type, so its absence in the last two rows is the builder's choice.
    const Case cases[] = {
        {AgentType::Vrf, false, "identity", true},
        {AgentType::Vrf, true, "here", true},
        {AgentType::Default, false, "here", false},
        {AgentType::Local, false, "here", false},
    };
    // A fixed height of 7 makes the value recognisable in the message, where it must not be mixed
    // up with the node height.
    _services.txUtxoHeight = [](const CTransaction&, uint64_t& height) {
        height = 7;
        return 0;
    };
    for (const auto& c : cases)
    {
        _calls.clear();
        _services.createTx = [&](const std::vector<std::string>&, const std::map<std::string, int64_t>&,
                                 const std::string& info, uint64_t height, CTransaction& tx, AgentType& type,
                                 Vrf& vrf, bool find) {
            EXPECT_EQ(info, "");
            // The transaction is built for the block after the top, while the message reports the
            // top itself as the node height.
            EXPECT_EQ(height, Top() + 1);
            EXPECT_FALSE(find);
            tx.set_identity(c.self ? Own() : Node(2));
            tx.set_hash("h");
            type = c.type;
            vrf.mutable_vrfdata()->set_hash("proof");
            return 0;
        };
        // Two results are kept apart: the return value says whether the transfer was built and
        // handed over, and this variable receives what the hand-over answered. Starting at 1 and
        // expecting -7 with a return of 0 shows that a refused hand-over does not count as a
        // failed submission.
        int handOver = 1;
        _handOverResult = -7;
        ASSERT_EQ(SubmitTestTransfer({Node(0)}, {{Node(1), 1}}, _services, handOver), 0);
        EXPECT_EQ(handOver, -7);
        ASSERT_EQ(_calls.size(), 1u);
        const TxMsgReq& request = _calls[0].request;
        EXPECT_EQ(_calls[0].route, std::string(c.route)) << static_cast<int>(c.type) << c.self;
        EXPECT_EQ(request.version(), kNodeVersion);
        EXPECT_EQ(request.txmsginfo().type(), 0u);
        EXPECT_EQ(request.txmsginfo().nodeheight(), Top());
        EXPECT_EQ(request.txmsginfo().txutxoheight(), 7u);
        EXPECT_EQ(request.has_vrfinfo(), c.proof);
        CTransaction sent;
        ASSERT_TRUE(sent.ParseFromString(request.txmsginfo().tx()));
        EXPECT_EQ(sent.identity(), c.self ? Own() : Node(2));
    }
    EXPECT_TRUE(Logged(log, "Transaction result, ret:-7  txHash: h"));
}

TEST_F(TestBuilders, SubmissionStopsAtTheFirstFailedStep)
{
    LogCapture log;
    int handOver = 0;
    // The real builder runs here and succeeds, so the failure comes after building and before any
    // hand-over.
    _services.txUtxoHeight = [](const CTransaction&, uint64_t&) { return -2; };
    EXPECT_EQ(SubmitTestTransfer({Node(0)}, {{Node(1), kCoin}}, _services, handOver), kTestBuilderNoUtxoHeight);
    EXPECT_TRUE(Logged(log, "GetTxUtxoHeight fail!!! ret = -2"));

    // The failing height service is still in place, yet the code returned is that of the top: the
    // top is asked for first. _built stays at 1 because this second call ends before building.
    _services.top = [](uint64_t&) { return static_cast<int>(DBStatus::DB_NOT_FOUND); };
    EXPECT_EQ(SubmitTestTransfer({Node(0)}, {{Node(1), kCoin}}, _services, handOver), kTestBuilderNoTop);
    EXPECT_TRUE(Logged(log, "db get top failed!!"));
    EXPECT_EQ(_built.size(), 1u);
    EXPECT_TRUE(_calls.empty());
}

TEST_F(TestBuilders, MultiTxPaysTheChosenLinesOfTheFile)
{
    TempCwd cwd;
    // Windows line ends: a kept carriage return would make every address invalid.
    WriteFile(kReceiverListFile, Node(1) + "\r\n" + Node(2) + "\r\n0x" + Node(3) + "\r\n" + Investor(0) + "\r\n");
    // Indexes count lines from 0, so 2 2 picks the third line alone, Node(3). Its 0x prefix and
    // the sender's are both dropped, and the amount of 1.9 units is cut to 1.
    ASSERT_EQ(Run(MultiTx, "0x" + Node(0) + " 0.000000019 2 2"), 0) << _out.str();
    EXPECT_EQ(_out.str(), "input fromaddr >:input amount>:please input start index>:please input end index>:");
    EXPECT_EQ(Paid(), (std::map<std::string, int64_t>{{Node(3), 1}}));
    ASSERT_EQ(_built.size(), 1u);
    EXPECT_EQ(_built[0].first, std::vector<std::string>{Node(0)});

    // Paid expects exactly one recorded hand-over, so the first is removed. The range 1 to 3
    // includes both ends, and each receiver gets the full 2 coins rather than a share of them.
    _calls.clear();
    ASSERT_EQ(Run(MultiTx, Node(1) + " 2 1 3"), 0) << _out.str();  // Node(0)'s output is pending now
    EXPECT_EQ(Paid(), (std::map<std::string, int64_t>{{Node(2), 2 * kCoin}, {Node(3), 2 * kCoin}, {Investor(0), 2 * kCoin}}));
}

TEST_F(TestBuilders, MultiTxRefusesWhatTheFileCannotServe)
{
    TempCwd cwd;
    // The new directory holds no receiver file. No prompt appears in the output, so the file is
    // opened before anything is asked.
    EXPECT_EQ(Run(MultiTx, Node(0) + " 1 0 0"), kTestBuilderNoFile);
    EXPECT_EQ(_out.str(), "open file error\n");

    WriteFile(kReceiverListFile, Node(1) + "\n" + Node(2) + "\n" + Node(3));  // no line end after the last
    // With three lines the valid indexes are 0 to 2, and the start may not lie after the end. A
    // sign or a letter is a bad index, whereas a lone 0 leaves the second index unread and is
    // reported as ended input.
    const struct
    {
        const char* indexes;
        int code;
    } cases[] = {
        {"3 3", kTestBuilderBadIndex},  {"0 3", kTestBuilderBadIndex}, {"2 1", kTestBuilderBadIndex},
        {"-1 0", kTestBuilderBadIndex}, {"x 1", kTestBuilderBadIndex}, {"0", kTestBuilderInputEnded},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Run(MultiTx, Node(0) + " 1 " + c.indexes), c.code) << c.indexes;
    }
    EXPECT_EQ(Run(MultiTx, Node(0) + " 1x 0 0"), kTestBuilderBadAmount);
    // None of the refusals so far reached the transaction builder.
    EXPECT_TRUE(_built.empty());
    ASSERT_EQ(Run(MultiTx, Node(0) + " 1 2 2"), 0);  // the last line counts without its line end
    EXPECT_EQ(Paid(), (std::map<std::string, int64_t>{{Node(3), kCoin}}));

    std::string many;
    for (size_t i = 0; i <= kMaxReceiverFileLines; ++i)
    {
        many += Node(1) + "\n";
    }
    WriteFile(kReceiverListFile, many);
    EXPECT_EQ(Run(MultiTx, Node(0) + " 1 0 0"), kTestBuilderTooMany);
    EXPECT_EQ(_built.size(), 1u);
}

TEST_F(TestBuilders, MultiTransactionFromAllTypedSendersToAllReceivers)
{
    // Typed order: the number of senders, their addresses, the number of receivers, then an
    // address and amount for each. Node(2) appears with 1 and again, with a 0x prefix, with 5; the
    // prefix is removed before duplicates are compared, so both count as one receiver.
    const std::string typed = "2 " + Node(0) + " 0x" + Node(1) + " 3 " + Node(2) + " 1 " + Node(3) + " 0.5 0x" +
                              Node(2) + " 5";
    ASSERT_EQ(Run(MultiTransaction, typed), 0) << _out.str();
    EXPECT_EQ(_out.str(),
              "Number of initiator accounts:Initiating account1: Initiating account2: "
              "Number of receiver accounts:Receiving account1: amount : Receiving account2: amount : "
              "Receiving account3: amount : ");
    ASSERT_EQ(_built.size(), 1u);
    EXPECT_EQ(_built[0].first, (std::vector<std::string>{Node(0), Node(1)}));
    // The receiver typed twice keeps its first amount.
    EXPECT_EQ(Paid(), (std::map<std::string, int64_t>{{Node(2), kCoin}, {Node(3), kCoin / 2}}));
}

TEST_F(TestBuilders, MultiTransactionRefusals)
{
    LogCapture log;
    // No initiator: the builder is still asked and refuses.
    EXPECT_EQ(Run(MultiTransaction, "0 1 " + Node(2) + " 1"), kTestBuilderNotBuilt);
    // The attempt is recorded with an empty sender list, and the real builder's refusal is passed
    // on as kTestBuilderNotBuilt.
    ASSERT_EQ(_built.size(), 1u);
    EXPECT_TRUE(_built[0].first.empty());
    EXPECT_TRUE(Logged(log, "CreateTxTransaction error!!"));

    // One more than the permitted number of accounts. The same limit is tried first as the sender
    // count and then, after a valid sender, as the receiver count.
    const std::string over = std::to_string(kMaxTypedAccounts + 1);
    const std::pair<std::string, int> cases[] = {
        {over, kTestBuilderBadCount},
        {"1 " + Node(0) + " " + over, kTestBuilderBadCount},
        {"x", kTestBuilderBadCount},
        {"1 " + Node(0) + " 1 " + Node(2) + " -1", kTestBuilderBadAmount},
        {"2 " + Node(0), kTestBuilderInputEnded},
        {"", kTestBuilderInputEnded},
    };
    for (const auto& [typed, code] : cases)
    {
        EXPECT_EQ(Run(MultiTransaction, typed), code) << typed;
    }
    // The single entry is the attempt without senders above; none of the listed inputs got as far
    // as building.
    EXPECT_EQ(_built.size(), 1u);
    EXPECT_TRUE(_calls.empty());
}

TEST_F(TestBuilders, ImitatedGenesisBlockIsSignedAndHashedInOrder)
{
    TempCwd cwd;
    std::ostringstream out;
    ASSERT_EQ(ImitateCreateTxStruct(out, ImitateGenesisServices::Default()), 0) << out.str();
    EXPECT_EQ(out.str(), "");
    const std::string hex = ReadFile(kHexBlockFile);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    CBlock block;
    ASSERT_TRUE(block.ParseFromString(Hex2Str(hex)));
    // Encoding the parsed block again must give the same text, which shows that the file holds
    // exactly one block and that parsing lost nothing.
    EXPECT_EQ(Str2Hex(block.SerializeAsString()), hex);
    EXPECT_FALSE(std::filesystem::exists(std::string(kHexBlockFile) + ".tmp"));

    const std::string a = Own();
    Account account;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account), 0);
    EXPECT_EQ(block.time(), kImitatedGenesisTime);
    EXPECT_EQ(block.height(), 0);
    EXPECT_EQ(block.prevhash(), std::string(64, '0'));
    EXPECT_EQ(block.data(), R"({"Name":"zor development network","Type":"Genesis"})");
    ASSERT_EQ(block.txs_size(), 1);
    const CTransaction& tx = block.txs(0);
    EXPECT_EQ(tx.identity(), a);
    EXPECT_EQ(tx.type(), "Genesis");
    EXPECT_EQ(tx.txtype(), 4294967295u);
    EXPECT_EQ(tx.time(), 1721088000000000u);
    ASSERT_EQ(tx.utxo().owner_size(), 1);
    EXPECT_EQ(tx.utxo().owner(0), a);
    ASSERT_EQ(tx.utxo().vin_size(), 1);
    ASSERT_EQ(tx.utxo().vin(0).prevout_size(), 1);
    EXPECT_EQ(tx.utxo().vin(0).prevout(0).hash(), std::string(64, '0'));
    ASSERT_EQ(tx.utxo().vout_size(), 1);
    EXPECT_EQ(tx.utxo().vout(0).addr(), a);
    EXPECT_EQ(tx.utxo().vout(0).value(), 7000000000000000000);

    // The input's signature covers the input before it was signed; the owner's the
    // utxo with its output and without its own signature.
    CTxInput unsignedVin = tx.utxo().vin(0);
    // Each signature is checked by removing it from a copy and hashing the rest, which repeats
    // what was signed. This works only if no other field of the input changed after signing.
    unsignedVin.clear_vinsign();
    EXPECT_EQ(tx.utxo().vin(0).vinsign().pub(), account.GetPubStr());
    EXPECT_TRUE(account.Verify(Getsha256hash(unsignedVin.SerializeAsString()), tx.utxo().vin(0).vinsign().sign()));
    CTxUtxo unsignedUtxo = tx.utxo();
    // Only the owner's signature is cleared, so the signed bytes include the input's signature.
    // The input must therefore be signed first; signing it afterwards would make this signature
    // fail.
    unsignedUtxo.clear_multisign();
    ASSERT_EQ(tx.utxo().multisign_size(), 1);
    EXPECT_TRUE(account.Verify(Getsha256hash(unsignedUtxo.SerializeAsString()), tx.utxo().multisign(0).sign()));

    CTransaction unhashedTx = tx;
    // The hash covers the transaction with both signatures in place and its own hash field empty,
    // so it has to be set after signing.
    unhashedTx.clear_hash();
    EXPECT_EQ(tx.hash(), Getsha256hash(unhashedTx.SerializeAsString()));
    CBlock unhashed = block;
    // Only the block hash is cleared and the Merkle root stays in the copy, so the block hash
    // depends on the root. The order is transaction hash, then root, then block hash; a change to
    // an earlier one makes the later ones stale.
    unhashed.clear_hash();
    EXPECT_EQ(block.merkleroot(), ca_algorithm::CalcBlockMerkle(unhashed));
    EXPECT_EQ(block.hash(), Getsha256hash(unhashed.SerializeAsString()));
}

TEST_F(TestBuilders, ImitatedGenesisFailuresWriteNoFile)
{
    TempCwd cwd;
    ImitateGenesisServices services = ImitateGenesisServices::Default();
    std::ostringstream out;

    // The list is replaced by two other accounts, so this node's own account is missing from it.
    // The call stops with the message before it signs anything.
    services.accounts = [this](std::vector<std::string>& list) { list = {Node(0), Node(1)}; };
    EXPECT_EQ(ImitateCreateTxStruct(out, services), kImitateNoGenesisAccount);
    EXPECT_EQ(out.str(), "The Genesis account is not in the node list !\n");

    // A default account without its key cannot sign the input.
    services = ImitateGenesisServices::Default();
    // Returns success with an address and public key but no private key. Fetching the account
    // therefore passes, and the failure comes at the first signature, that of the input.
    services.defaultAccount = [this](Account& account) {
        std::string addr = Own();
        std::string pub = txtest::DevAccountsHeld::Pub(addr);
        account.SetAddr(addr);
        account.SetPubStr(pub);
        return 0;
    };
    EXPECT_EQ(ImitateCreateTxStruct(out, services), kImitateInputNotSigned);

    // The file cannot be written: only the message is left.
    std::filesystem::create_directory(std::string(kHexBlockFile) + ".tmp");
    // A directory now occupies the temporary path, so it cannot be opened as a file. The stream is
    // emptied because it still holds the message of the first failure.
    out.str("");
    EXPECT_EQ(ImitateCreateTxStruct(out, ImitateGenesisServices::Default()), kImitateFileFailed);
    EXPECT_EQ(out.str(), "Open file failed!\n");
    // Covers all three failed attempts, since they share this directory.
    EXPECT_FALSE(std::filesystem::exists(kHexBlockFile));
}

TEST(GasEstimate, OneInputPerOwnerInAscendingOrder)
{
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare> chosen;
    // Inserted out of order on purpose: b before a, and h3 before h1. The result must list owner a
    // first and put h1 before h3 inside b's input, so it cannot simply follow insertion.
    chosen.insert({3, b, "h3", 0});
    chosen.insert({1, b, "h1", 2});
    chosen.insert({2, a, "h2", 1});
    const CTransaction tx = GasEstimateTransaction(chosen);
    EXPECT_EQ(tx.type(), "Tx");
    EXPECT_EQ(tx.data(), "");
    ASSERT_EQ(tx.utxo().owner_size(), 2);
    EXPECT_EQ(tx.utxo().owner(0), a);
    EXPECT_EQ(tx.utxo().owner(1), b);
    ASSERT_EQ(tx.utxo().vin_size(), 2);
    // Lists the spent outputs of one input as pairs of hash and index, in stored order, so that
    // grouping and order are compared together.
    const auto prevOuts = [&](int i) {
        std::vector<std::pair<std::string, uint32_t>> list;
        for (const auto& p : tx.utxo().vin(i).prevout())
        {
            list.emplace_back(p.hash(), p.n());
        }
        return list;
    };
    EXPECT_EQ(prevOuts(0), (std::vector<std::pair<std::string, uint32_t>>{{"h2", 1}}));
    EXPECT_EQ(prevOuts(1), (std::vector<std::pair<std::string, uint32_t>>{{"h1", 2}, {"h3", 0}}));
    // The sequence is the position of the input, 0 for a and 1 for b, not a value taken from the
    // outputs.
    EXPECT_EQ(tx.utxo().vin(0).sequence(), 0u);
    EXPECT_EQ(tx.utxo().vin(1).sequence(), 1u);
}

TEST_F(TestBuilders, PrecomputedGasCountsTheDistinctOutputs)
{
    GasPrecomputeServices services = GasPrecomputeServices::Default();
    std::vector<uint64_t> counts;
    std::vector<CTransaction> estimated;
    // Records the arguments and then calls the real calculation, so the printed gas is genuine and
    // can be worked out again from the recorded transaction.
    services.generateGas = [&](const CTransaction& tx, uint64_t count, uint64_t& gas) {
        counts.push_back(count);
        estimated.push_back(tx);
        return GenerateGas(tx, count, gas);
    };
    const auto run = [&](const std::string& typed, std::string& printed) {
        std::istringstream in(typed);
        std::ostringstream out;
        const int ret = PrecomputeGas(in, out, services);
        printed = out.str();
        return ret;
    };
    // The count is that of different addresses among receiver, sender and VirtualBurnGas. Paying
    // Node(1) gives 3; paying the sender itself, with or without 0x, or paying VirtualBurnGas
    // makes two of them equal and gives 2.
    const std::pair<std::string, uint64_t> cases[] = {
        {Node(1), 3}, {Node(0), 2}, {"0x" + Node(0), 2}, {"VirtualBurnGas", 2}};
    std::string printed;
    for (const auto& [to, count] : cases)
    {
        counts.clear();
        ASSERT_EQ(run("0x" + Node(0) + " " + to, printed), 0) << to;
        ASSERT_EQ(counts, std::vector<uint64_t>{count}) << to;
        uint64_t gas = 0;
        ASSERT_EQ(GenerateGas(estimated.back(), count, gas), 0);
        EXPECT_EQ(printed, "please input fromaddr >:please input toaddr >:" + std::string(39, '-') +
                               "\ngas = " + std::to_string(gas) + "\n");
    }
    // The estimate spends every output of the sender.
    uint64_t total = 0;
    UtxoSet all;
    // Uses the same limit as the tool, so both see the same set. As one address owns all of it,
    // the estimate has a single input, and its number of spent outputs must equal the size of the
    // set.
    ASSERT_EQ(TxHelper::FindUtxo({Node(0)}, TxHelper::kMaxVinSize, total, all, false), 0);
    ASSERT_EQ(estimated.back().utxo().vin_size(), 1);
    EXPECT_EQ(static_cast<size_t>(estimated.back().utxo().vin(0).prevout_size()), all.size());
    EXPECT_EQ(estimated.back().utxo().owner(0), Node(0));
}

TEST(PrecomputedGas, EachFailurePrintsItsMessage)
{
    using UtxoSet = std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>;
    struct Case
    {
        int found;
        bool empty;
        int generated;
        const char* message;
        int code;
    };
    // The first row fails although the set is filled, so the return code counts before the
    // contents. The second succeeds with an empty set, which has its own code. Each row gets past
    // the checks of the rows before it.
    const Case cases[] = {
        {-1, false, 0, "FindUtxo failed!\n", kGasFindUtxoFailed},
        {0, true, 0, "utxo is empty!\n", kGasNoUtxo},
        {0, false, -1, "Generate gas fail!\n", kGasNotGenerated},
    };
    for (const auto& c : cases)
    {
        GasPrecomputeServices services;
        services.findUtxo = [&](const std::vector<std::string>& from, uint64_t count, uint64_t&, UtxoSet& chosen,
                                bool confirm) {
            // The typed text is 0xf, so receiving f shows that the prefix is removed before the
            // search.
            EXPECT_EQ(from, std::vector<std::string>{"f"});
            EXPECT_EQ(count, TxHelper::kMaxVinSize);
            EXPECT_FALSE(confirm);
            if (!c.empty)
            {
                chosen.insert({5, "f", "h", 0});
            }
            return c.found;
        };
        services.generateGas = [&](const CTransaction&, uint64_t, uint64_t&) { return c.generated; };
        std::istringstream in("0xf t");
        std::ostringstream out;
        EXPECT_EQ(PrecomputeGas(in, out, services), c.code) << c.message;
        EXPECT_EQ(out.str(), std::string("please input fromaddr >:please input toaddr >:") + c.message);
    }
    GasPrecomputeServices untouched;
    // The input holds a sender but no receiver, and the run ends with kGasInputEnded.
    std::istringstream ended("f");
    std::ostringstream out;
    EXPECT_EQ(PrecomputeGas(ended, out, untouched), kGasInputEnded);
}

namespace
{
// A stand-in generator with the real one's flags: it sets its running flag once its
// thread runs (after `gate` opens) and ends at the first stop request, clearing it.
struct FakeGenerator
{
    std::atomic<bool> running{false};
    // Starts as true, so a generator launched without the flag being cleared first would leave its
    // loop at once.
    std::atomic<bool> stop{true};
    std::atomic<int> starts{0};
    std::atomic<bool> gate{true};
    std::vector<std::string> accounts{"a", "b", "c"};
    std::vector<std::string> seenAccounts;
    int seenPause = -1;
    // Guards seenAccounts and seenPause, which the generator thread writes and the test thread
    // reads; the flags and the counter are atomic and need no lock.
    std::mutex mutex;

    // The services capture this object by pointer, and the generator runs on another thread. A
    // test must wait until AutoTxThreadsAlive is 0 before its FakeGenerator goes out of scope, or
    // the thread would use a destroyed object.
    AutoTxServices Services()
    {
        AutoTxServices s;
        s.generatorRuns = [this] { return running.load(); };
        s.setStop = [this](bool value) { stop = value; };
        s.printAccounts = [] {};
        s.accounts = [this](std::vector<std::string>& list) { list = accounts; };
        s.generator = [this](const std::vector<std::string>& list, const int& pause) {
            while (!gate.load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                seenAccounts = list;
                seenPause = pause;
            }
            // The order matters to the tests: arguments are stored first, then the start is
            // counted, and the running flag is set last. Whoever sees running as true can rely on
            // the other two.
            ++starts;
            running = true;
            while (!stop.load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            running = false;
        };
        return s;
    }
    int Run(const std::string& typed, std::string& printed)
    {
        std::istringstream in(typed);
        std::ostringstream out;
        const int ret = AutoTx(in, out, Services());
        printed = out.str();
        return ret;
    }
};

// Polls up to 5000 times with a sleep of at least one millisecond, so a condition that stays false
// fails after five seconds or more instead of hanging. The condition is evaluated once more at the
// end and must have no side effects.
template <typename Condition>
bool WaitFor(Condition condition)
{
    for (int i = 0; i < 5000 && !condition(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}
}  // namespace

TEST(AutoTxSwitch, StartsStopsAndStartsAgain)
{
    FakeGenerator g;
    std::string printed;
    ASSERT_EQ(g.Run("2.5", printed), 0);
    EXPECT_EQ(printed, "Interval time (seconds):");
    ASSERT_TRUE(WaitFor([&] { return g.running.load(); }));
    EXPECT_FALSE(g.stop.load());  // cleared before the start
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        EXPECT_EQ(g.seenAccounts, g.accounts);
        EXPECT_EQ(g.seenPause, 2500000);
    }

    // While a generator is alive the tool shows this menu instead of asking for an interval.
    // Choice 0 changes nothing, and an unknown choice such as 7 is an error that also leaves the
    // generator running.
    const std::string menu = "1. Close the transaction\n0. Continue trading\n>>>\n";
    EXPECT_EQ(g.Run("0", printed), 0);
    EXPECT_EQ(printed, menu);
    EXPECT_EQ(g.Run("7", printed), kAutoTxBadChoice);
    EXPECT_EQ(printed, menu + "Error!\n");
    EXPECT_FALSE(g.stop.load());
    EXPECT_TRUE(g.running.load());

    EXPECT_EQ(g.Run("1", printed), 0);
    // The cleared flag alone is not enough, because the thread still has to end after clearing it.
    // Until the count is 0 the next run would show the menu again.
    ASSERT_TRUE(WaitFor([&] { return !g.running.load() && AutoTxThreadsAlive() == 0; }));

    // The same typed 1 that meant closing a moment ago is now read as an interval of one second,
    // since no generator is alive.
    ASSERT_EQ(g.Run("1", printed), 0);
    EXPECT_EQ(printed, "Interval time (seconds):");
    ASSERT_TRUE(WaitFor([&] { return g.starts.load() == 2 && g.running.load(); }));
    // Stops the generator directly, without the menu, and waits for its thread before g is
    // destroyed.
    g.stop = true;
    ASSERT_TRUE(WaitFor([&] { return AutoTxThreadsAlive() == 0; }));
}

TEST(AutoTxSwitch, AGeneratorNotYetRunningIsNotStartedTwice)
{
    FakeGenerator g;
    // The closed gate holds the new thread before it sets its running flag. In this gap
    // generatorRuns still answers false, so that flag alone would allow a second start.
    g.gate = false;
    std::string printed;
    ASSERT_EQ(g.Run("1", printed), 0);
    // Its thread has not set the running flag yet.
    EXPECT_EQ(g.Run("5", printed), kAutoTxBadChoice);
    // The menu appears and the typed 5 is a bad choice; had the tool gone by the running flag, it
    // would have taken 5 as an interval.
    EXPECT_EQ(printed, "1. Close the transaction\n0. Continue trading\n>>>\nError!\n");
    EXPECT_EQ(g.Run("1", printed), 0);  // asks it to stop before it ran
    // The stop request came first and must survive: once the gate opens, the generator counts its
    // start, finds stop set and ends. A start that cleared the flag late would keep the thread
    // alive and fail the wait.
    g.gate = true;
    ASSERT_TRUE(WaitFor([&] { return AutoTxThreadsAlive() == 0; }));
    EXPECT_EQ(g.starts.load(), 1);
}

TEST(AutoTxSwitch, RefusedIntervalsStartNothing)
{
    for (const char* typed : {"2148", "-1", "abc", "1e3", ""})
    {
        // A fresh generator for each text. The tool starts its thread only after the interval is
        // accepted, so the count of living threads must be 0 right after the refusal, with no
        // waiting.
        FakeGenerator g;
        std::string printed;
        EXPECT_NE(g.Run(typed, printed), 0) << typed;
        EXPECT_EQ(AutoTxThreadsAlive(), 0u) << typed;
        EXPECT_EQ(g.starts.load(), 0) << typed;
    }
}
