// The check of a block under signing against the local chain.
#include <sstream>

#include "ca/algorithm_block.h"
#include "ca/block_helper.h"
#include "ca/checker.h"
#include "ca/test.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
// With the stored top at 100, the two window bounds admit heights 91 to 101, both ends included.
constexpr uint64_t kFlowedBelowTop = 9;
constexpr uint64_t kFlowedAboveTop = 1;
constexpr uint64_t kStaleChainHeight = 500;
constexpr uint64_t kStaleBelowChain = 10;
// In microseconds, the unit of the clock and of block times here: one minute.
constexpr uint64_t kStaleAgeUs = 60000000;
constexpr int kDoubleSpentStatus = -66;
}  // namespace

// Works on its arguments alone, reading neither database nor clock. Gives -4 below the window, -5
// above it, -7 for an old block far under the chain, and 0 otherwise.
int BlockHelper::FlowedHeightWindow(uint64_t blockHeight, uint64_t blockTime, uint64_t top, uint64_t chainHeight,
                                    uint64_t now, bool isVerify)
{
    // The first test keeps the unsigned subtraction from wrapping. With top at 5 there is no lower
    // bound, while with top at 100 height 90 fails and 91 passes.
    if (top > kFlowedBelowTop && blockHeight < top - kFlowedBelowTop)
    {
        ERRORLOG("VerifyHeight fail!!,blockHeight:{}, nodeHeight:{}, isVerify:{}", blockHeight, top, isVerify);
        return -4;
    }
    if (blockHeight > top + kFlowedAboveTop)
    {
        ERRORLOG("VerifyHeight fail!!,blockHeight:{}, nodeHeight:{}, isVerify:{}", blockHeight, top, isVerify);
        return -5;
    }
    // Unsigned on purpose: a block time in the future also counts as old.
    if (chainHeight > kStaleChainHeight && blockHeight < chainHeight - kStaleBelowChain &&
        now - blockTime > kStaleAgeUs)
    {
        // With chainHeight 600, a block at 589 that is 61 seconds old ends here, while one at 590
        // passes whatever its age. At a chainHeight of 500 or less, age is not looked at.
        DEBUGLOG("broadcast block overtime , block height{}", blockHeight);
        return -7;
    }
    return 0;
}

int BlockHelper::VerifyFlowedBlock(const CBlock& block, BlockStatus* status, BlockMsg* msg)
{
    return VerifyFlowedBlock(block, status, msg, ca_algorithm::VerifyBlock);
}

// Runs the checks from cheap to costly and stops at the first failure, so the full rules see just
// a block that is new here, in the height window, on a stored parent and without conflicts.
// `status` may be null; the conflict branch tests for that before writing.
int BlockHelper::VerifyFlowedBlock(const CBlock& block, BlockStatus* status, BlockMsg* msg,
                                   const ca_algorithm::BlockRules& rules)
{
    if (block.version() != 0)
    {
        return -1;
    }
    // The address of the first signature's key. It makes isVerify false when this node signed
    // first, that is, when it built the block.
    const std::string builder = block.sign_size() > 0 ? GenerateAddr(block.sign(0).pub()) : "";
    const bool isVerify = builder != MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    if (block.hash().empty())
    {
        return -2;
    }
    DBReadWriter db("");
    uint64_t top = 0;
    if (db.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        return -3;
    }
    const auto height = static_cast<uint64_t>(block.height());
    // Settles a plain miss of the window before the peers' heights are gathered. Both sides add
    // instead of subtracting, so a low top cannot wrap. The helper is then called just for its -4
    // or -5; the zero chain height rules out -7.
    if (height + kFlowedBelowTop < top || height > top + kFlowedAboveTop)
    {
        return FlowedHeightWindow(block.height(), block.time(), top, 0, 0, isVerify);
    }
    uint64_t chainHeight = 0;
    if (!ObtainChainHeight(chainHeight))
    {
        return -6;
    }
    const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    // The window itself was passed above, so a failure here can only be -7, the age test, which
    // needs the real chain height and time.
    if (int ret = FlowedHeightWindow(block.height(), block.time(), top, chainHeight, now, isVerify); ret != 0)
    {
        return ret;
    }
    std::string raw;
    DBStatus read = db.GetBlockByBlockHash(block.hash(), raw);
    // Not found is the wanted answer. A read error has its own code, so that it passes neither for
    // a new block nor for a stored one.
    if (read != DBStatus::DB_SUCCESS && read != DBStatus::DB_NOT_FOUND)
    {
        ERRORLOG("get block not success or not found ");
        return -8;
    }
    if (read == DBStatus::DB_SUCCESS)
    {
        return -9;
    }
    // The parent must already be stored: a missing one gives -11, a failed read -10.
    read = db.GetBlockByBlockHash(block.prevhash(), raw);
    if (read != DBStatus::DB_SUCCESS && read != DBStatus::DB_NOT_FOUND)
    {
        ERRORLOG("get block not success or not found ");
        return -10;
    }
    if (read == DBStatus::DB_NOT_FOUND)
    {
        return -11;
    }
    std::vector<CTransaction> doubleSpent;
    Checker::CheckConflict(block, doubleSpent);
    if (!doubleSpent.empty())
    {
        if (status != nullptr)
        {
            // Each conflicting transaction is named in the status, so the receiver can tell which
            // ones to leave out.
            for (const auto& tx : doubleSpent)
            {
                TxStatus* entry = status->add_txstatus();
                entry->set_txhash(tx.hash());
                entry->set_status(kDoubleSpentStatus);
            }
        }
        std::ostringstream dump;
        PrintBlock(block, true, dump);
        DEBUGLOG("doubleSpentTransactions block --> {}", dump.str());
        return -12;
    }
    if (block.sign_size() > 0)
    {
        DEBUGLOG("verifying block {} , isVerify:{}, addr:{}", block.hash().substr(0, 6), isVerify, builder);
    }
    (void)msg;  // the block rules of this build take no message
    const uint64_t verifyStart = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    if (int ret = rules(block, false, true, isVerify, status, global::ca::SaveType::Unknown); ret != 0)
    {
        ERRORLOG("verify block fail ret:{}:{}:{}", ret, block.height(), block.hash());
        // An open verdict keeps its own code, because the caller must not treat it as a refusal;
        // other rule failures all become -13 and their own code survives just in the log.
        return ret == ca_algorithm::kVerifyBlockNotDecided ? kFlowedNotDecided : -13;
    }
    // Timed for this node's own blocks alone; the span covers the rules call, not the database
    // checks before it.
    if (!isVerify)
    {
        uint64_t micros = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp() - verifyStart;
        MagicSingleton<ZORbenchmark>::GetInstance()->SetByBlockHash(block.hash(), &micros, 3);
    }
    return 0;
}
