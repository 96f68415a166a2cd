#include "db/genesis_block.h"

#include "common/global.h"
#include "proto/block.pb.h"

namespace
{
// Placeholder until the shared hex helper is in place.
std::string DecodeHex(const std::string& hex)
{
    auto nibble = [](char c) -> int
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    }
    return bytes;
}
}  // namespace

bool ParseGenesisBlockHex(const std::string& hex, CBlock& block)
{
    return block.ParseFromString(DecodeHex(hex));
}

bool ParseBuiltInGenesisBlock(CBlock& block)
{
    return ParseGenesisBlockHex(kGenesisBlockHex, block);
}
