// What a transaction's hash and signatures are made over, and the signing helpers.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "tx_fixture.h"
#include "utils/address_util.h"

using namespace txtest;
namespace gca = global::ca;

namespace
{
// A minimal protobuf writer of our own, independent of the generated code.
std::string Varint(uint64_t v)
{
    std::string out;
    // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300
    // becomes 0xac 0x02. Zero skips the loop and still yields one byte.
    while (v >= 0x80)
    {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}
// Writes a length-delimited field (wire type 2), used for strings and nested messages alike:
// Len(1, "ab") gives 0a 02 61 62.
std::string Len(int field, const std::string& bytes)
{
    return Varint(static_cast<uint64_t>(field) << 3 | 2) + Varint(bytes.size()) + bytes;
}
// Writes a varint field (wire type 0). It does not drop zeros, so callers must leave out
// zero-valued fields themselves to match the generated code.
std::string Num(int field, uint64_t v)
{
    return Varint(static_cast<uint64_t>(field) << 3) + Varint(v);
}

// Returns hex text, not the raw digest. The signatures below are made over this text, so switching
// to raw bytes would change every one of them.
std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return TestToHex(std::string(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// An Ed25519 key made the way accounts make theirs: the private key is SHA-256(seed).
struct RawKey
{
    explicit RawKey(const std::string& seedHex)
    {
        const std::string seed = SeedBytes(seedHex);
        unsigned char priv[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), priv);
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, sizeof(priv));
        // Starting from a null pointer makes i2d_PUBKEY allocate the buffer, which is why it is
        // released with OPENSSL_free. The result is the DER form of the public key, with its
        // algorithm header, not the bare 32 bytes.
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key, &der);
        pub.assign(reinterpret_cast<char*>(der), n);
        OPENSSL_free(der);
    }
    ~RawKey() { EVP_PKEY_free(key); }
    std::string Sign(const std::string& text) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        size_t len = sizeof(sig);
        // No digest is named because Ed25519 does its own hashing and signs in one call. It is
        // also deterministic, which is what makes a byte-for-byte comparison with the node's
        // signatures possible.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), len);
    }
    // Lays out a signature message with the signature as field 1 and the public key as field 2.
    // The caller wraps it in whichever field holds it.
    std::string CSignBytes(const std::string& text) const { return Len(1, Sign(text)) + Len(2, pub); }
    EVP_PKEY* key = nullptr;
    std::string pub;
};
}  // namespace

class TxContent : public ::testing::Test
{
protected:
    DevAccountsHeld _accounts{4};

    std::string A() const { return _accounts.Node(0); }
    std::string B() const { return _accounts.Node(1); }
    std::string C() const { return _accounts.Node(2); }
    // Tests that need a variant edit the draft before Finish, so that the hash and signatures
    // match the edited content.
    CTransaction Transfer() const { return Finish(TransferDraft(A(), B(), C())); }
};

// A transfer written byte by byte by the rules: every peer recomputes this hash, so
// the node must reach exactly this value.
TEST_F(TxContent, HandWrittenTransferHashesToTheKnownValue)
{
    const DevAccount& a = DevAccounts().nodes[0];
    const DevAccount& b = DevAccounts().nodes[1];
    const DevAccount& c = DevAccounts().nodes[2];
    // A signs the input and the utxo, and C signs the finished transaction. B only receives, so it
    // needs no key.
    const RawKey keyA(a.seedHex);
    const RawKey keyC(c.seedHex);
    const std::string prev = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";

    // Input 0: prevOut {hash, n 0}, sequence 0 (zero values are not written).
    const std::string prevOut = Len(1, prev);
    const std::string vinUnsigned = Len(1, prevOut);
    // The order of signing is fixed by what each step covers: the input signature comes first, the
    // owner signature covers the utxo including it, the transaction hash covers both, and the
    // verify signature covers that hash.
    const std::string vin = vinUnsigned + Len(2, keyA.CSignBytes(Sha256Hex(vinUnsigned)));
    // Each output is field 3 of the utxo. The three outputs, 500000000, 9499979800 and 20200, add
    // up to 10000000000.
    auto vout = [](int64_t value, const std::string& addr) { return Len(3, Num(1, value) + Len(2, addr)); };
    // Gas: (34 owner + 64 spent output + 3 x 34 outputs + 2 for "Tx") x 100.
    const std::string utxoUnsigned = Len(1, a.address) + Len(2, vin) + vout(500000000, b.address) +
                                     vout(9499979800, a.address) + vout(20200, "VirtualBurnGas");
    const std::string utxo = utxoUnsigned + Len(4, keyA.CSignBytes(Sha256Hex(utxoUnsigned)));
    const uint64_t time = 1750000000000000;
    // The hash is field 5, between fields 4 and 6, so the body takes it as a parameter. An empty
    // string leaves the field out for hashing, and the second call puts it in place.
    auto body = [&](const std::string& hashField) {
        return Num(2, time) + Len(4, c.address) + hashField + Len(6, utxo) + Len(7, "Tx") + Num(8, 7) + Num(9, 1);
    };
    const std::string hash = Sha256Hex(body(""));
    EXPECT_EQ(hash, "0cb605189bee85c7692b247fd773bbcb4b6f085974bc0dcf73b4562a03bbfac1");
    // The verify signature is appended after the hash is known and takes no part in it.
    const std::string full = body(Len(5, hash)) + Len(12, keyC.CSignBytes(hash));

    CTransaction parsed;
    ASSERT_TRUE(parsed.ParseFromString(full));
    EXPECT_EQ(ca_algorithm::CalcTransactionHash(parsed), hash);

    // The node's own signing path writes the very same bytes.
    TxDraft d;
    // Only two outputs are given here. The gas output has to come from Finish, or the bytes could
    // not equal the handwritten ones, which contain it.
    d.identity = c.address;
    d.time = time;
    d.inputs = {{a.address, {{prev, 0}}, ""}};
    d.vouts = {{b.address, 500000000}, {a.address, 9499979800}};
    EXPECT_EQ(Finish(d).SerializeAsString(), full);

    ScratchStore store(1);
    // Checks the transaction parsed from the handwritten bytes, so the verifier is tested on input
    // that the node's signing helpers did not produce.
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(parsed), 0);
}

TEST_F(TxContent, HashIgnoresVerifySignaturesAndFollowsEveryOtherByte)
{
    const CTransaction tx = Transfer();
    const std::string hash = ca_algorithm::CalcTransactionHash(tx);
    EXPECT_EQ(hash, tx.hash());

    CTransaction more = tx;
    // A second verify signature leaves the hash alone, so signers can be added one after another
    // without spoiling earlier signatures.
    ASSERT_EQ(TxHelper::AddVerifySign(B(), more), 0);
    EXPECT_EQ(ca_algorithm::CalcTransactionHash(more), hash);
    CTransaction stale = tx;
    stale.set_hash(std::string(64, 'f'));
    EXPECT_EQ(ca_algorithm::CalcTransactionHash(stale), hash);

    // Each change touches one field. The two signature edits matter most: signatures inside the
    // utxo are part of the hash, so inputs and owners must sign before it is computed.
    std::vector<std::function<void(CTransaction&)>> changes = {
        [](CTransaction& t) { t.set_info("a"); },
        [](CTransaction& t) { t.set_time(t.time() + 1); },
        [](CTransaction& t) { t.set_nonce(1); },
        [](CTransaction& t) { (*t.mutable_utxo()->mutable_multisign(0)->mutable_sign())[5] ^= 1; },
        [](CTransaction& t) { (*t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->mutable_sign())[0] ^= 1; },
        [](CTransaction& t) { t.mutable_utxo()->mutable_vout(0)->set_value(1); },
    };
    CTransaction withInfo = tx;
    withInfo.set_info("abcd");
    CTransaction oneByteOff = withInfo;
    oneByteOff.set_info("abce");
    EXPECT_NE(ca_algorithm::CalcTransactionHash(withInfo), ca_algorithm::CalcTransactionHash(oneByteOff));
    for (size_t i = 0; i < changes.size(); ++i)
    {
        SCOPED_TRACE(i);
        // A fresh copy each round keeps the changes from piling up, so each one must alter the
        // hash by itself.
        CTransaction changed = tx;
        changes[i](changed);
        EXPECT_NE(ca_algorithm::CalcTransactionHash(changed), hash);
    }
}

TEST_F(TxContent, VerifySignatureOfAWrongHashFieldSignsTheTrueHash)
{
    CTransaction tx = Transfer();
    tx.clear_verifysign();
    // The field now holds 64 zeros. Signing has to use the recomputed hash, so the check below is
    // made against CalcTransactionHash and not against this field.
    tx.set_hash(std::string(64, '0'));
    ASSERT_EQ(TxHelper::AddVerifySign(C(), tx), 0);
    ASSERT_EQ(tx.verifysign_size(), 1);
    EXPECT_EQ(tx.verifysign(0).pub(), DevAccountsHeld::Pub(C()));
    EXPECT_EQ(ca_algorithm::VerifySign(tx.verifysign(0), ca_algorithm::CalcTransactionHash(tx)), 0);
}

TEST_F(TxContent, InputSignatureBaseIsTheInputAloneOwnerBaseTheWholeUtxo)
{
    TxDraft d = TransferDraft(A(), B(), C());
    // Adds a second input, so there is something outside input 0 to alter. Its change from output
    // 3 to 4 must not disturb the base of input 0.
    d.inputs.push_back({A(), {{PrevHash("second"), 3}}, ""});
    const CTransaction tx = Finish(d);
    const std::string base0 = TxHelper::VinSignBase(tx.utxo().vin(0));
    const std::string owners = TxHelper::MultiSignBase(tx.utxo());

    CTransaction other = tx;
    other.mutable_utxo()->mutable_vin(1)->mutable_prevout(0)->set_n(4);
    other.mutable_utxo()->mutable_vout(0)->set_value(7);
    other.set_info("changed");
    EXPECT_EQ(TxHelper::VinSignBase(other.utxo().vin(0)), base0);
    // The base leaves the input's own signature out.
    EXPECT_EQ(TxHelper::VinSignBase(tx.utxo().vin(0)),
              [&] {
                  // Rebuilds the base independently: the input without its signature, serialized
                  // and hashed.
                  CTxInput bare = tx.utxo().vin(0);
                  bare.clear_vinsign();
                  return Getsha256hash(bare.SerializeAsString());
              }());

    CTransaction newVinSign = tx;
    (*newVinSign.mutable_utxo()->mutable_vin(1)->mutable_vinsign()->mutable_sign())[0] ^= 1;
    CTransaction newVout = tx;
    newVout.mutable_utxo()->mutable_vout(1)->set_value(8);
    // Owner signatures are left out of the owner base while input signatures count, as the checks
    // below show. Owners can therefore sign in any order, but only after all inputs are signed.
    CTransaction moreOwnerSigns = tx;
    ASSERT_EQ(TxHelper::AddMutilSign(B(), moreOwnerSigns), 0);
    EXPECT_NE(TxHelper::MultiSignBase(newVinSign.utxo()), owners);
    EXPECT_NE(TxHelper::MultiSignBase(newVout.utxo()), owners);
    EXPECT_EQ(TxHelper::MultiSignBase(moreOwnerSigns.utxo()), owners);
}

TEST_F(TxContent, SignRefusesWithoutLookingUpOrNamesTheMissingAccount)
{
    LogCapture log;
    // Marker values, which show that a failed call writes to neither output.
    std::string sig = "keep", pub = "keep";
    EXPECT_EQ(TxHelper::Sign(A(), "", sig, pub), -1);
    EXPECT_EQ(TxHelper::Sign("", "m", sig, pub), -1);
    // Empty arguments must be refused before any account lookup. A lookup would show up as a log
    // line containing _accountList.
    for (const auto& line : log.Messages())
    {
        EXPECT_EQ(line.find("_accountList"), std::string::npos) << "the account was looked up: " << line;
    }
    const std::string stranger = DevAccounts().nodes[40].address;
    EXPECT_EQ(TxHelper::Sign(stranger, "m", sig, pub), -2);
    EXPECT_EQ(sig, "keep");
    EXPECT_EQ(pub, "keep");
    size_t named = 0;
    for (const auto& line : log.Messages())
    {
        // The comparison adds 1 for an exact match and 0 otherwise, so the total of 1 checked
        // below means the error was logged exactly once.
        named += line == "[error]:account " + stranger + " doesn't exist";
    }
    EXPECT_EQ(named, 1u);

    ASSERT_EQ(TxHelper::Sign(A(), "m", sig, pub), 0);
    EXPECT_EQ(sig.size(), kEd25519SignatureSize);
    EXPECT_EQ(pub, DevAccountsHeld::Pub(A()));
    EXPECT_EQ(GenerateAddr(pub), A());
}

TEST_F(TxContent, FailedSigningLeavesTheTransactionAsItWas)
{
    const CTransaction tx = Transfer();
    const std::string stranger = DevAccounts().nodes[40].address;
    struct Case
    {
        const char* what;
        int expected;
        std::function<int(CTransaction&)> call;
    };
    // An invalid address gives -1 from both helpers, but an account that is not held gives -2 for
    // an owner signature and -3 for a verify signature.
    const std::vector<Case> cases = {
        {"owner signature, invalid address", -1, [](CTransaction& t) { return TxHelper::AddMutilSign("xyz", t); }},
        {"owner signature, account not held", -2,
         [&](CTransaction& t) { return TxHelper::AddMutilSign(stranger, t); }},
        {"verify signature, invalid address", -1, [](CTransaction& t) { return TxHelper::AddVerifySign("", t); }},
        {"verify signature, account not held", -3,
         [&](CTransaction& t) { return TxHelper::AddVerifySign(stranger, t); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTransaction copy = tx;
        EXPECT_EQ(c.call(copy), c.expected);
        // Comparing the serialized bytes would also catch an empty signature entry added before
        // the failure.
        EXPECT_EQ(copy.SerializeAsString(), tx.SerializeAsString());
    }
}

TEST_F(TxContent, SigTxSignsEveryKeyedInputAndOneOwnerSignaturePerOwner)
{
    CTransaction tx;
    CTxUtxo* utxo = tx.mutable_utxo();
    const std::string contract = _accounts.Investor(3);
    // The contract sits in the middle, so signing must skip its input and still go on to the one
    // after it.
    const std::vector<std::string> owners = {B(), contract, A()};
    for (size_t i = 0; i < owners.size(); ++i)
    {
        utxo->add_owner(owners[i]);
        CTxInput* vin = utxo->add_vin();
        vin->add_prevout()->set_hash(PrevHash(std::to_string(i)));
        vin->set_sequence(static_cast<uint32_t>(i));
        if (i == 1)
        {
            vin->set_contractaddr(contract);
        }
    }
    utxo->add_vout()->set_addr(B());
    ASSERT_EQ(SigTx(tx, A()), 0);
    EXPECT_TRUE(tx.utxo().vin(1).has_vinsign() == false);
    // Inputs 0 and 2 both carry A's key although the first owner is B: the signer is the address
    // given to SigTx, not the matching owner.
    for (int i : {0, 2})
    {
        SCOPED_TRACE(i);
        const CTxInput& vin = tx.utxo().vin(i);
        EXPECT_EQ(vin.vinsign().pub(), DevAccountsHeld::Pub(A()));
        EXPECT_EQ(ca_algorithm::VerifySign(vin.vinsign(), TxHelper::VinSignBase(vin)), 0);
    }
    // Three owners give three signatures, the contract included, even though its input has none.
    ASSERT_EQ(tx.utxo().multisign_size(), 3);
    // Taking the base after signing works because it omits owner signatures. It does include the
    // input signatures, so these checks pass only if SigTx signed the inputs first.
    const std::string base = TxHelper::MultiSignBase(tx.utxo());
    for (const auto& sign : tx.utxo().multisign())
    {
        EXPECT_EQ(sign.pub(), DevAccountsHeld::Pub(A()));
        EXPECT_EQ(ca_algorithm::VerifySign(sign, base), 0);
    }
}

TEST_F(TxContent, SigTxRefusesFewerInputsThanOwnersWithoutSigning)
{
    CTransaction tx;
    tx.mutable_utxo()->add_owner(A());
    tx.mutable_utxo()->add_owner(B());
    tx.mutable_utxo()->add_vin()->add_prevout()->set_hash(PrevHash("only"));
    const CTransaction before = tx;
    // One input for two owners fails, and the byte comparison shows that the one input was not
    // signed along the way.
    EXPECT_EQ(SigTx(tx, A()), -1);
    EXPECT_EQ(tx.SerializeAsString(), before.SerializeAsString());

    CTransaction unheld = before;
    // Dropping the second owner leaves one owner and one input, so the count no longer causes the
    // refusal; the -1 now comes from the account that is not held.
    unheld.mutable_utxo()->mutable_owner()->RemoveLast();
    EXPECT_EQ(SigTx(unheld, DevAccounts().nodes[40].address), -1);
}

TEST_F(TxContent, OwnersAreTheInputSignersInOrderOfFirstAppearance)
{
    TxDraft d = TransferDraft(A(), B(), C());
    // The signers are A, B, A. The repeat is dropped and A keeps its first place, which gives {A,
    // B}.
    d.inputs = {{A(), {{PrevHash("1"), 0}}, ""}, {B(), {{PrevHash("2"), 0}}, ""}, {A(), {{PrevHash("3"), 0}}, ""}};
    EXPECT_EQ(TxHelper::GetTxOwner(Finish(d)), (std::vector<std::string>{A(), B()}));
    EXPECT_TRUE(TxHelper::GetTxOwner(CTransaction()).empty());
}

TEST(TxKind, TimeOutIsStrictOnBothSidesOfNow)
{
    const uint64_t now = 1750000000000000;
    struct Case
    {
        uint32_t txType;
        int64_t offset;  // tx time - now
        int expected;
    };
    const int64_t s10 = 10000000;
    const int64_t s30 = 30000000;
    // The limit itself is already too far: for type 1 an offset of 10000000 fails and 9999999
    // passes, in the past and in the future alike. Types 7 and 8 have the wider limit of 30000000,
    // so type 7 passes at -10000000 where type 1 fails.
    const std::vector<Case> cases = {
        {1, -s10, -1}, {1, -(s10 - 1), 0}, {1, s10, -1}, {1, s10 - 1, 0}, {1, 0, 0},
        {99, -s10, -1}, {2, -(s10 - 1), 0},
        {7, -s30, -1}, {7, -(s30 - 1), 0}, {7, s30, -1}, {7, s30 - 1, 0}, {7, -s10, 0},
        {8, -s30, -1}, {8, -(s30 - 1), 0}, {8, s30, -1}, {8, s30 - 1, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.txType) + " at " + std::to_string(c.offset));
        CTransaction tx;
        tx.set_txtype(c.txType);
        // The sum is done in signed arithmetic so that negative offsets work, then converted back
        // to the field's unsigned type.
        tx.set_time(static_cast<uint64_t>(static_cast<int64_t>(now) + c.offset));
        EXPECT_EQ(VerifyTxTimeOut(tx, now), c.expected);
    }
}

TEST(TxKind, TypeTextAndMultiSignShape)
{
    CTransaction tx;
    // The match is exact: a different case, a trailing space or an empty text all give -1.
    for (const auto& [type, kind] : std::vector<std::pair<std::string, int>>{
             {"Genesis", 0}, {"Tx", 1}, {"tx", -1}, {"", -1}, {"Tx ", -1}})
    {
        tx.set_type(type);
        EXPECT_EQ(GetTransactionType(tx), kind) << type;
    }

    const std::string owner = DevAccounts().nodes[0].address;
    // The inputs stay empty, so the result can rest only on the counts, the type and the owner
    // address. Starting from the accepted shape of one owner, one input and type 1, each later
    // check breaks one condition.
    auto shaped = [&](int owners, int vins, uint32_t txType, const std::string& addr) {
        CTransaction t;
        for (int i = 0; i < owners; ++i) t.mutable_utxo()->add_owner(addr);
        for (int i = 0; i < vins; ++i) t.mutable_utxo()->add_vin();
        t.set_txtype(txType);
        return IsMultiSign(t);
    };
    EXPECT_EQ(shaped(1, 1, 1, owner), 1);
    EXPECT_EQ(shaped(1, 2, 1, owner), 0);
    EXPECT_EQ(shaped(2, 1, 1, owner), 0);
    EXPECT_EQ(shaped(1, 1, 2, owner), 0);
    EXPECT_EQ(shaped(1, 1, 8, owner), 0);
    // Cutting off the first character makes the address invalid while everything else still fits.
    EXPECT_EQ(shaped(1, 1, 1, owner.substr(1)), 0);
}

TEST(TxKind, TxInfoTextIsCompactWithSortedKeys)
{
    // Keys sort by byte value at every level, so "C" comes before "a". The é is written as it is,
    // not as an escape.
    const std::string text = MakeTxInfoData({{"b", 1}, {"a", {{"z", "é"}, {"y", 0.5}}}, {"C", -2}});
    EXPECT_EQ(text, "{\"TxInfo\":{\"C\":-2,\"a\":{\"y\":0.5,\"z\":\"é\"},\"b\":1}}");
    // A lone 0xff byte is not valid UTF-8. The helper answers with an empty string and lets no
    // exception out.
    EXPECT_EQ(MakeTxInfoData({{"s", std::string("\xff")}}), "");
}
