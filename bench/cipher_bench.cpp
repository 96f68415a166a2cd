// The connection cipher beside its bound. The node side seals a message as a peer
// send does (Pack::InitCommonMsg with the connection key and the send default,
// compression asked, then the envelope's bytes) and opens it as the dispatcher does
// (envelope parsed, inflated when compressed, Ciphertext parsed, token checked,
// decrypt_ciphertext, message parsed). The bound is raw AES-256-GCM of the same
// number of bytes through OpenSSL, with the key schedule set up once. Figures are
// plaintext bytes per second.

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_table.h"
#include "net/api.h"
#include "net/envelope_compress.h"
#include "net/message_cipher.h"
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
    EcdhKey key;
    crypto::rand_salt(key.peerKey.aes_key, kAesKeySize);
    crypto::rand_salt(key.ownKey.ec_public_key, kEcPublicKeySize);
    std::copy(std::begin(key.ownKey.ec_public_key), std::end(key.ownKey.ec_public_key), key.peerKey.ec_public_key);
    return key;
}

bool Seal(const EcdhKey& key, const TestNetReq& msg, std::string& wire)
{
    CommonMsg comm;
    if (!Pack::InitCommonMsg(comm, msg, key, net_com::kEncrypt_True, net_com::kCompress_True))
    {
        return false;
    }
    wire = comm.SerializeAsString();
    return true;
}

bool Open(const EcdhKey& key, const std::string& wire, TestNetReq& msg)
{
    CommonMsg comm;
    if (!comm.ParseFromString(wire))
    {
        return false;
    }
    std::string body = comm.data();
    if (comm.compress() != 0)
    {
        body = InflateEnvelopeData(comm.data());
    }
    Ciphertext ciphertext;
    if (!ciphertext.ParseFromString(body) || ciphertext.aes_iv_12bytes().size() != kAesIvSize ||
        ciphertext.aes_tag_16bytes().size() != kAesTagSize || !verify_token(key.peerKey.ec_public_key, ciphertext.token()))
    {
        return false;
    }
    std::string plaintext;
    return decrypt_ciphertext(key.peerKey, ciphertext, plaintext) && msg.ParseFromString(plaintext);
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
        _ok = EVP_EncryptInit_ex(_enc.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) == 1 &&
              EVP_DecryptInit_ex(_dec.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) == 1;
    }
    bool Encrypt(const unsigned char* iv, const std::string& in, std::string& out, unsigned char* tag)
    {
        int len = 0;
        int finalLen = 0;
        out.resize(in.size());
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
        return _ok && EVP_DecryptInit_ex(_dec.get(), nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_DecryptUpdate(_dec.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                 reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
               EVP_CIPHER_CTX_ctrl(_dec.get(), EVP_CTRL_GCM_SET_TAG, kAesTagSize, tag) == 1 &&
               EVP_DecryptFinal_ex(_dec.get(), nullptr, &finalLen) == 1;
    }

private:
    CipherCtx _enc;
    CipherCtx _dec;
    bool _ok = false;
};

void SetBytes(benchmark::State& state)
{
    state.counters[zorbench::kFigure] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)), benchmark::Counter::kIsRate);
}
}  // namespace

int main(int argc, char** argv)
{
    const bool shortMode = zorbench::TakeShortFlag(argc, argv);
    const EcdhKey key = ConnectionKey();
    {
        std::string wire;
        TestNetReq back;
        const TestNetReq msg = MessageOf(1024);
        if (!Seal(key, msg, wire) || !Open(key, wire, back) || back.data() != msg.data())
        {
            std::fprintf(stderr, "a sealed message does not open\n");
            return 1;
        }
    }

    std::vector<benchmark::internal::Benchmark*> all;
    all.push_back(benchmark::RegisterBenchmark("cipher/node/encrypt", [&](benchmark::State& state) {
        const TestNetReq msg = MessageOf(static_cast<size_t>(state.range(0)));
        std::string wire;
        for (auto _ : state)
        {
            if (!Seal(key, msg, wire))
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
        if (!Seal(key, msg, wire))
        {
            state.SkipWithError("sealing failed");
            return;
        }
        TestNetReq back;
        for (auto _ : state)
        {
            if (!Open(key, wire, back))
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
            b->Arg(size);
        }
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
