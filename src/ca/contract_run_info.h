#ifndef ZOR_CA_CONTRACT_RUN_INFO_H
#define ZOR_CA_CONTRACT_RUN_INFO_H

#include <cstdint>
#include <string>

#include "proto/transaction.pb.h"

// The TxInfo of a contract transaction (deploy, txType 7; call, txType 8) as its runs
// read it: the packager's and every block check's, so that both run a transaction on
// the same values. Stateless, any thread; never raises.

// What a contract transaction's TxInfo gives its run.
struct ContractRunInfo
{
    std::string sender;   // "" when absent
    int64_t vm = 0;       // "virtualMachine"; 0 is the EVM
    std::string input;    // init code (deploy) or call data (call), hex text
    uint64_t transfer = 0;  // a call's value sent along
    std::string contract;   // "recipient": the new (deploy) or called (call) contract
};

// Reads "sender" (optional text), "virtualMachine" (integer) and "input" (text); then,
// unless it is a call on another machine than the EVM, a call's "transfer" (unsigned)
// and "recipient" (text). false when the data is not JSON, has no TxInfo object, or a
// member is missing or of another kind.
bool ReadContractRunInfo(const CTransaction& tx, ContractRunInfo& out);

// The call-out keys of a call's TxInfo: "contractDeployer" (text, receives the tip)
// and "donation" (the tip, unsigned). false as above.
bool ReadContractCallPayment(const CTransaction& tx, std::string& deployer, uint64_t& donation);

#endif
