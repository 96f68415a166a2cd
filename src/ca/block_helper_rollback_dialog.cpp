// The operator's rollback dialog of the block service.
#include <iostream>
#include <limits>
#include <map>
#include <set>

#include "ca/block_helper.h"
#include "ca/block_rollback.h"
#include "ca/console_input.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/magic_singleton.h"

namespace
{
// Lets the operator roll back at once to a height, or name stored blocks by hash for a later
// rollback. The height road works on the store directly under the queue lock, while the hash road
// gathers blocks by height and passes them to AddRollbackBlock in one go. Input that ends early or
// cannot be used leaves both store and queue unchanged.
constexpr int64_t kChoiceQuit = 0;
constexpr int64_t kChoiceByHeight = 1;
constexpr int64_t kChoiceByHash = 2;
constexpr const char* kInputError = "Input error !";
constexpr const char* kHashPrompt = "Enter rollback block hash, Enter 0 exit";
// Blocks one dialog queues at most: the operator's list is outside input too.
constexpr size_t kMaxDialogBlocks = 1000;
}  // namespace

void BlockHelper::RollbackTest()
{
    RollbackTest(std::cin, std::cout);
}

void BlockHelper::RollbackTest(std::istream& in, std::ostream& out)
{
    out << "1.Rollback block from Height" << std::endl;
    out << "2.Rollback block from Hash" << std::endl;
    out << "0.Quit" << std::endl;
    const auto word = ReadConsoleWord(in);
    if (!word)
    {
        return;
    }
    const auto choice = ParseConsoleInteger(*word);
    // An unparsable word gives an empty optional, which equals none of the choices and so ends as
    // an input error.
    if (choice == kChoiceQuit)
    {
        return;
    }
    if (choice == kChoiceByHeight)
    {
        const auto heightWord = AskConsoleWord(in, out, "Rollback block height: ", false);
        const auto height = heightWord ? ParseConsoleInteger(*heightWord) : std::nullopt;
        // Missing, unparsable and negative input is refused, as is anything beyond 32 bits:
        // 4294967295 passes, 4294967296 does not.
        if (!height || *height < 0 || *height > std::numeric_limits<uint32_t>::max())
        {
            out << kInputError << std::endl;
            return;
        }
        // Taken after the prompt, so the queues are not blocked while the operator types.
        std::lock_guard lock(_mutex);
        const int ret = ca_algorithm::RollBackToHeight(static_cast<uint64_t>(*height));
        if (ret != 0)
        {
            out << std::endl << "ca_algorithm::RollBackToHeight:" << ret << std::endl;
            return;
        }
        MagicSingleton<PeerNode>::GetInstance()->SetSelfHeight();
        return;
    }
    if (choice != kChoiceByHash)
    {
        out << kInputError << std::endl;
        return;
    }
    std::map<uint64_t, std::set<CBlock, CBlockCompare>> blocks;
    size_t count = 0;
    DBReader reader;
    for (auto hash = AskConsoleWord(in, out, kHashPrompt); hash != "0"; hash = AskConsoleWord(in, out, kHashPrompt))
    {
        // Without the closing "0" nothing is confirmed: nothing is queued.
        if (!hash)
        {
            return;
        }
        std::string raw;
        CBlock block;
        // Each hash is looked up as it is entered; one unknown hash ends the dialog and drops
        // those entered before it.
        if (reader.GetBlockByBlockHash(*hash, raw) != DB_SUCCESS || !block.ParseFromString(raw))
        {
            ERRORLOG("rollback dialog: block {} not stored", *hash);
            out << "RollbackContractBlock GetBlockByBlockHash error" << std::endl;
            return;
        }
        // Repeated hashes count too. The 1001st block ends the dialog with nothing queued.
        if (++count > kMaxDialogBlocks)
        {
            ERRORLOG("rollback dialog: more than {} blocks", kMaxDialogBlocks);
            out << kInputError << std::endl;
            return;
        }
        blocks[block.height()].insert(block);
    }
    if (!blocks.empty())
    {
        AddRollbackBlock(blocks);
    }
}
