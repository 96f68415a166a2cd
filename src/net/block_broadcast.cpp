/*
 * Spreads a block through the network in two hops. The builder picks first receivers, writes their
 * addresses into the message and sends them type-1 copies. Each first receiver checks the block,
 * derives a window of neighbours from that address list and its own node map, and sends them
 * type-2 copies, which are not relayed further. Both hops go through SendMessageTask, which
 * reserves a slot for the peer in a process-wide BlockSendQueue and leaves sealing and queueing to
 * a broadcast task. The remembered hashes keep a block from being relayed again.
 */
#include "net/block_broadcast.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include "ca/algorithm_block.h"
#include "ca/block_sign.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_global.h"
#include "net/pack.h"
#include "net/peer_node.h"
#include "net/sign_check.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/util.h"

#include "block.pb.h"

namespace
{
// Guards the relayed set.
std::mutex broadcastMutex;

// The window ends are the (kFindTimes + 1)-th first receivers before and after this node.
constexpr int kFindTimes = 3;

// Hashes of the blocks this node has relayed, oldest first; a block is relayed once.
constexpr size_t kRelayedBlocksKept = 1000;
// Both containers hold the same hashes: the set answers the lookup, the deque keeps the order of
// arrival for eviction. They have to change together, under broadcastMutex.
std::set<std::string> g_relayedHashes;
std::deque<std::string> g_relayedOrder;

// true when the hash was not relayed before; it is remembered from now on. Called with
// broadcastMutex held.
bool RememberRelayed(const std::string& hash)
{
    // A repeated hash keeps its old place in the order, so seeing it again does not prolong how
    // long it is remembered.
    if (!g_relayedHashes.insert(hash).second)
    {
        return false;
    }
    g_relayedOrder.push_back(hash);
    // Checked after the insertion: the 1001st new hash brings the size to 1001, the oldest one is
    // dropped and 1000 remain. A dropped hash counts as new if its block arrives again.
    if (g_relayedOrder.size() > kRelayedBlocksKept)
    {
        g_relayedHashes.erase(g_relayedOrder.front());
        g_relayedOrder.pop_front();
    }
    return true;
}

// Queues the encrypted envelope of `serialized` on the connection of the peer `addr`.
bool SendSerializedBlock(const std::string& addr, const std::string& serialized)
{
    // The record is looked up when the task runs, not when the send was queued, so the socket and
    // its cipher are those the node map holds at that moment.
    Node node;
    if (!MagicSingleton<PeerNode>::GetInstance()->FindNode(addr, node))
    {
        ERRORLOG("null key");
        return false;
    }
    auto cipher = MagicSingleton<KeyExchangeManager>::GetInstance()->getCipher(node.fd);
    if (!cipher)
    {
        ERRORLOG("null key");
        return false;
    }
    std::string frame;
    // The serialized bytes are shared between peers, but the frame cannot be: it is sealed with
    // the key of this one connection.
    if (!Pack::SealFrame(BuildBlockBroadcastMsg::descriptor()->name(), serialized, *cipher, net_com::kEncrypt_True,
                         static_cast<signed char>(net_com::kPriority_Low_0), frame))
    {
        return false;
    }
    // A positive answer means that the frame is in the connection's send cache, not that the peer
    // has received it.
    return net_com::SendOneMessage(node, frame) > 0;
}

// Whether the block can be vouched for before it is relayed: its `hash` is the hash of
// its content and its first signature verifies over the block. 0; -5 forged hash; -6
// first signature missing or failing. `hash` receives the computed hash.
int CheckRelayedBlock(const CBlock& block, std::string& hash)
{
    // Set before the first check, so the caller has the computed hash on failure too.
    // HandleBroadcastMsg keys the relayed set by this value.
    hash = ca_algorithm::CalcBlockHash(block);
    if (block.hash() != hash)
    {
        ERRORLOG("block {} claims the hash {}: not relayed", hash, block.hash());
        return -5;
    }
    // Has to precede any use of sign(0), here and in HandleBroadcastMsg, which reads the builder's
    // public key from it once this function has answered 0.
    if (block.sign_size() == 0 || block.sign(0).pub().empty() || block.sign(0).sign().empty())
    {
        ERRORLOG("block {} carries no builder signature: not relayed", hash);
        return -6;
    }
    // Every signature of a block covers the block with its hash, its signatures left out.
    if (VerifyDigestSign(block.sign(0).pub(), CalcBlockSignText(block), block.sign(0).sign()) != 0)
    {
        ERRORLOG("builder signature of block {} does not verify: not relayed", hash);
        return -6;
    }
    return 0;
}

// The position of `addr` in `ring`, walked from the first element, the last included.
// 0 found; -1 empty ring; -4 not found; -3 an exception while walking.
int FindInRing(const Cycliclist<std::string>& ring, const std::string& addr, const char* name,
               ListIter<Cycliclist<std::string>::RingNode>& out)
{
    DEBUGLOG("{} begin", name);
    if (ring.isEmpty())
    {
        ERRORLOG("{} node list is empty!", name);
        return -1;
    }
    try
    {
        int times = 0;
        bool found = false;
        ring.filter([&](auto it) {
            // The found flag makes the first match win if the address is in the ring twice; times
            // only serves the log.
            if (!found && it->value == addr)
            {
                DEBUGLOG("{} times: {} data : {}, iter data : {}", name, times, addr, it->value);
                out = it;
                found = true;
            }
            ++times;
            return false;
        });
        if (!found)
        {
            ERRORLOG("{}: targetAddr not found in node list.", name);
            return -4;
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        ERRORLOG("{} error {}", name, e.what());
        return -3;
    }
}
}  // namespace

namespace net_com
{
// The answer never exceeds the number of candidates: the peers below kStakedReceiversHeight, the
// staked peers from there on. ChooseFirstReceivers depends on this, because RandomAddresses
// returns nothing when asked for more than it is given.
int BroadcastReceiverCount(uint64_t height, size_t peerCount, size_t stakedCount)
{
    const auto threshold = static_cast<size_t>(global::g_broadcastThreshold);
    if (height < kStakedReceiversHeight)
    {
        return static_cast<int>(std::min(peerCount, threshold));
    }
    if (peerCount < threshold * threshold)
    {
        return static_cast<int>(std::min(threshold, stakedCount));
    }
    // The positive root of x^2 + x = N, truncated.
    const auto x = static_cast<size_t>((std::sqrt(4.0 * static_cast<double>(peerCount) + 1.0) - 1.0) / 2.0);
    // If x receivers each reach x more peers, x + x^2 peers are covered. For 100 peers the root is
    // (20.02 - 1) / 2 = 9.51, so x is 9, and fewer if fewer peers are staked.
    return static_cast<int>(std::min(stakedCount, x));
}

// Draws k different addresses and returns them sorted, since they are collected in a set. A source
// that is too short yields an empty list, not a partial one; k = 0 yields an empty list as well.
std::vector<std::string> RandomAddresses(const std::vector<std::string>& addrs, int k)
{
    const auto n = static_cast<int>(addrs.size());
    if (n < k)
    {
        ERRORLOG(" The source is less the num !! [limit:{}],[num:{}]", n, k);
        return {};
    }
    std::set<std::string> chosen;
    if (n == k)
    {
        chosen.insert(addrs.begin(), addrs.end());
    }
    else
    {
        std::random_device device;
        // An address drawn twice does not grow the set and is simply drawn again. The source must
        // therefore hold at least k different addresses, or the loop does not end.
        while (static_cast<int>(chosen.size()) < k)
        {
            std::ranlux48 engine(device());
            std::uniform_int_distribution<int> index(0, n - 1);
            chosen.insert(addrs[static_cast<size_t>(index(engine))]);
        }
    }
    return {chosen.begin(), chosen.end()};
}

// Below kStakedReceiversHeight the choice is made among all peers and isStaked is not called. From
// that height on it is called once for each peer, and only the staked ones can be chosen.
std::vector<std::string> ChooseFirstReceivers(uint64_t height, const std::vector<Node>& peers,
                                              const std::function<bool(const std::string&)>& isStaked)
{
    std::vector<std::string> all;
    all.reserve(peers.size());
    for (const auto& peer : peers)
    {
        all.push_back(peer.address);
    }
    std::sort(all.begin(), all.end());
    if (height < kStakedReceiversHeight)
    {
        // The staked count is passed as 0 because BroadcastReceiverCount does not look at it below
        // this height.
        return RandomAddresses(all, BroadcastReceiverCount(height, all.size(), 0));
    }
    std::vector<std::string> staked;
    for (const auto& addr : all)
    {
        if (isStaked(addr))
        {
            staked.push_back(addr);
        }
    }
    std::vector<std::string> chosen = RandomAddresses(staked, BroadcastReceiverCount(height, all.size(), staked.size()));
    DEBUGLOG("Send type 1 to: {}", LogList(chosen));
    return chosen;
}

// An address without a stake record is simply not staked. Any other read error is logged and also
// answers false, so that peer is left out of the choice.
bool IsStakedAddress(const std::string& address)
{
    DBReader reader;
    std::vector<std::string> stakes;
    const DBStatus ret = reader.GetStakeAddressUtxo(address, stakes);
    if (ret != DB_SUCCESS)
    {
        if (ret != DB_NOT_FOUND)
        {
            ERRORLOG("stake outputs of {} unreadable: {}", address, static_cast<int>(ret));
        }
        return false;
    }
    return !stakes.empty();
}

// Changes the caller's message: the type is set and the receivers are appended to castaddrs, so
// that field should be empty on entry. true means that the sends were handed to SendMessageTask; a
// refusal for a single peer is only logged.
bool BroadBroadcastMessage(BuildBlockBroadcastMsg& msg, Compress isCompress, Encrypt isEncrypt, Priority priority)
{
    (void)isCompress;
    (void)isEncrypt;
    (void)priority;
    auto peerNode = MagicSingleton<PeerNode>::GetInstance();
    const std::vector<Node> publicNodeList = peerNode->GetNodelist(kNodeTypeAll, false);
    if (publicNodeList.empty())
    {
        ERRORLOG("publicNodeList is empty!");
        return false;
    }
    const auto unconnected = std::count_if(publicNodeList.begin(), publicNodeList.end(),
                                           [](const Node& node) { return node.fd == Node::kNoSocket; });
    // The empty list was ruled out above, so there is no division by zero. With 3 of 4 peers
    // lacking a socket the share is 0.75, logged as 75%; a share equal to the limit still passes.
    const double share = static_cast<double>(unconnected) / static_cast<double>(publicNodeList.size());
    if (share > kMaxUnconnectedShare)
    {
        ERRORLOG("Unconnected nodes are {},accounting for {}%", unconnected, share * 100);
        return false;
    }
    INFOLOG("Verification passed, start broadcasting!");

    // An unparsable block counts as height 0; the receivers check the block.
    CBlock block;
    uint64_t height = 0;
    if (block.ParseFromString(msg.blockraw()) && block.height() > 0)
    {
        height = static_cast<uint64_t>(block.height());
    }
    const std::vector<std::string> receivers =
        ChooseFirstReceivers(height, peerNode->GetNodelist(kNodeTypeAll, false), IsStakedAddress);
    if (receivers.empty())
    {
        ERRORLOG("no first receiver chosen for the block at height {}", height);
        return false;
    }
    // Type 1 asks the receiver to relay. The type and the complete address list must be in place
    // before the message is serialized, because each receiver computes its window from the whole
    // list.
    msg.set_type(1);
    for (const auto& addr : receivers)
    {
        msg.add_castaddrs(addr);
    }
    const auto serialized = std::make_shared<const std::string>(msg.SerializeAsString());
    for (const auto& addr : receivers)
    {
        SendMessageTask(addr, serialized);
    }
    return true;
}

// Each true must be matched by exactly one Release for the same address; a missing one would take
// a slot from that peer for good.
bool BlockSendQueue::TryReserve(const std::string& addr)
{
    std::lock_guard<std::mutex> lock(_mutex);
    size_t& pending = _pending[addr];
    if (pending >= _limit)
    {
        return false;
    }
    ++pending;
    return true;
}

void BlockSendQueue::Release(const std::string& addr)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _pending.find(addr);
    if (it == _pending.end())
    {
        return;
    }
    // The entry goes away with its last reservation, so the map does not keep counters for peers
    // with nothing pending.
    if (it->second <= 1)
    {
        _pending.erase(it);
        return;
    }
    --it->second;
}

size_t BlockSendQueue::Pending(const std::string& addr)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _pending.find(addr);
    return it == _pending.end() ? 0 : it->second;
}

// One queue for the whole process, created on the first call, so the builder's sends and the
// relayed ones count against the same limit per peer.
BlockSendQueue& BlockSends()
{
    static BlockSendQueue queue;
    return queue;
}

void SendMessageTask(const std::string& addr, const BuildBlockBroadcastMsg& msg)
{
    SendMessageTask(addr, std::make_shared<const std::string>(msg.SerializeAsString()));
}

// The slot is taken before the task is committed, so sends still waiting in the pool count too. At
// the limit the send is dropped with false; nothing here retries it.
bool SendMessageTask(const std::string& addr, std::shared_ptr<const std::string> serialized)
{
    if (!BlockSends().TryReserve(addr))
    {
        ERRORLOG("block send to {} refused: {} sends already queued", addr, kMaxQueuedBlockSendsPerPeer);
        return false;
    }
    // The task owns a copy of the address and a share of the bytes, so both outlive the caller,
    // and a fan-out to many peers keeps a single serialized copy.
    MagicSingleton<TaskPool>::GetInstance()->CommitBroadcastTask([addr, serialized = std::move(serialized)]() {
        if (!SendSerializedBlock(addr, *serialized))
        {
            ERRORLOG("block broadcast to {} not sent", addr);
        }
        // Reached after a failed send as well, so an unreachable peer does not use up its slots.
        BlockSends().Release(addr);
    });
    return true;
}
}  // namespace net_com

// Sorting gives every first receiver the same ring, whatever the order of castaddrs. An empty
// address list leaves the ring empty.
void initCyclicTargetAddresses(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, Cycliclist<std::string>& list)
{
    std::vector<std::string> addrs(msg->castaddrs().begin(), msg->castaddrs().end());
    if (addrs.empty())
    {
        ERRORLOG("error castaddr empty!");
        std::cout << " error castaddr empty" << std::endl;
        return;
    }
    std::sort(addrs.begin(), addrs.end());
    DEBUGLOG("initCyclicTargetAddresses: {}", LogList(addrs));
    for (const auto& addr : addrs)
    {
        list.push_back(addr);
    }
}

// Takes the node map as it is at this moment. The order must be the same as in
// initCyclicTargetAddresses, since RelayWindow finds its ends in one ring and walks between them
// in the other.
void initCyclicNodeList(Cycliclist<std::string>& list)
{
    std::vector<std::string> addrs;
    for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->GetNodelist(kNodeTypeAll, false))
    {
        addrs.push_back(node.address);
    }
    std::sort(addrs.begin(), addrs.end());
    DEBUGLOG("broadcast cyclic list: {}", LogList(addrs));
    for (const auto& addr : addrs)
    {
        list.push_back(addr);
    }
}

// With first receivers B D F H J L N P R and self J, the fourth steps reach B and R, so the window
// is every node from B to R except J. For self B the ends are L and J, and the walk wraps past the
// end of the ring. Windows overlap: where node maps agree, a node between two neighbouring first
// receivers lies in eight of them. Nothing is added to out unless the answer is 0.
int RelayWindow(const Cycliclist<std::string>& targets, const Cycliclist<std::string>& nodes,
                const std::string& self, std::vector<std::string>& out)
{
    using Iter = ListIter<Cycliclist<std::string>::RingNode>;
    Iter own;
    targets.filter([&](auto it) {
        if (own.isNull() && it->value == self) own = it;
        return false;
    });
    if (own.isNull())
    {
        ERRORLOG("{} is not a first receiver of the block", self);
        return -1;
    }
    // Half of the other receivers, rounded down, so the two directions do not meet: 9 receivers
    // give 4 steps each way, and so do 10.
    const int maxBoundaries = (targets.size() - 1) / 2;
    DEBUGLOG("maxBoundaries:{}", maxBoundaries);
    std::vector<Iter> upperBoundary;
    std::vector<Iter> lowerBoundary;
    Iter up = own;
    Iter down = own;
    for (int i = 1; i <= maxBoundaries; ++i)
    {
        up--;
        down++;
        upperBoundary.push_back(up);
        lowerBoundary.push_back(down);
        DEBUGLOG("up : {}, upperCount : {}", up->value, i);
        DEBUGLOG("down : {}, lowerCount : {}", down->value, i);
    }
    // Index 3 needs four steps each way, hence at least 9 first receivers. With 8 there are (8 -
    // 1) / 2 = 3 steps, the answer is -2 and this node relays nothing.
    if (static_cast<size_t>(kFindTimes) >= upperBoundary.size() || static_cast<size_t>(kFindTimes) >= lowerBoundary.size())
    {
        ERRORLOG("findTimes is over! [findTimes:{}],[upperBoundary.size:{}],[lowerBoundary.size:{}]", kFindTimes,
                 upperBoundary.size(), lowerBoundary.size());
        return -2;
    }
    const Iter upperIter = upperBoundary[kFindTimes];
    const Iter lowerIter = lowerBoundary[kFindTimes];
    DEBUGLOG("findTimes: {} upperBoundary size {}, lowerBoundary size {}", kFindTimes, upperBoundary.size(),
             lowerBoundary.size());
    if (upperIter.isNull() || lowerIter.isNull())
    {
        ERRORLOG("upperIter or lowerIter is empty");
        return -3;
    }
    DEBUGLOG("upperIter data : {}, lowerIter data {}", upperIter->value, lowerIter->value);

    // The ends are known as positions among the first receivers and must be found again among the
    // nodes. If this node's map lacks either of them, there is no window and the answer is -1.
    Iter start;
    Iter end;
    if (const int ret = FindInRing(nodes, upperIter->value, "getUpperIterator", start); ret != 0)
    {
        ERRORLOG("getUpperIterator findTimes: {}, ERROR CODE : {}", kFindTimes, ret);
        return -1;
    }
    if (const int ret = FindInRing(nodes, lowerIter->value, "getLowerIterator", end); ret != 0)
    {
        ERRORLOG("getLowerIterator findTimes: {}, ERROR CODE : {}", kFindTimes, ret);
        return -1;
    }
    DEBUGLOG("startIterator data : {}, endIterator data {}", start->value, end->value);
    if (start.isNull())
    {
        ERRORLOG("begin is empty");
        return -3;
    }
    if (end.isNull())
    {
        ERRORLOG("end is empty");
        return -4;
    }
    // Walk from the upper end to the lower end, wrapping, both included; the ring is
    // finite, so the walk stops after one round at the latest.
    Iter it = start;
    for (int steps = 0; steps < nodes.size(); ++steps)
    {
        // This node lies inside its own window and must not send the block to itself.
        if (it->value != self)
        {
            out.push_back(it->value);
        }
        if (it == end)
        {
            break;
        }
        it++;
    }
    return 0;
}

// The cheap tests come first, the hash and signature checks later, and the block is remembered
// last. 0 also covers copies that are not relayed: another type, or a block already relayed. Codes
// from RelayWindow are passed on and share values with the ones here, so the log tells them apart.
int HandleBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const MsgData& from)
{
    DEBUGLOG("HandleBuildBlockBroadcastMsg begin");
    if (Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg IsVersionCompatible");
        return -1;
    }
    // Only the builder's type-1 copies are relayed: every other copy is left to the
    // acceptance before its block is parsed.
    if (msg->type() != 1)
    {
        return 0;
    }
    CBlock block;
    // The size is tested first, so an oversized block is turned away without being parsed.
    if (msg->blockraw().size() > ca_algorithm::kMaxBlockSize || !block.ParseFromString(msg->blockraw()))
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg block ParseFromString failed");
        return -2;
    }
    Node sender;
    if (!MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(from.fd, sender))
    {
        ERRORLOG("Invalid message ");
        return -1;
    }
    std::string hash;
    if (const int ret = CheckRelayedBlock(block, hash); ret != 0)
    {
        return ret;
    }
    // Only the builder hands out type-1 copies; anyone else could make this node spread
    // any block to its whole window.
    const std::string builder = GenerateAddr(block.sign(0).pub());
    if (builder.empty() || builder != sender.address)
    {
        ERRORLOG("block {} came from {}, not from its builder {}", hash, sender.address, builder);
        return -1;
    }
    DEBUGLOG("Handle Broadcast type is 1");
    DEBUGLOG("The first Broadcast node is : {}", sender.address);
    DEBUGLOG("My broadcast type is 1 and my peers are: {}", LogList(msg->castaddrs()));

    Cycliclist<std::string> targets;
    initCyclicTargetAddresses(msg, targets);
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    Cycliclist<std::string> nodes;
    initCyclicNodeList(nodes);
    std::vector<std::string> window;
    if (const int ret = RelayWindow(targets, nodes, self, window); ret != 0)
    {
        return ret;
    }
    {
        // The checks above run on every broadcast thread at once; only the relayed set
        // is shared.
        std::lock_guard<std::mutex> lock(broadcastMutex);
        // Done after the window is known: a block that failed an earlier step is not remembered
        // and can still be relayed from a later copy. When two copies are handled at once, only
        // one gets true here.
        if (!RememberRelayed(hash))
        {
            DEBUGLOG("block {} already relayed", hash);
            return 0;
        }
    }
    // The type is changed on a copy, so the caller's message stays at type 1. Type 2 ends the
    // spread, because a receiver of it returns at the type test above.
    BuildBlockBroadcastMsg copy = *msg;
    copy.set_type(2);
    const auto serialized = std::make_shared<const std::string>(copy.SerializeAsString());
    DEBUGLOG("Broadcast type 2 msg to peers: {}", LogList(window));
    for (const auto& addr : window)
    {
        net_com::SendMessageTask(addr, serialized);
    }
    return 0;
}
