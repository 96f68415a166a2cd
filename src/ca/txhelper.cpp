/*
 * Produces the signatures a transaction carries, each taken over the SHA-256 of a protobuf copy
 * with certain fields cleared. Signing goes through one account lookup, and the digest helpers
 * decide what a signature covers. Input signatures come first, then the multisign entries, whose
 * digest includes the signed inputs, then the verify signatures, which cover both. Changing an
 * earlier layer afterwards leaves the later signatures over stale bytes.
 */
#include "ca/txhelper.h"

#include <algorithm>
#include <set>

#include "ca/algorithm.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"

// Writes both outputs only after the account has signed, so on a negative code the caller's
// strings are unchanged.
int TxHelper::Sign(const std::string& addr, const std::string& message, std::string& signature, std::string& pub)
{
    if (addr.empty() || message.empty())
    {
        ERRORLOG("sign: empty address or message");
        return -1;
    }
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->FindAccount(addr, account) != 0)
    {
        ERRORLOG("account {} doesn't exist", addr);
        return -2;
    }
    std::string sig;
    if (!account.Sign(message, sig))
    {
        ERRORLOG("account {} failed to sign", addr);
        return -3;
    }
    signature = sig;
    pub = account.GetPubStr();
    return 0;
}

std::string TxHelper::VinSignBase(const CTxInput& vin)
{
    CTxInput copy = vin;
    // A signature cannot cover itself; clearing it gives the same digest before and after signing.
    copy.clear_vinsign();
    return Getsha256hash(copy.SerializeAsString());
}

std::string TxHelper::MultiSignBase(const CTxUtxo& utxo)
{
    CTxUtxo copy = utxo;
    // With the whole list cleared, every signer signs the same digest, whatever number of entries
    // is already there. The input signatures stay in it.
    copy.clear_multisign();
    return Getsha256hash(copy.SerializeAsString());
}

// Unlike MultiSignBase, this binds the signature to the whole transaction, such as its type and
// data, and not to the utxo part alone.
std::string TxHelper::MultiSignSetupBase(const CTransaction& tx)
{
    CTransaction copy = tx;
    copy.clear_hash();
    copy.clear_verifysign();
    copy.mutable_utxo()->clear_multisign();
    return Getsha256hash(copy.SerializeAsString());
}

int TxHelper::AddMultiSignSetupSign(const std::string& addr, CTransaction& tx)
{
    if (!isValidAddress(addr))
    {
        return -1;
    }
    std::string signature;
    std::string pub;
    if (TxHelper::Sign(addr, MultiSignSetupBase(tx), signature, pub) != 0)
    {
        return -2;
    }
    CSign* sign = tx.mutable_utxo()->add_multisign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

int TxHelper::AddMutilSign(const std::string& addr, CTransaction& tx)
{
    if (!isValidAddress(addr))
    {
        return -1;
    }
    std::string signature;
    std::string pub;
    if (TxHelper::Sign(addr, MultiSignBase(tx.utxo()), signature, pub) != 0)
    {
        return -2;
    }
    CSign* sign = tx.mutable_utxo()->add_multisign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

int TxHelper::AddVerifySign(const std::string& addr, CTransaction& tx)
{
    if (!isValidAddress(addr))
    {
        ERRORLOG("illegal address {}", addr);
        return -1;
    }
    CTransaction copy = tx;
    copy.clear_hash();
    // Earlier verify signatures are left out, so several nodes can sign in any order, but the
    // multisign entries remain covered.
    copy.clear_verifysign();
    const std::string bytes = copy.SerializeAsString();
    // A message with no field set also serializes to nothing, so an empty transaction ends here
    // too.
    if (bytes.empty())
    {
        ERRORLOG("fail to serialize trasaction");
        return -2;
    }
    std::string signature;
    std::string pub;
    const int ret = TxHelper::Sign(addr, Getsha256hash(bytes), signature, pub);
    if (ret != 0)
    {
        ERRORLOG("fail to sign message, ret :{}", ret);
        return -3;
    }
    DEBUGLOG("-------------------add verify sign addr = {} --------------------------", addr);
    CSign* sign = tx.add_verifysign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

// Owners are derived from the public keys in the input signatures, so the inputs must be signed
// first. Order follows first appearance: inputs signed by A, B, A give A, B.
std::vector<std::string> TxHelper::GetTxOwner(const CTransaction& tx)
{
    std::vector<std::string> owners;
    for (const auto& vin : tx.utxo().vin())
    {
        std::string addr = GenerateAddr(vin.vinsign().pub());
        if (std::find(owners.begin(), owners.end(), addr) == owners.end())
        {
            owners.push_back(std::move(addr));
        }
    }
    return owners;
}

int SigTx(CTransaction& tx, const std::string& addr)
{
    CTxUtxo* utxo = tx.mutable_utxo();
    // Owner i is paired with input i below, so this keeps mutable_vin(i) in range.
    if (utxo->vin_size() < utxo->owner_size())
    {
        ERRORLOG("{} owners but only {} inputs to sign", utxo->owner_size(), utxo->vin_size());
        return -1;
    }
    std::set<std::string> owners;
    for (int i = 0; i < utxo->owner_size(); ++i)
    {
        // Recorded before the contract check, so the owner of a skipped input still gets a
        // multisign entry.
        owners.insert(utxo->owner(i));
        CTxInput* vin = utxo->mutable_vin(i);
        if (!vin->contractaddr().empty())
        {
            continue;  // spends a contract's own balance: no key signs it
        }
        std::string signature;
        std::string pub;
        if (TxHelper::Sign(addr, TxHelper::VinSignBase(*vin), signature, pub) != 0)
        {
            return -1;
        }
        vin->mutable_vinsign()->set_sign(signature);
        vin->mutable_vinsign()->set_pub(pub);
    }
    // The set drops repeats: owners A, A, B give two entries. A failure here returns with the
    // input signatures already written into the transaction.
    for (const auto& owner : owners)
    {
        (void)owner;  // every owner's entry is made with the one given account
        std::string signature;
        std::string pub;
        if (TxHelper::Sign(addr, TxHelper::MultiSignBase(*utxo), signature, pub) != 0)
        {
            return -2;
        }
        CSign* sign = utxo->add_multisign();
        sign->set_sign(signature);
        sign->set_pub(pub);
    }
    return 0;
}
