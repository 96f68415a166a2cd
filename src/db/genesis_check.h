#ifndef ZOR_DB_GENESIS_CHECK_H
#define ZOR_DB_GENESIS_CHECK_H

#include <string>

// Printed (and logged) when the stored genesis block is not the built-in one.
inline const std::string kGenesisMismatchMessage = "The current version data is inconsistent with the new version !";

// Start-up's genesis comparison: true when the block stored at height 0 has the
// genesis time and the hash of the built-in genesis block. false without a message
// when the height-0 hash or block cannot be read; false after printing
// kGenesisMismatchMessage and a line break (also logged) when the stored block does
// not parse, has another time or another hash. Reads committed data; any thread.
bool CheckGenesisBlock();

// The same against a given genesis block hex text.
bool CheckGenesisBlock(const std::string& genesisHex);

#endif
