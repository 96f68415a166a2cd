/*
 * Turns a version text into 0 or a negative refusal code, and adds a checksum wrapper and a
 * range-checked integer cast. The gate splits the text at underscores: a single field must equal
 * the protocol version, while two or three fields open with a kind number that picks the check for
 * the rest. Kind 1 goes to the node check, kinds 3 and 4 share the client check with different
 * minimums, and kind 2 is refused outright. A helper's own code reaches only the log, because the
 * gate folds it into one code per kind.
 */
#include "utils/util.h"

#include <limits>
#include <stdexcept>

#include "common/global.h"
#include "include/logging.h"
#include "utils/adler32_fast.h"
#include "utils/string_util.h"

namespace
{
constexpr int kMinKind = 1;
constexpr int kMaxKind = 4;
constexpr size_t kVersionComponents = 3;
}  // namespace

int Util::IsVersionCompatible(std::string version)
{
    if (version.empty())
    {
        ERRORLOG(" version error: -1");
        return -1;
    }
    std::vector<std::string> pieces;
    StringUtil::SplitString(version, "_", pieces);
    if (pieces.empty() || pieces.size() > 3)
    {
        ERRORLOG(" version error: -2");
        return -2;
    }
    if (pieces.size() == 1)
    {
        if (pieces[0] == kProtocolVersion)
        {
            return 0;
        }
        ERRORLOG(" version error: -3");
        return -3;
    }

    // Zero lies outside the accepted range, so a field that stoi rejects, being no number or too
    // large for an int, ends in the same -4 as a number such as 7.
    int kind = 0;
    try
    {
        kind = std::stoi(pieces[0]);
    }
    catch (const std::exception&)
    {
        kind = 0;
    }
    if (kind < kMinKind || kind > kMaxKind)
    {
        ERRORLOG(" version kind out of range: {}", pieces[0]);
        return -4;
    }
    // Two or three fields are left at this point, so pieces[1] exists in every case below.
    switch (kind)
    {
    case 1:
        if (IsLinuxVersionCompatible(pieces) != 0)
        {
            return -5;
        }
        break;
    case 2:
        return -6;
    case 3:
        if (IsOtherVersionCompatible(pieces[1], false) != 0)
        {
            return -7;
        }
        break;
    case 4:
        if (IsOtherVersionCompatible(pieces[1], true) != 0)
        {
            return -8;
        }
        break;
    default:
        break;
    }
    return 0;
}

int Util::IsLinuxVersionCompatible(const std::vector<std::string>& vRecvVersion)
{
    // The gate also lets two-field texts through to here, so this test must come before fields 1
    // and 2 are read.
    if (vRecvVersion.size() != 3)
    {
        ERRORLOG("(linux) version error: -1");
        return -1;
    }
    if (vRecvVersion[2] != "p")
    {
        ERRORLOG("(linux) version error: -2");
        return -2;
    }
    std::vector<std::string> ownFields;
    StringUtil::SplitString(kNodeVersion, "_", ownFields);
    if (ownFields.size() != 3)
    {
        ERRORLOG("(linux) version error: -5");
        return -5;
    }
    std::vector<std::string> ownComponents;
    StringUtil::SplitString(ownFields[1], ".", ownComponents);
    if (ownComponents.empty())
    {
        ERRORLOG("(linux) version error: -6");
        return -6;
    }
    std::vector<std::string> recvComponents;
    StringUtil::SplitString(vRecvVersion[1], ".", recvComponents);
    // Both sides must have three components, which makes the indexes used below valid for each.
    if (recvComponents.size() != ownComponents.size() || recvComponents.size() != kVersionComponents)
    {
        ERRORLOG("(linux) version error: -7");
        return -7;
    }
    if (recvComponents[0] != ownComponents[0])
    {
        ERRORLOG("(linux) version error: -8");
        return -8;
    }
    // The third component is not compared: if our own version were 2.5.1, then "1_2.5.9_p" would
    // pass and "1_2.6.1_p" would give -9.
    if (recvComponents[1] != ownComponents[1])
    {
        ERRORLOG("(linux) version error: -9");
        return -9;
    }
    return 0;
}

int Util::IsOtherVersionCompatible(const std::string& vRecvVersion, bool isKind4)
{
    if (vRecvVersion.empty())
    {
        ERRORLOG("(other)  version error: -1");
        return -1;
    }
    std::vector<std::string> recvComponents;
    StringUtil::SplitString(vRecvVersion, ".", recvComponents);
    if (recvComponents.size() != kVersionComponents)
    {
        ERRORLOG("(other)  version error: -2");
        return -2;
    }
    const std::string& minimum = isKind4 ? kMinVersionKind4 : kMinVersionKind3;
    std::vector<std::string> minComponents;
    StringUtil::SplitString(minimum, ".", minComponents);
    // The first component that differs decides. Against 4.0.4, "5.0.0" passes at its first
    // component, while "4.0.3" ties twice and is refused at the third.
    for (size_t i = 0; i < recvComponents.size() && i < minComponents.size(); ++i)
    {
        if (recvComponents[i] == minComponents[i])
        {
            continue;
        }
        if (recvComponents[i] < minComponents[i])
        {
            ERRORLOG("(other)  version error: -3");
            ERRORLOG("(other) receive version: {}", vRecvVersion);
            ERRORLOG("(other) local version: {}", minimum);
            return -3;
        }
        return 0;
    }
    return 0;
}

uint32_t Util::adler32(const unsigned char* data, size_t len)
{
    // Every frame is summed on sending and on receipt: the blockwise sum, not a
    // modulo per byte.
    return Adler32(data, len);
}

int64_t Util::Unsign64toSign64(uint64_t value)
{
    // The limit is compared as unsigned, before any cast: 9223372036854775807 is returned and one
    // more throws.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    {
        throw std::overflow_error("uint64_t value " + std::to_string(value) +
                                  " cannot be stored in a variable of type int.");
    }
    return static_cast<int64_t>(value);
}
