#ifndef ZOR_DB_STORE_OVERLAY_H
#define ZOR_DB_STORE_OVERLAY_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

// The records one unit of work (a block save, a rollback batch) reads and changes,
// held in memory over its store transaction: each key is read from the store at most
// once, changed here as often as the work needs, and written to the transaction once
// when the work completes. Pure bookkeeping, no store access: DBReadWriter loads
// keys into it and flushes it. One thread; never shared.
class StoreOverlay
{
public:
    // A key's state in the overlay: present with its value, or absent.
    struct Record
    {
        bool present = false;
        std::string value;
    };

    // The key's record when the overlay knows it (loaded or written); nullptr else.
    const Record* Find(const std::string& key) const;

    // Records what the store holds under the key (present or absent), unchanged;
    // a key the overlay knows already keeps its own state.
    void Load(const std::string& key, bool present, const std::string& value);

    // Changes the key; the key need not be loaded (a blind write). The second form
    // takes the value over without copying it (a serialised block or transaction).
    void Put(const std::string& key, const std::string& value);
    void Put(const std::string& key, std::string&& value);
    void Erase(const std::string& key);

    // The list rules of the store, applied to a loaded key: MergeItem adds the item
    // (front or back) unless present and normalises the list; an absent key becomes
    // the bare item. RemoveItem removes every occurrence, erasing the key when nothing
    // is left; an absent key stays absent. false when the key is not loaded.
    bool MergeItem(const std::string& key, const std::string& item, bool front);
    bool RemoveItem(const std::string& key, const std::string& item);

    // One write of the flush: a put of value, or a delete.
    struct Write
    {
        const std::string* key = nullptr;
        const std::string* value = nullptr;  // nullptr for a delete
    };
    // The changes to write, one per key whose state differs from what was loaded
    // (every blind write counts as a change). Valid until the overlay changes.
    std::vector<Write> Changes() const;

    // Forgets every key.
    void Clear();
    size_t Size() const { return _records.size(); }

private:
    struct Entry
    {
        Record now;
        bool loaded = false;  // `was` holds the store's state
        Record was;
    };
    std::unordered_map<std::string, Entry> _records;
};

// While set, DBReadWriter::BeginOverlay gathers nothing and every write goes straight
// into the transaction. Only for the tests that compare the stored bytes of both ways;
// the node never sets it. Any thread.
void SetStoreOverlayBypass(bool bypass);
bool StoreOverlayBypassed();

#endif
