#ifndef ZOR_DB_LIST_VALUE_H
#define ZOR_DB_LIST_VALUE_H

#include <string>
#include <vector>

// The stored form of a list of hashes or addresses: every item followed by "_"
// ("a_b_"), or the bare item when one add created the list. Items never hold "_".

// The items of a stored list value, in order; empty pieces are dropped, so "a",
// "a_" and "_a__" all give [a]. Pure; any thread.
std::vector<std::string> SplitListValue(const std::string& stored);

// The normalised text of a list: each item followed by "_". Pure; any thread.
std::string JoinListValue(const std::vector<std::string>& items);

#endif
