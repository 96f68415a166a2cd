#ifndef ZOR_DB_DB_INIT_H
#define ZOR_DB_DB_INIT_H

#include <string>

// The chain store's directory, relative to the working directory.
inline const std::string kDatabasePath = "./data.db";

// Start-up step of the chain store: opens kDatabasePath and, when the store holds
// no chain top, writes the built-in genesis block with its indexes; then records
// the running version ("initver_"). Everything is written in one transaction.
//  0  store open, genesis present, version written
// -1  opening failed            -2  the genesis text does not parse as a CBlock
// -3  the genesis block has no transaction
// -4  its first transaction has no output
// -5  the commit failed         -6  the chain top could not be read (not absent)
// -7  a write of the step failed (nothing of the step is kept)
// Called once, on the main thread, before any other user of the store.
int InitRocksDb();

// The same with a given store directory and genesis block hex text.
int InitRocksDb(const std::string& path, const std::string& genesisHex);

#endif
