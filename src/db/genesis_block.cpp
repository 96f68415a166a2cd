/*
 * Turns genesis hex text into bytes and parses them as a serialized CBlock.
 */
#include "db/genesis_block.h"

#include "common/global.h"
#include "proto/block.pb.h"
#include "utils/hex_code.h"

bool ParseGenesisBlockHex(const std::string& hex, CBlock& block)
{
    return block.ParseFromString(Hex2Str(hex));
}

bool ParseBuiltInGenesisBlock(CBlock& block)
{
    return ParseGenesisBlockHex(kGenesisBlockHex, block);
}
