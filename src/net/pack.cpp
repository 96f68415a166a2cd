/*
 * Builds wire frames in two ways and cuts them apart again. PackCommonMsg fills a NetPack, which
 * PackagToStr or PackagToBuff lays out as length, data, checksum, flag and end flag. SealFrame
 * writes the same layout directly, encoding the protobuf envelope by hand so that the ciphertext
 * is never copied. The length field counts what follows it, which is the data plus 12 bytes of
 * trailer.
 */
#include "net/pack.h"

#include <algorithm>
#include <cstring>

#include "include/logging.h"
#include "net/varint.h"
#include "utils/util.h"

namespace
{
// Lowest byte first, whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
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
        // Without the cast a byte such as 0xFF could be sign-extended and overwrite the bytes
        // already gathered.
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    }
    return value;
}

// CommonMsg field tags (field number << 3 | wire type) of the envelope fields a
// sealed frame carries.
constexpr char kTagVersion = 0x0a;
constexpr char kTagType = 0x12;
// Field 3 with wire type 0, a varint; 0x2a below is field 5 with wire type 2, length-delimited.
constexpr char kTagEncrypt = 0x18;
constexpr char kTagData = 0x2a;

// Size of a length-delimited field of `size` bytes; 0 when empty (not written).
size_t BytesFieldSize(size_t size)
{
    return size == 0 ? 0 : 1 + varint::Size(size) + size;
}

// Must write exactly the number of bytes BytesFieldSize counts, nothing for an empty string
// included, because the buffer is sized from that count.
char* PutBytesField(char* out, char tag, const std::string& bytes)
{
    if (bytes.empty())
    {
        return out;
    }
    *out++ = tag;
    out = varint::Put(out, bytes.size());
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

// An int32 is written as the varint of its 64-bit sign extension.
uint64_t Int32Wire(int value)
{
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}
}  // namespace

bool Pack::SealFrame(const std::string& type, const std::string& serialized, ConnectionCipher& cipher, int encrypt,
                     signed char priority, std::string& frame)
{
    uint8_t iv[kAesIvSize] = {0};
    uint8_t salt[kTokenSize] = {0};
    if (!cipher.DrawNonce(iv, salt))
    {
        return false;
    }
    return SealFrameWith(type, serialized, cipher, encrypt, priority, iv, salt, frame);
}

bool Pack::SealFrameWith(const std::string& type, const std::string& serialized, ConnectionCipher& cipher,
                         int encrypt, signed char priority, const uint8_t* iv, const uint8_t* salt, std::string& frame)
{
    const size_t sealed = ConnectionCipher::SealedSize(serialized.size());
    // Has to match the writes below byte for byte. A version of "3.4" takes 1 tag + 1 length + 3 =
    // 5 bytes; an encrypt of 1 takes 2, and an encrypt of 0 is left out, as proto3 does with
    // default values.
    const size_t payload = BytesFieldSize(kProtocolVersion.size()) + BytesFieldSize(type.size()) +
                           (encrypt == 0 ? 0 : 1 + varint::Size(Int32Wire(encrypt))) + 1 + varint::Size(sealed) + sealed;
    // Keeps payload + 12 within the 32-bit length field.
    if (payload > UINT32_MAX - kFrameMinLen)
    {
        ERRORLOG("message of {} bytes too long for a frame", serialized.size());
        return false;
    }
    // The one buffer of the send: the frame, the ciphertext written into it in place.
    std::string out(4 + payload + kFrameMinLen, '\0');
    char* at = out.data();
    PutU32(at, static_cast<uint32_t>(payload + kFrameMinLen));
    at += 4;
    char* const body = at;
    at = PutBytesField(at, kTagVersion, kProtocolVersion);
    at = PutBytesField(at, kTagType, type);
    if (encrypt != 0)
    {
        *at++ = kTagEncrypt;
        at = varint::Put(at, Int32Wire(encrypt));
    }
    *at++ = kTagData;
    at = varint::Put(at, sealed);
    if (!cipher.SealInto(serialized.data(), serialized.size(), iv, salt, at))
    {
        ERRORLOG("aes encryption error.");
        return false;
    }
    at += sealed;
    // Computed after sealing because it covers the ciphertext; it runs from body to the end of the
    // payload, without the length field and the trailer.
    PutU32(at, Util::adler32(reinterpret_cast<const unsigned char*>(body), payload));
    PutU32(at + 4, static_cast<uint32_t>(static_cast<unsigned char>(priority)) & kFramePriorityMask);
    PutU32(at + 8, kFrameEndFlag);
    frame = std::move(out);
    return true;
}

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
    // Copies by the size of data, not by pack.len, so the buffer needs data.size() + 16 bytes even
    // when len says less.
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
    // 100 bytes of data with len 112 give 116 by both sums. With a larger len the bytes after the
    // end flag stay zero.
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
    // The comparison is signed, so a negative len is refused here as well.
    if (len < static_cast<int>(kFrameMinLen))
    {
        ERRORLOG("ApartPack len < 12");
        return false;
    }
    // The trailer is found from the end: len 112 means 100 bytes of data, the checksum at offset
    // 100, the flag at 104 and the end flag at 108.
    const size_t dataLen = static_cast<size_t>(len) - kFrameMinLen;
    pack.len = static_cast<uint32_t>(len);
    pack.data.assign(packPtr, dataLen);
    pack.checksum = GetU32(packPtr + dataLen);
    pack.flag = GetU32(packPtr + dataLen + 4);
    pack.end_flag = GetU32(packPtr + dataLen + 8);
    return true;
}
