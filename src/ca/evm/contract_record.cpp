/*
 * Checks contract-info records before other code relies on their shape. A block's data is a JSON
 * object from transaction hash to record; it is depth-checked, parsed, and then each record is
 * checked member by member. Small predicates judge the values, and the first failure becomes the
 * returned code. Results are moved to the caller only after everything has passed, so a failed
 * read leaves the output as it was.
 */
#include "ca/evm/contract_record.h"

#include <cctype>

#include "include/logging.h"
#include "utils/json_depth.h"

namespace ZorEvm
{
namespace
{
using Json = nlohmann::json;

constexpr size_t kAddressDigits = 40;
constexpr size_t kHashDigits = 64;
const std::string kRootHashName = "rootHash";

// Accepts both letter cases and no 0x prefix, since x is not a hex digit. The cast is needed
// because isxdigit is undefined for negative char values.
bool IsHexOfLength(const std::string& text, size_t length)
{
    if (text.size() != length)
    {
        return false;
    }
    for (char c : text)
    {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0)
        {
            return false;
        }
    }
    return true;
}

// An object whose keys are address texts and whose values are texts.
bool IsAddressToTextObject(const Json& value)
{
    if (!value.is_object())
    {
        return false;
    }
    for (const auto& [key, text] : value.items())
    {
        if (!IsAddressText(key) || !text.is_string())
        {
            return false;
        }
    }
    return true;
}

// <address>_rootHash or <address>_<node hash>, each with a text value.
bool IsStorage(const Json& value)
{
    // A run in which no account has a root writes null here rather than an empty object.
    if (value.is_null())
    {
        return true;
    }
    if (!value.is_object())
    {
        return false;
    }
    for (const auto& [key, text] : value.items())
    {
        // The length test comes before the index and substr, which need at least 41 characters. A
        // key of 40 digits plus "_" has size 41 and is refused; with "rootHash" after it the size
        // is 49, with a node hash 105.
        if (!text.is_string() || key.size() <= kAddressDigits + 1 || key[kAddressDigits] != '_' ||
            !IsAddressText(key.substr(0, kAddressDigits)))
        {
            return false;
        }
        const std::string rest = key.substr(kAddressDigits + 1);
        if (rest != kRootHashName && !IsHexOfLength(rest, kHashDigits))
        {
            return false;
        }
    }
    return true;
}

bool IsLogList(const Json& value)
{
    if (!value.is_array())
    {
        return false;
    }
    for (const auto& log : value)
    {
        if (!log.is_object())
        {
            return false;
        }
        for (const auto& [key, member] : log.items())
        {
            // Starts false so that a member with any other name refuses the log.
            bool sound = false;
            if (key == "creator")
            {
                // The type test must come first: get<std::string> throws on a value that is not a
                // string.
                sound = member.is_string() && IsAddressText(member.get<std::string>());
            }
            else if (key == "data")
            {
                sound = member.is_string();
            }
            else if (key == "topics")
            {
                sound = member.is_array();
                // For a non-array the loop may still visit values, but the flag is already false
                // and the conjunction keeps it so.
                for (const auto& topic : member)
                {
                    sound = sound && topic.is_string();
                }
            }
            if (!sound)
            {
                return false;
            }
        }
        // Topics are optional, as a log without them is written without the member.
        if (!log.contains("creator") || !log.contains("data"))
        {
            return false;
        }
    }
    return true;
}

bool IsAddressList(const Json& value)
{
    if (!value.is_array())
    {
        return false;
    }
    for (const auto& item : value)
    {
        if (!item.is_string() || !IsAddressText(item.get<std::string>()))
        {
            return false;
        }
    }
    return true;
}
}  // namespace

bool IsAddressText(const std::string& text)
{
    return IsHexOfLength(text, kAddressDigits);
}

// Unknown members are refused, so a new member needs a branch here before records may carry it.
// Apart from the two presence checks at the end, a member may be absent; when present it must have
// the right form.
int CheckContractInfoRecord(const Json& record, RecordPlace place)
{
    if (!record.is_object())
    {
        return kRecordNotObject;
    }
    for (const auto& [key, member] : record.items())
    {
        int bad = 0;
        if (key == "storage")
        {
            bad = IsStorage(member) ? 0 : kRecordBadStorage;
        }
        else if (key == "creation")
        {
            bad = IsAddressToTextObject(member) ? 0 : kRecordBadCreation;
        }
        else if (key == "preHash")
        {
            bad = IsAddressToTextObject(member) ? 0 : kRecordBadPreHash;
        }
        else if (key == "destruction")
        {
            bad = IsAddressToTextObject(member) ? 0 : kRecordBadDestruction;
        }
        else if (key == "log")
        {
            bad = IsLogList(member) ? 0 : kRecordBadLog;
        }
        else if (key == "output")
        {
            bad = member.is_string() ? 0 : kRecordBadOutput;
        }
        else if (key == "dependentCTx")
        {
            // The conjunction binds tighter than the conditional, so outside a block the member is
            // refused whatever its value.
            bad = place == RecordPlace::kBlock && IsAddressList(member) ? 0 : kRecordBadDependentCTx;
        }
        else
        {
            bad = kRecordUnknownMember;
        }
        if (bad != 0)
        {
            return bad;
        }
    }
    if (!record.contains("output"))
    {
        return kRecordBadOutput;
    }
    if (place == RecordPlace::kBlock && !record.contains("dependentCTx"))
    {
        return kRecordBadDependentCTx;
    }
    return 0;
}

int ReadBlockContractData(const std::string& data, Json& records, RecordPlace place)
{
    if (data.empty())
    {
        records = Json::object();
        return 0;
    }
    // Measured on the raw text before parsing, so the parser never meets deeper nesting than the
    // limit.
    if (!JsonDepthWithin(data, kContractDataDepth))
    {
        ERRORLOG("block contract data nests deeper than {}", kContractDataDepth);
        return kDataNotJson;
    }
    // With exceptions off, malformed text yields a discarded value instead of a throw.
    Json parsed = Json::parse(data, nullptr, false);
    if (parsed.is_discarded())
    {
        ERRORLOG("block contract data is not JSON");
        return kDataNotJson;
    }
    // The text "null" means no records, just as empty data does.
    if (parsed.is_null())
    {
        records = Json::object();
        return 0;
    }
    if (!parsed.is_object())
    {
        ERRORLOG("block contract data is neither an object nor null");
        return kDataNotObject;
    }
    for (const auto& [hash, record] : parsed.items())
    {
        if (!IsHexOfLength(hash, kHashDigits))
        {
            // Cut to 65 characters, one more than a hash: an overlong key still shows as too long
            // without flooding the log.
            ERRORLOG("block contract data keyed by a non-hash: {}", hash.substr(0, kHashDigits + 1));
            return kDataBadTxHash;
        }
        const int ret = CheckContractInfoRecord(record, place);
        if (ret != 0)
        {
            ERRORLOG("contract-info record of {} refused: {}", hash, ret);
            // The shift lets one return value tell a record's own failure from a failure of the
            // data around it.
            return kDataRecordShift + ret;
        }
    }
    records = std::move(parsed);
    return 0;
}

int FindContractInfoRecord(const std::string& data, const std::string& txHash, Json& record, RecordPlace place)
{
    Json records;
    // Validates the whole block's data, so a bad record of another transaction fails this lookup
    // too.
    const int ret = ReadBlockContractData(data, records, place);
    if (ret != 0)
    {
        return ret;
    }
    // The match is exact text, so letter case counts although the key check accepts both cases.
    auto it = records.find(txHash);
    if (it == records.end())
    {
        return kDataNoRecord;
    }
    // The parsed set is local and about to go, so the record is moved out rather than copied.
    record = std::move(*it);
    return 0;
}
}  // namespace ZorEvm
