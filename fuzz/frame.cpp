// The read cache's frame reassembly (SocketBuf::AddDataToReadBuf) on a stream that a
// peer controls. The first byte sets the read size the stream is cut into, as reads of
// a socket cut it; the rest is the stream. Every frame cut goes to a work queue of the
// harness, which is dropped after the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_env.h"
#include "net/msg_queue.h"
#include "net/net_pack.h"
#include "net/socket_buf.h"

namespace
{
uint32_t LengthField(const uint8_t* data)
{
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
    {
        return 0;
    }
    const size_t readSize = static_cast<size_t>(data[0]) * 16 + 1;
    ++data;
    --size;

    MsgQueue queue("FuzzWorkQueue");
    SocketBuf buffer(queue);
    buffer.fd = 7;
    buffer.portAndIp = net_data::DataPackPortAndIp(41517, inet_addr("203.0.113.9"));
    for (size_t at = 0; at < size; at += readSize)
    {
        const size_t n = std::min(readSize, size - at);
        const bool waiting = buffer.AddDataToReadBuf(reinterpret_cast<const char*>(data + at), n);
        // A first length field above the frame maximum is damage at once: the cache
        // never waits for such a frame.
        if (at == 0 && n >= 4 && LengthField(data) > kFrameMaxLen)
        {
            FUZZ_EXPECT(!waiting);
        }
    }
    return 0;
}
