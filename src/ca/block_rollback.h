#ifndef ZOR_CA_BLOCK_ROLLBACK_H
#define ZOR_CA_BLOCK_ROLLBACK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Taking stored blocks off the chain: every block leaves through these drivers,
// which delete from the highest height down with DeleteBlock (block_delete.h) and
// commit every kRollbackBatchSize deletions. They run on the block saving thread
// (the caller holds the block queues' lock, or is the console with it); deletions
// and saves must not run at the same time on one store. They take no lock of their
// own.
namespace ca_algorithm
{
// Deletions per committed store transaction.
inline constexpr int kRollbackBatchSize = 10;

// Height -> block hash; equal heights keep their insertion order.
using RollbackSet = std::multimap<uint64_t, std::string>;

// Deletes the blocks of the set, the last entry first, in store transactions of
// kRollbackBatchSize deletions; committedHashes gets the hashes whose deletion is
// committed, in deletion order (also when a later batch fails). A block that is no
// longer stored counts as deleted and is skipped. On success every pending
// previous-hash seek is dropped. A batch gathers its records in the writer's overlay:
// each key is read once per batch and written once, at the batch's commit.
//        0  every block deleted (an empty set commits nothing)
//  r - 100  DeleteBlock answered r; the open batch is discarded, earlier batches
//           stay committed
//       -1  a just-deleted block could not be read from committed data
//       -2  that block does not parse
//   -3, -4  a batch commit failed / the next batch could not be begun
//       -5  the final commit failed
int RollBackBlock(const RollbackSet& rollbackSet, std::vector<std::string>& committedHashes);

// Removes every block above height (height itself stays and becomes the top), then
// pushes the removed blocks, lowest first. Nothing is deleted when height >= top.
//        0  done
//       -1  the top could not be read
//       -2  the hashes of a height could not be read
//   -3, -4  a block to remove could not be read / does not parse
//  c - 100  RollBackBlock answered c; the blocks of the committed batches are pushed
// The removed blocks whose deletion is committed go to the block push's rollback
// path (block_push::RollbackBlock), lowest height first, when the push runs.
int RollBackToHeight(uint64_t height);

// Removes the block blockHash with every stored block above it that builds on a
// removed block or spends an output of one of its transactions (from the first
// height holding only a removed block on, every block above), then pushes the
// removed blocks, lowest first.
//        0  done; also when the block is not stored (nothing done)
//   -1, -2  the block could not be read (other than absent) / does not parse
//       -3  the top could not be read
//  -4..-6  the walk upward: a height's hashes, its blocks, or one block unreadable
//  -7, -8  the top or a height's hashes unreadable while taking every block above
//  -9, -10  a block to remove could not be read / does not parse
//      -11  the block is the genesis block: nothing done
//  c - 100  RollBackBlock answered c; the blocks of the committed batches are pushed
int RollBackByHash(const std::string& blockHash);
}  // namespace ca_algorithm

#endif
