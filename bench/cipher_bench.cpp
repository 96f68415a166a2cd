// The connection cipher beside its bound. The node side seals a message as a peer
// send does (the serialized message put through Pack::SealFrame with the
// connection's cipher contexts, giving the frame) and opens it as the dispatcher
// does (envelope read from the frame's payload with its data in place, inflated when compressed,
// sealed parts read, token checked and decrypted by the contexts, message parsed).
// The bound is raw AES-256-GCM of the same number of bytes through OpenSSL, with
// the key schedule set up once. Figures are plaintext bytes per second.

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_table.h"
#include "net/api.h"
#include "net/connection_cipher.h"
#include "net/envelope_compress.h"
#include "net/envelope_view.h"
#include "net/pack.h"
#include "proto/common.pb.h"
#include "proto/key_exchange.pb.h"
#include "proto/net.pb.h"
#include "utils/crypto.h"

namespace
{
const std::vector<int64_t> kSizes = {64, 1024, 16 * 1024, 1024 * 1024};

// A message whose serialised form is exactly `size` bytes (one string field).
TestNetReq MessageOf(size_t size)
{
    // Tag and length prefix take room too, so the text is shortened until the whole message fits.
    // With a one-byte tag, size 64 tries 64 and 63 characters and stops at 62: 1 tag byte, 1
    // length byte, 62 of data.
    TestNetReq msg;
    size_t data = size;
    while (data > 0)
    {
        msg.set_data(std::string(data, 'x'));
        if (msg.ByteSizeLong() <= size)
        {
            break;
        }
        --data;
    }
    return msg;
}

// A connection key whose own and peer halves name the same public key, so that a
// sealed message opens with the same record.
EcdhKey ConnectionKey()
{
    // Random bytes stand in for the result of a key exchange; none is run here. The bound cases
    // take their raw key from peerKey.aes_key as well.
    EcdhKey key;
    crypto::rand_salt(key.peerKey.aes_key, kAesKeySize);
    crypto::rand_salt(key.ownKey.ec_public_key, kEcPublicKeySize);
    std::copy(std::begin(key.ownKey.ec_public_key), std::end(key.ownKey.ec_public_key), key.peerKey.ec_public_key);
    return key;
}

// Serialising happens inside this call, so the node encrypt figure includes it along with the
// sealing and framing.
bool Seal(ConnectionCipher& cipher, const TestNetReq& msg, std::string& frame)
{
    return Pack::SealFrame(TestNetReq::descriptor()->name(), msg.SerializeAsString(), cipher, net_com::kEncrypt_True,
                           static_cast<signed char>(net_com::kPriority_Low_0), frame);
}

bool Open(ConnectionCipher& cipher, const std::string& frame, TestNetReq& msg)
{
    EnvelopeView envelope;
    // The size test must come first: on a shorter frame the unsigned subtraction would wrap to a
    // huge length. The envelope lies between the 4 leading bytes and the last kFrameMinLen bytes.
    if (frame.size() < 4 + kFrameMinLen ||
        ParseEnvelope(std::string_view(frame).substr(4, frame.size() - 4 - kFrameMinLen), envelope) != 0)
    {
        return false;
    }
    // Declared outside the branch because body may become a view into it and is still read by
    // ParseSealed.
    std::string inflated;
    std::string_view body = envelope.data;
    if (envelope.Compress() != 0)
    {
        inflated = InflateEnvelopeData(envelope.data);
        body = inflated;
    }
    SealedParts sealed;
    std::string plaintext;
    // The order matters, since each step consumes the previous one's output; the first failure
    // ends the chain and gives false.
    return ParseSealed(body, sealed) == 0 && cipher.Open(sealed, plaintext) == 0 && msg.ParseFromString(plaintext);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Raw AES-256-GCM: one context per direction with the key set once; per message
// only the IV, the data and the tag.
class RawGcm
{
public:
    explicit RawGcm(const unsigned char* key)
        : _enc(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free), _dec(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free)
    {
        // Only cipher and key are set here, with no IV. Later calls pass null for both, which
        // makes OpenSSL keep the expanded key, so the timed loops do not pay for the key schedule
        // again.
        _ok = EVP_EncryptInit_ex(_enc.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) == 1 &&
              EVP_DecryptInit_ex(_dec.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) == 1;
    }
    bool Encrypt(const unsigned char* iv, const std::string& in, std::string& out, unsigned char* tag)
    {
        int len = 0;
        int finalLen = 0;
        // GCM ciphertext is as long as its plaintext, so no room for padding is needed.
        out.resize(in.size());
        // The tag exists only after the final step, so it is fetched last. The final step writes
        // no data in GCM mode, hence the null output.
        return _ok && EVP_EncryptInit_ex(_enc.get(), nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_EncryptUpdate(_enc.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                 reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
               EVP_EncryptFinal_ex(_enc.get(), nullptr, &finalLen) == 1 &&
               EVP_CIPHER_CTX_ctrl(_enc.get(), EVP_CTRL_GCM_GET_TAG, kAesTagSize, tag) == 1;
    }
    bool Decrypt(const unsigned char* iv, const std::string& in, unsigned char* tag, std::string& out)
    {
        int len = 0;
        int finalLen = 0;
        out.resize(in.size());
        // The expected tag has to be set before the final step, because that is where OpenSSL
        // compares it; a wrong tag makes the whole expression false.
        return _ok && EVP_DecryptInit_ex(_dec.get(), nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_DecryptUpdate(_dec.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                 reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
               EVP_CIPHER_CTX_ctrl(_dec.get(), EVP_CTRL_GCM_SET_TAG, kAesTagSize, tag) == 1 &&
               EVP_DecryptFinal_ex(_dec.get(), nullptr, &finalLen) == 1;
    }

private:
    CipherCtx _enc;
    CipherCtx _dec;
    // Stays false unless both contexts took the key; Encrypt and Decrypt test it first and then
    // fail without touching OpenSSL.
    bool _ok = false;
};

void SetBytes(benchmark::State& state)
{
    // kIsRate divides the total by the elapsed time: 1000 messages of 1024 bytes in 0.01 s give
    // 102.4e6, which the table's scale of 1e6 turns into 102 MB/s.
    state.counters[zorbench::kFigure] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)), benchmark::Counter::kIsRate);
}
}  // namespace

int main(int argc, char** argv)
{
    const bool shortMode = zorbench::TakeShortFlag(argc, argv);
    const EcdhKey key = ConnectionKey();
    ConnectionCipher cipher(key);
    {
        // One round trip before anything is timed, so that a key or framing mismatch stops the
        // program instead of yielding figures for failing calls.
        std::string wire;
        TestNetReq back;
        const TestNetReq msg = MessageOf(1024);
        if (!Seal(cipher, msg, wire) || !Open(cipher, wire, back) || back.data() != msg.data())
        {
            std::fprintf(stderr, "a sealed message does not open\n");
            return 1;
        }
    }

    // The cases are collected so that the loop below gives them all the same sizes and settings.
    // Their lambdas hold references to cipher and key, which must therefore outlive RunAndPrint.
    std::vector<benchmark::internal::Benchmark*> all;
    all.push_back(benchmark::RegisterBenchmark("cipher/node/encrypt", [&](benchmark::State& state) {
        const TestNetReq msg = MessageOf(static_cast<size_t>(state.range(0)));
        std::string wire;
        for (auto _ : state)
        {
            if (!Seal(cipher, msg, wire))
            {
                state.SkipWithError("sealing failed");
                break;
            }
            benchmark::DoNotOptimize(wire.data());
        }
        SetBytes(state);
    }));
    all.push_back(benchmark::RegisterBenchmark("cipher/node/decrypt", [&](benchmark::State& state) {
        const TestNetReq msg = MessageOf(static_cast<size_t>(state.range(0)));
        std::string wire;
        // Sealed once, outside the timed loop; the same frame is then opened in each iteration.
        if (!Seal(cipher, msg, wire))
        {
            state.SkipWithError("sealing failed");
            return;
        }
        TestNetReq back;
        for (auto _ : state)
        {
            if (!Open(cipher, wire, back))
            {
                state.SkipWithError("opening failed");
                break;
            }
            benchmark::DoNotOptimize(back.data().data());
        }
        SetBytes(state);
    }));
    all.push_back(benchmark::RegisterBenchmark("cipher/bound/encrypt", [&](benchmark::State& state) {
        RawGcm gcm(key.peerKey.aes_key);
        const std::string plain(static_cast<size_t>(state.range(0)), 'x');
        // Hides the outer ConnectionCipher of the same name; here it is just the ciphertext
        // buffer.
        std::string cipher;
        unsigned char iv[kAesIvSize] = {0};
        unsigned char tag[kAesTagSize] = {0};
        for (auto _ : state)
        {
            ++iv[0];
            if (!gcm.Encrypt(iv, plain, cipher, tag))
            {
                state.SkipWithError("raw encryption failed");
                break;
            }
            benchmark::DoNotOptimize(cipher.data());
        }
        SetBytes(state);
    }));
    all.push_back(benchmark::RegisterBenchmark("cipher/bound/decrypt", [&](benchmark::State& state) {
        RawGcm gcm(key.peerKey.aes_key);
        const std::string plain(static_cast<size_t>(state.range(0)), 'x');
        std::string cipher;
        std::string back;
        // Decryption needs the very IV and tag of the encryption below, so neither changes inside
        // the loop.
        unsigned char iv[kAesIvSize] = {1};
        unsigned char tag[kAesTagSize] = {0};
        if (!gcm.Encrypt(iv, plain, cipher, tag))
        {
            state.SkipWithError("raw encryption failed");
            return;
        }
        for (auto _ : state)
        {
            if (!gcm.Decrypt(iv, cipher, tag, back))
            {
                state.SkipWithError("raw decryption failed");
                break;
            }
            benchmark::DoNotOptimize(back.data());
        }
        SetBytes(state);
    }));
    for (auto* b : all)
    {
        for (int64_t size : kSizes)
        {
            // The size becomes part of the run's name, as in "cipher/node/encrypt/64", so each
            // node run is paired with the bound of its own size.
            b->Arg(size);
        }
        // Rates are taken over wall-clock time. The setting also shows in the run's name, so node
        // and bound must both have it or they would not pair.
        b->UseRealTime();
        if (shortMode)
        {
            b->Iterations(1);
        }
    }

    zorbench::TableLayout layout;
    layout.title = "Connection cipher: sealed and opened envelopes; bound = raw AES-256-GCM (OpenSSL)";
    layout.unit = "MB/s";
    layout.scale = 1e6;
    return zorbench::RunAndPrint(argc, argv, layout);
}
