#include "ca/checker.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "ca/algorithm.h"
#include "ca/block_save.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "include/logging.h"
#include "utils/address_util.h"

namespace
{
// The sorted conflict keys of one transaction; `side` names it in the debug log.
std::vector<std::string> ConflictKeys(const CTransaction& tx, int side)
{
    std::vector<std::string> keys;
    for (const auto& vin : tx.utxo().vin())
    {
        const bool contract = !vin.contractaddr().empty();
        const std::string signer = contract ? std::string() : GenerateAddr(vin.vinsign().pub());
        for (const auto& prevOut : vin.prevout())
        {
            if (contract)
            {
                keys.push_back(prevOut.hash());
                DEBUGLOG("---- {} utxo : {}", side, keys.back());
            }
            else
            {
                keys.push_back(prevOut.hash() + "_" + signer);
                DEBUGLOG("---- {} prevout_addr : {}", side, keys.back());
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool IsTx(const CTransaction& tx)
{
    return GetTransactionType(tx) == global::ca::kTransactionTypeTx;
}

// The owner whose outputs the input spends, as saving takes them off; an input saving
// names no owner for (refused by the transaction rules) keeps its signer's address.
std::string SpendingOwner(const CTransaction& tx, const CTxInput& vin)
{
    std::string owner;
    if (ca_algorithm::InputOwner(tx, vin, owner) != 0 || owner.empty())
    {
        owner = GenerateAddr(vin.vinsign().pub());
    }
    return owner;
}

// The two kinds that may name one previous transaction twice.
bool MayRepeatKey(const CTransaction& tx)
{
    return tx.txtype() == global::ca::kTxTypeUnstake || tx.txtype() == global::ca::kTxTypeDisinvest;
}
}  // namespace

bool Checker::CheckConflict(const CTransaction& a, const CTransaction& b)
{
    const std::vector<std::string> keysA = ConflictKeys(a, 1);
    const std::vector<std::string> keysB = ConflictKeys(b, 2);
    std::vector<std::string> shared;
    std::set_intersection(keysA.begin(), keysA.end(), keysB.begin(), keysB.end(), std::back_inserter(shared));
    return !shared.empty();
}

bool Checker::CheckConflict(const CBlock& a, const CBlock& b, std::string* conflictHash)
{
    for (const auto& txA : a.txs())
    {
        if (!IsTx(txA))
        {
            continue;
        }
        for (const auto& txB : b.txs())
        {
            if (IsTx(txB) && CheckConflict(txA, txB))
            {
                if (conflictHash != nullptr)
                {
                    *conflictHash = ca_algorithm::CalcTransactionHash(txA);
                }
                return true;
            }
        }
    }
    return false;
}

void Checker::CheckConflict(const CBlock& block, std::vector<CTransaction>& conflicts)
{
    // Key -> the positions in the block of the transactions that name it.
    std::map<std::string, std::vector<int>> table;
    for (int i = 0; i < block.txs_size(); ++i)
    {
        const CTransaction& tx = block.txs(i);
        for (const auto& vin : tx.utxo().vin())
        {
            const std::string owner = SpendingOwner(tx, vin);
            for (const auto& prevOut : vin.prevout())
            {
                std::vector<int>& holders = table[prevOut.hash() + "_" + owner];
                // Only a repeat of the same unstake or disinvest is let through; a key
                // held by another transaction is contested as for any kind.
                if (MayRepeatKey(tx) && !holders.empty() && holders.back() == i)
                {
                    continue;
                }
                holders.push_back(i);
            }
        }
    }
    // Transaction hashes, computed once per contested transaction for the tie-break.
    std::map<int, std::string> hashes;
    auto hashOf = [&](int i) -> const std::string& {
        auto it = hashes.find(i);
        if (it == hashes.end())
        {
            it = hashes.emplace(i, ca_algorithm::CalcTransactionHash(block.txs(i))).first;
        }
        return it->second;
    };
    for (auto& [key, holders] : table)
    {
        if (holders.size() < 2)
        {
            continue;
        }
        std::sort(holders.begin(), holders.end(), [&](int x, int y) {
            const uint64_t tx = block.txs(x).time();
            const uint64_t ty = block.txs(y).time();
            if (tx != ty)
            {
                return tx < ty;
            }
            return hashOf(x) < hashOf(y);
        });
        DEBUGLOG("{} transactions of block {} spend {}", holders.size(), block.hash(), key);
        for (size_t k = 1; k < holders.size(); ++k)
        {
            conflicts.push_back(block.txs(holders[k]));
        }
    }
}
