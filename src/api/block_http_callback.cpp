/*
 * Carries block events from the calling threads to an HTTP receiver through two bounded queues,
 * each drained by a worker thread. AddBlock and RollbackBlock build the text, _Queue appends it,
 * _Work takes it from the front and _Post sends it; the PostResult then decides whether the event
 * is finished or returns to the front. The atomic running flag ties this together: Start sets it
 * before creating the workers, and Stop clears it before waking, cutting and joining them.
 * _lifeMutex is taken before a queue mutex or _inflightMutex, and no queue lock is held during a
 * post.
 */
#include "api/block_http_callback.h"

#include <exception>
#include <random>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/block_json_view.h"
#include "ca/block_push.h"
#include "include/logging.h"
#include "proto/block.pb.h"
#include "utils/magic_singleton.h"

namespace
{
Config::HttpCallback ConfiguredEndpoint()
{
    Config::HttpCallback endpoint;
    MagicSingleton<Config>::GetInstance()->GetHttpCallback(endpoint);
    return endpoint;
}
}  // namespace

CBlockHttpCallback::CBlockHttpCallback() : CBlockHttpCallback(ConfiguredEndpoint()) {}

CBlockHttpCallback::CBlockHttpCallback(const Config::HttpCallback& endpoint)
{
    // With an empty ip or port 0 no thread is created; _running stays false, so _Queue turns
    // events away and AddBlock returns false.
    if (!endpoint.ip.empty() && endpoint.port != 0)
    {
        Start(endpoint.ip, static_cast<int>(endpoint.port), endpoint.path);
    }
    else
    {
        ERRORLOG("Http callback is not config!");
    }
}

CBlockHttpCallback::~CBlockHttpCallback()
{
    Stop();
}

void CBlockHttpCallback::Start(const std::string& ip, int port, const std::string& path)
{
    // Held for the whole call, so that no thread object is assigned while Stop is joining it.
    // Assigning to a std::thread that is still joinable would end the process.
    std::lock_guard<std::mutex> life(_lifeMutex);
    if (_running.load())
    {
        ERRORLOG("block push already runs for {}:{}{}", _ip, _port, _path);
        return;
    }
    _ip = ip;
    _port = port;
    _path = path;
    // Set before the threads are created: a worker that began with the flag still false would
    // leave its loop at once. The endpoint is stored earlier still, because _Post reads it without
    // taking a lock.
    _running = true;
    INFOLOG("block push to {}:{}{}", _ip, _port, _path);
    _addBlockThread = std::thread(&CBlockHttpCallback::AddBlockWork, this, std::string(kAddBlockEndpoint));
    _rollbackBlockThread =
        std::thread(&CBlockHttpCallback::RollbackBlockWork, this, std::string(kRollbackBlockEndpoint));
}

void CBlockHttpCallback::Stop()
{
    std::lock_guard<std::mutex> life(_lifeMutex);
    // Cleared before the steps below, which count on it: a woken worker must read false to leave
    // its loop, and _Post must refuse to register another client.
    _running = false;
    // Under each queue's lock, so that a worker between its test and its wait still
    // gets the wake-up.
    for (auto [mutex, cond, queue] : {std::tuple{&_addBlockMutex, &_addBlockCond, &_addBlockQueue},
                                      std::tuple{&_rollbackBlockMutex, &_rollbackBlockCond, &_rollbackBlockQueue}})
    {
        std::lock_guard<std::mutex> lock(*mutex);
        // An event that a worker has already taken out is not part of this count.
        if (!queue->empty())
        {
            INFOLOG("block push stopped with {} texts unsent", queue->size());
            queue->clear();
        }
        cond->notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(_inflightMutex);
        // Ends posts that are blocked on the network, so that the joins below need not wait for
        // the read time-out.
        for (auto* client : _inflight)
        {
            client->stop();
        }
    }
    for (auto* thread : {&_addBlockThread, &_rollbackBlockThread})
    {
        // False when Start never ran or an earlier Stop has already joined the thread. This lets
        // the destructor call Stop again after the stop hook did.
        if (thread->joinable())
        {
            thread->join();
        }
    }
}

std::string CBlockHttpCallback::_BlockText(const CBlock& block, const char* kind)
{
    try
    {
        nlohmann::json view;
        BlockInvert(block, view);
        // The replace handler keeps one invalid UTF-8 byte in a copied text from throwing, which
        // would lose the whole event.
        return view.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("{} view of block {} at height {} not built: {}", kind, block.hash(), block.height(), e.what());
    }
    // The empty text is the failure signal: _Queue returns false for it, so the callers need no
    // test of their own.
    return {};
}

bool CBlockHttpCallback::_Queue(std::deque<Event>& queue, std::mutex& mutex, std::condition_variable& cond,
                                Event event, const char* endpoint)
{
    if (event.text.empty())
    {
        return false;
    }
    if (!_running.load())
    {
        DEBUGLOG("block push not running, {} event of {} not queued", endpoint, event.label);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // With 256 events waiting, the front one goes and the new one is appended, so the size stays
    // at 256. An event waiting for its retry stands at the front and is therefore the first to go.
    if (queue.size() >= kMaxQueuedEvents)
    {
        ERRORLOG("block push queue {} full ({} texts): the oldest, block {}, is dropped", endpoint, queue.size(),
                 queue.front().label);
        queue.pop_front();
    }
    queue.push_back(std::move(event));
    cond.notify_all();
    return true;
}

bool CBlockHttpCallback::AddBlock(const CBlock& block)
{
    // The view is built on the caller's thread before _Queue takes the lock, so a large block
    // holds up neither the worker nor other callers. The label is kept apart from the text so that
    // log lines can name the block without parsing JSON.
    return _Queue(_addBlockQueue, _addBlockMutex, _addBlockCond,
                  {block.hash() + " at height " + std::to_string(block.height()), _BlockText(block, kAddBlockEndpoint)},
                  kAddBlockEndpoint);
}

bool CBlockHttpCallback::AddBlock(const std::string& text)
{
    return _Queue(_addBlockQueue, _addBlockMutex, _addBlockCond, {kTextLabel, text}, kAddBlockEndpoint);
}

bool CBlockHttpCallback::RollbackBlock(const CBlock& block)
{
    return _Queue(_rollbackBlockQueue, _rollbackBlockMutex, _rollbackBlockCond,
                  {block.hash() + " at height " + std::to_string(block.height()),
                   _BlockText(block, kRollbackBlockEndpoint)},
                  kRollbackBlockEndpoint);
}

bool CBlockHttpCallback::RollbackBlockStr(const std::string& text)
{
    return _Queue(_rollbackBlockQueue, _rollbackBlockMutex, _rollbackBlockCond, {kTextLabel, text},
                  kRollbackBlockEndpoint);
}

// The order of events depends on a single thread running this loop for a queue: a second consumer
// could overtake an event that is being retried.
void CBlockHttpCallback::_Work(std::deque<Event>& queue, std::mutex& mutex, std::condition_variable& cond,
                               const std::string& endpoint)
{
    while (_running.load())
    {
        Event event;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Tested in a loop because a condition variable may wake without a notification.
            while (queue.empty() && _running.load())
            {
                DEBUGLOG("Enter waiting for condition variable.");
                cond.wait(lock);
            }
            // Stop clears the flag and then empties the queue, so after that wake-up front() would
            // be called on an empty deque without this test.
            if (!_running.load())
            {
                break;
            }
            DEBUGLOG("Handle the first block...");
            event = std::move(queue.front());
            queue.pop_front();
        }
        // An exception leaves this value in place. How far the post got is then unknown, so it is
        // treated like a missing answer and not repeated.
        PostResult result = PostResult::kNoAnswer;
        try
        {
            result = _Post(event.text, endpoint);
        }
        catch (const std::exception& e)
        {
            ERRORLOG("block push to {} failed: {}", endpoint, e.what());
        }
        if (result == PostResult::kNoAnswer)
        {
            // The receiver may hold it: it is not sent twice.
            ERRORLOG("post of block {} to {} got no answer, not sent again", event.label, endpoint);
        }
        if (result != PostResult::kNotSent)
        {
            continue;
        }
        // Not delivered: it stays first in its queue and is tried again after a pause,
        // so that the receiver still sees the events in order.
        std::unique_lock<std::mutex> lock(mutex);
        // Tested again under the queue lock: otherwise the event could be put back after Stop
        // emptied the queue, and a later Start would send it.
        if (!_running.load())
        {
            break;
        }
        WARNLOG("post of block {} to {} not delivered, tried again in {} ms", event.label, endpoint,
                kRetryDelay.count());
        // Callers may have filled the queue while the post was running. The event in hand is older
        // than all of those waiting, so dropping it follows the same rule as _Queue.
        if (queue.size() >= kMaxQueuedEvents)
        {
            ERRORLOG("block push queue {} full ({} texts): block {} is dropped", endpoint, queue.size(), event.label);
        }
        else
        {
            queue.push_front(std::move(event));
        }
        // The predicate looks at the flag alone: a newly queued event wakes the wait but does not
        // shorten the pause, while Stop ends it at once.
        cond.wait_for(lock, kRetryDelay, [this] { return !_running.load(); });
    }
}

void CBlockHttpCallback::AddBlockWork(const std::string& endpoint)
{
    _Work(_addBlockQueue, _addBlockMutex, _addBlockCond, endpoint);
}

void CBlockHttpCallback::RollbackBlockWork(const std::string& endpoint)
{
    _Work(_rollbackBlockQueue, _rollbackBlockMutex, _rollbackBlockCond, endpoint);
}

bool CBlockHttpCallback::SendBlockHttp(const std::string& body, const std::string& endpoint)
{
    // Runs on the caller's thread and bypasses the queues, but Stop can still cut it, since _Post
    // registers the client.
    return _Post(body, endpoint) == PostResult::kDelivered;
}

CBlockHttpCallback::PostResult CBlockHttpCallback::_Post(const std::string& body, const std::string& endpoint)
{
    httplib::Client client(_ip, _port);
    client.set_connection_timeout(kConnectTimeout);
    client.set_write_timeout(kWriteTimeout);
    client.set_read_timeout(kReadTimeout);
    {
        std::lock_guard<std::mutex> lock(_inflightMutex);
        // Tested under the lock Stop takes after clearing the flag: a post is either
        // refused here or cut by Stop.
        if (!_running.load())
        {
            DEBUGLOG("block push stopped, post to {} not sent", endpoint);
            return PostResult::kStopped;
        }
        _inflight.insert(&client);
    }
    // The two parts are joined as they stand: "/zorBrowser/block" and "/addblock" give
    // "/zorBrowser/block/addblock".
    auto result = client.Post((_path + endpoint).c_str(), body, "application/json");
    {
        std::lock_guard<std::mutex> lock(_inflightMutex);
        _inflight.erase(&client);
    }
    // True for any HTTP response, so a status of 500 also ends the event without a retry.
    if (result)
    {
        DEBUGLOG("status:{}, Content-Type:{}, body:{}", result->status, result->get_header_value("Content-Type"),
                 result->body);
        return PostResult::kDelivered;
    }
    DEBUGLOG("Client post failed");
    // The first group covers failures before the request was fully written, where sending again is
    // allowed. Other errors, such as a failed read, can occur after the receiver has acted on the
    // request. Once the flag is down, an error may simply come from Stop cutting the connection,
    // so it is reported as kStopped.
    switch (result.error())
    {
        case httplib::Error::Connection:
        case httplib::Error::ConnectionTimeout:
        case httplib::Error::BindIPAddress:
        case httplib::Error::Write:
            return _running.load() ? PostResult::kNotSent : PostResult::kStopped;
        case httplib::Error::Canceled:
            return PostResult::kStopped;
        default:
            return _running.load() ? PostResult::kNoAnswer : PostResult::kStopped;
    }
}

void CBlockHttpCallback::Test()
{
    std::random_device device;
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> draw(1, 32767);
    AddBlock("Test http callback, ID: " + std::to_string(draw(engine)));
}

size_t CBlockHttpCallback::AddBlockQueued() const
{
    // A snapshot: an event being posted at this moment is in neither the queue nor the count.
    std::lock_guard<std::mutex> lock(_addBlockMutex);
    return _addBlockQueue.size();
}

size_t CBlockHttpCallback::RollbackBlockQueued() const
{
    std::lock_guard<std::mutex> lock(_rollbackBlockMutex);
    return _rollbackBlockQueue.size();
}

void InstallBlockHttpCallback()
{
    BlockPushHooks hooks;
    // Makes no Start call of its own: it relies on the singleton's default constructor, which
    // reads the configuration and starts the workers.
    hooks.start = [] { MagicSingleton<CBlockHttpCallback>::GetInstance(); };
    hooks.isRunning = [] { return MagicSingleton<CBlockHttpCallback>::GetInstance()->IsRunning(); };
    hooks.addBlock = [](const CBlock& block) { return MagicSingleton<CBlockHttpCallback>::GetInstance()->AddBlock(block); };
    hooks.rollbackBlock = [](const CBlock& block) {
        return MagicSingleton<CBlockHttpCallback>::GetInstance()->RollbackBlock(block);
    };
    hooks.stop = [] { MagicSingleton<CBlockHttpCallback>::GetInstance()->Stop(); };
    SetBlockPushHooks(std::move(hooks));
}
