#ifndef ZOR_CA_BLOCK_DELETE_H
#define ZOR_CA_BLOCK_DELETE_H

#include <string>

class CBlock;
class CTransaction;
class DBReadWriter;

// Taking one stored block off the chain store: the exact reverse of SaveBlock
// (block_save.h), with the same accessors, address rules and totals mutexes.
//
// Documented differences to the store before the block was saved (no other record
// differs):
//  - a given-back output's value record holds one decimal amount, the sum of every
//    output of its transaction to that address, where saving may have stored the
//    amounts joined by "_" (saving reads both forms);
//  - list records (unspent hashes, stake, investment, signer lists) may hold their
//    items in another order, and a list left with one item keeps its "_"-ended form;
//  - a given-back owner balance is written also when it is 0; the burned totals, the
//    total invested and the day's burned amount stay stored as 0 where saving had
//    created them;
//  - the sum hash of a range that the shortened chain still reaches into is rebuilt
//    over the heights below the new top (the top itself excluded); the one-off
//    circulation raise of height 30000 is kept.
namespace ca_algorithm
{
// Deletes the block of blockHash with every index its save wrote, into db, the
// caller's open transaction; never commits and never rolls back (the caller drops db
// on a failure, which discards the writes made so far). Reads go through db and see
// earlier deletions of the same transaction; only the newest-thousand marker is read
// from committed data. Runs on the block saving thread; deletions and saves must not
// run at the same time on one store. Every failure is logged where it is detected.
//
//      0  deleted; also when no block of that hash is stored (nothing written)
//  -1, -2  the block record could not be read (other than absent) / does not parse
//     -3  the top could not be read
//  -4, -5  the hashes of the top height could not be read / the top was not lowered
//  -6..-8  the block's height record, height list entry or record was not removed
//     -9  a signature's key gives no valid address
// -10..-13  a signer's day count could not be read (absent included) / was not
//          lowered / the signer or its count was not removed from the day
// -14..-16  the day's block count could not be read / was not lowered / removed
// -17..-53, -110..-115  the kind's records (UndoTxTypeIndexes)
//  -54, -55  an input without contract address has no key / a contract input of a
//          deploy or call carries one
// -56..-62  giving back a spent output: its owner's list, the transaction that made
//          it (unreadable, not parsable), its value record, the owner's balance
//          (unreadable, out of range, not written)
// -63..-66  a burn output: total or day amount unreadable / not written
// -67..-73  a created output: its owner's list, its value record (bonus claim, other
//          kinds), the owner's balance (unreadable, below 0, not deleted/written)
// -74..-76  a joined value record (unstake or disinvest, bonus claimant, contract)
//  -77, -78  the transaction record or its block hash was not removed
// -79..-87, -95  the checkpoints: top unreadable (-79, -80), a range's sum hash not
//          removed (-81) or not rebuilt (-82, -83), unreadable other than absent
//          (-95); a check hash or the newest-thousand marker not removed (-84,
//          -85), the marker unreadable other than absent (-86; an absent marker
//          needs no lowering) or not lowered (-87)
//    -91  the genesis block (height 0): never deleted, nothing written
//  -92, -93  the total burned / the day's burned amount is smaller than a burn
//          output's value
//    -94  a burn output's value is negative
//  a contract block of version 0 then has its contract records undone; the codes of
//  UndoContractBlock come back unchanged (they share numbers with the codes above)
int DeleteBlock(DBReadWriter& db, const std::string& blockHash);

// UndoContractBlock's own codes: block data that saving would have refused.
inline constexpr int kContractUndoDataNotJson = -131;
inline constexpr int kContractUndoBadDependents = -132;   // "dependentCTx" not an array of texts
inline constexpr int kContractUndoBadCreation = -133;     // "creation" not an object of texts
inline constexpr int kContractUndoBadPreHash = -134;      // "preHash" not an object of texts
inline constexpr int kContractUndoBadDestruction = -135;  // "destruction" not an object of texts
inline constexpr int kContractUndoBadStorage = -136;      // "storage" neither null nor an object of texts
// A store read failed while seeking a destroyed contract's deploy transaction.
inline constexpr int kContractUndoDeploySearchFailed = -137;

// The last step of DeleteBlock, after every transaction of the block was undone
// (the block's own records are gone from db by then): the reverse of
// SaveContractBlock (block_save.h) through db. The groups of shared contracts in
// ascending number, then the independent transactions, each set in descending hash
// order, so that where several transactions name one contract's previous
// transaction the smallest hash's stays. A deploy (with an input) removes its
// contract; deploys and calls remove the contracts their run created, set each
// contract of "preHash" back to its previous transaction, undo destructions and
// remove the trie nodes saving stored.
//
// The undo of a destruction writes back the code the entry holds and the deploy
// record: the hash of the transaction that registered the contract, found by
// following the contract's latest transaction back through the "preHash" of the
// stored records (at most a fixed number of steps, see block_delete_contract.cpp).
// When the chain ends before it, the code alone comes back (logged). A contract
// registered by the destroying transaction itself did not exist before it and gets
// nothing back.
//       0  undone
//      -2  a transaction has no entry with "dependentCTx" in the block data
//     -88  a transaction's TxInfo "virtualMachine" or "recipient" is not readable
//     -90  deploy: a latest transaction not set back
//     -96  deploy: a trie node not removed
//     -97  call: a latest transaction not set back
//     -98  a write undoing a destruction failed
//     -99  call: a trie node not removed
// -999999  a created contract without address
// -88, -89, -92..-95  ZorEvm::DeleteContract (contract_registry.h)
// -131..-137  the kContractUndo codes above
int UndoContractBlock(DBReadWriter& db, const CBlock& block);

// The undo of the records a "Tx" transaction of a kind other than transfer left
// (stake, unstake, invest, disinvest, bonus claim, multi-sign); the released stake
// (unstake) or investment (disinvest) hash goes to releasedUtxo, empty otherwise.
// Contract kinds and unknown kinds: nothing but the parse of the data. Writes into
// db; takes g_totalInvestMutex or g_totalCirculationMutex around a total's update.
//       0  undone
// -17..-19  stake: bad address; stake hash or address not removed
// -20..-23  unstake: bad address; stake hash not restored; stake list unreadable;
//           address not restored
// -24..-31  invest: hash, investor, node or investor-to-node link not removed;
//           period list unreadable; total unreadable or not written; period list
//           entry not removed
// -32..-45  disinvest: node list unreadable / node not restored; bad address;
//           investment, investor or investor-to-node link not restored or their
//           lists unreadable; invest transaction unreadable (-40) or not parsable
//           (-41); period list unreadable; total unreadable or not written; period
//           entry not restored
// -46..-49  bonus claim: period list unreadable; circulation unreadable or not
//           written; period entry not removed
// -50..-52  multi-sign: no output passes the address check (the address saving
//           registered); its hash or address not removed
//     -53  the data holds no readable "TxInfo" with the members of the kind
//    -110  stake: the address's remaining stake list could not be read (other than
//          absent); nothing removed on it
//    -111  invest: the investor's remaining investments at the node could not be read
//    -112  invest: the node's investor list could not be read
//    -113  invest: the total invested is smaller than the amount
//    -114  bonus claim: the circulation is smaller than the amount
//    -115  multi-sign: the address's remaining hash list could not be read
int UndoTxTypeIndexes(DBReadWriter& db, const CTransaction& tx, std::string& releasedUtxo);
}  // namespace ca_algorithm

#endif
