#ifndef ZOR_CA_BLOCK_PEER_CHECK_H
#define ZOR_CA_BLOCK_PEER_CHECK_H

#include <string>

#include "ca/algorithm_block.h"
#include "common/global.h"

#include "block.pb.h"

// The one check of a block that a peer handed over by any road other than a
// broadcast (sync from zero, fast sync, new sync, fetch by hash, fetch by output):
// such a block saw no verifier of this node, so it must stand the screen of a
// broadcast block and the full block rules at its height before it is stored.
// Reads the store; keeps no state of its own: any thread.

// The screen without the ledger and without the transactions' rules (cheap enough
// for every retry of a waiting block): 0; -1 the layout, recomputed hash or merkle
// root fail; -2 not exactly
// 7 signatures of 7 distinct signers; -3 a block signature does not verify. Every
// refusal is logged with the block's hash.
int ScreenPeerBlock(const CBlock& block);

// The signer screen (ScreenBlockSignersAt), judged on the chain the block extends
// (its previous block stored): a block holding a transaction that is not a bootstrap
// transaction at its height - 1 needs each of its signers to be a qualified verify
// node as of its height. A block more than kQualificationMaxLag below the top (a fork
// deeper than the at-height rule reaches) is judged on the live records instead. 0
// (also when the previous block is not stored: the block rules refuse it for that);
// -5 a signer is not qualified, or the block's height cannot be judged; logged with
// the block's hash.
int ScreenPeerBlockSigners(const CBlock& block);

// The screen, the signer screen, then the full block rules (ca_algorithm::VerifyBlock:
// previous block, time window, every transaction's signatures and amounts against the
// store). 0; the screens' codes; -4 the block rules failed, their code in `rulesRet`;
// kPeerBlockNotDecided the rules gave no verdict yet (a contract run outlasted its
// wait): neither a refusal nor an acceptance, the caller checks the block again later.
inline constexpr int kPeerBlockNotDecided = -6;
int CheckPeerBlock(const CBlock& block, global::ca::SaveType saveType, int& rulesRet);
// The same with the block rules given.
int CheckPeerBlock(const CBlock& block, global::ca::SaveType saveType, int& rulesRet,
                   const ca_algorithm::BlockRules& rules);

#endif
