#ifndef ZOR_UTILS_STRING_UTIL_H
#define ZOR_UTILS_STRING_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

// Text operations whose results other nodes reproduce (the contract environment's
// chain id, the block sum hashes). Stateless: any thread, at the same time.
class StringUtil
{
public:
    // Appends the non-empty pieces of `text` between occurrences of `separator`
    // (non-overlapping, from the left) to `out`, after what it already holds. An
    // empty separator appends the whole text when it is not empty.
    static void SplitString(const std::string& text, const std::string& separator, std::vector<std::string>& out);

    // Sum of the characters read as signed 8-bit values.
    static int64_t StringToNumber(const std::string& text);

    // Every item followed by the separator, then the last character removed (one
    // character, whatever the separator's length); "" for no items.
    static std::string concat(const std::vector<std::string>& items, std::string separator);

    // Removes spaces, tabs, carriage returns and line feeds from the chosen ends.
    static void Trim(std::string& text, bool left, bool right);
};

#endif
