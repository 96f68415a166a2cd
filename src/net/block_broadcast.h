#ifndef ZOR_NET_BLOCK_BROADCAST_H
#define ZOR_NET_BLOCK_BROADCAST_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/cycliclist.h"
#include "net/msg_data.h"
#include "net/node.h"
#include "net/api.h"

#include "ca_protomsg.pb.h"

// Fan-out of a finished block to a few first receivers, and their relay over the
// sorted address ring. Address order is the byte-wise order of the address texts,
// the order of the node map.
namespace net_com
{
// Height from which only staked peers are first receivers.
inline constexpr uint64_t kStakedReceiversHeight = 500;
// Largest share of peers without a socket at which a block is still broadcast.
inline constexpr double kMaxUnconnectedShare = 0.25;

// How many first receivers a block at `height` gets among `peerCount` peers of which
// `stakedCount` are staked: below kStakedReceiversHeight all peers up to the threshold
// (9), else 9; from it min(9, staked) below 81 peers, else min(staked,
// floor((sqrt(4N+1)-1)/2)). Pure.
int BroadcastReceiverCount(uint64_t height, size_t peerCount, size_t stakedCount);

// k distinct addresses drawn uniformly from `addrs`, ascending; all of them when there
// are exactly k, none (logged " The source is less the num !! ...") when fewer.
std::vector<std::string> RandomAddresses(const std::vector<std::string>& addrs, int k);

// The first receivers of a block at `height` among `peers` (address order), ascending.
// `isStaked` tells whether a peer address holds a stake; it is asked only from
// kStakedReceiversHeight on. Logs the chosen addresses in one record in that case.
std::vector<std::string> ChooseFirstReceivers(uint64_t height, const std::vector<Node>& peers,
                                              const std::function<bool(const std::string&)>& isStaked);

// true when the chain database lists at least one stake output for `address`; a read
// failure is logged and counts as not staked.
bool IsStakedAddress(const std::string& address);

// The fan-out: chooses the first receivers, sets msg.type 1, appends them to
// msg.castAddrs (ascending) and queues one send per receiver on the broadcast pool.
// false, nothing sent, when the node map is empty ("publicNodeList is empty!"), when
// more than kMaxUnconnectedShare of its peers have no socket, or when no first receiver
// was chosen (the block would silently never travel). The options are accepted and
// ignored: sends are compressed, encrypted with the connection key, priority 0.
bool BroadBroadcastMessage(BuildBlockBroadcastMsg& msg, Compress isCompress = kCompress_True,
                           Encrypt isEncrypt = kEncrypt_False, Priority priority = kPriority_Low_0);

// Block sends queued on the broadcast pool for one peer and not yet run: a peer whose
// sends do not drain gets no more than this many blocks queued.
inline constexpr size_t kMaxQueuedBlockSendsPerPeer = 8;

// The per-peer count of queued block sends, bounded by `limit`. Thread-safe.
class BlockSendQueue
{
public:
    explicit BlockSendQueue(size_t limit = kMaxQueuedBlockSendsPerPeer) : _limit(limit) {}
    // true, counted, when `addr` has fewer than `limit` sends queued; false otherwise.
    bool TryReserve(const std::string& addr);
    // One queued send of `addr` ran (sent or not).
    void Release(const std::string& addr);
    size_t Pending(const std::string& addr);

private:
    const size_t _limit;
    std::mutex _mutex;
    std::map<std::string, size_t> _pending;
};

// The queue the block sends of this process count against.
BlockSendQueue& BlockSends();

// Queues, on the broadcast pool, a send of a copy of msg to the peer `addr`.
void SendMessageTask(const std::string& addr, const BuildBlockBroadcastMsg& msg);

// Queues a send of the serialized BuildBlockBroadcastMsg `serialized` to the peer
// `addr`; every send shares the one copy. false, logged, when `addr` already has
// kMaxQueuedBlockSendsPerPeer sends queued: nothing is queued then.
bool SendMessageTask(const std::string& addr, std::shared_ptr<const std::string> serialized);
}  // namespace net_com

// The relay of a type-1 copy, run on the broadcast pool; one relay decision at a time.
// Forwards a type-2 copy to every known peer between the fourth first receiver before
// this node and the fourth after it in address order (both included, the own address
// left out). A block is relayed only when its `hash` is the hash of its content, its
// first signature verifies over it, the sender is its builder (the address of that
// signature's key) and it was not relayed before (by the computed hash). One
// serialization of the relayed copy serves every send.
// 0 relayed, or nothing to do for a type-2 copy, any other type or an already relayed
// block; -1 incompatible version, unknown sender socket, sender not the builder, own
// address not among castAddrs, or a window end unknown here; -2 block does not parse
// or is larger than a block may be, or fewer than 4 first receivers on either side;
// -3 a window end or the walk start missing; -4 the walk end missing; -5 `hash` is not
// the hash of the block; -6 the first signature is missing or does not verify.
int HandleBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const MsgData& from);

// The first receivers of msg, ascending, one per ring element; "error castaddr empty!"
// when there are none.
void initCyclicTargetAddresses(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, Cycliclist<std::string>& list);
// Every address of the node map, ascending.
void initCyclicNodeList(Cycliclist<std::string>& list);

// The addresses a first receiver at `self` relays to, in walk order, from the sorted
// ring of first receivers `targets` and the sorted ring of known peers `nodes`.
// 0 with the list filled; the handler's codes otherwise (-1 self not a first receiver or
// a window end unknown, -2 fewer than 4 first receivers either side, -3/-4 as there).
int RelayWindow(const Cycliclist<std::string>& targets, const Cycliclist<std::string>& nodes,
                const std::string& self, std::vector<std::string>& out);

#endif
