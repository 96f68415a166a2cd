#ifndef ZOR_API_RPC_CREATE_STAKE_TRANSACTION_H
#define ZOR_API_RPC_CREATE_STAKE_TRANSACTION_H

#include <cstdint>
#include <map>
#include <string>

#include "api/rpc_tx.h"

// Server-side building of the unsigned stake, unstake, invest, disinvest and bonus
// claim transactions for clients that sign themselves (the same frame as the transfer
// builder of api/rpc_create_transaction.h). Each builder fills `ack`: code and
// message always, "gas" and "time" from its gas step on, and on success "txJson",
// "vrfJson", "height" (build height - 1) and "txType" (the agent type). The one
// lasting effect of a success is the pending-spend registration of the spent outputs.
// Qualification refusals r answer r - 100 with the text of the builder's error table.
// Any HTTP worker thread; a request with `isFindUtxo` blocks while peers confirm.

// The error tables of the qualification checks: code -> text. Built during static
// initialisation, read-only afterwards.
extern const std::map<int32_t, std::string> unstakeErrorList;
extern const std::map<int32_t, std::string> investmentErrorList;
extern const std::map<int32_t, std::string> disinvestmentErrorList;
extern const std::map<int32_t, std::string> bounsErrorList;

// The commission percentages "/GetStakeTransaction" accepts are 5 to 20, written as
// IsCommissionText (api/number_text.h) reads them.
// Its refusal ("input pumping percentage error:<text>").
inline constexpr int kCommissionTextRefused = -1;
// The fraction a stake may record as commission, exclusive bounds.
inline constexpr double kMinCommissionRate = 0.01;
inline constexpr double kMaxCommissionRate = 0.5;

// The codes of the builders' refusals that are theirs to choose: an output already
// pending for the sender ("utxo is using!"), distinct from each builder's other codes.
inline constexpr int kStakeUtxoInUse = -18;
inline constexpr int kUnstakeUtxoInUse = -11;
inline constexpr int kInvestUtxoInUse = -15;
inline constexpr int kDisinvestUtxoInUse = -13;
inline constexpr int kBonusUtxoInUse = -15;

// Stake: -2 top unreadable, -3 Check failed, -4 invalid sender, -5 amount 0, -6 below
// 20000 coins, -7 type not 0, -8 already staked, -9 info too long, -10 FindUtxo, -11
// nothing chosen, -12 not exactly one owner, -13 rate outside (0.01, 0.5), -14 no gas,
// -15 shortfall, -16 VRF draw, -17 no issuing node, kStakeUtxoInUse.
void ReplaceCreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount, int32_t pledgeType,
                                   txAck* ack, double commissionRate, bool isFindUtxo,
                                   const std::string& encodedInfo);

// Unstake of the stake transaction `utxoHash`: -1 top, -2 Check, -3 invalid sender,
// -101 ... -108 qualification, -4 FindUtxo, -5 nothing chosen, -6 no owner, -7 info
// too long, -9 no gas or VRF draw (the messages differ), -8 shortfall, -10 no issuing
// node, kUnstakeUtxoInUse.
void ReplaceCreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash, bool isFindUtxo,
                                    const std::string& encodedInfo, txAck* ack);

// Invest in the node `toAddr`: -1 top, -2 Check, -3 invalid sender, -4 invalid node,
// -5 below 1500 coins, -101 ... -110 qualification, -6 type not 0, -7 info too long,
// -8 FindUtxo, -9 nothing chosen, -10 no owner, -11 no gas, -12 shortfall, -13 VRF
// draw, -14 no issuing node, kInvestUtxoInUse.
void ReplaceCreateInvestTransaction(const std::string& fromAddr, const std::string& toAddr, uint64_t investAmount,
                                    int32_t investType, bool isFindUtxo, const std::string& encodedInfo, txAck* ack);

// Disinvest of the investment `utxoHash` in `toAddr`: -1 top, -2 Check, -3 invalid
// sender, -4 invalid node, -101 ... -109 qualification, -5 info too long, -6
// FindUtxo, -7 nothing chosen, -8 no owner, -9 no gas, -10 shortfall, -11 VRF draw,
// -12 no issuing node, kDisinvestUtxoInUse.
void ReplaceCreateDisinvestTransaction(const std::string& fromAddr, const std::string& toAddr,
                                       const std::string& utxoHash, bool isFindUtxo, const std::string& encodedInfo,
                                       txAck* ack);

// Bonus claim of the node `addr`: -1 height discovery, -2 Check, -3 invalid address,
// -4 info too long, -101 ... -107 qualification, -5 bonus values, -6 FindUtxo, -7
// nothing chosen, -8 no owner, -9 no commission rate, -10 no gas, -11 shortfall (also
// sums past 2^63 - 1), -12 claim amount 0, -13 VRF draw, -14 no issuing node,
// kBonusUtxoInUse. Blocks up to the height discovery's wait.
void ReplaceCreateBonusTransaction(const std::string& addr, bool isFindUtxo, const std::string& encodedInfo,
                                   txAck* ack);

#endif
