/*
 * Keeps pending writes by key in memory, so that they can be read and edited before being written
 * out. An entry holds the record as it was loaded and as it is now; Load fills both once, while
 * Put, Erase and the item edits change only the current one. Changes compares the two and returns
 * what must be written. The bypass flag is only stored and read here.
 */
#include "db/store_overlay.h"

#include <algorithm>
#include <atomic>

#include "db/list_value.h"

namespace
{
std::atomic<bool> g_bypass{false};
}  // namespace

void SetStoreOverlayBypass(bool bypass)
{
    g_bypass.store(bypass);
}

bool StoreOverlayBypassed()
{
    return g_bypass.load();
}

const StoreOverlay::Record* StoreOverlay::Find(const std::string& key) const
{
    auto it = _records.find(key);
    return it == _records.end() ? nullptr : &it->second.now;
}

void StoreOverlay::Load(const std::string& key, bool present, const std::string& value)
{
    // A key already held keeps its pending change; a later Load never overwrites it.
    auto [it, inserted] = _records.try_emplace(key);
    if (!inserted)
    {
        return;
    }
    it->second.loaded = true;
    it->second.was.present = present;
    if (present)
    {
        it->second.was.value = value;
    }
    it->second.now = it->second.was;
}

void StoreOverlay::Put(const std::string& key, const std::string& value)
{
    Record& now = _records[key].now;
    now.present = true;
    now.value = value;
}

void StoreOverlay::Put(const std::string& key, std::string&& value)
{
    Record& now = _records[key].now;
    now.present = true;
    now.value = std::move(value);
}

void StoreOverlay::Erase(const std::string& key)
{
    // The entry stays, marked absent, so that Changes can return the deletion.
    Record& now = _records[key].now;
    now.present = false;
    now.value.clear();
}

bool StoreOverlay::MergeItem(const std::string& key, const std::string& item, bool front)
{
    auto it = _records.find(key);
    if (it == _records.end())
    {
        // The current list is unknown, so the key must be loaded or put first.
        return false;
    }
    Record& now = it->second.now;
    if (!now.present)
    {
        now.present = true;
        now.value = item;
        return true;
    }
    std::vector<std::string> items = SplitListValue(now.value);
    if (std::find(items.begin(), items.end(), item) == items.end())
    {
        items.insert(front ? items.begin() : items.end(), item);
    }
    now.value = JoinListValue(items);
    return true;
}

bool StoreOverlay::RemoveItem(const std::string& key, const std::string& item)
{
    auto it = _records.find(key);
    if (it == _records.end())
    {
        return false;
    }
    Record& now = it->second.now;
    if (!now.present)
    {
        return true;
    }
    std::vector<std::string> items = SplitListValue(now.value);
    std::erase(items, item);
    if (items.empty())
    {
        now.present = false;
        now.value.clear();
        return true;
    }
    now.value = JoinListValue(items);
    return true;
}

std::vector<StoreOverlay::Write> StoreOverlay::Changes() const
{
    std::vector<Write> writes;
    writes.reserve(_records.size());
    for (const auto& [key, entry] : _records)
    {
        const Record& now = entry.now;
        // Loaded "a_", then Put "b_" and Put "a_" again: no write. A key put without a load is
        // returned regardless, as its old value is unknown.
        if (entry.loaded && now.present == entry.was.present && (!now.present || now.value == entry.was.value))
        {
            continue;
        }
        // Points into _records: valid only until the entry changes or Clear runs.
        writes.push_back({&key, now.present ? &now.value : nullptr});
    }
    return writes;
}

void StoreOverlay::Clear()
{
    _records.clear();
}
