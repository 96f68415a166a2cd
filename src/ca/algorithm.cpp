/*
 * Hashes transactions, checks single Ed25519 signatures and runs an ordered chain of rules over a
 * transaction, next to plain console dumps. MemVerifyTransactionTx hands one VerifyContext through
 * the stages in turn and returns the first nonzero code. The envelope stage fills the parsed data,
 * the member stage the amounts and the multi-sign key, the owner stage the owner set and the input
 * stage the chain top. Output, signature and consent stages read these values and index into lists
 * whose sizes were checked before, so the stages cannot be reordered freely.
 */
#include "ca/algorithm.h"

#include <openssl/evp.h>

#include <iostream>
#include <sstream>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/test.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/base64.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace gca = global::ca;

std::string ca_algorithm::CalcTransactionHash(CTransaction tx)
{
    // The hash cannot cover itself, and the verify signatures are made over this hash, so both are
    // cleared first. Adding a verify signature leaves the hash as it was, while a change to
    // inputs, outputs, owner signatures or data alters the bytes hashed.
    tx.clear_hash();
    tx.clear_verifysign();
    return Getsha256hash(tx.SerializeAsString());
}

int ca_algorithm::VerifySign(const CSign& sign, const std::string& message)
{
    if (sign.sign().empty() || sign.pub().empty())
    {
        ERRORLOG("verify sign: empty signature or public key");
        return -1;
    }
    if (message.empty())
    {
        ERRORLOG("verify sign: empty message");
        return -2;
    }
    // Filled by GetEDPubKeyByBytes and released below.
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(sign.pub(), key))
    {
        ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
        return -3;
    }
    const bool ok = ED25519VerifyMessage(message, key, sign.sign());
    // The key is freed before the result is tested, so the success path and the -4 path both
    // release it.
    EVP_PKEY_free(key);
    if (!ok)
    {
        ERRORLOG("\033[31mPublic key verify sign failed!\033[0m");
        return -4;
    }
    return 0;
}

namespace
{
// What the earlier stages learned and the later ones read.
struct VerifyContext
{
    // Copied from the transaction before the first stage runs; the stages branch on it.
    uint32_t kind = 0;
    // Stays null for a transfer, since VerifyEnvelope returns before parsing its data.
    nlohmann::json txInfo;
    // Set for a stake alone, then compared with the value of output 0.
    uint64_t stakeAmount = 0;
    uint64_t investAmount = 0;
    // A set, so an owner listed twice counts once. VerifyOwners fills it; the input and signature
    // stages compare their signers with it.
    std::set<std::string> owners;
    uint64_t top = 0;
    std::string multiSignPub;  // a set-up's decoded "MultiSignPub"
};

// Kinds that act for a single account: VerifyOwners requires exactly one distinct owner for them.
bool IsAccountKind(uint32_t kind)
{
    return kind == gca::kTxTypeStake || kind == gca::kTxTypeUnstake || kind == gca::kTxTypeInvest ||
           kind == gca::kTxTypeDisinvest || kind == gca::kTxTypeDeclaration || kind == gca::kTxTypeBonus;
}

// The account kinds without bonus. A bonus has an output count that follows its own
// "BonusAddrList" number, so it cannot be held to three.
bool HasThreeVoutKind(uint32_t kind)
{
    return kind == gca::kTxTypeStake || kind == gca::kTxTypeUnstake || kind == gca::kTxTypeInvest ||
           kind == gca::kTxTypeDisinvest || kind == gca::kTxTypeDeclaration;
}

// A signed output value equal to an unsigned amount.
bool ValueIs(int64_t value, uint64_t amount)
{
    // The sign is tested before the cast: -1 cast to uint64_t becomes 18446744073709551615 and
    // would match an amount of that size.
    return value >= 0 && static_cast<uint64_t>(value) == amount;
}

// Readers of TxInfo members; a missing member or one of another JSON type throws.
const nlohmann::json& Member(const nlohmann::json& info, const std::string& key)
{
    return info.at(key);  // throws on a missing key and on a value that is no object
}

uint64_t UnsignedMember(const nlohmann::json& info, const std::string& key)
{
    const nlohmann::json& value = Member(info, key);
    // The JSON parser stores a non-negative integer as unsigned, so 5 passes while -5, 5.0 and "5"
    // are refused. Without this test get would convert -5 silently into a huge amount.
    if (!value.is_number_unsigned())
    {
        throw std::invalid_argument("\"" + key + "\" is not an unsigned integer");
    }
    return value.get<uint64_t>();
}

std::string StringMember(const nlohmann::json& info, const std::string& key)
{
    const nlohmann::json& value = Member(info, key);
    if (!value.is_string())
    {
        throw std::invalid_argument("\"" + key + "\" is not a string");
    }
    return value.get<std::string>();
}

std::vector<std::string> StringListMember(const nlohmann::json& info, const std::string& key)
{
    const nlohmann::json& value = Member(info, key);
    if (!value.is_array())
    {
        throw std::invalid_argument("\"" + key + "\" is not an array");
    }
    // An empty array gives an empty list without an error; bounds on the length are left to the
    // caller.
    std::vector<std::string> out;
    for (const auto& item : value)
    {
        if (!item.is_string())
        {
            throw std::invalid_argument("\"" + key + "\" holds an entry that is not a string");
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

// -1 .. -13: version, type, time, hash, identity, counts, data and consensus.
int VerifyEnvelope(const CTransaction& tx, VerifyContext& ctx)
{
    const CTxUtxo& utxo = tx.utxo();
    if (tx.version() != 0)
    {
        ERRORLOG("tx version {} is not 0", tx.version());
        return -1;
    }
    if (GetTransactionType(tx) != gca::kTransactionTypeTx)
    {
        ERRORLOG("tx type \"{}\" is not \"{}\"", tx.type(), gca::kTxSign);
        return -2;
    }
    if (tx.time() <= gca::kTxTimeFloor)
    {
        ERRORLOG("tx time {} is not after the genesis day", tx.time());
        return -3;
    }
    // The cheap length test comes first, so a hash of the wrong size is refused without
    // serialising the transaction.
    if (tx.hash().size() != gca::kHashLength)
    {
        ERRORLOG("tx hash length {} is not {}", tx.hash().size(), gca::kHashLength);
        return -4;
    }
    if (tx.hash() != ca_algorithm::CalcTransactionHash(tx))
    {
        ERRORLOG("tx hash {} differs from the computed one", tx.hash());
        return -5;
    }
    if (tx.identity().empty())
    {
        ERRORLOG("tx {} has no identity", tx.hash());
        return -6;
    }
    if (!isValidAddress(tx.identity()))
    {
        ERRORLOG("tx identity {} is not a valid address", tx.identity());
        return -7;
    }
    // Later stages read owner(0) with no test of their own and depend on this one.
    if (utxo.owner_size() == 0)
    {
        ERRORLOG("tx {} has no owner", tx.hash());
        return -8;
    }
    if (utxo.vin_size() < gca::kMinVinCount || utxo.vin_size() > gca::kMaxVinCount)
    {
        ERRORLOG("The number of vins must be less than or equal to 100!");
        return -9;
    }
    // This lower bound lets later stages read vout(0), vout(1) and vout(n - 1) without checking
    // the index. Lowering it would make those reads run past the end for short transactions.
    if (utxo.vout_size() < gca::kMinVoutCount)
    {
        ERRORLOG("tx {} has {} outputs, fewer than {}", tx.hash(), utxo.vout_size(), gca::kMinVoutCount);
        return -10;
    }
    // At least one entry must exist because VerifySignatures may read multisign(0).
    if (utxo.multisign_size() == 0)
    {
        ERRORLOG("tx {} has no owner signature", tx.hash());
        return -11;
    }
    if (ctx.kind == gca::kTxTypeTx)
    {
        return 0;  // a transfer carries no data and its consensus is not read
    }
    try
    {
        // Malformed text throws in parse, and an array or a plain number throws on the string key
        // below; both end as -12. An empty object passes with a null txInfo, which the member
        // readers then refuse for the kinds that need members.
        nlohmann::json data = nlohmann::json::parse(tx.data());
        ctx.txInfo = data[gca::kTxInfo];  // a missing member yields null
    }
    catch (const std::exception& e)
    {
        ERRORLOG("tx {} data is not a TxInfo object: {}", tx.hash(), e.what());
        return -12;
    }
    catch (...)
    {
        ERRORLOG("tx {} data is not a TxInfo object", tx.hash());
        return -12;
    }
    if (tx.consensus() != gca::kConsensus)
    {
        ERRORLOG("tx consensus {} is not {}", tx.consensus(), gca::kConsensus);
        return -13;
    }
    return 0;
}

// -14 .. -24 by kind; -25 an unknown kind. Throws on a missing or mistyped member.
int VerifyTxInfoMembers(const CTransaction& tx, VerifyContext& ctx)
{
    const nlohmann::json& info = ctx.txInfo;
    switch (ctx.kind)
    {
    case gca::kTxTypeTx:
    case gca::kTxTypeDeployContract:
    case gca::kTxTypeCallContract:
        return 0;
    case gca::kTxTypeStake:
        // Kept for VerifyKindVout, which holds output 0 to it; the amount itself is not judged
        // here.
        ctx.stakeAmount = UnsignedMember(info, gca::kStakeAmount);
        if (StringMember(info, gca::kStakeType) != gca::kNetSign)
        {
            ERRORLOG("Stake type can only be online stake and public network stake!");
            return -14;
        }
        return 0;
    // The test is on the length of the hash. Whether such a stake output exists is not looked up
    // in this stage.
    case gca::kTxTypeUnstake:
        if (StringMember(info, gca::kUnstakeUtxo).size() != gca::kHashLength)
        {
            ERRORLOG("tx {} UnstakeUtxo is not a hash", tx.hash());
            return -15;
        }
        return 0;
    case gca::kTxTypeInvest:
        // Kept like the stake amount, for the comparison with output 0 in VerifyKindVout.
        ctx.investAmount = UnsignedMember(info, gca::kInvestAmount);
        if (!isValidAddress(StringMember(info, gca::kBonusAddr)))
        {
            ERRORLOG("tx {} BonusAddr is not a valid address", tx.hash());
            return -16;
        }
        if (StringMember(info, gca::kInvestType) != gca::kNormalSign)
        {
            ERRORLOG("the invest type can only be invest licence and reserve invest licence!");
            return -17;
        }
        return 0;
    case gca::kTxTypeDisinvest:
        if (StringMember(info, gca::kDisinvestUtxo).size() != gca::kHashLength)
        {
            ERRORLOG("tx {} DisinvestUtxo is not a hash", tx.hash());
            return -18;
        }
        return 0;
    case gca::kTxTypeBonus:
        // Despite its name the member is a number, not a list. It counts all outputs including the
        // gas burn: with four outputs it must be 4, not 3.
        if (UnsignedMember(info, gca::kBonusAddrList) != static_cast<uint64_t>(tx.utxo().vout_size()))
        {
            ERRORLOG("tx {} BonusAddrList differs from its {} outputs", tx.hash(), tx.utxo().vout_size());
            return -19;
        }
        return 0;
    case gca::kTxTypeDeclaration:
    {
        // The decoded bytes are kept because VerifySetupConsent compares them with the raw public
        // key of the last multiSign entry.
        ctx.multiSignPub = Base64Decode(StringMember(info, gca::kMultiSignPub));
        const std::string multiSignAddr = GenerateAddr(ctx.multiSignPub);
        // Output 0 is the address the set-up makes multi-sign (the one saving
        // registers): it must be the key's own address.
        if (tx.utxo().vout(0).addr() != multiSignAddr)
        {
            ERRORLOG("tx {} output 0 {} is not the multi-sign address {}", tx.hash(), tx.utxo().vout(0).addr(),
                     multiSignAddr);
            return -20;
        }
        const std::vector<std::string> signers = StringListMember(info, gca::kSignAddrList);
        const int count = static_cast<int>(signers.size());
        // Both bounds are inclusive. The lower one also rules out an empty list before the tests
        // that follow.
        if (count < gca::kMinSignAddrCount || count > gca::kMaxSignAddrCount)
        {
            ERRORLOG("tx {} SignAddrList holds {} entries", tx.hash(), count);
            return -21;
        }
        for (const auto& addr : signers)
        {
            if (!isValidAddress(addr))
            {
                ERRORLOG("tx {} SignAddrList entry {} is not a valid address", tx.hash(), addr);
                return -22;
            }
        }
        // The set collapses repeats: A, B, A gives 2 distinct entries against a list of 3 and
        // fails. A repeated signer would otherwise count twice towards the number the threshold is
        // measured against.
        if (std::set<std::string>(signers.begin(), signers.end()).size() != signers.size())
        {
            ERRORLOG("tx {} SignAddrList holds a duplicate", tx.hash());
            return -23;
        }
        // A threshold equal to the list size passes and means that all signers are needed: with 3
        // signers, 3 is accepted and 4 is refused, since it could not be reached.
        if (UnsignedMember(info, gca::kSignThreshold) > signers.size())
        {
            ERRORLOG("tx {} SignThreshold exceeds the {} signers", tx.hash(), count);
            return -24;
        }
        return 0;
    }
    // Unknown kinds end here, so the default branch of VerifyKindVout meets known kinds alone. A
    // new kind needs a case in this switch before it can pass.
    default:
        ERRORLOG("Unknown tx type!");
        return -25;
    }
}

// -14 .. -26.
int VerifyTxInfo(const CTransaction& tx, VerifyContext& ctx)
{
    // The member readers report a missing or mistyped value by throwing. Turning that into a code
    // here keeps their exceptions from leaving the stage chain, whose caller tests return values
    // and catches nothing.
    try
    {
        return VerifyTxInfoMembers(tx, ctx);
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
        ERRORLOG("tx {} TxInfo member missing or mistyped: {}", tx.hash(), e.what());
        return -26;
    }
}

// -27, -30 .. -33.
int VerifyOwners(const CTransaction& tx, VerifyContext& ctx)
{
    const CTxUtxo& utxo = tx.utxo();
    // The three places are the kind's own output, the change and the gas burn. VerifyKindVout
    // relies on this layout when it treats index 0 and index 1 differently.
    if (HasThreeVoutKind(ctx.kind) && utxo.vout_size() != gca::kAccountKindVoutCount)
    {
        ERRORLOG("The number of vouts must be equal to 3!");
        return -27;
    }
    for (const auto& owner : utxo.owner())
    {
        if (!isValidAddress(owner))
        {
            ERRORLOG("tx {} owner {} is not a valid address", tx.hash(), owner);
            return -30;
        }
    }
    ctx.owners = std::set<std::string>(utxo.owner().begin(), utxo.owner().end());
    if (IsAccountKind(ctx.kind))
    {
        // Repeats were collapsed by the set, so for an account kind an owner list of A, A has size
        // 1 and passes. For the other kinds the same list compares 1 with 2 below and is refused.
        if (ctx.owners.size() != 1)
        {
            ERRORLOG("The owner size of the following five types of transactions must be 1!");
            return -31;
        }
    }
    else if (ctx.owners.size() != static_cast<size_t>(utxo.owner_size()))
    {
        ERRORLOG("Txowner does not allow duplicate!");
        return -32;
    }
    // Account kinds are already down to one owner here, so this limits transfers to one owner
    // while contract kinds may have several.
    if (ctx.owners.size() > 1 && !global::ca::IsContractTxType(ctx.kind))
    {
        ERRORLOG("tx {} has {} owners", tx.hash(), ctx.owners.size());
        return -33;
    }
    return 0;
}

// -34 .. -44: inputs, their signers, order and repeats, the output cap, the top read.
int VerifyInputs(const CTransaction& tx, VerifyContext& ctx)
{
    const CTxUtxo& utxo = tx.utxo();
    const bool contractKind = global::ca::IsContractTxType(ctx.kind);
    // Distinct addresses that stand behind the inputs; several inputs of one address add a single
    // entry.
    std::set<std::string> signers;
    // One entry per spent output, repeats included, so that its size can be compared with the
    // distinct count.
    std::vector<std::string> keys;
    for (const auto& vin : utxo.vin())
    {
        const bool spendsContract = !vin.contractaddr().empty();
        if (!spendsContract && vin.vinsign().pub().empty())
        {
            ERRORLOG("tx {} input {} has no public key", tx.hash(), vin.sequence());
            return -34;
        }
        if (contractKind && spendsContract && !vin.vinsign().pub().empty())
        {
            ERRORLOG("tx {} contract input {} carries a public key", tx.hash(), vin.sequence());
            return -35;
        }
        // For a keyed input the signer is derived from the key, not taken from a declared address.
        // A contract input counts as signed by the contract address itself. Outside the contract
        // kinds an input with a contract address leaves this empty, and the address test below
        // judges the empty string.
        std::string signer;
        if (!spendsContract)
        {
            signer = GenerateAddr(vin.vinsign().pub());
        }
        else if (contractKind)
        {
            signer = vin.contractaddr();
        }
        if (!isValidAddress(signer))
        {
            ERRORLOG("Check Addr failed!");
            return -36;
        }
        if (vin.prevout_size() == 0)
        {
            ERRORLOG("tx {} input {} spends nothing", tx.hash(), vin.sequence());
            return -37;
        }
        for (const auto& prevOut : vin.prevout())
        {
            if (prevOut.hash().size() != gca::kHashLength)
            {
                ERRORLOG("tx {} previous output hash {} is not a hash", tx.hash(), prevOut.hash());
                return -38;
            }
            // Hash and index together name one output, so outputs 0 and 1 of the same transaction
            // are different entries.
            keys.push_back(prevOut.hash() + "_" + std::to_string(prevOut.n()));
        }
        // The string is moved from here, so it must not be read after this point in the loop body.
        signers.insert(std::move(signer));
    }
    // Sets are compared, so order and repeats do not matter, but both directions count: an owner
    // without an input fails just as an input whose signer is no owner does.
    if (signers != ctx.owners)
    {
        ERRORLOG("Txowner and VIN signers are not consistent!");
        return -39;
    }
    // Sequences must run 0, 1, 2 in list order; 0, 2 or 1, 0 is refused.
    for (int k = 0; k < utxo.vin_size(); ++k)
    {
        if (utxo.vin(k).sequence() != static_cast<uint32_t>(k))
        {
            ERRORLOG("\033[31mThe sequence of VIN is not consistent!\033[0m");
            return -40;
        }
    }
    const size_t distinct = std::set<std::string>(keys.begin(), keys.end()).size();
    if (ctx.kind == gca::kTxTypeUnstake || ctx.kind == gca::kTxTypeDisinvest)
    {
        // The released output and the fee may come from one previous output.
        if (distinct != keys.size() && distinct + 1 != keys.size())
        {
            ERRORLOG("Vin cannot be repeated except for the redeem or divest transaction!");
            return -41;
        }
    }
    else if (!contractKind && distinct != keys.size())
    {
        ERRORLOG("Vin cannot be repeated except for the redeem or divest transaction!");
        return -42;
    }
    if (utxo.vout_size() > gca::kMaxVoutCount)
    {
        ERRORLOG("tx {} has {} outputs, more than {}", tx.hash(), utxo.vout_size(), gca::kMaxVoutCount);
        return -43;
    }
    DBReader reader;
    // Read once into the context, so the stake rule can use the height without a database read of
    // its own.
    if (reader.GetBlockTop(ctx.top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -44;
    }
    return 0;
}

// The kind's rule for output i (not the last one): -47 .. -59.
int VerifyKindVout(const CTransaction& tx, const VerifyContext& ctx, int i)
{
    // The caller leaves out the last output, so the gas burn does not reach these rules.
    const CTxOutput& vout = tx.utxo().vout(i);
    switch (ctx.kind)
    {
    case gca::kTxTypeStake:
        if (i == 0)
        {
            // ValueIs also proves the value non-negative, which the cast to unsigned further down
            // needs. This test must stay ahead of the minimum test.
            if (vout.addr() != gca::kVirtualStakeAddr || !ValueIs(vout.value(), ctx.stakeAmount))
            {
                ERRORLOG("\033[31mThe pledge amount should be consistent with the output!\033[0m");
                return -47;
            }
            // While the top height is 0 the genesis minimum applies; from height 1 on it is the
            // regular one. A stake of exactly the minimum passes.
            const uint64_t least = ctx.top == 0 ? gca::kMinStakeAmountAtGenesis : gca::kMinStakeAmount;
            if (static_cast<uint64_t>(vout.value()) < least)
            {
                ERRORLOG("tx {} stakes {}, less than {}", tx.hash(), vout.value(), least);
                return -48;
            }
        }
        else if (i == 1 && !isValidAddress(vout.addr()))
        {
            ERRORLOG("tx {} change address {} is not valid", tx.hash(), vout.addr());
            return -49;
        }
        return 0;
    case gca::kTxTypeInvest:
        if (i == 0 && (vout.addr() != gca::kVirtualInvestAddr || !ValueIs(vout.value(), ctx.investAmount)))
        {
            ERRORLOG("\033[31mThe invest amount should be consistent with the output!\033[0m");
            return -51;
        }
        // Output 1 is the change. Its sign is not tested here but by the loop in VerifyOutputs,
        // which covers all kinds.
        if (i == 1 && !isValidAddress(vout.addr()))
        {
            ERRORLOG("tx {} change address {} is not valid", tx.hash(), vout.addr());
            return -52;
        }
        return 0;
    case gca::kTxTypeDeclaration:
        if (i == 0 && (!isValidAddress(vout.addr()) || vout.value() < 0))
        {
            ERRORLOG("tx {} multi-sign output {} {} refused", tx.hash(), vout.addr(), vout.value());
            return -54;
        }
        // Stricter than the change rule of stake and invest: here the change must return to the
        // owner, not just to a valid address.
        if (i == 1 && (!isValidAddress(vout.addr()) || vout.addr() != tx.utxo().owner(0)))
        {
            ERRORLOG("tx {} change {} does not go to the owner", tx.hash(), vout.addr());
            return -55;
        }
        return 0;
    case gca::kTxTypeDeployContract:
        if (i == 0 && vout.addr() != gca::kVirtualDeployContractAddr)
        {
            ERRORLOG("\033[31mThe DeployContract amount should be consistent with the output!\033[0m");
            return -57;
        }
        return 0;
    default:  // transfer, unstake, disinvest, bonus, call
        // The virtual call address is accepted by name before the address test below is reached.
        // The early return also skips the sign test of this branch, which VerifyOutputs repeats
        // for all outputs before the burn.
        if (ctx.kind == gca::kTxTypeCallContract && i == 0 && vout.addr() == gca::kVirtualCallContractAddr)
        {
            return 0;
        }
        if (!isValidAddress(vout.addr()))
        {
            ERRORLOG("Check Addr failed!");
            return -58;
        }
        if (vout.value() < 0)
        {
            ERRORLOG("The amount in the output must be Greater than 0!");
            return -59;
        }
        return 0;
    }
}

// -44 .. -61: the gas burn, every other output by kind, then the signs and the sum.
int VerifyOutputs(const CTransaction& tx, const VerifyContext& ctx)
{
    const CTxUtxo& utxo = tx.utxo();
    const int n = utxo.vout_size();
    // The burn is found by position, as the last output. VerifyEnvelope has ensured that the list
    // is long enough for n - 1 to be a valid index.
    const CTxOutput& burn = utxo.vout(n - 1);
    if (burn.addr() != gca::kVirtualBurnGasAddr)
    {
        ERRORLOG("Destroy address is not a virtual address !");
        return -44;
    }
    uint64_t gas = 0;
    // The gas is computed again from the transaction rather than taken from it. The burn must
    // match exactly: for a gas of 500 both 499 and 501 are refused.
    if (CalculateGas(tx, gas) != 0)
    {
        ERRORLOG("CalculateGas error gas = {}", gas);
        return -45;
    }
    if (!ValueIs(burn.value(), gas))
    {
        ERRORLOG("Destroy amount error !");
        return -46;
    }
    // The burn is left out because ValueIs has already shown it to be non-negative and equal to
    // the gas.
    for (int i = 0; i < n - 1; ++i)
    {
        // The kind's own rule runs before the general sign test, so its more specific code wins
        // when both would fail.
        if (int ret = VerifyKindVout(tx, ctx, i); ret != 0)
        {
            return ret;
        }
        // Every kind: a negative change would let the locked or paid outputs exceed
        // the inputs.
        if (utxo.vout(i).value() < 0)
        {
            ERRORLOG("tx {} output {} has the negative value {}", tx.hash(), i, utxo.vout(i).value());
            return -60;
        }
    }
    int64_t total = 0;
    // The total is not used; the call matters for its overflow test. Two outputs of
    // 9223372036854775807 are valid one by one, yet their sum does not fit in int64_t.
    if (!SumVoutValues(utxo, total))
    {
        ERRORLOG("tx {} output values overflow their sum", tx.hash());
        return -61;
    }
    return 0;
}

// -66 .. -75: input, owner and verify signatures.
int VerifySignatures(const CTransaction& tx, const VerifyContext& ctx)
{
    const CTxUtxo& utxo = tx.utxo();
    const bool contractKind = global::ca::IsContractTxType(ctx.kind);
    // A transfer from one owner whose change returns to it is covered by its owner
    // signature, which is made over the inputs with their signatures. A contract
    // kind's inputs are always signed by their owners.
    const bool ownerSignsAll = utxo.owner_size() == 1 && utxo.vin_size() == utxo.multisign_size() &&
                               utxo.vout_size() == gca::kAccountKindVoutCount && utxo.vout(1).addr() == utxo.owner(0);
    // A transfer with one owner, one input, one owner signature and three outputs, the second back
    // to the owner, skips this loop. With two inputs and one owner signature the counts differ, so
    // its inputs are verified one by one.
    if (contractKind || (ctx.kind == gca::kTxTypeTx && !ownerSignsAll))
    {
        for (const auto& vin : utxo.vin())
        {
            // A contract input has no key, so there is no signature to verify.
            if (!vin.contractaddr().empty())
            {
                continue;
            }
            if (ca_algorithm::VerifySign(vin.vinsign(), TxHelper::VinSignBase(vin)) != 0)
            {
                ERRORLOG("tx {} input {} signature does not verify", tx.hash(), vin.sequence());
                return -66;
            }
        }
    }
    // The last entry of a set-up is its key's consent (VerifySetupConsent), not an
    // owner signature.
    int ownerSigns = utxo.multisign_size();
    // With two entries, one is checked as an owner signature and the other is left to
    // VerifySetupConsent. A single entry is still checked here, and the consent stage then refuses
    // the set-up for having fewer than two.
    if (ctx.kind == gca::kTxTypeDeclaration && ownerSigns >= 2)
    {
        --ownerSigns;
    }
    // All owner signatures cover the same bytes, so the base is built once outside the loop.
    const std::string base = TxHelper::MultiSignBase(utxo);
    std::set<std::string> multiSigners;
    for (int i = 0; i < ownerSigns; ++i)
    {
        const CSign& sign = utxo.multisign(i);
        // The address goes in before its signature is verified. That does no harm, since a failure
        // returns at once and the set is compared only after the whole loop has passed.
        multiSigners.insert(GenerateAddr(sign.pub()));
        if (ca_algorithm::VerifySign(sign, base) != 0)
        {
            ERRORLOG("tx {} owner signature does not verify", tx.hash());
            return -68;
        }
    }
    // In the multi-sign case the first signature is tied to the owner; the comparison of whole
    // sets applies to the other transactions.
    if (IsMultiSign(tx) == 1)
    {
        if (utxo.owner(0) != GenerateAddr(utxo.multisign(0).pub()))
        {
            ERRORLOG("tx {} owner {} did not make the first owner signature", tx.hash(), utxo.owner(0));
            return -69;
        }
    }
    else
    {
        // Every owner that spends with a key signs; a contract's own balance (an input
        // with its contract address) has no key.
        std::set<std::string> keyOwners = ctx.owners;
        if (contractKind)
        {
            for (const auto& vin : utxo.vin())
            {
                // With owners A and C, where C is the contract address of an input, only A remains
                // and A alone must have signed. Leaving C in would demand a signature that no key
                // can make.
                keyOwners.erase(vin.contractaddr());
            }
        }
        if (multiSigners != keyOwners)
        {
            ERRORLOG("Txowner and multi sign signers are not consistent!");
            return -70;
        }
    }
    if (tx.verifysign_size() > gca::kMaxVerifySignCount)
    {
        std::ostringstream dump;
        ::PrintTx(tx, true, dump);
        ERRORLOG("tx.verifysign_size:{} \n {}", tx.verifysign_size(), dump.str());
        return -71;
    }
    // A transaction without verify signatures passes, and this return also protects the read of
    // entry 0 below.
    if (tx.verifysign_size() == 0)
    {
        return 0;
    }
    const std::string issuer = GenerateAddr(tx.verifysign(0).pub());
    // The first verify signer must be the stated identity, except for contract kinds, where the
    // two may differ.
    if (!contractKind && issuer != tx.identity())
    {
        ERRORLOG("tx verify sign size = {} ", tx.verifysign_size());
        ERRORLOG("addr = {} , tx identity = {} ", issuer, tx.identity());
        return -72;
    }
    if (!isValidAddress(issuer))
    {
        ERRORLOG("tx {} verify signer {} is not a valid address", tx.hash(), issuer);
        return -73;
    }
    // This works because CalcTransactionHash clears the verify signatures: the signed value stays
    // the same however many entries are added later.
    if (ca_algorithm::VerifySign(tx.verifysign(0), ca_algorithm::CalcTransactionHash(tx)) != 0)
    {
        ERRORLOG("tx {} verify signature does not verify", tx.hash());
        return -74;
    }
    // Starts at 1 since entry 0 was handled above. For these entries the loop tests the address
    // derived from the key and does not call VerifySign.
    for (int i = 1; i < tx.verifysign_size(); ++i)
    {
        if (!isValidAddress(GenerateAddr(tx.verifysign(i).pub())))
        {
            ERRORLOG("tx {} designated signer {} has no valid address", tx.hash(), i);
            return -75;
        }
    }
    return 0;
}

// -78: only the key's holder may make its address multi-sign. The last multiSign
// entry of a set-up, after its owner signatures, is that key's signature over the
// whole set-up (TxHelper::MultiSignSetupBase), which also covers its co-signer list.
int VerifySetupConsent(const CTransaction& tx, const VerifyContext& ctx)
{
    if (ctx.kind != gca::kTxTypeDeclaration)
    {
        return 0;
    }
    const CTxUtxo& utxo = tx.utxo();
    const int n = utxo.multisign_size();
    // The count is tested first, and the short circuit keeps multisign(n - 1) from being read when
    // it fails. Two is the least: one owner signature plus the consent. The key is compared before
    // the signature, because a valid signature by some other key proves no consent.
    if (n < 2 || utxo.multisign(n - 1).pub() != ctx.multiSignPub ||
        ca_algorithm::VerifySign(utxo.multisign(n - 1), TxHelper::MultiSignSetupBase(tx)) != 0)
    {
        ERRORLOG("multi-sign set-up {} carries no signature of its key", tx.hash());
        return -78;
    }
    return 0;
}

int VerifySizes(const CTransaction& tx)
{
    // The limit itself is allowed; one byte more is refused.
    if (tx.info().size() > gca::kMaxInfoLength)
    {
        ERRORLOG("tx {} info holds {} bytes, more than {}", tx.hash(), tx.info().size(), gca::kMaxInfoLength);
        return -76;
    }
    if (!tx.reserve0().empty() || !tx.reserve1().empty())
    {
        ERRORLOG("tx {} reserve fields are not empty", tx.hash());
        return -77;
    }
    return 0;
}
}  // namespace

int ca_algorithm::MemVerifyTransactionTx(const CTransaction& tx)
{
    const uint64_t start = MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp();
    VerifyContext ctx;
    // Must be set before the loop, since the first stage already branches on it.
    ctx.kind = tx.txtype();
    using Stage = int (*)(const CTransaction&, VerifyContext&);
    // The lambdas capture nothing and so convert to plain function pointers. They are needed where
    // a stage takes a const context or none, as such a function does not match the Stage type.
    // Consent comes last although it concerns signatures, so its code shows up only when all the
    // other rules hold.
    static const Stage kStages[] = {
        VerifyEnvelope,
        VerifyTxInfo,
        VerifyOwners,
        VerifyInputs,
        [](const CTransaction& t, VerifyContext& c) { return VerifyOutputs(t, c); },
        [](const CTransaction& t, VerifyContext& c) { return VerifySignatures(t, c); },
        [](const CTransaction& t, VerifyContext&) { return VerifySizes(t); },
        [](const CTransaction& t, VerifyContext& c) { return VerifySetupConsent(t, c); },
    };
    for (Stage stage : kStages)
    {
        // Stops at the first failure, which also keeps later stages from reading context values
        // that were never filled.
        if (int ret = stage(tx, ctx); ret != 0)
        {
            return ret;
        }
    }
    // The elapsed time is recorded for transfers that passed; a refused one has returned before
    // this point.
    if (tx.txtype() == gca::kTxTypeTx)
    {
        MagicSingleton<ZORbenchmark>::GetInstance()->AddtransactionMemVerifyMap(
            tx.hash(), MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp() - start);
    }
    return 0;
}

namespace
{
const std::string kShortDumpRule(120, '=');
}  // namespace

void ca_algorithm::PrintTx(const CTransaction& tx)
{
    // The rule is written before a transaction and not after it. PrintBlock adds the closing one,
    // so the transactions of a block are divided by a single line.
    std::cout << kShortDumpRule << std::endl;
    std::cout << "\ttx.version:" << tx.version() << std::endl;
    std::cout << "\ttx.time:" << tx.time() << std::endl;
    for (const auto& sign : tx.verifysign())
    {
        std::cout << "\t\tsign_pre_hash.addr:" << GenerateAddr(sign.pub()) << std::endl;
    }
    for (const auto& vin : tx.utxo().vin())
    {
        std::cout << "\t\tvin.sequence:" << vin.sequence() << std::endl;
        for (const auto& prev : vin.prevout())
        {
            std::cout << "\t\t\tprevout.hash:" << prev.hash() << std::endl;
            std::cout << "\t\t\tprevout.n:" << prev.n() << std::endl;
        }
        // An input with a key shows the address derived from it, otherwise the contract address is
        // shown, which may be empty.
        if (!vin.vinsign().pub().empty())
        {
            std::cout << "\t\t\tscriptSig.addr:" << GenerateAddr(vin.vinsign().pub()) << std::endl;
        }
        else
        {
            std::cout << "\t\t\tcontractaddr:" << vin.contractaddr() << std::endl;
        }
    }
    for (const auto& vout : tx.utxo().vout())
    {
        std::cout << "\t\tvout.scriptpubkey:" << vout.addr() << std::endl;
        std::cout << "\t\tvout.value:" << vout.value() << std::endl;
    }
    std::cout << "\ttx.owner:";
    for (const auto& owner : tx.utxo().owner())
    {
        std::cout << owner << ", ";
    }
    std::cout << std::endl;
    std::cout << "\ttx.n:" << tx.n() << std::endl;
    std::cout << "\ttx.identity:" << tx.identity() << std::endl;
    std::cout << "\ttx.hash:" << tx.hash() << std::endl;
    std::cout << "\ttx.data:" << tx.data() << std::endl;
    std::cout << "\ttx.info:" << tx.info() << std::endl;
}

void ca_algorithm::PrintBlock(const CBlock& block)
{
    std::cout << "version:" << block.version() << std::endl;
    std::cout << "hash:" << block.hash() << std::endl;
    std::cout << "prevhash:" << block.prevhash() << std::endl;
    std::cout << "height:" << block.height() << std::endl;
    std::cout << "merkleroot:" << block.merkleroot() << std::endl;
    for (const auto& tx : block.txs())
    {
        // Printed in block order, between the header fields and the trailing data, info and time.
        PrintTx(tx);
    }
    std::cout << "data:" << block.data() << std::endl;
    std::cout << "info:" << block.info() << std::endl;
    std::cout << "time:" << block.time() << std::endl;
    std::cout << kShortDumpRule << std::endl;
}
