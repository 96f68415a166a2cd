#ifndef ZOR_CA_CONTRACT_H
#define ZOR_CA_CONTRACT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/evm/evm_host.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/transaction.pb.h"

class LedgerAtHeight;
// The UTXO part of a contract transaction (deploy, txType 7; call, txType 8): the
// run's value movements, the gas it used, the deployer's tip and the fee become
// outputs paid from the unspent outputs of every paying address, contracts included.
// The builder fills a transaction after its run; block verification rebuilds one from
// its own run and compares the two. Nothing here writes to the store (the builder's
// path registers its spent outputs with the DoubleSpendCache). Stateless: any thread
// may call any function at once.
//
// Output layout, in order: (gas address, gas used); (toAddr, tip) when the tip is
// above 0 and toAddr not empty; for each sender of the transfer table in order its
// receivers in order, then for a sender other than fromAddr its change (also 0);
// (fromAddr, change); ("VirtualBurnGas", fee). Owners and inputs: one owner entry and
// one input per paying address, in table order with fromAddr last when it moved no
// value; input k belongs to owner k.

// sender -> receiver -> amount, both in ascending byte order of the address text.
using ContractTransferTable = std::map<std::string, std::map<std::string, uint64_t>>;

// Bounds on what one contract transaction may spend: at most one input per owner, so
// both lists share the transaction rules' input cap; spent outputs over all inputs
// share the single-address chooser's cap. A received transaction past them is refused
// before anything is read for it; the builder never makes one.
inline constexpr size_t kMaxContractTxOwners = static_cast<size_t>(global::ca::kMaxVinCount);
inline constexpr size_t kMaxContractTxPrevOuts = TxHelper::kMaxVinSize;

namespace ZorEvm
{
// A deploy: FillOutTx with type 7 and no tip; the builder passes
// "VirtualDeployContractBurnGas" as toAddr. Codes of FillOutTx.
int FillDeployOutTx(const std::string& fromAddr, const std::string& toAddr, const std::vector<TransferInfo>& transfers,
                    const nlohmann::json& txInfo, uint64_t gasUsed, uint64_t height, CTransaction& transaction,
                    TxHelper::vrfAgentType& vrfAgent, Vrf& vrf, const std::string& info, bool isFindUtxo);

// A call: toAddr is the contract's deployer, tip the call's "donation". -1 toAddr is
// not a valid address (nothing filled); else the codes of FillOutTx with type 8.
int FillCallOutTx(const std::string& fromAddr, const std::string& toAddr, const std::vector<TransferInfo>& transfers,
                  const nlohmann::json& txInfo, uint64_t height, uint64_t gasUsed, CTransaction& transaction,
                  TxHelper::vrfAgentType& vrfAgent, Vrf& vrf, uint64_t tip, const std::string& info,
                  bool isFindUtxo);

// The builder's fill of a transaction whose `time` is set: type "Tx", data
// {"TxInfo": txInfo} compact, info, the UTXO part, identity (the distribution manager
// of the transaction's time at height - 1), version 0, txType, consensus 7, vrfAgent
// Vrf and vrf the manager's record; fromAddr's spent outputs registered as pending.
//  0; -2 toAddr empty; -3 a tip paid by its own receiver; r - 100 GenCallOutTx
//  answered r; r - 200 the manager choice answered r (-201); -4 fromAddr's outputs
//  are already pending. On failure the transaction is partial: drop it.
int FillOutTx(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
              const std::vector<TransferInfo>& transfers, const nlohmann::json& txInfo, uint64_t height,
              uint64_t gasUsed, CTransaction& transaction, TxHelper::vrfAgentType& vrfAgent, Vrf& vrf, uint64_t tip,
              const std::string& info, bool isFindUtxo);

// The transfer table of the host's transfers: amounts summed per (from, to), entries
// of 0 left out.
ContractTransferTable MakeTransferTable(const std::vector<TransferInfo>& transfers);

// Builds the transfer table and the UTXO part (the first fillingTransactions). 0;
// r - 10 when that answered r (-11 ... -18). `spentList` receives fromAddr's spent
// output hashes in input order.
int GenCallOutTx(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
                 const std::vector<TransferInfo>& transfers, uint64_t gasUsed, CTransaction& transaction, uint64_t tip,
                 std::vector<std::string>& spentList, bool isFindUtxo, bool ordinarySenders);

// Codes of RebuildCallOut.
inline constexpr int kRebuildTooManyOutputs = -1;     // more outputs than a transaction may carry
inline constexpr int kRebuildPastBounds = -2;         // the received owners, inputs or spent outputs pass the bounds
inline constexpr int kRebuildPayerWithoutInput = -3;  // a paying address names no input
inline constexpr int kRebuildStateUnreadable = -4;    // a payer's outputs in the ledger unreadable
inline constexpr int kRebuildNotHeld = -5;            // a payer's input spends an output it does not hold there

// The call-out part a run makes, rebuilt on the inputs the received transaction
// names (nothing is chosen again): for each paying address (the transfer table's
// senders in order, then fromAddr) its input of the received transaction, valued in
// `ledger`, then the outputs of the layout paid from those inputs' totals. Into
// `rebuilt`, whose type, data and info the caller set. 0; the codes above (-1 ...
// -5, logged); r - 10 when the outputs cannot be paid from the inputs (r: -3 ... -7
// of fillingTransactions, so -13 ... -17). The received transaction's other inputs
// and owners are not copied: VerifyUtxo then finds the owners differ.
int RebuildCallOut(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
                   const std::vector<TransferInfo>& transfers, uint64_t gasUsed, uint64_t tip,
                   const CTransaction& received, const LedgerAtHeight& ledger, CTransaction& rebuilt);

// Compares a received contract transaction with the one rebuilt from a new run
// (RebuildCallOut on the judging node), reading the owners' outputs in `ledger`.
// 0 when they agree:
//  -1 output counts differ; -7 the received owners, inputs or spent outputs pass
//  kMaxContractTxOwners / kMaxContractTxPrevOuts (checked before anything is read);
//  -2 an input spends no output any owner holds in the ledger (CheckUtxoOwnership);
//  -3 the received gas output is less than half the rebuilt one; -4 gas plus
//  fromAddr's change differ; -5 fees differ; -6 output totals differ;
//  -8 the owners are not the rebuilt's set;
//  -9 an input spends an output that is not its own owner's, names another contract
//     or signer than its owner, or repeats one (inputs and owners pair one to one);
//  -10 an output goes to another address than the rebuilt one at its place;
//  -11 an output other than the gas and fromAddr's change carries another value
//      (tip, transfers, contracts' change);
//  -12 a contract owner's inputs hold another total than the rebuilt's, so its change
//      is not their total minus its transfers.
// Only the gas output keeps a tolerance: at least half the rebuilt gas, with gas plus
// change equal. Reads the store through `ledger` only.
int VerifyUtxo(const std::string& fromAddr, const CTransaction& transaction, const CTransaction& rebuilt,
               const LedgerAtHeight& ledger);
}  // namespace ZorEvm

// Builds the owners, inputs and outputs of contract transactions.
class ContractCommonInterface
{
public:
    // The owners, inputs and outputs (layout above) for a table made from the run.
    //  0; -1 a sender other than fromAddr cannot be paid from (GenVin); -2 fromAddr
    //  cannot (GenVin); -3 type neither 7 nor 8; -4 a sender's chosen outputs do not
    //  cover its transfers; -5 no gas; -6 a tip above 0 below the fee; -7 fromAddr's
    //  chosen outputs do not cover its transfers, tip, gas and fee; -8 more outputs
    //  than a transaction may carry (kMaxVoutCount). On failure the utxo is partial.
    // ordinarySenders false (block verification) marks every input as a contract's.
    static int fillingTransactions(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
                                   const ContractTransferTable& table, uint64_t gasUsed, CTransaction& transaction,
                                   uint64_t tip, std::vector<std::string>& spentList, bool isFindUtxo,
                                   bool ordinarySenders);

    // Chooses the outputs of `address` covering `amount` and a fee estimate starting
    // at `fee` gas units (TxHelper::FindUtxo, seeded by `seedText` when not empty),
    // sets `total` to their sum and appends one owner entry and one input per owner
    // of them (input sequence counting on from the inputs already there; contractAddr
    // the owner unless `ordinary`). Their hashes join `spentList` when seedText is
    // empty. 0; -1 FindUtxo failed; -2 nothing chosen; -3 no owner; -4 the inputs
    // would spend more than kMaxContractTxPrevOuts outputs (nothing appended).
    static int GenVin(const std::string& address, uint64_t amount, uint64_t fee, CTxUtxo* utxo,
                      std::vector<std::string>& spentList, uint64_t& total, bool isFindUtxo, bool ordinary,
                      const std::string& seedText);

    // Names the distribution manager of the transaction's time at height - 1 as
    // identity, sets version 0, txType, consensus 7, vrfAgent Vrf and `vrf`.
    // 0; -1 no manager could be chosen (height 0 included).
    static int fillingTransactions(const std::string& fromAddr, uint32_t type, uint64_t height,
                                   CTransaction& transaction, TxHelper::vrfAgentType& vrfAgent, Vrf& vrf);
};

// true when every input spends an output that one of the transaction's owners holds
// unspent in `ledger`; false (logged) when an owner's list cannot be read or is
// empty, an input spends something else, or the owners or spent outputs pass the
// bounds above.
bool CheckUtxoOwnership(const CTransaction& transaction, const LedgerAtHeight& ledger);

#endif
