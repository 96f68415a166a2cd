#ifndef ZOR_CA_BLOCK_SAVE_H
#define ZOR_CA_BLOCK_SAVE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ca/contract_prehash.h"
#include "common/global.h"

class CBlock;
class CTransaction;
class CTxInput;
class DBReadWriter;

// Around the read-modify-write of the total circulation, the total invested amount
// and the burned amounts. Shared by block saving and block deletion; taken one at a
// time, never two at once.
extern std::mutex g_totalCirculationMutex;
extern std::mutex g_totalInvestMutex;
extern std::mutex g_totalBurnMutex;

namespace ca_algorithm
{
// What a save tells the block queues: the previous block of a block is missing, or
// the transaction holding a spent output is missing (its hash). The block acceptance
// service registers both at start-up; while one is not registered the notice is
// logged as lost. Either member may be left empty. They are called on the saving
// thread inside the save: they must be quick and must not save or delete blocks.
struct SaveBlockNotices
{
    std::function<void()> setMissingPrehash;
    std::function<void(const std::string&)> pushMissUtxo;
};

// Replaces the registered notices. Any thread; a save running at the same time sees
// the old or the new set.
void SetSaveBlockNotices(SaveBlockNotices notices);

// Sends the missing-UTXO notice for the transaction hash; logged as lost when no
// notice is registered.
void NoticeMissingUtxo(const std::string& txHash);

// Writes one accepted block and every index the chain keeps about it into db, the
// caller's open transaction. Never commits and never rolls back: the caller commits
// on 0 and drops db otherwise, which discards everything written here. Runs on the
// block saving thread; saves must not run at the same time on one store. The save
// type and obtain mean only appear in the entry's debug line.
//
//      0  written; also when the block was stored already (then nothing is written)
//     -1  the block record could not be read (other than absent)
//     -2  the previous block is not stored or unreadable (missing-prehash notice)
//     -3  the chain top could not be read          -4  the top was not written
//  -5..-7  block height, height list or block record not written
//  -8..-14 signer and block counts of the day (see SaveSignerStatistics)
// -15..-56, -85, -87  stake, unstake, multi-sign, invest, disinvest, bonus
//          indexes (see SaveTxTypeIndexes)
//    -57  an input without contract address has no public key
//    -58  a contract input of a contract transaction carries a public key
//    -59  a spent output was not removed from its owner's list
//    -60  a spent output's value record is missing or unreadable (its transaction
//         hash goes to the missing-UTXO notice)
//    -61  a spent output's value record was not deleted
//    -62  the owner's balance could not be read
//    -63  the owner's balance would become negative
//  -64, -65  the owner's balance was not deleted / not written
// -66..-69, -88, -91  burn statistics (see SaveBurnStatistics)
//  -89, -90  an investment / a bonus claim would overflow its unsigned total
//  -70, -71  a recipient's output list could not be read / not written
//  -72, -73  the value record of a bonus claim / other output was not written
//    -74  a recipient's balance could not be read
//    -75  a recipient's balance would become negative or overflow
//    -76  a recipient's balance was not written
// -77..-79 a joined value record (unstake or disinvest, bonus claimant, contract)
//          was not written
//  -80, -81  a transaction record or its block hash was not written
//    -83  a transaction's type is neither "Genesis" nor "Tx"
//    -86  a spent output's value record does not hold decimal amounts
//    -92  the gathered records could not be written into db
//  a contract block (IsContractBlock) then writes its contract records; the codes of
//  SaveContractBlock come back unchanged (they share numbers with the codes above)
// -10001..-10003  the sum hash step failed (CalcHeightsSumHash code - 10000)
//
// The save gathers its records in db's overlay (see DBReadWriter::BeginOverlay)
// and writes each changed key into db once, at its end; a failed save leaves
// nothing of itself in db or in the overlay. When db gathers already, the records
// stay gathered for db's commit.
int SaveBlock(DBReadWriter& db, const CBlock& block, global::ca::SaveType saveType,
              global::ca::BlockObtainMean obtainMean);

// ---- steps of SaveBlock that keep the economic and staking records ----

// At kM2RaiseHeight only: raises the total circulation once by kM2RaiseAmount and
// records the block's time as the M2 flag time; nothing when the flag is present.
//      0  done or nothing to do
// -20000  the flag time could not be read (other than absent)
// -20001  the total circulation could not be read
// -20002, -20003  the total / the flag time was not written
// -20004  the raise would overflow the total circulation
int SaveCirculationRaise(DBReadWriter& db, const CBlock& block);

// Counts the block and each of its signers in the day of the block's time.
//  0  counted
// -8  the day's signer list could not be read (other than absent)
// -9  a signature's key gives no valid address
// -10 a signer was not added to the day's list
// -11, -12  a signer's count could not be read / was not written
// -13, -14  the day's block count could not be read / was not written
int SaveSignerStatistics(DBReadWriter& db, const CBlock& block);

// The indexes that a "Tx" transaction of a kind other than transfer leaves; the
// released stake (unstake) or investment (disinvest) hash goes to releasedUtxo for
// the spending step. Nothing for other kinds (contract kinds included).
//   0  written
// -15..-18  stake: bad staker address; stake hash, staker list not read/written
// -19..-23  unstake: bad address; stake hash not removed; staker not removed; stake
//           list unreadable; no input releases the stake
// -24..-28  multi-sign: no valid output address, or it is not the address of the
//           set-up's "MultiSignPub"; list unreadable; address already
//           registered; address or its hash not written
// -29..-39  invest: bonus list, investor lists, invest hashes or totals not read or
//           written; bad investor address
// -40..-52  disinvest: bad address; records not removed; list unreadable; no input
//           releases the investment; invest transaction missing (-47, its hash goes
//           to the missing-UTXO notice) or not parsable (-48); period list or total
//           not read/written
//    -53..-55  bonus claim: circulation unreadable; day list or total not written
//    -89  invest: the amount would overflow the total invested
//    -90  bonus claim: the amount would overflow the total circulation
//    -56  the data holds no readable "TxInfo" with the members of the kind
//    -85  disinvest: the total invested is smaller than the amount withdrawn
//    -87  disinvest: the node's investor list could not be read (other than
//         absent), so whether the node leaves the bonus list is unknown
int SaveTxTypeIndexes(DBReadWriter& db, const CTransaction& tx, std::string& releasedUtxo);

// Adds the value of one "VirtualBurnGas" output to the burned amount of the day of
// the transaction's time and to the total burned.
//  0  added     -66, -67  total / day amount unreadable (other than absent)
//  -68, -69  day amount / total not written
//  -88  the value is negative (it would lower the totals)
//  -91  the value would overflow the day amount or the total
int SaveBurnStatistics(DBReadWriter& db, const CTransaction& tx, int64_t value);

// ---- rules shared by saving and deleting a block ----

// The address whose outputs the input spends: GenerateAddr of its signer's key when
// it names no contract address; the contract address for a contract input of a
// deploy or call (txType 7, 8); the empty text for a contract input of any other
// kind. 0; -1 an input without contract address has no key; -2 a contract input of
// a deploy or call carries a key (each logged). Pure.
int InputOwner(const CTransaction& tx, const CTxInput& vin, std::string& owner);

// The address a multi-signature transaction registers: that of its first output
// that passes the address check; empty when none does. Pure.
std::string MultiSignAddress(const CTransaction& tx);

// Files an investment in the node bonusAddr: the node joins the bonus list (when
// missing); when tx has an input, its first input's signer is the investor, and
// investUtxo joins the investor's investments at the node, the investor the node's
// investors and the node the investor's nodes (each when missing). 0; -1 the bonus
// list unreadable (other than absent); -2 the node not added; -3 the investor's
// address not valid; -4 the investment not added; -5, -6 the node's investors
// unreadable / not added to; -7, -8 the investor's nodes unreadable / not added to.
// Each failure logged.
int LinkInvestment(DBReadWriter& db, const CTransaction& tx, const std::string& bonusAddr,
                   const std::string& investUtxo);

// Forgets an investor that holds no investment at the node any more: the investor
// leaves the node's investors, the node leaves the bonus list once it has no
// investor left (never on a read that failed), and the node leaves the investor's
// nodes. 0; -1 the investor not removed; -2 the node's investors unreadable (other
// than absent); -3 the node not removed from the bonus list; -4 the node not removed
// from the investor's nodes. Each failure logged.
int ForgetInvestor(DBReadWriter& db, const std::string& bonusAddr, const std::string& investor);

// The one rule of what a contract block is (contract_prehash.h), under this name too.
using ::IsContractBlock;

// ---- the contract records of a contract block ----

// SaveContractBlock's own codes for a record member of another JSON type than the
// contract-info record's form.
inline constexpr int kContractSaveBadDependents = -121;   // "dependentCTx" not an array of texts
inline constexpr int kContractSaveBadOutput = -122;       // a deploy's "output" absent or not a text
inline constexpr int kContractSaveBadCreation = -123;     // "creation" not an object of texts
inline constexpr int kContractSaveBadPreHash = -124;      // "preHash" not an object of texts
inline constexpr int kContractSaveBadDestruction = -125;  // "destruction" not an object of texts
inline constexpr int kContractSaveBadStorage = -126;      // "storage" neither null nor an object of texts

// Step 9 of SaveBlock, after every transaction of the block was written: the contract
// records from the block data's contract-info records, through db. The transactions
// go in groups of shared contracts (ascending group number), then the independent
// ones, each set in ascending hash order. A deploy (with an input) registers the
// deployed contract with the record's output as its code and prints
// "contractAddress: <address>" on standard output; deploys and calls register the
// contracts their run created, move the latest transaction of each contract in
// "preHash" after checking that it is the recorded previous one, remove destroyed
// contracts' deploy record and code, and store the trie nodes of "storage" (roots
// skipped; a deploy's keys put under its contract). A deploy or call without input,
// or another kind, writes nothing. Writes stay in db for SaveBlock to keep or drop.
//      0  written
//    -82  the block data is not JSON ("parse blockData fail")
//     -2  a transaction has no entry with "dependentCTx" in the block data
//    -83  a transaction's TxInfo "virtualMachine" or "recipient" is not readable
// -99999  a created contract without address
//  -85, -95  a contract's latest transaction is unreadable or absent (deploy, call)
//  -86, -96  it differs from the recorded previous hash, which goes to the
//            missing-UTXO notice (deploy, call)
//  -87, -97  the latest transaction was not written (deploy, call)
//    -88  a destroyed contract's deploy record (or, for a deploy, its code) not removed
//    -98  a destroyed contract's code not removed (call)
//  -89, -99  a trie node was not written (deploy, call)
//  -84, -90..-93, -95, -96  ZorEvm::SaveContract (contract_registry.h)
// -121..-126  the kContractSave codes above
int SaveContractBlock(DBReadWriter& db, const CBlock& block);
}  // namespace ca_algorithm

#endif
