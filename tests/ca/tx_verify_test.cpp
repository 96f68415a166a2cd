// The stateless rules of a received transaction.
#include <climits>
#include <functional>

#include <gtest/gtest.h>

#include "tx_fixture.h"
#include "utils/address_util.h"

using namespace txtest;
namespace gca = global::ca;

namespace
{
// A checksum address made invalid by its letter case.
std::string Lower(std::string addr)
{
    for (auto& c : addr)
    {
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return addr;
}

// Changes a single bit, so the result is certain to differ while the length stays the same. The
// string must not be empty.
void FlipFirstByte(std::string* bytes)
{
    (*bytes)[0] = static_cast<char>((*bytes)[0] ^ 0x01);
}

// Tells whether the account manager has the account. Changed asks this before each signature it
// makes, so an address that was altered or is not an account gets no signature instead of failing
// the helper.
bool Held(const std::string& addr)
{
    return MagicSingleton<AccountManager>::GetInstance()->IsExist(addr);
}

// How a changed transaction is signed again.
struct Resign
{
    // When false, the burn output keeps whatever value the change gave it, which the rows about a
    // wrong burn need.
    bool fixGas = true;                    // burn the gas of the changed transaction
    bool ownerSigns = true;                // owner signatures of the held owners
    // Empty means the transaction's own owners sign. Naming others here makes signatures that are
    // valid in themselves but come from the wrong key.
    std::vector<std::string> ownerSigners{};  // instead of the owners
    bool setupConsent = true;              // a set-up: its key's consent, when held
    // Runs before the hash is computed, so what it changes is covered by the hash and the
    // verify-signature but not by the owner signatures already made.
    std::function<void(CTransaction&)> afterOwnerSigns{};
    std::string verifySigner{};            // instead of the identity
    // Runs last, so nothing is recomputed over its changes. This is the place to damage the hash
    // or the verify-signatures themselves.
    std::function<void(CTransaction&)> end{};  // after hash and verify-signature
};

// Applies `change` to a finished transaction and redoes what follows it: the gas burn,
// the owner signatures, the hash and the verify-signature. Input signatures stay.
CTransaction Changed(CTransaction tx, const std::function<void(CTransaction&)>& change, const Resign& how = {})
{
    // An empty change is allowed: the transaction is then only signed again, with the fault coming
    // from the other settings.
    if (change)
    {
        change(tx);
    }
    CTxUtxo* utxo = tx.mutable_utxo();
    // The gas is redone only while the last output is still the burn. It has to follow the change
    // and precede the signatures, because the owner signatures cover the outputs.
    if (how.fixGas && utxo->vout_size() > 0 && utxo->vout(utxo->vout_size() - 1).addr() == gca::kVirtualBurnGasAddr)
    {
        uint64_t gas = 0;
        CalculateGas(tx, gas);
        utxo->mutable_vout(utxo->vout_size() - 1)->set_value(static_cast<int64_t>(gas));
    }
    // The old owner signatures were made over the unchanged content and would fail with a code
    // other than the one a row is after.
    utxo->clear_multisign();
    if (how.ownerSigns)
    {
        std::vector<std::string> signers = how.ownerSigners;
        if (signers.empty())
        {
            // The set makes an owner listed twice sign once, so the row with a repeated transfer
            // owner fails on the repetition and not on its signatures.
            std::set<std::string> owners(utxo->owner().begin(), utxo->owner().end());
            const bool contractKind =
                tx.txtype() == gca::kTxTypeDeployContract || tx.txtype() == gca::kTxTypeCallContract;
            for (const auto& vin : utxo->vin())
            {
                // Only contract kinds drop the contract address from the signers. The stake row
                // that puts its owner into contractaddr still needs that owner's signature to get
                // past the -11 rule and reach -36.
                if (contractKind)
                {
                    owners.erase(vin.contractaddr());  // a contract's balance has no key
                }
            }
            signers.assign(owners.begin(), owners.end());
        }
        for (const auto& s : signers)
        {
            if (Held(s))
            {
                EXPECT_EQ(TxHelper::AddMutilSign(s, tx), 0);
            }
        }
    }
    if (how.setupConsent && tx.txtype() == gca::kTxTypeDeclaration)
    {
        // With exceptions turned off, broken JSON gives a discarded value that is not an object.
        // The checks below then stop before any indexing, so a row with unreadable data passes
        // through here without a consent.
        nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
        const std::string key = data.is_object() && data[gca::kTxInfo].is_object() &&
                                        data[gca::kTxInfo][gca::kMultiSignPub].is_string()
                                    ? GenerateAddr(Base64Decode(data[gca::kTxInfo][gca::kMultiSignPub]))
                                    : std::string();
        if (Held(key))
        {
            EXPECT_EQ(TxHelper::AddMultiSignSetupSign(key, tx), 0);
        }
    }
    // The consent is already in place here, so a hook may change the data under it, as the row
    // about a changed threshold does.
    if (how.afterOwnerSigns)
    {
        how.afterOwnerSigns(tx);
    }
    tx.clear_verifysign();
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    // If the identity was cleared or lost its checksum, no verify-signature is made. That does not
    // disturb the result: such rows fail at -6 or -7, and a transaction without any
    // verify-signature is accepted anyway.
    const std::string verifier = how.verifySigner.empty() ? tx.identity() : how.verifySigner;
    if (Held(verifier))
    {
        EXPECT_EQ(TxHelper::AddVerifySign(verifier, tx), 0);
    }
    if (how.end)
    {
        how.end(tx);
    }
    return tx;
}

// The index must name an existing output. The burn is recalculated afterwards unless the row turns
// that off.
void SetVout(CTransaction& tx, int i, const std::string& addr, int64_t value)
{
    tx.mutable_utxo()->mutable_vout(i)->set_addr(addr);
    tx.mutable_utxo()->mutable_vout(i)->set_value(value);
}

// Inserts an output before the burn.
void AddVout(CTransaction& tx, const std::string& addr, int64_t value)
{
    // The burn is copied first because its slot is overwritten with the new output; the copy then
    // goes to the end. Changed looks for the burn in the last place only, so the order must hold.
    // The transaction needs at least one output beforehand.
    CTxUtxo* utxo = tx.mutable_utxo();
    CTxOutput burn = utxo->vout(utxo->vout_size() - 1);
    utxo->mutable_vout(utxo->vout_size() - 1)->set_addr(addr);
    utxo->mutable_vout(utxo->vout_size() - 1)->set_value(value);
    *utxo->add_vout() = burn;
}
}  // namespace

// Each helper builds a fresh finished transaction of one kind from the same few accounts, so tests
// can break one without touching another. The accounts must exist before anything is signed, and
// the store supplies the top height the rules read.
class TxVerify : public ::testing::Test
{
protected:
    DevAccountsHeld _accounts{4};
    // At top height 1 the least stake is 20000 coins; at height 0 it would be 2000, and the row
    // staking 19999 would pass.
    ScratchStore _store{1};

    std::string A() const { return _accounts.Node(0); }
    std::string B() const { return _accounts.Node(1); }
    std::string Issuer() const { return _accounts.Node(2); }
    std::string Inv(size_t i) const { return _accounts.Investor(i); }

    CTransaction Transfer() const { return Finish(TransferDraft(A(), B(), Issuer())); }
    // The default amount is exactly the least stake at the fixture's top height, so one coin less
    // already fails.
    CTransaction Stake(int64_t amount = 20000 * kCoin) const { return Finish(StakeDraft(A(), amount)); }
    CTransaction Unstake() const { return Finish(UnstakeDraft(A())); }
    CTransaction Invest() const { return Finish(InvestDraft(Inv(0), A())); }
    CTransaction Disinvest() const { return Finish(DisinvestDraft(Inv(0), A())); }
    // An empty signer list stands for the two default signers, so a set-up without any signer
    // cannot be asked for through this helper. Inv(1) is the address that becomes multi-sign and
    // therefore has to consent.
    CTransaction MultiSign(std::vector<std::string> signers = {}, uint64_t threshold = 2) const
    {
        if (signers.empty())
        {
            signers = {Inv(2), Inv(3)};
        }
        return Finish(MultiSignDraft(A(), Inv(1), signers, threshold));
    }
    CTransaction Bonus() const { return Finish(BonusDraft(A(), {Inv(0), Inv(1)})); }
    CTransaction Deploy() const { return Finish(DeployDraft(A(), Issuer())); }
    CTransaction Call() const { return Finish(CallDraft(A(), B(), Inv(3), Issuer())); }

    std::vector<std::pair<std::string, CTransaction>> AllKinds() const
    {
        return {{"transfer", Transfer()}, {"stake", Stake()},   {"unstake", Unstake()},
                {"invest", Invest()},     {"disinvest", Disinvest()}, {"multi-sign", MultiSign()},
                {"bonus", Bonus()},       {"deploy", Deploy()}, {"call", Call()}};
    }
};

// This is the ground the broken rows stand on: since each kind passes unchanged, a failure after
// one change comes from that change.
TEST_F(TxVerify, OneValidSignedTransactionOfEachKindPasses)
{
    for (const auto& [name, tx] : AllKinds())
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
    }
}

// One broken rule per row, in the order the rules run: each row must fail with its
// own code, so an earlier rule that misfires or a later rule run too early shows.
TEST_F(TxVerify, EachBrokenRuleGivesItsCodeInRuleOrder)
{
    using Change = std::function<void(CTransaction&)>;
    // The transaction is given as a function, so each row builds its own when its turn comes. The
    // change is applied before signing and the settings in how decide what is signed again and by
    // whom.
    struct Case
    {
        int code;
        const char* what;
        std::function<CTransaction()> base;
        Change change;
        Resign how;
    };
    auto transfer = [this] { return Transfer(); };
    auto stake = [this] { return Stake(); };
    auto unstake = [this] { return Unstake(); };
    auto invest = [this] { return Invest(); };
    auto disinvest = [this] { return Disinvest(); };
    auto multi = [this] { return MultiSign(); };
    auto bonus = [this] { return Bonus(); };
    auto deploy = [this] { return Deploy(); };
    auto call = [this] { return Call(); };
    // The JSON is captured by value because the returned change runs later, in the loop, when the
    // argument of this call is gone.
    auto data = [](nlohmann::json info) { return [info](CTransaction& t) { t.set_data(MakeTxInfoData(info)); }; };
    const std::string a = A();
    const std::string b = B();
    const std::string multiAddr = Inv(1);
    const std::string stakeHash = PrevHash("stake");

    // A row breaks content through its change when the signatures should cover the break, so that
    // they stay valid and do not answer first. It works through how when the hash or a signature
    // is itself the fault. Rows sharing a code reach the same rule in different ways.
    const std::vector<Case> cases = {
        {-1, "version 1", transfer, [](CTransaction& t) { t.set_version(1); }, {}},
        {-2, "type tx", transfer, [](CTransaction& t) { t.set_type("tx"); }, {}},
        {-3, "time at the genesis day", transfer, [](CTransaction& t) { t.set_time(gca::kTxTimeFloor); }, {}},
        {-4, "short hash", transfer, {}, {.end = [](CTransaction& t) { t.set_hash("abc"); }}},
        {-5, "wrong hash", transfer, {}, {.end = [](CTransaction& t) { t.set_hash(Getsha256hash("x")); }}},
        {-6, "no identity", transfer, [](CTransaction& t) { t.clear_identity(); }, {}},
        {-7, "identity not checksummed", transfer, [](CTransaction& t) { t.set_identity(Lower(t.identity())); }, {}},
        {-8, "no owner", transfer, [](CTransaction& t) { t.mutable_utxo()->clear_owner(); }, {}},
        {-9, "no input", transfer, [](CTransaction& t) { t.mutable_utxo()->clear_vin(); }, {}},
        {-10, "two outputs", transfer,
         [](CTransaction& t) { t.mutable_utxo()->mutable_vout()->DeleteSubrange(0, 1); }, {}},
        {-11, "no owner signature", transfer, {}, {.ownerSigns = false}},
        {-12, "data not JSON", stake, [](CTransaction& t) { t.set_data("{\"TxInfo\":"); }, {}},
        {-12, "data a JSON array", stake, [](CTransaction& t) { t.set_data("[1,2]"); }, {}},
        {-13, "consensus 6", stake, [](CTransaction& t) { t.set_consensus(6); }, {}},
        {-14, "stake type", stake,
         data({{gca::kStakeType, "Other"}, {gca::kStakeAmount, 20000 * kCoin}}), {}},
        {-15, "unstake utxo", unstake, data({{gca::kUnstakeUtxo, "abc"}}), {}},
        {-16, "bonus address", invest,
         data({{gca::kInvestType, "Normal"}, {gca::kBonusAddr, Lower(a)}, {gca::kInvestAmount, 5000 * kCoin}}), {}},
        {-17, "invest type", invest,
         data({{gca::kInvestType, "Other"}, {gca::kBonusAddr, a}, {gca::kInvestAmount, 5000 * kCoin}}), {}},
        {-18, "disinvest utxo", disinvest, data({{gca::kBonusAddr, a}, {gca::kDisinvestUtxo, "abc"}}), {}},
        {-19, "bonus output count", bonus, data({{gca::kBonusAmount, 1}, {gca::kBonusAddrList, 5}}), {}},
        {-20, "multi-sign four outputs without the new address", multi,
         [b](CTransaction& t) {
             // Output 0 now pays someone other than the new address and a fourth output is added
             // as well. Both faults are present, and -20 shows that the address is judged before
             // the number of outputs, which would give -27.
             SetVout(t, 0, b, 1 * kCoin);
             AddVout(t, b, 1);
         },
         {}},
        // Saving registers output 0: a set-up naming one key must not make another
        // address multi-sign.
        {-20, "multi-sign output 0 to another address", multi, [b](CTransaction& t) { SetVout(t, 0, b, 1 * kCoin); },
         {}},
        {-20, "multi-sign output 0 not an address", multi, [](CTransaction& t) { SetVout(t, 0, "VirtualStake", 1); },
         {}},
        {-21, "one signer", multi,
         [this](CTransaction& t) { t = MultiSign({Inv(2)}); }, {}},
        {-22, "signer not an address", multi,
         [this](CTransaction& t) { t = MultiSign({Inv(2), Lower(Inv(3))}); }, {}},
        {-23, "signer twice", multi,
         [this](CTransaction& t) { t = MultiSign({Inv(2), Inv(2)}); }, {}},
        {-24, "threshold above the signers", multi,
         [this](CTransaction& t) { t = MultiSign({Inv(2), Inv(3)}, 3); }, {}},
        {-25, "unknown kind", stake, [](CTransaction& t) { t.set_txtype(9); }, {}},
        {-26, "stake amount missing", stake, data({{gca::kStakeType, "Net"}}), {}},
        {-26, "stake amount a string", stake, data({{gca::kStakeType, "Net"}, {gca::kStakeAmount, "1"}}), {}},
        {-26, "no TxInfo", stake, [](CTransaction& t) { t.set_data("{}"); }, {}},
        {-27, "stake four outputs", stake, [a](CTransaction& t) { AddVout(t, a, 1); }, {}},
        {-27, "multi-sign four outputs paying the new address", multi,
         [multiAddr](CTransaction& t) {
             // Here each output before the burn pays the new address, so the -20 rule is satisfied
             // and the count of four is the fault left to find.
             SetVout(t, 1, multiAddr, 10 * kCoin);
             AddVout(t, multiAddr, 1);
         },
         {}},
        {-30, "owner not checksummed", transfer,
         [](CTransaction& t) { t.mutable_utxo()->set_owner(0, Lower(t.utxo().owner(0))); }, {.ownerSigners = {a}}},
        {-31, "stake of two owners", stake, [b](CTransaction& t) { t.mutable_utxo()->add_owner(b); }, {}},
        {-32, "transfer owner twice", transfer, [a](CTransaction& t) { t.mutable_utxo()->add_owner(a); }, {}},
        {-33, "transfer of two owners", transfer, [b](CTransaction& t) { t.mutable_utxo()->add_owner(b); }, {}},
        {-34, "input without key", transfer,
         [](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->clear_pub(); }, {}},
        {-35, "contract input with a key", call,
         [](CTransaction& t) {
             *t.mutable_utxo()->mutable_vin(1)->mutable_vinsign() = t.utxo().vin(0).vinsign();
         },
         {}},
        {-36, "contract input in a stake", stake,
         [a](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->set_contractaddr(a); }, {}},
        {-37, "input spends nothing", transfer,
         [](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->clear_prevout(); }, {}},
        {-38, "previous hash too short", transfer,
         [](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->mutable_prevout(0)->set_hash(std::string(63, 'a')); },
         {}},
        {-39, "input signed by another", transfer,
         [b](CTransaction& t) {
             // The other account signs the correct content of this input, so the signature matches
             // the key it comes with. What is wrong is whose key it is, which gives -39 and not
             // the -66 of a broken signature.
             std::string sig, pub;
             CTxInput* vin = t.mutable_utxo()->mutable_vin(0);
             // A failed ASSERT leaves only this lambda, not the test; the loop would go on and
             // verify the half-changed transaction. The macro also requires the lambda to return
             // void.
             ASSERT_EQ(TxHelper::Sign(b, TxHelper::VinSignBase(*vin), sig, pub), 0);
             vin->mutable_vinsign()->set_sign(sig);
             vin->mutable_vinsign()->set_pub(pub);
         },
         {}},
        {-40, "sequence 1", transfer, [](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->set_sequence(1); }, {}},
        {-41, "unstake names two outputs twice", unstake,
         [](CTransaction& t) {
             // The second input repeats its own output and also names that of the first input, so
             // two outputs occur twice. One repeated output would be accepted for an unstake, as
             // the limits test shows.
             CTxInput* vin = t.mutable_utxo()->mutable_vin(1);
             *vin->add_prevout() = vin->prevout(0);
             *vin->add_prevout() = t.utxo().vin(0).prevout(0);
         },
         {}},
        {-42, "transfer names one output twice", transfer,
         [](CTransaction& t) {
             // A transfer has no such allowance: a single repeated output is already refused.
             CTxInput* vin = t.mutable_utxo()->mutable_vin(0);
             *vin->add_prevout() = vin->prevout(0);
         },
         {}},
        {-43, "1001 outputs", transfer,
         [b](CTransaction& t) {
             // The transfer has 3 outputs with its burn, and 3 + 998 = 1001, one above the limit
             // of 1000.
             for (int i = 0; i < 998; ++i) AddVout(t, b, 1);
         },
         {}},
        {-44, "burn to an address", transfer, [b](CTransaction& t) { SetVout(t, 2, b, t.utxo().vout(2).value()); },
         {.fixGas = false}},
        {-46, "burn one unit short", transfer,
         [](CTransaction& t) { SetVout(t, 2, gca::kVirtualBurnGasAddr, t.utxo().vout(2).value() - 1); },
         {.fixGas = false}},
        {-47, "stake output differs from the amount", stake,
         [](CTransaction& t) { SetVout(t, 0, gca::kVirtualStakeAddr, 20001 * kCoin); }, {}},
        {-47, "stake output not locked", stake, [a](CTransaction& t) { SetVout(t, 0, a, 20000 * kCoin); }, {}},
        {-48, "stake below the least", [this] { return Stake(19999 * kCoin); }, {}, {}},
        {-49, "stake change not an address", stake,
         [a](CTransaction& t) { SetVout(t, 1, Lower(a), t.utxo().vout(1).value()); }, {}},
        {-51, "invest output not locked", invest,
         [](CTransaction& t) { SetVout(t, 0, gca::kVirtualStakeAddr, 5000 * kCoin); }, {}},
        {-52, "invest change not an address", invest,
         [](CTransaction& t) { SetVout(t, 1, "VirtualInvest", t.utxo().vout(1).value()); }, {}},
        {-54, "multi-sign output negative", multi,
         [multiAddr](CTransaction& t) { SetVout(t, 0, multiAddr, -1); }, {}},
        {-55, "multi-sign change to another", multi, [b](CTransaction& t) { SetVout(t, 1, b, 1); }, {}},
        {-57, "deploy output not burnt", deploy, [a](CTransaction& t) { SetVout(t, 0, a, 2 * kCoin); }, {}},
        {-58, "payment not an address", transfer, [b](CTransaction& t) { SetVout(t, 0, Lower(b), 1); }, {}},
        {-59, "payment negative", transfer, [b](CTransaction& t) { SetVout(t, 0, b, -1); }, {}},
        {-59, "unstake release negative", unstake, [a](CTransaction& t) { SetVout(t, 0, a, -1); }, {}},
        // Negative change of the kinds whose change the kind rules check only for its
        // address: the locked output would exceed the inputs.
        {-60, "stake change negative", stake, [a](CTransaction& t) { SetVout(t, 1, a, -5 * kCoin); }, {}},
        {-60, "invest change negative", invest,
         [this](CTransaction& t) { SetVout(t, 1, Inv(0), -5 * kCoin); }, {}},
        {-60, "multi-sign change negative", multi, [a](CTransaction& t) { SetVout(t, 1, a, -5 * kCoin); }, {}},
        {-60, "deploy cost negative", deploy,
         [](CTransaction& t) { SetVout(t, 0, gca::kVirtualDeployContractAddr, -2 * kCoin); }, {}},
        {-60, "call cost negative", call,
         [](CTransaction& t) { SetVout(t, 0, gca::kVirtualCallContractAddr, -1); }, {}},
        {-61, "outputs overflow their sum", transfer,
         [a, b](CTransaction& t) {
             // Both values are valid on their own, so the check for negative payments lets them
             // through. Only adding them fails: LLONG_MAX + 1 does not fit a signed 64-bit sum.
             SetVout(t, 0, b, LLONG_MAX);
             SetVout(t, 1, a, 1);
         },
         {}},
        {-66, "input signature broken, four outputs", transfer,
         [b](CTransaction& t) {
             // The fourth output is essential. A one-owner transfer of three outputs passes even
             // with this broken input signature, because the owner signature covers its inputs;
             // with four outputs the input signature is checked.
             AddVout(t, b, 1);
             FlipFirstByte(t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->mutable_sign());
         },
         {}},
        {-66, "call input signature broken", call,
         [](CTransaction& t) { FlipFirstByte(t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->mutable_sign()); },
         {}},
        // The one-owner shape whose owner signature covers a transfer's inputs does not
        // excuse a contract kind: A's input spent with a garbage signature, the owner
        // signature made by a stranger.
        {-66, "deploy spending another's input, garbage input signature, signed by a stranger", deploy,
         [](CTransaction& t) { FlipFirstByte(t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->mutable_sign()); },
         {.ownerSigners = {b}}},
        {-66, "deploy input signature broken", deploy,
         [](CTransaction& t) { FlipFirstByte(t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->mutable_sign()); },
         {}},
        {-68, "owner signature broken", stake, {},
         {.afterOwnerSigns = [](CTransaction& t) { FlipFirstByte(t.mutable_utxo()->mutable_multisign(0)->mutable_sign()); }}},
        {-69, "single-input transfer signed by a co-signer only", transfer, {}, {.ownerSigners = {b}}},
        {-70, "stake signed by another", stake, {}, {.ownerSigners = {b}}},
        {-70, "stake signed by the owner and another", stake, {}, {.ownerSigners = {a, b}}},
        {-70, "deploy signed by another", deploy, {}, {.ownerSigners = {b}}},
        {-70, "call signed by another", call, {}, {.ownerSigners = {b}}},
        {-70, "call without an owner signature of its key owner", call, {}, {.ownerSigners = {Inv(3)}}},
        {-71, "14 verify signatures", transfer, {},
         {.end = [](CTransaction& t) {
             // One signature is present already, and 1 + 13 = 14 is one above the limit. The
             // copies are of a valid signature, so only their number is at fault.
             for (int i = 0; i < 13; ++i) *t.add_verifysign() = t.verifysign(0);
         }}},
        {-72, "stake verified by another node", stake, {}, {.verifySigner = b}},
        {-74, "verify signature broken", transfer, {},
         {.end = [](CTransaction& t) { FlipFirstByte(t.mutable_verifysign(0)->mutable_sign()); }}},
        {-76, "info of 1025 bytes", transfer, [](CTransaction& t) { t.set_info(std::string(1025, 'i')); }, {}},
        {-77, "reserve0 set", transfer, [](CTransaction& t) { t.set_reserve0("x"); }, {}},
        {-77, "reserve1 set", transfer, [](CTransaction& t) { t.set_reserve1("x"); }, {}},
        // Only the holder of the key may make its address multi-sign.
        {-78, "multi-sign set-up without its key's consent", multi, {}, {.setupConsent = false}},
        {-78, "multi-sign consent by another key", multi, {},
         {.setupConsent = false,
          .afterOwnerSigns = [b](CTransaction& t) { ASSERT_EQ(TxHelper::AddMultiSignSetupSign(b, t), 0); }}},
        {-78, "multi-sign consent over the inputs and outputs only", multi, {},
         {.setupConsent = false,
          .afterOwnerSigns = [multiAddr](CTransaction& t) {
              // The right key signs, but only the inputs and outputs, as an ordinary owner
              // signature does. The signers and threshold are in the data, so such a signature
              // must not count as consent to them.
              std::string sig, pub;
              ASSERT_EQ(TxHelper::Sign(multiAddr, TxHelper::MultiSignBase(t.utxo()), sig, pub), 0);
              CSign* sign = t.mutable_utxo()->add_multisign();
              sign->set_sign(sig);
              sign->set_pub(pub);
          }}},
        {-78, "multi-sign consent given before the threshold changed", multi, {},
         {.afterOwnerSigns = [](CTransaction& t) {
             // The consent was made for a threshold of 2 and the data now says 1. The hash and
             // verify-signature are made after this hook and fit the new data, which leaves the
             // outdated consent as the fault.
             std::string data = t.data();
             const std::string from = "\"SignThreshold\":2";
             const size_t at = data.find(from);
             // If the data were written differently, for example with a space after the colon, the
             // search would find nothing and replace would throw for a position past the end.
             ASSERT_NE(at, std::string::npos) << data;
             data.replace(at, from.size(), "\"SignThreshold\":1");
             t.set_data(data);
         }}},
    };
    // Codes are negative and must not rise from row to row; 0 lets the first row in, and equal
    // neighbours are allowed. A new row therefore belongs beside the others with its code.
    int last = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.what);
        EXPECT_LE(c.code, last) << "rows out of rule order";
        last = c.code;
        // The change is applied to a valid transaction and the rest is redone around it, so the
        // first rule that objects should be the one the row names.
        const CTransaction tx = Changed(c.base(), c.change, c.how);
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), c.code);
    }
}

TEST_F(TxVerify, LimitsPassAtTheirBoundAndFailOnePast)
{
    const std::string a = A();
    const std::string b = B();
    // A stake spending `n` inputs of its one owner (account kinds accept a repeated owner).
    auto stakeWithInputs = [&](int n) {
        // Each input spends an output with its own hash, so the rules about repeated outputs stay
        // out of the way and the number of inputs alone decides.
        TxDraft d = StakeDraft(a);
        d.inputs.clear();
        for (int i = 0; i < n; ++i)
        {
            d.inputs.push_back({a, {{PrevHash("in " + std::to_string(i)), 0}}, ""});
        }
        return Finish(d);
    };
    auto transferWithVouts = [&](int n) {
        TxDraft d = TransferDraft(a, b, Issuer());
        // The + 1 stands for the burn that Finish adds. For n = 1000 the loop stops at 999 drafted
        // outputs, and the finished transaction has 1000.
        while (static_cast<int>(d.vouts.size()) + 1 < n)
        {
            d.vouts.insert(d.vouts.begin(), {b, 1});
        }
        return Finish(d);
    };
    // A bonus has two outputs besides those of its investors: three investors make 5, which
    // matches a listed 5, while four make 6 and the same listed 5 fails with -19.
    auto bonusOf = [&](size_t investors, uint64_t listed) {
        std::vector<std::string> list;
        for (size_t i = 0; i < investors; ++i)
        {
            list.push_back(Inv(i));
        }
        TxDraft d = BonusDraft(a, list);
        d.data = MakeTxInfoData({{gca::kBonusAmount, 1}, {gca::kBonusAddrList, listed}});
        return Finish(d);
    };
    // Only the second input's outputs are replaced. The first keeps those of the draft, so an
    // output named in both counts as repeated.
    auto unstakeNaming = [&](const std::vector<std::pair<std::string, uint32_t>>& second) {
        TxDraft d = UnstakeDraft(a);
        d.inputs[1].prevOuts = second;
        return Finish(d);
    };
    struct Case
    {
        int code;
        const char* what;
        CTransaction tx;
    };
    // Most limits come as a pair, the last accepted value and the first refused one, for instance
    // 100 and 101 inputs. These transactions are built while the table is, unlike the rows of the
    // rule test.
    const std::vector<Case> cases = {
        {0, "time one microsecond after the floor",
         Changed(Transfer(), [](CTransaction& t) { t.set_time(gca::kTxTimeFloor + 1); })},
        {0, "100 inputs", stakeWithInputs(100)},
        {-9, "101 inputs", stakeWithInputs(101)},
        {0, "1000 outputs", transferWithVouts(1000)},
        {-43, "1001 outputs", transferWithVouts(1001)},
        {0, "payment of 0", Changed(Transfer(), [&](CTransaction& t) { SetVout(t, 0, b, 0); })},
        {0, "one-owner transfer of three outputs: input signature covered by the owner's",
         Changed(Transfer(),
                 [](CTransaction& t) { FlipFirstByte(t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->mutable_sign()); })},
        {0, "multi-sign threshold 0", MultiSign({Inv(2), Inv(3)}, 0)},
        {0, "multi-sign threshold equal to the signers", MultiSign({Inv(2), Inv(3)}, 2)},
        {0, "bonus listing its 5 outputs", bonusOf(3, 5)},
        {-19, "bonus listing 5 of 6 outputs", bonusOf(4, 5)},
        {0, "unstake naming one output twice", unstakeNaming({{PrevHash("stake"), 1}})},
        {-41, "unstake naming two outputs twice",
         unstakeNaming({{PrevHash("stake"), 1}, {PrevHash("fee"), 0}, {PrevHash("fee"), 0}})},
        {0, "13 verify signatures",
         Changed(Transfer(), {}, {.end = [](CTransaction& t) {
                     // 1 + 12 = 13 signatures is the largest number accepted; one more gives -71.
                     for (int i = 0; i < 12; ++i) *t.add_verifysign() = t.verifysign(0);
                 }})},
        {0, "no verify signature", Changed(Transfer(), {}, {.end = [](CTransaction& t) { t.clear_verifysign(); }})},
        {0, "info of 1024 bytes", Changed(Transfer(), [](CTransaction& t) { t.set_info(std::string(1024, 'i')); })},
        {0, "transfer with consensus 6", Changed(Transfer(), [](CTransaction& t) { t.set_consensus(6); })},
        {-13, "stake with consensus 6", Changed(Stake(), [](CTransaction& t) { t.set_consensus(6); })},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(c.tx), c.code);
    }
}

TEST_F(TxVerify, LeastStakeDependsOnTheTopHeight)
{
    struct Case
    {
        int64_t coins;
        int atTop0;
        int atTop1;
    };
    // The rows sit on both sides of each bound: 1999 fails at both heights, 2000 and 19999 pass
    // only while the top is 0, and 20000 passes at both.
    const std::vector<Case> cases = {{1999, -48, -48}, {2000, 0, -48}, {19999, 0, -48}, {20000, 0, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.coins);
        const CTransaction tx = Stake(c.coins * kCoin);
        // The same transaction is verified twice with only the stored top height changed in
        // between, so a different answer can come from nothing else.
        _store.SetTop(0);
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), c.atTop0);
        _store.SetTop(1);
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), c.atTop1);
    }
}

// Does not use the fixture, whose store already has a top height. Accounts are still needed to
// sign the transaction.
TEST(TxVerifyStore, UnreadableTopHeightRefusesAfterTheInputRules)
{
    DevAccountsHeld accounts(4);
    const CTransaction tx = Finish(TransferDraft(accounts.Node(0), accounts.Node(1), accounts.Node(2)));
    {
        // This check shows that the transaction is valid when a top height can be read. The inner
        // scope ends the first store before DBInit opens the second.
        ScratchStore store(1);
        ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
    }
    // A store that was never given a top height.
    char pattern[] = "/tmp/zor_tx_notop_XXXXXX";
    // mkdtemp writes the generated name into its argument, which is why the pattern is a writable
    // array and not a string literal.
    const std::filesystem::path dir = mkdtemp(pattern);
    ASSERT_TRUE(DBInit((dir / "data.db").string()));
    // The same code as for a burn to an address: here nothing is wrong with the transaction, but
    // the top height cannot be read.
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), -44);
    // An earlier rule still decides first.
    CTransaction late = tx;
    // The hash is left as it was, so the change makes it stale and the hash rule answers with -5
    // before the sequence rule could give -40.
    late.mutable_utxo()->mutable_vin(0)->set_sequence(3);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(late), -5);
    // The store is closed before its directory is removed, so its files are no longer open when
    // they are deleted.
    DBDestory();
    std::filesystem::remove_all(dir);
}

// Each bad signature differs from the good one in one respect, so the codes can be told apart: -1
// for a missing signature or key, -2 for an empty message, -3 for an unusable key and -4 for a
// mismatch.
TEST_F(TxVerify, VerifySignAnswersEachFailureApart)
{
    std::string sig, pub;
    ASSERT_EQ(TxHelper::Sign(A(), "message", sig, pub), 0);
    CSign good;
    good.set_sign(sig);
    good.set_pub(pub);
    EXPECT_EQ(ca_algorithm::VerifySign(good, "message"), 0);

    CSign noSign = good;
    noSign.clear_sign();
    CSign noPub = good;
    noPub.clear_pub();
    CSign badPub = good;
    badPub.set_pub("not a key");
    CSign otherKey = good;
    // This is a real key, only not the signer's. It therefore gets past the -3 check and fails in
    // the comparison with -4, just as a message differing in one letter does.
    otherKey.set_pub(DevAccountsHeld::Pub(B()));
    EXPECT_EQ(ca_algorithm::VerifySign(noSign, "message"), -1);
    EXPECT_EQ(ca_algorithm::VerifySign(noPub, "message"), -1);
    EXPECT_EQ(ca_algorithm::VerifySign(good, ""), -2);
    EXPECT_EQ(ca_algorithm::VerifySign(badPub, "message"), -3);
    EXPECT_EQ(ca_algorithm::VerifySign(otherKey, "message"), -4);
    EXPECT_EQ(ca_algorithm::VerifySign(good, "messagE"), -4);
}
