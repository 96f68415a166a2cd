#ifndef ZOR_CA_LEDGER_AT_HEIGHT_H
#define ZOR_CA_LEDGER_AT_HEIGHT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

// The ledger as it stood once every block up to a height was stored: what a contract
// block's runs and its call-out parts are judged on, so that every node judges the
// block on the chain it builds on, whatever it stored since.
//
// Made from what the store holds now: the stored blocks above the height are
// undone in memory. An output belongs to the state when the store holds it unspent
// and no block above the height made it, or when a block above the height spent it
// and none of them made it (its value is then the sum of its transaction's outputs to
// the owner, as a rollback gives it back). A deployer's contracts are those of its
// list whose deploy record names no transaction of a block above the height and that
// no block above registered. A contract a block above changed is read from the
// contract records of those blocks, as a rollback reads them: each change names the
// contract's previous transaction, a deploy or a creation registers it, a destruction
// carries its code, a change's storage names the trie nodes it stored. Blocks
// at or below the height count whichever block of their height they build on: every
// stored block of a height is part of the ledger.
//
// Nothing is written. After Load the reads are const and any number of threads may
// make them at once (each read takes a store reader of its own).
class LedgerAtHeight
{
public:
    // Heights above `height` the state may undo; a block whose parent lies deeper
    // below the own top is too old to be judged (the double-spend decisions of block
    // acceptance keep the same depth).
    static constexpr uint64_t kMaxUndoHeights = 1000;

    // Codes of Load.
    static constexpr int kTopUnreadable = -1;
    static constexpr int kTooDeep = -2;          // more than kMaxUndoHeights blocks above
    static constexpr int kBlockUnreadable = -3;  // a height's hashes or a block unreadable
    static constexpr int kBlockNotParsed = -4;
    static constexpr int kContractDataUnreadable = -5;  // a contract block's records not of their form

    // What the blocks above the height did to one contract.
    struct ContractAbove
    {
        // Its newest transaction not made above: the previous transaction that a
        // change above names and no block above made; empty when none does.
        std::string latestAt;
        bool registered = false;  // deployed or created above: it did not exist at the height
        bool destroyed = false;   // destroyed above
        std::string code;         // its code as the oldest destruction above recorded it
    };

    explicit LedgerAtHeight(uint64_t height) : _height(height) {}

    // Reads the stored blocks above the height (none when the own top is not above
    // it). 0 or one of the codes above, logged. Call once, before any read.
    int Load();

    uint64_t Height() const { return _height; }

    // The address's outputs in this state, hash -> value. 0; -1 the list unreadable;
    // -2 a stored value unreadable or no amount; -3 a spent output's transaction
    // unreadable. An address without outputs answers 0 with none.
    int Utxos(const std::string& address, std::map<std::string, uint64_t>& utxos) const;

    // The sum of Utxos. 0 or its codes; -4 the sum passes 64 bits.
    int Balance(const std::string& address, uint64_t& balance) const;

    // The number of contracts the address had deployed; -1 when it cannot be read.
    int64_t DeployedCount(const std::string& deployer) const;

    // true when a block above the height made the transaction.
    bool MadeAbove(const std::string& txHash) const { return _madeAbove.count(txHash) != 0; }

    // The contract's changes above the height; null when no block above touched it.
    const ContractAbove* ContractChangedAbove(const std::string& contract) const;

    // true when a block above the height stored the trie node of this key (as saving
    // keys it): the ledger holds it no more than a rollback leaves it.
    bool NodeStoredAbove(const std::string& key) const { return _nodesAbove.count(key) != 0; }

private:
    uint64_t _height;
    std::set<std::string> _madeAbove;                         // transactions of blocks above
    std::map<std::string, std::set<std::string>> _spentAbove;  // owner -> outputs spent above, made below
    std::map<std::string, ContractAbove> _contractsAbove;
    std::set<std::string> _nodesAbove;  // trie node keys stored above
};

#endif
