/*
 * Compares the stored chain's genesis block with the expected one, going from height 0 to its
 * hash, then to the raw block, and only then to the time and hash tests.
 */
#include "db/genesis_check.h"

#include <iostream>

#include "common/global.h"
#include "db/db_api.h"
#include "db/genesis_block.h"
#include "include/logging.h"
#include "proto/block.pb.h"

namespace
{
// Returns false so that callers can report and fail in one statement.
bool Mismatch()
{
    std::cout << kGenesisMismatchMessage << std::endl;
    ERRORLOG("{}", kGenesisMismatchMessage);
    return false;
}
}  // namespace

bool CheckGenesisBlock()
{
    return CheckGenesisBlock(kGenesisBlockHex);
}

bool CheckGenesisBlock(const std::string& genesisHex)
{
    DBReader reader;
    std::string hash;
    if (reader.GetBlockHashByBlockHeight(0, hash) != DB_SUCCESS)
    {
        ERRORLOG("the genesis block hash cannot be read");
        return false;
    }
    std::string raw;
    if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS)
    {
        ERRORLOG("the genesis block cannot be read");
        return false;
    }
    CBlock stored;
    if (!stored.ParseFromString(raw) || stored.time() != kGenesisBlockTime)
    {
        return Mismatch();
    }
    CBlock builtIn;
    // An expected text that does not parse counts as a mismatch too.
    if (!ParseGenesisBlockHex(genesisHex, builtIn) || builtIn.hash() != hash)
    {
        return Mismatch();
    }
    return true;
}
