#ifndef ZOR_CA_TXHELPER_H
#define ZOR_CA_TXHELPER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/node.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/interface.pb.h"
#include "proto/transaction.pb.h"

class EvmHost;
namespace zvm
{
struct Message;
}

// The transaction builders and helpers. Every operation is static, keeps no state,
// reads the node's accounts through AccountManager and works on records the caller
// owns; any thread may call them at once.
//
// Signature bases (each signature is an Ed25519 signature over the 64-character
// SHA-256 hex text of the serialised bytes):
//   input signature (`vinSign` of input i): CTxInput i with `vinSign` and
//     `contractAddr` empty, signed by the owner of input i;
//   owner signature (one entry of `utxo.multiSign` per distinct owner): CTxUtxo with
//     `multiSign` cleared, signed by that owner;
//   verify-signature (`verifySign`): the transaction with `hash` and `verifySign`
//     cleared (the transaction hash itself), signed by the issuing node.
// So outputs are final before the owner signatures, and these before the hash.
class TxHelper
{
public:
    // Signs `message` with the node's account of `addr`. 0 with `signature` (64 bytes)
    // and `pub` (the account's 44 DER public key bytes) set; -1 for an empty address
    // or message (no lookup); -2 when the account is not held ("account {} doesn't
    // exist"); -3 when signing fails. The outputs change only on success.
    static int Sign(const std::string& addr, const std::string& message, std::string& signature,
                    std::string& pub);

    // Appends the owner signature of `addr` to `tx.utxo.multiSign`. 0; -1 for an
    // invalid address (not logged); -2 when signing fails. `tx` changes only on success.
    static int AddMutilSign(const std::string& addr, CTransaction& tx);

    // Appends the consent of `addr`'s key to a multi-signature set-up naming that key:
    // its signature over MultiSignSetupBase, as the last `tx.utxo.multiSign` entry
    // (after the owner signatures). 0; -1 invalid address; -2 signing fails.
    static int AddMultiSignSetupSign(const std::string& addr, CTransaction& tx);

    // Appends the verify-signature of `addr` over the transaction hash text to
    // `tx.verifySign` (the `hash` field itself is not read). 0; -1 invalid address;
    // -2 the transaction serialises to nothing; -3 signing fails. `tx` changes only
    // on success.
    static int AddVerifySign(const std::string& addr, CTransaction& tx);

    // The addresses of the `vinSign` keys of the inputs in order of first appearance.
    static std::vector<std::string> GetTxOwner(const CTransaction& tx);

    // The base hash of an input signature: the input with `vinSign` cleared.
    static std::string VinSignBase(const CTxInput& vin);
    // The base hash of an owner signature: the utxo with `multiSign` cleared.
    static std::string MultiSignBase(const CTxUtxo& utxo);
    // The base hash of a set-up's key consent: the whole transaction with `hash`,
    // `verifySign` and `utxo.multiSign` cleared, so that it covers the co-signer list
    // and threshold in `data` as well as the inputs and outputs.
    static std::string MultiSignSetupBase(const CTransaction& tx);

    // ---- Spendable outputs (txhelper_utxo.cpp) ----

    // One unspent output: value in units of 10^-8 coin, owning address, hash of the
    // transaction that created it, output number (every chooser here gives 0).
    struct Utxo
    {
        uint64_t value = 0;
        std::string addr;
        std::string hash;
        uint32_t n = 0;
    };
    // Smaller value first; in a multiset equal values keep their insertion order.
    struct UtxoCompare
    {
        bool operator()(const Utxo& a, const Utxo& b) const { return a.value < b.value; }
    };

    static constexpr uint64_t kMaxVinSize = 1000;        // outputs a transfer, stake or invest may spend
    static constexpr uint64_t kMaxReleaseVinSize = 999;  // ... an unstake, disinvest or bonus claim
    static constexpr uint32_t kReleasedOutputN = 1;      // prevOut.n of a released stake or investment
    static constexpr uint64_t kUtxoRingSeed = 0xc70f6907;
    static constexpr uint64_t kGasUnitsPerChosenUtxo = 64;  // single-address chooser's estimate
    static constexpr uint64_t kChooserGasPrice = 100;
    static constexpr uint64_t kChooserFixedGas = 3400;  // one owner: 34 x 100
    static constexpr uint32_t kConfirmWaitSeconds = 60;
    static constexpr double kMinConfirmRate = 0.5;
    static constexpr int kConfirmPriority = 14;

    // 0 when the from-addresses may pay at `height`: -1 none given; -2 one given twice
    // (before any is validated); -3 one is no valid address; -4 one has no readable
    // UTXO list (none stored included); -5 height 0. Logged.
    static int Check(const std::vector<std::string>& fromAddr, uint64_t height);

    // The address's outputs with their values into `utxos` (cleared), in hash order;
    // an output whose value record cannot be read or parsed is logged and left out.
    // 0; -1 empty address; -2 the UTXO list cannot be read.
    static int GetUtxos(const std::string& address, std::vector<Utxo>& utxos);

    // A value text: one decimal amount or several joined by "_", summed; 0 for any
    // other text or a sum past 2^64 - 1 (ParseUtxoValue of the ledger records).
    static uint64_t calculateUtxoValue(const std::string& text);

    // Chooses the `needUtxoAmount` largest outputs of all from-addresses (whatever
    // amount the caller needs) into `setOutUtxos` (the caller passes it empty) with
    // their sum in `total` (held at 2^64 - 1 instead of wrapping). Equal values are
    // taken in the order read: addresses as given, hashes ascending. With isFindUtxo
    // the peers confirm them first. 0; -1 an address's UTXO list cannot be read (at
    // once); -2 the confirmation failed (set and total filled, to be discarded).
    static int FindUtxo(const std::vector<std::string>& fromAddr, uint64_t needUtxoAmount, uint64_t& total,
                        std::multiset<Utxo, UtxoCompare>& setOutUtxos, bool isFindUtxo);

    // Walks the address's outputs, largest first on a ring (equal values in hash
    // order), from a start drawn from the seed text (the address when empty) until the
    // sum covers amount + (extra + 64 x picked) x 100 + 3400 or the ring is done; equal
    // seeds over equal outputs choose alike on every node. A sum below the target is
    // not reported (the caller compares). `count` is not used. 0; -1 UTXO list
    // unreadable; -2 the confirmation failed; -3 no output with a value.
    static int FindUtxo(const std::string& address, uint64_t count, uint64_t amount, uint64_t& total, uint64_t extra,
                        std::multiset<Utxo, UtxoCompare>& setOutUtxos, bool isFindUtxo, const std::string& seed);

    // The start position on a ring of `ringSize` outputs for a seed text:
    // MurmurHash64A(seedText, kUtxoRingSeed) seeds the minimal standard generator,
    // one draw is mapped onto 0 ... ringSize - 1.
    static uint64_t RingStart(const std::string& seedText, uint64_t ringSize);

    // Has random peers at the own top confirm that the chosen outputs exist; blocks up
    // to kConfirmWaitSeconds. 0 when every output is held by at least half of the
    // answers; -1 no peers to ask (GetRandomNodeLists); -2 the wait cannot be opened;
    // -3 a peer cannot be registered; -4 fewer answers than the quorum; -5 an output
    // held by less than half of them. Any thread.
    static int SendConfirmUtxoHashReq(const std::multiset<Utxo, UtxoCompare>& setOutUtxos);
    // The same with the request handed to `send` per peer instead of the network
    // (after the peer is registered with the wait), for other transports and tests.
    static int SendConfirmUtxoHashReq(const std::multiset<Utxo, UtxoCompare>& setOutUtxos,
                                      const std::function<bool(const Node&, const GetUtxoHashReq&)>& send);
    // The answers needed of `peers` asked: 0.8 x peers rounded down, at least 1.
    static uint32_t ConfirmQuorum(size_t peers);
    // Tallies the GetUtxoHashAck answers (unparsable ones skipped): 0 when every chosen
    // hash is flagged held by at least kMinConfirmRate of the answers; -5 otherwise;
    // -4 when there is no answer at all (no evidence).
    static int RateUtxoConfirmations(const std::multiset<Utxo, UtxoCompare>& setOutUtxos,
                                     const std::vector<std::string>& answers);

    // The greatest height of the blocks that created the transaction's inputs into
    // `txUtxoHeight` (set to 0 first). 0; -1 a spent transaction is in no stored
    // block; -2 that block has no height; -3 the transaction spends nothing.
    static int GetTxUtxoHeight(const CTransaction& tx, uint64_t& txUtxoHeight);

    // ---- Issuing node and agent type (txhelper_identity.cpp) ----

    // How a transaction reaches its issuing node: 0 the building node chose it (or
    // it is an owner), 1 drawn by VRF with a proof, 2 not an owner and more than the
    // issuing window from the newest block. Only 1 carries a proof.
    enum class vrfAgentType : int32_t
    {
        Default = 0,
        Vrf = 1,
        Local = 2,
    };

    static constexpr uint64_t kIssuingWindowSeconds = 30;
    static constexpr uint64_t kMicrosecondsPerSecond = 1000000;
    static constexpr uint64_t kIdentityBootstrapHeight = 500;  // up to it the own node issues unchecked
    // How many heights below `preHeight` the window test looks for a block the
    // transaction could have been built after.
    static constexpr uint64_t kIssuingWindowLookback = 100;
    // A block counts for the window of a transaction made at least this long after
    // it: a block gathers its signatures for up to 10 s after it is made, and is
    // stored everywhere shortly after; one made later may be unknown to the builder.
    static constexpr uint64_t kIssuingWindowSettleSeconds = 15;

    // true when `txTime` (us) lies more than `timeout` seconds after the block the
    // transaction was built after: the newest block (greatest time) made at least
    // kIssuingWindowSettleSeconds before it, at `preHeight` or, when every block there
    // is later, at the nearest height below (at most kIssuingWindowLookback down).
    // Exactly `timeout` is not a time-out. A block its builder may not have held
    // never decides, so the builder, the block's builder and its verifiers judge one
    // transaction alike whatever their top. false otherwise and on every failure
    // (time 0 or within the settling time, no or unreadable blocks, block time 0, no
    // block old enough within the lookback).
    static bool CheckTxTimeOut(const uint64_t& txTime, const uint64_t& timeout, const uint64_t& preHeight);

    // For a transaction built for `height` (top + 1) at `currentTime`: Default when the
    // window test at height - 1 says timed out, else Vrf.
    static void GetTxStartIdentity(const uint64_t& height, const uint64_t& currentTime, vrfAgentType& type);

    // The agent type of a built transaction with the window test at `height`:
    // Vrf for contract deploys and calls; Default when `identity` is an owner; else
    // Local when the window has passed, Vrf otherwise.
    static vrfAgentType GetVrfAgentType(const CTransaction& tx, uint64_t height);

    // The own default address when the network height estimate is at most
    // kIdentityBootstrapHeight or the own address qualifies as a verify node; empty
    // otherwise and when the estimate fails or is not installed.
    static std::string GetIdentityNodes();

    // A uniformly drawn peer that qualifies as a verify node; empty when none does.
    static std::string GetEligibleNodes();

    // The issuing node chosen without a VRF draw, for every builder (in-node, console
    // and HTTP): GetIdentityNodes, else GetEligibleNodes; empty when none qualifies.
    static std::string ChooseIssuingNode();

    // true when the transaction's identity is not one of its owners.
    static bool IsNeedAgent(const CTransaction& tx);
    // false when the own default address is among `fromAddr`, true otherwise.
    static bool IsNeedAgent(const std::vector<std::string>& fromAddr);

    // The VRF draw of an issuing node among the signers of a recent block: (out
    // packager, VRF input text, out Vrf) -> 0 with both set, kPackagerIsSelf when the
    // pick is the own node, another negative code on failure. Registered by block
    // production at start-up; while it is empty no proof can be made and a builder
    // whose chain is not quiet chooses its issuing node as on a quiet chain (agent
    // type Default), without a proof.
    static std::function<int(std::string&, const std::string&, Vrf&)> blockPackager;
    static constexpr int kPackagerIsSelf = -6;
    static constexpr int kMaxPackagerAttempts = 6;  // transfer only

    // ---- Builders (txhelper_build.cpp) ----
    // Each builds, signs and completes one transaction from accounts this node holds,
    // names its issuing node and registers its spent outputs as pending; `height` is
    // the chain top + 1. On 0 `outTx` is complete, `type` says how the issuing node
    // was chosen and `information` holds the VRF proof for type Vrf; on a negative
    // code they are partial and nothing is registered. Every builder answers c - 100
    // when Check answers c, the codes listed with it, and a VRF draw's code
    // unchanged. Amounts whose sums pass the largest output value are refused with
    // the builder's shortfall code. `outVin` is left untouched. Any thread.

    enum emPledgeType : int32_t
    {
        kPledgeTypeNet = 0,  // written "Net"
    };
    enum emInvestType : int32_t
    {
        kInvestTypeNormal = 0,  // written "Normal"
    };

    // Transfer (txType 1): recipients in ascending address order, change (maybe 0) to
    // the last from-address, gas burnt. -1 no recipient, -2 invalid recipient, -3 a
    // recipient is a from-address, -4 an amount <= 0, -5 nothing chosen, -6 no owner,
    // -7 an input already pending, -8 an input unsigned, -9 no gas, -10 shortfall,
    // -11 an owner signature failed, -12 six VRF draws fell on this node.
    // `isFindUtxo` is not used: transfer inputs are never confirmed by peers.
    static int CreateTxTransaction(const std::vector<std::string>& fromAddr, const std::map<std::string, int64_t>& toAddr,
                                   const std::string& info, uint64_t height, CTransaction& outTx, vrfAgentType& type,
                                   Vrf& information, bool isFindUtxo);

    // Stake (txType 2): "VirtualStake" amount, change, gas. -1 invalid address, -2
    // amount 0, -3 top unreadable or amount below 2000000000000, -4 unknown type, -5
    // the address has (or may have) a stake, c - 200 chooser, -7 nothing chosen or an
    // input already pending, -8 not exactly one owner, -9 an input unsigned, -10 no
    // gas, -11 shortfall or an owner signature failed.
    static int CreateStakeTransaction(const std::string& fromAddr, uint64_t stakeAmount, const std::string& info,
                                      uint64_t height, emPledgeType pledgeType, CTransaction& outTx,
                                      std::vector<Utxo>& outVin, vrfAgentType& type, Vrf& information,
                                      double commissionRate, bool isFindUtxo);

    // Unstake (txType 3): owners [from, from]; input 0 releases the stake (n
    // kReleasedOutputN, sequence 0), input 1 pays the fee (sequence 1); outputs the
    // staked amount, the change, gas. -1 invalid address, c - 200 not qualified, c -
    // 300 chooser, -2 nothing chosen, -3 no owner, -4 / -5 an input unsigned, -6 no
    // gas, -7 shortfall or an input already pending, -8 an owner signature failed.
    static int CreatUnstakeTransaction(const std::string& fromAddr, const std::string& utxoHash, const std::string& info,
                                       uint64_t height, CTransaction& outTx, std::vector<Utxo>& outVin,
                                       vrfAgentType& type, Vrf& information, bool isFindUtxo);

    // Invest (txType 4) in the node `toAddr`: "VirtualInvest" amount, change, gas.
    // -1 invalid address, -2 invalid node address, -3 amount below 150000000000,
    // c - 200 not qualified, -4 unknown type, c - 300 chooser, -5 nothing chosen, -6 no
    // owner, -7 an input unsigned or already pending, -8 no gas, -9 shortfall, -10 an
    // owner signature failed.
    static int CreateInvestTransaction(const std::string& fromAddr, const std::string& toAddr, uint64_t investAmount,
                                       const std::string& info, uint64_t height, emInvestType investType,
                                       CTransaction& outTx, std::vector<Utxo>& outVin, vrfAgentType& type,
                                       Vrf& information, bool isFindUtxo);

    // Disinvest (txType 5): shaped like the unstake. -1 invalid address, -2 invalid
    // node address, -3 not qualified, c - 300 chooser, -4 nothing chosen, -5 no owner,
    // -6 / -7 an input unsigned, -8 no gas, -9 shortfall, -10 an owner signature
    // failed, -11 an input already pending.
    static int CreateDisinvestTransaction(const std::string& fromAddr, const std::string& toAddr,
                                          const std::string& utxoHash, const std::string& info, uint64_t height,
                                          CTransaction& outTx, std::vector<Utxo>& outVin, vrfAgentType& type,
                                          Vrf& information, bool isFindUtxo);

    // Bonus claim (txType 99) of the node `addr`: per investor v - s with the
    // commission share s = floor(0.5 + rate x v), the node gets total + the shares -
    // gas; issued by the own node. -1 invalid address, c - 200 not allowed, c - 300
    // bonus values, -100 no commission rate (or one outside 0 ... 1), c - 400
    // chooser, -2 nothing chosen, -3 no owner, -4 an input unsigned, -5 no gas, -6
    // shortfall, -7 claim amount 0 or an input already pending, -8 an owner
    // signature failed.
    static int CreateBonusTransaction(const std::string& addr, const std::string& info, uint64_t height,
                                      CTransaction& outTx, std::vector<Utxo>& outVin, vrfAgentType& type,
                                      Vrf& information, bool isFindUtxo);

    // ---- Contract builders (txhelper_contract.cpp) ----
    // A deploy (txType 7) or call (txType 8) is run on the EVM first; the run's
    // description becomes the "TxInfo" of `data`, its transfers, cost and gas the
    // inputs and outputs (ZorEvm::FillDeployOutTx / FillCallOutTx). `height` is the
    // chain top + 1. Failures the HTTP client must see are also left in the thread's
    // last RPC error (SetRpcError). Any thread; a deploy in the cycle blackout blocks
    // until it has passed.

    // Signs the filled transaction for the address; 0 on success (SigTx).
    using ContractSigner = std::function<int(CTransaction&, const std::string&)>;
    // The UTC clock (us) of the contract builders; empty reads TimeUtil. For tests.
    static std::function<uint64_t()> contractClock;

    // Deploy codes beyond the run's: the deployer has a deploy to `contractAddress`
    // pending (RPC "-6", "a deploy is pending"), or too many deploys are pending.
    static constexpr int kDeployPending = -6;
    static constexpr int kDeployHoldFull = -7;
    // A call in the blackout that the re-submission queue refused (it is full).
    static constexpr int kCallQueueFull = -98;

    // Deploys `code` (hex, white space removed in place) of `fromAddr` to
    // `contractAddress`. Unless `isUnsigned`, fromAddr must be an account of this node
    // and the transaction is signed and hashed. -1 account not found, -2 empty code,
    // -3 block time, -4 previous randao, -5 height past int64, kDeployPending,
    // kDeployHoldFull, -300 the run failed (RPC "-300"), m - 10000 the inner builder
    // answered m. On 0 the contract address stays held as pending; on a failure it is
    // given back.
    static int CreateEvmDeployContractTransaction(uint64_t height, CTransaction& outTx,
                                                  std::vector<std::string>& dirtyContract, vrfAgentType& type,
                                                  Vrf& information, std::string& code, const std::string& fromAddr,
                                                  const std::string& contractAddress, const std::string& info,
                                                  bool isFindUtxo, bool isUnsigned);

    // The transaction of a finished deploy run. c - 1000 when the filler answered c,
    // -2 the signer failed; 0. Without a signer the transaction has no `hash`.
    static int MakeEvmDeployContractTransaction(uint64_t height, CTransaction& outTx,
                                                std::vector<std::string>& dirtyContract, vrfAgentType& type,
                                                Vrf& information, const EvmHost& host, const zvm::Message& message,
                                                bool isFindUtxo, const std::string& info, const ContractSigner& sign);

    // Calls `contractAddress` with `input` from `fromAddr`, tipping `toAddr` (the
    // deployer) `tip` and sending `transferAmount`. -1 account not found, -2 no
    // contract code, -99 in the blackout (queued for re-submission; kCallQueueFull
    // when the queue refused it), -3, -4, -5 as
    // the deploy, -300 the run failed (RPC "-300"), m - 10000 the inner builder.
    static int CreateEvmCallContractTransaction(const std::string& fromAddr, const std::string& toAddr,
                                                const std::string& input, const std::string& info, uint64_t height,
                                                CTransaction& outTx, vrfAgentType& type, Vrf& information,
                                                uint64_t tip, uint64_t transferAmount,
                                                std::vector<std::string>& dirtyContract,
                                                const std::string& contractAddress, bool isFindUtxo,
                                                bool isUnsigned);

    // The transaction of a finished call run; "output" is in the TxInfo only when
    // there is no signer. Codes as MakeEvmDeployContractTransaction.
    static int MakeEvmCallContractTransaction(uint64_t height, CTransaction& outTx,
                                              std::vector<std::string>& dirtyContract, vrfAgentType& type,
                                              Vrf& information, const EvmHost& host, const zvm::Message& message,
                                              const std::string& input, uint64_t tip, uint64_t transferAmount,
                                              const std::string& toAddr, bool isFindUtxo, const std::string& info,
                                              const ContractSigner& sign);

    // What a call would do, for the HTTP API: only `type` "Tx", `time` and `data`
    // ({"TxInfo"} with "output") are written; no UTXO is read (previous randao
    // kRpcPrevRandao). The run gets `gas` (at most ZorEvm::kMaxRunGas) and runs on the
    // calling thread. -1 no contract code (RPC "-9"), -2 block time (RPC "-10"), -4
    // height (RPC "-13"), -300 the run failed (RPC "-300"); 0. The agent type, Vrf,
    // list, isFindUtxo and isUnsigned are not used.
    static constexpr int64_t kRpcPrevRandao = 64;
    int RPC_CreateEvmCallContractTransaction(const std::string& fromAddr, const std::string& toAddr,
                                             const std::string& input, uint64_t height, CTransaction& outTx,
                                             vrfAgentType& type, Vrf& information, uint64_t tip,
                                             uint64_t transferAmount, std::vector<std::string>& dirtyContract,
                                             const std::string& contractAddress, bool isFindUtxo, bool isUnsigned,
                                             int64_t gas);
};

// Up to kMaxConfirmPeers peers whose chain height is at least the own top, in an
// order that depends only on the kept list, appended to `outNodes`. 0; -1 the node map
// is empty; -2 the top cannot be read; -3 no peer has reached the top.
inline constexpr size_t kMaxConfirmPeers = 100;
int GetRandomNodeLists(std::vector<Node>& outNodes);

// Signs a whole transaction with one account `addr` (the signing callback of the
// contract builders): every input without `contractAddr` gets its input signature,
// then one owner signature per distinct owner in ascending byte order, all over the
// bases above. 0; -1 when an input signature fails or the transaction holds fewer
// inputs than owner entries (nothing signed then); -2 when an owner signature fails.
// Stops at the first failure and leaves what was signed so far: discard the record.
int SigTx(CTransaction& tx, const std::string& addr);

#endif
