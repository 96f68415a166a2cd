#ifndef ZOR_CA_BLOCK_PUSH_H
#define ZOR_CA_BLOCK_PUSH_H

#include <functional>

class CBlock;

// The chain layer's reach to the block event push, which lives in the HTTP API above
// it (api/block_http_callback.h, `CBlockHttpCallback`). The API installs the hooks
// once on the start-up thread before CaInit; block saving, rollback and the start-up
// and shutdown order call them through block_push below. With no hooks installed the
// push does not exist: nothing is queued and the calls answer false.
struct BlockPushHooks
{
    // Creates the push (it reads "http_callback" and starts its two workers when an
    // endpoint is configured).
    std::function<void()> start;
    std::function<bool()> isRunning;
    // Queue the block view for "/addblock" or "/rollbackblock"; true when queued.
    std::function<bool(const CBlock&)> addBlock;
    std::function<bool(const CBlock&)> rollbackBlock;
    // Stops the workers: wakes and joins them, cutting a post in flight.
    std::function<void()> stop;
};

// Replaces the installed hooks (an empty member is treated as absent). Any thread; a
// call running at the same time sees the old or the new set.
void SetBlockPushHooks(BlockPushHooks hooks);

namespace block_push
{
// Start-up (CaInit): creates the push. Logs once when no push is installed.
void Start();

// Whether the push runs (false without hooks).
bool IsRunning();

// For a block just stored with all its indexes: queues its view for "/addblock" when
// the push runs. Call on the saving thread in the order of saving (the push posts in
// the order of these calls, so the receiver sees the lowest height first). True when
// queued; false when the push is absent or stopped, or the view could not be built
// (logged). Never throws; the JSON building happens on the calling thread, the post
// on the push's own worker.
bool AddBlock(const CBlock& block);

// For the rollback drivers: after a rollback (to a height or by hash) has been
// committed, call once per removed block, in the order of removal. Queues the block's
// view for "/rollbackblock" when the push runs; posted in the order of the calls.
// True when queued; false when the push is absent or stopped, or the view could not
// be built (logged). Never throws; any thread.
bool RollbackBlock(const CBlock& block);

// Shutdown (CaCleanup, after the network stopped): stops the push; returns once its
// workers have ended. Does nothing without hooks.
void Stop();
}  // namespace block_push

#endif
