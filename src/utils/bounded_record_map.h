#ifndef ZOR_UTILS_BOUNDED_RECORD_MAP_H
#define ZOR_UTILS_BOUNDED_RECORD_MAP_H

#include <cstddef>
#include <deque>
#include <map>
#include <utility>

// An ordered map that holds at most `cap` keys: inserting a new key into a full map
// first drops the key inserted longest ago. Iteration is in key order. Replacing the
// value of a present key does not make it younger. Not thread-safe: the owner locks.
template <typename K, typename V>
class BoundedRecordMap
{
public:
    explicit BoundedRecordMap(size_t cap) : _cap(cap) {}

    // The record of `key`, created value-initialised (dropping the oldest key when
    // full); a cap of 0 keeps nothing and answers a scratch value.
    V& Get(const K& key)
    {
        auto found = _map.find(key);
        if (found != _map.end())
        {
            return found->second;
        }
        if (_cap == 0)
        {
            _scratch = V{};
            return _scratch;
        }
        while (_map.size() >= _cap && !_order.empty())
        {
            _map.erase(_order.front());
            _order.pop_front();
        }
        _order.push_back(key);
        return _map.emplace(key, V{}).first->second;
    }

    // True when `key` was new (and is now held with `value`); a present key keeps
    // its value.
    bool InsertIfAbsent(const K& key, const V& value)
    {
        if (_map.count(key) != 0)
        {
            return false;
        }
        Get(key) = value;
        return true;
    }

    const V* Find(const K& key) const
    {
        auto found = _map.find(key);
        return found == _map.end() ? nullptr : &found->second;
    }
    V* Find(const K& key)
    {
        auto found = _map.find(key);
        return found == _map.end() ? nullptr : &found->second;
    }

    void Clear()
    {
        _map.clear();
        _order.clear();
    }
    bool Empty() const { return _map.empty(); }
    size_t Size() const { return _map.size(); }
    size_t Cap() const { return _cap; }
    typename std::map<K, V>::const_iterator begin() const { return _map.begin(); }
    typename std::map<K, V>::const_iterator end() const { return _map.end(); }

private:
    size_t _cap;
    std::map<K, V> _map;
    std::deque<K> _order;
    V _scratch{};
};

#endif
