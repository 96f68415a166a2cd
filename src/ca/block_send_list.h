#ifndef ZOR_CA_BLOCK_SEND_LIST_H
#define ZOR_CA_BLOCK_SEND_LIST_H

#include <functional>
#include <string>
#include <vector>

#include "ca/block_signer_screen.h"
#include "net/cycliclist.h"

#include "ca_protomsg.pb.h"
#include "proto/block.pb.h"

// The builder's choice of the 7 to 13 nodes that verify and co-sign a new block: a
// VRF over the block hash, with the builder's key, picks a window of 13 on the ring of
// the distinct signer nodes of the block's "Tx" transactions. Stateless; any thread.

// A window of the send list, and the smallest ring a list is taken from.
inline constexpr int kSendListWindow = 13;
inline constexpr int kSendListMinRing = 7;

// The distinct addresses of the verify-signatures of the block's "Tx" transactions,
// in ascending order (any fixed order serves: no node recomputes the window).
std::vector<std::string> BlockSignerCandidates(const CBlock& block);

// Takes the send list off `ring`: all of a ring of 7 to 12, else the 13 positions from
// `start` on (wrapping; a negative start counts back from the end). `start` is moved
// past the taken positions. `out` sorted ascending, without duplicates.
//  -1 a ring of 6 or fewer; -2 (whole ring) 6 or fewer distinct addresses;
//  -3 (window) 12 or fewer distinct addresses.
int FilterSendList(int& start, const Cycliclist<std::string>& ring, std::vector<std::string>& out);

// Chooses the verifiers of the block in `msg`, caches the record and the list, opens
// the block's fail-report record and sends `msg` to each (priority 14; results not
// examined). A block that needs qualified signers (BlockNeedsQualifiedSigners) takes
// its verifiers only among the candidates qualified as of its height, the rule every
// receiver judges the finished block by. 0 done. -1 no default account; -2 the proof
// cannot be made; -3 the send list cannot be taken (fewer than 7 distinct signers);
// -4 the block does not parse or its first signature is not this node's: the record
// must be made with the key of the block's creator; -5 the qualified set of the
// block's height cannot be loaded; -6 this node is not qualified as of that height.
// On failure nothing is cached, opened or sent.
int SearchNodeToSendMsg(const BlockMsg& msg);
// As above with the send given, and with the qualified sets (default QualifierAt).
int SearchNodeToSendMsg(const BlockMsg& msg, const std::function<void(const std::string&, const BlockMsg&)>& send);
int SearchNodeToSendMsg(const BlockMsg& msg, const std::function<void(const std::string&, const BlockMsg&)>& send,
                        const QualifierSource& qualifierAt);

// Checks a block's send-list record. 0 with the VRF fraction in `randNum`.
//  -1 it names another block; -2 its key is not the creator's (first signature's);
//  -3 the key does not parse; -4 the proof does not verify over the block hash.
int CheckBlockVrf(const CBlock& block, const Vrf& vrf, double& randNum);

#endif
