// Transfer verification beside its bound. The node side verifies one signed transfer
// carrying the full 13 verify-signatures as a block's transactions carry them:
// MemVerifyTransactionTx (the stateless rules, which check the owner signature and
// the issuing node's verify-signature) and VerifySign of every other signature of
// the transfer (its input signature and the 12 flow signers' verify-signatures), so
// that each signature is verified once. The bound is the same number of raw Ed25519
// verifications of the same signatures over the same messages through OpenSSL, with
// the keys parsed beforehand. The node's kept passes are switched off, so that every
// signature is checked on every round, as at its first arrival. Both run on 1 up to the machine's core count of
// threads, as the node verifies a block's transactions on its work pool.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/ca/tx_fixture.h"
#include "bench_table.h"
#include "ca/algorithm.h"
#include "ca/algorithm_block.h"
#include "utils/magic_singleton.h"
#include "utils/verified_signature_cache.h"

namespace
{
// One signature as the bound verifies it: its key parsed once.
struct RawSignature
{
    std::shared_ptr<EVP_PKEY> key;
    std::string sign;
    std::string message;
};

// Every signature verification of the node side, in a loop-ready form; empty when
// a signature of the transfer does not verify.
std::vector<RawSignature> SignaturesOf(const CTransaction& tx)
{
    std::vector<RawSignature> out;
    auto add = [&](const CSign& sign, const std::string& message) {
        const auto* p = reinterpret_cast<const unsigned char*>(sign.pub().data());
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(sign.pub().size()));
        out.push_back({std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), sign.sign(), message});
    };
    for (const auto& vin : tx.utxo().vin())
    {
        add(vin.vinsign(), TxHelper::VinSignBase(vin));
    }
    for (const auto& sign : tx.utxo().multisign())
    {
        add(sign, TxHelper::MultiSignBase(tx.utxo()));
    }
    const std::string hash = ca_algorithm::CalcTransactionHash(tx);
    for (const auto& sign : tx.verifysign())
    {
        add(sign, hash);
    }
    return out;
}

// The node side: 0 when the transfer passes.
int VerifyTransfer(const CTransaction& tx)
{
    if (int ret = ca_algorithm::MemVerifyTransactionTx(tx); ret != 0)
    {
        return ret;
    }
    // MemVerifyTransactionTx leaves the input signature of a transfer whose owner
    // signature covers it, and the verify-signatures after the issuing node's.
    for (const auto& vin : tx.utxo().vin())
    {
        if (ca_algorithm::VerifySign(vin.vinsign(), TxHelper::VinSignBase(vin)) != 0)
        {
            return -1000;
        }
    }
    const std::string hash = ca_algorithm::CalcTransactionHash(tx);
    for (int i = 1; i < tx.verifysign_size(); ++i)
    {
        if (ca_algorithm::VerifySign(tx.verifysign(i), hash) != 0)
        {
            return -1001;
        }
    }
    return 0;
}

bool RawVerify(EVP_MD_CTX* ctx, const RawSignature& s)
{
    EVP_MD_CTX_reset(ctx);
    return EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, s.key.get()) == 1 &&
           EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s.sign.data()), s.sign.size(),
                            reinterpret_cast<const unsigned char*>(s.message.data()), s.message.size()) == 1;
}

// The transfer: investor 0 pays investor 1, issued by node 0, then verify-signed by
// nodes 1..12 as the flow signers do.
CTransaction SignedTransfer(const txtest::DevAccountsHeld& accounts)
{
    CTransaction tx = txtest::Finish(txtest::TransferDraft(accounts.Investor(0), accounts.Investor(1), accounts.Node(0)));
    for (int i = 1; i < ca_algorithm::kBlockTxVerifySignCount; ++i)
    {
        if (TxHelper::AddVerifySign(accounts.Node(static_cast<size_t>(i)), tx) != 0)
        {
            tx.Clear();
            break;
        }
    }
    return tx;
}
}  // namespace

int main(int argc, char** argv)
{
    const bool shortMode = zorbench::TakeShortFlag(argc, argv);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

    txtest::DevAccountsHeld accounts(ca_algorithm::kBlockTxVerifySignCount);
    txtest::ScratchStore store(2);
    const CTransaction tx = SignedTransfer(accounts);
    const std::vector<RawSignature> signatures = SignaturesOf(tx);
    const int verifyCode = VerifyTransfer(tx);
    if (tx.verifysign_size() != ca_algorithm::kBlockTxVerifySignCount || verifyCode != 0)
    {
        std::fprintf(stderr, "the benchmark transfer does not verify (%d verify-signatures, code %d)\n",
                     tx.verifysign_size(), verifyCode);
        return 1;
    }
    const double perTransfer = static_cast<double>(signatures.size());
    MagicSingleton<VerifiedSignatureCache>::GetInstance()->SetCapacity(0);

    auto* node = benchmark::RegisterBenchmark("verify/node", [&](benchmark::State& state) {
        for (auto _ : state)
        {
            if (VerifyTransfer(tx) != 0)
            {
                state.SkipWithError("the transfer did not verify");
                break;
            }
        }
        const auto n = static_cast<double>(state.iterations());
        state.counters[zorbench::kFigure] = benchmark::Counter(n * perTransfer, benchmark::Counter::kIsRate);
        state.counters["transfers"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    });
    auto* bound = benchmark::RegisterBenchmark("verify/bound", [&](benchmark::State& state) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        for (auto _ : state)
        {
            for (const auto& s : signatures)
            {
                if (!RawVerify(ctx.get(), s))
                {
                    state.SkipWithError("a raw verification failed");
                    break;
                }
            }
        }
        const auto n = static_cast<double>(state.iterations());
        state.counters[zorbench::kFigure] = benchmark::Counter(n * perTransfer, benchmark::Counter::kIsRate);
        state.counters["transfers"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    });
    for (auto* b : {node, bound})
    {
        b->ThreadRange(1, cores)->UseRealTime();
        if (shortMode)
        {
            b->Iterations(1);
        }
    }

    zorbench::TableLayout layout;
    layout.title = "Transfer verification: " + std::to_string(signatures.size()) +
                 " signatures per transfer; bound = raw Ed25519 verifications (OpenSSL)";
    layout.unit = "sig/s";
    layout.extras = {{"transfers", "transfers/s", 1.0}};
    return zorbench::RunAndPrint(argc, argv, layout);
}
