#ifndef ZOR_CA_BLOCK_SIGNER_SCREEN_H
#define ZOR_CA_BLOCK_SIGNER_SCREEN_H

#include <cstdint>
#include <functional>

#include "ca/tx_verify_node.h"

#include "block.pb.h"

// The one rule of a block's own signers, for every road that judges them (the
// broadcast acceptance, the peer roads' screen) and for the builder that picks them:
// a block holding a transaction that is not a bootstrap one on the top it was made on
// (its height - 1) needs each of its signers to be a qualified verify node as of the
// block's height, judged by the at-height rule (QualifierAt). So two nodes whose
// stores differ by a stake or release saved after the block was made, or within the
// margin below it, give the block one verdict. Reads the store; any thread.

// The qualified set of a height: QualifierAt's contract (0 with `out`, else its load code).
using QualifierSource = std::function<int(uint64_t height, Qualifier& out)>;

// Codes of ScreenBlockSignersAt.
// The qualified set of the block's height could not be loaded (above the top + 1,
// too far below it, or unreadable): nothing is judged.
inline constexpr int kBlockSignersUnjudged = -1;
// A signer is not a qualified verify node as of the block's height.
inline constexpr int kBlockSignerUnqualified = -2;

// Whether the block's signers must be qualified: a transaction is not a bootstrap
// transaction (TxConsensusStatusAt) at height - 1. The genesis block never.
bool BlockNeedsQualifiedSigners(const CBlock& block);

// 0 when the block needs no qualified signers or each of its signers qualifies as of
// its height; kBlockSignersUnjudged; kBlockSignerUnqualified (logged with the block's
// hash, the signer and its code). The one-argument form loads with QualifierAt.
int ScreenBlockSignersAt(const CBlock& block, const QualifierSource& qualifierAt);
int ScreenBlockSignersAt(const CBlock& block);

#endif
