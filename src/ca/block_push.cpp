/*
 * Passes block events from the chain code to a set of replaceable hooks. Each entry point in
 * block_push takes a copy of the current set under the mutex and works on that copy; AddBlock and
 * RollbackBlock go on through Queue, which turns absent hooks and exceptions into false.
 */
#include "ca/block_push.h"

#include <exception>
#include <mutex>

#include "include/logging.h"
#include "proto/block.pb.h"

namespace
{
std::mutex g_hooksMutex;
BlockPushHooks g_hooks;

BlockPushHooks CurrentHooks()
{
    // Returning a copy lets the hooks run without the lock: a slow one does not block
    // SetBlockPushHooks, and one that installs new hooks cannot deadlock.
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    return g_hooks;
}

// One queueing call; a hook that throws is logged here and never reaches the saving
// or rollback thread.
bool Queue(const std::function<bool(const CBlock&)>& hook, const std::function<bool()>& isRunning,
           const CBlock& block, const char* kind)
{
    if (!hook || !isRunning)
    {
        return false;
    }
    try
    {
        // The running test sits inside the try as well, so a throw from either hook ends as false.
        return isRunning() && hook(block);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("block push ({}) of height {} failed: {}", kind, block.height(), e.what());
    }
    catch (...)
    {
        ERRORLOG("block push ({}) of height {} failed", kind, block.height());
    }
    return false;
}
}  // namespace

void SetBlockPushHooks(BlockPushHooks hooks)
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_hooks = std::move(hooks);
}

namespace block_push
{
void Start()
{
    auto hooks = CurrentHooks();
    if (!hooks.start)
    {
        ERRORLOG("no block push is installed: stored blocks are not pushed");
        return;
    }
    try
    {
        hooks.start();
    }
    catch (const std::exception& e)
    {
        ERRORLOG("block push start failed: {}", e.what());
    }
}

bool IsRunning()
{
    auto hooks = CurrentHooks();
    return hooks.isRunning && hooks.isRunning();
}

bool AddBlock(const CBlock& block)
{
    auto hooks = CurrentHooks();
    return Queue(hooks.addBlock, hooks.isRunning, block, "addblock");
}

bool RollbackBlock(const CBlock& block)
{
    auto hooks = CurrentHooks();
    return Queue(hooks.rollbackBlock, hooks.isRunning, block, "rollbackblock");
}

void Stop()
{
    auto hooks = CurrentHooks();
    if (hooks.stop)
    {
        hooks.stop();
    }
}
}  // namespace block_push
