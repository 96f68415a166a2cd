#ifndef ZOR_CA_TX_SIGNER_CHECK_H
#define ZOR_CA_TX_SIGNER_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "ca/tx_signer_choice.h"
#include "net/node.h"

#include "ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// The checker's half of the signer choice: repeats the issuing node's ring walk from
// the candidates, height, centre record and fraction a signer-choice record carries,
// and checks the transaction's signer nodes against it. Stateless; any thread.

// Checks the proof of a signer-choice record. 0 with the VRF fraction in `randNum`.
//  -1 the record is not about this transaction (vrfdata.hash differs from its hash);
//  -2 its key is not the transaction's issuing node's (SignerChoiceIssuer); -3 the key does
//  not parse; -4 the proof does not verify.
// Only a proof by the issuing node's own key binds the choice: another key could be
// ground until it picks the chooser's friends.
int CheckTxSignerVrf(const CTransaction& tx, const Vrf& vrf, double& randNum);

// Every verify-signer of `tx` after the issuing node (verifySign 1..) must be in the
// set the walk chooses over `vrfNodelist` at `height` with `randNum` and the centre
// record `targetAddr` (replaced by the computed first centre). The candidates qualify
// as of `height` and the bootstrap status is that of `height` (the chooser's rule), so
// nothing stored after the choice was drawn changes the verdict.
//  -1 the candidates do not match the local consensus view; -2 no eligible candidate;
//  -3 24 or fewer qualified candidates and not a bootstrap transaction; -4 a signer
//  outside the chosen set; -5 `height` is above this node's top + 1 or too far below
//  it to be judged (checked before anything else is read).
int VerifyTxFlowSignNode(const std::vector<Node>& vrfNodelist, const uint64_t& height, const CTransaction& tx,
                         const double& randNum, std::string& targetAddr);
// As above with the qualification and data-source reads of `view` (one view may serve
// every record of a block: its default shares the qualified set of a height).
int VerifyTxFlowSignNode(const std::vector<Node>& vrfNodelist, const uint64_t& height, const CTransaction& tx,
                         const double& randNum, std::string& targetAddr, const SignerChoiceView& view);
// As above with the bootstrap status given.
int VerifyTxFlowSignNode(const std::vector<Node>& vrfNodelist, const uint64_t& height, const CTransaction& tx,
                         const double& randNum, std::string& targetAddr, bool consensusStatus,
                         const SignerChoiceView& view);

#endif
