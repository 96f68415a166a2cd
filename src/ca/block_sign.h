#ifndef ZOR_CA_BLOCK_SIGN_H
#define ZOR_CA_BLOCK_SIGN_H

#include <string>

#include "proto/block.pb.h"

// Block signatures. Every signature of a block is Ed25519 over one text: the SHA-256
// hex of the block serialised with its `sign` list cleared (its hash and every other
// field kept). So signatures are independent of one another and of their order.
// Stateless; any thread.

// The text every signature of `block` signs (64 lower-case hex characters).
std::string CalcBlockSignText(CBlock block);
// The text the builder signs into BlockMsg.sign: the message with `sign` and `block`
// cleared, so the flow may replace the block without breaking it.
std::string CalcBlockMsgSignText(BlockMsg msg);

// Appends this node's signature (default account) to block.sign. 0; -1 when signing
// fails ("Block flow signature failed"), the block then unchanged.
int AddBlockSign(CBlock& block);

// Checks every signature of block.sign in order, stopping at the first failure.
// 0 when all verify (also for no signature); -1 an empty key or signature; -2 the key
// does not load; -3 a signature does not verify. Who signed and how many are not
// checked here.
int VerifyBlockSign(const CBlock& block);

#endif
