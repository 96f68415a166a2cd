/*
 * Turns the fields of the JSON test material into words, addresses and bytes, and results back
 * into hex. An unreadable file or bad hex throws, which ends the test instead of letting it go on
 * with empty data. LogsHash builds its list with the RLP helpers before hashing.
 */
#include "test_data.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ca/evm/hex.h"
#include "ca/evm/keccak.h"
#include "rlp_encode.h"

namespace zvmtest
{
std::string EvmTestsDir() { return ZOR_EVM_TESTS_DIR; }

nlohmann::json LoadJson(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return nlohmann::json::parse(in);
}

zvm::Word ParseWord(const nlohmann::json& value)
{
    if (value.is_number_unsigned() || value.is_number_integer()) return zvm::Word(value.get<uint64_t>());
    std::string text = value.get<std::string>();
    // The prefix alone decides the base: "10" is ten, "0x10" is sixteen.
    if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0)
    {
        zvm::Word w;
        for (char c : text) w = w * zvm::Word(10) + zvm::Word(static_cast<uint64_t>(c - '0'));
        return w;
    }
    std::string digits = text.substr(2);
    // Hex bytes need two digits each, so "0xabc" is read as 0abc.
    if (digits.size() % 2 != 0) digits = "0" + digits;
    auto b = zvm::Bytes32FromHex(digits);
    if (!b) throw std::runtime_error("bad word " + text);
    return zvm::Word::FromBytes32(*b);
}

zvm::Address ParseAddress(const std::string& text)
{
    auto a = zvm::AddressFromHex(text);
    if (!a) throw std::runtime_error("bad address " + text);
    return *a;
}

std::vector<uint8_t> ParseBytes(const std::string& text)
{
    auto b = zvm::FromHex(text);
    if (!b) throw std::runtime_error("bad hex " + text);
    return *b;
}

std::string HexPrefixed(const std::vector<uint8_t>& bytes) { return "0x" + zvm::Hex(bytes); }
std::string WordHex(const zvm::Word& w) { return "0x" + zvm::Hex(w.ToBytes32()); }

zvm::Bytes32 LogsHash(const std::vector<LogRecord>& logs)
{
    // Without logs this hashes the empty list, the single byte 0xc0.
    std::vector<std::vector<uint8_t>> items;
    for (const auto& log : logs)
    {
        std::vector<std::vector<uint8_t>> topics;
        for (const auto& t : log.topics) topics.push_back(RlpBytes(t.bytes));
        items.push_back(RlpList({RlpBytes(log.address.bytes), RlpList(topics), RlpBytes(log.data)}));
    }
    return zvm::Keccak256(RlpList(items));
}
}  // namespace zvmtest
