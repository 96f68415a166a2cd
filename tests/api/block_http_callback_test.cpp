// The block event push against real HTTP receivers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/block_http_callback.h"
#include "api/block_json_view.h"
#include "ca/block_push.h"
#include "ca/block_rollback.h"
#include "proto/block.pb.h"

#include "../ca/rollback_fixture.h"
#include "../common/loopback_listener.h"
#include "../utils/log_capture.h"

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One request as the handler saw it, copied into owned strings so that it outlives the request
// object.
struct Post
{
    std::string path;
    std::string contentType;
    std::string body;
};

// A cpp-httplib server on 127.0.0.1 that keeps every POST. The first `hold` posts
// wait (at most 10 s) until Release; `status` answers each post.
class Receiver
{
public:
    // On `port` when given, else on any free one.
    explicit Receiver(int status = 200, int hold = 0, int port = 0) : _status(status), _hold(hold)
    {
        // The handler runs on a server thread and accepts any path, so a post to a wrong path is
        // kept too and shows up in the tests' checks.
        _server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(_mutex);
            // The post is stored and announced before it may be held. A test can therefore see it
            // through WaitFor while its sender still waits for the answer.
            _posts.push_back({request.path, request.get_header_value("Content-Type"), request.body});
            _cond.notify_all();
            // The count includes the current post: with a hold of 1 the first post sees 1 <= 1 and
            // waits, the second sees 2 <= 1 and is answered at once. The wait lets go of the
            // mutex, so WaitFor and Release still work.
            if (static_cast<int>(_posts.size()) <= _hold)
            {
                _cond.wait_for(lock, 10s, [this] { return _released; });
            }
            response.status = _status;
            response.set_content("ok", "text/plain");
        });
        // The socket is bound before the thread starts, so the port is known when the constructor
        // returns. A requested port that cannot be bound shows as 0, which the caller has to
        // check.
        _port = port != 0 ? (_server.bind_to_port("127.0.0.1", port) ? port : 0)
                          : _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        const auto deadline = Clock::now() + 5s;
        while (!_server.is_running() && Clock::now() < deadline)
        {
            std::this_thread::sleep_for(5ms);
        }
    }
    // Release comes first, because a held handler would otherwise keep the server busy for up to
    // 10 s. The join must end before the mutex and the posts the handlers use are destroyed.
    ~Receiver()
    {
        Release();
        _server.stop();
        _thread.join();
    }
    int Port() const { return _port; }
    void Release()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _cond.notify_all();
    }
    // The posts once there are at least n of them, or what came within 10 s.
    std::vector<Post> WaitFor(size_t n)
    {
        // The result is a copy and may hold more or fewer than n posts, so callers check its size.
        // Asking for one more than expected turns the call into a 10 s watch for an extra post.
        std::unique_lock<std::mutex> lock(_mutex);
        _cond.wait_for(lock, 10s, [&] { return _posts.size() >= n; });
        return _posts;
    }

private:
    httplib::Server _server;
    int _status;
    int _hold;
    int _port = 0;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _cond;
    std::vector<Post> _posts;
    bool _released = false;
};

// A listening TCP socket on 127.0.0.1 that never reads nor answers.
class SilentListener
{
public:
    explicit SilentListener(int backlog)
    {
        _fd = OpenLoopbackListener(backlog, _port);
    }
    ~SilentListener()
    {
        for (int fd : _accepted)
        {
            close(fd);
        }
        close(_fd);
    }
    int Port() const { return _port; }
    int Fd() const { return _fd; }
    // Accepts the next connection within the wait; false when none came.
    bool Accept(std::chrono::milliseconds wait)
    {
        pollfd p{_fd, POLLIN, 0};
        // Poll first, so that accept does not block when nobody connects. A timeout and a poll
        // error both count as no connection.
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1)
        {
            return false;
        }
        // The connection is kept open and unread until the destructor, so the client sees a peer
        // that is connected but silent.
        _accepted.push_back(accept(_fd, nullptr, nullptr));
        return true;
    }

private:
    int _fd = -1;
    uint16_t _port = 0;
    std::vector<int> _accepted;
};

// The default path is the prefix the event names are joined to: "/zor/block" and "/addblock"
// arrive as "/zor/block/addblock".
Config::HttpCallback Endpoint(int port, const std::string& path = "/zor/block")
{
    Config::HttpCallback endpoint;
    endpoint.ip = "127.0.0.1";
    endpoint.port = static_cast<uint32_t>(port);
    endpoint.path = path;
    return endpoint;
}

// Consecutive heights form a chain: height 2 gets the hash "b10c2", the previous hash "b10c1" and
// a time ending in 2. Heights start at 1, as 0 would wrap in the previous hash. Data that is not
// valid JSON makes a block whose view fails.
CBlock MakeBlock(uint64_t height, const std::string& data = "")
{
    CBlock block;
    block.set_height(height);
    block.set_hash("b10c" + std::to_string(height));
    block.set_prevhash("b10c" + std::to_string(height - 1));
    block.set_time(1700000000000000ULL + height);
    block.set_data(data);
    return block;
}

// Parsing and at() throw on a body without this shape, so a malformed post fails the test instead
// of passing as some height.
uint64_t Height(const Post& post)
{
    return nlohmann::json::parse(post.body).at("block").at("height").get<uint64_t>();
}

// Linux lists one entry per thread of the process here. The figure covers threads of the whole
// test program, so tests compare it with a count taken beforehand.
size_t ThreadCount()
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}
}  // namespace

TEST(BlockHttpCallback, PostsStoredAndRolledBackBlocksInOrderAsIndentedViews)
{
    Receiver receiver;
    CBlockHttpCallback push(Endpoint(receiver.Port()));
    ASSERT_TRUE(push.IsRunning());
    for (uint64_t height : {1, 2, 3})
    {
        EXPECT_TRUE(push.AddBlock(MakeBlock(height)));
    }
    // A rollback of the top two, in the order of removal.
    EXPECT_TRUE(push.RollbackBlock(MakeBlock(3)));
    EXPECT_TRUE(push.RollbackBlock(MakeBlock(2)));

    // Added and rolled back blocks travel through separate queues, so their posts may interleave.
    // The loop below splits them by path and the order is checked within each path.
    const auto posts = receiver.WaitFor(5);
    ASSERT_EQ(posts.size(), 5u);
    std::vector<uint64_t> added;
    std::vector<uint64_t> removed;
    for (const auto& post : posts)
    {
        EXPECT_EQ(post.contentType, "application/json");
        if (post.path == "/zor/block/addblock")
        {
            added.push_back(Height(post));
        }
        else
        {
            EXPECT_EQ(post.path, "/zor/block/rollbackblock");
            removed.push_back(Height(post));
        }
    }
    EXPECT_EQ(added, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(removed, (std::vector<uint64_t>{3, 2}));

    nlohmann::json view;
    BlockInvert(MakeBlock(1), view);
    // Block 1 was added but not rolled back, so this height identifies a single post.
    const auto first = std::find_if(posts.begin(), posts.end(), [](const Post& p) { return Height(p) == 1; });
    EXPECT_EQ(first->body, view.dump(4));
    EXPECT_NE(first->body.find("\n    \"block\": {"), std::string::npos);

    push.Stop();
    EXPECT_FALSE(push.IsRunning());
    EXPECT_FALSE(push.AddBlock(MakeBlock(4)));
    EXPECT_FALSE(push.RollbackBlock(MakeBlock(4)));
}

TEST(BlockHttpCallback, WithoutAnEndpointNothingRunsAndNothingIsQueued)
{
    struct Case
    {
        const char* name;
        std::string ip;
        uint32_t port;
    };
    // Address and port are both required; leaving out either one disables the push just like
    // leaving out both.
    for (const Case& c : {Case{"default", "", 0}, Case{"ip without port", "127.0.0.1", 0},
                          Case{"port without ip", "", 11190}})
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const size_t threads = ThreadCount();
        Config::HttpCallback endpoint;
        endpoint.ip = c.ip;
        endpoint.port = c.port;
        CBlockHttpCallback push(endpoint);
        EXPECT_FALSE(push.IsRunning());
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_FALSE(push.AddBlock(MakeBlock(1)));
        EXPECT_FALSE(push.AddBlock(std::string("text")));
        EXPECT_EQ(push.AddBlockQueued(), 0u);
        const auto messages = log.Messages();
        // The captured log covers the construction and both refused events, and the message must
        // appear exactly once in all of it.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "[error]:Http callback is not config!"), 1);
    }
}

TEST(BlockHttpCallback, AnyStatusIsDeliveredOnceAndTheNextEventStillGoes)
{
    Receiver failing(500);
    CBlockHttpCallback push(Endpoint(failing.Port(), ""));
    // The receiver answers 500, yet the second block must follow the first: an answer of any
    // status ends an event, and only a post without an answer is tried again.
    EXPECT_TRUE(push.AddBlock(MakeBlock(1)));
    EXPECT_TRUE(push.AddBlock(MakeBlock(2)));
    const auto posts = failing.WaitFor(2);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/addblock");  // an empty path joins as it is
    EXPECT_EQ(Height(posts[0]), 1u);
    EXPECT_EQ(Height(posts[1]), 2u);
    // Empty text is refused at the call, so it adds no post to the count checked below.
    EXPECT_FALSE(push.AddBlock(std::string()));
    EXPECT_FALSE(push.RollbackBlockStr(std::string()));
    std::this_thread::sleep_for(200ms);
    // Two posts are already there, so this returns at once; a repeated post during the sleep would
    // have made it three.
    EXPECT_EQ(failing.WaitFor(2).size(), 2u);  // never asked again
}

// A stored block must reach the receiver even when its first post finds nobody
// listening: it is tried again, in order, and posted once.
TEST(BlockHttpCallback, EndpointDownKeepsEachEventUntilItComesUp)
{
    int port = 0;
    {
        SilentListener closed(1);  // a port nothing listens on once it is closed
        port = closed.Port();
    }
    CBlockHttpCallback push(Endpoint(port));
    const auto start = Clock::now();
    // A direct send makes its attempt in the caller and reports the failure. It leaves nothing
    // behind for the workers: the "{}" body must not appear among the posts received later.
    EXPECT_FALSE(push.SendBlockHttp("{}", CBlockHttpCallback::kAddBlockEndpoint));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(push.AddBlock(MakeBlock(1)));
    EXPECT_TRUE(push.AddBlock(MakeBlock(2)));
    EXPECT_TRUE(push.RollbackBlock(MakeBlock(2)));
    // The pause covers two retry delays, so the events have to survive repeated failures and not
    // just the first.
    std::this_thread::sleep_for(CBlockHttpCallback::kRetryDelay * 2 + 200ms);
    EXPECT_GE(push.AddBlockQueued(), 1u) << "the events wait while the endpoint is down";

    Receiver receiver(200, 0, port);
    ASSERT_EQ(receiver.Port(), port);
    const auto posts = receiver.WaitFor(3);
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& post : posts)
    {
        got.emplace_back(post.path, Height(post));
    }
    // Sorting removes the interleaving of the two queues for this comparison. The loop below goes
    // back to the unsorted posts to check the order of the adds.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                       {"/zor/block/addblock", 1}, {"/zor/block/addblock", 2}, {"/zor/block/rollbackblock", 2}}));
    std::vector<uint64_t> added;
    for (const auto& post : posts)
    {
        if (post.path == "/zor/block/addblock")
        {
            added.push_back(Height(post));
        }
    }
    EXPECT_EQ(added, (std::vector<uint64_t>{1, 2})) << "in the order of storing";
    std::this_thread::sleep_for(CBlockHttpCallback::kRetryDelay + 200ms);
    // Waits the full 10 s for a fourth post that must not come, then finds the three.
    EXPECT_EQ(receiver.WaitFor(4).size(), 3u) << "each once";
}

// An event the queue's bound drops is logged with its block's hash.
TEST(BlockHttpCallback, ABlockDroppedAtTheBoundIsLoggedWithItsHash)
{
    LogCapture log;
    Receiver receiver(200, 1);
    CBlockHttpCallback push(Endpoint(receiver.Port()));
    ASSERT_TRUE(push.AddBlock(MakeBlock(1)));
    ASSERT_EQ(receiver.WaitFor(1).size(), 1u);  // the worker waits in that post
    // Heights 2 to kMaxQueuedEvents + 2 are one event more than the queue holds, as block 1 is
    // already with the worker. The oldest one waiting, height 2, has to go, while the new event is
    // still accepted.
    for (uint64_t height = 2; height <= CBlockHttpCallback::kMaxQueuedEvents + 2; ++height)
    {
        ASSERT_TRUE(push.AddBlock(MakeBlock(height)));
    }
    bool named = false;
    for (const auto& line : log.Lines())
    {
        // The text after the hash matters: "b10c2" alone would also match block 20, but "b10c2 at
        // height 2" does not.
        named = named || (line.find("dropped") != std::string::npos &&
                          line.find(MakeBlock(2).hash() + " at height 2") != std::string::npos);
    }
    EXPECT_TRUE(named);
    // Lets the held post finish. The push is declared after the receiver and so is destroyed
    // before it, while the server still runs.
    receiver.Release();
}

TEST(BlockHttpCallback, ABlockWhoseViewFailsIsNotQueuedAndNeverThrows)
{
    Receiver receiver;
    CBlockHttpCallback push(Endpoint(receiver.Port()));
    const CBlock bad = MakeBlock(1, "not json");
    // Both flags start as true, so the checks below fail unless each call really returned false.
    bool added = true;
    bool removed = true;
    EXPECT_NO_THROW(added = push.AddBlock(bad));
    EXPECT_NO_THROW(removed = push.RollbackBlock(bad));
    EXPECT_FALSE(added);
    EXPECT_FALSE(removed);
    // A valid block sent afterwards must be the first post to arrive, which shows that the bad one
    // left nothing in the queue and did not stop the worker.
    EXPECT_TRUE(push.AddBlock(MakeBlock(2)));
    const auto posts = receiver.WaitFor(1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Height(posts[0]), 2u);
}

TEST(BlockHttpCallback, AFullQueueDropsItsOldestText)
{
    Receiver receiver(200, 1);
    CBlockHttpCallback push(Endpoint(receiver.Port()));
    ASSERT_TRUE(push.AddBlock(std::string("e0")));
    ASSERT_EQ(receiver.WaitFor(1).size(), 1u);  // the worker waits in that post
    const size_t extra = 3;
    // With e0 in flight, e1 to e(kMaxQueuedEvents + 3) go in and the three oldest, e1 to e3, fall
    // out. The next post after e0 is therefore e4, and the total is the full queue plus e0.
    for (size_t i = 1; i <= CBlockHttpCallback::kMaxQueuedEvents + extra; ++i)
    {
        ASSERT_TRUE(push.AddBlock("e" + std::to_string(i)));
    }
    EXPECT_EQ(push.AddBlockQueued(), CBlockHttpCallback::kMaxQueuedEvents);
    receiver.Release();
    const auto posts = receiver.WaitFor(CBlockHttpCallback::kMaxQueuedEvents + 1);
    ASSERT_EQ(posts.size(), CBlockHttpCallback::kMaxQueuedEvents + 1);
    EXPECT_EQ(posts[0].body, "e0");
    EXPECT_EQ(posts[1].body, "e" + std::to_string(extra + 1));
    EXPECT_EQ(posts.back().body, "e" + std::to_string(CBlockHttpCallback::kMaxQueuedEvents + extra));
}

TEST(BlockHttpCallback, AReceiverThatNeverAnswersHoldsEachPostOnlyForTheReadTimeout)
{
    SilentListener silent(8);
    const size_t threads = ThreadCount();
    auto push = std::make_unique<CBlockHttpCallback>(Endpoint(silent.Port()));
    // One worker per queue. No Receiver is used in this test, since its server threads would
    // disturb the count.
    EXPECT_EQ(ThreadCount(), threads + 2);

    const auto queued = Clock::now();
    EXPECT_TRUE(push->AddBlock(MakeBlock(1)));
    EXPECT_TRUE(push->AddBlock(MakeBlock(2)));
    EXPECT_TRUE(push->RollbackBlock(MakeBlock(2)));
    EXPECT_LT(Clock::now() - queued, 500ms);  // the callers never wait for the network

    // Two posts at once (one per queue), then the next add post after the read timeout.
    ASSERT_TRUE(silent.Accept(2s));
    ASSERT_TRUE(silent.Accept(2s));
    const auto first = Clock::now();
    ASSERT_TRUE(silent.Accept(CBlockHttpCallback::kReadTimeout + 3s));
    const auto waited = Clock::now() - first;
    // The first post was under way before the clock was read, so the measured time can fall a
    // little short of the timeout; the second of slack allows for that.
    EXPECT_GT(waited, CBlockHttpCallback::kReadTimeout - 1s);
    EXPECT_LT(waited, CBlockHttpCallback::kReadTimeout + 2s);

    // Stop cuts the post in flight and joins both workers.
    const auto stopping = Clock::now();
    push->Stop();
    EXPECT_LT(Clock::now() - stopping, 1s);
    EXPECT_EQ(ThreadCount(), threads);
    // Destroying the object after an explicit Stop has to work as well, so the destructor runs on
    // a push that is already stopped.
    push.reset();
}

TEST(BlockHttpCallback, AnEndpointThatNeverAcceptsIsGivenUpAfterTheConnectTimeout)
{
    // With its accept queue full, the listener drops further connection requests.
    SilentListener full(0);
    // This connection fills the accept queue. The kernel completes it although nobody calls
    // accept, so connect succeeds here and the next client is left without an answer.
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(full.Port()));
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    CBlockHttpCallback push(Endpoint(full.Port()));
    const auto start = Clock::now();
    // The post runs on its own thread so that the test can bound the wait. The future from
    // std::async blocks in its destructor until the post ends, so a post that hangs has to be
    // stopped before the assertion may leave the test.
    auto post = std::async(std::launch::async, [&] { return push.SendBlockHttp("{}", "/addblock"); });
    const bool ended = post.wait_for(CBlockHttpCallback::kConnectTimeout + 2s) == std::future_status::ready;
    if (!ended)
    {
        push.Stop();  // lets the post end so the test can
    }
    ASSERT_TRUE(ended);
    EXPECT_FALSE(post.get());
    // The lower bound shows that the timeout ended the attempt; a refused connection would have
    // returned at once.
    EXPECT_GT(Clock::now() - start, CBlockHttpCallback::kConnectTimeout - 1s);
    close(filler);
}

TEST(BlockHttpCallback, ChainLayerHooksReachTheSingletonAndStopJoinsIt)
{
    Receiver receiver;
    InstallBlockHttpCallback();
    // The singleton built from an endpoint, as start-up builds it from the configuration.
    MagicSingleton<CBlockHttpCallback>::DesInstance();
    MagicSingleton<CBlockHttpCallback>::GetInstance(Endpoint(receiver.Port()));
    EXPECT_TRUE(block_push::IsRunning());
    EXPECT_TRUE(block_push::AddBlock(MakeBlock(7)));
    EXPECT_TRUE(block_push::RollbackBlock(MakeBlock(7)));
    // The data is broken JSON, so the refusal has to come back through the hook as false.
    EXPECT_FALSE(block_push::AddBlock(MakeBlock(8, "{")));
    const auto posts = receiver.WaitFor(2);
    ASSERT_EQ(posts.size(), 2u);
    block_push::Stop();
    EXPECT_FALSE(block_push::IsRunning());
    EXPECT_FALSE(block_push::AddBlock(MakeBlock(9)));
    MagicSingleton<CBlockHttpCallback>::DesInstance();
    // Empty hooks take the push out of the chain layer again, so later tests do not call into the
    // destroyed singleton.
    SetBlockPushHooks({});
    EXPECT_FALSE(block_push::IsRunning());
}

// A rollback on a real store reaches the receiver through the installed push: every
// removed block on the rollback path, lowest height first, each its own view. The
// rollback spans two store batches.
TEST(BlockHttpCallback, RolledBackBlocksReachTheReceiverLowestFirst)
{
    savetest::SaveChain chain;
    const std::string from = chain.Accounts().Node(0);
    const std::string to = chain.Accounts().Node(1);
    std::vector<CBlock> blocks;  // blocks[i] at height i + 1
    for (size_t i = 0; i < ca_algorithm::kRollbackBatchSize + 4; ++i)
    {
        txtest::TxDraft d = chain.Spending(from, global::ca::kTxTypeTx);
        d.time = savetest::kBlockTime + i * 1000000;
        d.vouts = {{to, txtest::kCoin}, {from, rollbacktest::Balance(from) - 2 * txtest::kCoin}};
        blocks.push_back(chain.MakeBlock({txtest::Finish(d)}, d.time + 1000));
        // Each block is saved before the next is built, because the next round reads the balance
        // from the store.
        ASSERT_EQ(chain.Save(blocks.back()), 0) << i;
    }

    Receiver receiver;
    // Undoes the installation on any way out, including an assertion that returns early. It is
    // declared after the receiver, so the push stops while the receiver is still there.
    struct Installed
    {
        explicit Installed(int port)
        {
            InstallBlockHttpCallback();
            MagicSingleton<CBlockHttpCallback>::DesInstance();
            MagicSingleton<CBlockHttpCallback>::GetInstance(Endpoint(port));
        }
        ~Installed()
        {
            block_push::Stop();
            MagicSingleton<CBlockHttpCallback>::DesInstance();
            SetBlockPushHooks({});
        }
    } installed(receiver.Port());
    ASSERT_TRUE(block_push::IsRunning());

    const uint64_t keep = 1;
    ASSERT_EQ(ca_algorithm::RollBackToHeight(keep), 0);
    // blocks[i] has height i + 1, so skipping `keep` entries leaves the blocks from height 2
    // upwards, lowest first, which is the order expected of the posts.
    const std::vector<CBlock> removed(blocks.begin() + keep, blocks.end());
    auto posts = receiver.WaitFor(removed.size());
    block_push::Stop();
    EXPECT_FALSE(block_push::IsRunning());
    // Enough posts are already there, so this returns at once with whatever has arrived; the size
    // check then catches any surplus.
    posts = receiver.WaitFor(removed.size());  // nothing more came before the stop
    ASSERT_EQ(posts.size(), removed.size());
    for (size_t i = 0; i < removed.size(); ++i)
    {
        SCOPED_TRACE("height " + std::to_string(removed[i].height()));
        EXPECT_EQ(posts[i].path, "/zor/block/rollbackblock");
        EXPECT_EQ(posts[i].contentType, "application/json");
        nlohmann::json view;
        BlockInvert(removed[i], view);
        EXPECT_EQ(posts[i].body, view.dump(4));
        const auto body = nlohmann::json::parse(posts[i].body).at("block");
        EXPECT_EQ(body.at("height").get<uint64_t>(), removed[i].height());
        EXPECT_EQ(body.at("hash").get<std::string>(), "0x" + removed[i].hash());  // the view prefixes hashes
    }
}
