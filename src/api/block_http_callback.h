#ifndef ZOR_API_BLOCK_HTTP_CALLBACK_H
#define ZOR_API_BLOCK_HTTP_CALLBACK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/config.h"

class CBlock;

namespace httplib
{
class Client;
}

// The block event push: tells an outside HTTP service about every block the node
// stores and every block it rolls back. Each event is the block view
// (api/block_json_view.h) as JSON indented by 4 spaces, posted with content type
// "application/json" to the configured path followed by "/addblock" (stored) or
// "/rollbackblock" (rolled back). Two worker threads of its own, one per kind, post
// in the order of queueing, each event on a new connection; the callers only build
// the view and append it. Any HTTP status counts as delivered. A post that did not
// reach the receiver (no connection, request not written) stays first in its queue
// and is tried again every kRetryDelay until it goes or the push stops; a post sent
// without an answer is not sent again (logged with the block), so that the receiver
// gets each event once. An event dropped at the queue's bound is logged with its
// block's hash.
//
// Reached as MagicSingleton<CBlockHttpCallback>; the chain layer calls it through the
// hooks of ca/block_push.h (InstallBlockHttpCallback). Every member may be called
// from any thread at once.
class CBlockHttpCallback
{
public:
    // Every post gives up after these (connect, send, answer).
    static constexpr std::chrono::seconds kConnectTimeout{3};
    static constexpr std::chrono::seconds kWriteTimeout{5};
    static constexpr std::chrono::seconds kReadTimeout{5};
    // Texts waiting per queue; at the bound the oldest is dropped (logged) for the new.
    static constexpr size_t kMaxQueuedEvents = 256;
    // Pause before a post that did not reach the receiver is tried again.
    static constexpr std::chrono::milliseconds kRetryDelay{1000};

    static constexpr const char* kAddBlockEndpoint = "/addblock";
    static constexpr const char* kRollbackBlockEndpoint = "/rollbackblock";

    // Reads "http_callback" from the configuration and behaves as the next one.
    CBlockHttpCallback();
    // With a non-empty ip and a port other than 0: Start(ip, port, path). Otherwise
    // logs "Http callback is not config!" and stays not running.
    explicit CBlockHttpCallback(const Config::HttpCallback& endpoint);
    // Stop().
    ~CBlockHttpCallback();

    CBlockHttpCallback(const CBlockHttpCallback&) = delete;
    CBlockHttpCallback& operator=(const CBlockHttpCallback&) = delete;

    // Stores the endpoint and starts the two workers ("/addblock", "/rollbackblock").
    // Ignored (logged) while running.
    void Start(const std::string& ip, int port, const std::string& path);
    // Clears the running flag, wakes both workers, cuts a post in flight and joins
    // them; texts still queued are dropped. Returns once both workers have ended (at
    // worst after kConnectTimeout, for a post still connecting). A later Start runs
    // anew.
    void Stop();
    bool IsRunning() const { return _running.load(); }

    // Queues the block's view for "/addblock". True when queued; false when not
    // running or when the view cannot be built (data that is not JSON, a rewritten
    // member that is not a text: logged with the block's height and hash, nothing
    // queued). Never throws.
    bool AddBlock(const CBlock& block);
    // Queues the text as it is. False for an empty text or when not running.
    bool AddBlock(const std::string& text);
    // The same for "/rollbackblock". The rollback drivers call RollbackBlock once per
    // removed block, in the order of removal (through block_push::RollbackBlock).
    bool RollbackBlock(const CBlock& block);
    bool RollbackBlockStr(const std::string& text);

    // The worker loops, one per queue, until Stop.
    void AddBlockWork(const std::string& endpoint);
    void RollbackBlockWork(const std::string& endpoint);

    // One POST of body to the path followed by endpoint, within the time-outs above.
    // True when any response came back (its status, content type and body logged at
    // debug level); false otherwise ("Client post failed"), and false at once when
    // not running. Never tried again here.
    bool SendBlockHttp(const std::string& body, const std::string& endpoint);

    // Queues "Test http callback, ID: " and a random number from 1 to 32767 on the add
    // queue (a hook for trying an endpoint by hand).
    void Test();

    // Texts waiting in the add / rollback queue.
    size_t AddBlockQueued() const;
    size_t RollbackBlockQueued() const;

private:
    // One queued event: what the log names it by (the block's hash and height) and
    // its text.
    struct Event
    {
        std::string label;
        std::string text;
    };
    static constexpr const char* kTextLabel = "(text)";
    enum class PostResult
    {
        kDelivered,  // an answer came back
        kNotSent,    // no connection, or the request was not written: safe to send again
        kNoAnswer,   // sent, but no answer: the receiver may hold it
        kStopped,    // the push stopped
    };

    // The view as 4-space indented JSON; empty (logged) when it cannot be built.
    static std::string _BlockText(const CBlock& block, const char* kind);
    bool _Queue(std::deque<Event>& queue, std::mutex& mutex, std::condition_variable& cond, Event event,
                const char* endpoint);
    void _Work(std::deque<Event>& queue, std::mutex& mutex, std::condition_variable& cond,
               const std::string& endpoint);
    PostResult _Post(const std::string& body, const std::string& endpoint);

    std::deque<Event> _addBlockQueue;
    std::deque<Event> _rollbackBlockQueue;
    std::thread _addBlockThread;
    std::thread _rollbackBlockThread;
    mutable std::mutex _addBlockMutex;
    mutable std::mutex _rollbackBlockMutex;
    std::condition_variable _addBlockCond;
    std::condition_variable _rollbackBlockCond;
    std::atomic<bool> _running{false};
    std::string _ip = "127.0.0.1";
    int _port = 11190;
    std::string _path = "/zorBrowser/block";

    // Start and Stop one at a time.
    std::mutex _lifeMutex;
    // Clients with a post in flight, so that Stop can cut them.
    std::mutex _inflightMutex;
    std::set<httplib::Client*> _inflight;
};

// Installs the chain layer's block push hooks (ca/block_push.h) over the singleton.
// On the start-up thread, before CaInit.
void InstallBlockHttpCallback();

#endif
