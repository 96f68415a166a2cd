#ifndef ZOR_DB_BONUS_ADDR_CACHE_H
#define ZOR_DB_BONUS_ADDR_CACHE_H

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>

// Invested total per bonus (node) address, so that qualification checks need not
// walk the investment records each time. MagicSingleton<BonusAddrCache>; entries
// are created on first use and all dropped when a store opens. The store layer
// marks an entry dirty whenever a transaction changes the address's investors or
// their invest outputs. Every operation may be called from any thread.
class BonusAddrCache
{
public:
    // Qualifying threshold of the cached total: at chain top 0, and above it.
    static constexpr uint64_t kGenesisThreshold = 20000000000ULL;
    static constexpr uint64_t kThreshold = 150000000000ULL;

    // The invested total of the bonus address: the sum, over its investors in
    // stored order and each investor's invest transactions in stored order, of the
    // first "VirtualInvest" output. Served from memory only when the entry is clean
    // and reaches the threshold; otherwise recomputed from committed data.
    // 0 success (amount set); -1 investor list unreadable; -2 chain top or an invest
    // UTXO list unreadable; -3 an invest transaction missing or unreadable; -4 an
    // invest transaction does not parse. On failure amount is 0 or the clean cached
    // total and the entry keeps its amount and dirty flag. A total served from
    // memory takes the lock shared; a recompute holds it exclusively throughout.
    int getAmount(const std::string& bonusAddr, uint64_t& amount);
    // The same against the chain top `top` the caller has read, which is not read
    // again.
    int AmountAtTop(const std::string& bonusAddr, uint64_t top, uint64_t& amount);

    // Sets the entry's dirty flag, creating the entry when absent.
    void isDirty(const std::string& bonusAddr, bool dirty);

    // Drops every entry: what was computed from one store is no answer for the next
    // one opened (called by DBInit).
    void DropAll();

    // time of the invest transaction at which the last recompute that reached the
    // threshold first reached it; 0 without an entry.
    uint64_t getTime(const std::string& bonusAddr);

private:
    struct BonusAddrInfo
    {
        bool dirty = true;
        uint64_t amount = 0;
        std::set<std::string> investUtxos;
        uint64_t time = 0;
    };

    std::shared_mutex _mutex;
    std::map<std::string, BonusAddrInfo> _bonusAddrs;
};

#endif
