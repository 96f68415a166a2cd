// Check-hash agreement: the tally of the peers' answers (recorded answers fed through
// the answer handler into the real wait registry), the sum-hash comparison of a
// thousand, the bounded run, the stop, and the answering side.
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/block_sum_hash.h"
#include "ca/check_blocks.h"
#include "ca/sync_requests.h"
#include "common/global_data.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace
{
// Runs CheckBlocks without a network: outgoing questions land in a send hook that answers on the
// spot through the real wait registry, while callbacks for choosing nodes, syncing and pausing
// record their calls. A typical test fills the store with Chain, sets the peers' behaviour with
// Ask, runs the checker, and compares its code with what was stored, sent and synced. Case tables
// call TearDown and SetUp by hand for each row, so that store, singletons and recorded calls start
// afresh. The stop test restores the real pause, and the last test turns to the handlers that
// answer other nodes.
const std::string kSelf = "selfNode";
// Starting at 100 keeps the names equally long, so peer100 to peer119 sort as text in index order.
std::string Peer(size_t i) { return "peer" + std::to_string(100 + i); }
// The descriptor ties a message to its peer: the handlers compare the node named in a message with
// the one registered for the connection.
int FdOf(size_t i) { return 9100 + static_cast<int>(i); }
// A salt gives the same height a different hash, which is how a test builds a peer on another
// chain.
std::string SumText(uint64_t height, const std::string& salt = "") { return Getsha256hash("sum " + std::to_string(height) + salt); }

// A sum-hash answer (code 1) holding `hashes`, or one with code 0 and no hashes.
SyncFromZeroGetSumHashAck SumAnswer(const std::map<uint64_t, std::string>& hashes)
{
    SyncFromZeroGetSumHashAck ack;
    // Code 0 is still an answer. It counts towards the number of answers that came in, unlike a
    // silent peer.
    ack.set_code(hashes.empty() ? 0 : 1);
    for (const auto& [h, hash] : hashes)
    {
        auto* entry = ack.add_sum_hashes();
        entry->set_height(h);
        entry->set_hash(hash);
    }
    return ack;
}
// Both ends are included and each key is the upper end of a range of one hundred. OwnSums(100,
// 800) has eight entries and so leaves 900 and 1000 unreported.
std::map<uint64_t, std::string> OwnSums(uint64_t from, uint64_t to)
{
    std::map<uint64_t, std::string> out;
    for (uint64_t h = from; h <= to; h += 100)
    {
        out[h] = SumText(h);
    }
    return out;
}
// How one asked peer answers the check-hash question.
enum class Say
{
    // The peer stays outstanding, so the wait has to end by a time-out or a stop.
    Nothing,
    Own,         // the asker's own value
    Other,       // another value
    Refused,     // success false, empty hash
    EmptyHash,   // success true, empty hash
};

class CheckBlocksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The case tables run several set-ups in one fixture.
        _sentTypes.clear();
        _choseFor.clear();
        _windows.clear();
        _pauses.clear();
        _sumAnswers.clear();
        _repair = nullptr;
        _expire = false;
        _expireSums = false;
        _log.str("");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name keep parallel runs apart. The directory is removed first,
        // because a run that broke off may have left an old store under the same path.
        _dir = std::filesystem::temp_directory_path() /
               ("zor_check_" + std::to_string(::getpid()) + "_" + info->name());
        std::filesystem::remove_all(_dir);
        ASSERT_TRUE(DBInit(_dir.string()));
        ASSERT_TRUE(MagicSingleton<Log>::GetInstance()->LogInit((_dir / "log").string(), false, "trace"));
        auto logger = MagicSingleton<Log>::GetInstance()->GetSink(LOGMAIN);
        ASSERT_NE(logger, nullptr);
        // The extra sink copies the main log into _log, where a test can search it. The sink keeps
        // a reference to that stream, so TearDown shuts the log down while the stream still
        // exists.
        logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(_log));

        auto peers = MagicSingleton<PeerNode>::GetInstance();
        peers->SetSelfId(kSelf);
        // Twenty is the largest number of peers that a case asks. They must be registered with
        // their descriptors, or the handlers could not match an answer to its connection.
        for (size_t i = 0; i < 20; ++i)
        {
            Node node(Peer(i));
            node.fd = FdOf(i);
            peers->AddOrUpdate(node);
        }
        SetSyncSendHook([this](const std::string& to, const google::protobuf::Message& msg, net_com::Compress) {
            _OnSend(to, msg);
        });
        _checker = MagicSingleton<CheckBlocks>::GetInstance().get();
        CheckBlocksServices s;
        s.pledgeAddr = [this] { return _pledge; };
        s.chooseNodes = [this](uint64_t height, const std::vector<std::string>&, std::vector<std::string>& nodes) {
            _choseFor.push_back(height);
            nodes = _nodes;
            return 0;
        };
        s.chainHeight = [](uint64_t& h) {
            h = 2200;
            return true;
        };
        // No blocks are fetched. The window is recorded, and _repair, if set, changes the store
        // the way a finished sync would, before success is reported.
        s.newSync = [this](const std::vector<std::string>&, uint64_t, uint64_t, uint64_t start, uint64_t end) {
            _windows.push_back({start, end});
            if (_repair)
            {
                _repair(start, end);
            }
            return 0;
        };
        // Pauses are noted instead of slept, so a test can check their length without spending it.
        s.pause = [this](unsigned int seconds) { _pauses.push_back(seconds); };
        _checker->SetServices(s);
    }
    void TearDown() override
    {
        // The send hook and the services hold this fixture's pointer. They go first, then the
        // store is closed, and its directory is deleted last.
        SetSyncSendHook({});
        MagicSingleton<CheckBlocks>::DesInstance();
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<Log>::GetInstance()->LogDeinit();
        DBDestory();
        std::filesystem::remove_all(_dir);
    }

    // The first `asked` peers are asked; peer i answers `says[i]` (Nothing beyond).
    void Ask(size_t asked, std::vector<Say> says, bool expire)
    {
        _nodes.clear();
        _pledge.clear();
        for (size_t i = 0; i < asked; ++i)
        {
            _nodes.push_back(Peer(i));
            // The pledged addresses and the chosen nodes are the same list, so no asked peer drops
            // out for want of a pledge.
            _pledge.push_back(Peer(i));
        }
        // Short lists are padded with Nothing: nine Own entries for 20 asked peers leave peers 9
        // to 19 silent.
        says.resize(asked, Say::Nothing);
        _says = says;
        _expire = expire;
        // By default every asked peer holds the own sum hashes: a repair finds nothing.
        _sumAnswers.clear();
        for (size_t i = 0; i < asked; ++i)
        {
            _sumAnswers[i] = SumAnswer(OwnSums(100, 1000));
        }
    }

    static void Write(const std::function<void(DBReadWriter&)>& writes)
    {
        DBReadWriter writer("check test");
        // A failed ASSERT inside the callback leaves just the callback, so the commit below still
        // runs; the test is marked as failed all the same.
        writes(writer);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    // A store with the top `top` and the sum hashes of every range up to it.
    static void Chain(uint64_t top, uint64_t agreed = 0)
    {
        Write([&](DBReadWriter& w) {
            ASSERT_EQ(w.SetBlockTop(static_cast<unsigned int>(top)), DB_SUCCESS);
            for (uint64_t h = 100; h <= top; h += 100)
            {
                ASSERT_EQ(w.SetSumHashByHeight(h, SumText(h)), DB_SUCCESS);
            }
            for (uint64_t c = 1000; c <= agreed; c += 1000)
            {
                // These check hashes are plain made-up texts, not computed from the sum hashes. A
                // test that gets one back knows that it was read from the store.
                ASSERT_EQ(w.SetCheckBlockHashsByBlockHeight(c, Getsha256hash("check " + std::to_string(c))),
                          DB_SUCCESS);
            }
            // With agreed at 0 no marker is written at all, as on a chain where no thousand has
            // been settled yet.
            if (agreed != 0)
            {
                ASSERT_EQ(w.SetTopThousandSumhash(agreed), DB_SUCCESS);
            }
        });
    }
    static std::string OwnCheckHash(uint64_t checkpoint)
    {
        DBReader reader;
        std::string out;
        // Computed from the store as it is now, so the result changes when a sum hash in that
        // thousand is rewritten. Call it after the writes it should reflect.
        EXPECT_EQ(ca_algorithm::Calc1000HeightsSumHash(checkpoint, reader, out), 0);
        return out;
    }
    static std::string Stored(uint64_t checkpoint)
    {
        DBReader reader;
        std::string hash;
        // The text "absent" cannot be mistaken for a hash, so one comparison covers both a missing
        // and a wrong record.
        return reader.GetCheckBlockHashsByBlockHeight(checkpoint, hash) == DB_SUCCESS ? hash : "absent";
    }
    static uint64_t Marker()
    {
        DBReader reader;
        uint64_t marker = 0;
        return reader.GetTopThousandSumhash(marker) == DB_SUCCESS ? marker : 0;
    }
    size_t Questions(const std::string& type) const
    {
        size_t n = 0;
        for (const auto& t : _sentTypes)
        {
            n += t == type;
        }
        return n;
    }

public:
    CheckBlocks* _checker = nullptr;
    std::vector<std::string> _nodes;
    std::vector<std::string> _pledge;
    std::vector<Say> _says;
    bool _expire = false;
    // The sum hash answers: peer i answers sumAnswers[i] (absent: nothing).
    std::map<size_t, SyncFromZeroGetSumHashAck> _sumAnswers;
    bool _expireSums = false;
    std::function<void(uint64_t, uint64_t)> _repair;
    std::vector<std::pair<uint64_t, uint64_t>> _windows;
    std::vector<unsigned int> _pauses;
    std::vector<uint64_t> _choseFor;
    std::vector<std::string> _sentTypes;
    std::ostringstream _log;
    std::filesystem::path _dir;

private:
    size_t IndexOf(const std::string& to) const
    {
        for (size_t i = 0; i < 20; ++i)
        {
            if (Peer(i) == to)
            {
                return i;
            }
        }
        // An index beyond the twenty peers matches no entry in _says or _sumAnswers, so an unknown
        // receiver gets no answer.
        return 99;
    }
    void _OnSend(const std::string& to, const google::protobuf::Message& msg)
    {
        // The answer is given inside the checker's own send, so it is registered before the
        // checker starts to wait. That is why these tests need no real waiting time.
        _sentTypes.push_back(msg.GetDescriptor()->name());
        const size_t i = IndexOf(to);
        MsgData from;
        from.fd = FdOf(i);
        if (msg.GetDescriptor()->name() == "GetCheckSumHashReq")
        {
            const auto& req = static_cast<const GetCheckSumHashReq&>(msg);
            const Say say = i < _says.size() ? _says[i] : Say::Nothing;
            if (say != Say::Nothing)
            {
                auto ack = std::make_shared<GetCheckSumHashAck>();
                ack->set_height(req.height());
                ack->set_msg_id(req.msg_id());
                ack->set_self_node_id(to);
                ack->set_success(say != Say::Refused);
                if (say == Say::Own)
                {
                    // The own value is read when the question is sent, so the checker must have
                    // set it before asking. After a repair the same peer then agrees with the new
                    // value.
                    ack->set_hash(_checker->GetTempTopData().second);
                }
                else if (say == Say::Other)
                {
                    ack->set_hash(Getsha256hash("another chain"));
                }
                // Check-hash answers go through the real handler, with the descriptor of the peer
                // they name; any other descriptor would be refused.
                EXPECT_EQ(HandleGetCheckSumHashAck(ack, from), 0);
            }
            // The time-out is forced after the last peer was asked, when the earlier answers are
            // already in. This relies on questions going out in the order of _nodes.
            if (_expire && i + 1 == _nodes.size())
            {
                GlobalDataManager::GetGlobalDataManager().ExpireWait(req.msg_id());
            }
        }
        else if (msg.GetDescriptor()->name() == "SyncFromZeroGetSumHashReq")
        {
            const auto& req = static_cast<const SyncFromZeroGetSumHashReq&>(msg);
            const auto it = _sumAnswers.find(i);
            // A missing entry means silence, while an entry without hashes is sent as an answer
            // with code 0. Sum-hash answers go straight into the registry.
            if (it != _sumAnswers.end())
            {
                auto ack = std::make_shared<SyncFromZeroGetSumHashAck>(it->second);
                ack->set_msg_id(req.msg_id());
                ack->set_self_node_id(to);
                GlobalDataManager::GetGlobalDataManager().AddWaitData(req.msg_id(), to, ack->SerializeAsString());
            }
            if (_expireSums && i + 1 == _nodes.size())
            {
                GlobalDataManager::GetGlobalDataManager().ExpireWait(req.msg_id());
            }
        }
    }
};

}  // namespace

// The tally of one question about the first thousand. The recorded answers give no
// repair (the peers' sum hashes are not asked for here), so a disagreement ends
// after one re-ask.
TEST_F(CheckBlocksTest, TallyOfTheAnswers)
{
    using S = Say;
    struct Case
    {
        const char* name;
        size_t asked;
        std::vector<Say> says;
        bool timeOut;
        int want;
        bool stored;
    };
    // At the time-out half of the asked peers is enough: 10 of 20 pass and 9 do not. Of the
    // answers that came in, 8 valid of 10 pass and 7 do not. The valid ones must then agree almost
    // fully: 7 of 8 on the own value, 87.5 percent, still counts as a disagreement.
    const std::vector<Case> cases = {
        {"9 of 20 at the time-out", 20, std::vector<Say>(9, S::Own), true, -7, false},
        {"10 of 20 at the time-out go on", 20, std::vector<Say>(10, S::Own), true, 0, true},
        {"7 valid of 10 (3 empty hashes)", 10, {S::Own, S::Own, S::Own, S::Own, S::Own, S::Own, S::Own, S::EmptyHash,
                                               S::EmptyHash, S::EmptyHash}, false, -8, false},
        {"8 valid of 10, all own", 10, {S::Own, S::Own, S::Own, S::Own, S::Own, S::Own, S::Own, S::Own, S::Refused,
                                        S::Refused}, false, 0, true},
        {"8 valid, 7 on the own value", 10, {S::Own, S::Own, S::Own, S::Own, S::Own, S::Own, S::Own, S::Other,
                                             S::Refused, S::Refused}, false, -15, false},
        {"majority on another value", 10, std::vector<Say>(10, S::Other), false, -15, false},
        {"one node only", 1, {S::Own}, false, -13, false},
    };
    for (const auto& c : cases)
    {
        // The framework has already run SetUp once, so the first row also has to tear down before
        // it sets up.
        TearDown();
        SetUp();
        Chain(1100);
        Ask(c.asked, c.says, c.timeOut);
        EXPECT_EQ(_checker->_ToCheck(), c.want) << c.name;
        EXPECT_EQ(Stored(1000) != "absent", c.stored) << c.name;
        EXPECT_EQ(Marker(), c.stored ? 1000u : 0u) << c.name;
        if (c.stored)
        {
            EXPECT_EQ(Stored(1000), OwnCheckHash(1000)) << c.name;
        }
        // A disagreement is repaired once and asked once more, never again in the tick.
        const size_t rounds = c.want == -15 ? 2 : (c.want == -13 ? 0 : 1);
        EXPECT_EQ(Questions("GetCheckSumHashReq"), rounds * c.asked) << c.name;
        // The sum hashes are asked for once, between the two rounds. The peers report the own
        // values there, so nothing is synced and the second round disagrees again.
        EXPECT_EQ(Questions("SyncFromZeroGetSumHashReq"), c.want == -15 ? c.asked : 0u) << c.name;
    }
}

TEST_F(CheckBlocksTest, EqualCountsTakeTheSmallerHash)
{
    // Both aa and bb have three votes. A fixed rule for ties makes nodes with the same answers
    // reach the same result, whatever order the answers came in.
    EXPECT_EQ(CheckMajority({{"bb", 3}, {"aa", 3}, {"cc", 2}}), (std::pair<std::string, size_t>{"aa", 3}));
    EXPECT_EQ(CheckMajority({{"bb", 4}, {"aa", 3}}), (std::pair<std::string, size_t>{"bb", 4}));
    EXPECT_EQ(CheckMajority({}).second, 0u);
}

// Which thousand is asked about, and from which top on.
TEST_F(CheckBlocksTest, CheckpointIsAskedOnlyOnceTheTopIsHundredAbove)
{
    struct Case
    {
        uint64_t top;
        uint64_t agreed;
        uint64_t asked;  // 0: nothing asked
    };
    // Without an agreed thousand the next one is 1000, and it needs a top of 1000 + 100: 1099 is
    // one short and 1100 is enough. With 5000 agreed the same step lies between 6099 and 6100.
    for (const Case& c : std::vector<Case>{{1099, 0, 0}, {1100, 0, 1000}, {6099, 5000, 0}, {6100, 5000, 6000}})
    {
        TearDown();
        SetUp();
        Chain(c.top, c.agreed);
        Ask(10, std::vector<Say>(10, Say::Own), false);
        const int ret = _checker->_ToCheck();
        if (c.asked == 0)
        {
            // Having nothing to ask is a success, not an error.
            EXPECT_EQ(ret, 0) << c.top;
            EXPECT_TRUE(_sentTypes.empty()) << c.top;
            continue;
        }
        EXPECT_EQ(ret, 0) << c.top;
        // The single entry shows that nodes were chosen once, and for the checkpoint instead of
        // the top.
        EXPECT_EQ(_choseFor, std::vector<uint64_t>{c.asked}) << c.top;
        EXPECT_EQ(Stored(c.asked), OwnCheckHash(c.asked)) << c.top;
        EXPECT_EQ(Marker(), c.asked) << c.top;
    }
}

// A majority on another value: the disagreeing range is synced anew, and the re-ask
// after the repair settles the thousand on the repaired own value.
TEST_F(CheckBlocksTest, RepairThenReaskStoresTheRepairedValue)
{
    Chain(1100);
    auto peersSums = OwnSums(100, 1000);
    peersSums[500] = SumText(500, "majority");
    // What the own check hash becomes once the range 401..500 holds the peers' blocks.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetSumHashByHeight(500, peersSums[500]), DB_SUCCESS); });
    const std::string repaired = OwnCheckHash(1000);
    // The peers' hash was stored just long enough to compute the value they would answer. It is
    // put back here, so the run starts from a real disagreement.
    Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetSumHashByHeight(500, SumText(500)), DB_SUCCESS); });
    // Guards the test itself: if the changed range did not alter the check hash, the first round
    // would agree and no repair would happen.
    ASSERT_NE(OwnCheckHash(1000), repaired);

    Ask(10, std::vector<Say>(10, Say::Own), false);
    for (size_t i = 0; i < 10; ++i)
    {
        _sumAnswers[i] = SumAnswer(peersSums);
    }
    // The peers answer the value of their chain, which is the repaired one.
    std::vector<std::string> answered;
    _repair = [&](uint64_t, uint64_t) {
        // The sync changes the one range that differed, after which the own value equals the
        // peers'.
        Write([&](DBReadWriter& w) { ASSERT_EQ(w.SetSumHashByHeight(500, peersSums[500]), DB_SUCCESS); });
    };
    SetSyncSendHook([this, repaired, &answered, &peersSums](const std::string& to, const google::protobuf::Message& msg,
                                                  net_com::Compress) {
        if (msg.GetDescriptor()->name() == "GetCheckSumHashReq")
        {
            const auto& req = static_cast<const GetCheckSumHashReq&>(msg);
            GetCheckSumHashAck ack;
            ack.set_height(req.height());
            ack.set_msg_id(req.msg_id());
            ack.set_self_node_id(to);
            ack.set_success(true);
            // All peers give the repaired value in both rounds. It differs from the own value in
            // the first and equals it in the second.
            ack.set_hash(repaired);
            answered.push_back(_checker->GetTempTopData().second);
            GlobalDataManager::GetGlobalDataManager().AddWaitData(req.msg_id(), to, ack.SerializeAsString());
        }
        else
        {
            const auto& req = static_cast<const SyncFromZeroGetSumHashReq&>(msg);
            EXPECT_EQ(std::vector<uint64_t>(req.heights().begin(), req.heights().end()),
                      (std::vector<uint64_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
            auto ack = SumAnswer(peersSums);
            ack.set_msg_id(req.msg_id());
            ack.set_self_node_id(to);
            GlobalDataManager::GetGlobalDataManager().AddWaitData(req.msg_id(), to, ack.SerializeAsString());
        }
    });
    EXPECT_EQ(_checker->_ToCheck(), 0);
    // Just the range ending at 500 differs, so one window is synced. It starts at the previous sum
    // height, 400, and one pause of 10 seconds follows it.
    EXPECT_EQ(_windows, (std::vector<std::pair<uint64_t, uint64_t>>{{400, 500}}));
    EXPECT_EQ(_pauses, std::vector<unsigned int>{10});
    EXPECT_EQ(Stored(1000), repaired);
    EXPECT_EQ(Marker(), 1000u);
    // The own value of each attempt is recomputed: before and after the repair.
    ASSERT_EQ(answered.size(), 20u);
    EXPECT_NE(answered.front(), repaired);
    EXPECT_EQ(answered.back(), repaired);
}

// The sum-hash comparison of a thousand.
TEST_F(CheckBlocksTest, ByzantineSumHashJudgesTheReportedHeights)
{
    struct Case
    {
        const char* name;
        std::function<void(CheckBlocksTest&)> arrange;
        int want;
        std::vector<uint64_t> need;
    };
    // With two empty answers, 8 of 10 agree on every height, and that is too few, so all ten
    // heights are listed. With nine peers on another hash just 700 is listed, since the other
    // heights still have all ten. In the unreported case 900 and 1000 are missing from every
    // answer, so even a missing own hash at 1000 is not listed. At a time-out 4 answers of 10 give
    // -3 and 7 give -4.
    const std::vector<Case> cases = {
        {"all agree", [](CheckBlocksTest& t) { for (size_t i = 0; i < 10; ++i) t._sumAnswers[i] = SumAnswer(OwnSums(100, 1000)); },
         0, {}},
        {"two answers with code 0 count against agreement",
         [](CheckBlocksTest& t) {
             for (size_t i = 0; i < 8; ++i) t._sumAnswers[i] = SumAnswer(OwnSums(100, 1000));
             t._sumAnswers[8] = SumAnswer({});
             t._sumAnswers[9] = SumAnswer({});
         },
         0, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
        {"own sum hash missing is repaired",
         [](CheckBlocksTest& t) {
             for (size_t i = 0; i < 10; ++i) t._sumAnswers[i] = SumAnswer(OwnSums(100, 1000));
             Write([](DBReadWriter& w) { ASSERT_EQ(w.RemoveSumHashByHeight(300), DB_SUCCESS); });
         },
         0, {300}},
        {"unreported heights are not judged",
         [](CheckBlocksTest& t) {
             for (size_t i = 0; i < 10; ++i) t._sumAnswers[i] = SumAnswer(OwnSums(100, 800));
             Write([](DBReadWriter& w) { ASSERT_EQ(w.RemoveSumHashByHeight(1000), DB_SUCCESS); });
         },
         0, {}},
        {"a majority on another hash",
         [](CheckBlocksTest& t) {
             auto other = OwnSums(100, 1000);
             other[700] = SumText(700, "x");
             for (size_t i = 0; i < 9; ++i) t._sumAnswers[i] = SumAnswer(other);
             t._sumAnswers[9] = SumAnswer(OwnSums(100, 1000));
         },
         0, {700}},
        {"7 of 10 at the time-out", [](CheckBlocksTest& t) {
             for (size_t i = 0; i < 7; ++i) t._sumAnswers[i] = SumAnswer(OwnSums(100, 1000));
             t._expireSums = true;
         },
         -4, {}},
        {"4 of 10 at the time-out", [](CheckBlocksTest& t) {
             for (size_t i = 0; i < 4; ++i) t._sumAnswers[i] = SumAnswer(OwnSums(100, 1000));
             t._expireSums = true;
         },
         -3, {}},
    };
    const std::vector<uint64_t> heights = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    for (const auto& c : cases)
    {
        TearDown();
        SetUp();
        Chain(1100);
        Ask(10, {}, false);
        // Ask gives every peer a full set of agreeing answers. They are dropped so that peers
        // which a row leaves out stay silent.
        _sumAnswers.clear();
        c.arrange(*this);
        // The leftover 42 shows whether the call clears the list: a result that merely appended
        // would still contain it.
        std::vector<uint64_t> need{42};
        EXPECT_EQ(_checker->ByzantineSumHash(_nodes, heights, need), c.want) << c.name;
        if (c.want == 0)
        {
            EXPECT_EQ(need, c.need) << c.name;
        }
    }
}

// The own check hash cannot be computed: the log line names the missing record.
TEST_F(CheckBlocksTest, MissingRecordIsNamedOnce)
{
    // With 1000 agreed and a top of 2100 the next checkpoint is 2000, and the removed record at
    // 1700 lies inside its thousand.
    Chain(2100, 1000);
    Write([](DBReadWriter& w) { ASSERT_EQ(w.RemoveSumHashByHeight(1700), DB_SUCCESS); });
    Ask(10, std::vector<Say>(10, Say::Own), false);
    EXPECT_EQ(_checker->_ToCheck(), -2);
    // The own value is needed before peers can be compared with it, so a failure there must end
    // the tick before any question goes out.
    EXPECT_TRUE(_sentTypes.empty());
    const std::string log = _log.str();
    EXPECT_NE(log.find("missing height: 1700"), std::string::npos) << log;
    // The first and the last match are at the same position, so the line was logged once.
    EXPECT_EQ(log.find("missing height:"), log.rfind("missing height:"));
}

// A stop ends the answer wait at once instead of after its 90 s; the pause after a
// window ends at once too, and no further window is tried.
TEST_F(CheckBlocksTest, StopEndsTheWaitAndThePauseEarly)
{
    Chain(1100);
    // No time-out is forced either, so the stop from the other thread is what ends the wait.
    Ask(10, {}, false);  // nobody answers
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        _checker->StopTimer();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_checker->_ToCheck(), -16);
    stopper.join();
    // The limit lies far above the 300 ms delay and far below the 90 s wait, so a slow machine
    // passes and a missed stop does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // The real pause: two disagreeing ranges, the stop comes during the first pause.
    TearDown();
    // A new checker is created here, so the stop from the first half does not carry over.
    SetUp();
    Chain(1100);
    Ask(10, {}, false);
    auto other = OwnSums(100, 1000);
    other[300] = SumText(300, "x");
    other[600] = SumText(600, "x");
    for (size_t i = 0; i < 10; ++i)
    {
        _sumAnswers[i] = SumAnswer(other);
    }
    // The pause callback is left out, which brings the real pause into play. Nodes and pledged
    // addresses are passed to DoNewSync directly, so their callbacks are not needed.
    CheckBlocksServices s;
    s.chainHeight = [](uint64_t& h) {
        h = 2200;
        return true;
    };
    s.newSync = [this](const std::vector<std::string>&, uint64_t, uint64_t, uint64_t a, uint64_t b) {
        _windows.push_back({a, b});
        return 0;
    };
    _checker->SetServices(s);
    stopper = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        _checker->StopTimer();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(_checker->DoNewSync(_nodes, _pledge, 1100), -4);
    stopper.join();
    // A full pause takes 10 seconds, so finishing in under 9 proves that it was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    // The range ending at 600 disagrees as well, but the stop came before its turn.
    EXPECT_EQ(_windows, (std::vector<std::pair<uint64_t, uint64_t>>{{200, 300}}));
}

// The answering side.
TEST_F(CheckBlocksTest, AnswersStoredThenSettlingThenRefused)
{
    Chain(2100, 1000);
    std::vector<std::pair<std::string, std::string>> sent;
    SetSyncSendHook([&sent](const std::string& to, const google::protobuf::Message& msg, net_com::Compress) {
        // The message is kept as bytes, because the reference is good just for the duration of the
        // call.
        sent.push_back({to, msg.SerializeAsString()});
    });
    // The value for 2000 is held in memory and not in the store, so the second case can be
    // answered from here alone.
    _checker->_SetTempTopData(2000, "settling value");
    struct Case
    {
        uint64_t height;
        bool success;
        std::string hash;
    };
    // A stored hash is returned for 1000 and the settling one for 2000. For 3000 there is neither,
    // and the node still replies, with success false, so that the asker need not wait for it.
    for (const Case& c : std::vector<Case>{{1000, true, Getsha256hash("check 1000")},
                                           {2000, true, "settling value"},
                                           {3000, false, ""}})
    {
        sent.clear();
        auto req = std::make_shared<GetCheckSumHashReq>();
        req->set_height(c.height);
        req->set_msg_id("wait");
        req->set_self_node_id(Peer(3));
        MsgData from;
        from.fd = FdOf(3);
        EXPECT_EQ(HandleGetCheckSumHashReq(req, from), 0);
        ASSERT_EQ(sent.size(), 1u) << c.height;
        EXPECT_EQ(sent[0].first, Peer(3));
        GetCheckSumHashAck ack;
        ASSERT_TRUE(ack.ParseFromString(sent[0].second));
        EXPECT_EQ(ack.height(), c.height);
        EXPECT_EQ(ack.msg_id(), "wait");
        EXPECT_EQ(ack.self_node_id(), kSelf);
        EXPECT_EQ(ack.success(), c.success) << c.height;
        EXPECT_EQ(ack.hash(), c.hash) << c.height;
    }

    // A request naming another node than its connection's gets nothing.
    sent.clear();
    auto req = std::make_shared<GetCheckSumHashReq>();
    req->set_height(1000);
    req->set_msg_id("wait");
    req->set_self_node_id(Peer(4));
    MsgData from;
    from.fd = FdOf(3);
    // The request names peer 4 but arrives on the connection of peer 3. The stored hash for 1000
    // exists, so the mismatch is what stops the reply.
    EXPECT_EQ(HandleGetCheckSumHashReq(req, from), -1);
    EXPECT_TRUE(sent.empty());

    // An answer is only handed to the wait from the node that it names.
    std::string waitId;
    auto& registry = GlobalDataManager::GetGlobalDataManager();
    registry.CreateWait(1, 1, waitId);
    // The wait expects peer 4, so in the first attempt below the name in the answer is right and
    // just the connection is wrong.
    registry.AddResNode(waitId, Peer(4));
    auto ack = std::make_shared<GetCheckSumHashAck>();
    ack->set_msg_id(waitId);
    ack->set_self_node_id(Peer(4));
    EXPECT_EQ(HandleGetCheckSumHashAck(ack, from), -1);
    // The same answer is accepted once it comes over peer 4's own connection, and the wait then
    // completes with it.
    from.fd = FdOf(4);
    EXPECT_EQ(HandleGetCheckSumHashAck(ack, from), 0);
    std::vector<std::string> out;
    EXPECT_TRUE(registry.WaitData(waitId, out));
    EXPECT_EQ(out.size(), 1u);
}
