/*
 * Replays a JSON case on a single in-memory host and turns what happened into JSON, then lists
 * where two such answers part. RunCase fills the accounts and the block first, then runs the steps
 * in order on that one host, so a later step sees the storage, code and nonces an earlier one
 * left. Each step gives its own entry as it ends, while the accounts are read out once, after the
 * last step. CompareAnswers runs nothing: it takes two finished answers and allows for differences
 * in the oracle's bookkeeping before it reports.
 */
#include "case_runner.h"

#include <algorithm>
#include <set>

#include "ca/evm/hex.h"
#include "ca/evm/interpreter.h"
#include "ca/evm/keccak.h"
#include "memory_host.h"
#include "test_data.h"

namespace zvmtest
{
namespace
{
// Sender of a step without a from. Ensure gives it Rich() on first use unless the case lists it
// with a balance.
const char* const kDefaultSender = "0x00000000000000000000000000000000000000f0";

// 10^30 wei, the balance the oracle gives an account named without one.
zvm::Word Rich()
{
    // 10^30 is below 2^100, so the thirty products stay far from the 256-bit wrap.
    zvm::Word w(1);
    for (int i = 0; i < 30; ++i) w = w * zvm::Word(10);
    return w;
}

// CompareAnswers matches addresses as plain strings, so this form, letter case included, has to be
// the one the oracle writes.
std::string AddressText(const zvm::Address& a) { return "0x" + zvm::Hex(a); }

std::string DecimalText(zvm::Word w)
{
    // The loop below writes nothing for zero, so zero needs its own answer.
    if (w.IsZero()) return "0";
    std::string s;
    while (!w.IsZero())
    {
        // The remainder is the lowest digit left, so it goes in front of those found before: 120
        // gives 0, then 20, then 120.
        s.insert(s.begin(), static_cast<char>('0' + zvm::Mod(w, zvm::Word(10)).limb[0]));
        w = zvm::Div(w, zvm::Word(10));
    }
    return s;
}

// CompareAnswers tells failures from the rest by the exact words success and revert; any other
// text counts as a failure.
std::string StatusName(zvm::StatusCode s)
{
    if (s == zvm::StatusCode::kSuccess) return "success";
    if (s == zvm::StatusCode::kRevert) return "revert";
    return "error: " + zvm::StatusText(s);
}

// Contracts the oracle reports created and self-destructed in one step: gone at the
// end of that transaction, which the oracle's bare calls never reach, so it still
// lists them.
std::set<std::string> GoneAtTheEnd(const nlohmann::json& oracle)
{
    std::set<std::string> gone;
    for (const auto& step : oracle.at("steps"))
    {
        // A step without the list destroyed nothing. Both lists belong to the same step, so a
        // contract created in one step and destroyed in a later one is not taken as gone.
        const nlohmann::json destroyed = step.value("selfdestructed", nlohmann::json::array());
        for (const auto& a : step.at("created"))
            if (std::find(destroyed.begin(), destroyed.end(), a) != destroyed.end()) gone.insert(a.get<std::string>());
    }
    return gone;
}

// The step's creations that left a contract (nonce set at the end). The oracle lists
// every creation that passed the collision check, failed init code included.
nlohmann::json SuccessfulCreations(const nlohmann::json& step, const nlohmann::json& accounts,
                                   const std::set<std::string>& gone)
{
    nlohmann::json made = nlohmann::json::array();
    for (const auto& address : step.at("created"))
    {
        // accounts is the state after the last step, not after this one. A new contract starts
        // with nonce 1, so a nonce of 0 or no entry marks a creation that left nothing. The order
        // of the step's list is kept, and the comparison depends on it.
        auto it = accounts.find(address.get<std::string>());
        if (it != accounts.end() && it->at("nonce").get<uint64_t>() != 0 && gone.count(address) == 0)
            made.push_back(address);
    }
    return made;
}

// Gives Rich() only to an account it has to add; one already there keeps its balance, even zero.
Account& Ensure(MemoryHost& host, const zvm::Address& a)
{
    auto it = host.accounts.find(a);
    if (it != host.accounts.end()) return it->second;
    Account& account = host.accounts[a];
    account.balance = Rich();
    return account;
}
}  // namespace

// Fields read with value() fall back to a default. Those read with at(), such as kind, to or code,
// throw when absent, as does an unknown kind, and then the whole case has no answer.
nlohmann::json RunCase(const nlohmann::json& c)
{
    MemoryHost host;
    host.originalsLastTheCase = true;
    // Addresses whose accounts are reported even with empty storage: those the case lists, the
    // senders, the targets and the created contracts.
    std::set<zvm::Address> names;
    const nlohmann::json caseAccounts = c.value("accounts", nlohmann::json::object());
    for (auto it = caseAccounts.begin(); it != caseAccounts.end(); ++it)
    {
        zvm::Address a = ParseAddress(it.key());
        Account& account = Ensure(host, a);
        const nlohmann::json& f = it.value();
        if (f.contains("balance")) account.balance = ParseWord(f["balance"]);
        if (f.contains("nonce")) account.nonce = ParseWord(f["nonce"]).limb[0];
        if (f.contains("code")) account.code = ParseBytes(f["code"]);
        const nlohmann::json slots = f.value("storage", nlohmann::json::object());
        // A slot given as zero is not entered, just as zero slots are left out of the answer
        // below.
        for (auto s = slots.begin(); s != slots.end(); ++s)
            if (!ParseWord(s.value()).IsZero()) account.storage[ParseWord(s.key()).ToBytes32()] = Slot{{}, ParseWord(s.value()).ToBytes32()};
        names.insert(a);
    }
    const nlohmann::json block = c.value("block", nlohmann::json::object());
    host.context.blockNumber = static_cast<int64_t>(ParseWord(block.value("number", nlohmann::json(1))).limb[0]);
    host.context.blockTimestamp = static_cast<int64_t>(ParseWord(block.value("timestamp", nlohmann::json(1700000000))).limb[0]);
    host.context.coinbase = ParseAddress(block.value("coinbase", std::string("0x0000000000000000000000000000000000000000")));
    // The default is 2^63 - 1, the largest value the signed cast keeps positive.
    host.context.blockGasLimit = static_cast<int64_t>(ParseWord(block.value("gasLimit", nlohmann::json("0x7fffffffffffffff"))).limb[0]);
    host.context.baseFee = ParseWord(block.value("baseFee", nlohmann::json(1))).ToBytes32();
    host.context.prevRandao = ParseWord(block.value("prevRandao", nlohmann::json(0))).ToBytes32();
    host.context.chainId = ParseWord(block.value("chainId", nlohmann::json(1))).ToBytes32();

    nlohmann::json steps = nlohmann::json::array();
    for (const auto& s : c.value("steps", nlohmann::json::array()))
    {
        zvm::Address from = ParseAddress(s.value("from", std::string(kDefaultSender)));
        // Comes before the run, so that a sender the case never lists has a balance to send value
        // from.
        Ensure(host, from);
        names.insert(from);
        host.context.origin = s.contains("origin") ? ParseAddress(s["origin"]) : from;
        host.context.gasPrice = ParseWord(s.value("gasPrice", nlohmann::json(1))).ToBytes32();
        std::string kind = s.at("kind");
        zvm::Message m;
        m.sender = from;
        // Only the low 64 bits are taken, so a step's gas has to fit a positive int64.
        m.gas = static_cast<int64_t>(ParseWord(s.value("gas", nlohmann::json(30000000))).limb[0]);
        m.value = ParseWord(s.value("value", nlohmann::json(0))).ToBytes32();
        std::vector<uint8_t> code, input;
        zvm::Result r;
        zvm::Address target;
        if (kind == "call")
        {
            target = ParseAddress(s.at("to"));
            input = ParseBytes(s.value("data", std::string("0x")));
            m.input = input;
            m.recipient = m.codeAddress = target;
            host.BeginTransaction({from, target, host.context.coinbase});
            Account& sender = Ensure(host, from);
            ++sender.nonce;
            // Looked up with find, so calling an address without an account adds none here and
            // runs empty code. The bytes are copied, which keeps the running program intact
            // whatever happens to the account meanwhile.
            auto found = host.accounts.find(target);
            if (found != host.accounts.end()) code = found->second.code;
            r = host.RunTop(m, code);
        }
        else if (kind == "deploy")
        {
            target = ParseAddress(s.at("address"));
            // Contracts start at nonce 1, and it has to be in place before the init code runs, as
            // the address of anything that code makes with CREATE depends on it. A higher nonce
            // from the case is kept. An account first made here does not get Rich().
            if (host.accounts[target].nonce == 0) host.accounts[target].nonce = 1;
            code = ParseBytes(s.at("code"));
            m.recipient = m.codeAddress = target;
            host.BeginTransaction({from, target, host.context.coinbase});
            ++Ensure(host, from).nonce;
            r = host.RunTop(m, code);
            // The node's own deploy: what the init code returns is the code, as it is.
            if (r.status == zvm::StatusCode::kSuccess) host.accounts[target].code = r.output;
        }
        else if (kind == "create")
        {
            code = ParseBytes(s.at("code"));
            m.kind = zvm::CallKind::kCreate;
            // A creation goes through host.Call with the init code as input. The new address is
            // not chosen by the case, so it is missing from the list given to BeginTransaction and
            // is read from the result.
            m.input = code;
            host.BeginTransaction({from, host.context.coinbase});
            r = host.Call(m);
            target = r.createAddress;
        }
        else
        {
            throw std::runtime_error("unknown step kind " + kind);
        }
        host.EndTransaction();
        // A name without an account adds nothing to the answer, as the final loop walks the
        // accounts and not the names.
        names.insert(target);
        // Logs and creations are taken before the next step begins its transaction, since each
        // step reports its own.
        nlohmann::json logs = nlohmann::json::array();
        for (const auto& log : host.logs)
        {
            nlohmann::json topics = nlohmann::json::array();
            for (const auto& t : log.topics) topics.push_back("0x" + zvm::Hex(t));
            logs.push_back({{"address", AddressText(log.address)}, {"topics", topics}, {"data", HexPrefixed(log.data)}});
        }
        nlohmann::json created = nlohmann::json::array();
        for (const auto& a : host.created)
        {
            created.push_back(AddressText(a));
            names.insert(a);
        }
        // Only success and revert carry output; other failures report it empty. The refund stands
        // beside gasUsed and is not taken off: 30000000 given and 29978000 left make 22000.
        steps.push_back({{"kind", kind},
                         {"status", StatusName(r.status)},
                         {"output", HexPrefixed(r.status == zvm::StatusCode::kSuccess || r.status == zvm::StatusCode::kRevert ? r.output : std::vector<uint8_t>{})},
                         {"gasUsed", std::to_string(m.gas - r.gasLeft)},
                         {"gasRefund", std::to_string(r.gasRefund)},
                         {"address", AddressText(target)},
                         {"created", created},
                         {"logs", logs}});
    }
    nlohmann::json accounts = nlohmann::json::object();
    for (const auto& [address, account] : host.accounts)
    {
        nlohmann::json storage = nlohmann::json::object();
        // A slot cleared during the run has to look the same as one never written.
        for (const auto& [key, slot] : account.storage)
            if (!slot.current.IsZero()) storage[WordHex(zvm::Word::FromBytes32(key))] = WordHex(zvm::Word::FromBytes32(slot.current));
        if (names.count(address) == 0 && storage.empty()) continue;
        accounts[AddressText(address)] = {{"balance", DecimalText(account.balance)},
                                          {"nonce", account.nonce},
                                          {"code", HexPrefixed(account.code)},
                                          {"storage", storage}};
    }
    return {{"steps", steps}, {"accounts", accounts}};
}

std::vector<std::string> CompareAnswers(const nlohmann::json& own, const nlohmann::json& oracle)
{
    std::vector<std::string> diffs;
    const std::set<std::string> gone = GoneAtTheEnd(oracle);
    const auto& a = own.at("steps");
    const auto& b = oracle.at("steps");
    // A differing count is one line; the steps both sides have are still compared.
    if (a.size() != b.size()) diffs.push_back("step count " + std::to_string(a.size()) + " vs " + std::to_string(b.size()));
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    {
        std::string at = "step " + std::to_string(i) + ": ";
        std::string ownStatus = a[i].at("status"), oracleStatus = b[i].at("status");
        // Failure texts may differ: one error against another passes, revert against an error does
        // not.
        bool ownFailed = ownStatus != "success" && ownStatus != "revert";
        bool oracleFailed = oracleStatus != "success" && oracleStatus != "revert";
        if (ownStatus != oracleStatus && !(ownFailed && oracleFailed))
            diffs.push_back(at + "status " + ownStatus + " vs " + oracleStatus);
        for (const char* field : {"output", "gasUsed", "logs"})
            if (a[i].at(field) != b[i].at(field))
                diffs.push_back(at + field + " " + a[i].at(field).dump() + " vs " + b[i].at(field).dump());
        // The own list gets an empty set: a contract missing from the own accounts already drops
        // out there.
        const nlohmann::json ownCreated = SuccessfulCreations(a[i], own.at("accounts"), {});
        const nlohmann::json oracleCreated = SuccessfulCreations(b[i], oracle.at("accounts"), gone);
        if (ownCreated != oracleCreated) diffs.push_back(at + "created " + ownCreated.dump() + " vs " + oracleCreated.dump());
    }
    const auto& ownAccounts = own.at("accounts");
    const auto& oracleAccounts = oracle.at("accounts");
    std::set<std::string> all;
    // An account that only the own side lists is compared just when it has storage; without it,
    // even its code is passed over.
    for (auto it = ownAccounts.begin(); it != ownAccounts.end(); ++it)
        if (!it.value().at("storage").empty()) all.insert(it.key());
    for (auto it = oracleAccounts.begin(); it != oracleAccounts.end(); ++it) all.insert(it.key());
    for (const auto& address : all)
    {
        // If the own side still has such a contract, the comparison goes on and shows what
        // differs.
        if (gone.count(address) != 0 && !ownAccounts.contains(address)) continue;
        // A side without the account counts as empty storage and no code, so it equals an account
        // that exists with neither.
        nlohmann::json mine = ownAccounts.contains(address) ? ownAccounts.at(address) : nlohmann::json{{"storage", nlohmann::json::object()}, {"code", "0x"}};
        nlohmann::json theirs = oracleAccounts.contains(address) ? oracleAccounts.at(address) : nlohmann::json{{"storage", nlohmann::json::object()}, {"code", "0x"}};
        // Balances and nonces are in the answers but take no part here, nor does a step's
        // gasRefund above.
        for (const char* field : {"storage", "code"})
            if (mine.at(field) != theirs.at(field))
                diffs.push_back("account " + address + " " + field + " " + mine.at(field).dump() + " vs " + theirs.at(field).dump());
    }
    return diffs;
}
}  // namespace zvmtest
