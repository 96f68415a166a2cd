/*
 * Converts between hex text, addresses, 32-byte words and byte vectors, and loads stored contract
 * code. Loading reads the text from the database and decodes it with the same hex conversion that
 * other callers use. Bad input shows up as a zero address, an empty vector or a nonzero code.
 */
#include "ca/evm/evm_utils.h"

#include "ca/evm/hex.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/address_util.h"

namespace evm_utils
{
zvm::Address StringToEvmAddr(const std::string& text)
{
    // Malformed text and the text of the zero address give the same result, so callers cannot tell
    // them apart.
    return zvm::AddressFromHex(text).value_or(zvm::Address{});
}

std::string EvmAddrToString(const zvm::Address& address)
{
    return ToChecksumAddress(zvm::Hex(address));
}

std::string GetEvmAddr(const std::string& publicKey)
{
    return "0x" + GenerateAddr(publicKey);
}

std::vector<uint8_t> StringTobytes(const std::string& text)
{
    if (text.empty())
    {
        return {};
    }
    auto bytes = zvm::FromHex(text);
    if (!bytes)
    {
        ERRORLOG("fail to convert content to hex , content: {}", text);
        return {};
    }
    return std::move(*bytes);
}

std::string BytesToString(const std::vector<uint8_t>& bytes)
{
    return zvm::Hex(std::span<const uint8_t>(bytes));
}

zvm::Bytes32 Uint32ToEvmcUint256be(uint32_t value)
{
    zvm::Bytes32 word;
    for (int i = 0; i < 4; ++i)
    {
        // For 0x01020304, byte 31 gets 04 and byte 28 gets 01.
        word.bytes[31 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return word;
}

uint32_t EvmcUint256beToUint32(const zvm::Bytes32& word)
{
    uint32_t value = 0;
    for (int i = 28; i < 32; ++i)
    {
        // Bytes 01 02 03 04 build up as 0x01, 0x0102, 0x010203, 0x01020304.
        value = (value << 8) | word.bytes[i];
    }
    return value;
}

int GetContractCode(const std::string& contractAddress, std::vector<uint8_t>& code)
{
    DBReader reader;
    std::string text;
    DBStatus ret = reader.GetContractCodeByContractAddr(contractAddress, text);
    // Absence and read failure both return 1; only the log level differs.
    if (ret != DB_SUCCESS)
    {
        // Most addresses a run touches are ordinary ones: their absence is no fault.
        if (ret == DB_NOT_FOUND)
        {
            DEBUGLOG("no contract code stored for {}", contractAddress);
        }
        else
        {
            ERRORLOG("fail to read contract code of {}, status: {}", contractAddress, static_cast<int>(ret));
        }
        return 1;
    }
    return ContractCodeFromText(contractAddress, text, code);
}

int ContractCodeFromText(const std::string& contractAddress, const std::string& text, std::vector<uint8_t>& code)
{
    // Decoded into a local first, so `code` keeps its old content on failure.
    std::vector<uint8_t> bytes = StringTobytes(text);
    if (bytes.empty())
    {
        ERRORLOG("fail to convert contract code to hex format, address: {}", contractAddress);
        return -4;
    }
    code = std::move(bytes);
    return 0;
}
}  // namespace evm_utils
