// Test helper: reads back the frames queued on a connection's send cache and decodes
// the messages of one type, decrypting with the connection key the test put on the
// socket.
#ifndef ZOR_TESTS_NET_SENT_FRAMES_H
#define ZOR_TESTS_NET_SENT_FRAMES_H

#include <cstring>
#include <string>
#include <vector>

#include "net/buffer_crol.h"
#include "net/ecdh_key.h"
#include "net/envelope_compress.h"
#include "net/message_cipher.h"
#include "net/net_data.h"
#include "net/pack.h"
#include "utils/magic_singleton.h"

#include "common.pb.h"
#include "key_exchange.pb.h"

// Every message of type T in the frames `cache` (as a connection sends them), in order;
// frames of other types are skipped.
template <typename T>
std::vector<T> SentMessages(const std::string& cache, const EcdhKey& key = EcdhKey{})
{
    std::vector<T> out;
    size_t pos = 0;
    while (pos + 4 <= cache.size())
    {
        uint32_t len = 0;
        std::memcpy(&len, cache.data() + pos, 4);
        if (pos + 4 + len > cache.size())
        {
            break;
        }
        NetPack pack;
        if (!Pack::ApartPack(pack, cache.data() + pos + 4, static_cast<int>(len)))
        {
            break;
        }
        pos += 4 + len;
        CommonMsg comm;
        if (!comm.ParseFromString(pack.data) || comm.type() != T::descriptor()->name())
        {
            continue;
        }
        std::string body = comm.compress() != 0 ? InflateEnvelopeData(comm.data()) : comm.data();
        if (comm.encrypt() != 0)
        {
            Ciphertext ciphertext;
            std::string plain;
            if (ciphertext.ParseFromString(body) && decrypt_ciphertext(key.peerKey, ciphertext, plain))
            {
                body = plain;
            }
        }
        T msg;
        if (msg.ParseFromString(body))
        {
            out.push_back(msg);
        }
    }
    return out;
}

#endif
