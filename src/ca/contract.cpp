// The call-out part of contract transactions: the builder's fill after its run and
// block verification's comparison of a received transaction with its own rebuild.
#include "ca/contract.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ca/contract_distribution_manager.h"
#include "ca/double_spend_cache.h"
#include "ca/ledger_at_height.h"
#include "ca/transaction.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

namespace
{
namespace gca = global::ca;
using UtxoSet = std::multiset<TxHelper::Utxo, TxHelper::UtxoCompare>;

const char* const kRed = "\033[31m";
const char* const kReset = "\033[0m";

// The "count" the single-address chooser is asked for (it takes what covers the sum).
constexpr uint64_t kFindUtxoCount = 1000;
// Outputs every layout has: gas, fromAddr's change, fee.
constexpr uint64_t kFixedOutputs = 3;

// The gas address of a contract kind; empty for any other kind.
std::string GasAddress(uint32_t type)
{
    // The kind is compared with two type constants only, and FillOutputs asks here before it adds
    // an output, so an unknown kind leaves the output list untouched.
    if (type == gca::kTxTypeDeployContract)
    {
        return gca::kVirtualDeployContractAddr;
    }
    if (type == gca::kTxTypeCallContract)
    {
        return gca::kVirtualCallContractAddr;
    }
    // The empty text is the signal FillOutputs turns into -3.
    return "";
}

// Counts spent outputs over all inputs: inputs naming 3 and 5 outputs give 8. GenVin uses the same
// count while building as WithinBounds does on a received transaction, so both sides apply the
// limit to the same number.
size_t PrevOutCount(const CTxUtxo& utxo)
{
    size_t count = 0;
    for (const auto& vin : utxo.vin())
    {
        count += static_cast<size_t>(vin.prevout_size());
    }
    return count;
}

// The received lists stay within what one contract transaction may hold.
bool WithinBounds(const CTransaction& tx)
{
    const CTxUtxo& utxo = tx.utxo();
    // Owners and inputs are tested separately because a received transaction may carry lists of
    // different lengths. A list exactly at the limit passes.
    if (static_cast<size_t>(utxo.owner_size()) > kMaxContractTxOwners ||
        static_cast<size_t>(utxo.vin_size()) > kMaxContractTxOwners)
    {
        ERRORLOG("tx {} has {} owners and {} inputs, more than {}", tx.hash(), utxo.owner_size(), utxo.vin_size(),
                 kMaxContractTxOwners);
        return false;
    }
    // The limit on inputs says nothing about how many outputs a single input names, so these are
    // bounded on their own.
    if (const size_t spent = PrevOutCount(utxo); spent > kMaxContractTxPrevOuts)
    {
        ERRORLOG("tx {} spends {} outputs, more than {}", tx.hash(), spent, kMaxContractTxPrevOuts);
        return false;
    }
    return true;
}

// Each owner's outputs in the ledger, hash -> value. false (logged) when a list cannot
// be read or is empty.
using HeldOutputs = std::map<std::string, std::map<std::string, uint64_t>>;
bool ReadOwnerUtxos(const CTxUtxo& utxo, const LedgerAtHeight& ledger, HeldOutputs& out)
{
    for (const auto& owner : utxo.owner())
    {
        // An owner named again is read from the ledger once; its outputs are already under its
        // address.
        if (out.count(owner) != 0)
        {
            continue;
        }
        std::map<std::string, uint64_t> held;
        if (ledger.Utxos(owner, held) != 0)
        {
            ERRORLOG("GetUtxoHashsByAddress failed! owner: {}", owner);
            return false;
        }
        // An owner without outputs fails the whole transaction, even if the input beside it spends
        // nothing.
        if (held.empty())
        {
            ERRORLOG("GetUtxoHashsByAddress failed! owner: {}, GetUtxoHashsByAddress is empty!", owner);
            return false;
        }
        out[owner] = std::move(held);
    }
    return true;
}

// Whether the owner holds the output in `held`.
bool Holds(const HeldOutputs& held, const std::string& owner, const std::string& hash)
{
    // A lookup with find leaves the map unchanged, and an owner that was never read counts as
    // holding nothing.
    const auto found = held.find(owner);
    return found != held.end() && found->second.count(hash) != 0;
}

// The gas, fromAddr's change, the fee and the total of one transaction's outputs: the
// last output to each address counts, a missing one is 0. Unsigned, as compared.
struct OutputSums
{
    uint64_t gas = 0;
    uint64_t change = 0;
    uint64_t fee = 0;
    uint64_t total = 0;
};

// One pass sorts the values by address. An output to some other address, such as a payout or a
// tip, enters the total alone. Outputs of 50 to a gas address, 20 to a receiver, 100 to fromAddr
// and 5 to the burn address give gas 50, change 100, fee 5 and total 175.
OutputSums SumOutputs(const CTransaction& tx, const std::string& fromAddr)
{
    OutputSums sums;
    for (const auto& vout : tx.utxo().vout())
    {
        const uint64_t value = static_cast<uint64_t>(vout.value());
        sums.total += value;
        if (vout.addr() == gca::kVirtualDeployContractAddr || vout.addr() == gca::kVirtualCallContractAddr)
        {
            sums.gas = value;
        }
        else if (vout.addr() == fromAddr)
        {
            sums.change = value;
        }
        else if (vout.addr() == gca::kVirtualBurnGasAddr)
        {
            sums.fee = value;
        }
    }
    return sums;
}

// Input k belongs to owner k: it names no other contract or signer, and every output
// it spends is one its owner holds, none twice. An output is named by its owner and
// hash (one transaction's outputs to several addresses share the hash). false (logged).
bool InputsSpendTheirOwners(const CTransaction& tx, const HeldOutputs& owned)
{
    const CTxUtxo& utxo = tx.utxo();
    // Equal lengths come first because the loop below uses one index for both lists.
    if (utxo.vin_size() != utxo.owner_size())
    {
        ERRORLOG("tx {} has {} inputs for {} owners", tx.hash(), utxo.vin_size(), utxo.owner_size());
        return false;
    }
    std::set<std::pair<std::string, std::string>> spent;
    for (int k = 0; k < utxo.vin_size(); ++k)
    {
        const CTxInput& vin = utxo.vin(k);
        const std::string& owner = utxo.owner(k);
        // An empty contract address is accepted, since GenVin sets the field only on inputs of
        // payers it does not treat as ordinary.
        if (!vin.contractaddr().empty() && vin.contractaddr() != owner)
        {
            ERRORLOG("tx {} input {} spends for contract {}, its owner is {}", tx.hash(), k, vin.contractaddr(), owner);
            return false;
        }
        // The key is compared only when the input carries one; the owner's address must then be
        // the one derived from it.
        if (!vin.vinsign().pub().empty() && GenerateAddr(vin.vinsign().pub()) != owner)
        {
            ERRORLOG("tx {} input {} is signed by another key than its owner {}", tx.hash(), k, owner);
            return false;
        }
        for (const auto& prevOut : vin.prevout())
        {
            if (!Holds(owned, owner, prevOut.hash()))
            {
                ERRORLOG("tx {} input {} spends {}, which its owner {} does not hold", tx.hash(), k, prevOut.hash(),
                         owner);
                return false;
            }
            // The set spans all inputs, so a repeat is found both inside one input and across two
            // inputs of the same owner.
            if (!spent.emplace(owner, prevOut.hash()).second)
            {
                ERRORLOG("tx {} spends {} twice", tx.hash(), prevOut.hash());
                return false;
            }
        }
    }
    return true;
}

// The value of every output the inputs of each owner spend, summed per owner. false
// (logged) when an owner does not hold one or the sum passes the largest output value.
bool InputTotals(const CTransaction& tx, const HeldOutputs& held, std::map<std::string, uint64_t>& totals)
{
    const CTxUtxo& utxo = tx.utxo();
    // The shorter list bounds the loop, so the index stays valid in both even for a caller that
    // has not compared their lengths.
    const int pairs = std::min(utxo.vin_size(), utxo.owner_size());
    for (int k = 0; k < pairs; ++k)
    {
        const std::string& owner = utxo.owner(k);
        // The reference creates the owner's entry at 0. Several inputs of one owner therefore add
        // up in one place, and an owner whose input names no outputs still appears with 0.
        uint64_t& total = totals[owner];
        for (const auto& prevOut : utxo.vin(k).prevout())
        {
            if (!Holds(held, owner, prevOut.hash()))
            {
                ERRORLOG("tx {} spent output {} of {} has no value", tx.hash(), prevOut.hash(), owner);
                return false;
            }
            if (!AddOutputAmount(total, held.at(owner).at(prevOut.hash()), total))
            {
                ERRORLOG("tx {} inputs of {} pass the largest value", tx.hash(), owner);
                return false;
            }
        }
    }
    return true;
}

// Every input spends an output that one of the transaction's owners holds in the
// ledger; `held` receives the owners' outputs. false (logged) otherwise, or when the
// lists are past the bounds, unreadable or empty.
bool OwnersHoldInputs(const CTransaction& transaction, const LedgerAtHeight& ledger, HeldOutputs& held)
{
    // The bounds are tested before the ledger is read, so an oversized owner list is refused
    // without a read per owner.
    if (!WithinBounds(transaction) || !ReadOwnerUtxos(transaction.utxo(), ledger, held))
    {
        return false;
    }
    // The hashes of all owners are pooled, so this step asks only whether some owner holds the
    // output. VerifyUtxo pairs inputs with their own owners later, through InputsSpendTheirOwners.
    std::set<std::string> any;
    for (const auto& [owner, outputs] : held)
    {
        for (const auto& [hash, value] : outputs)
        {
            any.insert(hash);
        }
    }
    for (const auto& vin : transaction.utxo().vin())
    {
        for (const auto& prevOut : vin.prevout())
        {
            if (any.count(prevOut.hash()) == 0)
            {
                ERRORLOG("utxoHashSet find failed! vin prevout hash: {}", prevOut.hash());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

namespace ZorEvm
{
// Gas comes before height in this parameter list, while FillCallOutTx and FillOutTx take height
// first. Both are uint64_t, so swapped arguments compile without complaint. A deployment passes a
// tip of 0.
int FillDeployOutTx(const std::string& fromAddr, const std::string& toAddr, const std::vector<TransferInfo>& transfers,
                    const nlohmann::json& txInfo, uint64_t gasUsed, uint64_t height, CTransaction& transaction,
                    TxHelper::vrfAgentType& vrfAgent, Vrf& vrf, const std::string& info, bool isFindUtxo)
{
    return FillOutTx(fromAddr, toAddr, gca::kTxTypeDeployContract, transfers, txInfo, height, gasUsed, transaction,
                     vrfAgent, vrf, 0, info, isFindUtxo);
}

int FillCallOutTx(const std::string& fromAddr, const std::string& toAddr, const std::vector<TransferInfo>& transfers,
                  const nlohmann::json& txInfo, uint64_t height, uint64_t gasUsed, CTransaction& transaction,
                  TxHelper::vrfAgentType& vrfAgent, Vrf& vrf, uint64_t tip, const std::string& info,
                  bool isFindUtxo)
{
    // FillOutTx tests the receiver only for being empty, so the address check for a call has to
    // happen here.
    if (!isValidAddress(toAddr))
    {
        ERRORLOG("The contract deployer {} is not a valid address", toAddr);
        return -1;
    }
    return FillOutTx(fromAddr, toAddr, gca::kTxTypeCallContract, transfers, txInfo, height, gasUsed, transaction,
                     vrfAgent, vrf, tip, info, isFindUtxo);
}

// Builds in order: the text fields, then inputs and outputs through GenCallOutTx, then the
// identity and type fields, and last the record of spent outputs. The return value tells which
// step failed: -2 to -4 are its own, GenCallOutTx's codes are moved down by 100 and those of the
// last fill by 200. A -7 from choosing inputs becomes -17 in GenCallOutTx and -117 here.
int FillOutTx(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
              const std::vector<TransferInfo>& transfers, const nlohmann::json& txInfo, uint64_t height,
              uint64_t gasUsed, CTransaction& transaction, TxHelper::vrfAgentType& vrfAgent, Vrf& vrf, uint64_t tip,
              const std::string& info, bool isFindUtxo)
{
    if (toAddr.empty())
    {
        ERRORLOG("The contract transaction names no receiver");
        return -2;
    }
    // Equal addresses are an error only with a tip above 0; a deployment, whose tip is 0, may name
    // fromAddr as receiver.
    if (tip > 0 && fromAddr == toAddr)
    {
        ERRORLOG("The contract deployer {} cannot tip itself", fromAddr);
        return -3;
    }
    // These fields are set before GenCallOutTx because it hands the transaction to the gas
    // calculation, which should see them already in place.
    transaction.set_type(gca::kTxSign);
    transaction.set_data(MakeTxInfoData(txInfo));
    transaction.set_info(info);

    std::vector<std::string> spentList;
    int ret = GenCallOutTx(fromAddr, toAddr, type, transfers, gasUsed, transaction, tip, spentList, isFindUtxo, true);
    if (ret < 0)
    {
        ERRORLOG("GenCallOutTx fail !!! ret:{}", ret);
        return ret - 100;
    }
    // This overload chooses no inputs or outputs; it fills in who distributes the transaction, its
    // version, type and consensus.
    ret = ContractCommonInterface::fillingTransactions(fromAddr, type, height, transaction, vrfAgent, vrf);
    if (ret != 0)
    {
        ERRORLOG("fillingTransactions fail !!! ret:{}", ret);
        return ret - 200;
    }

    // The spent outputs are recorded last, so a build that failed earlier reserves nothing. The
    // time is the transaction's own, which also went into the choice of the distribution manager.
    // On -4 the transaction is already filled in, so a caller must go by the return code and not
    // by its contents.
    DoubleSpendCache::doubleSpendsuc record;
    record.time = transaction.time();
    record.utxoVec = std::move(spentList);
    if (MagicSingleton<DoubleSpendCache>::GetInstance()->AddFromAddr({fromAddr, record}) != 0)
    {
        ERRORLOG("utxo is using!");
        return -4;
    }
    return 0;
}

// Merges the run's transfers per sender and receiver. A to B 3, A to B 4 and A to C 0 become the
// single entry A to B 7. A sender with nothing but zero amounts gets no entry and so needs no
// input. The builder and RebuildCallOut both start from this table, which keeps their outputs in
// the same order.
ContractTransferTable MakeTransferTable(const std::vector<TransferInfo>& transfers)
{
    ContractTransferTable table;
    for (const auto& transfer : transfers)
    {
        DEBUGLOG("from:{}, to:{}, amount:{}", transfer.from, transfer.to, transfer.amount);
        if (transfer.amount > 0)
        {
            table[transfer.from][transfer.to] += transfer.amount;
        }
    }
    return table;
}

int GenCallOutTx(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
                 const std::vector<TransferInfo>& transfers, uint64_t gasUsed, CTransaction& transaction, uint64_t tip,
                 std::vector<std::string>& spentList, bool isFindUtxo, bool ordinarySenders)
{
    const ContractTransferTable table = MakeTransferTable(transfers);
    const int ret = ContractCommonInterface::fillingTransactions(fromAddr, toAddr, type, table, gasUsed, transaction,
                                                                 tip, spentList, isFindUtxo, ordinarySenders);
    if (ret == 0)
    {
        return 0;
    }
    ERRORLOG("fillingTransactions error : {} ", ret);
    // The shift by 10 keeps these codes apart from FillOutTx's own: -8 for too many outputs leaves
    // here as -18.
    return ret - 10;
}

// Compares in widening steps: the number of outputs, the ownership of inputs, the sums, then the
// payers, the single outputs and the amounts spent per payer. The sums allow the gas to differ
// within limits; the later steps fix what the sums leave open. 0 means the received transaction
// agrees with the rebuilt one, and a negative code names the step that failed.
int VerifyUtxo(const std::string& fromAddr, const CTransaction& transaction, const CTransaction& rebuilt,
               const LedgerAtHeight& ledger)
{
    const CTxUtxo& received = transaction.utxo();
    const CTxUtxo& expected = rebuilt.utxo();
    // Besides being a check, equal counts let the output loop further down use one index on both
    // transactions.
    if (received.vout_size() != expected.vout_size())
    {
        ERRORLOG("The vout size does not match! txVoutSize : {}, callOutTxVoutSize : {}", received.vout_size(),
                 expected.vout_size());
        return -1;
    }
    // OwnersHoldInputs tests the same bounds again, but would report them as -2; testing here
    // gives them a code of their own.
    if (!WithinBounds(transaction))
    {
        return -7;
    }
    HeldOutputs owned;
    if (!OwnersHoldInputs(transaction, ledger, owned))
    {
        ERRORLOG("The owner does not match!");
        return -2;
    }

    const OutputSums src = SumOutputs(transaction, fromAddr);
    const OutputSums target = SumOutputs(rebuilt, fromAddr);
    // The received gas may be as low as half the rebuilt gas. With 100 rebuilt, 50 passes because
    // 2 × 50 is not below 100, and 49 fails with 98.
    if (2 * src.gas < target.gas)
    {
        ERRORLOG("tagetBurn{}, srcBurn:{}", target.gas, src.gas);
        return -3;
    }
    // Gas and change may differ only against each other: gas 50 with change 150 matches gas 100
    // with change 100, as both make 200. This also caps the received gas at that sum.
    if (src.gas + src.change != target.gas + target.change)
    {
        ERRORLOG("srcBurn: {} , tagetBurn:{} ", src.gas, target.gas);
        ERRORLOG("srcBalance: {} , tagetBalance:{} ", src.change, target.change);
        ERRORLOG("srcTotalAmount : {}, targetTotalAmount : {}", src.gas + src.change, target.gas + target.change);
        return -4;
    }
    if (src.fee != target.fee)
    {
        ERRORLOG("The gas value does not match! txBurnGas : {}, callOutTxBurnGas : {}", src.fee, target.fee);
        return -5;
    }
    // With gas plus change and the fee already equal, this compares what remains, the payouts, tip
    // and contracts' change, as one sum.
    if (src.total != target.total)
    {
        ERRORLOG("The vout value does not match! txVoutValue : {}, callOutTxVoutValue : {}", src.total,
                 target.total);
        return -6;
    }

    // The totals above leave the payouts, the inputs and who pays free; the run
    // decides all of them.
    const std::set<std::string> owners(received.owner().begin(), received.owner().end());
    // As sets, the owners are compared without regard to order or repetition; a repeated owner
    // shows up later in the amounts spent.
    const std::set<std::string> expectedOwners(expected.owner().begin(), expected.owner().end());
    if (owners != expectedOwners)
    {
        ERRORLOG("tx {} owners are not those of the rebuilt transaction", transaction.hash());
        return -8;
    }
    if (!InputsSpendTheirOwners(transaction, owned))
    {
        return -9;
    }
    // The gas output (first) and fromAddr's change (last but one) keep the tolerance
    // above; every other output is the rebuilt one.
    const int changeAt = received.vout_size() - 2;
    // FillOutputs writes gas first, change next to last and the fee last. With 6 outputs, indexes
    // 0 and 4 are compared by address alone, while 1, 2, 3 and 5 must match in value too.
    for (int i = 0; i < received.vout_size(); ++i)
    {
        const CTxOutput& got = received.vout(i);
        const CTxOutput& want = expected.vout(i);
        if (got.addr() != want.addr())
        {
            ERRORLOG("tx {} output {} goes to {}, the run pays {}", transaction.hash(), i, got.addr(), want.addr());
            return -10;
        }
        if (i != 0 && i != changeAt && got.value() != want.value())
        {
            ERRORLOG("tx {} output {} to {} carries {}, the run pays {}", transaction.hash(), i, got.addr(),
                     got.value(), want.value());
            return -11;
        }
    }
    // A contract's change is the rebuilt one, so its inputs must hold the rebuilt
    // total: more would let the caller's costs be paid from the contract.
    std::map<std::string, uint64_t> spentBy;
    std::map<std::string, uint64_t> expectedSpentBy;
    HeldOutputs expectedOwned;
    // The rebuilt transaction's owners are read separately, so its totals rest on ledger values
    // and not on anything the received transaction states.
    if (!ReadOwnerUtxos(expected, ledger, expectedOwned) || !InputTotals(transaction, owned, spentBy) ||
        !InputTotals(rebuilt, expectedOwned, expectedSpentBy))
    {
        return -12;
    }
    // The amounts of fromAddr are left out because it may cover its costs with a different sum and
    // take the rest as change. For a contract the sums must be equal. If the received transaction
    // names a contract in two inputs of 30 and 20, RebuildCallOut copies only the first, so 50
    // meets 30 and the check fails.
    for (const auto& [owner, total] : spentBy)
    {
        if (owner != fromAddr && total != expectedSpentBy[owner])
        {
            ERRORLOG("tx {} spends {} of contract {}, the run {}", transaction.hash(), total, owner,
                     expectedSpentBy[owner]);
            return -12;
        }
    }
    return 0;
}
}  // namespace ZorEvm

namespace
{
// The number of outputs the layout gives a run's table and tip (a tip output counted
// whenever the tip is above 0).
uint64_t OutputCount(const std::string& fromAddr, const ContractTransferTable& table, uint64_t tip)
{
    // Each sender adds one output per receiver, and one for its change unless it is fromAddr,
    // whose change is among the fixed outputs. With a tip, two receivers of fromAddr and one
    // receiver of a contract, this gives 3 + 1 + 2 + 2 = 8.
    uint64_t outputs = kFixedOutputs + (tip > 0 ? 1 : 0);
    for (const auto& [sender, receivers] : table)
    {
        outputs += receivers.size() + (sender != fromAddr ? 1 : 0);
    }
    return outputs;
}

// The outputs of a contract transaction (layout in contract.h) paid from `totals`, the
// sum of each paying address's inputs already in the transaction; the fee counts
// those inputs. 0; -3 type neither 7 nor 8; -4 a sender's inputs do not cover its
// transfers; -5 no gas; -6 a tip above 0 below the fee; -7 fromAddr's inputs do not
// cover its transfers, tip, gas and fee.
int FillOutputs(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
                const ContractTransferTable& table, uint64_t gasUsed, uint64_t tip,
                std::map<std::string, uint64_t> totals, CTransaction& transaction)
{
    // Tip and gas are summed before an output is written, so a sum past the largest value leaves
    // the transaction as it was.
    uint64_t expend = 0;
    if (!AddOutputAmount(tip, gasUsed, expend))
    {
        ERRORLOG("The tip {} and gas {} pass the largest value", tip, gasUsed);
        return -7;
    }
    CTxUtxo* utxo = transaction.mutable_utxo();
    const std::string gasAddress = GasAddress(type);
    if (gasAddress.empty())
    {
        ERRORLOG("Contract transaction type {} is neither deploy nor call", type);
        return -3;
    }
    auto addOutput = [utxo](const std::string& addr, uint64_t value) {
        CTxOutput* vout = utxo->add_vout();
        vout->set_addr(addr);
        vout->set_value(static_cast<int64_t>(value));
    };
    // The gas output has to stay first: VerifyUtxo allows a differing value at index 0.
    addOutput(gasAddress, gasUsed);
    if (tip > 0 && !toAddr.empty())
    {
        addOutput(toAddr, tip);
    }
    for (const auto& [sender, receivers] : table)
    {
        // A reference into the totals, so what fromAddr pays here is already gone when its change
        // is worked out below. A sender without inputs starts at 0 and fails on its first
        // transfer.
        uint64_t& left = totals[sender];
        for (const auto& [receiver, amount] : receivers)
        {
            addOutput(receiver, amount);
            // The comparison must precede the subtraction, as the unsigned remainder would wrap to
            // a huge change.
            if (left < amount)
            {
                ERRORLOG("{} holds {}, less than the {} it pays {}", sender, left, amount, receiver);
                return -4;
            }
            left -= amount;
        }
        // A contract gets its change output even when nothing is left, which keeps the number of
        // outputs equal to OutputCount. The rest of fromAddr waits, because it still has to pay
        // tip, gas and fee.
        if (sender != fromAddr)
        {
            addOutput(sender, left);
        }
    }

    uint64_t fee = 0;
    // The 2 stands for the change and fee outputs. They cannot be added yet, since their values
    // depend on the fee, but the fee must count them. In the example of 8 outputs, 6 exist at this
    // point.
    if (GenerateGas(transaction, static_cast<uint64_t>(utxo->vout_size()) + 2, fee) != 0)
    {
        ERRORLOG(" gas = 0 !");
        return -5;
    }
    // A tip of 0 is exempt, and a tip equal to the fee is enough.
    if (tip > 0 && tip < fee)
    {
        ERRORLOG("contractTip {} < gas {}", tip, fee);
        return -6;
    }
    uint64_t& change = totals[fromAddr];
    // With inputs of 100, transfers of 20, tip 5, gas 10 and fee 3, the change stands at 80 here,
    // the costs reach 18 and 62 goes back to fromAddr.
    if (!AddOutputAmount(expend, fee, expend) || change < expend)
    {
        ERRORLOG("The total cost = {} is less than the cost = {}", change, expend);
        return -7;
    }
    change -= expend;
    // Change and then fee is a fixed order; VerifyUtxo finds the change by counting back from the
    // end.
    addOutput(fromAddr, change);
    addOutput(gca::kVirtualBurnGasAddr, fee);
    return 0;
}
}  // namespace

// Chooses inputs payer by payer, keeps the sum each payer's inputs hold, and lets FillOutputs
// divide those sums into outputs. Inputs must be complete before that call, because the fee counts
// them.
int ContractCommonInterface::fillingTransactions(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
                                                 const ContractTransferTable& table, uint64_t gasUsed,
                                                 CTransaction& transaction, uint64_t tip,
                                                 std::vector<std::string>& spentList, bool isFindUtxo,
                                                 bool ordinarySenders)
{
    // The sum is needed already here, as it is part of what fromAddr's inputs must cover.
    uint64_t expend = 0;
    if (!AddOutputAmount(tip, gasUsed, expend))
    {
        ERRORLOG("The tip {} and gas {} pass the largest value", tip, gasUsed);
        return -7;
    }

    // The count follows from table and tip alone, so a run with too many outputs is refused before
    // inputs are searched. Exactly the maximum is accepted.
    const uint64_t outputs = OutputCount(fromAddr, table, tip);
    if (outputs > static_cast<uint64_t>(gca::kMaxVoutCount))
    {
        ERRORLOG("The run makes {} outputs, more than {}", outputs, gca::kMaxVoutCount);
        return -8;
    }
    // The real fee depends on inputs not chosen yet, so fromAddr's inputs are searched with an
    // estimate. FillOutputs later computes the fee on the finished inputs and answers -7 if they
    // fall short.
    uint64_t estimate = 0;
    TestGenerateGas(transaction, outputs, estimate);

    CTxUtxo* utxo = transaction.mutable_utxo();
    std::map<std::string, uint64_t> totals;
    for (const auto& [sender, receivers] : table)
    {
        bool ordinary = ordinarySenders;
        if (ordinarySenders)
        {
            DBReader reader;
            std::string latest;
            DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr, contractAddr:{}, DBContractPreHash:{}", sender, latest);
            // With ordinarySenders set, a sender counts as a contract only if the database has a
            // latest output record for it; any other answer makes it ordinary. With it unset, the
            // flag stays false and all payers' inputs are marked as a contract's.
            ordinary = reader.GetLatestUtxoByContractAddr(sender, latest) != DB_SUCCESS;
            DEBUGLOG("AAABBBCCC GetLatestUtxoByContractAddr end");
        }
        uint64_t sum = 0;
        for (const auto& [receiver, amount] : receivers)
        {
            if (!AddOutputAmount(sum, amount, sum))
            {
                ERRORLOG("The transfers of {} pass the largest value", sender);
                // The code tells whose costs failed, in line with FillOutputs: -7 for fromAddr, -4
                // for another sender.
                return sender == fromAddr ? -7 : -4;
            }
        }
        DEBUGLOG("iter.first fromaddr : {}", sender);
        uint64_t total = 0;
        if (sender != fromAddr)
        {
            // Another sender covers its transfers and nothing else, hence the fee of 0. It passes
            // fromAddr as the seed text, which also keeps its outputs out of the spent list.
            if (int ret = GenVin(sender, sum, 0, utxo, spentList, total, isFindUtxo, ordinary, fromAddr); ret < 0)
            {
                ERRORLOG("GenVin fail!!! ret:{}", ret);
                return -1;
            }
        }
        else
        {
            uint64_t need = 0;
            // As a sender, fromAddr covers its transfers together with tip and gas through a
            // single search, so it gets its inputs once.
            if (!AddOutputAmount(expend, sum, need))
            {
                ERRORLOG("The costs of {} pass the largest value", fromAddr);
                return -7;
            }
            if (int ret = GenVin(sender, need, estimate, utxo, spentList, total, isFindUtxo, ordinary, ""); ret < 0)
            {
                ERRORLOG("GenVin fail!!! ret:{}", ret);
                return -2;
            }
        }
        totals[sender] = total;
    }
    // A fromAddr without transfers still pays tip, gas and fee. The test prevents a second search
    // when the loop has already served it.
    if (table.count(fromAddr) == 0)
    {
        uint64_t total = 0;
        if (int ret = GenVin(fromAddr, expend, estimate, utxo, spentList, total, isFindUtxo, ordinarySenders, "");
            ret < 0)
        {
            ERRORLOG("GenVin fail!!! ret:{}", ret);
            return -2;
        }
        totals[fromAddr] = total;
    }

    return FillOutputs(fromAddr, toAddr, type, table, gasUsed, tip, totals, transaction);
}

// Searches outputs for one payer and appends them as one owner and one input per address found.
// Failures are returned before the transaction is touched, and the total comes from FindUtxo.
int ContractCommonInterface::GenVin(const std::string& address, uint64_t amount, uint64_t fee, CTxUtxo* utxo,
                                    std::vector<std::string>& spentList, uint64_t& total, bool isFindUtxo,
                                    bool ordinary, const std::string& seedText)
{
    UtxoSet chosen;
    if (int ret = TxHelper::FindUtxo(address, kFindUtxoCount, amount, total, fee, chosen, isFindUtxo, seedText);
        ret != 0)
    {
        ERRORLOG("{}FindUtxo failed! The error code is {}.{}", kRed, ret, kReset);
        return -1;
    }
    if (chosen.empty())
    {
        ERRORLOG("{}Utxo is empty!{}", kRed, kReset);
        return -2;
    }
    std::set<std::string> owners;
    for (const auto& one : chosen)
    {
        owners.insert(one.addr);
    }
    if (owners.empty())
    {
        ERRORLOG("{}Tx owner is empty!{}", kRed, kReset);
        return -3;
    }
    // The limit holds for the whole transaction, so outputs added for earlier payers count too.
    if (PrevOutCount(*utxo) + chosen.size() > kMaxContractTxPrevOuts)
    {
        ERRORLOG("{} would spend {} outputs, more than one contract transaction may", address,
                 PrevOutCount(*utxo) + chosen.size());
        return -4;
    }

    // Numbering continues from the inputs already present: after a first payer with one input, the
    // next payer's starts at 1.
    uint32_t seq = static_cast<uint32_t>(utxo->vin_size());
    for (const auto& owner : owners)
    {
        // Owner and input are appended together, which keeps owner k beside input k.
        // InputsSpendTheirOwners and RebuildCallOut depend on that pairing.
        utxo->add_owner(owner);
        CTxInput* vin = utxo->add_vin();
        for (const auto& one : chosen)
        {
            if (one.addr != owner)
            {
                continue;
            }
            CTxPrevOutput* prevOut = vin->add_prevout();
            prevOut->set_hash(one.hash);
            prevOut->set_n(one.n);
            DEBUGLOG("----- utxo.hash:{}, utxo.n:{} owner:{}", one.hash, one.n, owner);
            // Calls for fromAddr leave the seed text empty, so its outputs are the ones FillOutTx
            // records as in use. Outputs of other senders are spent but not recorded.
            if (seedText.empty())
            {
                spentList.push_back(one.hash);
            }
        }
        vin->set_sequence(seq++);
        if (!ordinary)
        {
            vin->set_contractaddr(owner);
        }
    }
    return 0;
}

int ContractCommonInterface::fillingTransactions(const std::string& fromAddr, uint32_t type, uint64_t height,
                                                 CTransaction& transaction, TxHelper::vrfAgentType& vrfAgent,
                                                 Vrf& vrf)
{
    // For a type that is not a contract type, the caller's agent value stays as it was.
    if (global::ca::IsContractTxType(type))
    {
        vrfAgent = TxHelper::vrfAgentType::Vrf;
    }
    std::string manager;
    // The manager is looked up for the height before this one. Height 0 has none, and the unsigned
    // subtraction would wrap to the largest height, so it fails without a lookup.
    const int ret = height == 0 ? -1 : GetContractDistributionManager(transaction.time(), height - 1, manager, vrf);
    if (ret != 0)
    {
        ERRORLOG("GetContractDistributionManager fail ret: {}", ret);
        return -1;
    }
    transaction.set_identity(manager);
    DEBUGLOG("fromAddr: {}, identity: {}, tx hash: {}", fromAddr, manager, transaction.hash());
    transaction.set_version(0);
    transaction.set_txtype(type);
    transaction.set_consensus(gca::kConsensus);
    return 0;
}

namespace ZorEvm
{
// Chooses no outputs itself: it takes the inputs the received transaction names, values them from
// the ledger and runs the builder's FillOutputs on them. Layout and fee rules are thereby shared
// with the builder, and VerifyUtxo can compare the result output by output.
int RebuildCallOut(const std::string& fromAddr, const std::string& toAddr, uint32_t type,
                   const std::vector<TransferInfo>& transfers, uint64_t gasUsed, uint64_t tip,
                   const CTransaction& received, const LedgerAtHeight& ledger, CTransaction& rebuilt)
{
    const ContractTransferTable table = MakeTransferTable(transfers);
    // The builder's own limit, tested before the ledger is read.
    if (OutputCount(fromAddr, table, tip) > static_cast<uint64_t>(gca::kMaxVoutCount))
    {
        ERRORLOG("The run makes more outputs than {}", gca::kMaxVoutCount);
        return kRebuildTooManyOutputs;
    }
    if (!WithinBounds(received))
    {
        return kRebuildPastBounds;
    }
    // The payers in the layout's order: the table's senders, then fromAddr.
    std::vector<std::string> payers;
    for (const auto& [sender, receivers] : table)
    {
        payers.push_back(sender);
    }
    // If fromAddr has transfers it already stands among the senders; adding it again would copy
    // its input twice.
    if (table.count(fromAddr) == 0)
    {
        payers.push_back(fromAddr);
    }

    const CTxUtxo& named = received.utxo();
    CTxUtxo* utxo = rebuilt.mutable_utxo();
    std::map<std::string, uint64_t> totals;
    for (const auto& payer : payers)
    {
        int k = 0;
        // Stops at the first position naming the payer; later inputs of the same owner are not
        // copied.
        while (k < named.owner_size() && named.owner(k) != payer)
        {
            ++k;
        }
        // The second test covers an owner list longer than the input list, where the position
        // found has no input beside it.
        if (k == named.owner_size() || k >= named.vin_size())
        {
            ERRORLOG("tx {} names no input of its payer {}", received.hash(), payer);
            return kRebuildPayerWithoutInput;
        }
        std::map<std::string, uint64_t> held;
        if (ledger.Utxos(payer, held) != 0)
        {
            return kRebuildStateUnreadable;
        }
        // Taking the reference first gives the payer an entry of 0 even when its input names no
        // outputs.
        uint64_t& total = totals[payer];
        for (const auto& prevOut : named.vin(k).prevout())
        {
            const auto found = held.find(prevOut.hash());
            if (found == held.end())
            {
                ERRORLOG("tx {} spends {} of {}, which it does not hold unspent at height {}", received.hash(),
                         prevOut.hash(), payer, ledger.Height());
                return kRebuildNotHeld;
            }
            if (!AddOutputAmount(total, found->second, total))
            {
                ERRORLOG("tx {} inputs of {} pass the largest value", received.hash(), payer);
                return kRebuildNotHeld;
            }
        }
        // The input is copied whole, with its contract address and signature, so the fee is
        // computed on the same input contents.
        utxo->add_owner(payer);
        CTxInput* vin = utxo->add_vin();
        *vin = named.vin(k);
        // The copied number belongs to the received order; it is replaced by the position here. An
        // input third in the received list but second among the payers gets 1.
        vin->set_sequence(static_cast<uint32_t>(utxo->vin_size() - 1));
    }
    const int ret = FillOutputs(fromAddr, toAddr, type, table, gasUsed, tip, totals, rebuilt);
    if (ret != 0)
    {
        ERRORLOG("the outputs of {} cannot be paid from the inputs it names: {}", received.hash(), ret);
        // Moves FillOutputs's codes down by 10, so a sender short of funds, -4, is reported as
        // -14.
        return ret - 10;
    }
    return 0;
}
}  // namespace ZorEvm

bool CheckUtxoOwnership(const CTransaction& transaction, const LedgerAtHeight& ledger)
{
    // The outputs read are dropped on return; a caller here wants only the yes or no, while
    // VerifyUtxo keeps them for its later steps.
    HeldOutputs held;
    return OwnersHoldInputs(transaction, ledger, held);
}
