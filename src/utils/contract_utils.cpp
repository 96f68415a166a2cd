/*
 * Turns a hexadecimal address text into its checksum form, in which the case of the letters
 * carries bits of a Keccak-256 digest.
 */
#include "utils/contract_utils.h"

#include <cctype>

#include "utils/hash_util.h"

namespace evm_utils
{
std::string ToChecksumAddress(const std::string& hex)
{
    std::string text = hex;
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x')
    {
        text.erase(0, 2);
    }
    // The digest is taken over lower-case text, so the casing of the input does not change the
    // result.
    for (auto& c : text)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string hash = Keccak256Crypt(text);  // upper-case hex, 64 characters
    for (size_t i = 0; i < text.size() && i < hash.size(); ++i)
    {
        // Digest nibbles 8..F are "89ABCDEF" in the upper-case text.
        const char h = hash[i];
        // An 'a' facing digest character '9' becomes 'A'; facing '7' it stays 'a'.
        const bool high = (h >= '8' && h <= '9') || (h >= 'A' && h <= 'F');
        if (high && text[i] >= 'a' && text[i] <= 'f')
        {
            text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        }
    }
    return text;
}
}  // namespace evm_utils
