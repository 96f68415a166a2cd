#ifndef ZOR_DB_GENESIS_BLOCK_H
#define ZOR_DB_GENESIS_BLOCK_H

#include <cstdint>
#include <string>

class CBlock;

// Time of every genesis block of this program: 2024-07-16 00:00:00 UTC in µs.
inline constexpr uint64_t kGenesisBlockTime = 1721088000000000ULL;
// Total circulation recorded with the genesis block, in units of 1e-8 coin.
inline constexpr uint64_t kGenesisTotalCirculation = 7000000000000000ULL;

// The built-in genesis block (kGenesisBlockHex) parsed into `block`. false when the
// built-in text does not parse as a CBlock. Any thread.
bool ParseBuiltInGenesisBlock(CBlock& block);

// The same for a given hex text (the built-in one by default).
bool ParseGenesisBlockHex(const std::string& hex, CBlock& block);

#endif
