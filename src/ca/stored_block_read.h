#ifndef ZOR_CA_STORED_BLOCK_READ_H
#define ZOR_CA_STORED_BLOCK_READ_H

#include <string>

#include "block.pb.h"

class DBReader;

// Whether the node's store holds the block (its hash-to-height record, written in the
// same batch as the block).
bool StoreHoldsBlock(const std::string& hash);

// Reading one stored block by its hash: the store's record, parsed. Shared by every
// walk over stored blocks that must stop on a block it cannot read (the ledger below
// a height, the blocks a rollback takes off).
namespace ca_algorithm
{
inline constexpr int kStoredBlockUnreadable = -1;  // no record, or the read failed
inline constexpr int kStoredBlockNotParsed = -2;   // the record is not a block

// 0 with the block in `block`, or one of the codes above (logged with the hash).
int ReadStoredBlock(DBReader& db, const std::string& hash, CBlock& block);
}  // namespace ca_algorithm

#endif
