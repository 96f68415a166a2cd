#ifndef ZOR_CA_TX_SIGNER_CHOICE_H
#define ZOR_CA_TX_SIGNER_CHOICE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "net/cycliclist.h"
#include "ca/tx_verify_node.h"
#include "net/node.h"
#include "utils/account_manager.h"

#include "ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

// The issuing node's VRF choice of the nodes that may co-sign a transaction, and the
// ring walk that both the chooser and every checker run.
//
// The eligible peers, sorted by address, lie on a ring; the VRF fraction r picks the
// centre trunc(n * r) (double precision); four windows of five positions (centre,
// 6 below, 6 above, 12 below) give at most 20 candidates. The window centres are
// recorded ("targetAddr", four addresses joined by "_") so that a checker whose node
// list differs slightly can re-centre a window on the recorded address. Everything
// is a function of the inputs: every node computes the same set from the same list.
//
// Stateless; any thread. The VRF caches and the node map guard themselves.

// Positions visited by one choice, and the bound of the candidate set.
inline constexpr int kSignNodeThreshold = 20;
// A ring below this size chooses nothing (its windows would fold onto each other).
inline constexpr int kSignNodeMinRing = 25;
// Qualified peers needed for a choice among qualified peers only.
inline constexpr size_t kSignNodeMinQualified = 25;
// Pieces of a centre record.
inline constexpr size_t kSignNodeWindows = 4;

// filterVrfSignatureNodes: the build height is not one whose qualified set this node
// judges (QualifierAt).
inline constexpr int kSignerChoiceHeightUnjudged = -10;
// Codes of filterVrfSignatureNodes that name a passing shortage of signers.
inline constexpr int kSignerChoiceNoDataSource = -3;
inline constexpr int kSignerChoiceFewQualified = -5;
inline constexpr int kSignerChoiceFewPeersAtHeight = -6;
inline constexpr int kSignerChoiceFewCandidates = -7;
// The shortage would park the message for a retry, and the retry cache refused it.
inline constexpr int kSignerChoiceParkRefused = -9;

using AddrRing = Cycliclist<std::string>;
using AddrRingIter = AddrRing::iterator;

// What the choice reads of the node; Default() reads the node's own services.
struct SignerChoiceView
{
    // 0 with a copy of the default account (its key makes the proof).
    std::function<int(Account&)> defaultAccount;
    // Every peer of the node map, connected or not, in ascending address order.
    std::function<std::vector<Node>()> peers;
    // The verify-node test as of a height (QualifierAt): 0 with it in `out`, else the
    // load's code. The default shares one memo with `dataSource` for the view's life.
    std::function<int(uint64_t height, Qualifier& out)> qualifierAt;
    // The node's own address (skipped by the chooser).
    std::function<std::string()> selfId;
    // verifyVrfDataSource over the candidate list, candidates qualified as of the height.
    std::function<int(const std::vector<Node>&, uint64_t, bool)> dataSource;
    // Parks the message for a retry at the height (the retry cache's Add: 0 parked).
    // Empty when the caller keeps the transaction and retries it itself.
    std::function<int(uint64_t height, const TxMsgReq& msg)> park;

    static SignerChoiceView Default();
};

// Appends to `out`, in input order, the nodes of `nodes` that are none of the
// transaction's owners, none of its recipients (for a bonus transaction only the
// last output's address) and not its issuing node. An empty `nodes` is logged and
// leaves `out` as it was.
void FilterConsensusNodeList(const std::vector<Node>& nodes, const CTransaction& tx, std::vector<Node>& out);

// Visits the positions [start, end) of a ring, adding 1 to `count` per position, and
// inserts their addresses into `out`; stops once `out` holds more than
// kSignNodeThreshold. With `verify` clear the node's own address (`selfId`) is
// counted but not inserted.
void insertOutNodes(AddrRingIter start, AddrRingIter end, int& count, std::unordered_set<std::string>& out,
                    bool verify, const std::string& selfId);

// Moves the window onto the recorded centre when it lies inside [start, end) and
// differs from the computed one; otherwise changes nothing.
void updateCentralNodeInterval(const std::string& computedAddr, const std::string& recordedAddr,
                               AddrRingIter& centre, AddrRingIter& start, AddrRingIter& end);

// The ring walk over `nodes` (sorted by address). With `verify` clear: fills `out` and
// writes the centre record into `targetAddr`. With `verify` set: splits `targetAddr`
// into its recorded centres (exactly 4, else nothing is chosen), re-centres each
// window on them, includes the own node, and leaves in `targetAddr` the computed
// first centre. A ring of 24 or fewer nodes chooses nothing. The one-argument-less
// form reads the own address from the node map.
void RandomSelectTxNode(const std::vector<Node>& nodes, double randNum, std::unordered_set<std::string>& out,
                        std::string& targetAddr, bool verify);
void RandomSelectTxNode(const std::vector<Node>& nodes, double randNum, std::unordered_set<std::string>& out,
                        std::string& targetAddr, bool verify, const std::string& selfId);

// The choice at the issuing node (build height `height`). 0 with `out` filled, the
// signer-choice record in msg->txvrfInfo and the VRF caches updated (and, for a
// transaction of agent type Vrf at msg's node height, msg->vrfInfo in txvrfCache).
// `msg` may be null: nothing is written into a message then.
//  -1 no default account; -2 the proof cannot be made; -3 the peers at the height are
//  no acceptable data source; -4 no peer left after the filter; -5 fewer than 25
//  qualified peers outside the bootstrap case; -6 6 or fewer candidates and 6 or fewer
//  peers at the height; -7 6 or fewer candidates; -8 the default account is not the
//  transaction's issuing node (SignerChoiceIssuer): the proof must be made with its key;
//  kSignerChoiceHeightUnjudged (-10) the height is above the top + 1 or too far below it.
// Peers qualify as of `height` (QualifiedSetAt), the rule every checker of the record
// applies to the height it names; `consensusStatus` is the bootstrap status at it.
// -3, -5 and -6 park the message for a retry at the height with view.park (none when
// it is empty or `msg` is null); a refused park answers kSignerChoiceParkRefused (-9)
// instead, logged. From step "ring walk" on, the candidate list is stored in the
// verify-node cache whatever the outcome.
int filterVrfSignatureNodes(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, bool consensusStatus,
                            std::unordered_set<std::string>& out, uint64_t height);

// The node whose key must make the signer-choice proof of `tx`: its `identity` for an
// ordinary transaction; for a deploy or call, whose identity is the distribution
// manager, the packager that verified it as issuing node and signed first
// (verifySign 0), empty when nobody has. Any thread.
std::string SignerChoiceIssuer(const CTransaction& tx);
int filterVrfSignatureNodes(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, bool consensusStatus,
                            std::unordered_set<std::string>& out, uint64_t height, const SignerChoiceView& view);

// filterVrfSignatureNodes with the transaction's bootstrap status at `height`.
int FindSignNode(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, std::unordered_set<std::string>& out,
                 uint64_t height);
int FindSignNode(const CTransaction& tx, const std::shared_ptr<TxMsgReq>& msg, std::unordered_set<std::string>& out,
                 uint64_t height, const SignerChoiceView& view);

// The bootstrap status of a transaction as of a height (a young chain's stake, invest
// or genesis transactions may be signed by unqualified nodes): CheckTxConsensusStatus
// with `height` as the top, the height a signer-choice record names.
bool TxConsensusStatusAt(const CTransaction& tx, uint64_t height);

#endif
