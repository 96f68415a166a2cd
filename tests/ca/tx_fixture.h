#ifndef ZOR_TESTS_CA_TX_FIXTURE_H
#define ZOR_TESTS_CA_TX_FIXTURE_H

// Test support for transactions: the development accounts of tests/data, held by the
// node's AccountManager for the life of a DevAccountsHeld, a scratch store with a
// chosen top height, and builders of one valid signed transaction of each kind.
//
// The builders use the node's own signing helpers (TxHelper) and follow the content
// rules: inputs signed first, outputs with the gas burn last, owner signatures over
// the final utxo, then the hash, then the issuing node's verify-signature.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/algorithm.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "db/db_api.h"
#include "utils/account_manager.h"
#include "utils/base64.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "../utils/test_hex.h"

namespace txtest
{
struct DevAccount
{
    std::string seedHex;
    std::string address;
};

struct DevAccountList
{
    DevAccount genesis;
    std::vector<DevAccount> nodes;
    std::vector<DevAccount> investors;
};

// tests/data/dev_accounts.json, read once.
inline const DevAccountList& DevAccounts()
{
    static const DevAccountList list = [] {
        DevAccountList out;
        std::ifstream in(std::string(ZOR_SOURCE_DIR) + "/tests/data/dev_accounts.json");
        const nlohmann::json doc = nlohmann::json::parse(in);
        auto one = [](const nlohmann::json& j) { return DevAccount{j.at("seed"), j.at("address")}; };
        out.genesis = one(doc.at("genesis"));
        for (const auto& j : doc.at("nodes"))
        {
            out.nodes.push_back(one(j));
        }
        for (const auto& j : doc.at("investors"))
        {
            out.investors.push_back(one(j));
        }
        return out;
    }();
    return list;
}

inline std::string SeedBytes(const std::string& hex)
{
    return TestFromHex(hex);
}

// Makes the node's AccountManager hold the genesis account (the default one) and the
// first `count` node and investor accounts; a fresh AccountManager follows on release.
class DevAccountsHeld
{
public:
    explicit DevAccountsHeld(size_t count = 4)
    {
        namespace fs = std::filesystem;
        const fs::path old = fs::current_path();
        char pattern[] = "/tmp/zor_tx_accounts_XXXXXX";
        const fs::path dir = mkdtemp(pattern);
        fs::create_directory(dir / "cert");
        auto write = [&](const DevAccount& a) {
            std::ofstream(dir / "cert" / a.address, std::ios::binary) << SeedBytes(a.seedHex);
        };
        const DevAccountList& dev = DevAccounts();
        write(dev.genesis);
        for (size_t i = 0; i < count && i < dev.nodes.size(); ++i)
        {
            write(dev.nodes[i]);
            write(dev.investors[i]);
        }
        fs::current_path(dir);
        MagicSingleton<AccountManager>::DesInstance();
        MagicSingleton<AccountManager>::GetInstance();
        fs::current_path(old);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    ~DevAccountsHeld() { MagicSingleton<AccountManager>::DesInstance(); }
    DevAccountsHeld(const DevAccountsHeld&) = delete;
    DevAccountsHeld& operator=(const DevAccountsHeld&) = delete;

    const std::string& Genesis() const { return DevAccounts().genesis.address; }
    const std::string& Node(size_t i) const { return DevAccounts().nodes.at(i).address; }
    const std::string& Investor(size_t i) const { return DevAccounts().investors.at(i).address; }
    // The account's DER public key bytes.
    static std::string Pub(const std::string& addr)
    {
        Account account;
        EXPECT_EQ(MagicSingleton<AccountManager>::GetInstance()->FindAccount(addr, account), 0) << addr;
        return account.GetPubStr();
    }
};

// A scratch store in its own temporary directory whose top height is `top`; closed
// and removed on release.
class ScratchStore
{
public:
    explicit ScratchStore(uint64_t top = 1)
    {
        char pattern[] = "/tmp/zor_tx_store_XXXXXX";
        _dir = mkdtemp(pattern);
        _ok = DBInit((_dir / "data.db").string());
        EXPECT_TRUE(_ok);
        SetTop(top);
    }
    ~ScratchStore()
    {
        DBDestory();
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    ScratchStore(const ScratchStore&) = delete;
    ScratchStore& operator=(const ScratchStore&) = delete;

    void SetTop(uint64_t top)
    {
        DBReadWriter writer("tx test top");
        ASSERT_EQ(writer.SetBlockTop(static_cast<unsigned int>(top)), 0);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }

private:
    std::filesystem::path _dir;
    bool _ok = false;
};

// 1 coin in units of 10^-8.
inline constexpr int64_t kCoin = 100000000;
// A fixed creation time, well after the genesis day.
inline constexpr uint64_t kTxTime = 1750000000000000;

// A previous-output hash made from a label.
inline std::string PrevHash(const std::string& label)
{
    return Getsha256hash("previous " + label);
}

struct Input
{
    std::string owner;
    std::vector<std::pair<std::string, uint32_t>> prevOuts;  // hash, n
    std::string contractAddr;                                 // set: a contract's balance
};

// Everything a builder writes; the gas burn output is appended by Finish. Every owner
// and the identity must be accounts a DevAccountsHeld holds.
struct TxDraft
{
    uint32_t txType = global::ca::kTxTypeTx;
    std::string data;
    std::string info;
    std::string identity;  // the issuing node, signs the verify-signature
    uint64_t time = kTxTime;
    std::vector<Input> inputs;
    std::vector<std::pair<std::string, int64_t>> vouts;  // before the burn
    std::string setupKey;  // a multi-sign set-up: the account whose key consents
};

// Builds and signs the draft: inputs (each signed by its owner), outputs, the burn of
// the gas, owner signatures per distinct owner, the hash, the verify-signature.
inline CTransaction Finish(const TxDraft& d, bool verifySign = true)
{
    CTransaction tx;
    tx.set_version(0);
    tx.set_time(d.time);
    tx.set_identity(d.identity);
    tx.set_type(global::ca::kTxSign);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(d.txType);
    tx.set_data(d.data);
    tx.set_info(d.info);
    CTxUtxo* utxo = tx.mutable_utxo();
    std::set<std::string> owners;
    for (size_t i = 0; i < d.inputs.size(); ++i)
    {
        const Input& in = d.inputs[i];
        utxo->add_owner(in.contractAddr.empty() ? in.owner : in.contractAddr);
        CTxInput* vin = utxo->add_vin();
        for (const auto& [hash, n] : in.prevOuts)
        {
            CTxPrevOutput* prev = vin->add_prevout();
            prev->set_hash(hash);
            prev->set_n(n);
        }
        vin->set_sequence(static_cast<uint32_t>(i));
        if (!in.contractAddr.empty())
        {
            vin->set_contractaddr(in.contractAddr);
            continue;
        }
        owners.insert(in.owner);
        std::string sig;
        std::string pub;
        EXPECT_EQ(TxHelper::Sign(in.owner, TxHelper::VinSignBase(*vin), sig, pub), 0);
        vin->mutable_vinsign()->set_sign(sig);
        vin->mutable_vinsign()->set_pub(pub);
    }
    uint64_t gas = 0;
    EXPECT_EQ(GenerateGas(tx, d.vouts.size() + 1, gas), 0);
    for (const auto& [addr, value] : d.vouts)
    {
        CTxOutput* out = utxo->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    CTxOutput* burn = utxo->add_vout();
    burn->set_addr(global::ca::kVirtualBurnGasAddr);
    burn->set_value(static_cast<int64_t>(gas));
    for (const auto& owner : owners)
    {
        EXPECT_EQ(TxHelper::AddMutilSign(owner, tx), 0);
    }
    if (!d.setupKey.empty())
    {
        EXPECT_EQ(TxHelper::AddMultiSignSetupSign(d.setupKey, tx), 0);
    }
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    if (verifySign)
    {
        EXPECT_EQ(TxHelper::AddVerifySign(d.identity, tx), 0);
    }
    return tx;
}

// One draft per kind, paying from `from`, issued by `identity`.
inline TxDraft TransferDraft(const std::string& from, const std::string& to, const std::string& identity)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeTx;
    d.identity = identity;
    d.inputs = {{from, {{PrevHash("transfer"), 0}}, ""}};
    d.vouts = {{to, 5 * kCoin}, {from, 95 * kCoin}};
    return d;
}

inline TxDraft StakeDraft(const std::string& from, int64_t amount = 20000 * kCoin)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeStake;
    d.identity = from;
    d.data = MakeTxInfoData({{global::ca::kStakeType, global::ca::kNetSign},
                             {global::ca::kStakeAmount, static_cast<uint64_t>(amount)},
                             {global::ca::kCommissionRate, 0.1}});
    d.inputs = {{from, {{PrevHash("stake"), 0}}, ""}};
    d.vouts = {{global::ca::kVirtualStakeAddr, amount}, {from, 10 * kCoin}};
    return d;
}

inline TxDraft UnstakeDraft(const std::string& from)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeUnstake;
    d.identity = from;
    d.data = MakeTxInfoData({{global::ca::kUnstakeUtxo, PrevHash("stake")}});
    d.inputs = {{from, {{PrevHash("stake"), 1}}, ""}, {from, {{PrevHash("fee"), 0}}, ""}};
    d.vouts = {{from, 20000 * kCoin}, {from, 9 * kCoin}};
    return d;
}

inline TxDraft InvestDraft(const std::string& from, const std::string& node)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeInvest;
    d.identity = from;
    d.data = MakeTxInfoData({{global::ca::kInvestType, global::ca::kNormalSign},
                             {global::ca::kBonusAddr, node},
                             {global::ca::kInvestAmount, static_cast<uint64_t>(5000 * kCoin)}});
    d.inputs = {{from, {{PrevHash("invest"), 0}}, ""}};
    d.vouts = {{global::ca::kVirtualInvestAddr, 5000 * kCoin}, {from, 10 * kCoin}};
    return d;
}

inline TxDraft DisinvestDraft(const std::string& from, const std::string& node)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeDisinvest;
    d.identity = from;
    d.data = MakeTxInfoData({{global::ca::kBonusAddr, node}, {global::ca::kDisinvestUtxo, PrevHash("invest")}});
    d.inputs = {{from, {{PrevHash("invest"), 1}}, ""}, {from, {{PrevHash("fee"), 0}}, ""}};
    d.vouts = {{from, 5000 * kCoin}, {from, 9 * kCoin}};
    return d;
}

// A multi-signature address set-up: the new address is that of `multiPubOwner`'s key,
// which consents to it.
inline TxDraft MultiSignDraft(const std::string& from, const std::string& multiPubOwner,
                              const std::vector<std::string>& signers, uint64_t threshold)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeDeclaration;
    d.identity = from;
    d.data = MakeTxInfoData({{global::ca::kMultiSignPub, Base64Encode(DevAccountsHeld::Pub(multiPubOwner))},
                             {global::ca::kSignAddrList, signers},
                             {global::ca::kSignThreshold, threshold}});
    d.inputs = {{from, {{PrevHash("multisign"), 0}}, ""}};
    d.vouts = {{multiPubOwner, 1 * kCoin}, {from, 10 * kCoin}};
    d.setupKey = multiPubOwner;
    return d;
}

inline TxDraft BonusDraft(const std::string& node, const std::vector<std::string>& investors)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeBonus;
    d.identity = node;
    d.data = MakeTxInfoData({{global::ca::kBonusAmount, static_cast<uint64_t>(investors.size()) * 3 * kCoin},
                             {global::ca::kBonusAddrList, investors.size() + 2}});
    d.inputs = {{node, {{PrevHash("bonus"), 0}}, ""}};
    for (const auto& inv : investors)
    {
        d.vouts.push_back({inv, 3 * kCoin});
    }
    d.vouts.push_back({node, 10 * kCoin});
    return d;
}

inline nlohmann::json ContractInfo(const std::string& sender, const std::string& recipient)
{
    return {{"version", 0},           {"sender", sender},  {"recipient", recipient}, {"virtualMachine", 0},
            {"input", "6080604052"}, {"blockTimestamp", kTxTime}, {"blockPrevRandao", 7}};
}

inline TxDraft DeployDraft(const std::string& from, const std::string& identity)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeDeployContract;
    d.identity = identity;
    d.data = MakeTxInfoData(ContractInfo(from, "9a1e6bD0bB1CaC1bDa2f7E9cDb2B0c0F2e5a6c11"));
    d.inputs = {{from, {{PrevHash("deploy"), 0}}, ""}};
    d.vouts = {{global::ca::kVirtualDeployContractAddr, 2 * kCoin}, {from, 8 * kCoin}};
    return d;
}

// A call that pays the execution cost, a tip to the deployer and a transfer from the
// contract's own balance (input 1, unsigned).
inline TxDraft CallDraft(const std::string& from, const std::string& deployer, const std::string& contract,
                         const std::string& identity)
{
    TxDraft d;
    d.txType = global::ca::kTxTypeCallContract;
    d.identity = identity;
    nlohmann::json info = ContractInfo(from, contract);
    info["donation"] = 1000;
    info["transfer"] = 0;
    info["contractDeployer"] = deployer;
    d.data = MakeTxInfoData(info);
    d.inputs = {{from, {{PrevHash("call"), 0}}, ""}, {"", {{PrevHash("contract balance"), 0}}, contract}};
    d.vouts = {{global::ca::kVirtualCallContractAddr, 1 * kCoin}, {deployer, 1000}, {from, 8 * kCoin}};
    return d;
}
}  // namespace txtest

#endif
