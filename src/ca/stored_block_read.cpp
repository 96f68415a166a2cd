/*
 * Tells from the height record alone whether a block is stored, and reads a block by hash and
 * parses it, with separate codes for a failed read and a failed parse.
 */
#include "ca/stored_block_read.h"

#include "db/db_api.h"
#include "include/logging.h"

bool StoreHoldsBlock(const std::string& hash)
{
    DBReader reader;
    unsigned int height = 0;
    // A lookup that fails for another reason also counts as not stored.
    return reader.GetBlockHeightByBlockHash(hash, height) == DBStatus::DB_SUCCESS;
}

namespace ca_algorithm
{
int ReadStoredBlock(DBReader& db, const std::string& hash, CBlock& block)
{
    std::string raw;
    if (const DBStatus status = db.GetBlockByBlockHash(hash, raw); status != DB_SUCCESS)
    {
        ERRORLOG("stored block {} unreadable: {}", hash, static_cast<int>(status));
        return kStoredBlockUnreadable;
    }
    if (!block.ParseFromString(raw))
    {
        ERRORLOG("stored block {} does not parse", hash);
        return kStoredBlockNotParsed;
    }
    return 0;
}
}  // namespace ca_algorithm
