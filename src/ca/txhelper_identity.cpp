// The issuing node of a new transaction and the agent type of a built one.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>

#include "ca/block_time_cache.h"
#include "ca/tx_constants.h"
#include "ca/tx_pending_services.h"
#include "ca/txhelper.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_callback.h"
#include "net/peer_node.h"
#include "proto/block.pb.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

namespace
{
// Three outcomes, because the caller reacts differently: AllNewer sends it one height down, while
// Failed ends the search.
enum class WindowBlock
{
    // blockTime was written; the other two outcomes leave it as it was.
    Found,
    AllNewer,  // every block at the height is later than the limit
    Failed,
};

// The time of the newest block at `height` made no later than `limit`.
WindowBlock NewestBlockNotAfter(DBReader& reader, uint64_t height, uint64_t limit, uint64_t& blockTime)
{
    std::vector<std::string> hashes;
    // The same height at both ends limits the range to that one height.
    DBStatus ret = reader.GetBlockHashesByBlockHeight(height, height, hashes);
    if (ret != DB_SUCCESS)
    {
        if (ret == DB_NOT_FOUND)
        {
            uint64_t top = 0;
            reader.GetBlockTop(top);
            ERRORLOG("can't GetBlockHashesByBlockHeight, fail!!!,top:{}, preHeight:{}", top, height);
        }
        else
        {
            ERRORLOG("GetBlockHashesByBlockHeight failed at {}: {}", height, static_cast<int>(ret));
        }
        return WindowBlock::Failed;
    }
    // An empty list is a failure and not AllNewer, so the caller doesn't walk further down past a
    // height that has no stored block.
    if (hashes.empty())
    {
        ERRORLOG("no block stored at height {}", height);
        return WindowBlock::Failed;
    }

    // Every transaction is tested at its build, intake, designation and checks: the
    // blocks near the top are read and parsed once, not on each of those calls.
    static BlockTimeCache times;
    const BlockTimeCache::Reader read = [&reader](const std::string& hash, CBlock& block) {
        std::string raw;
        if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS)
        {
            ERRORLOG("GetBlockByBlockHash error block hash = {} ", hash);
            return false;
        }
        if (!block.ParseFromString(raw))
        {
            ERRORLOG("block parse from string fail = {} ", hash);
            return false;
        }
        return true;
    };
    bool found = false;
    for (const auto& hash : hashes)
    {
        uint64_t time = 0;
        // One unreadable block fails the whole height: it might have been the newest one within
        // the limit.
        if (!times.Time(hash, read, time))
        {
            return WindowBlock::Failed;
        }
        if (time > limit)
        {
            continue;
        }
        // The found flag makes the first accepted block overwrite whatever blockTime held before.
        // With limit 100 and block times 90, 120 and 95, the result is 95, since 120 is skipped
        // above.
        if (!found || time >= blockTime)
        {
            blockTime = time;
            found = true;
        }
    }
    return found ? WindowBlock::Found : WindowBlock::AllNewer;
}
}  // namespace

// True only when the window has certainly passed. False covers both a window still open and every
// failure, such as a zero time or an unreadable block, so a caller can't tell these apart.
bool TxHelper::CheckTxTimeOut(const uint64_t& txTime, const uint64_t& timeout, const uint64_t& preHeight)
{
    if (txTime == 0)
    {
        ERRORLOG("tx time = {} ", txTime);
        return false;
    }
    // timeout is in seconds; a window that does not fit counts as never passed.
    if (timeout > std::numeric_limits<uint64_t>::max() / kMicrosecondsPerSecond)
    {
        return false;
    }

    // Blocks made less than this margin before the transaction are not counted, so the search runs
    // against txTime minus the margin.
    const uint64_t settle = kIssuingWindowSettleSeconds * kMicrosecondsPerSecond;
    // Keeps the subtraction below from wrapping round to a huge limit.
    if (txTime < settle)
    {
        ERRORLOG("tx time = {} ", txTime);
        return false;
    }
    const uint64_t limit = txTime - settle;

    DBReader reader;
    uint64_t newest = 0;
    uint64_t height = preHeight;
    // The loop has no condition of its own: it ends when a block is found, on a failure, or when
    // the lookback is used up.
    for (uint64_t step = 0;; ++step)
    {
        const WindowBlock found = NewestBlockNotAfter(reader, height, limit, newest);
        if (found == WindowBlock::Failed)
        {
            return false;
        }
        if (found == WindowBlock::Found)
        {
            break;
        }
        // Tested before the decrement, so height can't wrap below 0. A lookback of 3 from height
        // 10 reads heights 10, 9, 8 and 7, then gives up.
        if (height == 0 || step == kIssuingWindowLookback)
        {
            ERRORLOG("no block made by {} for tx time {} from height {} down to {}", limit, txTime, preHeight,
                     height);
            return false;
        }
        --height;
    }

    // A block stamped 0 gives no usable time; measured from it, nearly every window would look
    // passed.
    if (newest == 0)
    {
        ERRORLOG("block time = {}  ", newest);
        return false;
    }

    // Can't wrap: newest is at most limit, and limit is at most txTime.
    const uint64_t distance = txTime - newest;
    // The product fits because an oversized timeout was turned away at the top. A distance exactly
    // as long as the window still counts as inside it.
    if (distance > timeout * kMicrosecondsPerSecond)
    {
        DEBUGLOG("vrf Issuing transaction More than 30 seconds time = {}, tx time= {}, top = {} ", distance, txTime,
                 height);
        return true;
    }
    return false;
}

// The window is measured from the height below the given one, with 0 staying 0. A failed time
// check ends as Vrf, because CheckTxTimeOut answers false then.
void TxHelper::GetTxStartIdentity(const uint64_t& height, const uint64_t& currentTime, vrfAgentType& type)
{
    const uint64_t below = height == 0 ? 0 : height - 1;
    type = CheckTxTimeOut(currentTime, kIssuingWindowSeconds, below) ? vrfAgentType::Default : vrfAgentType::Vrf;
}

// The order matters: contract types are Vrf whoever issued them, then owner-issued ones are
// Default, and only the rest pay for the store reads. Unlike GetTxStartIdentity, it uses height as
// passed and answers Local for a passed window.
TxHelper::vrfAgentType TxHelper::GetVrfAgentType(const CTransaction& tx, uint64_t height)
{
    if (global::ca::IsContractTxType(tx.txtype()))
    {
        return vrfAgentType::Vrf;
    }
    // An owner-issued transaction needs no window test (it reads the store).
    const auto& owners = tx.utxo().owner();
    if (std::find(owners.begin(), owners.end(), tx.identity()) != owners.end())
    {
        return vrfAgentType::Default;
    }
    return CheckTxTimeOut(tx.time(), kIssuingWindowSeconds, height) ? vrfAgentType::Local : vrfAgentType::Vrf;
}

// Answers this node's own default address, or an empty string when it can't issue;
// ChooseIssuingNode then turns to the peers.
std::string TxHelper::GetIdentityNodes()
{
    uint64_t chainHeight = 0;
    if (!net_callback::calculateChainHeightCallback)
    {
        // The network-wide height estimate is installed by block acceptance.
        ERRORLOG("GetIdentityNodes: the chain height estimate is not installed");
        return "";
    }
    if (!net_callback::calculateChainHeightCallback(chainHeight))
    {
        ERRORLOG("GetIdentityNodes: the chain height estimate failed");
        return "";
    }

    const std::string defaultAddr = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    // Up to and including the bootstrap height the own address is taken without the qualification
    // check.
    if (chainHeight <= kIdentityBootstrapHeight)
    {
        return defaultAddr;
    }
    if (VerifyNodeQualification(defaultAddr) != 0)
    {
        return "";
    }
    return defaultAddr;
}

// Draws one address at random from the qualified nodes of the peer list, or answers an empty
// string if none qualifies.
std::string TxHelper::GetEligibleNodes()
{
    std::vector<std::string> qualified;
    for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->GetNodelist())
    {
        if (VerifyNodeQualification(node.address) == 0)
        {
            qualified.push_back(node.address);
        }
    }
    // Must come before the draw: size() - 1 on an empty list would wrap and give an index out of
    // range.
    if (qualified.empty())
    {
        ERRORLOG("GetEligibleNodes:result_node is empty");
        return "";
    }

    DEBUGLOG("GetEligibleNodes: node size: {}", qualified.size());
    std::random_device device;
    std::ranlux48 engine(device());
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<size_t> pick(0, qualified.size() - 1);
    const size_t index = pick(engine);
    DEBUGLOG("GetEligibleNodes: rumdom: {}", index);
    DEBUGLOG("GetEligibleNodes:  panckager : {}", qualified[index]);
    std::cout << "packager: " << "0x" << qualified[index] << std::endl;
    return qualified[index];
}

// The own node goes first and a peer is only the fallback. The result can still be empty when
// neither qualifies, so callers have to test it.
std::string TxHelper::ChooseIssuingNode()
{
    std::string identity = GetIdentityNodes();
    if (identity.empty())
    {
        identity = GetEligibleNodes();
    }
    DEBUGLOG("DropshippingTx identity:{}", identity);
    return identity;
}

// True when the issuing identity is not among the owners, which includes a transaction with no
// owners.
bool TxHelper::IsNeedAgent(const CTransaction& tx)
{
    const auto& owners = tx.utxo().owner();
    return std::find(owners.begin(), owners.end(), tx.identity()) == owners.end();
}

// The same question before a transaction exists, with this node's default address in place of the
// identity: from addresses {A, B} and default address C need an agent, default address B doesn't.
bool TxHelper::IsNeedAgent(const std::vector<std::string>& fromAddr)
{
    const std::string defaultAddr = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    return std::find(fromAddr.begin(), fromAddr.end(), defaultAddr) == fromAddr.end();
}
