#include "net/pack.h"

#include <algorithm>
#include <cstring>

#include "include/logging.h"
#include "utils/util.h"

namespace
{
void PutU32(char* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

uint32_t GetU32(const char* in)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
    {
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    }
    return value;
}
}  // namespace

bool Pack::PackCommonMsg(const CommonMsg& msg, signed char priority, NetPack& pack)
{
    pack.data = msg.SerializeAsString();
    pack.len = static_cast<uint32_t>(pack.data.size()) + kFrameMinLen;
    pack.checksum = Util::adler32(reinterpret_cast<const unsigned char*>(pack.data.data()), pack.data.size());
    pack.flag = static_cast<uint32_t>(static_cast<unsigned char>(priority)) & kFramePriorityMask;
    return true;
}

void Pack::PackagToBuff(const NetPack& pack, char* buff, int size)
{
    char* out = buff;
    PutU32(out, pack.len);
    out += 4;
    std::memcpy(out, pack.data.data(), pack.data.size());
    out += pack.data.size();
    PutU32(out, pack.checksum);
    out += 4;
    PutU32(out, pack.flag);
    out += 4;
    PutU32(out, pack.end_flag);
}

std::string Pack::PackagToStr(const NetPack& pack)
{
    // A record whose len understates its data would overrun a buffer of len + 4
    // bytes; such a record gets the buffer its contents need.
    const size_t needed = pack.data.size() + kFrameMinLen + 4;
    std::string frame(std::max<size_t>(static_cast<size_t>(pack.len) + 4, needed), '\0');
    PackagToBuff(pack, frame.data(), static_cast<int>(frame.size()));
    return frame;
}

bool Pack::ApartPack(NetPack& pack, const char* packPtr, int len)
{
    if (packPtr == nullptr)
    {
        ERRORLOG("ApartPack is NULL");
        return false;
    }
    if (len < static_cast<int>(kFrameMinLen))
    {
        ERRORLOG("ApartPack len < 12");
        return false;
    }
    const size_t dataLen = static_cast<size_t>(len) - kFrameMinLen;
    pack.len = static_cast<uint32_t>(len);
    pack.data.assign(packPtr, dataLen);
    pack.checksum = GetU32(packPtr + dataLen);
    pack.flag = GetU32(packPtr + dataLen + 4);
    pack.end_flag = GetU32(packPtr + dataLen + 8);
    return true;
}
