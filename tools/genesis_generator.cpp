// zor_genesis: makes the development network's accounts and genesis block.
//
//   zor_genesis accounts <dev_accounts.json>
//       writes the development accounts: the genesis account, kNodeCount node
//       accounts and kInvestorCount investor accounts, each seed derived from
//       kDevSeedLabel (first 16 bytes of SHA-256 of the labelled text).
//   zor_genesis genesis <dev_accounts.json> <genesis_data.cpp>
//       reads the accounts and writes the source file that defines kGenesisAddress
//       and kGenesisBlockHex.
//
// Both outputs are deterministic: running the tool again gives the same bytes.
#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/global.h"
#include "proto/block.pb.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/hex_code.h"

namespace
{
// seed(role, i) = first 16 bytes of SHA-256(kDevSeedLabel + role + " " + i).
const std::string kDevSeedLabel = "zor development network account ";
constexpr int kNodeCount = 64;
constexpr int kInvestorCount = 64;

constexpr uint64_t kGenesisTime = 1721088000000000ULL;
constexpr uint32_t kGenesisTxType = 4294967295U;
constexpr int64_t kCoin = 100000000;
// A node stakes at least 20000 coins and needs 520000 of stake plus investment; an
// investor invests in one node only. Both are funded well above that plus gas;
// 64 x 100000 + 64 x 800000 = 57600000 coins, within the 70000000 in circulation.
constexpr int64_t kNodeFunding = 100000 * kCoin;
constexpr int64_t kInvestorFunding = 800000 * kCoin;
const std::string kGenesisData = R"({"Name":"zor development network","Type":"Genesis"})";
constexpr size_t kHexLineLength = 120;

struct DevAccount
{
    std::string seed;  // 16 raw bytes
    std::string address;
};

// The address of the account of a seed, derived as the node derives it.
std::string AddressOfSeed(const std::string& seed)
{
    unsigned char privateKey[32];
    sha256_hash(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), privateKey);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey, sizeof(privateKey));
    if (key == nullptr)
    {
        return "";
    }
    Account account;
    account.SetKey(key);
    if (account.GenerateKeysAndAddress(key) != 0)
    {
        return "";
    }
    return account.GetAddr();
}

DevAccount MakeAccount(const std::string& role, int index)
{
    const std::string label = kDevSeedLabel + role + " " + std::to_string(index);
    unsigned char digest[32];
    sha256_hash(reinterpret_cast<const unsigned char*>(label.data()), label.size(), digest);
    DevAccount account;
    account.seed.assign(reinterpret_cast<const char*>(digest), kSeedSize);
    account.address = AddressOfSeed(account.seed);
    return account;
}

nlohmann::ordered_json ToJson(const DevAccount& account)
{
    return nlohmann::ordered_json{{"seed", Str2Hex(account.seed)}, {"address", account.address}};
}

int WriteAccounts(const std::string& path)
{
    nlohmann::ordered_json doc;
    doc["genesis"] = ToJson(MakeAccount("genesis", 0));
    doc["nodes"] = nlohmann::ordered_json::array();
    for (int i = 1; i <= kNodeCount; ++i)
    {
        doc["nodes"].push_back(ToJson(MakeAccount("node", i)));
    }
    doc["investors"] = nlohmann::ordered_json::array();
    for (int i = 1; i <= kInvestorCount; ++i)
    {
        doc["investors"].push_back(ToJson(MakeAccount("investor", i)));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << "\n";
    return out.good() ? 0 : 1;
}

// Reads one account and checks that its address is the one its seed gives.
bool ReadAccount(const nlohmann::json& item, DevAccount& account)
{
    if (!item.is_object() || !item.contains("seed") || !item.contains("address") ||
        !item["seed"].is_string())
    {
        return false;
    }
    account.seed = Hex2Str(item["seed"].get<std::string>());
    if (account.seed.size() != kSeedSize || Str2Hex(account.seed) != item["seed"].get<std::string>())
    {
        return false;
    }
    account.address = item["address"].get<std::string>();
    return isValidAddress(account.address) && AddressOfSeed(account.seed) == account.address;
}

int WriteGenesis(const std::string& accountsPath, const std::string& outPath)
{
    std::ifstream in(accountsPath, std::ios::binary);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("genesis") || !doc.contains("nodes") || !doc.contains("investors"))
    {
        std::cerr << "cannot read " << accountsPath << "\n";
        return 1;
    }
    DevAccount genesis;
    if (!ReadAccount(doc["genesis"], genesis))
    {
        std::cerr << "bad genesis account\n";
        return 1;
    }
    std::vector<std::pair<std::string, int64_t>> funded;
    for (const auto& [list, amount, count] : {std::tuple{"nodes", kNodeFunding, kNodeCount},
                                               std::tuple{"investors", kInvestorFunding, kInvestorCount}})
    {
        if (!doc[list].is_array() || doc[list].size() != static_cast<size_t>(count))
        {
            std::cerr << "expected " << count << " " << list << "\n";
            return 1;
        }
        for (const auto& item : doc[list])
        {
            DevAccount account;
            if (!ReadAccount(item, account))
            {
                std::cerr << "bad account in " << list << "\n";
                return 1;
            }
            funded.emplace_back(account.address, amount);
        }
    }

    CTransaction tx;
    tx.set_time(kGenesisTime);
    tx.set_identity(genesis.address);
    tx.set_type(global::ca::kGenesisSign);
    tx.set_txtype(kGenesisTxType);
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner(genesis.address);
    CTxOutput* first = utxo->add_vout();
    first->set_addr(genesis.address);
    first->set_value(0);
    for (const auto& [address, amount] : funded)
    {
        CTxOutput* out = utxo->add_vout();
        out->set_addr(address);
        out->set_value(amount);
    }
    tx.set_hash(Getsha256hash(tx.SerializeAsString()));

    CBlock block;
    block.set_time(kGenesisTime);
    block.set_prevhash(std::string(64, '0'));
    block.set_merkleroot(tx.hash());
    block.set_data(kGenesisData);
    *block.add_txs() = tx;
    block.set_hash(Getsha256hash(block.SerializeAsString()));

    const std::string hex = Str2Hex(block.SerializeAsString());
    std::ostringstream source;
    source << "// Generated by tools/zor_genesis from tests/data/dev_accounts.json; do not edit.\n"
           << "// The development network's genesis block: the genesis account and the\n"
           << "// funding of " << kNodeCount << " node and " << kInvestorCount << " investor accounts.\n"
           << "#include \"common/global.h\"\n\n"
           << "const std::string kGenesisAddress = \"" << genesis.address << "\";\n\n"
           << "const std::string kGenesisBlockHex =\n";
    for (size_t i = 0; i < hex.size(); i += kHexLineLength)
    {
        source << "    \"" << hex.substr(i, kHexLineLength) << "\"\n";
    }
    source << "    ;\n";
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out << source.str();
    return out.good() ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "accounts" && argc == 3)
    {
        return WriteAccounts(argv[2]);
    }
    if (mode == "genesis" && argc == 4)
    {
        return WriteGenesis(argv[2], argv[3]);
    }
    std::cerr << "usage: zor_genesis accounts <dev_accounts.json>\n"
              << "       zor_genesis genesis <dev_accounts.json> <genesis_data.cpp>\n";
    return 2;
}
