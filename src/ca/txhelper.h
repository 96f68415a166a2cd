#ifndef ZOR_CA_TXHELPER_H
#define ZOR_CA_TXHELPER_H

#include <string>
#include <vector>

#include "proto/transaction.pb.h"

// The transaction builders and helpers. Every operation is static, keeps no state,
// reads the node's accounts through AccountManager and works on records the caller
// owns; any thread may call them at once.
//
// Signature bases (each signature is an Ed25519 signature over the 64-character
// SHA-256 hex text of the serialised bytes):
//   input signature (`vinSign` of input i): CTxInput i with `vinSign` and
//     `contractAddr` empty, signed by the owner of input i;
//   owner signature (one entry of `utxo.multiSign` per distinct owner): CTxUtxo with
//     `multiSign` cleared, signed by that owner;
//   verify-signature (`verifySign`): the transaction with `hash` and `verifySign`
//     cleared (the transaction hash itself), signed by the issuing node.
// So outputs are final before the owner signatures, and these before the hash.
class TxHelper
{
public:
    // Signs `message` with the node's account of `addr`. 0 with `signature` (64 bytes)
    // and `pub` (the account's 44 DER public key bytes) set; -1 for an empty address
    // or message (no lookup); -2 when the account is not held ("account {} doesn't
    // exist"); -3 when signing fails. The outputs change only on success.
    static int Sign(const std::string& addr, const std::string& message, std::string& signature,
                    std::string& pub);

    // Appends the owner signature of `addr` to `tx.utxo.multiSign`. 0; -1 for an
    // invalid address (not logged); -2 when signing fails. `tx` changes only on success.
    static int AddMutilSign(const std::string& addr, CTransaction& tx);

    // Appends the verify-signature of `addr` over the transaction hash text to
    // `tx.verifySign` (the `hash` field itself is not read). 0; -1 invalid address;
    // -2 the transaction serialises to nothing; -3 signing fails. `tx` changes only
    // on success.
    static int AddVerifySign(const std::string& addr, CTransaction& tx);

    // The addresses of the `vinSign` keys of the inputs in order of first appearance.
    static std::vector<std::string> GetTxOwner(const CTransaction& tx);

    // The base hash of an input signature: the input with `vinSign` cleared.
    static std::string VinSignBase(const CTxInput& vin);
    // The base hash of an owner signature: the utxo with `multiSign` cleared.
    static std::string MultiSignBase(const CTxUtxo& utxo);
};

// Signs a whole transaction with one account `addr` (the signing callback of the
// contract builders): every input without `contractAddr` gets its input signature,
// then one owner signature per distinct owner in ascending byte order, all over the
// bases above. 0; -1 when an input signature fails or the transaction holds fewer
// inputs than owner entries (nothing signed then); -2 when an owner signature fails.
// Stops at the first failure and leaves what was signed so far: discard the record.
int SigTx(CTransaction& tx, const std::string& addr);

#endif
